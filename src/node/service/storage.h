// Storage of the node: the entry interface shared by file-system, network-share
// and S3 entries, the node's ordered list of entries with the choice of an entry
// for a new upload, the size view of a directory, storage URLs and the segment
// index of a segment id.
//
// Thread-safety: StorageManage is filled during start-up and read-only
// afterwards except for its search position, which FindEntry updates
// atomically, so every read operation may run on any thread. FileSystem keeps
// no changing state but its reserved size (an atomic). Free functions are pure
// or read only the process-wide settings.
#ifndef PALUN_NODE_SERVICE_STORAGE_H
#define PALUN_NODE_SERVICE_STORAGE_H

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node/service/error.h"
#include "node/service/rooted.h"
#include "transfer/api/msg/task.h"

namespace node::service {

using transfer::api::msg::FileInfo;

// Storage modes of a file (FileInfo::StorageMode). Entries treat every value
// but kStorageModeSegments as whole-file mode, except where they say otherwise.
inline constexpr int kStorageModeSegments = 0;  // one file per segment id
inline constexpr int kStorageModeWholeFile = 1;  // one file bearing the file's name

// A storage URL taken apart: "%s://%s/%s/%s/%s" with the entry's type, the
// zone id, the node id, the entry's name and the storage path (which may hold "/").
struct StorageURL {
  std::string Scheme;
  std::string ZoneID;
  std::string NodeID;
  std::string StorageName;
  std::string FilePath;  // storage path within the entry, percent escapes decoded
};

inline const Error ErrInvalidStorageURL{"invalid storage url"};

// Bytes of an entry's write cache.
struct CacheSizes {
  uint64_t total = 0;
  uint64_t used = 0;
};

// One storage place of the node. Implementations are safe to call from several
// threads at once; ids and paths taken from a file record or a storage URL are
// checked, and no operation reads, writes or removes outside the entry's roots.
class StorageEntry {
 public:
  virtual ~StorageEntry() = default;

  // The file's storage path relative to the entry, as put in storage URLs.
  // Fails for ids or names that are not single path components.
  virtual std::expected<std::string, Error> BuildStoragePath(const FileInfo& file) const = 0;
  // True when a file of size bytes may be stored now.
  virtual bool CanSave(uint64_t size) const = 0;
  // Free bytes of the entry's storage, measured now.
  virtual uint64_t FreeSize() const = 0;
  // The entry's configuration section name.
  virtual const std::string& Name() const = 0;
  // Absolute directory where a download reads the file's data (ReadFolder's
  // parts joined); creates nothing.
  virtual std::expected<std::string, Error> PrepareReadPath(const FileInfo& file) const;
  // That directory as a root of the entry and the path below it, which reads
  // resolve from the root without following a link. None by default: an
  // entry that does not say where it reads serves no download.
  virtual std::expected<std::pair<std::string, std::string>, Error> ReadFolder(const FileInfo& file) const {
    (void)file;
    return std::unexpected(Error{"storage entry " + Name() + " has no read folder"});
  }
  // Absolute directory where an upload writes the file's data; exists afterwards.
  virtual std::expected<std::string, Error> PrepareWritePath(const FileInfo& file) const = 0;
  // Removes a stored file named by a parsed storage URL.
  virtual std::expected<void, Error> RemoveFile(const StorageURL& url, const FileInfo& file) = 0;
  // The folder an upload of the file writes into, as a root of the entry and
  // the path below it that PrepareWritePath creates ("" for the root itself);
  // none for an entry that creates no folders per file.
  virtual std::optional<std::pair<std::string, std::string>> WriteFolder(const FileInfo& file) const {
    (void)file;
    return std::nullopt;
  }
  // Why a root of the entry cannot be used (missing, not a folder, its file
  // system gone), naming it; none when every root is a readable folder.
  virtual std::optional<Error> RootProblem() const { return std::nullopt; }
  // Total bytes of the entry's storage.
  virtual uint64_t TotalSize() const = 0;
  // "fs", "nas" or "s3".
  virtual const std::string& Type() const = 0;
  // Printable form for log lines.
  virtual std::string String() const = 0;

