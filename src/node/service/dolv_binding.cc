// The transfer task's engine server: storage description, server set-up,
// accept loop, one transfer at a time with its monitor, end states and the
// copies of finished S3 segments.
//
// Between the engine and the standard storage sits the task's segment gate
// (a storage table of its own): a transfer may only create, stat, open or
// delete a data file named by one of the task's segments, an upload only
// when the peer announces exactly the segment's stored size, a download
// never creates. So a peer asking for another name, size or direction is
// refused at its handshake, before anything is created, and an upload never
// writes past its segment.
#include "node/service/dolv_binding.h"

#include <fmt/format.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "node/service/s3_entry.h"
#include "node/service/storage.h"
#include "utils/log/log.h"

namespace node::service {

using transfer::api::msg::kOperationDownload;
using transfer::api::msg::kOperationUpload;

// The backends register through hooks that only dolv_global_init calls;
// these references link them in.
extern "C" void (*const volatile node_vanq_backend_hook)(void) = &v2_backend_init;
extern "C" void (*const volatile node_ws_backend_hook)(void) = &ws_backend_init;

namespace {

constexpr int kTokenLen = 40;
constexpr int kMaxTokenLen = 128;
constexpr std::size_t kNameBuf = 256;

bool SameBytes(const char* a, const char* b, std::size_t n) {
  unsigned char diff = 0;
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The transfer's name: the text up to the first zero, at most the buffer; none
// when the engine cannot tell it.
std::optional<std::string> TransferName(DolvHandle h) {
  char name[kNameBuf] = {};
  if (dolv_getName(h, name, sizeof name) != 0) return std::nullopt;
  return std::string(name, strnlen(name, sizeof name));
}

// ---------------------------------------------------------------------------
// The segment gate.

struct SegmentGate {
  IOUtilOps inner{};
  int operation = 0;
  std::map<std::string, std::optional<uint64_t>> segments;  // id -> stored size
  std::string who;

  bool Known(const char* name) const { return name != nullptr && segments.count(name) != 0; }
};

SegmentGate& Gate(void* priv) { return *static_cast<SegmentGate*>(priv); }
bool Plain(int flags) { return (flags & IOUTIL_FLAG_PLAIN) != 0; }

int GateCreate(const char* name, long size, int flags, void* priv) {
  SegmentGate& g = Gate(priv);
  if (!Plain(flags)) {
    auto it = name != nullptr ? g.segments.find(name) : g.segments.end();
    const bool ok = g.operation == kOperationUpload && it != g.segments.end() && it->second && size >= 0 &&
                    static_cast<uint64_t>(size) == *it->second;
    if (!ok) {
      utils::log::Warningf("{} refused to store {:?} of {} bytes", g.who, name != nullptr ? name : "", size);
      return -1;
    }
  }
  return g.inner.Create(name, size, flags, g.inner.pPrivData);
}

int GateDelete(const char* name, int flags, void* priv) {
  SegmentGate& g = Gate(priv);
  if (!Plain(flags) && !g.Known(name)) return -1;
  return g.inner.Delete(name, flags, g.inner.pPrivData);
}

int GateStat(const char* name, int flags, long* size, void* priv) {
  SegmentGate& g = Gate(priv);
  // Uploads stat their segment too (how much a resumed receive already holds); the
  // engine's serve direction keeps an upload task from sending it.
  if (!Plain(flags) && !g.Known(name)) {
    utils::log::Warningf("{} refused to send {:?}", g.who, name != nullptr ? name : "");
    return -1;
  }
  return g.inner.Stat(name, flags, size, g.inner.pPrivData);
}

// An open data file of the gate. An upload's segment file takes no byte past
// the segment's stored size, whatever size the peer announced: on a backend
// that reopens an existing file without creating it (a resumed segment, or
// any segment of a whole file after the first) this keeps a peer from growing
// a segment or writing over its neighbour.
struct GateFile {
  void* inner = nullptr;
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
  if (!Plain(flags) && !g.Known(name)) return nullptr;
  void* inner = g.inner.Open(name, flags, g.inner.pPrivData);
  if (inner == nullptr) return nullptr;
  auto* f = new GateFile{.inner = inner};
  if (!Plain(flags) && g.operation == kOperationUpload) {
    const auto& size = g.segments.at(name);
    f->limited = true;
    f->limit = size && *size <= static_cast<uint64_t>(LLONG_MAX) ? static_cast<long long>(*size) : 0;
  }
  return f;
}

int GateClose(void* h, void* priv) {
  if (h == nullptr) return Gate(priv).inner.Close(nullptr, Gate(priv).inner.pPrivData);
  std::unique_ptr<GateFile> f(&File(h));
  return Gate(priv).inner.Close(f->inner, Gate(priv).inner.pPrivData);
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

IOUtilOps GateTable(SegmentGate* gate) {
  return IOUtilOps{GateCreate, GateDelete, GateStat,   GateOpen,    GateClose, GateRead,
                   GateWrite,  GateSeek,   GateReadAt, GateWriteAt, gate};
}

// Copies text into a 256-byte field; false when it does not fit with its zero.
bool CopyField(char (&field)[256], const std::string& text) {
  if (text.size() >= sizeof field || text.find('\0') != std::string::npos) return false;
  std::memcpy(field, text.data(), text.size());
  field[text.size()] = '\0';
  return true;
}

uint64_t NonNegative(long v) { return v > 0 ? static_cast<uint64_t>(v) : 0; }

// A transfer's statistics into its segment record.
void WriteStat(const DolvStat& st, TaskState& rec) {
  rec.AccuBytes = NonNegative(st.totalBytes);
  rec.Bitrate = NonNegative(st.bitrate);
  rec.Traffic = NonNegative(st.totalTraffic);
  rec.Bytes = NonNegative(st.totalPayload);
  rec.Timestamp = UnixNow();
}

int ClampInt(uint64_t v) { return v > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(v); }

}  // namespace

// ---------------------------------------------------------------------------
// Shared pieces.

int authorize(DolvHandle transfer, const char* token, int len) {
  if (transfer == nullptr || token == nullptr || len < 1 || len > kMaxTokenLen) {
    std::printf("invalid auth param, %p %p %d\n", static_cast<void*>(transfer), static_cast<const void*>(token), len);
    std::fflush(stdout);
    return DOLV_ERR_INVALID_ARG;
  }
  auto name = TransferName(transfer);
  char expected[kTokenLen + 1] = {};
  const bool known = name && !name->empty() && dolv_gen_auth(name->c_str(), expected) == 0;
  const bool shaped = len == kTokenLen || (len == kTokenLen + 1 && token[kTokenLen] == '\0');
  // Every byte is compared whatever the shape, so the time says nothing.
  const bool same = SameBytes(token, expected, static_cast<std::size_t>(std::min(len, kTokenLen)));
  const bool ok = known && shaped && same;
  fmt::print("dolv auth: {:?} {}\n", name.value_or(""), ok ? "accepted" : "refused");
  std::fflush(stdout);
  return ok ? 0 : DOLV_ERR_INVALID_DATA;
}

std::string DolvVersion() {
  static const std::string version = [] {
    int major = 0, minor = 0, patch = 0;
    dolv_getVersion(&major, &minor, &patch);
    return fmt::format("{}.{}.{}", major, minor, patch);
  }();
  return version;
}

std::expected<void, Error> SetDolvSecret(DolvSecret which, const std::string& value) {
  const char* text = value.c_str();
  int rc = DOLV_ERR_INVALID_ARG;
  switch (which) {
    case DolvSecret::kSalt: rc = dolv_set_secrets(text, nullptr, nullptr, nullptr, 0); break;
    case DolvSecret::kDerivation: rc = dolv_set_secrets(nullptr, text, nullptr, nullptr, 0); break;
    case DolvSecret::kIv: rc = dolv_set_secrets(nullptr, nullptr, text, nullptr, 0); break;
    case DolvSecret::kDefaultKey:
      if (value.size() <= static_cast<std::size_t>(INT_MAX)) {
        rc = dolv_set_secrets(nullptr, nullptr, nullptr, reinterpret_cast<const unsigned char*>(text),
                              static_cast<int>(value.size()));
      }
      break;
  }
  if (rc != 0) return std::unexpected(Error{"invalid dolv secret"});
  return {};
}

void SetEngineLogLevel(int level) {
  static std::mutex mu;
  static std::optional<int> last;
  std::lock_guard lock(mu);
  if (last == level) return;
  dolv_setLogLevel(level);
  last = level;
}

int SetTransferRate(DolvHandle conn, uint64_t bps) {
  const int rate = ClampInt(bps);
  return dolv_setOpt(conn, DOLV_OPT_MAX_BITRATE, &rate, sizeof rate);
}

void CloseTransfer(DolvHandle conn, const std::string& who) {
  utils::log::Debugf("{} before conn close\n", who);
  const auto start = std::chrono::steady_clock::now();
  dolv_close(conn);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (seconds > kSlowCloseSeconds) {
    utils::log::Warningf("{} dolv_close costs too much time, {:.2f} seconds", who, seconds);
  }
  utils::log::Debugf("{} after conn close\n", who);
}

DolvHandle OpenServer(const std::string& who, int backend, const IOUtilOps* ops,
                      const std::function<void(DolvHandle)>& configure, const std::string& addr, uint16_t port) {
  DolvHandle server = dolv_open(DOLV_ROLE_SERVER, static_cast<DOLV_BACKEND_TYPE>(backend));
  if (server == nullptr) {
    utils::log::Errorf("{} dolv open failed\n", who);
    return nullptr;
  }
  dolv_setCallbacks(server, ops);
  if (configure) configure(server);
  if (dolv_bind(server, addr.c_str(), port) != 0) {
    utils::log::Errorf("{} dolv bind error\n", who);
    dolv_close(server);
    return nullptr;
  }
  return server;
}

AcceptEnd AcceptLoop(DolvHandle server, const std::string& who, const TaskOptions& opt,
                     const std::function<bool()>& stopped, const std::function<bool(DolvHandle)>& handle) {
  const auto timeout_us = std::chrono::duration_cast<std::chrono::microseconds>(opt.accept_timeout).count();
  int failures = 0;
  while (true) {
    if (stopped()) return AcceptEnd::kStopped;
    DolvHandle conn = dolv_accept(server, static_cast<int>(std::min<int64_t>(timeout_us, INT_MAX)));
    if (conn == nullptr) {
      utils::log::Errorf("{} dolv accept failed, dolv_errno:{}, times:{}\n", who, dolv_getLastError(server), failures);
      if (++failures < opt.accept_failures) continue;
      utils::log::Errorf("{} dolv accept failed too many times\n", who);
      return AcceptEnd::kFailures;
    }
    utils::log::Infof("{} accept handle:{}\n", who, static_cast<void*>(conn));
    if (handle(conn)) return AcceptEnd::kDone;
    failures = 0;
  }
}

void MonitorLoop(std::mutex& mu, std::condition_variable& cv, const bool& ended, std::chrono::milliseconds period,
                 const std::function<bool(std::unique_lock<std::mutex>&)>& signals,
                 const std::function<void()>& tick) {
  auto next = std::chrono::steady_clock::now() + period;
  std::unique_lock lock(mu);
  while (!ended) {
    if (signals(lock)) continue;
    if (std::chrono::steady_clock::now() >= next) {
      next += period;
      lock.unlock();
      tick();
      lock.lock();
      continue;
    }
    cv.wait_until(lock, next);
  }
}

int WaitWithMonitor(DolvHandle conn, const std::string& who, std::mutex& mu, std::condition_variable& cv, bool& ended,
                    const std::function<void()>& monitor) {
  std::thread watcher;
  try {
    watcher = std::thread(monitor);
  } catch (const std::system_error& e) {
    utils::log::Errorf("{} monitor not started: {}", who, e.what());
  }
  const int event = dolv_wait(conn);
  {
    std::lock_guard lock(mu);
    ended = true;
  }
  cv.notify_all();
  if (watcher.joinable()) watcher.join();
  return event;
}

std::optional<uint64_t> ExpectedSegmentSize(const std::string& seg_id, const FileInfo& file) {
  auto index = GetSegmentIndex(seg_id, file);
  if (!index) return std::nullopt;
  // An empty file holds no segments: its segments are empty.
  if (file.Size == 0) return 0;
  const uint64_t size = SegmentSize(*index, file);
  if (size == 0) return std::nullopt;
  return size;
}

// ---------------------------------------------------------------------------
// The transfer task's server.

void Task::runDolvServer() {
  const std::string who = String();
  utils::log::Infof("{} run dolv server", who);
  SetEngineLogLevel(dolv_log_level_);
  const FileInfo file = base_.File.value_or(FileInfo{});
  const bool whole = file.StorageMode == transfer::api::msg::kStorageModeWhole;

  StdStorageInfo info{};
  bool fits = CopyField(info.path, storage_path_);
  if (whole) {
    info.is_no_slice = 1;
    fits = fits && CopyField(info.filename, file.Name);
    info.filemode = file.Mode & 0777;
    fits = fits && file.Size <= static_cast<uint64_t>(LONG_MAX) && file.SegAvgSize <= static_cast<uint64_t>(LONG_MAX);
    info.filesize = static_cast<long>(file.Size);
    info.seg_per_size = file.SegAvgSize;
    info.seg_start_no = file.SegStartNo;
    info.seg_cnt = file.NumSegs;
  }
  IOUtilOps* storage = fits ? std_storage_new(&info) : nullptr;
  if (storage == nullptr) {
    utils::log::Errorf("{} new std storage failed\n", who);
    failSegments();
    return;
  }
  SegmentGate gate;
  gate.inner = *storage;
  gate.operation = operation_;
  gate.who = who;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, rec] : state_of_segs_) gate.segments[id] = ExpectedSegmentSize(id, file);
  }
  const IOUtilOps ops = GateTable(&gate);

