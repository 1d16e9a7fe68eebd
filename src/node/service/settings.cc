/*
 * Holds the node service's settings in process-wide storage. Text and port-range settings share
 * one function-local struct behind a single mutex, reached through two member-pointer templates,
 * while the flag and numbers are separate atomics. Getters return copies, so no caller keeps a
 * reference into the guarded struct.
 */
#include "node/service/settings.h"

#include <atomic>
#include <mutex>

#include "utils/log/log.h"

namespace node::service {
namespace {

struct Texts {
  std::mutex mu;
  std::string type;
  std::string zone_url;
  std::string node_id;
  std::string zone_id;
  std::string version;
  std::optional<RangePort> udp_range;
  std::optional<RangePort> tcp_range;
};

// As a function-local static, it is built on first use, so a setter called during another file's
// static initialisation still finds it constructed.
Texts& texts() {
  static Texts t;
  return t;
}

std::atomic<bool> g_auto_iptables{false};
std::atomic<int> g_dolv_log_level{0};
std::atomic<uint64_t> g_default_reserved_size{kInitialReservedSize};

// Copies the field out under the lock; for example, the string from Get(&Texts::node_id) stays
// unchanged by a later SetNodeID.
template <class T>
T Get(T Texts::*field) {
  std::lock_guard lock(texts().mu);
  return texts().*field;
}

template <class T>
void Put(T Texts::*field, T value) {
  std::lock_guard lock(texts().mu);
  texts().*field = std::move(value);
}

}  // namespace

std::string Type() { return Get(&Texts::type); }
void SetType(std::string type) { Put(&Texts::type, std::move(type)); }
std::string ZoneUrl() { return Get(&Texts::zone_url); }
void SetZoneUrl(std::string url) { Put(&Texts::zone_url, std::move(url)); }
std::string NodeID() { return Get(&Texts::node_id); }
void SetNodeID(std::string id) { Put(&Texts::node_id, std::move(id)); }
std::string ZoneID() { return Get(&Texts::zone_id); }
void SetZoneID(std::string id) { Put(&Texts::zone_id, std::move(id)); }
std::string Version() { return Get(&Texts::version); }
void SetVersion(std::string version) { Put(&Texts::version, std::move(version)); }
std::optional<RangePort> UdpPortRange() { return Get(&Texts::udp_range); }
void SetUdpPortRange(RangePort range) { Put(&Texts::udp_range, std::optional<RangePort>(range)); }
std::optional<RangePort> TcpPortRange() { return Get(&Texts::tcp_range); }
void SetTcpPortRange(RangePort range) { Put(&Texts::tcp_range, std::optional<RangePort>(range)); }

bool AutoIptables() { return g_auto_iptables.load(); }
void SetAutoIptables(bool on) { g_auto_iptables.store(on); }
int DolvLogLevel() { return g_dolv_log_level.load(); }
void SetDolvLogLevel(int level) { g_dolv_log_level.store(level); }

uint64_t DefaultReservedSize() { return g_default_reserved_size.load(); }

// For example, 52428800 is logged as 50.00 MB (52428800 / 1048576).
void SetStorageDefaultReservedSize(uint64_t size) {
  if (size == 0) return;
  g_default_reserved_size.store(size);
  utils::log::Infof("Default storage reserved size is: {:.2f} MB", static_cast<double>(size) / 1048576);
}

}  // namespace node::service
