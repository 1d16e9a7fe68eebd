// The node's hold on its folder. The folder holds what one node process owns:
// its account and its database (the firewall rules of its tasks belong to the
// network namespace and have a lock of their own, LockFirewallMark). A second
// node started on it by mistake must change none of that, so start-up takes
// the folder first and stops when another process holds it.
#ifndef PALUN_NODE_APP_FOLDER_LOCK_H
#define PALUN_NODE_APP_FOLDER_LOCK_H

#include <string>
#include <string_view>

#include "node/app/config.h"

namespace node::app {

inline constexpr std::string_view kLockFileName = "node.lock";

// Takes an exclusive lock (flock) on dir/node.lock, creating the file (mode
// 0600), and writes this process's id into it. The returned descriptor keeps
// the lock: the kernel drops it when the process ends, however it ends, and
// programs the node runs do not inherit it. Errors: the folder or file cannot
// be opened or locked, or another process holds the lock ("another node
// (pid N) runs on DIR", the pid when that node wrote it). Called once, on the
// main thread, during start-up.
std::expected<int, Error> lockFolder(const std::string& dir);

}  // namespace node::app

#endif  // PALUN_NODE_APP_FOLDER_LOCK_H
