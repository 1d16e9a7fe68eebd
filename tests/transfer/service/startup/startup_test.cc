// Package-service start-up: the services built idle wait on their queues with
// a fixed set of threads, touch no database, Redis or management centre, and
// leave no thread behind at shutdown.
#include "transfer/service/startup/startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <thread>

#include "tests/transfer/service/core/services_fixture.h"
#include "tests/transfer/service/manage_centre.h"
#include "transfer/service/core/keepalive.h"
#include "transfer/service/core/notification.h"
#include "transfer/service/core/task_expiry.h"

namespace {

namespace ts = transfer::service;
namespace core = transfer::service::core;

std::size_t Threads() {
  auto it = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<std::size_t>(std::distance(it, std::filesystem::directory_iterator{}));
}

// The package-event consumer, two pool dispatchers and five log writers.
constexpr std::size_t kIdleThreads = 8;

void ExpectBuilt(bool built) {
  EXPECT_EQ(ts::PkgDeletion() != nullptr, built);
  EXPECT_EQ(core::TaskExpiresMng() != nullptr, built);
  EXPECT_EQ(ts::PackageEventMng() != nullptr, built);
  EXPECT_EQ(core::NotificationMng() != nullptr, built);
  EXPECT_EQ(core::PrivateKeepaliveInstance() != nullptr, built);
  EXPECT_EQ(ts::LogFileMng() != nullptr, built);
  EXPECT_EQ(ts::LogOperationMng() != nullptr, built);
  EXPECT_EQ(ts::LogPackageMng() != nullptr, built);
  EXPECT_EQ(ts::LogTaskMng() != nullptr, built);
  EXPECT_EQ(ts::LogTaskHourMng() != nullptr, built);
}

TEST(PackageServices, IdleWithNothingSetThenShutDown) {
  ASSERT_FALSE(transfer::models::DBEngine());
  ASSERT_FALSE(ts::RedisPool);
  ASSERT_TRUE(ts::rpc::ManageServiceURL.empty());
  const std::size_t before = Threads();
  ExpectBuilt(false);
  ts::InitPackageServices();
  ts::InitPackageServices();  // a second call builds nothing more
  ExpectBuilt(true);
  EXPECT_EQ(Threads(), before + kIdleThreads);
  // Idle: the count stays where it was (nothing ticks, nothing starts).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Threads(), before + kIdleThreads);
  ts::ShutdownPackageServices();
  ts::ShutdownPackageServices();
  ExpectBuilt(false);
  EXPECT_EQ(Threads(), before);
}

// With a database, Redis and a management centre set, idle services still
// touch none of them.
class IdleServices : public services_test::Services {};

TEST_F(IdleServices, TouchNothingThatIsSet) {
  ASSERT_TRUE(transfer::models::SyncLogTables());
  services_test::ManageCentre manage;
  ts::InitPackageServices();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ts::ShutdownPackageServices();
  EXPECT_TRUE(manage.Requests("").empty());
  EXPECT_EQ(ts::RedisPool->Idle(), 0u) << "a Redis connection was used";
  auto s = db_.engine()->NewSession();
  auto rows = s.Query("SELECT COUNT(*) FROM `log_op`", {}, std::vector{utils::db::ColumnType::kInt64});
  ASSERT_TRUE(rows) << rows.error().text;
  EXPECT_EQ(std::get<int64_t>((*rows)[0][0]), 0);
}

}  // namespace
