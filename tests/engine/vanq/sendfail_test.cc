// A session's failed sends: what is logged when (at most one line per
// VANQ_SEND_FAIL_LOG_MS, every failure counted in some line), whether sends
// fail at the moment and why, and which receive errors are the network's
// word on an earlier datagram.
#include "engine/vanq/sendfail.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// One step of a failure record's life: a send that failed (err) or left
// (err 0) at a time, and the log line count it must yield.
struct Step {
  uint32_t at;
  int err;
  uint32_t line;     // failures the line due now counts; 0: no line
  int failing_after;  // Failing() after the step
};

struct Story {
  std::string name;
  uint32_t start;  // clock of the first step: stories near the wrap too
  std::vector<Step> steps;
};

class SendFailuresStory : public ::testing::TestWithParam<Story> {};

TEST_P(SendFailuresStory, LinesAndState) {
  const Story &story = GetParam();
  VanqSendFailures f;
  EXPECT_EQ(f.Failing(), 0);
  uint32_t counted = 0, failed = 0;
  for (size_t i = 0; i < story.steps.size(); ++i) {
    const Step &st = story.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    const uint32_t now = story.start + st.at;
    const uint32_t line = st.err != 0 ? f.Failed(st.err, now) : f.Passed(now);
    failed += st.err != 0 ? 1 : 0;
    counted += line;
    EXPECT_EQ(line, st.line);
    EXPECT_EQ(f.Failing(), st.failing_after);
  }
  // Whatever was not logged yet goes into the next line that is due.
  counted += f.Passed(story.start + 1000000);
  EXPECT_EQ(counted, failed);
}

const uint32_t kGap = VANQ_SEND_FAIL_LOG_MS;

INSTANTIATE_TEST_SUITE_P(
    Stories, SendFailuresStory,
    ::testing::Values(
        Story{"nothing_fails", 5, {{0, 0, 0, 0}, {kGap * 3, 0, 0, 0}}},
        Story{"first_failure_logged_at_once",
              5,
              {{0, ENETUNREACH, 1, ENETUNREACH}}},
        Story{"burst_within_a_second_waits_for_the_next_line",
              5,
              {{0, ENETUNREACH, 1, ENETUNREACH},
               {1, ENETUNREACH, 0, ENETUNREACH},
               {kGap - 1, EADDRNOTAVAIL, 0, EADDRNOTAVAIL},
               {kGap, ENETUNREACH, 3, ENETUNREACH}}},
        Story{"a_send_that_leaves_ends_the_failing",
              5,
              {{0, ENOBUFS, 1, ENOBUFS},
               {10, ENOBUFS, 0, ENOBUFS},
               {20, 0, 0, 0},
               {kGap + 20, 0, 1, 0},
               {kGap + 30, 0, 0, 0}}},
        Story{"alternating_failures_keep_one_line_a_second",
              5,
              {{0, EPERM, 1, EPERM},
               {1, 0, 0, 0},
               {2, EPERM, 0, EPERM},
               {3, 0, 0, 0},
               {kGap, EPERM, 2, EPERM},
               {kGap + 1, 0, 0, 0}}},
        Story{"the_clock_wraps",
              UINT32_MAX - 10,
              {{0, ENETUNREACH, 1, ENETUNREACH},
               {20, ENETUNREACH, 0, ENETUNREACH},
               {kGap, ENETUNREACH, 2, ENETUNREACH}}}),
    [](const ::testing::TestParamInfo<Story> &info) { return info.param.name; });

// Threads that fail and pass at once lose no failure from the lines and log
// at most one line per period between them.
TEST(SendFailures, ConcurrentSendersCountEveryFailureOnce) {
  VanqSendFailures f;
  constexpr int kThreads = 4, kEach = 20000;
  std::atomic<uint32_t> counted{0}, lines{0};
  std::atomic<uint32_t> clock{1};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The clock moves a period every 1000 steps of all threads.
        const uint32_t now = clock.fetch_add(1) / 1000 * kGap;
        const uint32_t n = (i % 3 == t % 3) ? f.Passed(now) : f.Failed(EHOSTUNREACH, now);
        if (n > 0) lines.fetch_add(1);
        counted.fetch_add(n);
      }
    });
  }
  for (auto &th : threads) th.join();
  counted += f.Passed(clock.load() / 1000 * kGap + kGap);
  uint32_t failed = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) failed += (i % 3 == t % 3) ? 0 : 1;
  }
  EXPECT_EQ(counted.load(), failed);
  // One line per period at most (the clock spans kThreads * kEach / 1000 of
  // them), and the final one.
  EXPECT_LE(lines.load(), uint32_t(kThreads * kEach / 1000 + 1));
}

TEST(SendFailures, EarlierSendFailuresAreTheNetworksWordOnly) {
  const struct {
    int err;
    bool earlier;
  } cases[] = {
      {ENETUNREACH, true}, {EHOSTUNREACH, true}, {ENETDOWN, true},     {EHOSTDOWN, true},
      {ECONNREFUSED, false}, {EBADF, false},     {EAGAIN, false},      {EINTR, false},
      {ENOTSOCK, false},   {0, false},
  };
  for (const auto &c : cases) EXPECT_EQ(VanqEarlierSendFailed(c.err), c.earlier) << c.err;
}

}  // namespace
