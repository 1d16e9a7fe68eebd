// The transfer task's engine server: storage description, server set-up,
// accept loop, one transfer at a time with its monitor, end states and the
// copies of finished S3 segments. The engine reaches the storage through the
// task's segment gate (segment_gate.h).
#include "node/service/task.h"

#include <fmt/format.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "node/service/dolv_binding.h"
#include "node/service/firewall.h"
#include "node/service/segment_gate.h"
#include "node/service/storage.h"
#include "utils/log/log.h"

namespace node::service {

using transfer::api::msg::kOperationUpload;

namespace {

// Copies text into a 256-byte field; false when it does not fit with its zero.
bool CopyField(char (&field)[256], const std::string& text) {
  // Rejects text of 256 bytes or more, or with an embedded NUL. A 255-byte path fits, with its
  // terminator at index 255.
  if (text.size() >= sizeof field || text.find('\0') != std::string::npos) return false;
  std::memcpy(field, text.data(), text.size());
  field[text.size()] = '\0';
  return true;
}

// Negative engine counters become 0 before they go into the unsigned record fields.
uint64_t NonNegative(long v) { return v > 0 ? static_cast<uint64_t>(v) : 0; }

// A transfer's statistics into its segment record.
void WriteStat(const DolvStat& st, TaskState& rec) {
  // AccuBytes takes the engine's totalBytes, the figure fillSegmentState compares with the
  // expected segment size.
  rec.AccuBytes = NonNegative(st.totalBytes);
  rec.Bitrate = NonNegative(st.bitrate);
  rec.Traffic = NonNegative(st.totalTraffic);
  rec.Bytes = NonNegative(st.totalPayload);
  rec.Timestamp = UnixNow();
}
}  // namespace

void Task::runDolvServer() {
  const std::string who = String();
  utils::log::Infof("{} run dolv server", who);
  SetEngineLogLevel(dolv_log_level_);
  const FileInfo file = base_.File.value_or(FileInfo{});
  // Only whole-file storage gets the file's name, size and segment layout below; otherwise the
  // engine gets a path alone.
  const bool whole = file.StorageMode == transfer::api::msg::kStorageModeWhole;

  // A download reads only within its folder as pinned here, walked from the
  // entry's root, so a link planted on the way, before or while the task
  // serves, is never followed. Without a pin the storage has no path and
  // refuses every read.
  std::optional<ReadFolderPin> pin;
  std::string data_path = storage_path_;
  // Uploads write under storage_path_ as given; only other operations are pinned.
  if (operation_ != kOperationUpload) {
    std::expected<ReadFolderPin, Error> pinned = std::unexpected(Error{"no storage entry"});
    if (entry_) pinned = PinReadFolder(*entry_, file);
    if (pinned) {
      utils::log::Debugf("{} reads {} through {}", who, storage_path_, pinned->path);
      data_path = pinned->path;
      pin = std::move(*pinned);
    } else {
      utils::log::Errorf("{} reads nothing: {}", who, pinned.error().text);
      data_path.clear();
    }
  }

  StdStorageInfo info{};
  // fits is chained through each check, so one field that does not fit or one size too large skips
  // std_storage_new.
  bool fits = CopyField(info.path, data_path);
  if (whole) {
    info.is_no_slice = 1;
    fits = fits && CopyField(info.filename, file.Name);
    // Only the permission bits of the file's mode are passed.
    info.filemode = file.Mode & 0777;
    // filesize is a long, so a Size above LONG_MAX (for example 2^63) would not survive the cast
    // and is refused instead.
    fits = fits && file.Size <= static_cast<uint64_t>(LONG_MAX) && file.SegAvgSize <= static_cast<uint64_t>(LONG_MAX);
    info.filesize = static_cast<long>(file.Size);
    info.seg_per_size = file.SegAvgSize;
    info.seg_start_no = file.SegStartNo;
    info.seg_cnt = file.NumSegs;
  }
  // Either failure ends the task at set-up: every unfinished segment is failed and queued, and
  // end_state_ is left as it was.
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
    // Expected sizes for every segment are read under mu_ into the gate before any transfer
    // starts.
    for (const auto& [id, rec] : state_of_segs_) gate.segments[id] = ExpectedSegmentSize(id, file);
  }
  if (operation_ == kOperationUpload && entry_ && entry_->CachesUploads()) {
    // The callback captures the entry's shared_ptr and a copy of the file, so it uses no Task
    // member while the engine calls it.
    gate.on_write = [entry = entry_, file](const std::string& seg, bool open) {
      if (open) {
        entry->SegmentWriteBegins(file, seg);
      } else {
        entry->SegmentWriteEnds(file, seg);
      }
    };
  }
  // The table points at gate on this stack frame, so each path that leaves after the server opens
  // closes it first.
  const IOUtilOps ops = GateTable(&gate);

