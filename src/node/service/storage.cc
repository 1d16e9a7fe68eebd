/*
 * Node storage: the list of storage entries and the choice among them, the size view of a mounted
 * directory, folder holds and pins for uploads and downloads, and storage URLs. StorageMng holds
 * one StorageManage filled at start-up; FindEntry hands out entries for new uploads round-robin
 * from the last entry used, and GetEntry finds one by the name parsed from a URL. Upload folders
 * are counted in a process-wide map under one mutex, which HoldWriteFolder and ~WriteFolderHold
 * share, so a folder is never removed while another upload holds it. generateStorageUrl and
 * ParseStorageURL are meant as inverses: escaping on one side is matched by splitting before
 * decoding on the other.
 */
#include "node/service/storage.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>

#include "node/service/rooted.h"
#include "transfer/service/segment.h"
#include "utils/log/escape.h"

namespace node::service {
namespace {

uint64_t MulSaturated(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  // A product beyond 64 bits saturates to the maximum, so a huge file system reads as "very large"
  // and never wraps to a small size.
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<uint64_t>::max() : out;
}

// Escapes what a URL parser would not hand back as written: the escape
// character itself, the query and fragment marks, control characters and,
// when slash is set, "/".
std::string Escape(std::string_view text, bool slash) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '%' || c == '?' || c == '#' || c < 0x20 || c == 0x7f || (slash && c == '/')) {
      // Example: with slash set, "a/b" becomes "a%2Fb"; a bare "%" becomes "%25" so that Unescape
      // returns it unchanged.
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::expected<std::string, std::string> Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // An escape needs two more characters after "%", so a "%" among the last two characters is
    // rejected.
    const bool whole = i + 2 < text.size();
    const int hi = whole ? HexValue(text[i + 1]) : -1;
    const int lo = whole ? HexValue(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      // The quoted text is up to three characters from the "%", clipped at the end of the input.
      return std::unexpected(fmt::format("invalid URL escape \"{}\"", text.substr(i, 3)));
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (unsigned char c : s) {
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Length of the UTF-8 sequence starting at text[i], or 1 for a byte that does
// not start a valid one.
size_t Utf8Length(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  // A lead byte decides the length: below 0x80 one byte, C2..DF two, E0..EF three, F0..F4 four;
  // 0x80..C1 and F5..FF start nothing valid. Example: "é" is C3 A9, giving 2.
  size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (n <= 1 || i + n > text.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 1;
  }
  // Overlong forms, surrogates and code points above U+10FFFF.
  unsigned char c1 = byte(i + 1);
  // These lead bytes limit the allowed range of the second byte; any other combination has already
  // passed the continuation-byte check.
  if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90)) {
    return 1;
  }
  return n;
}

}  // namespace

std::expected<std::string, Error> StorageEntry::PrepareReadPath(const FileInfo& file) const {
  auto folder = ReadFolder(file);
  if (!folder) return std::unexpected(folder.error());
  return JoinPath(folder->first, folder->second);
}

void StorageManage::AddEntry(std::shared_ptr<StorageEntry> entry) {
  if (entry) entries_.push_back(std::move(entry));
}

std::shared_ptr<StorageEntry> StorageManage::FindEntry(uint64_t size) {
  const auto n = static_cast<int64_t>(entries_.size());
  if (n == 0) return nullptr;
  // The index is reloaded on each call and reset to 0 when it is out of range, so a stale value
  // cannot index past the vector.
  int64_t cur = cur_.load();
  if (cur < 0 || cur >= n) cur = 0;
  // Each entry is tried at most once. Example: with 3 entries, cur at 2 and entry 2 full, entry 0
  // is tried next; if it fits, 0 is stored and returned.
  for (int64_t tried = 0; tried < n; ++tried) {
    if (entries_[cur]->CanSave(size)) {
      cur_.store(cur);
      return entries_[cur];
    }
    cur = (cur + 1) % n;
  }
  return nullptr;
}

std::shared_ptr<StorageEntry> StorageManage::GetEntry(std::string_view name) const {
  for (const auto& e : entries_) {
    if (e->Name() == name) return e;
  }
  return nullptr;
}

StorageManage& StorageMng() {
  static StorageManage mng;
  return mng;
}

uint64_t FileSystem::FreeSize() const {
  struct statvfs st {};
  if (statvfs(mnt_path_.c_str(), &st) != 0) {
    // Trailing slashes are dropped before the parent is taken. Example: "/data/store/" measures
    // "/data" when "/data/store" is gone, and "/x" measures "/". A path of only slashes becomes
    // empty and gives 0.
    const std::string_view path = std::string_view(mnt_path_).substr(0, mnt_path_.find_last_not_of('/') + 1);
    const auto slash = path.find_last_of('/');
    // Errors other than a missing path are not retried on the parent.
    if (errno != ENOENT || slash == std::string_view::npos) return 0;
    const std::string parent(slash == 0 ? "/" : path.substr(0, slash));
    if (statvfs(parent.c_str(), &st) != 0) return 0;
  }
  return MulSaturated(st.f_frsize, st.f_bavail);
}

std::optional<Error> FileSystem::RootProblem() const {
  struct stat st {};
  struct statvfs vst {};
  int err = 0;
  // The checks run in order, and the first failure's errno, or ENOTDIR, is the one reported.
  if (stat(mnt_path_.c_str(), &st) != 0) {
    err = errno;
  } else if (!S_ISDIR(st.st_mode)) {
    err = ENOTDIR;
  } else if (statvfs(mnt_path_.c_str(), &vst) != 0) {
    err = errno;
  } else {
    return std::nullopt;
  }
  return Error{fmt::format("storage root {}: {}", mnt_path_, std::error_code(err, std::system_category()).message())};
}

bool FileSystem::CanSave(uint64_t size) const {
  uint64_t need = 0;
  // If size plus the reserve would wrap, the save is refused instead of comparing a small wrapped
  // sum.
  if (__builtin_add_overflow(size, ReservedSize(), &need)) return false;
  return FreeSize() >= need;
}

std::expected<void, Error> FileSystem::Remove(std::string_view rel) const { return RemoveOneUnder(mnt_path_, rel); }

std::optional<FileSystem> NewFileSystem(const std::string& path, uint64_t reserved) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // Total size is frsize times all blocks, measured once; FreeSize uses only the blocks available
  // to unprivileged users.
  return FileSystem(path, MulSaturated(st.f_frsize, st.f_blocks), reserved);
}

