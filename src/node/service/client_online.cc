// The online state machine and the keepalive loop of the zone client.
//
// Threads: the first Online runs registration and login on its caller's
// thread, then starts the client's online thread, which runs the keepalive
// loop and, when the zone stops taking keepalives, the next login and the next
// loop, until Stop. So at most one loop runs, and a loop always ends before
// the login that replaces it starts. loop_mu_ guards the stop, wait and
// forced-keepalive flags and is never held across a request.
#include <fmt/core.h>

#include <algorithm>
#include <random>

#include "node/contrib/aws/metadata.h"
#include "node/service/client.h"
#include "node/service/misc.h"
#include "node/service/dolv_binding.h"
#include "node/service/settings.h"
#include "node/service/task.h"
#include "utils/log/log.h"

namespace node::service {

namespace msg = zone::api::msg;
using Clock = std::chrono::steady_clock;

namespace {

// "map[k:v k:v]", keys in order.
std::string MapText(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  for (const auto& [k, v] : m) {
    if (out.size() > 4) out += ' ';
    out += k + ":" + v;
  }
  return out + "]";
}

constexpr int kMaxKeepaliveFailures = 3;
constexpr int kErrnoNotAllowed = 106;

}  // namespace

// Named rather than anonymous: Client::Timers holds it, and a member of a
// class with linkage must not have a type without it.
namespace client_detail {

// A periodic timer holding at most one pending tick: ticks that fall due while
// one is pending are dropped.
struct Ticker {
  Clock::duration period;
  Clock::time_point next;
  bool pending = false;

  // A period below 1 ms is taken as 1 ms, so catching up always ends.
  Ticker(Clock::time_point start, Clock::duration p)
      : period(std::max<Clock::duration>(p, std::chrono::milliseconds(1))), next(start + period) {}
  void Poll(Clock::time_point now) {
    if (now < next) return;
    pending = true;
    next += ((now - next) / period + 1) * period;
  }
};

}  // namespace client_detail

struct Client::Timers {
  client_detail::Ticker light;
  client_detail::Ticker full;
  std::minstd_rand rng{std::random_device{}()};
};

Client::~Client() { Stop(); }

void Client::SetOnlineSources(OnlineSources sources) {
  std::lock_guard lock(mu_);
  sources_ = std::move(sources);
}

OnlineSources Client::Sources() const {
  OnlineSources s;
  {
    std::lock_guard lock(mu_);
    s = sources_;
  }
  if (!s.dolv_version) s.dolv_version = DolvVersion;
  if (!s.task_load) s.task_load = [] { return TaskLoadOf(TaskMng()); };
  return s;
}

bool Client::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(loop_mu_);
  return !loop_cv_.wait_for(lock, d, [this] { return stopping_; });
}

bool Client::Online() {
  std::lock_guard serial(online_mu_);
  if (online_thread_.joinable()) return true;
  {
    std::lock_guard lock(loop_mu_);
    stopping_ = false;
  }
  if (!goOnline()) return false;
  online_thread_ = std::jthread([this] { runOnline(); });
  return true;
}

bool Client::goOnline() {
  const OnlineSources sources = Sources();
  msg::NodeRegisterReq reg;
  reg.Type = Type();
  while (NodeId().empty()) {
    utils::log::Info("node id is not existed, register first\n");
    if (reg.Type == msg::kNodeTypeAWS && reg.AWS.empty()) {
      auto meta = sources.aws_metadata_url.empty()
                      ? std::unexpected(utils::http::Error("no instance metadata address"))
                      : contrib::aws::FetchInstanceMetaData(sources.aws_metadata_url, sources.aws_metadata_timeout,
                                                                          sources.aws_metadata_tls);
      if (!meta) {
        utils::log::Errorf("get aws instance meta data failed, {}\n", meta.error().Text());
        if (!pause(options_.retry_wait)) return false;
        continue;
      }
      utils::log::Infof("aws meta: {}\n", MapText(*meta));
      reg.AWS = std::move(*meta);
    }
    auto rsp = registerNode(reg);
    if (!rsp) {
      utils::log::Errorf("node register failed, error:{}\n", rsp.error().Text());
      if (!pause(options_.retry_wait)) return false;
      continue;
    }
    SetAccount(rsp->NodeID, rsp->Password);
    SetNodeID(rsp->NodeID);
    RegistedHandle handle;
    {
      std::lock_guard lock(mu_);
      handle = registed_handle_;
    }
    // The handler logs its own failure; going online does not depend on it.
    if (handle) (void)handle(*rsp);
    if (!pause(options_.registered_wait)) return false;
    break;  // never registers again in this call, whatever the reply held
  }
  for (;;) {
    utils::log::Infof("{} login\n", String());
    msg::NodeLoginReq req;
    req.ID = NodeId();
    req.Password = Password();
    req.Version = Version();
    req.DolvVersion = sources.dolv_version();
    req.OS = GetOS();
    req.InterfaceAddrs = gatherInterfaceAddrs().value_or(std::vector<std::string>{});
    req.Storages = gatherStorageInfos(StorageMng());
    auto rsp = login(req);
    if (!rsp) {
      utils::log::Errorf("node login failed, error:{}\n", rsp.error().Text());
      if (!pause(options_.retry_wait)) return false;
      continue;
    }
    SetToken(rsp->Token);
    SetZoneID(rsp->ZoneID);
    SetNodeID(req.ID);
    utils::log::Infof("node {} login ok, got zone id:{}\n", req.ID, rsp->ZoneID);
    return true;
  }
}

