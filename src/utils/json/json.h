// JSON messages with the peers' encoding rules: records declared by a field
// list (see fields.h), encoded with keys in declaration order, decoded with
// exact keys first and then keys in any letter case, unknown keys ignored.
// All functions are thread-safe; errors are values, nothing throws.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "utils/json/codec.h"
#include "utils/json/fields.h"

namespace utils::json {

// Nesting deeper than this is refused when parsing. Copying and dumping a
// value recurse once per level, so the bound keeps hostile input from
// exhausting a thread's stack; real messages nest a few levels.
inline constexpr std::size_t kMaxDepth = 1000;

// Compact text of a JSON value: no blanks, no trailing newline; "<", ">", "&",
// U+2028 and U+2029 escaped and invalid UTF-8 replaced by U+FFFD, byte for
// byte what the peers' encoder writes.
std::string Dump(const Json& j);

// Parses one JSON text (surrounding blanks allowed, nothing else after it).
std::expected<Json, Error> Parse(std::string_view text);

// The JSON value of v (a record, list, map, reference or scalar).
template <class T>
std::expected<Json, Error> ToJson(const T& v) {
  return Codec<T>::Encode(v);
}

// Decodes j into v in place: keys that are missing leave their fields as they
// are; a null leaves records and scalars unchanged and clears references, lists
// and maps. On a type mismatch the rest is still decoded and the first
// mismatch is returned.
template <class T>
Status FromJson(const Json& j, T& v) {
  return Codec<T>::Decode(j, v, {});
}

// The compact JSON text of v.
template <class T>
std::expected<std::string, Error> Marshal(const T& v) {
  auto j = ToJson(v);
  if (!j) return std::unexpected(std::move(j.error()));
  return Dump(*j);
}

// Parses text and decodes it into v in place; a syntax error changes nothing.
template <class T>
Status Unmarshal(std::string_view text, T& v) {
  auto j = Parse(text);
  if (!j) return std::unexpected(std::move(j.error()));
  return FromJson(*j, v);
}

// Parses text and decodes it into a new T.
template <class T>
std::expected<T, Error> Decode(std::string_view text) {
  T v{};
  auto s = Unmarshal(text, v);
  if (!s) return std::unexpected(std::move(s.error()));
  return v;
}

}  // namespace utils::json