namespace {

// Holds per write folder, and the lock under which folders are made, counted
// and removed.
struct WriteFolders {
  std::mutex mu;
  std::map<std::string, int> holds;  // guarded by mu
};

WriteFolders& Folders() {
  // The holder is allocated and never freed, so a hold destroyed while statics are torn down at
  // exit still finds the lock and the map.
  static WriteFolders* const folders = new WriteFolders();
  return *folders;
}

}  // namespace

WriteFolderHold::WriteFolderHold(std::shared_ptr<StorageEntry> entry, FileInfo file, std::string path)
    : entry_(std::move(entry)), file_(std::move(file)), path_(std::move(path)) {}

WriteFolderHold::~WriteFolderHold() {
  WriteFolders& f = Folders();
  std::lock_guard lock(f.mu);
  auto it = f.holds.find(path_);
  // Only the last hold on this path goes on to remove folders; a path missing from the map is
  // treated as last.
  if (it != f.holds.end() && --it->second > 0) return;
  if (it != f.holds.end()) f.holds.erase(it);
  auto folder = entry_->WriteFolder(file_);
  if (!folder) return;
  const auto& [root, rel] = *folder;
  auto clean = CleanRelPath("path", rel);
  if (!clean) return;
  // Deepest first; a folder with entries, or held by another upload, ends the walk.
  for (std::string at = *clean; !at.empty();) {
    if (f.holds.count(JoinPath(root, at)) != 0) break;
    auto removed = RemoveDirIfEmptyUnder(root, at);
    if (!removed || !*removed) break;
    const auto slash = at.find_last_of('/');
    at.resize(slash == std::string::npos ? 0 : slash);
  }
}

std::expected<std::unique_ptr<WriteFolderHold>, Error> HoldWriteFolder(std::shared_ptr<StorageEntry> entry,
                                                                       const FileInfo& file) {
  WriteFolders& f = Folders();
  std::lock_guard lock(f.mu);
  // The folder is made while holding the lock, so a destructor running at the same time cannot
  // remove it between creation and the count going up.
  auto path = entry->PrepareWritePath(file);
  if (!path) return std::unexpected(path.error());
  ++f.holds[*path];
  return std::unique_ptr<WriteFolderHold>(new WriteFolderHold(std::move(entry), file, std::move(*path)));
}

std::expected<ReadFolderPin, Error> PinReadFolder(const StorageEntry& entry, const FileInfo& file, bool* missing) {
  // *missing is cleared first, so it is false on every path that does not reach OpenDirUnder.
  if (missing != nullptr) *missing = false;
  auto folder = entry.ReadFolder(file);
  if (!folder) return std::unexpected(folder.error());
  auto dir = OpenDirUnder(folder->first, folder->second, missing);
  if (!dir) return std::unexpected(dir.error());
  auto path = PinnedDirPath(dir->Get());
  if (!path) return std::unexpected(path.error());
  return ReadFolderPin{std::move(*dir), std::move(*path)};
}

