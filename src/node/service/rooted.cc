/*
 * Gives access to paths below a storage root without leaving it. CleanRelPath first turns a
 * requested path into plain components that cannot climb above the root. OpenDirs then opens them
 * one at a time with openat against the descriptor of the folder before, refusing links.
 * OpenParent builds on this to yield a held parent descriptor and a last name, and the open,
 * exists and remove operations act on that name with *at calls. RemoveTree empties folders through
 * descriptors, never through joined path strings.
 */
#include "node/service/rooted.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "utils/log/log.h"

namespace node::service {
namespace {

// O_DIRECTORY makes anything that is not a folder fail to open, and O_NOFOLLOW makes a link fail
// instead of being followed.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Called only after an open has failed, to choose the message; the entry itself is examined and
// never followed.
bool IsLink(int dirfd, const std::string& name) {
  struct stat st {};
  return fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Expects a cleaned path with no empty parts: "a/b/c" gives {"a","b","c"} and "" gives nothing.
// The views point into clean, which must outlive them.
std::vector<std::string_view> Parts(std::string_view clean) {
  std::vector<std::string_view> out;
  while (!clean.empty()) {
    auto pos = clean.find('/');
    out.push_back(clean.substr(0, pos));
    if (pos == std::string_view::npos) break;
    clean.remove_prefix(pos + 1);
  }
  return out;
}

// Opens the folder root/parts[0]/.../parts[n-1], each step refusing a link;
// with create, missing folders are made with mode.
std::expected<UniqueFd, Error> OpenDirs(const std::string& root, const std::vector<std::string_view>& parts,
                                        size_t n, bool create, mode_t mode, int* failed_errno = nullptr) {
  // The root is opened following links, since it comes from the configuration; only the components
  // below it are refused as links.
  UniqueFd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() < 0) {
    if (failed_errno != nullptr) *failed_errno = errno;
    return std::unexpected(SysError(root, errno));
  }
  std::string at = root;
  // n may stop short of parts.size(), which is how OpenParent opens everything but the last name.
  for (size_t i = 0; i < n; ++i) {
    const std::string name(parts[i]);
    at += "/" + name;
    int fd = openat(dir.Get(), name.c_str(), kDirFlags);
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST means someone else made the folder in between; reopening it still applies the link
      // and folder checks.
      if (mkdirat(dir.Get(), name.c_str(), mode) != 0 && errno != EEXIST) {
        return std::unexpected(SysError(at, errno));
      }
      fd = openat(dir.Get(), name.c_str(), kDirFlags);
    }
    if (fd < 0) {
      // errno is saved first because IsLink's fstatat may overwrite it.
      const int err = errno;
      if (failed_errno != nullptr) *failed_errno = err;
      if (IsLink(dir.Get(), name)) return std::unexpected(Error{at + ": is a symbolic link, not followed"});
      return std::unexpected(SysError(at, err));
    }
    // Move assignment closes the previous folder, so at most one descriptor of the walk stays
    // open.
    dir = UniqueFd(fd);
  }
  return dir;
}

struct Below {
  UniqueFd parent;
  std::string name;  // last component
  std::string path;  // root/rel, for errors
};

// The parent folder of root/rel and the last name, for a rel that names
// something strictly below root. A missing parent gives ENOENT through missing.
std::expected<Below, Error> OpenParent(const std::string& root, std::string_view rel, bool* missing) {
  auto clean = CleanRelPath("path", rel);
  if (!clean) return std::unexpected(clean.error());
  // An empty cleaned path names the root, which has no parent and no last name, so every caller of
  // OpenParent refuses it.
  if (clean->empty()) return std::unexpected(Error{fmt::format("{}: refusing to touch the storage root", root)});
  auto parts = Parts(*clean);
  const std::string path = JoinPath(root, *clean);
  int err = 0;
  // parts is not empty here, so size() - 1 cannot wrap; for "a/b/c" this opens root/a/b and leaves
  // the name "c".
  auto dir = OpenDirs(root, parts, parts.size() - 1, false, 0, &err);
  if (!dir) {
    if (missing != nullptr && err == ENOENT) {
      *missing = true;
      // The Below returned here holds no descriptor (-1); callers must test *missing before using
      // parent.
      return Below{UniqueFd(), std::string(parts.back()), path};
    }
    return std::unexpected(dir.error());
  }
  return Below{std::move(*dir), std::string(parts.back()), path};
}

// Removes the folder name of dirfd with everything in it; links are unlinked,
// never followed.
std::expected<void, Error> RemoveTree(int dirfd, const std::string& name, const std::string& path) {
  // Each pass empties the folder and then tries to remove it; a folder that keeps filling gives up
  // after three passes.
  for (int pass = 0; pass < 3; ++pass) {
    int fd = openat(dirfd, name.c_str(), kDirFlags);
    if (fd < 0) {
      if (errno == ENOENT) return {};
      return std::unexpected(SysError(path, errno));
    }
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
      const int err = errno;
      close(fd);
      return std::unexpected(SysError(path, err));
    }
    std::expected<void, Error> result;
    while (result) {
      // readdir returns null both at the end and on error, so errno is cleared first to tell the
      // two apart.
      errno = 0;
      dirent* e = readdir(d);
      if (e == nullptr) {
        if (errno != 0) result = std::unexpected(SysError(path, errno));
        break;
      }
      const std::string child = e->d_name;
      if (child == "." || child == "..") continue;
      // Plain unlink removes files and links, a link to a folder included, without following them;
      // only a real folder fails with EISDIR and is emptied by recursion through fd.
      if (unlinkat(fd, child.c_str(), 0) == 0 || errno == ENOENT) continue;
      if (errno == EISDIR) {
        result = RemoveTree(fd, child, path + "/" + child);
      } else {
        result = std::unexpected(SysError(path + "/" + child, errno));
      }
    }
    // closedir also closes fd, which fdopendir took over.
    closedir(d);
    if (!result) return result;
    if (unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
    // POSIX allows either ENOTEMPTY or EEXIST for a folder that still has entries.
    if (errno != ENOTEMPTY && errno != EEXIST) return std::unexpected(SysError(path, errno));
    // Something arrived while the folder was emptied: another pass.
  }
  return std::unexpected(SysError(path, ENOTEMPTY));
}

}  // namespace

