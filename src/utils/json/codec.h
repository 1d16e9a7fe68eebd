// Value codecs of the JSON record mechanism: how one C++ value becomes a JSON
// value and back, with the rules of the peers' encoder (empty lists and maps
// are null, integers are strict, null clears references and containers).
#pragma once

#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/text_error.h"

namespace utils::json {

// The JSON value type of every message; objects keep their insertion order.
using Json = nlohmann::ordered_json;

// A failed encode, parse or decode. Text() is the reason, prefixed "json: ".
class Error : public TextError {
 public:
  using TextError::TextError;
};

// Outcome of a decode into an existing value.
using Status = std::expected<void, Error>;

// A record declares its fields with `static utils::json::Fields<T> JsonFields()`.
template <class T>
concept Record = requires { T::JsonFields(); };

template <class V>
struct Codec;

namespace detail {

// "json: cannot unmarshal <what j is> into <path> of type <type>".
Error TypeError(const Json& j, std::string_view path, std::string_view type);
// Go-style name of an integer type: "int32", "uint64", ...
std::string IntTypeName(bool is_signed, std::size_t bytes);

template <Record T>
std::expected<Json, Error> EncodeRecord(const T& v);
template <Record T>
Status DecodeRecord(const Json& j, T& v, std::string_view path);

// Keeps the first error while a container or record goes on decoding, as the
// peers' decoder fills what it can and reports the earliest mismatch.
inline void KeepFirst(Status& first, Status next) {
  if (first && !next) first = std::move(next);
}

template <class>
inline constexpr bool kAlwaysFalse = false;

// Integer fields: every integral type but bool and the character types.
template <class V>
concept Integer = std::is_integral_v<V> && !std::is_same_v<V, bool> && !std::is_same_v<V, char> &&
                  !std::is_same_v<V, wchar_t> && !std::is_same_v<V, char8_t> &&
                  !std::is_same_v<V, char16_t> && !std::is_same_v<V, char32_t>;

}  // namespace detail

// Every codec offers Empty (for omit-when-empty), Encode, Decode and TypeName.
template <class V>
struct Codec {
  static_assert(detail::kAlwaysFalse<V>, "this type has no JSON codec; declare JsonFields() or use a supported type");
};

template <>
struct Codec<bool> {
  static bool Empty(bool v) { return !v; }
  static std::expected<Json, Error> Encode(bool v) { return Json(v); }
  static std::string TypeName() { return "bool"; }
  static Status Decode(const Json& j, bool& v, std::string_view path) {
    if (j.is_null()) return {};
    if (!j.is_boolean()) return std::unexpected(detail::TypeError(j, path, TypeName()));
    v = j.get<bool>();
    return {};
  }
};

template <detail::Integer V>
struct Codec<V> {
  static bool Empty(V v) { return v == 0; }
  static std::expected<Json, Error> Encode(V v) { return Json(v); }
  static std::string TypeName() { return detail::IntTypeName(std::is_signed_v<V>, sizeof(V)); }
  // Only integer literals in range: a fraction, an exponent or a text is an error.
  static Status Decode(const Json& j, V& v, std::string_view path) {
    if (j.is_null()) return {};
    if (j.is_number_unsigned()) {
      const auto u = j.get<std::uint64_t>();
      if (std::in_range<V>(u)) {
        v = static_cast<V>(u);
        return {};
      }
    } else if (j.is_number_integer()) {
      const auto i = j.get<std::int64_t>();
      if (std::in_range<V>(i)) {
        v = static_cast<V>(i);
        return {};
      }
    }
    return std::unexpected(detail::TypeError(j, path, TypeName()));
  }
};

template <class V>
  requires std::is_floating_point_v<V>
struct Codec<V> {
  static bool Empty(V v) { return v == 0; }
  static std::string TypeName() { return sizeof(V) == 4 ? "float32" : "float64"; }
  static std::expected<Json, Error> Encode(V v) {
    if (!std::isfinite(v)) return std::unexpected(Error("json: unsupported value: " + std::to_string(v)));
    return Json(v);
  }
  static Status Decode(const Json& j, V& v, std::string_view path) {
    if (j.is_null()) return {};
    if (j.is_number()) {
      const auto d = j.get<double>();
      if (std::fabs(d) <= std::numeric_limits<V>::max()) {
        v = static_cast<V>(d);
        return {};
      }
    }
    return std::unexpected(detail::TypeError(j, path, TypeName()));
  }
};

template <>
struct Codec<std::string> {
  static bool Empty(const std::string& v) { return v.empty(); }
  static std::expected<Json, Error> Encode(const std::string& v) { return Json(v); }
  static std::string TypeName() { return "string"; }
  static Status Decode(const Json& j, std::string& v, std::string_view path) {
    if (j.is_null()) return {};
    if (!j.is_string()) return std::unexpected(detail::TypeError(j, path, TypeName()));
    v = j.get<std::string>();
    return {};
  }
};

// A value of any kind, kept as it is; null stands for "none".
template <>
struct Codec<Json> {
  static bool Empty(const Json& v) { return v.is_null(); }
  static std::expected<Json, Error> Encode(const Json& v) { return v; }
  static std::string TypeName() { return "any"; }
  static Status Decode(const Json& j, Json& v, std::string_view) {
    v = j;
    return {};
  }
};

// Lists: empty encodes as null (a list never filled); decoding reuses the
// elements already there, like the peers' decoder, and drops the rest.
template <class E, class A>
struct Codec<std::vector<E, A>> {
  static_assert(!std::is_same_v<E, std::uint8_t> && !std::is_same_v<E, bool>,
                "byte and bool lists have encodings of their own; not supported");
  static bool Empty(const std::vector<E, A>& v) { return v.empty(); }
  static std::string TypeName() { return "[]" + Codec<E>::TypeName(); }
  static std::expected<Json, Error> Encode(const std::vector<E, A>& v) {
    if (v.empty()) return Json();
    Json out = Json::array();
    for (const auto& e : v) {
      auto j = Codec<E>::Encode(e);
      if (!j) return std::unexpected(std::move(j.error()));
      out.push_back(std::move(*j));
    }
    return out;
  }
  static Status Decode(const Json& j, std::vector<E, A>& v, std::string_view path) {
    if (j.is_null()) {
      v.clear();
      return {};
    }
    if (!j.is_array()) return std::unexpected(detail::TypeError(j, path, TypeName()));
    Status first;
    std::size_t i = 0;
    for (const auto& item : j) {
      if (i == v.size()) v.emplace_back();
      detail::KeepFirst(first, Codec<E>::Decode(item, v[i], path));
      ++i;
    }
    v.resize(i);
    return first;
  }
};

// Maps with text keys: encoded with sorted keys; decoding adds to what is there.
template <class E, class C, class A>
struct Codec<std::map<std::string, E, C, A>> {
  using Map = std::map<std::string, E, C, A>;
  static bool Empty(const Map& v) { return v.empty(); }
  static std::string TypeName() { return "map[string]" + Codec<E>::TypeName(); }
  static std::expected<Json, Error> Encode(const Map& v) {
    if (v.empty()) return Json();
    Json out = Json::object();
    for (const auto& [k, e] : v) {
      auto j = Codec<E>::Encode(e);
      if (!j) return std::unexpected(std::move(j.error()));
      out[k] = std::move(*j);
    }
    return out;
  }
  static Status Decode(const Json& j, Map& v, std::string_view path) {
    if (j.is_null()) {
      v.clear();
      return {};
    }
    if (!j.is_object()) return std::unexpected(detail::TypeError(j, path, TypeName()));
    Status first;
    for (auto it = j.begin(); it != j.end(); ++it) {
      E e{};
      detail::KeepFirst(first, Codec<E>::Decode(it.value(), e, path));
      v[it.key()] = std::move(e);
    }
    return first;
  }
};

namespace detail {

// References, held as optional values or shared pointers: absent encodes as
// null, null decodes to absent, and decoding fills an existing target in place.
template <class P, class E>
struct ReferenceCodec {
  static bool Empty(const P& v) { return !v; }
  static std::string TypeName() { return "*" + Codec<E>::TypeName(); }
  static std::expected<Json, Error> Encode(const P& v) {
    if (!v) return Json();
    return Codec<E>::Encode(*v);
  }
  static Status Decode(const Json& j, P& v, std::string_view path) {
    if (j.is_null()) {
      v.reset();
      return {};
    }
    if (!v) {
      if constexpr (std::is_same_v<P, std::shared_ptr<E>>) {
        v = std::make_shared<E>();
      } else {
        v.emplace();
      }
    }
    return Codec<E>::Decode(j, *v, path);
  }
};

}  // namespace detail

template <class E>
struct Codec<std::optional<E>> : detail::ReferenceCodec<std::optional<E>, E> {};

template <class E>
struct Codec<std::shared_ptr<E>> : detail::ReferenceCodec<std::shared_ptr<E>, E> {};

// Records are never empty; a null leaves them unchanged.
template <Record T>
struct Codec<T> {
  static bool Empty(const T&) { return false; }
  static std::string TypeName() { return "object"; }
  static std::expected<Json, Error> Encode(const T& v) { return detail::EncodeRecord(v); }
  static Status Decode(const Json& j, T& v, std::string_view path) {
    if (j.is_null()) return {};
    if (!j.is_object()) return std::unexpected(detail::TypeError(j, path, TypeName()));
    return detail::DecodeRecord(j, v, path);
  }
};

}  // namespace utils::json
