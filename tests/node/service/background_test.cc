// Bounded background work: jobs beyond the workers wait in the queue, and a
// job the full queue cannot take runs on the caller's own thread.
#include "node/service/background.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace node::service {
namespace {

TEST(BoundedWork, AJobBeyondTheQueueRunsOnTheCaller) {
  BoundedWork work(1, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  std::vector<std::thread::id> ran(4);
  const auto caller = std::this_thread::get_id();
  work.Run([&] {
    ran[0] = std::this_thread::get_id();
    started.set_value();
    released.wait();
  });
  started.get_future().wait();
  // Two more may wait (one held by the pool's dispatcher, one in its queue):
  // of three, one at least runs here, before Run returns.
  for (int i = 1; i < 4; ++i) work.Run([&, i] { ran[i] = std::this_thread::get_id(); });
  int here = 0;
  for (int i = 1; i < 4; ++i) here += ran[i] == caller;
  EXPECT_GE(here, 1);
  release.set_value();
  work.Wait();
  EXPECT_NE(ran[0], caller);
  for (const auto& id : ran) EXPECT_NE(id, std::thread::id()) << "every job ran";
}

}  // namespace
}  // namespace node::service
