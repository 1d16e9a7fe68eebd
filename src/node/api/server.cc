/*
 * Parses an address into host and port, builds the router, and serves it in one of two ways. Serve
 * binds, raises the backlog and records the router in a process-wide Serving record under its
 * mutex, then blocks in the accept loop. Shutdown stops whatever router that record holds until
 * Serve clears it. Server runs the accept loop on its own thread instead, and its destructor stops
 * that loop and joins the thread.
 */
#include "node/api/server.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "node/api/router.h"

namespace node::api {
namespace {

using namespace std::chrono_literals;

// Read by Prepare on each new router, so a change applies only to routers built afterwards.
std::atomic<bool> release_mode{false};

// The one Serve of the process.
struct Serving {
  std::mutex mu;
  std::condition_variable ended;
  // Set only between a successful bind and the end of listen_after_bind. It is cleared under mu
  // before the Engine is destroyed, so Shutdown may call stop on it while holding mu.
  httplib::Server* engine = nullptr;  // guarded by mu: the running Serve's router
};

Serving& Current() {
  static Serving s;
  return s;
}

struct HostPort {
  std::string host;
  int port = 0;
};

// "host:port", "[host]:port", ":port"; "" means port 80 on every address.
std::expected<HostPort, std::string> SplitAddr(const std::string& addr) {
  if (addr.empty()) return HostPort{"0.0.0.0", 80};
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return std::unexpected(fmt::format("address {}: missing port in address", addr));
  std::string host = addr.substr(0, colon);
  const std::string port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  int port = 0;
  // At most five digits, so the sum below stays within 99999 and cannot overflow before the 65535
  // check.
  if (port_text.empty() || port_text.size() > 5) return std::unexpected(fmt::format("address {}: invalid port", addr));
  for (char ch : port_text) {
    if (ch < '0' || ch > '9') return std::unexpected(fmt::format("address {}: invalid port", addr));
    port = port * 10 + (ch - '0');
  }
  if (port > 65535) return std::unexpected(fmt::format("address {}: invalid port", addr));
  return HostPort{host, port};
}

std::string BindError(const std::string& host, int port) {
  // errno is read first, since formatting could change it. Callers zero it before binding, so a
  // failure that set no errno reads "cannot bind".
  const int err = errno;
  return fmt::format("listen tcp {}:{}: {}", host, port, err ? std::strerror(err) : "cannot bind");
}

std::unique_ptr<Engine> Prepare(const controllers::Env& env, const GateOptions& gate) {
  if (!release_mode.load()) LogRoutes();
  return NewEngine(env, gate);
}

}  // namespace

void SetReleaseMode(bool release) { release_mode.store(release); }

std::expected<void, std::string> Serve(const std::string& addr, const GateOptions& gate) {
  auto hp = SplitAddr(addr);
  if (!hp) return std::unexpected(hp.error());
  auto engine = Prepare({}, gate);
  Serving& s = Current();
  {
    std::lock_guard lock(s.mu);
    // The router built above is simply dropped here; the Serve already running is untouched.
    if (s.engine) return std::unexpected("the API is already being served");
    errno = 0;
    if (!engine->bind_to_port(hp->host, hp->port)) return std::unexpected(BindError(hp->host, hp->port));
    engine->RaiseBacklog();
    s.engine = engine.get();
  }
  // Blocks until stop is called or accepting fails, with mu released so that Shutdown can reach
  // the router.
  const bool ok = engine->listen_after_bind();
  {
    std::lock_guard lock(s.mu);
    s.engine = nullptr;
  }
  s.ended.notify_all();
  if (!ok) return std::unexpected(fmt::format("serving {} ended: accept failed", addr));
  return {};
}

void Shutdown() {
  Serving& s = Current();
  std::unique_lock lock(s.mu);
  // A stop before the accept loop has begun is lost, so it is repeated until
  // Serve has returned.
  while (s.engine) {
    s.engine->stop();
    // wait_for releases mu, letting Serve take it and clear engine. The loop retries stop every 10
    // ms until then.
    s.ended.wait_for(lock, 10ms);
  }
}

struct Server::Impl {
  std::unique_ptr<Engine> engine;
  int port = 0;
  std::thread thread;
};

std::expected<std::unique_ptr<Server>, std::string> Server::Start(const std::string& host, int port,
                                                                  const controllers::Env& env,
                                                                  const GateOptions& gate) {
  auto impl = std::make_unique<Impl>();
  impl->engine = Prepare(env, gate);
  errno = 0;
  if (port == 0) {
    // A negative result means no port could be bound.
    impl->port = impl->engine->bind_to_any_port(host);
    if (impl->port < 0) return std::unexpected(BindError(host, port));
  } else {
    if (!impl->engine->bind_to_port(host, port)) return std::unexpected(BindError(host, port));
    impl->port = port;
  }
  impl->engine->RaiseBacklog();
  impl->thread = std::thread([e = impl->engine.get()] { e->listen_after_bind(); });
  // Once the loop runs a stop request reaches it.
  while (!impl->engine->is_running()) std::this_thread::sleep_for(1ms);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  // Stops the accept loop; the Engine's own destructor later stops the gate.
  impl_->engine->stop();
  impl_->thread.join();
}

int Server::Port() const { return impl_->port; }

}  // namespace node::api
