/*
 * Tests the worker pool that NewWorkerPool builds: it refuses a zero or negative worker count,
 * keeps to its bounds on running and queued items, survives handlers that throw, and accepts a
 * null handler. Gate stands in for a handler that blocks until the test opens it, and it records
 * how many handlers run at once. Each test runs Serve on its own thread, puts items, then calls
 * Close and joins that thread, so every item is handled before the counts are checked.
 */
#include "utils/pool/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "../log/test_util.h"

namespace utils::pool {
namespace {

using testing_util::Eventually;

// Handlers that block until released, counting how many run at once.
class Gate {
 public:
  // Counts itself as running and raises peak if needed, then blocks until Open; the counts change
  // under the mutex, so readers see consistent values.
  void Enter() {
    std::unique_lock lock(mu_);
    ++running_;
    if (running_ > peak_) peak_ = running_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --running_;
    ++done_;
    changed_.notify_all();
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  int running() {
    std::lock_guard lock(mu_);
    return running_;
  }
  int peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }
  int done() {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  int running_ = 0, peak_ = 0, done_ = 0;
};

TEST(WorkerPool, NoPoolWithoutHandlers) {
  EXPECT_EQ(NewWorkerPool<int>(0, [](int) {}), nullptr);
  EXPECT_EQ(NewWorkerPool<int>(-1, [](int) {}), nullptr);
}

// n handlers run, one item waits in the dispatcher, 2n in the queue (or as
// many as asked); the next is refused.
struct BoundsCase {
  int n;
  std::size_t queue;  // 0: the default, 2n
};
class Bounds : public testing::TestWithParam<BoundsCase> {};

TEST_P(Bounds, AtMostNRunningAndTwoNQueued) {
  const int n = GetParam().n;
  // A queue of 0 means the default, 2n: n=4 gives 8, while the case {2,7} gives 7.
  const int queued = GetParam().queue > 0 ? static_cast<int>(GetParam().queue) : 2 * n;
  Gate gate;
  auto pool = NewWorkerPool<int>(n, [&](int) { gate.Enter(); }, GetParam().queue);
  ASSERT_NE(pool, nullptr);
  std::thread serve([&] { pool->Serve(); });

  for (int i = 0; i < n; ++i) ASSERT_TRUE(pool->PutNoWait(i));
  ASSERT_TRUE(Eventually([&] { return gate.running() == n; }, std::chrono::seconds(60)));
  ASSERT_TRUE(pool->PutNoWait(n));  // taken by the dispatcher, which waits for a token
  // Waiting until the dispatcher has taken item n means exactly `queued` more items fit, so the
  // put after them is the first one refused.
  ASSERT_TRUE(Eventually([&] { return pool->Queued() == 0; }, std::chrono::seconds(60)));
  for (int i = 0; i < queued; ++i) ASSERT_TRUE(pool->PutNoWait(n + 1 + i)) << i;
  auto busy = pool->PutNoWait(-1);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), ErrBusy);
  EXPECT_EQ(busy.error().text, "Pool: busy");
  EXPECT_EQ(gate.running(), n);

  gate.Open();
  pool->Close();
  serve.join();
  // Every accepted item ran: n at first, one from the dispatcher, then the queue; for n=2 and
  // queue 7 that is 10.
  EXPECT_EQ(gate.done(), n + 1 + queued);
  EXPECT_EQ(gate.peak(), n);
  EXPECT_EQ(pool->PutNoWait(0).error(), ErrClosed);
  EXPECT_EQ(pool->Put(0).error(), ErrClosed);
}

INSTANTIATE_TEST_SUITE_P(WorkerPool, Bounds, testing::Values(BoundsCase{1, 0}, BoundsCase{4, 0}, BoundsCase{2, 7}),
                         [](const auto& i) {
                           return "workers" + std::to_string(i.param.n) +
                                  (i.param.queue > 0 ? "_queue" + std::to_string(i.param.queue) : "");
                         });

TEST(WorkerPool, ThrowingHandlerDoesNotStopThePool) {
  std::atomic<int> handled{0};
  auto pool = NewWorkerPool<int>(2, [&](int i) {
    if (i % 2 == 0) throw std::runtime_error("boom");
    if (i == 3) throw 42;  // not an exception class
    ++handled;
  });
  std::thread serve([&] { pool->Serve(); });
  // Even items throw std::runtime_error and item 3 throws an int, so the pool must catch both
  // kinds and keep serving.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(pool->Put(i));  // waits whenever the queue is full
  pool->Close();
  serve.join();
  EXPECT_EQ(handled.load(), 9);  // the odd items but 3
}

TEST(WorkerPool, WithoutHandlerItemsAreConsumed) {
  auto pool = NewWorkerPool<std::string>(1, nullptr);
  std::thread serve([&] { pool->Serve(); });
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool->Put("x"));
  pool->Close();
  serve.join();
  // Serve has returned, so every item put was taken even though no handler ran.
  EXPECT_EQ(pool->Queued(), 0u);
}

}  // namespace
}  // namespace utils::pool
