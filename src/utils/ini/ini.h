// INI configuration reader and writer.
//
// Reading: "[name]" opens a section, "key = value" (or "key: value") sets a key;
// names are case-sensitive; a section named "a.b" inherits every key it lacks
// from "a" (and so on up the dots). Lines starting with "#" or ";" are
// comments. In a plain value the first "#" or ";" starts a comment, a trailing
// backslash continues the value on the next line, blanks around it are trimmed
// and one pair of single or double quotes around the rest is removed. A value
// in back-quotes or in three double quotes is taken as written and may span
// lines; inside back-quotes a doubled back-quote stands for one back-quote,
// which lets the writer store any value.
//
// Several sources merge in order: a key of a later source replaces the same
// key of an earlier one. Writing keeps sections and keys in their order, with
// the comment lines that preceded them, and quotes every value so that it
// reads back unchanged.
#ifndef PALUN_UTILS_INI_INI_H
#define PALUN_UTILS_INI_INI_H

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/ini/values.h"

namespace utils::ini {

class File;
class Parser;

// One source of a configuration: a path, and whether a missing file is an
// error (required) or an empty source (optional).
struct Source {
  std::string path;
  bool optional = false;
};

// Read-only view of one section of a File, with the parent-section fallback.
// Cheap to copy. Valid while the File it came from is alive and not moved or
// changed; thread-safe for concurrent readers like the File itself.
class Section {
 public:
  const std::string& Name() const;

  // True when the key is set here or in an ancestor section.
  bool HasKey(std::string_view key) const;
  // The key's text (here or inherited), or nothing when it is not set anywhere.
  std::optional<std::string> Value(std::string_view key) const;

  // Text of the key; def when the key is missing or empty.
  std::string StringOr(std::string_view key, std::string_view def = "") const;
  // Integer that must parse: a missing or empty key gives the parser's error.
  std::expected<int64_t, Error> Int64(std::string_view key) const;
  // Integer, or def when missing, empty or not an integer.
  int64_t Int64Or(std::string_view key, int64_t def) const;
  // Boolean word, or def when missing, empty or not a boolean word.
  bool BoolOr(std::string_view key, bool def) const;
  // Items split at sep, trimmed; empty list for a missing or empty key.
  std::vector<std::string> Strings(std::string_view key, std::string_view sep = ",") const;
  // Like Strings, each item as an integer; an item that does not parse is 0.
  std::vector<int64_t> Int64s(std::string_view key, std::string_view sep = ",") const;

 private:
  friend class File;
  Section(const File* file, size_t index) : file_(file), index_(index) {}
  const File* file_;
  size_t index_;
};

// An INI configuration in memory: ordered sections of ordered keys. Not
// synchronised: build and change it on one thread, then share it read-only.
class File {
 public:
  File() = default;

  // Parses text; origin names it in error messages ("path:line: reason").
  static std::expected<File, Error> Parse(std::string_view text, std::string_view origin);
  // Reads and parses one file. Errors: "<path>: <system error>" or a parse error.
  static std::expected<File, Error> Read(const std::string& path);
  // Loads the sources in order and merges them; a missing optional source is
  // skipped, any other read or parse failure is the error.
  static std::expected<File, Error> Load(std::span<const Source> sources);

  // Merges later into this configuration: its keys replace equal keys here,
  // new sections and keys are appended in their order.
  void Merge(const File& later);

  // The section, or the error "section '<name>' does not exist".
  std::expected<Section, Error> GetSection(std::string_view name) const;
  std::vector<std::string> SectionNames() const;

  // Sets a key, creating the section (appended) and the key (appended to its
  // section) when absent; an existing key keeps its place. Refuses names that
  // cannot be written back (line breaks, "]" in a section name, "=", ":" or a
  // leading comment or "[" character in a key name, blanks around names).
  std::expected<void, Error> Set(std::string_view section, std::string_view key, std::string value);

  // The whole configuration as INI text that parses back to the same content.
  std::string Serialize() const;
  // Replaces the file at path with Serialize(): a temp file of mode 0600 in the
  // same folder, synced, then renamed over path, so that a crash leaves either
  // the old or the new file and other users cannot read it in between.
  std::expected<void, Error> Save(const std::string& path) const;

 private:
  friend class Section;
  struct Key {
    std::string name;
    std::string value;
    std::string comment;  // comment lines that preceded the key, each ending in "\n"
  };
  struct SectionData {
    std::string name;  // "" holds keys given before the first section header
    std::vector<Key> keys;
    std::string comment;
  };
  friend class Parser;

  const SectionData* Find(std::string_view name) const;
  SectionData& FindOrAdd(std::string_view name);
  const Key* Lookup(size_t index, std::string_view key) const;

  std::vector<SectionData> sections_;
  std::string trailer_;  // comment lines after the last key or header
};

// Writes value in the form the reader gives back unchanged: as is when that
// is safe, otherwise in back-quotes with inner back-quotes doubled.
std::string QuoteValue(std::string_view value);

}  // namespace utils::ini

#endif  // PALUN_UTILS_INI_INI_H
