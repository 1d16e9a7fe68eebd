// Opening and checking the TUN devices the link connects.
#pragma once

#include <string>

namespace linkem {

// Where one end of the link comes from: an fd the caller already opened, or
// a device name to open (creating it when absent), optionally inside a named
// network namespace (a name under /run/netns, or a path to a netns file).
struct TunEnd {
  int fd = -1;
  std::string device;
  std::string netns;
};

// Returns a non-blocking fd of a layer-3 TUN device without packet-info
// header, or -1 with `error` set. An fd given by the caller is checked, not
// reopened. Opening inside a namespace switches only the calling thread's
// network namespace and switches it back before returning; the device stays
// in that namespace and disappears when its last fd closes (unless persistent).
int OpenTun(const TunEnd& end, std::string* error);

}  // namespace linkem
