// linkem: a userspace link emulator between two TUN devices.
//
// Threads: a reader and a writer per direction (A->B, B->A), see
// forwarder.h; the main thread only waits for signals and prints counters.
// All signals of interest are blocked in every thread and taken
// synchronously with sigwait, so nothing runs in a signal handler.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "linkem/forwarder.h"
#include "linkem/options.h"
#include "linkem/tun.h"

namespace {

using linkem::DirectionCounters;

nlohmann::ordered_json ToJson(const DirectionCounters& c) {
  const auto get = [](const std::atomic<std::uint64_t>& v) { return v.load(std::memory_order_relaxed); };
  nlohmann::ordered_json j;
  j["packets"] = get(c.packets);
  j["bytes"] = get(c.bytes);
  j["dropped_loss"] = get(c.dropped_loss);
  j["dropped_queue"] = get(c.dropped_queue);
  j["dropped_pool"] = get(c.dropped_pool);
  j["dropped_oversize"] = get(c.dropped_oversize);
  j["reordered"] = get(c.reordered);
  j["duplicated"] = get(c.duplicated);
  j["write_errors"] = get(c.write_errors);
  return j;
}

void PrintCounters(const linkem::Forwarder& ab, const linkem::Forwarder& ba) {
  nlohmann::ordered_json j;
  j["a_to_b"] = ToJson(ab.counters());
  j["b_to_a"] = ToJson(ba.counters());
  fmt::print("{}\n", j.dump());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  auto options = linkem::ParseOptions(argc, argv);
  if (!options) {
    fmt::print(stderr, "linkem: {}\n{}", options.error(), linkem::kUsage);
    return 2;
  }
  if (options->help) {
    fmt::print("{}", linkem::kUsage);
    return 0;
  }
  std::string error;
  const int fd_a = linkem::OpenTun(options->a, &error);
  if (fd_a < 0) {
    fmt::print(stderr, "linkem: side a: {}\n", error);
    return 1;
  }
  const int fd_b = linkem::OpenTun(options->b, &error);
  if (fd_b < 0) {
    fmt::print(stderr, "linkem: side b: {}\n", error);
    return 1;
  }

  // Blocked before the threads start so that they inherit the mask.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGHUP}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const auto& o = *options;
  auto ab = std::make_unique<linkem::Forwarder>(fd_a, fd_b, o.link, 1, o.forwarder);
  auto ba = std::make_unique<linkem::Forwarder>(fd_b, fd_a, o.link, 2, o.forwarder);
  // A reader that fails wakes the main thread the same way a user would.
  const auto reader = [](linkem::Forwarder* f, const char* name) {
    return [f, name](std::stop_token stop) {
      pthread_setname_np(pthread_self(), name);
      f->RunReader(stop);
      if (!stop.stop_requested()) kill(getpid(), SIGTERM);
    };
  };
  const auto writer = [](linkem::Forwarder* f, const char* name) {
    return [f, name](std::stop_token stop) {
      pthread_setname_np(pthread_self(), name);
      f->RunWriter(stop);
    };
  };
  std::jthread threads[] = {
      std::jthread(reader(ab.get(), "linkem a>b rd")), std::jthread(writer(ab.get(), "linkem a>b wr")),
      std::jthread(reader(ba.get(), "linkem b>a rd")), std::jthread(writer(ba.get(), "linkem b>a wr")),
  };
  fmt::print(stderr, "linkem: ready rate={}bit/s delay={}us queue={}B loss={} pool={}\n", o.link.rate_bps,
             o.link.delay.count() / 1000, o.link.queue_bytes, o.link.loss, o.forwarder.pool_slots);

  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    if (sig == SIGUSR1) {
      PrintCounters(*ab, *ba);
      continue;
    }
    break;
  }
  for (auto& t : threads) t.request_stop();
  for (auto& t : threads) t.join();
  PrintCounters(*ab, *ba);
  int rc = 0;
  for (const auto* f : {ab.get(), ba.get()}) {
    if (!f->error().empty()) {
      fmt::print(stderr, "linkem: {}: {}\n", f == ab.get() ? "a->b" : "b->a", f->error());
      rc = 1;
    }
  }
  close(fd_a);
  close(fd_b);
  return rc;
}
