// Ports of transfer tasks: random draws from the configured ranges (UDP for
// the datagram backend, TCP for the websocket backend), a bind test, and the
// set of ports handed out. A port handed out stays taken in the process until
// its task gives it back, whether or not a bind test would still pass, so two
// tasks of this process are never given the same port at once.
//
// Thread-safety: every operation may run on any thread. A scheduler draws
// under its own mutex; PortAllocator holds its mutex across a whole fetch
// (draws, bind tests, marking), which takes no disk waits.
#ifndef PALUN_NODE_SERVICE_PORTS_H
#define PALUN_NODE_SERVICE_PORTS_H

#include <bitset>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>

#include "node/service/error.h"
#include "node/service/settings.h"

namespace node::service {

inline constexpr int kFetchPortTries = 5;

// A range of ports low..high, both ends included: low < high and both within
// 1..65535, else "Invalid range [%d %d]" with low and high.
std::expected<RangePort, Error> CheckRange(int64_t low, int64_t high);

class PortScheduler {
 public:
  virtual ~PortScheduler() = default;
  virtual uint16_t Port() = 0;
};

// Uniform draws from a range with a generator of its own.
class RandomPortScheduler : public PortScheduler {
 public:
  RandomPortScheduler(RangePort range, uint64_t seed) : range_(range), gen_(seed) {}
  uint16_t Port() override;
  RangePort Range() const { return range_; }

 private:
  const RangePort range_;
  std::mutex mu_;
  std::mt19937_64 gen_;  // guarded by mu_
};

// A scheduler for low..high seeded with the current Unix time in whole
// seconds, or CheckRange's error.
std::expected<std::unique_ptr<RandomPortScheduler>, Error> NewRandomPortScheduler(int64_t low, int64_t high);

class PortChecker {
 public:
  virtual ~PortChecker() = default;
  // True when port can be used now for protocol ("udp" or "tcp").
  virtual bool IsValid(std::string_view protocol, uint16_t port) = 0;
};

// Binds the port on 0.0.0.0 (a listening socket for "tcp") and lets it go
// again; a failure's text goes to standard output without a line end. Any
// protocol but "udp" and "tcp" is never valid.
class PortCheckByListen : public PortChecker {
 public:
  bool IsValid(std::string_view protocol, uint16_t port) override;
};

// The schedulers, the checker and the ports handed out.
class PortAllocator {
 public:
  PortAllocator(std::shared_ptr<PortScheduler> udp, std::shared_ptr<PortScheduler> tcp,
                std::shared_ptr<PortChecker> checker)
      : udp_(std::move(udp)), tcp_(std::move(tcp)), checker_(std::move(checker)) {}

  // Up to five draws from the protocol's scheduler; the first port that is
  // not taken and passes the checker is marked taken and returned. Errors:
  // "no port scheduler or checker" (any of the three missing), "Invalid
  // protocol %s", "Fetch Udp Port failed too many times" (both protocols).
  std::expected<uint16_t, Error> FetchPort(std::string_view protocol);
  // Gives a fetched port back; other ports and protocols change nothing.
  void ReleasePort(std::string_view protocol, uint16_t port);

 private:
  const std::shared_ptr<PortScheduler> udp_, tcp_;
  const std::shared_ptr<PortChecker> checker_;
  std::mutex mu_;
  std::bitset<65536> taken_udp_, taken_tcp_;  // guarded by mu_
};

// The protocol of a backend's task ports: "tcp" for the websocket backend,
// "udp" for every other code.
std::string BackendProtocol(int backend);

// The process's allocator: start-up sets it once from the dolv ranges; until
// then (or with a range refused, i.e. a null scheduler) FetchPort fails with
// "no port scheduler or checker".
void SetPortAllocator(std::shared_ptr<PortAllocator> allocator);
std::expected<uint16_t, Error> FetchPort(std::string_view protocol);
void ReleasePort(std::string_view protocol, uint16_t port);

}  // namespace node::service

#endif  // PALUN_NODE_SERVICE_PORTS_H
