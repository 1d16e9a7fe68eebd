/*
 * Gathers the node's report: storage sizes, CPU and memory use, task counts and bandwidth, and the
 * host's interface addresses. gatherNodeInfo fills a NodeInfo from gatherStorageInfos and an
 * optional task-load callback, which TaskLoadOf can serve by walking the task manager through
 * TaskLoad::Add. ListInterfaces reads the kernel's address list into one record per interface,
 * with each IPv4 or IPv6 address as CIDR text. FilterInterfaceAddrs keeps only the addresses of
 * usable interfaces, and gatherInterfaceAddrs chains the two and logs a failure.
 */
#include "node/service/node_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "node/service/stat.h"
#include "node/service/task.h"
#include "utils/log/log.h"

namespace node::service {

namespace msg = zone::api::msg;

// Operation 1 counts as an upload, and any other value as a download. An upload's current bitrate
// goes to received bandwidth and a download's to sent bandwidth: an upload at 800 and a download
// at 300 give rx 800 and tx 300. A null state still counts the task.
void TaskLoad::Add(int operation, const transfer::api::msg::TaskState* current) {
  const bool upload = operation == 1;
  (upload ? upload_tasks_num : download_tasks_num) += 1;
  if (current != nullptr) (upload ? rx_bandwidth_usage : tx_bandwidth_usage) += current->Bitrate;
}

TaskLoad TaskLoadOf(TaskManage& mng) {
  TaskLoad load;
  // A task with no current state is counted, but adds no bandwidth.
  mng.WalkTasks([&load](Task& task) {
    const auto current = task.CurState();
    load.Add(task.Operation(), current ? &*current : nullptr);
  });
  return load;
}

std::vector<msg::StorageInfo> gatherStorageInfos(const StorageManage& storages) {
  std::vector<msg::StorageInfo> out;
  for (const auto& entry : storages.Entries()) {
    msg::StorageInfo info;
    info.Type = entry->Type();
    info.Name = entry->Name();
    info.TotalSize = entry->TotalSize();
    info.FreeSize = entry->FreeSize();
    // Cache sizes are set only for entries that report a write cache; the others keep the
    // message's defaults.
    if (const auto cache = entry->WriteCacheSizes()) {
      info.CacheTotalSize = cache->total;
      info.CacheUsedSize = cache->used;
    }
    out.push_back(std::move(info));
  }
  return out;
}

msg::NodeInfo gatherNodeInfo(const StorageManage& storages, const TaskLoadSource& tasks,
                             std::chrono::milliseconds cpu_gap) {
  msg::NodeInfo info;
  info.Storages = gatherStorageInfos(storages);
  // A CPU reading that fails is reported as 0.
  info.CPUUsage = GetCpuUsage(cpu_gap).value_or(0);
  info.MemUsage = MemUsage(GetMemInfo().info);
  // The totals are summed over the storages gathered above, so they match the list that is sent.
  for (const auto& s : info.Storages) {
    info.TotalStorageSize += s.TotalSize;
    info.FreeStorageSize += s.FreeSize;
  }
  // An empty callback leaves the four task fields at their defaults.
  if (tasks) {
    const TaskLoad load = tasks();
    info.UploadTasksNum = load.upload_tasks_num;
    info.DownloadTasksNum = load.download_tasks_num;
    info.RxBandwidthUsage = load.rx_bandwidth_usage;
    info.TxBandwidthUsage = load.tx_bandwidth_usage;
  }
  return info;
}

std::vector<std::string> FilterInterfaceAddrs(const std::vector<InterfaceAddrs>& interfaces) {
  std::vector<std::string> out;
  for (const auto& iface : interfaces) {
    // Skips loopback and point-to-point interfaces, any that is down, and any whose name contains
    // "docker". An interface that never got flags counts as down.
    if ((iface.flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) != 0 || (iface.flags & IFF_UP) == 0) continue;
    if (iface.name.find("docker") != std::string::npos) continue;
    out.insert(out.end(), iface.addrs.begin(), iface.addrs.end());
  }
  return out;
}

namespace {

// Leading one bits of a netmask.
int PrefixLength(const unsigned char* mask, std::size_t len) {
  int n = 0;
  for (std::size_t i = 0; i < len; ++i) {
    n += std::countl_one(mask[i]);
    if (mask[i] != 0xff) break;
  }
  return n;
}

// "address/prefix-length" of an address of family F (its sockaddr type S and
// address member), the full length when there is no mask.
template <int F, class S, auto Member>
std::string CidrOf(const struct ifaddrs& ifa) {
  char text[INET6_ADDRSTRLEN] = {};
  const auto& addr = reinterpret_cast<const S*>(ifa.ifa_addr)->*Member;
  // An address inet_ntop cannot print gives "", which ListInterfaces does not add.
  if (::inet_ntop(F, &addr, text, sizeof text) == nullptr) return {};
  // Without a mask the prefix is the whole address: 32 for IPv4, 128 for IPv6.
  int bits = static_cast<int>(sizeof addr) * 8;
  if (ifa.ifa_netmask != nullptr) {
    const auto& mask = reinterpret_cast<const S*>(ifa.ifa_netmask)->*Member;
    bits = PrefixLength(reinterpret_cast<const unsigned char*>(&mask), sizeof mask);
  }
  return std::string(text) + "/" + std::to_string(bits);
}

// The CIDR text of an IPv4 or IPv6 entry, "" for any other family.
std::string Cidr(const struct ifaddrs& ifa) {
  // ifa_addr must be non-null; ListInterfaces checks it before calling.
  switch (ifa.ifa_addr->sa_family) {
    case AF_INET:
      return CidrOf<AF_INET, sockaddr_in, &sockaddr_in::sin_addr>(ifa);
    case AF_INET6:
      return CidrOf<AF_INET6, sockaddr_in6, &sockaddr_in6::sin6_addr>(ifa);
    default:
      return {};
  }
}

}  // namespace

std::expected<std::vector<InterfaceAddrs>, Error> ListInterfaces() {
  struct ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return std::unexpected(Error{std::string("route ip+net: ") + std::strerror(errno)});
  // Frees the list on every return path.
  std::unique_ptr<struct ifaddrs, void (*)(struct ifaddrs*)> hold(head, ::freeifaddrs);
  // Interfaces by index; IPv4 alias labels ("eth0:1") belong to their interface.
  std::map<unsigned, InterfaceAddrs> by_index;
  for (auto* ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
    std::string name = ifa->ifa_name ? ifa->ifa_name : "";
    // Cutting the name at ":" merges alias labels into their base interface.
    name = name.substr(0, name.find(':'));
    const unsigned index = ::if_nametoindex(name.c_str());
    // A name the kernel does not resolve to an index is skipped.
    if (index == 0) continue;
    auto& iface = by_index[index];
    // The interface record is made even for an entry with no address, so it can appear with flags
    // 0 and no addresses.
    if (iface.name.empty()) iface.name = name;
    if (ifa->ifa_addr == nullptr) continue;
    // The AF_PACKET entry's flags win; until one is seen, the first addressed entry's flags stand.
    if (ifa->ifa_addr->sa_family == AF_PACKET || iface.flags == 0) iface.flags = ifa->ifa_flags;
    if (auto cidr = Cidr(*ifa); !cidr.empty()) iface.addrs.push_back(std::move(cidr));
  }
  std::vector<InterfaceAddrs> out;
  // The map orders the result by interface index.
  for (auto& [index, iface] : by_index) out.push_back(std::move(iface));
  return out;
}

std::optional<std::vector<std::string>> gatherInterfaceAddrs() {
  auto interfaces = ListInterfaces();
  if (!interfaces) {
    // A failure is logged and returned as no list, which is not the same as an empty list.
    utils::log::Errorf("{}", interfaces.error().text);
    return std::nullopt;
  }
  return FilterInterfaceAddrs(*interfaces);
}

}  // namespace node::service
