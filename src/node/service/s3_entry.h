// S3 entry: files stored in an S3 bucket that the host has mounted as a
// folder (the bucket mount), with a local folder as write cache in front of it.
// Uploads are written into the cache; a finished segment (or, in whole-file
// mode, the whole file once every segment is finished) is copied to the mount
// and its cache copy dropped. Downloads read from the mount. Every cache copy
// has a row in "s3_cache" (node/models).
//
// Layout, for package P (reversed: R), file F, relative folder D, file name N,
// segment S with number n:
//   segment mode:    cache/S                 -> mount/R/F/S, storage path R/F
//   whole-file mode: cache/F/N, cache/F/.n.ok -> mount/R/D/N, storage path R/D/N
//
// Every id and name is checked to be one path component and every path is
// walked from its root without following links (rooted.h): nothing outside
// the cache and the mount is read, written or removed.
//
// Copies to the mount: a segment's (or whole file's) copy first writes a copy
// job into the cache root (".s3copy.<segment or file id>": what to copy
// where), then copies to a temporary name beside its object on the mount
// (".s3copy.<id>"), flushes it and renames it over the object; the cache
// copy, its record and the job go once the rename is done. A reader of the
// bucket so sees the old object or the whole new one at the object's name,
// never part of one (the temporary object is visible under its own name while
// the copy runs). A job that is left (a copy that failed, or one cut off by a
// kill) is run again by the entry's copy thread (StartRecopy): every job at
// start-up, a failed copy after a back-off, until its copy succeeds or its
// cache copy is gone. A segment of a whole file copied into a stored file
// (sent again after the file's copy) is written in place.
//
// Thread-safety: every operation may run on any thread at once. fileMu_
// serialises the completion check and copy of whole files, so a file is
// copied once; writes_mu_ (never held across a copy) orders a whole file's
// markers with the opens of its segments for writing; jobs_mu_ orders the
// removal of jobs (a deletion, a segment sent again) with the renames that
// finish copies, so neither a deleted file nor a segment being rewritten is
// put on the mount by a copy that ran meanwhile; seg_copy_mu_ lets one copy
// of a segment run at a time. Deletion records are written by a thread the
// entry owns (one record per package however many of its files go
// meanwhile), and so are copies run again; the entry joins both when it goes
// (deletion records also on WaitBackground).
#ifndef PALUN_NODE_SERVICE_S3_ENTRY_H
#define PALUN_NODE_SERVICE_S3_ENTRY_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "node/service/background.h"
#include "node/service/rooted.h"
#include "node/service/storage.h"
#include "utils/json/json.h"

namespace node::service {

// The cache removal program of an installed node.
inline constexpr std::string_view kS3CacheRemoveScript = "/opt/tovek/palun_saas/node/rm.sh";
// Buffer sizes of copies to the bucket mount, so that the mounted bucket receives large writes.
inline constexpr std::size_t kS3CopyBufferSize = 2097152;

// When copies left unfinished run again: every one at once when the copy
// thread starts, then a copy that failed after first_retry, doubled after
// each further failure up to max_retry.
struct S3RecopyOptions {
  std::chrono::milliseconds first_retry{std::chrono::seconds(15)};
  std::chrono::milliseconds max_retry{std::chrono::minutes(15)};
};

class S3Entry : public StorageEntry {
 public:
  // Creates the cache folder, then the mount folder (missing parents included,
  // mode 0700), and measures both. None when either cannot be created or
  // measured. remove_script is the cache removal program, run without a shell
  // with one argument: a "<cache>/<file id>-*" pattern. A file id with
  // characters other than letters, digits, "-", "_" and "." would change what
  // the pattern matches: such cache files are removed by the entry itself.
  static std::shared_ptr<S3Entry> NewS3Entry(std::string name, std::string mnt_path, std::string cache_path,
                                             std::string remove_script = std::string(kS3CacheRemoveScript));
  // Stops the copy thread (a copy it runs ends first) and joins it.
  ~S3Entry() override;

  // Starts the entry's copy thread (once; later calls change nothing): it
  // runs every copy job found in the cache now, and each copy that fails
  // from now on again after a back-off (see S3RecopyOptions), logging each
  // try at INFO and each failure at ERROR. Without it nothing is copied
  // again but by a new completion.
  void StartRecopy(S3RecopyOptions options = {});

