// Process-wide settings of the node service. Start-up writes them once from the
// configuration; the node id and zone id are rewritten at login. Every accessor
// is thread-safe: texts are guarded by one mutex, numbers are atomics.
#ifndef PALUN_NODE_SERVICE_SETTINGS_H
#define PALUN_NODE_SERVICE_SETTINGS_H

#include <cstdint>
#include <optional>
#include <string>

namespace node::service {

// A port range of the configuration, both ends included; valid when Low < High.
struct RangePort {
  uint16_t Low = 0;
  uint16_t High = 0;
};

// Reserve of file-system entries until the configuration sets another (10 MiB).
inline constexpr uint64_t kInitialReservedSize = 10485760;

// Node type: "common" (keeps its account) or "aws" (registers at every start).
std::string Type();
void SetType(std::string type);
// Base URL of the zone server, used as written.
std::string ZoneUrl();
void SetZoneUrl(std::string url);
// Whether each task opens and closes a firewall rule for its port.
bool AutoIptables();
void SetAutoIptables(bool on);
std::string NodeID();
void SetNodeID(std::string id);
std::string ZoneID();
void SetZoneID(std::string id);
// Node version reported at login.
std::string Version();
void SetVersion(std::string version);
// Engine log level 0..4 given to each task.
int DolvLogLevel();
void SetDolvLogLevel(int level);

// Port ranges of the datagram (UDP) and websocket (TCP) backends; none until set.
std::optional<RangePort> UdpPortRange();
void SetUdpPortRange(RangePort range);
std::optional<RangePort> TcpPortRange();
void SetTcpPortRange(RangePort range);

// Reserve taken by file-system entries created without one of their own.
uint64_t DefaultReservedSize();
// 0 changes nothing; any other size replaces the default reserve and is logged
// at INFO as "Default storage reserved size is: %.2f MB".
void SetStorageDefaultReservedSize(uint64_t size);

}  // namespace node::service

#endif  // PALUN_NODE_SERVICE_SETTINGS_H
