// Changing and writing an INI configuration.
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "utils/ini/ini.h"

namespace utils::ini {
namespace {

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// A plain value reads back unchanged unless the reader would trim it, cut a
// comment, continue it, unquote it or take it as a quoted form.
bool NeedsQuotes(std::string_view v) {
  // An empty value is written as "key =" and reads back as "", so it needs no quotes.
  if (v.empty()) return false;
  if (IsBlank(v.front()) || IsBlank(v.back())) return true;
  if (v.find_first_of("#;\r\n") != std::string_view::npos) return true;
  // A leading quote would be removed, or the value read as a back-quoted or triple-quoted form.
  if (v.front() == '"' || v.front() == '\'' || v.front() == '`') return true;
  // A trailing backslash would join the next line to the value.
  return v.back() == '\\';
}

}  // namespace

std::string QuoteValue(std::string_view value) {
  if (!NeedsQuotes(value)) return std::string(value);
  std::string out = "`";
  for (char c : value) {
    // Each back-quote is doubled, so a value of one back-quote is written as four.
    if (c == '`') out.push_back('`');
    out.push_back(c);
  }
  out.push_back('`');
  return out;
}

std::expected<void, Error> File::Set(std::string_view section, std::string_view key, std::string value) {
  // The section "" is accepted; it holds keys written before any header.
  if (HasLineBreak(section) || section.find(']') != std::string_view::npos || Trim(section) != section) {
    return std::unexpected(Error{fmt::format("invalid section name '{}'", section)});
  }
  if (key.empty() || HasLineBreak(key) || Trim(key) != key || key.find_first_of("=:") != std::string_view::npos ||
      key.front() == '#' || key.front() == ';' || key.front() == '[') {
    return std::unexpected(Error{fmt::format("invalid key name '{}'", key)});
  }
  SectionData& data = FindOrAdd(section);
  for (auto& k : data.keys) {
    if (k.name == key) {
      k.value = std::move(value);
      return {};
    }
  }
  // A new key is appended without comment lines.
  data.keys.push_back(Key{std::string(key), std::move(value), {}});
  return {};
}

std::string File::Serialize() const {
  std::string out;
  auto keys = [&out](const SectionData& section) {
    for (const auto& key : section.keys) {
      out += key.comment;
      out += key.name;
      out += " =";
      // An empty value leaves "key =" with no trailing blank.
      if (!key.value.empty()) out += ' ' + QuoteValue(key.value);
      out += '\n';
    }
  };
  // Keys without a section can only be written before the first header.
  if (const SectionData* top = Find(""); top != nullptr) {
    out += top->comment;
    keys(*top);
  }
  for (const auto& section : sections_) {
    // The "" section was written first, wherever it sits in sections_.
    if (section.name.empty()) continue;
    // A blank line separates each header from what precedes it, but the output never starts with
    // one.
    if (!out.empty()) out += '\n';
    out += section.comment;
    out += '[' + section.name + "]\n";
    keys(section);
  }
  out += trailer_;
  return out;
}

std::expected<void, Error> File::Save(const std::string& path) const {
  auto fail = [](std::string_view op, const std::string& name, int err) {
    return std::unexpected(Error{fmt::format("{} {}: {}", op, name, ErrnoText(err))});
  };
  size_t slash = path.rfind('/');
  // "/etc/app.ini" gives "/etc", "/app.ini" gives "/" and "app.ini" gives "."; this folder is
  // synced after the rename.
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  // The temp file sits next to path, so the rename stays within one file system and replaces the
  // file in one step.
  std::string tmp = path + ".tmpXXXXXX";
  int fd = ::mkstemp(tmp.data());  // mode 0600
  if (fd < 0) return fail("create", tmp, errno);
  auto drop = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(op, tmp, err);
  };
  // fchmod sets 0600 on the descriptor, whatever mode mkstemp created it with.
  if (::fchmod(fd, 0600) != 0) return drop("chmod", errno);
  std::string data = Serialize();
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return drop("write", errno);
    done += static_cast<size_t>(n);
  }
  // The data reaches the disk before the rename makes it visible under path.
  if (::fsync(fd) != 0) return drop("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail("close", tmp, err);
  }
  // On a failed rename the temp file is removed and path keeps its old content.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail("rename", path, err);
  }
  // The rename itself is durable only once the folder is synced.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace utils::ini
