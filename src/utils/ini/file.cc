// Loading, merging, lookup and typed getters of an INI configuration.
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "utils/ini/ini.h"

namespace utils::ini {
namespace {

// Whole content of a file, or the errno of the failed step.
std::expected<std::string, int> ReadText(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into a program started by exec.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string text;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may overwrite it.
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

// ---- File ----

std::expected<File, Error> File::Read(const std::string& path) {
  auto text = ReadText(path);
  if (!text) return std::unexpected(Error{fmt::format("{}: {}", path, ErrnoText(text.error()))});
  return Parse(*text, path);
}

std::expected<File, Error> File::Load(std::span<const Source> sources) {
  File merged;
  for (const auto& source : sources) {
    auto text = ReadText(source.path);
    if (!text) {
      // Only a missing optional file is skipped; any other error on it, such as a permission
      // error, still fails the load.
      if (source.optional && text.error() == ENOENT) continue;
      return std::unexpected(Error{fmt::format("{}: {}", source.path, ErrnoText(text.error()))});
    }
    auto file = Parse(*text, source.path);
    if (!file) return std::unexpected(file.error());
    merged.Merge(*file);
  }
  return merged;
}

void File::Merge(const File& later) {
  for (const auto& from : later.sections_) {
    SectionData& to = FindOrAdd(from.name);
    // The first non-empty section comment wins; a later source only fills an empty one.
    if (to.comment.empty()) to.comment = from.comment;
    for (const auto& key : from.keys) {
      bool replaced = false;
      for (auto& existing : to.keys) {
        if (existing.name == key.name) {
          // An existing key keeps its place and its comment; only the value is taken from later.
          existing.value = key.value;
          replaced = true;
          break;
        }
      }
      // A new key is appended with the comment lines it had in later.
      if (!replaced) to.keys.push_back(key);
    }
  }
  // An empty trailer in later leaves this one in place.
  if (!later.trailer_.empty()) trailer_ = later.trailer_;
}

const File::SectionData* File::Find(std::string_view name) const {
  for (const auto& section : sections_) {
    if (section.name == name) return &section;
  }
  return nullptr;
}

File::SectionData& File::FindOrAdd(std::string_view name) {
  for (auto& section : sections_) {
    if (section.name == name) return section;
  }
  // Appending may move the other sections, so a pointer or reference from an earlier Find or
  // FindOrAdd must be taken again; Section holds an index and is unaffected.
  sections_.push_back(SectionData{std::string(name), {}, {}});
  return sections_.back();
}

std::expected<Section, Error> File::GetSection(std::string_view name) const {
  for (size_t i = 0; i < sections_.size(); ++i) {
    // The Section keeps this File and the index, so it reads the File's current data.
    if (sections_[i].name == name) return Section(this, i);
  }
  return std::unexpected(Error{fmt::format("section '{}' does not exist", name)});
}

std::vector<std::string> File::SectionNames() const {
  std::vector<std::string> names;
  for (const auto& section : sections_) names.push_back(section.name);
  return names;
}

// The key in the section, else in the nearest ancestor ("a.b.c", "a.b", "a")
// that sets it; ancestors that do not exist are passed over.
const File::Key* File::Lookup(size_t index, std::string_view key) const {
  // For example, with section "a.b.c" and key "k" it checks "a.b.c", then "a.b", then "a", and
  // returns null after "a".
  std::string_view name = sections_[index].name;
  const SectionData* section = &sections_[index];
  while (true) {
    if (section != nullptr) {
      for (const auto& k : section->keys) {
        if (k.name == key) return &k;
      }
    }
    size_t dot = name.rfind('.');
    // A name with no dot ends the walk, so the "" section is never searched as an ancestor.
    if (dot == std::string_view::npos) return nullptr;
    name = name.substr(0, dot);
    // A missing ancestor gives null here, and the walk goes on to the next dot.
    section = Find(name);
  }
}

// ---- Section ----

const std::string& Section::Name() const { return file_->sections_[index_].name; }

bool Section::HasKey(std::string_view key) const { return file_->Lookup(index_, key) != nullptr; }

std::optional<std::string> Section::Value(std::string_view key) const {
  const auto* k = file_->Lookup(index_, key);
  if (k == nullptr) return std::nullopt;
  return k->value;
}

std::string Section::StringOr(std::string_view key, std::string_view def) const {
  const auto* k = file_->Lookup(index_, key);
  // An empty value counts as missing here, unlike in Value.
  if (k == nullptr || k->value.empty()) return std::string(def);
  return k->value;
}

std::expected<int64_t, Error> Section::Int64(std::string_view key) const {
  const auto* k = file_->Lookup(index_, key);
  // A missing key is parsed as "" and so fails with "invalid integer \"\": invalid syntax".
  return ParseInt64(k == nullptr ? std::string_view() : std::string_view(k->value));
}

int64_t Section::Int64Or(std::string_view key, int64_t def) const {
  auto v = Int64(key);
  // Any parse error, including out of range, gives def.
  return v ? *v : def;
}

bool Section::BoolOr(std::string_view key, bool def) const {
  const auto* k = file_->Lookup(index_, key);
  if (k == nullptr) return def;
  // A word outside ParseBool's list, such as "maybe", gives def.
  return ParseBool(k->value).value_or(def);
}

std::vector<std::string> Section::Strings(std::string_view key, std::string_view sep) const {
  const auto* k = file_->Lookup(index_, key);
  if (k == nullptr) return {};
  return SplitList(k->value, sep);
}

std::vector<int64_t> Section::Int64s(std::string_view key, std::string_view sep) const {
  std::vector<int64_t> values;
  // For example, "1, x, 0x10" gives 1, 0, 16.
  for (const auto& item : Strings(key, sep)) values.push_back(ParseInt64(item).value_or(0));
  return values;
}

}  // namespace utils::ini
