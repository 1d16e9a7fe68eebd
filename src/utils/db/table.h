// Records as tables: a record lists its fields once, and that list makes the
// table (Sync), the insertion and the look-ups:
//
//   struct S3Cache {
//     int64_t Id = 0;
//     std::string ResourceId;
//     utils::db::Time CreateAt{};
//     static utils::db::Table<S3Cache> DbTable() {
//       using namespace utils::db;
//       return {"s3_cache",
//               {{"Id", &S3Cache::Id, kPrimaryKey},
//                {"ResourceId", &S3Cache::ResourceId, kUnique},
//                {"CreateAt", &S3Cache::CreateAt, kCreated}}};
//     }
//   };
//
// A column is named after its field in lower snake case unless it declares a
// name. Unique and index columns get one index each ("UQE_<table>_<column>",
// "IDX_<table>_<column>"); a table's groups add composite ones
// ("UQE_<table>_<group>", "IDX_<table>_<group>"). Conditions are SQL with "?"
// for bound values.
//
// Values written: a text longer than its column's size (in characters) is
// refused before the database is touched, so that no server cuts it silently;
// a zero time is stored as NULL, and NULL reads back as the zero value.
#ifndef PALUN_UTILS_DB_TABLE_H
#define PALUN_UTILS_DB_TABLE_H

#include <fmt/core.h>

#include <algorithm>
#include <functional>
#include <span>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

#include "utils/db/db.h"

namespace utils::db {

enum ColumnFlag : unsigned {
  kPrimaryKey = 1,  // a 64-bit id given by the database in rising order, or a text the record brings
  kUnique = 2,
  kIndex = 4,
  kCreated = 8,   // set to now at insertion
  kUpdated = 16,  // set to now at insertion and update
  kNotNull = 32,
  kDefaultZero = 64,  // DEFAULT 0, for rows written by other programs
};

// The schema of one column, apart from the record it belongs to.
struct ColumnSpec {
  std::string name;
  ColumnType type = ColumnType::kText;
  int size = 255;  // characters of a text column; 0 or less: TEXT
  unsigned flags = 0;
};

// A composite index over columns, in their order.
struct IndexGroup {
  std::string name;
  bool unique = false;
  std::vector<std::string> columns;
};

struct TableSpec {
  std::string name;
  std::vector<ColumnSpec> columns;
  std::vector<IndexGroup> groups = {};
};

// A value fit for its column; the error names the column.
std::expected<void, Error> CheckValue(const ColumnSpec& column, const Value& value);

// Creates the table when it is missing; otherwise adds missing columns. Then
// creates missing indexes. Existing rows stay.
std::expected<void, Error> Sync(Session& session, const TableSpec& table);

namespace detail {

template <class M>
constexpr ColumnType TypeOf() {
  if constexpr (std::is_same_v<M, bool>) return ColumnType::kBool;
  else if constexpr (std::is_same_v<M, int>) return ColumnType::kInt;
  else if constexpr (std::is_same_v<M, unsigned>) return ColumnType::kUint;
  else if constexpr (std::is_same_v<M, int64_t>) return ColumnType::kInt64;
  else if constexpr (std::is_same_v<M, uint64_t>) return ColumnType::kUint64;
  else if constexpr (std::is_same_v<M, double>) return ColumnType::kDouble;
  else if constexpr (std::is_same_v<M, std::string>) return ColumnType::kText;
  else if constexpr (std::is_same_v<M, Time>) return ColumnType::kTime;
  else static_assert(sizeof(M) == 0, "unsupported column type");
}

// A record's value for binding, and a fetched value back into the record.
template <class M>
Value ToValue(const M& m) {
  if constexpr (std::is_same_v<M, bool> || std::is_same_v<M, int>) return static_cast<int64_t>(m);
  else if constexpr (std::is_same_v<M, unsigned>) return static_cast<uint64_t>(m);
  else if constexpr (std::is_same_v<M, Time>) return m == Time{} ? Value(nullptr) : Value(m);
  else return m;
}

template <class M>
void FromValue(const Value& v, M& m) {
  if (std::holds_alternative<std::nullptr_t>(v)) {
    m = M{};
  } else if constexpr (std::is_same_v<M, bool> || std::is_same_v<M, int>) {
    m = static_cast<M>(std::get<int64_t>(v));
  } else if constexpr (std::is_same_v<M, unsigned>) {
    m = static_cast<M>(std::get<uint64_t>(v));
  } else {
    m = std::get<M>(v);
  }
}

}  // namespace detail

template <class T>
struct Column {
  ColumnSpec spec;
  std::string field;
  std::function<Value(const T&)> get;
  std::function<void(T&, const Value&)> set;
  std::function<void(T&, Time)> stamp;  // time columns only

