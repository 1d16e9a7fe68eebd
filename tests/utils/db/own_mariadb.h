// A MariaDB server of one test's own (tests/fixtures/mariadb.sh in a folder of
// its own), which the test may stop, kill and start again on the same port
// with the same data; the run's shared fixture server is never touched.
#ifndef PALUN_TESTS_UTILS_DB_OWN_MARIADB_H
#define PALUN_TESTS_UTILS_DB_OWN_MARIADB_H

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

class OwnMariaDB {
 public:
  OwnMariaDB() {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("palun-own-mariadb-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    started_ = Script("start");
  }
  ~OwnMariaDB() { (void)Script("stop"); }
  OwnMariaDB(const OwnMariaDB&) = delete;
  OwnMariaDB& operator=(const OwnMariaDB&) = delete;

  bool started() const { return started_; }
  // The data source of the server's palun_test database.
  std::string Source() const {
    return "palun_test@tcp(127.0.0.1:" + Read("port") + ")/palun_test?charset=utf8mb4&parseTime=True&loc=Local";
  }
  int Port() const { return std::stoi(Read("port")); }
  // Sends sig to the server without waiting (SIGSTOP, SIGCONT).
  bool Signal(int sig) { return ::kill(std::stoi(Read("pid")), sig) == 0; }
  // Sends sig to the server and waits until it has gone (SIGTERM: a clean stop).
  bool Stop(int sig) {
    const pid_t pid = std::stoi(Read("pid"));
    if (::kill(pid, sig) != 0) return false;
    for (int i = 0; i < 1200 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return ::kill(pid, 0) != 0;
  }
  // Starts the server again on its port with its data; true once it answers.
  bool Restart() { return Script("restart"); }

 private:
  bool Script(const char* cmd) const {
    const std::string line = std::string(PALUN_SOURCE_DIR "/tests/fixtures/mariadb.sh ") + cmd + " '" +
                             dir_.string() + "' >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
  }
  std::string Read(const char* name) const {
    std::ifstream in(dir_ / name);
    std::string v;
    in >> v;
    return v.empty() ? "0" : v;
  }

  std::filesystem::path dir_;
  bool started_ = false;
};

#endif  // PALUN_TESTS_UTILS_DB_OWN_MARIADB_H
