// One run of the palun_node executable for black-box tests: a private mount
// namespace with a folder bound on the node's base folder, a working
// directory of the test's, standard output and error captured to files. The
// node runs until it exits or the test ends it; the destructor kills it.
#ifndef PALUN_TESTS_NODE_APP_NODE_PROCESS_H
#define PALUN_TESTS_NODE_APP_NODE_PROCESS_H

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

class NodeProcess {
 public:
  static constexpr const char* kBase = "/opt/tovek/palun3/node";

  // Starts the node with base bound on kBase and work as working directory;
  // out and err are the files its standard output and error go to. With
  // private_net it also gets a network namespace of its own (loopback down),
  // so nothing it sends leaves it. before is a shell text run in the node's
  // namespaces just before it starts (the start fails with it).
  NodeProcess(const std::string& base, const std::string& work, const std::string& out, const std::string& err,
              bool private_net, const std::string& before = ":")
      : err_(err), out_(out) {
    std::string bin = PALUN_BINARY_DIR "/bin/palun_node";
    std::string script =
        "mount --bind \"$0\" " + std::string(kBase) + " && cd \"$1\" && eval \"$3\" && exec \"$2\"";
    std::vector<std::string> argv = {"unshare", "-m", "--propagation", "private"};
    if (private_net) argv.push_back("-n");
    argv.insert(argv.end(), {"sh", "-c", script, base, work, bin, before});
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawnp(&pid_, "unshare", &actions, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~NodeProcess() { Kill(); }
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  // The node's own pid: the wrapper and its shell exec the node in place.
  pid_t Pid() const { return pid_; }
  bool Running() {
    Reap(false);
    return pid_ > 0;
  }
  // Exit status once it has exited by itself; -1 while running or when killed.
  int Status() const { return status_; }

  // Waits until done() holds for standard error or the process has exited,
  // at most limit; true when done() held.
  bool WaitErr(const std::function<bool(const std::string&)>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (done(Err())) return true;
      if (!Running()) return done(Err());
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  bool WaitErrHas(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return WaitErr([&](const std::string& err) { return err.find(text) != std::string::npos; }, limit);
  }
  // Waits for the process to exit by itself; its status, or -1 past limit.
  int WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    WaitErr([](const std::string&) { return false; }, limit);
    return Running() ? -1 : status_;
  }

  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    Reap(true);
  }

  std::string Err() const { return Read(err_); }
  std::string Out() const { return Read(out_); }

 private:
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void Reap(bool block) {
    if (pid_ <= 0) return;
    int raw = 0;
    if (::waitpid(pid_, &raw, block ? 0 : WNOHANG) != pid_) return;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int status_ = -1;
  std::string err_, out_;
};

// The test thread's own network namespace, loopback up, for the life of the
// object: what the thread starts (the zone stand-in, nodes, iptables) lives
// in it, and the host's firewall is never touched. The thread goes back to
// the host's namespace at the end.
class PrivateNetwork {
 public:
  PrivateNetwork() : host_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    ok_ = host_ >= 0 && ::unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0;
  }
  ~PrivateNetwork() {
    if (host_ < 0) return;
    ::setns(host_, CLONE_NEWNET);
    ::close(host_);
  }
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;
  bool ok() const { return ok_; }

 private:
  int host_;
  bool ok_ = false;
};

#endif  // PALUN_TESTS_NODE_APP_NODE_PROCESS_H
