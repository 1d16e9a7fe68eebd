// A small impairment relay for end-to-end tests: UDP datagrams between a
// client and a server on 127.0.0.1 pass through it and may be lost,
// reordered, duplicated or dropped in a burst. The random choices come from a
// seeded generator, so a run with the same traffic makes the same choices.
//
// The relay listens on 127.0.0.1, port 0 (port() tells where the client must
// send). Every client source address gets its own upstream socket towards the
// server, so a client with several interfaces keeps several paths, and the
// server's replies reach the client from the relay's listening port.
//
// Thread-safety: the relay runs one thread of its own, started by the
// constructor and joined by the destructor; the counters may be read from any
// thread while it runs.
#ifndef DOLV_TESTS_ENGINE_UDP_RELAY_H
#define DOLV_TESTS_ENGINE_UDP_RELAY_H

#include <netinet/in.h>
#include <stdint.h>

#include <atomic>
#include <cstddef>
#include <thread>

namespace vanq_test {

// What the relay does to the datagrams of one direction. Fractions are in
// [0, 1]; a datagram is first tested for loss, then for duplication, then for
// reordering.
struct RelayImpairment {
  double loss = 0.0;       // dropped
  double duplicate = 0.0;  // sent twice
  double reorder = 0.0;    // held back and sent after the next datagram (or within 5 ms)
  // Burst: after burst_after datagrams of the direction, the next burst_len
  // datagrams are dropped (burst_len 0: no burst).
  long burst_after = 0;
  int burst_len = 0;
  // Client-to-server only: from the datagram after the first rebind_after
  // ones, each path leaves for the server from a new port, as after a NAT's
  // rebinding; what the server sends to the old port is lost (0: never).
  long rebind_after = 0;
  // Delay: the datagrams of one path (the delay_path-th client address the
  // relay saw, from 0; -1: none) go on delay_ms after they came, in order.
  int delay_path = -1;
  int delay_ms = 0;
};

// Counters of one direction.
struct RelayCounters {
  std::atomic<long> seen{0};
  std::atomic<long> forwarded{0};  // datagrams sent on, duplicates included
  std::atomic<long> dropped{0};    // lost and burst
  std::atomic<long> duplicated{0};
  std::atomic<long> reordered{0};
  std::atomic<long> rebound{0};    // paths moved to a new port
  std::atomic<long> delayed{0};    // held back by delay_ms
};

class UdpRelay {
 public:
  // Relays to 127.0.0.1:server_port. to_server impairs client-to-server
  // datagrams, to_client the other direction. A socket that cannot be made
  // leaves ok() false (the test then fails its set-up).
  UdpRelay(uint16_t server_port, const RelayImpairment &to_server,
           const RelayImpairment &to_client, uint64_t seed);
  ~UdpRelay();
  UdpRelay(const UdpRelay &) = delete;
  UdpRelay &operator=(const UdpRelay &) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  // The port the client must send to.
  uint16_t port() const { return port_; }

  const RelayCounters &to_server() const { return counters_[0]; }
  const RelayCounters &to_client() const { return counters_[1]; }

 private:
  void Run();

  RelayImpairment impair_[2];
  RelayCounters counters_[2];
  uint64_t seed_;
  uint16_t server_port_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vanq_test

#endif