void Client::runOnline() {
  while (keepaliveLoop() && pause(options_.retry_wait) && goOnline()) {
  }
}

ZoneResult<void> Client::fullKeepalive() {
  msg::NodeKeepaliveReq req;
  req.NodeInfo = gatherNodeInfo(StorageMng(), Sources().task_load);
  return keepalive(req);
}

std::optional<Client::Event> Client::nextEvent(Timers& timers) {
  std::unique_lock lock(loop_mu_);
  for (;;) {
    if (stopping_) return std::nullopt;
    const auto now = Clock::now();
    timers.light.Poll(now);
    timers.full.Poll(now);
    // Several ready events are taken in random order, as none has priority.
    Event ready[3];
    int n = 0;
    if (force_) ready[n++] = Event::kForce;
    if (timers.full.pending) ready[n++] = Event::kFull;
    if (timers.light.pending) ready[n++] = Event::kLight;
    if (n > 0) {
      const Event ev = ready[timers.rng() % n];
      if (ev == Event::kForce) force_ = false;
      if (ev == Event::kFull) timers.full.pending = false;
      if (ev == Event::kLight) timers.light.pending = false;
      return ev;
    }
    waiting_ = true;
    loop_cv_.wait_until(lock, std::min(timers.light.next, timers.full.next));
    waiting_ = false;
  }
}

bool Client::keepaliveLoop() {
  utils::log::Infof("{} keepalive info\n", String());
  // The first result only starts the failure count; it is not checked for 106.
  int failures = fullKeepalive() ? 0 : 1;
  const auto start = Clock::now();
  Timers timers{client_detail::Ticker(start, options_.light_interval),
                client_detail::Ticker(start, options_.keepalive_interval)};
  bool again = false;
  while (!again) {
    const auto ev = nextEvent(timers);
    if (!ev) break;
    ZoneResult<void> r;
    switch (*ev) {
      case Event::kForce:
        utils::log::Infof("{} force keepalive info\n", String());
        r = keepalive({});
        break;
      case Event::kFull:
        r = fullKeepalive();
        break;
      case Event::kLight:
        r = keepalive({});
        break;
    }
    if (r) {
      failures = 0;
    } else if (r.error().Record() != nullptr && r.error().Record()->Code == kErrnoNotAllowed) {
      utils::log::Error("node keepalive not allowed, maybe offline, try online again\n");
      again = true;
    } else {
      ++failures;
      utils::log::Errorf("node keepalive failed, error:{}, times:{}\n", r.error().Text(), failures);
      if (failures >= kMaxKeepaliveFailures) {
        utils::log::Error("node keepalive failed too many times, try online again\n");
        again = true;
      }
    }
  }
  utils::log::Info("quit keepalive timer");
  return again;
}

bool Client::ForceKeepalive(int tries) {
  if (tries == 0) tries = 1;
  for (int i = 0; i < tries; ++i) {
    {
      std::lock_guard lock(loop_mu_);
      if (waiting_ && !force_ && !stopping_) {
        force_ = true;
        loop_cv_.notify_all();
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

void Client::Stop() {
  {
    std::lock_guard lock(loop_mu_);
    stopping_ = true;
  }
  loop_cv_.notify_all();
  std::lock_guard serial(online_mu_);
  if (online_thread_.joinable()) online_thread_.join();
  online_thread_ = std::jthread();
}

ZoneResult<void> Client::Logout() {
  Stop();
  return logout();
}

}  // namespace node::service