  auto configure = [&](DolvHandle server) {
    dolv_setOpt(server, DOLV_OPT_AUTH_CALLBACK, reinterpret_cast<const void*>(&authorize), sizeof(void*));
    // A task serves only its own direction: 1 peers that send, 0 peers that fetch.
    const int direction = operation_ == kOperationUpload ? 1 : 0;
    dolv_setOpt(server, DOLV_OPT_SERVE_DIRECTION, &direction, sizeof direction);
  };
  const TaskOptions& opt = mng_->Options();
  DolvHandle server = OpenServer(who, backend_, &ops, configure, opt.bind_addr, port_);
  if (server == nullptr) {
    std_storage_free(storage);
    failSegments();
    return;
  }
  bool listening = true;
  if (whole) {
    const int encrypt = file.EncryptionType;
    const int mtu = ClampInt(file.EncryptionBlockSize);
    utils::log::Noticef("completed file: set encrypt:{} mtusize:{}\n", encrypt, mtu);
    if (dolv_setOpt(server, DOLV_OPT_ENCRYPT_TYPE, &encrypt, sizeof encrypt) != 0) {
      std::fputs("set encrypt failed\n", stderr);
    }
    if (dolv_setOpt(server, DOLV_OPT_MTU, &mtu, sizeof mtu) != 0) std::fputs("set blocksize failed\n", stderr);
  }
  if (dolv_listen(server, kListenLimit) != 0) {
    utils::log::Errorf("{} dolv listen error\n", who);
    listening = false;
  }
  if (listening) {
    auto stopped = [this] {
      std::lock_guard lock(sig_mu_);
      return is_stop_;
    };
    auto handle = [this](DolvHandle conn) {
      if (!is_start_) {
        is_start_ = true;
        queue(taskRecord(TaskState::kRunning));
      }
      handleDolvConn(conn);
      return allSegmentsFinished();
    };
    const AcceptEnd end = AcceptLoop(server, who, opt, stopped, handle);
    std::lock_guard lock(mu_);
    if (end == AcceptEnd::kDone) {
      end_state_ = TaskState::kFinished;
    } else if (end == AcceptEnd::kFailures || end_state_ != TaskState::kFinished) {
      end_state_ = TaskState::kFailed;
    }
    if (end == AcceptEnd::kStopped) utils::log::Infof("{} dolv over\n", who);
  }
  dolv_close(server);
  s3_copies_.Wait();
  utils::log::Infof("{} dolv close\n", who);
  std_storage_free(storage);
  if (!listening) failSegments();
  // A copy to the bucket that failed has failed its segment, and the task.
  if (!allSegmentsFinished()) {
    std::lock_guard lock(mu_);
    if (end_state_ == TaskState::kFinished) end_state_ = TaskState::kFailed;
  }
}