  template <class M>
  Column(std::string_view field_name, M T::*member, unsigned flags = 0, int size = 255,
         std::string_view column_name = {})
      : spec{column_name.empty() ? SnakeCase(field_name) : std::string(column_name), detail::TypeOf<M>(), size,
             flags},
        field(field_name),
        get([member](const T& t) { return detail::ToValue(t.*member); }),
        set([member](T& t, const Value& v) { detail::FromValue(v, t.*member); }) {
    if constexpr (std::is_same_v<M, Time>) stamp = [member](T& t, Time now) { t.*member = now; };
  }
};

template <class T>
struct Table {
  std::string name;
  std::vector<Column<T>> columns;
  std::vector<IndexGroup> groups = {};

  TableSpec Spec() const {
    TableSpec s{name, {}, groups};
    for (const auto& c : columns) s.columns.push_back(c.spec);
    return s;
  }
  // The primary key column; null for a table without one.
  const Column<T>* Key() const {
    for (const auto& c : columns) {
      if (c.spec.flags & kPrimaryKey) return &c;
    }
    return nullptr;
  }
  std::string ColumnList() const {
    std::string out;
    for (const auto& c : columns) out += (out.empty() ? "`" : ", `") + c.spec.name + "`";
    return out;
  }
};

// The table of record type T.
template <class T>
const Table<T>& TableOf() {
  static const Table<T> table = T::DbTable();
  return table;
}

template <class T>
std::expected<void, Error> Sync(Session& session) {
  return Sync(session, TableOf<T>().Spec());
}

// Now in whole seconds, as a DATETIME column keeps it.
inline Time Now() { return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()); }

namespace detail {

// Appends a column's value of rec to args, refusing one unfit for the column.
template <class T>
std::expected<void, Error> Bind(const Column<T>& c, const T& rec, std::vector<Value>& args) {
  Value v = c.get(rec);
  if (auto fit = CheckValue(c.spec, v); !fit) return fit;
  args.push_back(std::move(v));
  return {};
}

}  // namespace detail

// Inserts rec: its created and updated times become now and a database-given
// primary key the id of the new row.
template <class T>
std::expected<void, Error> Insert(Session& session, T& rec) {
  const Table<T>& table = TableOf<T>();
  const Time now = Now();
  std::string names, marks;
  std::vector<Value> args;
  const Column<T>* key = nullptr;
  for (const auto& c : table.columns) {
    if ((c.spec.flags & kPrimaryKey) && c.spec.type != ColumnType::kText) {
      key = &c;
      continue;
    }
    if ((c.spec.flags & (kCreated | kUpdated)) && c.stamp) c.stamp(rec, now);
    names += (names.empty() ? "`" : ", `") + c.spec.name + "`";
    marks += marks.empty() ? "?" : ", ?";
    if (auto bound = detail::Bind(c, rec, args); !bound) return bound;
  }
  auto id = session.Insert(fmt::format("INSERT INTO `{}` ({}) VALUES ({})", table.name, names, marks), args);
  if (!id) return std::unexpected(id.error());
  if (key != nullptr) key->set(rec, *id);
  return {};
}

// Inserts every record, all or none: in the session's open transaction, or
// else in one of its own. An empty list does nothing.
template <class T>
std::expected<void, Error> InsertAll(Session& session, std::span<T> recs) {
  if (recs.empty()) return {};
  const bool own = !session.in_transaction();
  if (own) {
    if (auto r = session.Begin(); !r) return r;
  }
  for (T& rec : recs) {
    if (auto r = Insert(session, rec); !r) {
      if (own) (void)session.Rollback();
      return r;
    }
  }
  return own ? session.Commit() : std::expected<void, Error>{};
}