bool MakeRootDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  // The search starts at 1 so an absolute path does not try to make "": "/srv/a/b" makes "/srv",
  // "/srv/a" and "/srv/a/b" in turn.
  for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    const std::string prefix = path.substr(0, pos);
    // EEXIST is accepted even when a file holds the name; the final stat decides whether path is a
    // folder.
    if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return false;
    if (pos == std::string::npos) break;
  }
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::expected<bool, Error> RemakeRootDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  // stat follows links, so a root that is a link to an existing folder counts as present.
  if (stat(path.c_str(), &st) == 0) return false;
  if (errno != ENOENT) return std::unexpected(SysError("storage root " + path, errno));
  // Only the root itself: a folder above it that is gone too is no place the
  // configuration meant.
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(SysError("storage root " + path, errno));
  return true;
}

std::expected<void, Error> CheckName(std::string_view what, std::string_view name) {
  std::string_view why;
  if (name.empty()) {
    why = "empty";
  } else if (name == "." || name == "..") {
    why = "not a name";
  } else if (name.size() > kMaxNameBytes) {
    return std::unexpected(Error{fmt::format("invalid {}: longer than {} bytes", what, kMaxNameBytes)});
  } else if (name.find('/') != std::string_view::npos) {
    why = "holds \"/\"";
  } else if (name.find('\0') != std::string_view::npos) {
    why = "holds NUL";
  } else if (utils::log::HasControlChars(name)) {
    // It would reach file names, the engine's transfer names and log lines.
    why = "holds a control character";
  } else {
    return {};
  }
  return std::unexpected(Error{fmt::format("invalid {} {:?}: {}", what, name, why)});
}

// Worked example: "a/./b//../c" keeps a, then b, drops b at "..", then keeps c, giving "a/c".
// "a/.." gives "", the start itself, and "../x" or "a/../.." is refused.
std::expected<std::string, Error> CleanRelPath(std::string_view what, std::string_view path) {
  auto bad = [&](std::string_view why) {
    return std::unexpected(Error{fmt::format("invalid {}: {}", what, why)});
  };
  if (path.size() > kMaxRelPathBytes) return bad(fmt::format("longer than {} bytes", kMaxRelPathBytes));
  if (path.find('\0') != std::string_view::npos) return bad("holds NUL");
  // Callers that accept a leading "/" pass the path through StripLeadingSlashes first.
  if (path.starts_with('/')) return bad(fmt::format("{:?} is absolute", path));
  std::vector<std::string_view> kept;
  std::string_view rest = path;
  while (true) {
    auto pos = rest.find('/');
    std::string_view part = rest.substr(0, pos);
    // The part length is checked before ".." is applied, so an overlong part is refused even if a
    // later ".." would drop it.
    if (part.size() > kMaxNameBytes) return bad(fmt::format("a part is longer than {} bytes", kMaxNameBytes));
    if (part == "..") {
      if (kept.empty()) return bad(fmt::format("{:?} climbs out of its root", path));
      kept.pop_back();
    } else if (!part.empty() && part != ".") {
      kept.push_back(part);
    }
    if (pos == std::string_view::npos) break;
    rest.remove_prefix(pos + 1);
  }
  std::string out;
  for (auto p : kept) {
    if (!out.empty()) out.push_back('/');
    out.append(p);
  }
  return out;
}

std::string_view StripLeadingSlashes(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

std::string JoinPath(std::string_view root, std::string_view rel) {
  if (rel.empty()) return std::string(root);
  // A root that ends in "/" gets no second slash: "/" with "a" gives "/a".
  if (root.ends_with('/')) return fmt::format("{}{}", root, rel);
  return fmt::format("{}/{}", root, rel);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without the self check, moving into itself would close fd_ and then keep the closed number.
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = o.Release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) close(fd_);
}

