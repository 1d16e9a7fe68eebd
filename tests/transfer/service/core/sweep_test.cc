// Taking due ids of a sweep's sorted set under the Redis lock, over the
// test run's redis-server reached through a relay that can hold back one
// request or reply (a slow Redis); the lock's own calls go to the server
// directly.
#include "transfer/service/core/sweep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "tests/eventually.h"
#include "tests/utils/redis/redis_fixture.h"
#include "tests/utils/redis/stall_proxy.h"
#include "transfer/service/redsync.h"

namespace {

using namespace std::chrono_literals;
using transfer::service::core::TakeDue;
namespace redis = utils::redis;
using Ids = std::vector<std::string>;

class Sweep : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(redis::test::FixturePort(), 0) << "no redis fixture";
    proxy_ = std::make_unique<redis::test::StallProxy>(redis::test::FixturePort());
    ASSERT_GT(proxy_->port(), 0);
    redis::Options o;
    o.port = proxy_->port();
    o.io_timeout = 60s;  // longer than any lock: only the calls' own time-outs end them early
    transfer::service::RedisPool = redis::Pool::New(o);
    UseLocks(transfer::service::MutexOptions{});
    key_ = redis::test::Key("due");
    lock_ = redis::test::Key("lock");
    (void)raw_.Command({"DEL", key_, lock_});
    (void)raw_.Command({"ZADD", key_, "1", "a", "2", "b", "3", "c"});
  }
  void TearDown() override {
    transfer::service::Redsync.reset();
    transfer::service::RedisPool.reset();
    (void)raw_.Command({"DEL", key_, lock_});
  }
  static void UseLocks(transfer::service::MutexOptions o) {
    transfer::service::Redsync = std::make_shared<transfer::service::MutexFactory>(
        std::vector<std::shared_ptr<redis::Pool>>{redis::test::FixturePool()}, o);
  }
  // TakeDue with something held back; released once release() holds (polled
  // on a thread of its own) or TakeDue has returned, whichever comes first.
  std::expected<Ids, redis::Error> TakeHeld(const std::string& lock, std::function<bool(redis::test::Raw&)> release) {
    std::atomic<bool> done{false};
    std::thread releaser([&] {
      redis::test::Raw raw;
      const auto limit = std::chrono::steady_clock::now() + 30s;
      while (!done && !release(raw) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
      proxy_->Release();
    });
    auto ids = TakeDue(key_, lock, 10, "<Sweep>");
    done = true;
    releaser.join();
    return ids;
  }
  Ids Members() { return raw_.List({"ZRANGE", key_, "0", "-1"}); }
  // Members due at the takers' clock (10): none leased.
  Ids Due() { return raw_.List({"ZRANGEBYSCORE", key_, "-inf", "10"}); }

  std::unique_ptr<redis::test::StallProxy> proxy_;
  std::string key_, lock_;
  redis::test::Raw raw_;
};

// Two takers both read the due ids (the second under another lock, as after
// the first one's lock lapsed); only the leases each set count, so no id is
// worked twice.
TEST_F(Sweep, OnlyIdsThisCheckLeasedAreReturned) {
  proxy_->HoldNext("zscore");  // the first taker's leases wait
  std::expected<Ids, redis::Error> first;
  std::thread a([&] { first = TakeDue(key_, lock_, 10, "<A>"); });
  ASSERT_TRUE(testing_util::Eventually([&] { return proxy_->Holding(); }, std::chrono::seconds(10)));
  auto second = TakeDue(key_, redis::test::Key("other lock"), 10, "<B>");
  proxy_->Release();
  a.join();
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(*second, (Ids{"a", "b", "c"}));
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(*first, Ids{});
}

// A Redis that answers after the lock has lapsed: the call under the lock has
// timed out by then, so nothing is taken without the lock; a later check
// takes the ids.
TEST_F(Sweep, CallsUnderTheLockEndBeforeItLapses) {
  transfer::service::MutexOptions o;
  o.expiry = 1s;
  UseLocks(o);
  proxy_->HoldNext("ZRANGEBYSCORE");
  bool taken = false;
  auto late = TakeHeld(lock_, [&](redis::test::Raw& raw) {  // once the lock was taken and has lapsed
    const bool exists = raw.Int({"EXISTS", lock_}) == 1;
    taken = taken || exists;
    return taken && !exists;
  });
  if (late) {
    EXPECT_EQ(*late, Ids{}) << "ids taken after the lock lapsed";
  }
  EXPECT_EQ(Members(), (Ids{"a", "b", "c"}));
  // The later check under a lock whose calls a loaded machine meets.
  UseLocks(transfer::service::MutexOptions{});
  auto ids = TakeDue(key_, lock_, 10, "<Sweep>");
  ASSERT_TRUE(ids) << ids.error().text;
  EXPECT_EQ(*ids, (Ids{"a", "b", "c"}));
  EXPECT_EQ(Due(), Ids{});
}

// Leases whose replies never come are unconfirmed: those ids are not worked
// now, and they are due again at once instead of waiting out the lease.
TEST_F(Sweep, UnconfirmedLeasesAreMadeDueAgain) {
  transfer::service::MutexOptions o;
  o.expiry = 5s;  // the leases are let through well within it, however late this thread runs
  UseLocks(o);
  (void)raw_.Command({"ZADD", key_, "50", "later"});
  proxy_->HoldNext("zscore");
  bool replies_held = false;
  auto ids = TakeHeld(lock_, [&](redis::test::Raw&) {
    if (!replies_held && proxy_->Holding()) {
      // The leases reach the server; their replies are lost on the way back.
      proxy_->ReleaseAndHoldNextReply();
      replies_held = true;
    }
    return false;
  });
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().kind, redis::Error::Kind::kConnection);
  EXPECT_EQ(Members(), (Ids{"a", "b", "c", "later"}));
  EXPECT_EQ(raw_.Str({"ZSCORE", key_, "a"}), "10");
  EXPECT_EQ(raw_.Str({"ZSCORE", key_, "later"}), "50");
}

// A taken id stays in the set under its lease until its work is over: a
// rebuild's add (which never lowers a score) does not make it due for another
// taker, and Finished takes it out.
TEST_F(Sweep, LeasedIdsStayTakenUntilFinished) {
  auto ids = TakeDue(key_, lock_, 2, "<Sweep>");
  ASSERT_TRUE(ids) << ids.error().text;
  EXPECT_EQ(*ids, (Ids{"a", "b"}));
  auto conn = transfer::service::RedisPool->Get();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Do(redis::ZAddGT(key_, 1, "a")));  // a rebuild meets "a"
  ASSERT_TRUE(conn->Do(redis::ZAddGT(key_, 4, "d")));  // and a new id
  ids = TakeDue(key_, lock_, 10, "<Other>");
  ASSERT_TRUE(ids) << ids.error().text;
  EXPECT_EQ(*ids, (Ids{"c", "d"}));
  transfer::service::core::Finished(key_, "a", "<Sweep>");
  EXPECT_EQ(Members(), (Ids{"b", "c", "d"}));
  // A lease ends: an id whose sweep was cut off is due again.
  const auto after_lease = std::to_string(10 + std::chrono::seconds(transfer::service::core::kWorkLease).count());
  EXPECT_EQ(raw_.List({"ZRANGEBYSCORE", key_, "-inf", after_lease}), (Ids{"b", "c", "d"}));
}

}  // namespace
