// Field descriptors of the JSON record mechanism. A record lists its fields
// once, in declaration order, and that list drives both encoding and decoding:
//
//   struct TaskRsp {
//     std::string TaskId;
//     int Port = 0;
//     static utils::json::Fields<TaskRsp> JsonFields();
//   };
//
//   utils::json::Fields<TaskRsp> TaskRsp::JsonFields() {  // in the .cc
//     return {{"TaskId", &TaskRsp::TaskId, "task_id"},
//             {"Port", &TaskRsp::Port, "port", utils::json::kOmitEmpty}};
//   }
//
// A shared header only declares JsonFields(): every file that includes a body
// defined there would build all its field descriptors again.
//
// A field without a declared key is keyed by its name. `Embed<Base>()` puts a
// base record's keys at its place (embedding); `Embed(&T::member)` does the
// same for a member record, optional record or shared record, whose keys are
// left out while it is absent and which is created when one of its keys arrives.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json/codec.h"

namespace utils::json {

// Field options.
enum class Opt { kNone, kOmitEmpty };
// Leave the key out when the value is 0, false, "", null or an empty list or map.
inline constexpr Opt kOmitEmpty = Opt::kOmitEmpty;

// Marker of an embedded base record, made by Embed<Base>().
template <Record B>
struct EmbedBase {};

// Marker of an embedded member record, made by Embed(&T::member).
template <class M, class C>
struct EmbedMember {
  M C::*member;
};

template <Record B>
constexpr EmbedBase<B> Embed() {
  return {};
}

template <class M, class C>
constexpr EmbedMember<M, C> Embed(M C::*member) {
  return {member};
}

namespace detail {

// One key of a record after embedded records are laid out flat.
template <class T>
struct Entry {
  std::string key;
  int depth = 0;        // how deeply embedded the field is
  bool tagged = false;  // the key was declared rather than taken from the name
  // nullopt: leave the key out (omitted empty value, absent embedded record)
  std::function<std::expected<std::optional<Json>, Error>(const T&)> encode;
  std::function<Status(T&, const Json&, std::string_view path)> decode;
};

// Reach an embedded member record through a value, optional or shared pointer.
template <class M>
struct EmbedAccess;

template <Record R>
struct EmbedAccess<R> {
  using Target = R;
  static const R* Get(const R& m) { return &m; }
  static R& Ensure(R& m) { return m; }
};

template <Record R>
struct EmbedAccess<std::optional<R>> {
  using Target = R;
  static const R* Get(const std::optional<R>& m) { return m ? &*m : nullptr; }
  static R& Ensure(std::optional<R>& m) { return m ? *m : m.emplace(); }
};

template <Record R>
struct EmbedAccess<std::shared_ptr<R>> {
  using Target = R;
  static const R* Get(const std::shared_ptr<R>& m) { return m.get(); }
  static R& Ensure(std::shared_ptr<R>& m) {
    if (!m) m = std::make_shared<R>();
    return *m;
  }
};

template <Record T>
const std::vector<Entry<T>>& Table();

// Which of the laid-out fields survive name clashes: the least embedded field
// of a key wins; on a tie the one with a declared key; otherwise none of them.
struct KeyInfo {
  std::string_view key;
  int depth;
  bool tagged;
};
std::vector<std::size_t> DominantFields(const std::vector<KeyInfo>& fields);

// For each key of `keys`, the member of `obj` that decodes into it: the exact
// key if present, else the last member whose key matches ignoring ASCII case
// and matches no field exactly; a member goes to the first such field only.
std::vector<const Json*> MatchMembers(const Json& obj, const std::vector<std::string>& keys);

std::string JoinPath(std::string_view path, std::string_view key);

}  // namespace detail

// One entry of a record's field list (a field or an embedded record).
template <class T>
class FieldSpec {
 public:
  // A field: its name, its member, its declared key (empty: the name) and options.
  template <class M, class C>
    requires std::is_base_of_v<C, T>
  FieldSpec(std::string_view name, M C::*member, std::string_view key = {}, Opt opt = Opt::kNone) {
    detail::Entry<T> e;
    e.key = std::string(key.empty() ? name : key);
    e.tagged = !key.empty();
    const bool omit = opt == Opt::kOmitEmpty;
    e.encode = [member, omit](const T& t) -> std::expected<std::optional<Json>, Error> {
      const M& m = t.*member;
      if (omit && Codec<M>::Empty(m)) return std::optional<Json>();
      auto j = Codec<M>::Encode(m);
      if (!j) return std::unexpected(std::move(j.error()));
      return std::optional<Json>(std::move(*j));
    };
    e.decode = [member](T& t, const Json& j, std::string_view path) { return Codec<M>::Decode(j, t.*member, path); };
    entries_.push_back(std::move(e));
  }

