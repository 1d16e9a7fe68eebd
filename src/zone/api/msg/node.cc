/*
 * Builds, for each message of node.h, the table that utils::json walks to encode and decode it.
 * Each entry pairs a field name with a member pointer and, where given, its JSON key and flags.
 * The tables hold no state and are built afresh on each call. The key strings here are what the
 * zone server reads and sends, so renaming one changes the wire format on both sides.
 */
#include "zone/api/msg/node.h"

namespace zone::api::msg {

// Only AWS carries kOmitEmpty; Priority and Type are written even when they hold zero or an empty
// string.
utils::json::Fields<NodeRegisterReq> NodeRegisterReq::JsonFields() {
  using R = NodeRegisterReq;
  return {{"Priority", &R::Priority, "priority"},
          {"Type", &R::Type, "type"},
          {"AWS", &R::AWS, "aws", utils::json::kOmitEmpty}};
}

utils::json::Fields<NodeRegisterRsp> NodeRegisterRsp::JsonFields() {
  return {{"NodeID", &NodeRegisterRsp::NodeID, "node_id"},
          {"Password", &NodeRegisterRsp::Password, "password"}};
}

// One entry per member, so adding a storage member without a row here leaves it out of both login
// and load reports.
utils::json::Fields<StorageInfo> StorageInfo::JsonFields() {
  using S = StorageInfo;
  return {{"Type", &S::Type, "type"},
          {"Name", &S::Name, "name"},
          {"TotalSize", &S::TotalSize, "total_size"},
          {"FreeSize", &S::FreeSize, "free_size"},
          {"CacheTotalSize", &S::CacheTotalSize, "cache_total_size"},
          {"CacheUsedSize", &S::CacheUsedSize, "cache_used_size"}};
}

utils::json::Fields<NodeLoginReq> NodeLoginReq::JsonFields() {
  using L = NodeLoginReq;
  return {{"ID", &L::ID, "id"},
          {"Password", &L::Password, "password"},
          {"Version", &L::Version, "version"},
          {"DolvVersion", &L::DolvVersion, "dolv_version"},
          {"OS", &L::OS, "os"},
          {"InterfaceAddrs", &L::InterfaceAddrs, "interface_addrs"},
          {"Storages", &L::Storages, "storages"}};
}

// Token's entry names no JSON key, so its matching falls to utils::json's rule for unkeyed
// entries; ZoneID is read only from zone_id.
utils::json::Fields<NodeLoginRsp> NodeLoginRsp::JsonFields() {
  return {{"Token", &NodeLoginRsp::Token}, {"ZoneID", &NodeLoginRsp::ZoneID, "zone_id"}};
}

utils::json::Fields<NodeInfo> NodeInfo::JsonFields() {
  using N = NodeInfo;
  return {{"CPUUsage", &N::CPUUsage, "cpu_usage"},
          {"MemUsage", &N::MemUsage, "mem_usage"},
          {"Storages", &N::Storages, "storages"},
          {"TotalStorageSize", &N::TotalStorageSize, "total_storage_size"},
          {"FreeStorageSize", &N::FreeStorageSize, "free_storage_size"},
          {"RxBandwidthUsage", &N::RxBandwidthUsage, "rx_bandwidth_usage"},
          {"TxBandwidthUsage", &N::TxBandwidthUsage, "tx_bandwidth_usage"},
          {"UploadTasksNum", &N::UploadTasksNum, "upload_tasks_num"},
          {"DownloadTasksNum", &N::DownloadTasksNum, "download_tasks_num"}};
}

utils::json::Fields<NodeKeepaliveReq> NodeKeepaliveReq::JsonFields() {
  // Embed takes no key of its own: the optional report's table supplies the keys, so
  // NodeInfo::JsonFields decides what a full keepalive carries.
  return {utils::json::Embed(&NodeKeepaliveReq::NodeInfo)};
}

}  // namespace zone::api::msg
