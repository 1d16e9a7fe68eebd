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
  // Sends sig to the server (SIGSTOP, SIGCONT). A stop is waited for until
  // every thread of the server has stopped: the kernel stops the other threads
  // only once the one it woke has run, and until then a thread woken by a
  // request would still answer it.
  bool Signal(int sig) {
    const pid_t pid = std::stoi(Read("pid"));
    if (::kill(pid, sig) != 0) return false;
    if (sig != SIGSTOP) return true;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    // A thread in a disk wait stops only once the wait ends: a loaded disk's minute.
    for (int i = 0; i < 6000; ++i) {
      if (AllStopped(tasks)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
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
  // True when every thread under tasks (/proc/PID/task) is stopped (state T).
  static bool AllStopped(const std::filesystem::path& tasks) {
    std::error_code ec;
    int seen = 0;
    for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream in(t.path() / "stat");
      std::string line;
      std::getline(in, line);
      // The state follows the command's closing parenthesis.
      const auto close = line.rfind(')');
      if (close == std::string::npos || close + 2 >= line.size()) continue;
      if (line[close + 2] != 'T' && line[close + 2] != 't') return false;
      ++seen;
    }
    return !ec && seen > 0;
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
