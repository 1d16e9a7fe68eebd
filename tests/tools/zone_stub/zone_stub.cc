#include "zone_stub.h"

#include <fmt/core.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>


extern char** environ;

namespace testing_zone {
namespace {

using namespace std::chrono_literals;

constexpr auto kControlTimeout = 10s;
// Generous: the stand-in is a Python program and test machines are busy.
constexpr auto kStartLimit = 30s;

}  // namespace

ZoneStub::ZoneStub(std::vector<std::string> args) {
  // mkdtemp replaces the trailing XXXXXX in place; on failure dir_ stays empty and port_ stays 0,
  // so Started() is false and the destructor removes nothing.
  char tmpl[] = "/tmp/palun-zone-stub-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return;
  dir_ = tmpl;
  const std::string port_file = dir_ + "/port";
  std::vector<std::string> argv = {PALUN_PYTHON, PALUN_SOURCE_DIR "/tools/zone_stub/zone_stub.py", "--port-file", port_file};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // cargv holds pointers into the strings of argv, so argv must stay alive and unchanged until
  // posix_spawnp has returned.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawnp(&pid_, PALUN_PYTHON, &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    return;
  }
  // Polls every 10 ms; a port is taken as soon as the file holds an integer, and a child that has
  // already exited is reaped here and pid_ set to -1 so the destructor sends it no signal.
  const auto limit = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < limit) {
    std::ifstream in(port_file);
    if (in >> port_) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Timed out: the child may still be running, so pid_ is kept for the destructor to stop it, and
  // port_ is forced back to 0.
  port_ = 0;
}

ZoneStub::~ZoneStub() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto limit = std::chrono::steady_clock::now() + 5s;
    // Gives the child 5 s to exit after SIGTERM, then kills it and blocks until it is reaped.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > limit) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  // Removing the directory also removes the port file written by the child.
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

std::string ZoneStub::Url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<ZoneStub::Request> ZoneStub::Requests() const {
  std::vector<Request> out;
  auto rsp = utils::http::CallAPI("GET", Url() + "/_stub/requests", {}, nullptr, kControlTimeout);
  if (!rsp) return out;
  auto body = utils::http::ResponseBody(*rsp);
  if (!body) return out;
  auto j = utils::json::Parse(*body);
  if (!j || !j->contains("requests")) return out;
  // Each header arrives as a two-element array of name and value; a failed call or parse yields an
  // empty list rather than an error.
  for (const auto& r : (*j)["requests"]) {
    Request req{r.value("method", ""), r.value("path", ""), {}, r.value("body", "")};
    for (const auto& h : r["headers"]) req.headers.Add(h[0].get<std::string>(), h[1].get<std::string>());
    out.push_back(std::move(req));
  }
  return out;
}

bool ZoneStub::Control(std::string_view path, const utils::json::Json& body) const {
  auto rsp = utils::http::CallJSONAPI("POST", Url() + std::string(path), body, nullptr, kControlTimeout);
  return rsp && rsp->StatusCode == 200;
}

bool ZoneStub::AddRule(const utils::json::Json& rule) const { return Control("/_stub/rules", rule); }
bool ZoneStub::Configure(const utils::json::Json& config) const { return Control("/_stub/config", config); }
bool ZoneStub::Reset() const { return Control("/_stub/reset", utils::json::Json::object()); }

}  // namespace testing_zone