  std::expected<std::string, Error> BuildStoragePath(const FileInfo& file) const override;
  // The cache's free size is at least size (the cache has no reserve).
  bool CanSave(uint64_t size) const override;
  // Free size of the bucket mount.
  uint64_t FreeSize() const override;
  const std::string& Name() const override { return name_; }
  // The bucket mount and the data folder below it.
  std::expected<std::pair<std::string, std::string>, Error> ReadFolder(const FileInfo& file) const override;
  // Makes the file's cache folder, and the cache root first when it is gone.
  std::expected<std::string, Error> PrepareWritePath(const FileInfo& file) const override;
  // The cache root (segment mode) or cache/F (whole-file mode).
  std::optional<std::pair<std::string, std::string>> WriteFolder(const FileInfo& file) const override;
  // The cache root's problem, else the bucket mount's.
  std::optional<Error> RootProblem() const override;
  // Removes the cache copies (when the record has a file id) and the stored
  // file mount/<url's storage path>, then (when it has a package id) the
  // package folder on the mount when it is empty, and records the package's
  // deletion. Refuses (removing nothing) a storage path that names the mount
  // or leaves it; later failures, an id that is not one path component among
  // them, are logged at ERROR and the result is success.
  std::expected<void, Error> RemoveFile(const StorageURL& url, const FileInfo& file) override;
  // Total size of the bucket mount, measured at creation.
  uint64_t TotalSize() const override { return fs_.TotalSize(); }
  const std::string& Type() const override { return type_; }
  // The bucket mount is not checked for a download's read path.
  bool ReadPathMustExist() const override { return false; }
  bool CachesUploads() const override { return true; }
  // The cache's total size and CacheUsedSize().
  std::optional<CacheSizes> WriteCacheSizes() const override { return CacheSizes{cache_.TotalSize(), CacheUsedSize()}; }
  // "<S3Entry(bucket:'%s' mnt:'%s' cache:'%s')>"
  std::string String() const override;

  const FileSystem& Cache() const { return cache_; }

  // Records the cache copy of a segment (segment mode: its id and expected
  // size) or of the file (whole-file mode: the file id and size).
  std::expected<void, Error> AddRecord(const FileInfo& file, std::string_view seg_id) override;
  // Deletes that record.
  std::expected<void, Error> DelRecord(const FileInfo& file, std::string_view seg_id) const;
  // Whole-file mode: a segment's file is open for writing, its bytes being
  // (re)written: its marker goes at once and comes back only when the segment
  // finishes again, so no completion copies the file while the region is
  // rewritten. Segment mode: the segment's copy job goes, so no copy left
  // from an earlier send puts the bytes being rewritten on the mount.
  void SegmentWriteBegins(const FileInfo& file, std::string_view seg_id) override;
  void SegmentWriteEnds(const FileInfo& file, std::string_view seg_id) override;
  // A segment of an upload finished: copies it (segment mode) or, once every
  // segment's marker is present, the whole file (whole-file mode) to the
  // mount, then drops the cache copy and its record. An error means the data
  // did not reach the mount, logged at ERROR; the cache copy (in whole-file
  // mode the file's cache folder, markers included), its record and its copy
  // job stay, the only copy of the data, and the copy thread (once started),
  // the segment sent again or, in whole-file mode, the next one that finds
  // every marker runs the copy again. In
  // whole-file mode a segment that finishes after its file went to the mount
  // (sent again) is copied into the stored file on its own, and the cache
  // copy and its record go once no segment of the file is being written.
  // Ids that are not one path component are refused with nothing touched.
  std::expected<void, Error> SegmentUploadOK(std::string_view seg_id, const FileInfo& file) override;
  // Bytes the cache records of this entry hold: the recorded size of each
  // record whose cache copy is present. A record whose copy is gone (removed
  // by a deletion, or by hand) is deleted on the way.
  uint64_t CacheUsedSize() const;

  // Waits for the deletion records started so far.
  void WaitBackground() { deletions_.Wait(); }

 private:
  S3Entry(std::string name, FileSystem cache, FileSystem fs, std::string remove_script);

  const std::string& CacheRoot() const { return cache_.MountPath(); }
  const std::string& MountRoot() const { return fs_.MountPath(); }