std::expected<std::string, Error> generateStorageUrl(std::string_view zone_id, std::string_view node_id,
                                                     const StorageEntry& entry, const FileInfo& file) {
  auto path = entry.BuildStoragePath(file);
  if (!path) return std::unexpected(path.error());
  // Only the storage path keeps its "/"; ParseStorageURL hands everything after the third
  // separator back as one part, slashes included.
  return fmt::format("{}://{}/{}/{}/{}", entry.Type(), Escape(zone_id, true), Escape(node_id, true),
                     Escape(entry.Name(), true), Escape(*path, false));
}

std::expected<StorageURL, Error> ParseStorageURL(std::string_view text) {
  // The text comes from a request, and the error goes back in its reply and
  // to the log: a short prefix of it is quoted, escaped.
  auto fail = [&](std::string_view why) {
    return std::unexpected(Error{fmt::format("parse {}: {}", utils::log::QuotedPrefix(text, 64), why)});
  };
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  }
  std::string_view rest = text;
  // The fragment is cut before the query, so a "?" that sits inside the fragment is ignored.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);

  const auto colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail("missing protocol scheme");
  if (!ValidScheme(rest.substr(0, colon))) return fail("first path segment in URL cannot contain colon");
  StorageURL url;
  url.Scheme = std::string(rest.substr(0, colon));
  rest.remove_prefix(colon + 1);
  if (!rest.starts_with("//")) return std::unexpected(ErrInvalidStorageURL);
  rest.remove_prefix(2);

  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view raw_path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  // Anything up to the last "@" is user information and is dropped; the rest, still escaped, is
  // decoded as the zone id.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  auto host = Unescape(authority);
  if (!host) return fail(host.error());

  // "/node/name/storage path": the empty text before the leading "/" is part
  // 1. Split before decoding, so that an escaped "/" stays inside its part.
  std::string_view p = raw_path;
  std::string_view parts[4];
  size_t count = 0;
  // At most three separators split the path; the remainder, slashes included, becomes the storage
  // path. Example: "/n/s/a/b.txt" splits into "", "n", "s" and "a/b.txt".
  while (count < 3) {
    auto pos = p.find('/');
    if (pos == std::string_view::npos) break;
    parts[count++] = p.substr(0, pos);
    p.remove_prefix(pos + 1);
  }
  parts[3] = p;
  std::string decoded[4];
  for (size_t i = 0; i < 4; ++i) {
    auto d = Unescape(parts[i]);
    if (!d) return fail(d.error());
    decoded[i] = std::move(*d);
  }
  // Escape errors are checked in all four parts before the part count, so a URL that is both short
  // and badly escaped reports the escape error.
  if (count < 3) return std::unexpected(ErrInvalidStorageURL);
  url.ZoneID = std::move(*host);
  url.NodeID = std::move(decoded[1]);
  url.StorageName = std::move(decoded[2]);
  url.FilePath = std::move(decoded[3]);
  return url;
}

std::expected<std::shared_ptr<StorageEntry>, Error> findStorageEntryByUrl(std::string_view text) {
  auto url = ParseStorageURL(text);
  if (!url) return std::unexpected(url.error());
  // An unknown name gives a null entry rather than an error.
  return StorageMng().GetEntry(url->StorageName);
}

std::expected<int64_t, Error> GetSegmentIndex(std::string_view seg_id, const FileInfo& file) {
  auto index = transfer::service::SegmentIndexOf(seg_id, file.SegStartNo);
  // The segment module's error text is passed on unchanged as this module's Error.
  if (!index) return std::unexpected(Error{std::move(index.error())});
  return *index;
}

uint64_t SegmentSize(int64_t index, const FileInfo& file) {
  return transfer::service::SegmentSizeAt(index, file.NumSegs, file.SegAvgSize, file.Size);
}

std::string ReverseString(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t end = text.size();
  for (size_t i = 0; i < text.size();) {
    const size_t n = Utf8Length(text, i);
    // Each character is written at the back of the output, working forward. Example: "aé" (61 C3
    // A9) puts "a" at index 2 and C3 A9 at index 0, giving "éa".
    end -= n;
    text.copy(out.data() + end, n, i);
    i += n;
  }
  return out;
}

}  // namespace node::service
