// Polling with a time budget: a test waits for another thread or process to
// reach a state without assuming how fast the machine is. The budget only
// bounds a failing wait; a passing one ends as soon as the state is reached.
#ifndef PALUN_TESTS_EVENTUALLY_H
#define PALUN_TESTS_EVENTUALLY_H

#include <chrono>
#include <thread>

namespace testing_util {

// True once pred() holds, checked every 10 ms; false when it still does not
// hold at the deadline.
template <class Pred>
bool Eventually(Pred&& pred, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testing_util

#endif  // PALUN_TESTS_EVENTUALLY_H
