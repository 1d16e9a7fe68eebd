// Bodies that the node exchanges with the zone server under "/zone/api/v1":
// registration, login and keepalive requests and the replies to the first two.
// Task-state reports are arrays of transfer::api::msg::TaskState. A failed
// call's body is the error record (transfer::service::Error), not one of these.
// Plain values; encode and decode with utils::json.
#ifndef PALUN_ZONE_API_MSG_NODE_H
#define PALUN_ZONE_API_MSG_NODE_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "utils/json/json.h"

namespace zone::api::msg {

// Node types of the configuration.
inline constexpr const char* kNodeTypeCommon = "common";
inline constexpr const char* kNodeTypeAWS = "aws";  // registers with its instance metadata

// Body of POST "/nodes/register".
struct NodeRegisterReq {
  int Priority = 0;  // never set by the node
  std::string Type;
  // Instance metadata of an "aws" node: "instance-type", "instance-id",
  // "local-ipv4", "public-ipv4"; left out when empty.
  std::map<std::string, std::string> AWS;

  static utils::json::Fields<NodeRegisterReq> JsonFields();
};

// Reply to a registration.
struct NodeRegisterRsp {
  std::string NodeID;
  std::string Password;

  static utils::json::Fields<NodeRegisterRsp> JsonFields();
};

// One storage entry in login and load reports; sizes in bytes.
struct StorageInfo {
  std::string Type;  // "fs", "nas" or "s3"
  std::string Name;
  std::uint64_t TotalSize = 0;
  std::uint64_t FreeSize = 0;
  std::uint64_t CacheTotalSize = 0;  // local cache of an S3 entry, 0 for others
  std::uint64_t CacheUsedSize = 0;

  static utils::json::Fields<StorageInfo> JsonFields();
};

// Body of POST "/nodes/login". Empty lists are sent as null.
struct NodeLoginReq {
  std::string ID;
  std::string Password;
  std::string Version;
  std::string DolvVersion;
  std::string OS;
  std::vector<std::string> InterfaceAddrs;  // "address/prefix-length"
  std::vector<StorageInfo> Storages;

  static utils::json::Fields<NodeLoginReq> JsonFields();
};

// Reply to a login. The token has no declared key: "Token", and any other
// letter case such as "token", fill it.
struct NodeLoginRsp {
  std::string Token;
  std::string ZoneID;

  static utils::json::Fields<NodeLoginRsp> JsonFields();
};

// The node's load report, carried by a full keepalive.
struct NodeInfo {
  int CPUUsage = 0;  // percent
  int MemUsage = 0;  // percent
  std::vector<StorageInfo> Storages;
  std::uint64_t TotalStorageSize = 0;
  std::uint64_t FreeStorageSize = 0;
  std::uint64_t RxBandwidthUsage = 0;  // bit rates of the running uploads together
  std::uint64_t TxBandwidthUsage = 0;  // bit rates of the running downloads together
  int UploadTasksNum = 0;
  int DownloadTasksNum = 0;

  static utils::json::Fields<NodeInfo> JsonFields();
};

// Body of POST "/nodes/keepalive": the load report's keys at top level in a
// full keepalive; {} in a light one (no report).
struct NodeKeepaliveReq {
  std::optional<msg::NodeInfo> NodeInfo;

  static utils::json::Fields<NodeKeepaliveReq> JsonFields();
};

}  // namespace zone::api::msg

#endif  // PALUN_ZONE_API_MSG_NODE_H