void Task::handleDolvConn(DolvHandle conn) {
  const std::string who = String();
  std::size_t conn_index = 0;
  {
    std::lock_guard lock(mu_);
    conns_statistics_.push_back(ConnStatistics{});
    conn_index = conns_statistics_.size() - 1;
  }
  uint64_t seen_gen = 0;
  {
    std::lock_guard lock(sig_mu_);
    seen_gen = bitrate_gen_;
    conn_ended_ = false;
  }
  const uint64_t rate = MaxBitrate();
  utils::log::Infof("{} set bitrate: {}\n", who, rate);
  if (rate > 0) SetTransferRate(conn, rate);

  const std::string seg = TransferName(conn).value_or("");
  bool known = false;
  {
    std::lock_guard lock(mu_);
    auto it = state_of_segs_.find(seg);
    if (it != state_of_segs_.end()) {
      it->second.State = TaskState::kRunning;
      cur_state_ = seg;
      known = true;
    }
  }
  if (!known) {
    utils::log::Warningf("{} is not in {}'s segs\n", seg, who);
    CloseTransfer(conn, who);
    return;
  }
  const FileInfo file = base_.File.value_or(FileInfo{});
  if (auto index = GetSegmentIndex(seg, file); !index) {
    utils::log::Errorf("{}", index.error().text);
    CloseTransfer(conn, who);
    return;
  }
  const std::optional<uint64_t> expected = ExpectedSegmentSize(seg, file);

  const int event = WaitWithMonitor(conn, who, sig_mu_, sig_cv_, conn_ended_,
                                    [&] { monitor(conn, seg, conn_index, seen_gen); });
  {
    std::lock_guard lock(mu_);
    cur_state_.reset();
  }
  const int state = fillSegmentState(seg, event, conn, conn_index, expected);
  CloseTransfer(conn, who);

  auto rec = SegmentState(seg);
  if (!rec) return;
  if (operation_ == kOperationUpload && state == TaskState::kFinished &&
      dynamic_cast<S3Entry*>(entry_.get()) != nullptr) {
    copyToBucket(std::move(*rec));
    return;
  }
  queue(std::move(*rec));
}

