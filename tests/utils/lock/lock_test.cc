#include "utils/lock/lock.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../log/test_util.h"
#include "transfer/service/redsync.h"
#include "../redis/redis_fixture.h"

namespace utils::lock {
namespace {

using namespace std::chrono_literals;
using utils::log::test_util::TempDir;
using testing_util::Eventually;
using Kind = utils::redis::Error::Kind;

// The services' Redis-held mutexes over the fixture's Redis.
std::shared_ptr<transfer::service::MutexFactory> FixtureFactory(transfer::service::MutexOptions defaults) {
  return std::make_shared<transfer::service::MutexFactory>(
      std::vector<std::shared_ptr<utils::redis::Pool>>{utils::redis::test::FixturePool()}, defaults);
}

// Fast retries, so that contention tests do not wait long between attempts.
transfer::service::MutexOptions Contended() {
  transfer::service::MutexOptions o;
  o.tries = 500;
  o.min_retry_delay = 1ms;
  o.max_retry_delay = 3ms;
  return o;
}

// The guarded work: a marker file that only one holder may create; a second
// holder finds it there. Each pass appends one line to the log.
struct Critical {
  std::string marker, log;
  explicit Critical(const TempDir& dir) : marker(dir / "held"), log(dir / "log") {}

  // Returns false when another holder was inside.
  bool Run() const {
    int fd = ::open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    std::this_thread::sleep_for(200us);
    int lf = ::open(log.c_str(), O_CREAT | O_APPEND | O_WRONLY | O_CLOEXEC, 0600);
    (void)!::write(lf, "x\n", 2);
    ::close(lf);
    ::unlink(marker.c_str());
    return true;
  }

  int Passes() const {
    std::ifstream in(log);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
};

// Takes the lock `rounds` times; returns {taken, overlaps}.
std::pair<int, int> Contend(const DistributedMutexFactory& factory, const std::string& key, const Critical& work,
                            int rounds) {
  int taken = 0, overlaps = 0;
  auto lock = NewRedisLock(&factory, key);
  if (!lock) return {0, 0};
  for (int i = 0; i < rounds; ++i) {
    if (!lock->Lock()) continue;  // not held: the work is skipped
    ++taken;
    if (!work.Run()) ++overlaps;
    if (!lock->Unlock()) ++overlaps;  // expired while held
  }
  return {taken, overlaps};
}

class RedisLockTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_GT(utils::redis::test::FixturePort(), 0) << "no redis fixture"; }
};

TEST_F(RedisLockTest, NoFactoryNoLock) {
  EXPECT_FALSE(NewRedisLock(nullptr, "k"));
  const transfer::service::MutexFactory no_pools(std::vector<std::shared_ptr<utils::redis::Pool>>{});
  EXPECT_FALSE(NewRedisLock(&no_pools, "k"));
}

TEST_F(RedisLockTest, ThreadsHoldOneAtATime) {
  const auto factory = FixtureFactory(Contended());
  TempDir dir;
  Critical work(dir);
  const auto key = utils::redis::test::Key("lock");
  std::atomic<int> taken{0}, overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      auto [n, bad] = Contend(*factory, key, work, 20);
      taken += n;
      overlaps += bad;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(taken.load(), 0);
  EXPECT_EQ(work.Passes(), taken.load());
}

TEST_F(RedisLockTest, ProcessesHoldOneAtATime) {
  TempDir dir;
  Critical work(dir);
  const auto key = utils::redis::test::Key("lock");
  std::vector<pid_t> children;
  for (int p = 0; p < 4; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A pool of its own: the parent's connections must not be shared.
      auto [n, bad] = Contend(*FixtureFactory(Contended()), key, work, 20);
      ::_exit(bad > 0 ? 1 : (n == 0 ? 2 : 0));
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: two holders at once, 2: never taken";
  }
  EXPECT_GT(work.Passes(), 0);
}

// A holder whose lock expired must not delete the lock that another holder
// took since; the expired lock could be taken; a failed Lock has nothing to release.
TEST_F(RedisLockTest, ExpiredLockIsTakenAndNeverDeletedByItsOldHolder) {
  transfer::service::MutexOptions o;
  o.expiry = 1s;
  o.tries = 1;
  const auto factory = FixtureFactory(o);
  const auto key = utils::redis::test::Key("lock");
  utils::redis::test::Raw raw;

  auto a = NewRedisLock(factory.get(), key);
  auto b = NewRedisLock(factory.get(), key);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Lock());
  const std::string a_value = raw.Str({"GET", key});
  EXPECT_EQ(a_value.size(), 32u);

  auto refused = b->Lock();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::kNotHeld);
  EXPECT_TRUE(b->Unlock());  // nothing held: no error, nothing deleted
  EXPECT_EQ(raw.Str({"GET", key}), a_value);

  ASSERT_TRUE(Eventually([&] { return raw.Int({"EXISTS", key}) == 0; }, std::chrono::seconds(60)));
  ASSERT_TRUE(b->Lock());
  const std::string b_value = raw.Str({"GET", key});
  EXPECT_NE(b_value, a_value);

  auto lost = a->Unlock();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, Kind::kNotHeld);
  EXPECT_EQ(raw.Str({"GET", key}), b_value);

  EXPECT_TRUE(b->Unlock());
  EXPECT_EQ(raw.Int({"EXISTS", key}), 0);
}

TEST_F(RedisLockTest, UnreachableRedisMeansNotHeld) {
  utils::log::test_util::RefusingPort refusing;
  utils::redis::Options ro;
  ro.port = refusing.port();
  transfer::service::MutexOptions o;
  o.tries = 2;
  o.min_retry_delay = o.max_retry_delay = 1ms;
  const transfer::service::MutexFactory unreachable(
      std::vector<std::shared_ptr<utils::redis::Pool>>{utils::redis::Pool::New(ro)}, o);
  auto lock = NewRedisLock(&unreachable, "palun:package_deletion:lock");
  ASSERT_TRUE(lock);
  auto r = lock->Lock();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::kNotHeld);
  EXPECT_NE(r.error().text.find("palun:package_deletion:lock"), std::string::npos);
  EXPECT_NE(r.error().text.find("redis: connect"), std::string::npos) << r.error().text;
  EXPECT_TRUE(lock->Unlock());
}

}  // namespace
}  // namespace utils::lock
