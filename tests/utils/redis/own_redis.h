// A redis-server of one test's own, on a free port of 127.0.0.1 without
// persistence, which the test may stop and start again on the same port (its
// data then lost, as a server without persistence loses it).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <hiredis/hiredis.h>

#include "../../free_port.h"

extern char** environ;

namespace utils::redis::test {

class OwnRedis {
 public:
  OwnRedis() {
    for (int i = 0; i < 5 && pid_ <= 0; ++i) {
      port_ = testing_util::FreeLoopbackPort();
      if (!Start()) Stop();
    }
  }
  ~OwnRedis() { Stop(); }
  OwnRedis(const OwnRedis&) = delete;
  OwnRedis& operator=(const OwnRedis&) = delete;

  int port() const { return port_; }
  bool running() const { return pid_ > 0; }

  // Stops the server (SIGTERM) and starts a new one on the same port.
  bool Restart() {
    Stop();
    for (int i = 0; i < 50; ++i) {
      if (Start()) return true;
      Stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  bool Start() {
    std::vector<std::string> args = {"redis-server", "--bind",       "127.0.0.1", "--port", std::to_string(port_),
                                     "--save",       "",             "--appendonly", "no", "--logfile", "/dev/null"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "redis-server", nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return false;
    }
    for (int i = 0; i < 200; ++i) {
      if (Answers()) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  bool Answers() const {
    redisContext* c = redisConnect("127.0.0.1", port_);
    bool ok = false;
    if (c != nullptr && c->err == 0) {
      auto* r = static_cast<redisReply*>(redisCommand(c, "PING"));
      ok = r != nullptr && r->type == REDIS_REPLY_STATUS;
      if (r) freeReplyObject(r);
    }
    if (c) redisFree(c);
    return ok;
  }

  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace utils::redis::test