  // What a copy job holds: the segment that finished (in whole-file mode,
  // with part, one copied into the stored file on its own) and its file.
  struct CopyJob {
    std::string Seg;
    bool Part = false;
    FileInfo File;
    static utils::json::Fields<CopyJob> JsonFields();
  };
  // Writes the job of key (a segment id, or a whole file's id) into the
  // cache root, replacing any; false (logged) when it cannot be written.
  bool WriteJob(const std::string& key, const CopyJob& job);
  void DropJob(const std::string& key);
  std::expected<CopyJob, Error> ReadJob(const std::string& job_name) const;
  // Runs the job named job_name again; an error when its copy failed.
  std::expected<void, Error> RunJob(const std::string& job_name);
  // Runs the job of key again after the back-off, when the copy thread runs.
  void ScheduleRecopy(const std::string& key);
  void RecopyLoop(std::stop_token stop);
  // Copies cache-root/src_rel to mount-root/mount_dir/name through the
  // temporary name of key, renamed over the object only while the job of
  // key is present (when job is true: it was written).
  std::expected<void, Error> CopyToMount(const std::string& src_rel, const std::string& mount_dir,
                                         const std::string& name, const std::string& key, bool job);
  // One copy of a segment at a time: the live completion waits, the copy
  // thread (wait false) passes a segment whose copy runs.
  bool TakeSegmentCopy(const std::string& seg, bool wait);
  void EndSegmentCopy(const std::string& seg);
  // Copies a segment-mode segment and drops its cache copy, record and job.
  std::expected<void, Error> CopySegment(const std::string& seg, const FileInfo& file, const std::string& mount_dir,
                                         bool job);
  // The whole-file copy under fileMu_: a segment of a file on the mount
  // (on_mount) into the stored file, else the file once every marker is there.
  std::expected<void, Error> CopyWholeFile(const FileInfo& file, std::string_view seg_id, int64_t index,
                                           bool on_mount);
  // Removes the cache files whose names start with prefix, for file ids the
  // removal script's pattern cannot carry.
  void RemoveCacheFiles(const std::string& prefix) const;
  // Makes mount-root/mount_dir, logs "%s sync <kind> %s to s3, %s -> %s" and
  // copies cache-root/src_rel to mount-root/mount_dir/name (CopyToMount).
  std::expected<void, Error> SyncToMount(std::string_view kind, const std::string& src_rel,
                                         const std::string& mount_dir, const std::string& name,
                                         const std::string& key, bool job);
  // Removes cache-root/rel, the cache record of the segment or file and the
  // job of key after a copy that succeeded; a failed copy is logged, keeps
  // all three and is run again after the back-off.
  void DropCacheCopy(const std::string& rel, const FileInfo& file, std::string_view seg_id,
                     const std::expected<void, Error>& copied, const std::string& key);
  // Marks the segment finished and copies the file once every segment is.
  std::expected<void, Error> SyncWholeFile(std::string_view seg_id, const FileInfo& file);
  // Copies segment number n of a file already on the mount into the stored
  // file; false (nothing written) when the stored file is not there at the
  // file's size. Called with fileMu_ held.
  std::expected<bool, Error> SyncSegmentOfStoredFile(const FileInfo& file, const std::string& src_rel,
                                                     const std::string& dst_rel, int64_t index) const;
  // Records that the whole file went to the mount (or, on_mount false, that
  // it is not known to be there). Called with writes_mu_ held.
  void SetOnMount(const std::string& file_id, bool on_mount);

  const std::string name_;
  const std::string type_ = "s3";
  const FileSystem cache_;
  const FileSystem fs_;
  const std::string remove_script_;
  mutable std::mutex fileMu_;  // whole-file completion check, copy and removal

  // What the entry knows of a whole file while its segments are written
  // after its cache copy was made; no entry when nothing.
  struct WholeFileWrites {
    std::map<int64_t, int> open;  // segment number -> its files open for writing
    uint64_t begun = 0;           // opens so far: a copy that one overlapped is not kept
    bool on_mount = false;        // copied whole to the mount: later segments are copied on their own
  };
  // Files that went to the mount are known as such for the last
  // kOnMountKept of them.
  static constexpr std::size_t kOnMountKept = 4096;
  std::mutex writes_mu_;  // guards writes_ and on_mount_order_; markers change under it
  std::map<std::string, WholeFileWrites> writes_;  // by file id
  std::deque<std::string> on_mount_order_;         // file ids with on_mount, oldest first

  PackageDeletions deletions_;

  std::mutex jobs_mu_;  // job removals and the renames that finish copies
  std::mutex seg_copy_mu_;
  std::condition_variable seg_copy_cv_;
  std::set<std::string> seg_copying_;  // guarded by seg_copy_mu_: segments being copied

  // Jobs to run again, by job name: when, and the back-off that led there.
  struct Due {
    std::chrono::steady_clock::time_point at;
    std::chrono::milliseconds wait{0};
    int tries = 0;
  };
  std::mutex recopy_mu_;
  std::condition_variable_any recopy_cv_;
  std::optional<S3RecopyOptions> recopy_options_;  // guarded by recopy_mu_; set once the thread runs
  std::map<std::string, Due> due_;                 // guarded by recopy_mu_
  uint64_t due_changes_ = 0;                       // guarded by recopy_mu_
  std::string running_;                            // guarded by recopy_mu_: the job the thread runs
  std::jthread recopy_;                            // last: stopped and joined before the rest goes
};

// The name of the copy job of key (a segment id, or a whole file's id) in
// the cache root, and of its copy's temporary object beside the object on
// the mount: ".s3copy.<key>", a long key cut and told apart by a hash.
std::string S3CopyName(std::string_view key);

// Copies everything from src to dst through a read buffer and a write buffer
// of the given sizes; dst_name names the destination in errors. Success only
// when every byte read was written, the destination holds as many bytes as the
// source, was flushed to its storage (fsync) and closed without error (a
// mounted bucket may report a failed upload only then). Both descriptors are
// closed either way.
std::expected<void, Error> saveS3(UniqueFd src, UniqueFd dst, const std::string& dst_name, std::size_t read_buffer,
                                  std::size_t write_buffer);

}  // namespace node::service

#endif  // PALUN_NODE_SERVICE_S3_ENTRY_H
