/*
 * Hands out ports for transfer tasks. A scheduler draws candidate ports, PortAllocator skips any
 * port already in its per-protocol taken set and asks the checker whether a test bind succeeds,
 * and the winning port is marked taken until ReleasePort gives it back. One allocator for the
 * whole process sits behind a mutex. The free FetchPort and ReleasePort copy its shared pointer
 * under that mutex and call it after letting go, so SetPortAllocator may swap it while a fetch
 * still runs on the old one.
 */
#include "node/service/ports.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "transfer/api/msg/task.h"

namespace node::service {
namespace {

// Binds (and for tcp listens on) 0.0.0.0:port; the failure's text, if any.
std::optional<std::string> BindTest(bool tcp, uint16_t port) {
  const char* net = tcp ? "tcp" : "udp";
  const std::string where = fmt::format("0.0.0.0:{}", port);
  // SOCK_CLOEXEC keeps the test socket from leaking into a child started while it is open.
  int fd = socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return fmt::format("listen {} {}: socket: {}", net, where, ErrnoText(errno));
  if (tcp) {
    // As a server socket would be set up, so a port in TIME_WAIT counts as free.
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  std::optional<std::string> failure;
  // A udp port passes on bind alone; a tcp port must also accept listen (backlog 1), as a real
  // server socket would.
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    failure = fmt::format("listen {} {}: bind: {}", net, where, ErrnoText(errno));
  } else if (tcp && listen(fd, 1) != 0) {
    failure = fmt::format("listen {} {}: listen: {}", net, where, ErrnoText(errno));
  }
  // The socket is closed on every path, so the port is free again on return; only the taken bitset
  // holds it for the task.
  close(fd);
  return failure;
}

struct Global {
  std::mutex mu;
  std::shared_ptr<PortAllocator> allocator;  // guarded by mu
};

Global& global() {
  static Global g;
  return g;
}

std::shared_ptr<PortAllocator> CurrentAllocator() {
  std::lock_guard lock(global().mu);
  return global().allocator;
}

}  // namespace

// The check runs on the int64 values before narrowing, so both ends fit in uint16_t: (1000, 1000)
// fails as low >= high, (0, 10) fails as low < 1, and (1, 65535) passes.
std::expected<RangePort, Error> CheckRange(int64_t low, int64_t high) {
  if (low >= high || low < 1 || high > 65535) {
    return std::unexpected(Error{fmt::format("Invalid range [{} {}]", low, high)});
  }
  return RangePort{static_cast<uint16_t>(low), static_cast<uint16_t>(high)};
}

uint16_t RandomPortScheduler::Port() {
  // The bounds are inclusive, so 30000..30010 yields 11 possible ports. Only the generator is
  // shared, so only the draw needs the lock.
  std::uniform_int_distribution<uint32_t> dist(0, static_cast<uint32_t>(range_.High - range_.Low));
  std::lock_guard lock(mu_);
  return static_cast<uint16_t>(range_.Low + dist(gen_));
}

std::expected<std::unique_ptr<RandomPortScheduler>, Error> NewRandomPortScheduler(int64_t low, int64_t high) {
  auto range = CheckRange(low, high);
  if (!range) return std::unexpected(range.error());
  // Seeded per process, not by the clock: nodes started in the same second
  // (or one restarted at once after a crash) would offer the same ports in
  // the same order, and a peer of one could reach the other's task.
  std::random_device device;
  // Two 32-bit draws side by side fill the 64-bit seed.
  const uint64_t seed = (static_cast<uint64_t>(device()) << 32) | device();
  return std::make_unique<RandomPortScheduler>(*range, seed);
}

bool PortCheckByListen::IsValid(std::string_view protocol, uint16_t port) {
  if (protocol != "tcp" && protocol != "udp") return false;
  auto failure = BindTest(protocol == "tcp", port);
  if (!failure) return true;
  std::fputs(failure->c_str(), stdout);
  std::fflush(stdout);
  return false;
}

std::expected<uint16_t, Error> PortAllocator::FetchPort(std::string_view protocol) {
  // These are checked before the lock and before the protocol, so a missing piece reports that
  // error even for an unknown protocol.
  if (!udp_ || !tcp_ || !checker_) return std::unexpected(Error{"no port scheduler or checker"});
  PortScheduler* scheduler = nullptr;
  std::bitset<65536>* taken = nullptr;
  if (protocol == "tcp") {
    scheduler = tcp_.get();
    taken = &taken_tcp_;
  } else if (protocol == "udp") {
    scheduler = udp_.get();
    taken = &taken_udp_;
  } else {
    return std::unexpected(Error{fmt::format("Invalid protocol {}", protocol)});
  }
  std::lock_guard lock(mu_);
  // A draw that is 0 or already taken still uses up one of the tries, so a range that is nearly
  // all handed out can fail while free ports remain.
  for (int i = 0; i < kFetchPortTries; ++i) {
    const uint16_t port = scheduler->Port();
    if (port == 0 || taken->test(port)) continue;
    if (checker_->IsValid(protocol, port)) {
      taken->set(port);
      return port;
    }
  }
  return std::unexpected(Error{"Fetch Udp Port failed too many times"});
}

void PortAllocator::ReleasePort(std::string_view protocol, uint16_t port) {
  std::lock_guard lock(mu_);
  // Resetting a bit that was never set changes nothing, and an unknown protocol resets neither
  // set.
  if (protocol == "tcp") taken_tcp_.reset(port);
  if (protocol == "udp") taken_udp_.reset(port);
}

std::string BackendProtocol(int backend) {
  return backend == transfer::api::msg::kBackendWebsocket ? "tcp" : "udp";
}

void SetPortAllocator(std::shared_ptr<PortAllocator> allocator) {
  std::lock_guard lock(global().mu);
  global().allocator = std::move(allocator);
}

std::expected<uint16_t, Error> FetchPort(std::string_view protocol) {
  auto allocator = CurrentAllocator();
  if (!allocator) return std::unexpected(Error{"no port scheduler or checker"});
  return allocator->FetchPort(protocol);
}

void ReleasePort(std::string_view protocol, uint16_t port) {
  if (auto allocator = CurrentAllocator()) allocator->ReleasePort(protocol, port);
}

}  // namespace node::service
