#include "node/service/segment_gate.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "transfer/api/msg/task.h"
#include "utils/log/log.h"

namespace node::service {

using transfer::api::msg::kOperationUpload;

namespace {

SegmentGate& Gate(void* priv) { return *static_cast<SegmentGate*>(priv); }
bool Plain(int flags) { return (flags & IOUTIL_FLAG_PLAIN) != 0; }

// A peer's name in a log line: escaped, and cut to what tells it apart.
std::string Shown(const char* name) {
  const std::string_view n = name != nullptr ? name : "";
  return fmt::format("{:?}{}", n.substr(0, 64), n.size() > 64 ? "..." : "");
}

// Whether name is one of the task's segments; a foreign one is logged with
// what the peer asked for it (store, send, open, remove).
bool KnownOrSay(const SegmentGate& g, const char* name, const char* what) {
  if (g.Known(name)) return true;
  utils::log::Warningf("{} refused to {} {}: not a segment of this task", g.who, what, Shown(name));
  return false;
}

int GateCreate(const char* name, long size, int flags, void* priv) {
  SegmentGate& g = Gate(priv);
  if (!Plain(flags)) {
    if (!KnownOrSay(g, name, "store")) return -1;
    const auto& want = g.segments.at(name);
    std::string why;
    if (g.operation != kOperationUpload) {
      why = "this task sends, it does not store";
    } else if (!want) {
      why = "the segment's size is not known";
    } else if (size < 0 || static_cast<uint64_t>(size) != *want) {
      why = fmt::format("the peer announced {} bytes, the segment holds {}", size, *want);
    }
    if (!why.empty()) {
      utils::log::Warningf("{} refused to store {}: {}", g.who, Shown(name), why);
      return -1;
    }
  }
  return g.inner.Create(name, size, flags, g.inner.pPrivData);
}

int GateDelete(const char* name, int flags, void* priv) {
  SegmentGate& g = Gate(priv);
  if (!Plain(flags) && !KnownOrSay(g, name, "remove")) return -1;
  return g.inner.Delete(name, flags, g.inner.pPrivData);
}

int GateStat(const char* name, int flags, long* size, void* priv) {
  SegmentGate& g = Gate(priv);
  // Uploads stat their segment too (how much a resumed receive already holds); the
  // engine's serve direction keeps an upload task from sending it.
  const bool upload = g.operation == kOperationUpload;
  if (!Plain(flags) && !KnownOrSay(g, name, upload ? "store" : "send")) return -1;
  const int r = g.inner.Stat(name, flags, size, g.inner.pPrivData);
  if (r != 0 || Plain(flags) || upload) return r;
  // A send serves a segment only at exactly its stored size: a shorter file
  // (a copy to a bucket still running or cut off) is no complete segment.
  const auto& want = g.segments.at(name);
  if (!want || *size < 0 || static_cast<uint64_t>(*size) != *want) {
    utils::log::Warningf("{} refused to send {}: the file holds {} bytes, the segment {}", g.who, Shown(name), *size,
                         want ? fmt::format("{}", *want) : std::string("has no known size"));
    errno = ENOENT;
    return -1;
  }
  return 0;
}

// An open data file of the gate. An upload's segment file takes no byte past
// the segment's stored size, whatever size the peer announced: on a backend
// that reopens an existing file without creating it (a resumed segment, or
// any segment of a whole file after the first) this keeps a peer from growing
// a segment or writing over its neighbour.
struct GateFile {
  void* inner = nullptr;
  std::string seg{};  // the segment whose writer was told of the open; empty when none was
  bool limited = false;
  long long limit = 0;  // bytes the segment holds, when limited
  long long pos = 0;    // position relative to the segment's start
};

GateFile& File(void* h) { return *static_cast<GateFile*>(h); }

bool WithinLimit(const GateFile& f, long long offset, int len, const SegmentGate& g) {
  if (!f.limited) return true;
  if (offset >= 0 && len >= 0 && offset <= f.limit && len <= f.limit - offset) return true;
  utils::log::Warningf("{} refused a write of {} bytes at {} past the segment's {} bytes", g.who, len, offset,
                       f.limit);
  return false;
}

void Advance(GateFile& f, long long offset, int result) {
  if (result > 0) f.pos = offset + result;
}

void* GateOpen(const char* name, int flags, void* priv) {
  SegmentGate& g = Gate(priv);
  if (!Plain(flags) && !KnownOrSay(g, name, g.operation == kOperationUpload ? "store" : "send")) return nullptr;
  const bool upload = !Plain(flags) && g.operation == kOperationUpload;
  // Told before the file is opened, so before any byte of it is written.
  const bool told = upload && (flags & IOUTIL_MODE_MASK) != IOUTIL_MODE_READ && g.on_write;
  if (told) g.on_write(name, true);
  void* inner = g.inner.Open(name, flags, g.inner.pPrivData);
  if (inner == nullptr) {
    // The engine reads why the open failed from errno.
    const int err = errno;
    if (told) g.on_write(name, false);
    errno = err;
    return nullptr;
  }
  auto* f = new GateFile{.inner = inner};
  if (told) f->seg = name;
  if (upload) {
    const auto& size = g.segments.at(name);
    f->limited = true;
    f->limit = size && *size <= static_cast<uint64_t>(LLONG_MAX) ? static_cast<long long>(*size) : 0;
  }
  return f;
}

int GateClose(void* h, void* priv) {
  SegmentGate& g = Gate(priv);
  if (h == nullptr) return g.inner.Close(nullptr, g.inner.pPrivData);
  std::unique_ptr<GateFile> f(&File(h));
  const int r = g.inner.Close(f->inner, g.inner.pPrivData);
  if (!f->seg.empty()) g.on_write(f->seg, false);
  return r;
}
int GateRead(void* h, void* buf, int len, void* priv) {
  if (h == nullptr) return -1;
  GateFile& f = File(h);
  const int r = Gate(priv).inner.Read(f.inner, buf, len, Gate(priv).inner.pPrivData);
  Advance(f, f.pos, r);
  return r;
}
int GateWrite(void* h, const void* data, int len, void* priv) {
  if (h == nullptr) return -1;
  GateFile& f = File(h);
  if (!WithinLimit(f, f.pos, len, Gate(priv))) return -1;
  const int r = Gate(priv).inner.Write(f.inner, data, len, Gate(priv).inner.pPrivData);
  Advance(f, f.pos, r);
  return r;
}
int GateSeek(void* h, long offset, int whence, void* priv) {
  if (h == nullptr) return -1;
  GateFile& f = File(h);
  // The end of a whole file is not the segment's end: a limited file would
  // lose its position.
  if (f.limited && whence != SEEK_SET && whence != SEEK_CUR) return -1;
  const long long to = whence == SEEK_SET ? offset : f.pos + offset;
  const int r = Gate(priv).inner.Seek(f.inner, offset, whence, Gate(priv).inner.pPrivData);
  if (r == 0) f.pos = to;
  return r;
}
int GateReadAt(void* h, long offset, void* buf, int len, void* priv) {
  if (h == nullptr) return -1;
  GateFile& f = File(h);
  const int r = Gate(priv).inner.ReadAt(f.inner, offset, buf, len, Gate(priv).inner.pPrivData);
  Advance(f, offset, r);
  return r;
}
int GateWriteAt(void* h, long offset, const void* data, int len, void* priv) {
  if (h == nullptr) return -1;
  GateFile& f = File(h);
  if (!WithinLimit(f, offset, len, Gate(priv))) return -1;
  const int r = Gate(priv).inner.WriteAt(f.inner, offset, data, len, Gate(priv).inner.pPrivData);
  Advance(f, offset, r);
  return r;
}
}  // namespace

IOUtilOps GateTable(SegmentGate* gate) {
  return IOUtilOps{GateCreate, GateDelete, GateStat,   GateOpen,    GateClose, GateRead,
                   GateWrite,  GateSeek,   GateReadAt, GateWriteAt, gate};
}

}  // namespace node::service
