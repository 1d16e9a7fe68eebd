// dolv_xfer run as a separate process by engine tests: spawning it, its exit
// status, its JSON lines, and a server process of either backend.
#ifndef TESTS_ENGINE_XFER_PROCESS_H
#define TESTS_ENGINE_XFER_PROCESS_H

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../eventually.h"
#include "../free_port.h"

extern char **environ;

namespace xfer_process {

inline const std::string kXfer = PALUN_BINARY_DIR "/bin/dolv_xfer";

inline bool Built() { return access(kXfer.c_str(), X_OK) == 0; }

// The whole text of the file at path ("" when it cannot be read): a
// process's captured output.
inline std::string Slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts dolv_xfer with args, its standard output into out and its standard
// error into err; -1 on failure.
inline pid_t Spawn(const std::vector<std::string> &args, const std::string &out,
                   const std::string &err = "/dev/null") {
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(kXfer.c_str()));
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (posix_spawn(&pid, kXfer.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

inline int Exit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The JSON lines of a dolv_xfer output (other trace lines are skipped).
inline std::vector<nlohmann::json> JsonLines(const std::string &path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] != '{') continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(j);
  }
  return out;
}

// Whether a server of backend ("vanq" or "ws") listens on 127.0.0.1:port: a
// websocket server accepts a connection; a datagram server holds the port.
inline bool Listening(uint16_t port, const std::string &backend) {
  const bool udp = backend == "vanq";
  int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const auto *sa = reinterpret_cast<sockaddr *>(&a);
  bool ok = udp ? bind(fd, sa, sizeof a) != 0 : connect(fd, sa, sizeof a) == 0;
  close(fd);
  return ok;
}

// A free port for a server of backend, started later.
inline uint16_t FreePortFor(const std::string &backend) {
  return testing_util::FreeServerPort(backend == "vanq" ? SOCK_DGRAM : SOCK_STREAM);
}

// A dolv_xfer server over dir (serve --backend B --dir D, plus args); stopped
// by its pid (SIGTERM) when still running at destruction.
class XferServer {
 public:
  XferServer(const std::string &dir, const std::string &out, const std::vector<std::string> &args,
             const std::string &backend = "ws") {
    for (int attempt = 0; attempt < 5 && !ok_; ++attempt) {
      port_ = FreePortFor(backend);
      std::vector<std::string> all = {"serve", "--backend", backend, "--port", std::to_string(port_),
                                      "--dir", dir};
      all.insert(all.end(), args.begin(), args.end());
      pid_ = Spawn(all, out);
      if (pid_ < 0) return;
      // A server that cannot bind its port exits (after its own wait for a
      // port that a listener still holds); one that neither listens nor exits
      // within the bound, generous for a sanitizer build on busy cores, is
      // not tried again.
      bool exited = false;
      testing_util::Eventually(
          [&] {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {  // exited: port taken
              pid_ = -1;
              exited = true;
              return true;
            }
            ok_ = Listening(port_, backend);
            return ok_;
          },
          std::chrono::seconds(60));
      if (!ok_) Stop();
      if (!ok_ && !exited) return;
    }
  }
  ~XferServer() { Stop(); }
  XferServer(const XferServer &) = delete;
  XferServer &operator=(const XferServer &) = delete;

  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  pid_t Pid() const { return pid_; }
  // The caller has waited for the process itself.
  void Forget() { pid_ = -1; }
  // Waits for the server to end after its transfers.
  int Wait() {
    int rc = pid_ > 0 ? Exit(pid_) : -1;
    pid_ = -1;
    return rc;
  }
  // Ends the server process at once, as a crash would.
  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Exit(pid_);
    }
    pid_ = -1;
  }

 private:
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      Exit(pid_);
    }
    pid_ = -1;
  }
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool ok_ = false;
};

}  // namespace xfer_process

#endif  // TESTS_ENGINE_XFER_PROCESS_H
