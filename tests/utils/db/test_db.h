// Databases for tests: a fresh SQLite file, or a fresh database on the MariaDB
// server of the "mariadb" fixture (tests/fixtures/mariadb.sh). Each TestDb is
// private to its test, so test cases running in parallel never share tables.
#ifndef PALUN_TESTS_UTILS_DB_TEST_DB_H
#define PALUN_TESTS_UTILS_DB_TEST_DB_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "utils/db/db.h"

enum class TestDriver { kSqlite, kMariaDB };

inline std::string DriverName(const testing::TestParamInfo<TestDriver>& info) {
  return info.param == TestDriver::kSqlite ? "Sqlite" : "MariaDB";
}

// Port of the fixture's server; 0 when the fixture is not running.
inline int MariaDBPort() {
  std::ifstream in(std::string(PALUN_BINARY_DIR) + "/fixtures/mariadb/port");
  int port = 0;
  in >> port;
  return port;
}

class TestDb {
 public:
  explicit TestDb(TestDriver driver, utils::db::Options options = {}) {
    static std::atomic<int> counter{0};
    const std::string tag = std::to_string(::getpid()) + "_" + std::to_string(counter++);
    if (driver == TestDriver::kSqlite) {
      dir_ = std::filesystem::temp_directory_path() / ("palun-db-" + tag);
      std::filesystem::create_directories(dir_);
      driver_ = "sqlite3";
      source_ = (dir_ / "node.db").string();
    } else {
      int port = MariaDBPort();
      if (port == 0) {
        ADD_FAILURE() << "the MariaDB fixture is not running (run this test through ctest)";
        return;
      }
      server_ = "palun_test@tcp(127.0.0.1:" + std::to_string(port) + ")/";
      database_ = "t_" + tag;
      if (!Admin("CREATE DATABASE `" + database_ + "`")) return;
      const std::string& server = server_;
      driver_ = "mysql";
      source_ = server + database_ + "?charset=utf8mb4&parseTime=True&loc=Local";
    }
    auto engine = utils::db::Engine::Open(driver_, source_, options);
    if (!engine) {
      ADD_FAILURE() << engine.error().text;
      return;
    }
    engine_ = *engine;
  }
  ~TestDb() {
    engine_.reset();
    if (!database_.empty()) (void)Admin("DROP DATABASE IF EXISTS `" + database_ + "`");
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;

  const std::shared_ptr<utils::db::Engine>& engine() const { return engine_; }
  const std::string& driver() const { return driver_; }
  const std::string& source() const { return source_; }

 private:
  // Runs one statement on the fixture's palun_test database, with connections
  // held only meanwhile (many test cases share the server at once).
  bool Admin(const std::string& sql) {
    auto admin = utils::db::Engine::Open("mysql", server_ + "palun_test");
    if (!admin) {
      ADD_FAILURE() << admin.error().text;
      return false;
    }
    auto s = (*admin)->NewSession();
    auto done = s.Exec(sql);
    if (!done) ADD_FAILURE() << done.error().text;
    return done.has_value();
  }

  std::filesystem::path dir_;
  std::string server_, driver_, source_, database_;
  std::shared_ptr<utils::db::Engine> engine_;
};

#endif  // PALUN_TESTS_UTILS_DB_TEST_DB_H
