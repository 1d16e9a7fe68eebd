// What the node tells the zone about itself: the load report of a full
// keepalive (NodeInfo) and, at login, the storage list and the interface
// address list (the system description is misc.h's).
//
// Thread-safety: the gatherers may run on any thread. They read the storage
// list without a lock (it is fixed after start-up) and call the task-load
// source, which takes the task manager's lock itself.
#ifndef PALUN_NODE_SERVICE_NODE_INFO_H
#define PALUN_NODE_SERVICE_NODE_INFO_H

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "node/service/storage.h"
#include "transfer/api/msg/task.h"
#include "zone/api/msg/node.h"

namespace node::service {

// Counts and bit rates of the running tasks.
struct TaskLoad {
  int upload_tasks_num = 0;
  int download_tasks_num = 0;
  uint64_t rx_bandwidth_usage = 0;  // uploads: the remote peer sends, the node receives
  uint64_t tx_bandwidth_usage = 0;

  // Counts one task of the operation (1 upload, else download) and the bit
  // rate of its segment in progress, if it has one.
  void Add(int operation, const transfer::api::msg::TaskState* current);
};

// Sums up the running tasks with TaskLoad::Add.
using TaskLoadSource = std::function<TaskLoad()>;

class TaskManage;
// The load of mng's tasks: the walk holds mng's lock and, inside it, each
// task's own while its totals go into its segment in progress.
TaskLoad TaskLoadOf(TaskManage& mng);

// One StorageInfo per entry, in list order. An S3 entry adds its cache's
// total size and the bytes its cache rows record (0 when they cannot be read).
std::vector<zone::api::msg::StorageInfo> gatherStorageInfos(const StorageManage& storages);

// The load report: storages and their sums, processor use (the two samples
// cpu_gap apart; 0 on error), memory use (0 on error), task counts and rates
// (an empty source: no running task).
zone::api::msg::NodeInfo gatherNodeInfo(const StorageManage& storages, const TaskLoadSource& tasks,
                                        std::chrono::milliseconds cpu_gap = std::chrono::milliseconds(200));

// One network interface as the system lists it.
struct InterfaceAddrs {
  std::string name;
  unsigned flags = 0;               // IFF_* bits
  std::vector<std::string> addrs;   // "address/prefix-length"
};

// The addresses of the interfaces that are up and are neither loopback nor
// point-to-point nor have "docker" in their name, in interface order.
std::vector<std::string> FilterInterfaceAddrs(const std::vector<InterfaceAddrs>& interfaces);

// The host's interfaces in index order with their IPv4 and IPv6 addresses.
std::expected<std::vector<InterfaceAddrs>, Error> ListInterfaces();

// FilterInterfaceAddrs of the host's interfaces; none (JSON null) when they
// cannot be listed, which is logged at ERROR.
std::optional<std::vector<std::string>> gatherInterfaceAddrs();

}  // namespace node::service

#endif  // PALUN_NODE_SERVICE_NODE_INFO_H
