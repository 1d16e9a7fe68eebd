// The segment gate: a storage table between the engine and a transfer task's
// standard storage. A transfer may only create, stat, open or delete a data
// file named by one of the task's segments, an upload only when the peer
// announces exactly the segment's stored size, a download never creates. So a
// peer asking for another name, size or direction is refused at its
// handshake, before anything is created, and an upload never writes past its
// segment. Plain files (IOUTIL_FLAG_PLAIN) pass through unchecked.
//
// Thread-safety: the gate is read-only while the engine uses its table; each
// open file is used by one transfer at a time; on_write may be called from
// several engine threads at once.
#ifndef PALUN_NODE_SERVICE_SEGMENT_GATE_H
#define PALUN_NODE_SERVICE_SEGMENT_GATE_H

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "dolv.h"

namespace node::service {

struct SegmentGate {
  IOUtilOps inner{};
  int operation = 0;
  std::map<std::string, std::optional<uint64_t>> segments;  // id -> stored size
  std::string who;
  // Told of each upload segment file opened for writing (true) and of its
  // close (false); may be empty.
  std::function<void(const std::string& seg, bool open)> on_write;

  bool Known(const char* name) const { return name != nullptr && segments.count(name) != 0; }
};

// The gate's storage table over gate->inner; the gate outlives every use of it.
IOUtilOps GateTable(SegmentGate* gate);

}  // namespace node::service

#endif  // PALUN_NODE_SERVICE_SEGMENT_GATE_H