int Task::fillSegmentState(const std::string& seg_id, int event, DolvHandle conn, std::size_t conn_index,
                           std::optional<uint64_t> expected) {
  int state = event == DOLV_EVENT_COMPLETED ? TaskState::kFinished : TaskState::kFailed;
  if (event != DOLV_EVENT_COMPLETED && event != DOLV_EVENT_FAILED) Stop();
  DolvStat st{};
  dolv_getOpt(conn, DOLV_OPT_STAT, &st, sizeof st);
  auto [traffic, bytes] = calcTotalValues();
  std::lock_guard lock(mu_);
  TaskState& rec = state_of_segs_[seg_id];
  WriteStat(st, rec);
  ConnStatistics& conn_stat = conns_statistics_[conn_index];
  traffic += rec.Traffic - conn_stat.Traffic;
  bytes += rec.Bytes - conn_stat.Bytes;
  conn_stat = ConnStatistics{rec.Bytes, rec.Traffic};
  rec.TotalTraffic = traffic;
  rec.TotalBytes = bytes;
  // An upload is finished only when the engine completed it and the segment
  // holds exactly its stored size.
  if (operation_ == kOperationUpload) {
    const bool full = expected && rec.AccuBytes == *expected;
    state = event == DOLV_EVENT_COMPLETED && full ? TaskState::kFinished : TaskState::kFailed;
  }
  rec.State = state;
  end_state_ = state;
  return state;
}