  // Applied to the server through OpenServer.
  auto configure = [&](DolvHandle server) {
    dolv_setOpt(server, DOLV_OPT_AUTH_CALLBACK, reinterpret_cast<const void*>(&authorize), sizeof(void*));
    // A task serves only its own direction: 1 peers that send, 0 peers that fetch.
    const int direction = operation_ == kOperationUpload ? 1 : 0;
    dolv_setOpt(server, DOLV_OPT_SERVE_DIRECTION, &direction, sizeof direction);
  };
  const TaskOptions& opt = mng_->Options();
  DolvHandle server = OpenServer(who, backend_, &ops, configure, opt.bind_addr, port_);
  if (server == nullptr) {
    // The storage is freed here because no server took it.
    std_storage_free(storage);
    failSegments();
    return;
  }
  bool listening = true;
  if (whole) {
    const int encrypt = file.EncryptionType;
    const int mtu = ClampInt(file.EncryptionBlockSize);
    utils::log::Noticef("completed file: set encrypt:{} mtusize:{}\n", encrypt, mtu);
    // Failures are only printed to stderr; the server still listens.
    if (dolv_setOpt(server, DOLV_OPT_ENCRYPT_TYPE, &encrypt, sizeof encrypt) != 0) {
      std::fputs("set encrypt failed\n", stderr);
    }
    if (dolv_setOpt(server, DOLV_OPT_MTU, &mtu, sizeof mtu) != 0) std::fputs("set blocksize failed\n", stderr);
  }
  // A listen failure skips the accept loop. The server is still closed and the storage freed
  // before the segments are failed.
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
      // is_start_ is touched only on the task thread, so the running record is queued once, at the
      // first accepted transfer.
      if (!is_start_) {
        is_start_ = true;
        queue(taskRecord(TaskState::kRunning));
      }
      handleDolvConn(conn);
      // The result tells AcceptLoop whether every segment has finished.
      return allSegmentsFinished();
    };
    // The accept wait counts from the moment the port's rule is in place.
    auto armed = [this] {
      std::lock_guard lock(sig_mu_);
      // Without a rule there is nothing to wait for.
      return !rule_ || rule_->Settled();
    };
    const AcceptEnd end = AcceptLoop(server, who, opt, stopped, handle, armed);
    std::lock_guard lock(mu_);
    // kDone means finished and kFailures means failed. Any other end keeps kFinished only if the
    // last transfer set it: a stop after a finished last segment stays finished, and a stop after
    // a failed one becomes failed.
    if (end == AcceptEnd::kDone) {
      end_state_ = TaskState::kFinished;
    } else if (end == AcceptEnd::kFailures || end_state_ != TaskState::kFinished) {
      end_state_ = TaskState::kFailed;
    }
    if (end == AcceptEnd::kStopped) utils::log::Infof("{} dolv over\n", who);
  }
  dolv_close(server);
  // Copies still running may fail a segment, so they are waited for before the storage is freed
  // and before the check below.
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
    // One slot per accepted transfer, even an unknown one; indices stay valid because the vector
    // only grows.
    conns_statistics_.push_back(ConnStatistics{});
    conn_index = conns_statistics_.size() - 1;
  }
  uint64_t seen_gen = 0;
  {
    std::lock_guard lock(sig_mu_);
    seen_gen = bitrate_gen_;
    // Both are reset before the monitor starts, so it sees only rate changes and the end signal of
    // this transfer.
    conn_ended_ = false;
  }
  const uint64_t rate = MaxBitrate();
  utils::log::Infof("{} set bitrate: {}\n", who, rate);
  // The rate is applied only when one has been set; SetMaxBitrate never stores 0.
  if (rate > 0) SetTransferRate(conn, rate);

  // A transfer without a name is looked up as the empty string.
  const std::string seg = TransferName(conn).value_or("");
  bool known = false;
  {
    std::lock_guard lock(mu_);
    auto it = state_of_segs_.find(seg);
    if (it != state_of_segs_.end()) {
      it->second.State = TaskState::kRunning;
      // Running state and cur_state_ are set under one lock, so a Serve snapshot sees both or
      // neither.
      cur_state_ = seg;
      known = true;
    }
  }
  if (!known) {
    utils::log::Warningf("{} is not in {}'s segs\n", seg, who);
    // An unknown segment is closed with no record queued; its statistics slot stays at zero.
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
    // Cleared before the final state is written, so report snapshots stop picking up this segment.
    cur_state_.reset();
  }
  const int state = fillSegmentState(seg, event, conn, conn_index, expected);
  CloseTransfer(conn, who);

  auto rec = SegmentState(seg);
  if (!rec) return;
  // A segment that ended between two ticks has its cache copy recorded here.
  if (operation_ == kOperationUpload && entry_ && rec->AccuBytes > 0) (void)entry_->AddRecord(file, seg);
  if (operation_ == kOperationUpload && state == TaskState::kFinished && entry_ && entry_->CachesUploads()) {
    // copyToBucket queues the record itself once the copy has run, with state 3 if it failed.
    copyToBucket(std::move(*rec));
    return;
  }
  queue(std::move(*rec));
}