std::expected<std::string, Error> MakeDirsUnder(const std::string& root, std::string_view rel, mode_t mode) {
  auto clean = CleanRelPath("path", rel);
  if (!clean) return std::unexpected(clean.error());
  auto parts = Parts(*clean);
  // Every part is created as needed, and the walk still refuses a link or file on the way.
  auto dir = OpenDirs(root, parts, parts.size(), true, mode);
  if (!dir) return std::unexpected(dir.error());
  return JoinPath(root, *clean);
}

std::expected<UniqueFd, Error> OpenUnder(const std::string& root, std::string_view rel, int flags, mode_t mode) {
  auto below = OpenParent(root, rel, nullptr);
  if (!below) return std::unexpected(below.error());
  // O_NOFOLLOW makes a link in the last place fail, and IsLink then turns that failure into a
  // clearer message; with O_CREAT a missing last name is created in the held parent.
  int fd = openat(below->parent.Get(), below->name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    const int err = errno;
    if (IsLink(below->parent.Get(), below->name)) {
      return std::unexpected(Error{below->path + ": is a symbolic link, not followed"});
    }
    return std::unexpected(SysError(below->path, err));
  }
  return UniqueFd(fd);
}

std::expected<UniqueFd, Error> OpenFileUnder(const std::string& root, std::string_view rel, int flags,
                                             mode_t mode) {
  // O_NONBLOCK keeps a FIFO from holding the open until a writer comes, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  auto fd = OpenUnder(root, rel, flags | O_NONBLOCK | O_NOCTTY, mode);
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0) return std::unexpected(SysError(JoinPath(root, rel), errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error{JoinPath(root, rel) + ": not a regular file"});
  const int fl = ::fcntl(fd->Get(), F_GETFL);
  // O_NONBLOCK is cleared again once the file is known to be regular, so later reads and writes
  // wait as usual.
  if (fl < 0 || ::fcntl(fd->Get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
    return std::unexpected(SysError(JoinPath(root, rel), errno));
  }
  return fd;
}

std::expected<UniqueFd, Error> OpenDirUnder(const std::string& root, std::string_view rel, bool* missing) {
  if (missing != nullptr) *missing = false;
  auto clean = CleanRelPath("path", rel);
  if (!clean) return std::unexpected(clean.error());
  // An empty rel gives no parts, so the root itself is opened.
  auto parts = Parts(*clean);
  int err = 0;
  auto dir = OpenDirs(root, parts, parts.size(), false, 0, &err);
  // Only a failure with ENOENT counts as missing; any other failure leaves it false.
  if (missing != nullptr) *missing = !dir && err == ENOENT;
  return dir;
}

std::expected<std::string, Error> PinnedDirPath(int fd) {
  std::string path = fmt::format("/proc/self/fd/{}", fd);
  struct stat held {}, named {};
  if (fstat(fd, &held) != 0) return std::unexpected(SysError(path, errno));
  if (stat(path.c_str(), &named) != 0) return std::unexpected(SysError(path, errno));
  // The descriptor's device and inode must match what the /proc name resolves to; without /proc
  // the stat fails or names something else.
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    return std::unexpected(Error{path + ": does not name the folder held (is /proc mounted?)"});
  }
  return path;
}

std::expected<bool, Error> ExistsUnder(const std::string& root, std::string_view rel) {
  bool missing = false;
  auto below = OpenParent(root, rel, &missing);
  if (!below) return std::unexpected(below.error());
  if (missing) return false;
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW makes a dangling link count as existing.
  if (fstatat(below->parent.Get(), below->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(SysError(below->path, errno));
}

std::expected<void, Error> RemoveAllUnder(const std::string& root, std::string_view rel) {
  bool missing = false;
  auto below = OpenParent(root, rel, &missing);
  if (!below) return std::unexpected(below.error());
  if (missing) return {};
  const int parent = below->parent.Get();
  // A plain unlink is tried first; only a real folder, which fails with EISDIR, goes to
  // RemoveTree.
  if (unlinkat(parent, below->name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR) return std::unexpected(SysError(below->path, errno));
  return RemoveTree(parent, below->name, below->path);
}

std::expected<void, Error> RemoveOneUnder(const std::string& root, std::string_view rel) {
  // A missing parent or name is a failure here, unlike RemoveAllUnder.
  auto below = OpenParent(root, rel, nullptr);
  if (!below) return std::unexpected(below.error());
  const int parent = below->parent.Get();
  if (unlinkat(parent, below->name.c_str(), 0) == 0) return {};
  if (errno == EISDIR && unlinkat(parent, below->name.c_str(), AT_REMOVEDIR) == 0) return {};
  return std::unexpected(SysError(below->path, errno));
}

std::expected<bool, Error> RemoveDirIfEmptyUnder(const std::string& root, std::string_view rel) {
  bool missing = false;
  auto below = OpenParent(root, rel, &missing);
  if (!below) return std::unexpected(below.error());
  if (missing) return false;
  if (unlinkat(below->parent.Get(), below->name.c_str(), AT_REMOVEDIR) == 0) return true;
  // ENOTDIR means a non-folder holds the name; it is left in place and reported as not removed.
  if (errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST || errno == ENOTDIR) return false;
  return std::unexpected(SysError(below->path, errno));
}

}  // namespace node::service
