/*
 * Holds the text side of the JSON mechanism and the helpers the record templates call. Parse scans
 * the raw text for nesting depth before the library builds any tree, and turns library exceptions
 * into Error values. Dump takes the library's compact output and rewrites a few characters byte by
 * byte. DominantFields runs once per record table to settle key clashes, and MatchMembers pairs
 * each object member with a table key on every DecodeRecord.
 */
#include "utils/json/json.h"

#include <algorithm>
#include <fmt/core.h>

namespace utils::json {

namespace {

// ASCII-only folding: bytes of multi-byte UTF-8 are at least 0x80 and pass unchanged, so "É" and
// "é" never match.
char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return FoldAscii(x) == FoldAscii(y); });
}

// Names j's kind for TypeError; a number carries its own text, so 3.5 reads "number 3.5", and any
// other type reads as null.
std::string Describe(const Json& j) {
  switch (j.type()) {
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number " + j.dump();
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

// Deepest nesting of arrays and objects in text, counted without parsing so
// that a hostile text is refused before any tree is built.
bool DeeperThan(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    // Brackets inside strings are skipped, and an escaped quote does not end the string.
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // Only openers are counted: with limit 1, "[[1]]" stops at the second "[".
      if (++depth > limit) return true;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

namespace detail {

Error TypeError(const Json& j, std::string_view path, std::string_view type) {
  // An empty path means the value decoded is the top-level one.
  if (path.empty()) return Error(fmt::format("json: cannot unmarshal {} into value of type {}", Describe(j), type));
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", Describe(j), path, type));
}

std::string IntTypeName(bool is_signed, std::size_t bytes) {
  // A signed 4-byte type gives "int32"; an unsigned 8-byte type gives "uint64".
  return fmt::format("{}int{}", is_signed ? "" : "u", bytes * 8);
}

std::string JoinPath(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return fmt::format("{}.{}", path, key);
}

// Indices come out ascending, so the table keeps declaration order. With "Id" at depth 0 and a
// tagged "Id" at depth 1, the depth-0 one is kept. Two untagged "Id" at depth 0 drop both.
std::vector<std::size_t> DominantFields(const std::vector<KeyInfo>& fields) {
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    int min_depth = fields[i].depth;
    for (const auto& f : fields) {
      if (f.key == fields[i].key) min_depth = std::min(min_depth, f.depth);
    }
    if (fields[i].depth != min_depth) continue;
    std::size_t same = 0;
    std::size_t same_tagged = 0;
    for (const auto& f : fields) {
      if (f.key != fields[i].key || f.depth != min_depth) continue;
      ++same;
      if (f.tagged) ++same_tagged;
    }
    if (same == 1 || (same_tagged == 1 && fields[i].tagged)) kept.push_back(i);
  }
  return kept;
}

std::vector<const Json*> MatchMembers(const Json& obj, const std::vector<std::string>& keys) {
  std::vector<const Json*> chosen(keys.size(), nullptr);
  std::vector<bool> exact(keys.size(), false);
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& key = it.key();
    const auto hit = std::find(keys.begin(), keys.end(), key);
    // An exact key takes the member and locks it, even over an earlier folded match.
    if (hit != keys.end()) {
      const auto i = static_cast<std::size_t>(hit - keys.begin());
      chosen[i] = &it.value();
      exact[i] = true;
      continue;
    }
    // A folded key goes to the first key that folds equal; if that key already matched exactly,
    // the member is dropped.
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (!EqualFold(keys[i], key)) continue;
      if (!exact[i]) chosen[i] = &it.value();
      break;
    }
  }
  return chosen;
}

}  // namespace detail

std::string Dump(const Json& j) {
  // Indent -1 gives compact text, and ensure_ascii false leaves non-ASCII as raw bytes, which lets
  // the loop below find E2 80 A8/A9.
  const std::string raw = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  // These bytes only occur inside strings, so escaping them in the whole text is safe.
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::expected<Json, Error> Parse(std::string_view text) {
  // The depth check comes first, so no deep tree is built.
  if (DeeperThan(text, kMaxDepth)) return std::unexpected(Error("json: exceeded max depth"));
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return std::unexpected(Error(std::string("json: ") + e.what()));
  }
}

}  // namespace utils::json