  // An embedded base record: its keys at this place.
  template <Record B>
    requires std::is_base_of_v<B, T>
  FieldSpec(EmbedBase<B>) {
    for (const auto& inner : detail::Table<B>()) {
      detail::Entry<T> e{inner.key, inner.depth + 1, inner.tagged, {}, {}};
      e.encode = [enc = inner.encode](const T& t) { return enc(static_cast<const B&>(t)); };
      e.decode = [dec = inner.decode](T& t, const Json& j, std::string_view path) {
        return dec(static_cast<B&>(t), j, path);
      };
      entries_.push_back(std::move(e));
    }
  }

  // An embedded member record (value, optional or shared): its keys at this place.
  template <class M, class C>
    requires std::is_base_of_v<C, T>
  FieldSpec(EmbedMember<M, C> embed) {
    using Access = detail::EmbedAccess<M>;
    const auto member = embed.member;
    for (const auto& inner : detail::Table<typename Access::Target>()) {
      detail::Entry<T> e{inner.key, inner.depth + 1, inner.tagged, {}, {}};
      e.encode = [member, enc = inner.encode](const T& t) -> std::expected<std::optional<Json>, Error> {
        const auto* target = Access::Get(t.*member);
        if (target == nullptr) return std::optional<Json>();
        return enc(*target);
      };
      e.decode = [member, dec = inner.decode](T& t, const Json& j, std::string_view path) {
        return dec(Access::Ensure(t.*member), j, path);
      };
      entries_.push_back(std::move(e));
    }
  }

  // The laid-out keys this entry contributes, in order.
  const std::vector<detail::Entry<T>>& Entries() const { return entries_; }

 private:
  std::vector<detail::Entry<T>> entries_;
};

// A record's field list, in declaration order.
template <class T>
using Fields = std::vector<FieldSpec<T>>;

namespace detail {

// The laid-out, clash-resolved keys of record T, built once.
template <Record T>
const std::vector<Entry<T>>& Table() {
  static const std::vector<Entry<T>> table = [] {
    std::vector<Entry<T>> all;
    for (const auto& spec : T::JsonFields()) {
      for (const auto& e : spec.Entries()) all.push_back(e);
    }
    std::vector<KeyInfo> infos;
    infos.reserve(all.size());
    for (const auto& e : all) infos.push_back({e.key, e.depth, e.tagged});
    std::vector<Entry<T>> kept;
    for (std::size_t i : DominantFields(infos)) kept.push_back(all[i]);
    return kept;
  }();
  return table;
}

template <Record T>
const std::vector<std::string>& Keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    for (const auto& e : Table<T>()) out.push_back(e.key);
    return out;
  }();
  return keys;
}

template <Record T>
std::expected<Json, Error> EncodeRecord(const T& v) {
  Json out = Json::object();
  for (const auto& e : Table<T>()) {
    auto j = e.encode(v);
    if (!j) return std::unexpected(std::move(j.error()));
    if (*j) out[e.key] = std::move(**j);
  }
  return out;
}

template <Record T>
Status DecodeRecord(const Json& j, T& v, std::string_view path) {
  const auto& table = Table<T>();
  const auto& keys = Keys<T>();
  const auto members = MatchMembers(j, keys);
  Status first;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (members[i] != nullptr) KeepFirst(first, table[i].decode(v, *members[i], JoinPath(path, keys[i])));
  }
  return first;
}

}  // namespace detail

}  // namespace utils::json