  // False when a download's read path need not exist before its task starts
  // (a bucket mount).
  virtual bool ReadPathMustExist() const { return true; }

  // An entry with a write cache in front of its store takes an upload's
  // segments into the cache, records each once its first bytes have arrived
  // and copies it on once it has finished. The defaults suit entries that
  // store in place: no cache, nothing to record or copy.
  //
  // True when finished upload segments are to be copied on by SegmentUploadOK.
  virtual bool CachesUploads() const { return false; }
  // Records the cache copy of an upload's segment.
  virtual std::expected<void, Error> AddRecord(const FileInfo& file, std::string_view seg_id) {
    (void)file;
    (void)seg_id;
    return {};
  }
  // An upload's segment file is open for writing (begins) until it is
  // closed (ends), once per open file; the engine writes its bytes only
  // between the two.
  virtual void SegmentWriteBegins(const FileInfo& file, std::string_view seg_id) {
    (void)file;
    (void)seg_id;
  }
  virtual void SegmentWriteEnds(const FileInfo& file, std::string_view seg_id) {
    (void)file;
    (void)seg_id;
  }
  // Copies a finished upload segment from the cache to the store; an error
  // means it did not reach the store.
  virtual std::expected<void, Error> SegmentUploadOK(std::string_view seg_id, const FileInfo& file) {
    (void)seg_id;
    (void)file;
    return {};
  }
  // The write cache's sizes; none without a cache.
  virtual std::optional<CacheSizes> WriteCacheSizes() const { return std::nullopt; }
};

// The node's ordered list of entries. AddEntry belongs to start-up only; every
// other operation may run on any thread.
class StorageManage {
 public:
  // Appends the entry; a null entry is ignored.
  void AddEntry(std::shared_ptr<StorageEntry> entry);
  // First fit starting at the entry that took the last upload: the first entry
  // from there on, wrapping at the end, that can save size bytes; the search
  // then stays on it. Null when none can (the search position is unchanged).
  std::shared_ptr<StorageEntry> FindEntry(uint64_t size);
  // The first entry whose name equals name byte for byte, or null.
  std::shared_ptr<StorageEntry> GetEntry(std::string_view name) const;
  const std::vector<std::shared_ptr<StorageEntry>>& Entries() const { return entries_; }
  bool Empty() const { return entries_.empty(); }

 private:
  std::vector<std::shared_ptr<StorageEntry>> entries_;  // fixed after start-up
  std::atomic<int64_t> cur_{0};                           // where the next search starts
};

// The node's one list, empty until start-up fills it.
StorageManage& StorageMng();

// Size view of one directory. Total size is measured once at creation, free
// size at every call.
class FileSystem {
 public:
  FileSystem(std::string mnt_path, uint64_t total_size, uint64_t reserved_size)
      : mnt_path_(std::move(mnt_path)), total_size_(total_size), reserved_size_(reserved_size) {}
  FileSystem(const FileSystem& other)
      : mnt_path_(other.mnt_path_), total_size_(other.total_size_), reserved_size_(other.ReservedSize()) {}

  const std::string& MountPath() const { return mnt_path_; }
  uint64_t TotalSize() const { return total_size_; }
  uint64_t ReservedSize() const { return reserved_size_.load(); }
  void SetReservedSize(uint64_t size) { reserved_size_.store(size); }
  // Bytes available to unprivileged users now; 0 when they cannot be read.
  // A mount path that is gone is measured where it would be made again: on
  // the folder above it, when that exists.
  uint64_t FreeSize() const;
  // Why the mount path cannot be used, naming it; none when it is a folder
  // whose file system answers.
  std::optional<Error> RootProblem() const;
  // Free size at least size + reserved size; a sum beyond 64 bits never fits.
  bool CanSave(uint64_t size) const;
  // Removes one file, link or empty folder at rel below the mount path (the
  // mount path itself never).
  std::expected<void, Error> Remove(std::string_view rel) const;

