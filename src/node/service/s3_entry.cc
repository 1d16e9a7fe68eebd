#include "node/service/s3_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/core.h>

#include "node/models/models.h"
#include "node/service/command.h"
#include "node/service/fs_entry.h"
#include "node/service/rooted.h"
#include "utils/log/log.h"

namespace node::service {

namespace {

bool SegmentMode(const FileInfo& file) { return file.StorageMode == kStorageModeSegments; }

// The checked names of a file, the reversed package id R that names its
// package folder on the mount, and its data folder there (R/F or R/D).
struct S3Names {
  FileNames names;
  std::string R;
  std::string mount_dir;
};

std::expected<S3Names, Error> CheckS3Names(const FileInfo& file, bool whole_file) {
  auto names = CheckFileNames(file, whole_file);
  if (!names) return std::unexpected(names.error());
  std::string R = ReverseString(names->package_id);
  std::string dir = JoinPath(R, whole_file ? names->dir : names->file_id);
  return S3Names{std::move(*names), std::move(R), std::move(dir)};
}

// An id that the removal script's pattern can carry as it is: nothing a shell
// would expand or split on.
bool PlainForPattern(std::string_view id) {
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

// Writes len bytes at the file's position, or at offset at when it is not negative.
std::expected<void, Error> WriteAll(int fd, const char* data, std::size_t len, const std::string& name,
                                    off_t at = -1) {
  while (len > 0) {
    ssize_t n = at < 0 ? ::write(fd, data, len) : ::pwrite(fd, data, len, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError(name, errno));
    }
    data += n;
    len -= static_cast<std::size_t>(n);
    if (at >= 0) at += n;
  }
  return {};
}

// The marker of a whole file's segment number n: cache/F/.n.ok.
std::string MarkerOf(std::string_view file_id, int64_t number) {
  return JoinPath(file_id, fmt::format(".{}.ok", number));
}

Error FromDb(const node::models::Error& err) { return Error{err.text}; }

}  // namespace

std::expected<void, Error> saveS3(UniqueFd src, UniqueFd dst, const std::string& dst_name, std::size_t read_buffer,
                                  std::size_t write_buffer) {
  auto copy = [&]() -> std::expected<void, Error> {
    std::vector<char> rbuf(std::max<std::size_t>(read_buffer, 1));
    std::vector<char> wbuf(std::max<std::size_t>(write_buffer, 1));
    std::size_t pending = 0;
    uint64_t total = 0;
    for (;;) {
      ssize_t n = ::read(src.Get(), rbuf.data(), rbuf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(SysError("read", errno));
      }
      if (n == 0) break;
      total += static_cast<uint64_t>(n);
      for (std::size_t off = 0; off < static_cast<std::size_t>(n);) {
        std::size_t take = std::min(wbuf.size() - pending, static_cast<std::size_t>(n) - off);
        std::memcpy(wbuf.data() + pending, rbuf.data() + off, take);
        pending += take;
        off += take;
        if (pending == wbuf.size()) {
          if (auto w = WriteAll(dst.Get(), wbuf.data(), pending, dst_name); !w) return w;
          pending = 0;
        }
      }
    }
    if (auto w = WriteAll(dst.Get(), wbuf.data(), pending, dst_name); !w) return w;
    if (::fsync(dst.Get()) != 0) return std::unexpected(SysError(dst_name, errno));
    struct stat ss {}, ds {};
    if (::fstat(src.Get(), &ss) != 0 || ::fstat(dst.Get(), &ds) != 0) return std::unexpected(SysError("stat", errno));
    if (static_cast<uint64_t>(ds.st_size) != total || static_cast<uint64_t>(ss.st_size) != total) {
      return std::unexpected(Error{fmt::format("{}: holds {} bytes of {} copied from a source of {}", dst_name,
                                               ds.st_size, total, ss.st_size)});
    }
    return {};
  };
  auto copied = copy();
  const int fd = dst.Release();
  const bool closed = ::close(fd) == 0;
  const int close_err = errno;
  if (!copied) return copied;
  if (!closed) return std::unexpected(SysError(dst_name, close_err));
  return {};
}

S3Entry::S3Entry(std::string name, FileSystem cache, FileSystem fs, std::string remove_script)
    : name_(std::move(name)), cache_(std::move(cache)), fs_(std::move(fs)), remove_script_(std::move(remove_script)) {}

std::shared_ptr<S3Entry> S3Entry::NewS3Entry(std::string name, std::string mnt_path, std::string cache_path,
                                             std::string remove_script) {
  if (!MakeRootDirs(cache_path, 0700) || !MakeRootDirs(mnt_path, 0700)) return nullptr;
  auto cache = NewFileSystem(cache_path, 0);
  auto fs = NewFileSystem(mnt_path, 0);
  if (!cache || !fs) return nullptr;
  return std::shared_ptr<S3Entry>(new S3Entry(std::move(name), *cache, *fs, std::move(remove_script)));
}

std::string S3Entry::String() const {
  return fmt::format("<S3Entry(bucket:'{}' mnt:'{}' cache:'{}')>", name_, MountRoot(), CacheRoot());
}

bool S3Entry::CanSave(uint64_t size) const { return cache_.CanSave(size); }

uint64_t S3Entry::FreeSize() const { return fs_.FreeSize(); }

std::expected<std::string, Error> S3Entry::BuildStoragePath(const FileInfo& file) const {
  const bool whole = !SegmentMode(file);
  auto n = CheckS3Names(file, whole);
  if (!n) return std::unexpected(n.error());
  return whole ? JoinPath(n->mount_dir, n->names.name) : n->mount_dir;
}

std::expected<std::pair<std::string, std::string>, Error> S3Entry::ReadFolder(const FileInfo& file) const {
  auto n = CheckS3Names(file, !SegmentMode(file));
  if (!n) return std::unexpected(n.error());
  return std::pair{MountRoot(), std::move(n->mount_dir)};
}

std::expected<std::string, Error> S3Entry::PrepareWritePath(const FileInfo& file) const {
  auto folder = WriteFolder(file);
  if (!folder) return std::unexpected(CheckS3Names(file, !SegmentMode(file)).error());
  auto remade = RemakeRootDirs(CacheRoot(), 0700);
  if (!remade) return std::unexpected(remade.error());
  if (*remade) utils::log::Warningf("{} cache root {} was gone: made again", String(), CacheRoot());
  return MakeDirsUnder(CacheRoot(), folder->second, 0775);
}

std::optional<std::pair<std::string, std::string>> S3Entry::WriteFolder(const FileInfo& file) const {
  const bool whole = !SegmentMode(file);
  auto n = CheckS3Names(file, whole);
  if (!n) return std::nullopt;
  return std::pair{CacheRoot(), whole ? n->names.file_id : std::string()};
}

std::optional<Error> S3Entry::RootProblem() const {
  if (auto p = cache_.RootProblem()) return p;
  return fs_.RootProblem();
}

std::expected<void, Error> S3Entry::AddRecord(const FileInfo& file, std::string_view seg_id) {
  if (!SegmentMode(file)) {
    auto r = node::models::InsertS3Cache(CacheRoot(), file.Id, file.Size);
    if (!r) return std::unexpected(FromDb(r.error()));
    return {};
  }
  auto index = GetSegmentIndex(seg_id, file);
  if (!index) return std::unexpected(index.error());
  const uint64_t size = SegmentSize(*index, file);
  utils::log::Debugf("insert record, {} {}\n", seg_id, size);
  auto r = node::models::InsertS3Cache(CacheRoot(), seg_id, size);
  if (!r) {
    utils::log::Errorf("{}", r.error().text);
    return std::unexpected(FromDb(r.error()));
  }
  return {};
}

std::expected<void, Error> S3Entry::DelRecord(const FileInfo& file, std::string_view seg_id) const {
  auto r = node::models::DelS3Cache(SegmentMode(file) ? seg_id : std::string_view(file.Id));
  if (!r) return std::unexpected(FromDb(r.error()));
  return {};
}

std::expected<void, Error> S3Entry::CopyToMount(const std::string& src_rel, const std::string& mount_dir,
                                                const std::string& name, const std::string& key, bool job) {
  const std::string dst_rel = JoinPath(mount_dir, name);
  const std::string tmp_rel = JoinPath(mount_dir, S3CopyName(key));
  // Only a regular file is replaced: a folder, link or FIFO in the object's
  // place stays as it is.
  auto there = OpenUnder(MountRoot(), mount_dir, O_RDONLY | O_DIRECTORY);
  if (!there) return std::unexpected(there.error());
  struct stat st {};
  if (::fstatat(there->Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    return std::unexpected(Error{JoinPath(MountRoot(), dst_rel) + ": not a regular file"});
  }
  auto src = OpenFileUnder(CacheRoot(), src_rel, O_RDONLY);
  if (!src) return std::unexpected(src.error());
  auto dst = OpenFileUnder(MountRoot(), tmp_rel, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!dst) return std::unexpected(dst.error());
  auto copied = saveS3(std::move(*src), std::move(*dst), JoinPath(MountRoot(), tmp_rel), kS3CopyBufferSize,
                       kS3CopyBufferSize);
  if (copied) {
    // The job went (the file was deleted, or the segment is being sent
    // again) while the copy ran: what it copied is no longer wanted.
    std::lock_guard lock(jobs_mu_);
    if (job && ExistsUnder(CacheRoot(), S3CopyName(key)).value_or(false) == false) {
      copied = std::unexpected(Error{fmt::format("{}: its copy job went during the copy", src_rel)});
    } else if (::renameat(there->Get(), S3CopyName(key).c_str(), there->Get(), name.c_str()) != 0) {
      copied = std::unexpected(SysError(JoinPath(MountRoot(), dst_rel), errno));
    }
  }
  if (!copied) (void)RemoveAllUnder(MountRoot(), tmp_rel);
  return copied;
}

bool S3Entry::TakeSegmentCopy(const std::string& seg, bool wait) {
  std::unique_lock lock(seg_copy_mu_);
  // Waits for another copy of the segment only, which ends with its own I/O.
  if (wait) seg_copy_cv_.wait(lock, [&] { return seg_copying_.count(seg) == 0; });
  return seg_copying_.insert(seg).second;
}

void S3Entry::EndSegmentCopy(const std::string& seg) {
  {
    std::lock_guard lock(seg_copy_mu_);
    seg_copying_.erase(seg);
  }
  seg_copy_cv_.notify_all();
}

std::expected<void, Error> S3Entry::CopySegment(const std::string& seg, const FileInfo& file,
                                                const std::string& mount_dir, bool job) {
  auto copied = SyncToMount("seg", seg, mount_dir, seg, seg, job);
  DropCacheCopy(seg, file, seg, copied, seg);
  return copied;
}

std::expected<void, Error> S3Entry::SegmentUploadOK(std::string_view seg_id, const FileInfo& file) {
  if (auto ok = CheckName("segment id", seg_id); !ok) return std::unexpected(ok.error());
  if (!SegmentMode(file)) return SyncWholeFile(seg_id, file);
  auto n = CheckS3Names(file, false);
  if (!n) return std::unexpected(n.error());

  const std::string seg(seg_id);
  TakeSegmentCopy(seg, true);
  const bool job = WriteJob(seg, CopyJob{seg, false, file});
  auto copied = CopySegment(seg, file, n->mount_dir, job);
  EndSegmentCopy(seg);
  return copied;
}

std::expected<void, Error> S3Entry::SyncToMount(std::string_view kind, const std::string& src_rel,
                                                const std::string& mount_dir, const std::string& name,
                                                const std::string& key, bool job) {
  auto dir = MakeDirsUnder(MountRoot(), mount_dir, 0775);
  if (!dir) return std::unexpected(dir.error());
  utils::log::Infof("{} sync {} {} to s3, {} -> {}\n", String(), kind, name, JoinPath(CacheRoot(), src_rel),
                    JoinPath(*dir, name));
  return CopyToMount(src_rel, mount_dir, name, key, job);
}

void S3Entry::DropCacheCopy(const std::string& rel, const FileInfo& file, std::string_view seg_id,
                            const std::expected<void, Error>& copied, const std::string& key) {
  // After a failed copy the cache copy is the only copy of the data: it, its
  // markers, its record and its job stay for the copy run again.
  if (!copied) {
    utils::log::Errorf("{} copy of {} to the bucket failed, its cache copy is kept: {}", String(), rel,
                       copied.error().text);
    ScheduleRecopy(key);
    return;
  }
  if (auto r = RemoveAllUnder(CacheRoot(), rel); !r) utils::log::Errorf("{}", r.error().text);
  if (auto r = DelRecord(file, seg_id); !r) utils::log::Errorf("{}", r.error().text);
  DropJob(key);
}

std::expected<void, Error> S3Entry::RunJob(const std::string& job_name) {
  auto job = ReadJob(job_name);
  if (!job) {
    bool missing = false;
    if (auto there = ExistsUnder(CacheRoot(), job_name); there && !*there) missing = true;
    if (missing) return {};  // done meanwhile, or its file deleted
    utils::log::Errorf("{} drops copy job {}: {}", String(), job_name, job.error().text);
    std::lock_guard lock(jobs_mu_);
    (void)RemoveAllUnder(CacheRoot(), job_name);
    return {};
  }
  const FileInfo& file = job->File;
  const bool segments = SegmentMode(file);
  const std::string key = segments || job->Part ? job->Seg : file.Id;
  auto n = CheckS3Names(file, !segments);
  auto index = GetSegmentIndex(job->Seg, file);
  if (!n || !index || S3CopyName(key) != job_name || !CheckName("segment id", job->Seg)) {
    utils::log::Errorf("{} drops copy job {}: it names no segment of its file", String(), job_name);
    std::lock_guard lock(jobs_mu_);
    (void)RemoveAllUnder(CacheRoot(), job_name);
    return {};
  }
  // Nothing left to copy: the job and any temporary object of it go.
  auto drop = [&](std::string_view why) -> std::expected<void, Error> {
    utils::log::Infof("{} drops copy job {}: {}", String(), job_name, why);
    DropJob(key);
    if (!job->Part) (void)RemoveAllUnder(MountRoot(), JoinPath(n->mount_dir, S3CopyName(key)));
    return {};
  };
  if (segments) {
    // A copy of it running now (its segment finished again) settles it.
    if (!TakeSegmentCopy(key, false)) return {};
    std::expected<void, Error> copied;
    if (ExistsUnder(CacheRoot(), key).value_or(true)) {
      copied = CopySegment(key, file, n->mount_dir, true);
    } else {
      copied = drop("its cache copy is gone");
    }
    EndSegmentCopy(key);
    return copied;
  }
  const std::string file_id = n->names.file_id;
  if (job->Part) {
    // The segment is being sent again (its marker went): its own end copies it.
    if (!ExistsUnder(CacheRoot(), MarkerOf(file_id, *index + file.SegStartNo)).value_or(true)) {
      return drop("its segment is being sent again");
    }
    std::lock_guard writes(writes_mu_);
    SetOnMount(file_id, true);
  } else if (!ExistsUnder(CacheRoot(), JoinPath(file_id, n->names.name)).value_or(true)) {
    return drop("its cache copy is gone");
  }
  return CopyWholeFile(file, job->Seg, *index, job->Part);
}

void S3Entry::SegmentWriteBegins(const FileInfo& file, std::string_view seg_id) {
  if (SegmentMode(file)) {
    // A copy left from an earlier send would read the bytes being rewritten.
    if (CheckName("segment id", seg_id)) DropJob(std::string(seg_id));
    return;
  }
  if (!CheckName("file id", file.Id)) return;
  auto index = GetSegmentIndex(seg_id, file);
  if (!index) return;
  const int64_t number = *index + file.SegStartNo;
  std::lock_guard lock(writes_mu_);
  WholeFileWrites& w = writes_[file.Id];
  ++w.open[number];
  ++w.begun;
  if (auto r = RemoveAllUnder(CacheRoot(), MarkerOf(file.Id, number)); !r) utils::log::Errorf("{}", r.error().text);
}

void S3Entry::SegmentWriteEnds(const FileInfo& file, std::string_view seg_id) {
  if (SegmentMode(file)) return;
  auto index = GetSegmentIndex(seg_id, file);
  if (!index) return;
  std::lock_guard lock(writes_mu_);
  auto it = writes_.find(file.Id);
  if (it == writes_.end()) return;
  auto open = it->second.open.find(*index + file.SegStartNo);
  if (open != it->second.open.end() && --open->second <= 0) it->second.open.erase(open);
  if (it->second.open.empty() && !it->second.on_mount) writes_.erase(it);
}

void S3Entry::SetOnMount(const std::string& file_id, bool on_mount) {
  auto it = writes_.find(file_id);
  if (!on_mount) {
    if (it == writes_.end() || !it->second.on_mount) return;
    it->second.on_mount = false;
    std::erase(on_mount_order_, file_id);
    if (it->second.open.empty()) writes_.erase(it);
    return;
  }
  if (it == writes_.end()) it = writes_.try_emplace(file_id).first;
  if (it->second.on_mount) return;
  it->second.on_mount = true;
  on_mount_order_.push_back(file_id);
  if (on_mount_order_.size() <= kOnMountKept) return;
  // The oldest is forgotten: a segment of it that finishes later waits for the others again.
  auto old = writes_.find(on_mount_order_.front());
  on_mount_order_.pop_front();
  if (old == writes_.end()) return;
  old->second.on_mount = false;
  if (old->second.open.empty()) writes_.erase(old);
}

std::expected<bool, Error> S3Entry::SyncSegmentOfStoredFile(const FileInfo& file, const std::string& src_rel,
                                                            const std::string& dst_rel, int64_t index) const {
  auto src = OpenFileUnder(CacheRoot(), src_rel, O_RDONLY);
  if (!src) return std::unexpected(src.error());
  auto dst = OpenFileUnder(MountRoot(), dst_rel, O_WRONLY);
  struct stat st {};
  if (!dst || ::fstat(dst->Get(), &st) != 0 || static_cast<uint64_t>(st.st_size) != file.Size) return false;
  const std::string dst_name = JoinPath(MountRoot(), dst_rel);
  utils::log::Infof("{} sync segment {} of file {} to s3, {} -> {}\n", String(), index + file.SegStartNo, file.Name,
                    JoinPath(CacheRoot(), src_rel), dst_name);
  off_t at = static_cast<off_t>(static_cast<uint64_t>(index) * file.SegAvgSize);
  uint64_t left = SegmentSize(index, file);
  std::vector<char> buf(static_cast<std::size_t>(std::clamp<uint64_t>(left, 1, kS3CopyBufferSize)));
  while (left > 0) {
    const ssize_t n = ::pread(src->Get(), buf.data(), std::min<uint64_t>(left, buf.size()), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SysError("read", errno));
    if (n == 0) return std::unexpected(Error{fmt::format("{}: ends before its segment {}", src_rel, index)});
    if (auto w = WriteAll(dst->Get(), buf.data(), static_cast<std::size_t>(n), dst_name, at); !w) {
      return std::unexpected(w.error());
    }
    at += n;
    left -= static_cast<uint64_t>(n);
  }
  // A mounted bucket may report a failed upload only at the close.
  if (::close(dst->Release()) != 0) return std::unexpected(SysError(dst_name, errno));
  return true;
}

std::expected<void, Error> S3Entry::SyncWholeFile(std::string_view seg_id, const FileInfo& file) {
  auto n = CheckS3Names(file, true);
  if (!n) return std::unexpected(n.error());
  auto index = GetSegmentIndex(seg_id, file);
  if (!index) return std::unexpected(index.error());
  auto write_dir = PrepareWritePath(file);
  if (!write_dir) return std::unexpected(write_dir.error());
  const std::string& file_id = n->names.file_id;
  const int64_t number = *index + file.SegStartNo;
  bool on_mount = false;
  {
    // A later send of the segment that writes it now marks it when it finishes.
    std::lock_guard lock(writes_mu_);
    auto w = writes_.find(file_id);
    if (w != writes_.end() && w->second.open.count(number) != 0) {
      utils::log::Infof("{}({}) not finished\n", file.Id, file.Name);
      return {};
    }
    auto made = OpenUnder(CacheRoot(), MarkerOf(file_id, number), O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (!made) return std::unexpected(made.error());
    on_mount = w != writes_.end() && w->second.on_mount;
  }
  return CopyWholeFile(file, seg_id, *index, on_mount);
}

std::expected<void, Error> S3Entry::CopyWholeFile(const FileInfo& file, std::string_view seg_id, int64_t index,
                                                  bool on_mount) {
  auto n = CheckS3Names(file, true);
  if (!n) return std::unexpected(n.error());
  const std::string& file_id = n->names.file_id;
  const int64_t number = index + file.SegStartNo;
  const std::string src_rel = JoinPath(file_id, n->names.name);
  const std::string dst_rel = JoinPath(n->mount_dir, n->names.name);
  const std::string seg(seg_id);
  auto not_finished = [&] {
    utils::log::Infof("{}({}) not finished\n", file.Id, file.Name);
    // A copy job of the whole file waits for the segment that is missing.
    DropJob(file_id);
  };

  // One thread at a time finds the file complete, so it is copied once; a
  // thread that comes after the copy finds the markers gone.
  std::lock_guard lock(fileMu_);
  if (on_mount) {
    // The file went to the mount before this segment was sent again: the
    // segment alone is copied into it.
    (void)WriteJob(seg, CopyJob{seg, true, file});
    auto copied = SyncSegmentOfStoredFile(file, src_rel, dst_rel, index);
    if (!copied) {
      DropCacheCopy(src_rel, file, seg_id, std::unexpected(copied.error()), seg);
      return std::unexpected(copied.error());
    }
    DropJob(seg);
    std::lock_guard writes(writes_mu_);
    if (*copied) {
      (void)RemoveAllUnder(CacheRoot(), MarkerOf(file_id, number));
      auto w = writes_.find(file_id);
      bool others = w != writes_.end() && !w->second.open.empty();
      for (int64_t k = file.SegStartNo; !others && k < file.SegStartNo + file.NumSegs; ++k) {
        others = ExistsUnder(CacheRoot(), MarkerOf(file_id, k)).value_or(true);
      }
      // Segments still being written (or whose copy failed) keep the cache copy.
      if (!others) DropCacheCopy(file_id, file, seg_id, {}, file_id);
      return {};
    }
    // Not there as copied: the file is assembled again from its segments.
    SetOnMount(file_id, false);
  }
  uint64_t begun = 0;
  {
    std::lock_guard writes(writes_mu_);
    for (int64_t k = file.SegStartNo; k < file.SegStartNo + file.NumSegs; ++k) {
      auto present = ExistsUnder(CacheRoot(), MarkerOf(file_id, k));
      if (!present) return std::unexpected(present.error());
      if (!*present) {
        not_finished();
        return {};
      }
    }
    auto w = writes_.find(file_id);
    begun = w != writes_.end() ? w->second.begun : 0;
  }
  const bool job = WriteJob(file_id, CopyJob{seg, false, file});
  auto copied = SyncToMount("file", src_rel, n->mount_dir, n->names.name, file_id, job);
  std::lock_guard writes(writes_mu_);
  auto w = writes_.find(file_id);
  if (copied && (w != writes_.end() ? w->second.begun : 0) != begun) {
    // A segment was sent again while the file was read: the object may hold
    // part of a region being rewritten. It goes; the cache copy stays for the
    // copy that the segment runs when it finishes again.
    (void)RemoveAllUnder(MountRoot(), dst_rel);
    DropJob(file_id);
    utils::log::Infof("{}({}) had a segment sent again during its copy: the copy waits for it\n", file.Id,
                      file.Name);
    return {};
  }
  if (copied) SetOnMount(file_id, true);
  // Once copied, the markers go with the data, so a file sent again starts over.
  DropCacheCopy(file_id, file, seg_id, copied, file_id);
  return copied;
}

uint64_t S3Entry::CacheUsedSize() const {
  auto rows = node::models::ListS3Cache(CacheRoot());
  if (!rows) {
    utils::log::Errorf("{} cache records: {}", String(), rows.error().text);
    return 0;
  }
  uint64_t used = 0;
  for (const auto& row : *rows) {
    // A segment's copy is cache/S, a whole file's the folder cache/F.
    const bool gone = CheckName("cache record", row.ResourceId) && ExistsUnder(CacheRoot(), row.ResourceId) == false;
    if (gone) {
      utils::log::Infof("{} drops the record of {}: its cache copy is gone", String(), row.ResourceId);
      if (auto r = node::models::DelS3Cache(row.ResourceId); !r) utils::log::Errorf("{}", r.error().text);
      continue;
    }
    if (__builtin_add_overflow(used, row.Size, &used)) used = UINT64_MAX;
  }
  return used;
}

void S3Entry::RemoveCacheFiles(const std::string& prefix) const {
  std::error_code ec;
  for (const auto& item : std::filesystem::directory_iterator(CacheRoot(), ec)) {
    const std::string name = item.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    if (auto r = RemoveAllUnder(CacheRoot(), name); !r) utils::log::Errorf("{}", r.error().text);
  }
  if (ec) utils::log::Errorf("remove cache: {}: {}", CacheRoot(), ec.message());
}

std::expected<void, Error> S3Entry::RemoveFile(const StorageURL& url, const FileInfo& file) {
  // The storage path names what goes on the mount; the file id only leads to
  // its cache copies and the package id to the package folder, so a record
  // without either still has its stored file removed.
  auto stored = CleanRelPath("storage path", StripLeadingSlashes(url.FilePath));
  if (!stored) return std::unexpected(stored.error());
  if (stored->empty()) return std::unexpected(Error{"invalid storage path: names the mount itself"});
  const std::string full = JoinPath(MountRoot(), *stored);
  auto failed = [&](const Error& err) {
    utils::log::Errorf("s3 remove file {}, path:{} failed, err:{}", url.FilePath, full, err.text);
  };
  const std::string& file_id = file.Id;
  auto id_ok = file_id.empty() ? std::expected<void, Error>{} : CheckName("file id", file_id);
  if (!id_ok) failed(id_ok.error());
  const bool cache_known = !file_id.empty() && id_ok;

  if (cache_known) {
    {
      std::lock_guard writes(writes_mu_);
      SetOnMount(file_id, false);
    }
    // Before the stored file goes, so that no copy running now puts it back.
    std::lock_guard jobs(jobs_mu_);
    if (auto r = RemoveAllUnder(CacheRoot(), S3CopyName(file_id)); !r) failed(r.error());
    RemoveCacheFiles(S3CopyName(file_id + "-"));
  }
  if (file.StorageMode == kStorageModeWholeFile) {
    if (cache_known) {
      if (auto r = RemoveAllUnder(CacheRoot(), file_id); !r) failed(r.error());
      // The temporary object of a copy cut off beside the stored file; in
      // segment mode it goes with the file's folder.
      const std::string dir = std::filesystem::path(*stored).parent_path().string();
      const std::string temp = dir.empty() ? S3CopyName(file_id) : JoinPath(dir, S3CopyName(file_id));
      if (auto r = RemoveAllUnder(MountRoot(), temp); !r) failed(r.error());
    }
  } else if (cache_known) {
    // The pattern names cache files directly below the cache root: F is one component.
    const std::string pattern = JoinPath(CacheRoot(), file_id + "-*");
    utils::log::Debugf("remove cache: {}\n", pattern);
    if (PlainForPattern(file_id)) {
      if (auto ran = RunProgram(remove_script_, {remove_script_, pattern}); !ran) {
        utils::log::Errorf("{}", ran.error().text);
      }
    } else {
      RemoveCacheFiles(file_id + "-");
    }
  }
  if (file.StorageMode != kStorageModeWholeFile) {
    utils::log::Infof("{} remove file {}, path:{}\n", String(), url.FilePath, full);
  }
  if (auto r = RemoveAllUnder(MountRoot(), *stored); !r) failed(r.error());

  if (file.PackageId.empty()) return {};
  if (auto r = CheckName("package id", file.PackageId); !r) {
    failed(r.error());
    return {};
  }
  const std::string R = ReverseString(file.PackageId);
  // Only an empty package folder goes; one that cannot be read stays.
  if (auto r = RemoveDirIfEmptyUnder(MountRoot(), R); !r) utils::log::Errorf("{}", r.error().text);
  deletions_.Add(file.PackageId);
  return {};
}

}  // namespace node::service
