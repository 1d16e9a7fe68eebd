// Paths under a storage root. Names from requests and peers (package, file and
// segment ids, file names, relative folders, storage paths) are checked here
// before they meet the file system, and every operation walks from the root
// one component at a time without following a symbolic link below it, so
// nothing outside the root is read, written or removed, whatever was planted.
//
// The root itself comes from the configuration and is trusted as given. All
// functions are thread-safe; they keep no state.
#ifndef PALUN_NODE_SERVICE_ROOTED_H
#define PALUN_NODE_SERVICE_ROOTED_H

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "node/service/error.h"

namespace node::service {

inline constexpr size_t kMaxNameBytes = 255;
inline constexpr size_t kMaxRelPathBytes = 4095;

// Creates a root folder named by the configuration, with its missing parents,
// each new one with mode (subject to the umask); existing folders stay as
// they are and links are followed, the configuration being trusted. True
// when path is a folder afterwards.
bool MakeRootDirs(const std::string& path, mode_t mode);

// Makes a root folder that is gone (removed, or its mount taken away with
// it) again, with mode, in the folder above it, which must exist: true when
// it was made again, false when it was there; the error names the root.
std::expected<bool, Error> RemakeRootDirs(const std::string& path, mode_t mode);

// One path component: not empty, not "." or "..", no "/", no NUL and no other
// control character (C0, DEL, C1 as UTF-8), at most 255 bytes. what names the
// value in the error, e.g. "package id".
std::expected<void, Error> CheckName(std::string_view what, std::string_view name);

// A relative path cleaned: empty parts and "." dropped, ".." taking back the
// part before it. Refused: a path that climbs above its start, an absolute
// path, a part with NUL or longer than 255 bytes, a text over 4095 bytes.
// "" names the start itself.
std::expected<std::string, Error> CleanRelPath(std::string_view what, std::string_view path);

// path without its leading "/"s: paths from requests are joined to a root or a
// mount, so a leading "/" only anchors them there.
std::string_view StripLeadingSlashes(std::string_view path);

// root + "/" + rel, or root alone for an empty rel.
std::string JoinPath(std::string_view root, std::string_view rel);

// A file descriptor closed when the holder goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int Get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Creates root/rel and its missing parents with mode (subject to the umask);
// existing folders stay as they are. rel is cleaned first; a symbolic link or
// a file on the way is an error. Returns the absolute folder path.
std::expected<std::string, Error> MakeDirsUnder(const std::string& root, std::string_view rel, mode_t mode);

// Opens root/rel with flags (and mode when creating), never following a link:
// the folders on the way must exist and be real folders, the last component
// must not be a link. rel must name something below root.
std::expected<UniqueFd, Error> OpenUnder(const std::string& root, std::string_view rel, int flags, mode_t mode = 0);

// OpenUnder for a data file: opened without waiting (a FIFO would block the
// open until a writer came) and refused unless it is a regular file, before
// a byte of it is read or written.
std::expected<UniqueFd, Error> OpenFileUnder(const std::string& root, std::string_view rel, int flags,
                                             mode_t mode = 0);

// Opens the folder root/rel ("" for root itself) for reading, never following
// a link: every folder on the way, the last included, must be a real folder.
// When given, *missing tells whether the failure was a part that does not exist.
std::expected<UniqueFd, Error> OpenDirUnder(const std::string& root, std::string_view rel, bool* missing = nullptr);

// A path that names the very folder fd holds ("/proc/self/fd/N"), whatever
// becomes of the names that led to it: a name joined to it resolves within
// that folder. Refused when the process cannot name its descriptors so.
std::expected<std::string, Error> PinnedDirPath(int fd);

// Whether root/rel exists (a link counts as itself, never its target).
std::expected<bool, Error> ExistsUnder(const std::string& root, std::string_view rel);

// Removes root/rel with everything below it; a path that does not exist is
// no failure. Links are removed as links. rel must name something below root:
// the root itself is never removed.
std::expected<void, Error> RemoveAllUnder(const std::string& root, std::string_view rel);

// Removes the one file, link or empty folder root/rel.
std::expected<void, Error> RemoveOneUnder(const std::string& root, std::string_view rel);

// Removes the folder root/rel when it has no entries, in one step, so that an
// entry arriving meanwhile is never removed with it. Returns whether it was
// removed; a folder with entries or a missing one is no failure, and rel must
// name something below root.
std::expected<bool, Error> RemoveDirIfEmptyUnder(const std::string& root, std::string_view rel);

}  // namespace node::service

#endif  // PALUN_NODE_SERVICE_ROOTED_H