 private:
  std::string mnt_path_;
  uint64_t total_size_;
  std::atomic<uint64_t> reserved_size_;
};

// The size view of path, or none when its file-system statistics cannot be read.
std::optional<FileSystem> NewFileSystem(const std::string& path, uint64_t reserved);

// An upload's hold on the folder its data goes into, from task creation to
// the task's end. While one upload holds a folder, no other removes it; the
// last hold on a folder to go removes the folders the entry's write path
// makes for the file (deepest first, never a root, never one another upload
// holds) when they are empty, so a task that stored nothing leaves no folder
// behind, as a file deletion would. Thread-safe: holds are counted under one
// process-wide lock, taken also while folders are made and removed.
class WriteFolderHold {
 public:
  ~WriteFolderHold();
  WriteFolderHold(const WriteFolderHold&) = delete;
  WriteFolderHold& operator=(const WriteFolderHold&) = delete;
  // The absolute folder PrepareWritePath gave.
  const std::string& Path() const { return path_; }

 private:
  friend std::expected<std::unique_ptr<WriteFolderHold>, Error> HoldWriteFolder(std::shared_ptr<StorageEntry>,
                                                                                const FileInfo&);
  WriteFolderHold(std::shared_ptr<StorageEntry> entry, FileInfo file, std::string path);

  std::shared_ptr<StorageEntry> entry_;
  FileInfo file_;
  std::string path_;
};

// A download's read folder, opened from the entry's root without following a
// link, and a path naming that very folder for the engine's storage: names
// joined to it resolve within the folder opened, so no part of the path can be
// swapped for a link while the task serves. Valid while the pin lives.
struct ReadFolderPin {
  UniqueFd dir;
  std::string path;
};

// Pins the entry's read folder of the file. An error names the folder and why
// (a symbolic link on the way is refused); *missing (when given) tells whether
// a part of the path does not exist.
std::expected<ReadFolderPin, Error> PinReadFolder(const StorageEntry& entry, const FileInfo& file,
                                                  bool* missing = nullptr);

// PrepareWritePath of the entry for the file, held until the hold goes.
std::expected<std::unique_ptr<WriteFolderHold>, Error> HoldWriteFolder(std::shared_ptr<StorageEntry> entry,
                                                                       const FileInfo& file);

// "<type>://<zone id>/<node id>/<entry name>/<storage path>". Characters that
// would change how the text parses back ("%", "?", "#", control characters,
// and "/" inside the ids and the name) are percent-escaped, so that
// ParseStorageURL gives back exactly what went in; plain names are unchanged.
std::expected<std::string, Error> generateStorageUrl(std::string_view zone_id, std::string_view node_id,
                                                     const StorageEntry& entry, const FileInfo& file);

// Parses scheme "://" authority and path, splits the path into node id, entry
// name and storage path and decodes percent escapes in each. Errors: the URL parse
// error ("parse \"<text>\": ..."), or ErrInvalidStorageURL when the path has
// fewer than three "/"-separated parts after the authority.
std::expected<StorageURL, Error> ParseStorageURL(std::string_view text);

// The entry of StorageMng named in a storage URL; null without error when no
// entry has that name; the parse error otherwise.
std::expected<std::shared_ptr<StorageEntry>, Error> findStorageEntryByUrl(std::string_view text);

// Index of a segment within its file: the number after the one "-" of the
// segment id minus the file's SegStartNo; may be negative or beyond NumSegs.
// Errors: "Invalid seg id: %s" unless the id has exactly one "-", or the
// decimal parser's error for the number.
std::expected<int64_t, Error> GetSegmentIndex(std::string_view seg_id, const FileInfo& file);

// Expected bytes of the segment at index: 0 outside 0..NumSegs-1, SegAvgSize
// before the last, the rest of the file's size for the last (0 when the file
// is smaller than the segments before it).
uint64_t SegmentSize(int64_t index, const FileInfo& file);

// The text with its characters (UTF-8 code points) in reverse order; a byte
// that is no part of a valid UTF-8 sequence counts as one character.
std::string ReverseString(std::string_view text);

}  // namespace node::service

#endif  // PALUN_NODE_SERVICE_STORAGE_H
