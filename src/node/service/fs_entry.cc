/*
 * Maps a file record to folders and paths under a storage entry's mount folder, and creates and
 * removes them there. CheckFileNames checks the record's parts, and Layout joins them into a pair
 * relative to the mount: the data folder and the storage path. BuildStoragePath, ReadFolder,
 * PrepareWritePath and WriteFolder each use one side of that pair, so every path they hand out has
 * passed the same checks. RemoveFile works from a storage URL instead, then tidies the package
 * folder and queues the package's deletion record.
 */
#include "node/service/fs_entry.h"

#include <fmt/format.h>

#include "node/models/models.h"
#include "node/service/rooted.h"
#include "node/service/settings.h"
#include "utils/log/log.h"

namespace node::service {
namespace {

// Bits for the mount folder and its missing parents, made by NewFileSystemEntry and made again by
// PrepareWritePath when the mount is gone.
constexpr mode_t kRootMode = 0700;
// Bits for the package and data folders made below the mount before a write.
constexpr mode_t kDataDirMode = 0775;

}  // namespace

// P and F are checked in both modes; in segment mode N and D stay empty, so only whole-file
// layouts may join them. Leading slashes are stripped before the path is cleaned, so "/a/b" and
// "a/b" give the same D.
std::expected<FileNames, Error> CheckFileNames(const FileInfo& file, bool whole_file) {
  if (auto r = CheckName("package id", file.PackageId); !r) return std::unexpected(r.error());
  if (auto r = CheckName("file id", file.Id); !r) return std::unexpected(r.error());
  FileNames out{file.PackageId, file.Id, {}, {}};
  if (whole_file) {
    if (auto r = CheckName("file name", file.Name); !r) return std::unexpected(r.error());
    if (utils::log::HasControlChars(file.Path)) {
      return std::unexpected(Error{"invalid file path: holds a control character"});
    }
    auto dir = CleanRelPath("file path", StripLeadingSlashes(file.Path));
    if (!dir) return std::unexpected(dir.error());
    out.name = file.Name;
    out.dir = std::move(*dir);
  }
  return out;
}

std::expected<std::pair<std::string, std::string>, Error> FileSystemEntry::Layout(const FileInfo& file) const {
  // Any storage mode but segments is whole-file: P "p", D "d", N "n" gives ("p/d", "p/d/n"), while
  // segment mode gives ("p/f", "p/f") from P and F alone.
  const bool whole = file.StorageMode != kStorageModeSegments;
  auto names = CheckFileNames(file, whole);
  if (!names) return std::unexpected(names.error());
  if (!whole) {
    std::string rel = JoinPath(names->package_id, names->file_id);
    return std::pair{rel, rel};
  }
  std::string dir = JoinPath(names->package_id, names->dir);
  std::string path = JoinPath(dir, names->name);
  return std::pair{std::move(dir), std::move(path)};
}

std::expected<std::string, Error> FileSystemEntry::BuildStoragePath(const FileInfo& file) const {
  auto layout = Layout(file);
  if (!layout) return std::unexpected(layout.error());
  return layout->second;
}

std::expected<std::pair<std::string, std::string>, Error> FileSystemEntry::ReadFolder(const FileInfo& file) const {
  auto layout = Layout(file);
  if (!layout) return std::unexpected(layout.error());
  return std::pair{MountPath(), std::move(layout->first)};
}

std::expected<std::string, Error> FileSystemEntry::PrepareWritePath(const FileInfo& file) const {
  auto layout = Layout(file);
  if (!layout) return std::unexpected(layout.error());
  // Layout runs first, so a record with bad names is refused before anything is made on disk; a
  // true result means the mount folder had to be made again.
  auto remade = RemakeRootDirs(MountPath(), kRootMode);
  if (!remade) return std::unexpected(remade.error());
  if (*remade) utils::log::Warningf("{} storage root {} was gone: made again", name_, MountPath());
  return MakeDirsUnder(MountPath(), layout->first, kDataDirMode);
}

std::optional<std::pair<std::string, std::string>> FileSystemEntry::WriteFolder(const FileInfo& file) const {
  // Uploads write where downloads read.
  auto folder = ReadFolder(file);
  // Any layout error is dropped here, so a caller only learns that there is no folder.
  if (!folder) return std::nullopt;
  return std::move(*folder);
}

std::expected<void, Error> FileSystemEntry::RemoveFile(const StorageURL& url, const FileInfo& file) {
  // The storage path alone names what goes (checked to stay below the mount);
  // the package id only leads to the package folder step.
  if (auto r = RemoveAllUnder(MountPath(), StripLeadingSlashes(url.FilePath)); !r) return r;
  // Without a package id the call ends once the storage path is gone. With one, the id is checked
  // only now, after the removal.
  if (file.PackageId.empty()) return {};
  if (auto r = CheckName("package id", file.PackageId); !r) return r;
  if (auto r = RemoveDirIfEmptyUnder(MountPath(), file.PackageId); !r) return std::unexpected(r.error());
  // The deletion is recorded only after the package-folder step returns without error; an error
  // there leaves the file removed but unrecorded.
  deletions_.Add(file.PackageId);
  return {};
}

std::string FileSystemEntry::String() const {
  return fmt::format("<FSEntry({} {} t:{} r:{})>", name_, MountPath(), TotalSize(), ReservedSize());
}

std::shared_ptr<FileSystemEntry> NewFileSystemEntry(std::string name, std::string type, const std::string& mnt_path,
                                                    uint64_t reserved) {
  // Failing to make the mount folder and failing to measure it both give null, so the caller
  // cannot tell them apart.
  if (!MakeRootDirs(mnt_path, kRootMode)) return nullptr;
  // Here 0 means no reserve was chosen, not a zero reserve.
  if (reserved == 0) reserved = DefaultReservedSize();
  auto fs = NewFileSystem(mnt_path, reserved);
  if (!fs) return nullptr;
  return std::make_shared<FileSystemEntry>(std::move(name), std::move(type), std::move(*fs));
}

}  // namespace node::service