int Task::fillSegmentState(const std::string& seg_id, int event, DolvHandle conn, std::size_t conn_index,
                           std::optional<uint64_t> expected) {
  // Any event other than completed or failed also ends the task through Stop. The state is decided
  // again below, once the stored size is known.
  int state = event == DOLV_EVENT_COMPLETED ? TaskState::kFinished : TaskState::kFailed;
  if (event != DOLV_EVENT_COMPLETED && event != DOLV_EVENT_FAILED) Stop();
  DolvStat st{};
  // Final statistics are read before mu_ is locked; calcTotalValues locks it itself.
  dolv_getOpt(conn, DOLV_OPT_STAT, &st, sizeof st);
  auto [traffic, bytes] = calcTotalValues();
  std::lock_guard lock(mu_);
  TaskState& rec = state_of_segs_[seg_id];
  WriteStat(st, rec);
  ConnStatistics& conn_stat = conns_statistics_[conn_index];
  // The slot's last figures are swapped for the final ones: totals 500 with this transfer at 200
  // and final 260 give 560.
  traffic += rec.Traffic - conn_stat.Traffic;
  bytes += rec.Bytes - conn_stat.Bytes;
  conn_stat = ConnStatistics{rec.Bytes, rec.Traffic};
  rec.TotalTraffic = traffic;
  rec.TotalBytes = bytes;
  // A segment is finished only when the engine completed it and it moved
  // exactly its stored size, received or sent.
  const bool full = expected && rec.AccuBytes == *expected;
  state = event == DOLV_EVENT_COMPLETED && full ? TaskState::kFinished : TaskState::kFailed;
  rec.State = state;
  // end_state_ follows the latest transfer; runDolvServer maps it once the accept loop ends.
  end_state_ = state;
  return state;
}

void Task::monitor(DolvHandle conn, const std::string& seg_id, std::size_t conn_index, uint64_t seen_gen) {
  const std::string who = String();
  const FileInfo file = base_.File.value_or(FileInfo{});
  bool recorded = false;
  bool stop_sent = false;
  auto signals = [&](std::unique_lock<std::mutex>& lock) {
    // A stop is sent once, and it is checked before a rate change. sig_mu_ is released around each
    // engine call.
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
      // Absolute figures overwrite the slot, so calcTotalValues always sums current values.
      conns_statistics_[conn_index] = ConnStatistics{rec.Bytes, rec.Traffic};
      accu = rec.AccuBytes;
    }
    utils::log::Debugf("{} sid({}) stat: total bytes: {}, bitrate:{}, traffic:{}\n", who, seg_id, st.totalBytes,
                       st.bitrate, st.totalTraffic);
    // An upload's cache record is added once, at the first tick that sees bytes.
    if (operation_ == kOperationUpload && !recorded && accu > 0) {
      if (entry_) (void)entry_->AddRecord(file, seg_id);
      recorded = true;
    }
  };
  MonitorLoop(sig_mu_, sig_cv_, conn_ended_, mng_->Options().monitor_period, signals, tick);
  utils::log::Noticef("{} seg({}) is over\n", who, seg_id);
}

void Task::copyToBucket(TaskState rec) {
  const FileInfo file = base_.File.value_or(FileInfo{});
  // Runs on s3_copies_, which runDolvServer waits for before Run closes the report queue, so the
  // queue call below still reaches the reporter.
  s3_copies_.Start([this, file, rec = std::move(rec)]() mutable {
    if (auto r = entry_->SegmentUploadOK(rec.SegmentId, file); !r) {
      utils::log::Errorf("{}", r.error().text);
      // Both the queued copy and the live record are failed, so allSegmentsFinished fails the
      // task.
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
