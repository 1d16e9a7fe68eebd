// The package services over the test run's servers: a fresh MariaDB database
// (or SQLite file) with the record tables as DBEngine, the redis-server
// fixture as RedisPool (and the lock factory on it), and ids private to the
// test process, since test cases share the Redis server. Tear-down turns the
// management-centre calls back on for cases that turned them off.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/utils/db/test_db.h"
#include "tests/utils/redis/redis_fixture.h"
#include "transfer/models/models.h"
#include "transfer/service/core/sweep.h"
#include "transfer/service/redsync.h"
#include "transfer/service/settings.h"

namespace services_test {

// A record id (24 hex characters) of this test process.
inline std::string Id(char tag, int n) {
  return fmt::format("{:c}{:08x}{:015x}", tag, ::getpid() & 0xfffffff, n);
}

// A package job record (not stored) of id Id('9', n).
inline transfer::models::PackageJob PackageJobRecord(int n, const std::string& package_id, int operation,
                                                     const std::string& user_id) {
  transfer::models::PackageJob j;
  j.Id = Id('9', n);
  j.PackageId = package_id;
  j.Operation = operation;
  j.UserId = user_id;
  return j;
}

// A task record (not stored) of id Id('e', n) with the given state.
inline transfer::models::Task TaskRecord(int n, int state) {
  transfer::models::Task r;
  r.Id = Id('e', n);
  r.UserId = Id('b', 1);
  r.FileId = Id('f', 1);
  r.PackageId = Id('a', 1);
  r.ProjectId = Id('c', 1);
  r.Operation = transfer::models::kOperationUpload;
  r.State = state;
  return r;
}

// The services over engine and the run's Redis fixture; DropServers undoes it.
inline void UseServers(std::shared_ptr<utils::db::Engine> engine) {
  transfer::models::SetDBEngine(std::move(engine));
  transfer::service::RedisPool = utils::redis::test::FixturePool();
  transfer::service::Redsync = std::make_shared<transfer::service::MutexFactory>(
      std::vector<std::shared_ptr<utils::redis::Pool>>{transfer::service::RedisPool});
}
inline void DropServers() {
  transfer::service::Redsync.reset();
  transfer::service::RedisPool.reset();
  transfer::models::SetDBEngine(nullptr);
}

// The value a sweep's ready key holds after a complete rebuild on the Redis
// server of pool.
inline std::string ReadyMarkValue(utils::redis::Pool& pool) {
  auto conn = pool.Get();
  if (!conn) return "<no connection>";
  auto v = transfer::service::core::ReadyValue(*conn);
  return v ? *v : "<no value>";
}

class Services : public testing::Test {
 protected:
  explicit Services(TestDriver driver = TestDriver::kMariaDB) : db_(driver) {}
  void SetUp() override {
    ASSERT_TRUE(db_.engine());
    UseServers(db_.engine());
    ASSERT_TRUE(transfer::models::SyncTables());
  }
  void TearDown() override {
    transfer::service::UseManageRPC = true;
    DropServers();
  }

  TestDb db_;
  utils::redis::test::Raw raw_;
};

}  // namespace services_test