// As Update, but only while the row also matches cond (SQL with "?" for the
// values of cond_args); returns the number of rows the statement changed
// (0 when the row does not match, or, on MySQL, already holds every value).
template <class T>
std::expected<uint64_t, Error> UpdateIf(Session& session, T& rec, std::string_view cond, std::vector<Value> cond_args,
                                        std::initializer_list<std::string_view> only = {}) {
  const Table<T>& table = TableOf<T>();
  const Column<T>* key = table.Key();
  if (key == nullptr) return std::unexpected(Error{Error::Kind::kFailed, "table " + table.name + " has no key"});
  for (std::string_view name : only) {
    bool known = false;
    for (const auto& c : table.columns) known = known || c.spec.name == name;
    if (!known) return std::unexpected(Error{Error::Kind::kFailed, fmt::format("no column {}", name)});
  }
  const Time now = Now();
  std::string sets;
  std::vector<Value> args;
  for (const auto& c : table.columns) {
    const unsigned flags = c.spec.flags;
    if (flags & (kPrimaryKey | kCreated)) continue;
    const bool named = only.size() == 0 || std::find(only.begin(), only.end(), c.spec.name) != only.end();
    if (!named && !(flags & kUpdated)) continue;
    if ((flags & kUpdated) && c.stamp) c.stamp(rec, now);
    sets += fmt::format("{}`{}`=?", sets.empty() ? "" : ", ", c.spec.name);
    if (auto bound = detail::Bind(c, rec, args); !bound) return std::unexpected(bound.error());
  }
  args.push_back(key->get(rec));
  std::string where = fmt::format("`{}`=?", key->spec.name);
  if (!cond.empty()) where += fmt::format(" AND ({})", cond);
  args.insert(args.end(), std::make_move_iterator(cond_args.begin()), std::make_move_iterator(cond_args.end()));
  return session.Exec(fmt::format("UPDATE `{}` SET {} WHERE {}", table.name, sets, where), args);
}

// Writes the named columns of rec (all but the key and the created time when
// none are named) into the row with rec's primary key; updated times become
// now and are always written. A row that does not exist is no error.
template <class T>
std::expected<void, Error> Update(Session& session, T& rec, std::initializer_list<std::string_view> only = {}) {
  auto done = UpdateIf(session, rec, {}, {}, only);
  if (!done) return std::unexpected(done.error());
  return {};
}

// Every row matching where (all rows for an empty condition). tail follows
// the condition ("ORDER BY ... LIMIT ? OFFSET ?"); its values come after the
// condition's in args.
template <class T>
std::expected<std::vector<T>, Error> Find(Session& session, std::string_view where, std::vector<Value> args = {},
                                          std::string_view tail = {}) {
  const Table<T>& table = TableOf<T>();
  std::vector<ColumnType> types;
  for (const auto& c : table.columns) types.push_back(c.spec.type);
  std::string sql = fmt::format("SELECT {} FROM `{}`", table.ColumnList(), table.name);
  if (!where.empty()) sql += fmt::format(" WHERE {}", where);
  if (!tail.empty()) sql += fmt::format(" {}", tail);
  auto rows = session.Query(sql, args, types);
  if (!rows) return std::unexpected(rows.error());
  std::vector<T> out(rows->size());
  for (std::size_t r = 0; r < rows->size(); ++r) {
    for (std::size_t k = 0; k < table.columns.size(); ++k) table.columns[k].set(out[r], (*rows)[r][k]);
  }
  return out;
}

// The first row matching where; ErrModelNotExist when there is none.
template <class T>
std::expected<T, Error> FindOne(Session& session, std::string_view where, std::vector<Value> args = {}) {
  auto rows = Find<T>(session, where, std::move(args), "LIMIT 1");
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::unexpected(ErrModelNotExist);
  return std::move(rows->front());
}

// Deletes the rows matching where (a condition is required); returns their number.
template <class T>
std::expected<uint64_t, Error> Delete(Session& session, std::string_view where, std::vector<Value> args = {}) {
  return session.Exec(fmt::format("DELETE FROM `{}` WHERE {}", TableOf<T>().name, where), args);
}

// Number of rows matching where (all rows for an empty condition).
template <class T>
std::expected<uint64_t, Error> Count(Session& session, std::string_view where, std::vector<Value> args = {}) {
  const ColumnType type = ColumnType::kInt64;
  std::string sql = fmt::format("SELECT COUNT(*) FROM `{}`", TableOf<T>().name);
  if (!where.empty()) sql += fmt::format(" WHERE {}", where);
  auto rows = session.Query(sql, args, std::span(&type, 1));
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty() || !std::holds_alternative<int64_t>(rows->front()[0])) return 0u;
  return static_cast<uint64_t>(std::get<int64_t>(rows->front()[0]));
}

// SUM of a column over the rows matching where, as a floating-point number; 0 without rows.
template <class T>
std::expected<double, Error> Sum(Session& session, std::string_view column, std::string_view where,
                                 std::vector<Value> args = {}) {
  const ColumnType type = ColumnType::kDouble;
  auto rows = session.Query(fmt::format("SELECT SUM(`{}`) FROM `{}` WHERE {}", column, TableOf<T>().name, where),
                            args, std::span(&type, 1));
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty() || !std::holds_alternative<double>(rows->front()[0])) return 0.0;
  return std::get<double>(rows->front()[0]);
}

}  // namespace utils::db

#endif  // PALUN_UTILS_DB_TABLE_H