void Task::monitor(DolvHandle conn, const std::string& seg_id, std::size_t conn_index, uint64_t seen_gen) {
  const std::string who = String();
  const FileInfo file = base_.File.value_or(FileInfo{});
  auto* s3 = dynamic_cast<S3Entry*>(entry_.get());
  bool recorded = false;
  bool stop_sent = false;
  auto signals = [&](std::unique_lock<std::mutex>& lock) {
    if (is_stop_ && !stop_sent) {
      stop_sent = true;
      lock.unlock();
      dolv_stopGetFile(conn);
      lock.lock();
      return true;
    }
    if (bitrate_gen_ != seen_gen) {
      seen_gen = bitrate_gen_;
      lock.unlock();
      const uint64_t rate = MaxBitrate();
      utils::log::Warningf("{} adjust bitrate: {}\n", who, rate);
      SetTransferRate(conn, rate);
      lock.lock();
      return true;
    }
    return false;
  };
  auto tick = [&] {
    DolvStat st{};
    dolv_getOpt(conn, DOLV_OPT_STAT, &st, sizeof st);
    uint64_t accu = 0;
    {
      std::lock_guard lock(mu_);
      TaskState& rec = state_of_segs_[seg_id];
      WriteStat(st, rec);
      conns_statistics_[conn_index] = ConnStatistics{rec.Bytes, rec.Traffic};
      accu = rec.AccuBytes;
    }
    utils::log::Debugf("{} sid({}) stat: total bytes: {}, bitrate:{}, traffic:{}\n", who, seg_id, st.totalBytes,
                       st.bitrate, st.totalTraffic);
    if (operation_ == kOperationUpload && !recorded && accu > 0) {
      if (s3 != nullptr) (void)s3->AddRecord(file, seg_id);
      recorded = true;
    }
  };
  MonitorLoop(sig_mu_, sig_cv_, conn_ended_, mng_->Options().monitor_period, signals, tick);
  utils::log::Noticef("{} seg({}) is over\n", who, seg_id);
}

void Task::copyToBucket(TaskState rec) {
  auto* s3 = dynamic_cast<S3Entry*>(entry_.get());
  const FileInfo file = base_.File.value_or(FileInfo{});
  s3_copies_.Start([this, s3, file, rec = std::move(rec)]() mutable {
    if (auto r = s3->SegmentUploadOK(rec.SegmentId, file); !r) {
      utils::log::Errorf("{}", r.error().text);
      rec.State = TaskState::kFailed;
      std::lock_guard lock(mu_);
      TaskState& live = state_of_segs_[rec.SegmentId];
      // A later transfer of the segment has its own outcome.
      if (live.State == TaskState::kFinished) live.State = TaskState::kFailed;
    }
    queue(std::move(rec));
  });
}

}  // namespace node::service
