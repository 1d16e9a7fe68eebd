// File-system ("fs") and network-share ("nas") storage entries: files stored
// in a folder tree under one mount folder.
//
//   storage mode       data folder (read and write)   storage path
//   0, segment files   mount/P/F                      P/F        one file per segment id
//   any other value    mount/P/D                      P/D/N      the file N
//
// with package id P, file id F, relative folder D and file name N of the file
// record. P, F and N must each be one path component, D a relative path that
// stays below the package folder; nothing is created, read or removed through
// a link planted below the mount, and no removal touches the mount itself.
//
// Thread-safety: every operation may run on any thread at once; the name,
// type, mount folder and total size never change after start-up, the reserve
// only during it. Deletion records are written by a thread the entry owns and joins, one
// record per package however many of its files go meanwhile.
#ifndef PALUN_NODE_SERVICE_FS_ENTRY_H
#define PALUN_NODE_SERVICE_FS_ENTRY_H

#include <cstdint>
#include <memory>
#include <string>

#include "node/service/background.h"
#include "node/service/storage.h"

namespace node::service {

// The checked parts of a file record that an entry joins into paths.
struct FileNames {
  std::string package_id;  // P
  std::string file_id;     // F
  std::string name;        // N
  std::string dir;         // D cleaned, "" for none
};

// Checks P and F, and in whole-file mode (any mode but segments) N and D (D
// without control characters as well).
std::expected<FileNames, Error> CheckFileNames(const FileInfo& file, bool whole_file);

class FileSystemEntry : public StorageEntry {
 public:
  FileSystemEntry(std::string name, std::string type, FileSystem fs)
      : name_(std::move(name)), type_(std::move(type)), fs_(std::move(fs)) {}

  std::expected<std::string, Error> BuildStoragePath(const FileInfo& file) const override;
  bool CanSave(uint64_t size) const override { return fs_.CanSave(size); }
  uint64_t FreeSize() const override { return fs_.FreeSize(); }
  const std::string& Name() const override { return name_; }
  // The mount folder and the data folder below it.
  std::expected<std::pair<std::string, std::string>, Error> ReadFolder(const FileInfo& file) const override;
  // Makes the data folder, and the mount folder first when it is gone.
  std::expected<std::string, Error> PrepareWritePath(const FileInfo& file) const override;
  // Removes mount/<url's storage path> with everything below it (gone already
  // is no failure), then, for a file record with a package id, the package
  // folder mount/P when it is left empty, and records the package's deletion
  // (with the 180-day purge) on a thread of its own. The file id takes no
  // part. Refused with nothing removed: a storage path that names the mount
  // or climbs out of it, a link on the way; a package id that is not one path
  // component is refused after the storage path went.
  std::expected<void, Error> RemoveFile(const StorageURL& url, const FileInfo& file) override;
  // The data folder below the mount.
  std::optional<std::pair<std::string, std::string>> WriteFolder(const FileInfo& file) const override;
  std::optional<Error> RootProblem() const override { return fs_.RootProblem(); }
  uint64_t TotalSize() const override { return fs_.TotalSize(); }
  const std::string& Type() const override { return type_; }
  // "<FSEntry(%s %s t:%d r:%d)>": name, mount folder, total and reserved bytes.
  std::string String() const override;

  const std::string& MountPath() const { return fs_.MountPath(); }
  uint64_t ReservedSize() const { return fs_.ReservedSize(); }
  void SetReservedSize(uint64_t size) { fs_.SetReservedSize(size); }
  std::expected<void, Error> Remove(std::string_view rel) const { return fs_.Remove(rel); }

  // Waits for the deletion records started so far.
  void WaitBackground() { deletions_.Wait(); }

 private:
  // The data folder relative to the mount, and the storage path.
  std::expected<std::pair<std::string, std::string>, Error> Layout(const FileInfo& file) const;

  const std::string name_;
  const std::string type_;
  FileSystem fs_;
  PackageDeletions deletions_;
};

// Creates the mount folder (and missing parents, bits 0700), takes the
// default reserve for reserved 0 and measures the mount; null when the folder
// cannot be created or measured.
std::shared_ptr<FileSystemEntry> NewFileSystemEntry(std::string name, std::string type, const std::string& mnt_path,
                                                    uint64_t reserved);

}  // namespace node::service

#endif  // PALUN_NODE_SERVICE_FS_ENTRY_H
