// Table creation and upgrade from a record's column list.
#include <fmt/core.h>

#include <set>

#include "utils/db/table.h"

namespace utils::db {

namespace {

// Maps a column to its SQL type for the dialect; any non-text primary key becomes an
// auto-increment integer whatever its ColumnType, so a kInt64 "Id" key is "BIGINT NOT NULL
// AUTO_INCREMENT PRIMARY KEY" on MySQL.
std::string SqlType(Dialect dialect, const ColumnSpec& c) {
  const bool mysql = dialect == Dialect::kMySQL;
  if ((c.flags & kPrimaryKey) && c.type != ColumnType::kText) {
    return mysql ? "BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY" : "INTEGER PRIMARY KEY AUTOINCREMENT";
  }
  // SQLite gets INTEGER for every integer kind, so width and signedness hold only on MySQL.
  std::string type;
  switch (c.type) {
    case ColumnType::kInt:
      type = mysql ? "INT" : "INTEGER";
      break;
    case ColumnType::kUint:
      type = mysql ? "INT UNSIGNED" : "INTEGER";
      break;
    case ColumnType::kBool:
      type = mysql ? "TINYINT(1)" : "INTEGER";
      break;
    case ColumnType::kInt64:
      type = mysql ? "BIGINT" : "INTEGER";
      break;
    case ColumnType::kUint64:
      type = mysql ? "BIGINT UNSIGNED" : "INTEGER";
      break;
    case ColumnType::kDouble:
      type = mysql ? "DOUBLE" : "REAL";
      break;
    case ColumnType::kText:
      // A size of zero or less means unbounded TEXT; size 36 gives VARCHAR(36).
      type = c.size > 0 ? fmt::format("VARCHAR({})", c.size) : "TEXT";
      break;
    case ColumnType::kTime:
      type = "DATETIME";
      break;
  }
  // Only a text primary key reaches here, and for it kNotNull and kDefaultZero add nothing.
  if (c.flags & kPrimaryKey) return type + " NOT NULL PRIMARY KEY";
  if (c.flags & kNotNull) type += " NOT NULL";
  if (c.flags & kDefaultZero) type += " DEFAULT 0";
  return type;
}

std::string Definition(Dialect dialect, const ColumnSpec& c) {
  // The name is back-quoted, which both dialects accept, so names that collide with keywords still
  // work.
  return fmt::format("`{}` {}", c.name, SqlType(dialect, c));
}

// Names in the first column of a query's rows.
std::expected<std::set<std::string>, Error> Names(Session& s, std::string_view sql, std::string_view table) {
  // Each catalog query binds exactly one value, the table name, and reads one text column.
  const ColumnType text = ColumnType::kText;
  const Value arg = std::string(table);
  auto rows = s.Query(sql, std::span(&arg, 1), std::span(&text, 1));
  if (!rows) return std::unexpected(rows.error());
  std::set<std::string> names;
  for (const auto& row : *rows) {
    // A NULL first column is skipped rather than failing the lookup.
    if (const auto* name = std::get_if<std::string>(&row[0])) names.insert(*name);
  }
  return names;
}

// Catalog lookups of one dialect: a table's existence, its column names and its index names, each
// with one "?" for the table.
struct CatalogQueries {
  const char* table;
  const char* columns;
  const char* indexes;
};

const CatalogQueries& Catalog(Dialect dialect) {
  static const CatalogQueries sqlite{
      "SELECT name FROM sqlite_master WHERE type='table' AND name=?",
      "SELECT name FROM pragma_table_info(?)",
      "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name=?",
  };
  static const CatalogQueries mysql{
      "SELECT table_name FROM information_schema.tables WHERE table_schema=DATABASE() AND table_name=?",
      "SELECT column_name FROM information_schema.columns WHERE table_schema=DATABASE() AND table_name=?",
      "SELECT DISTINCT index_name FROM information_schema.statistics WHERE table_schema=DATABASE() AND "
      "table_name=?",
  };
  // Every dialect other than MySQL gets the SQLite catalog.
  return dialect == Dialect::kMySQL ? mysql : sqlite;
}

// Characters of a UTF-8 text: a lead byte and the continuation bytes it
// announces count once; any other byte counts once too.
std::size_t Characters(std::string_view text) {
  // For "é" (0xC3 0xA9) the lead byte announces one more, 0xA9 is a continuation byte and is
  // consumed, so the count is 1; a lone 0xC3 at the end also counts 1.
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    const unsigned char c = static_cast<unsigned char>(text[i++]);
    const int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    for (int k = 0; k < more && i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; ++k) ++i;
  }
  return n;
}

}  // namespace

// Only text values bound for a kText column with a positive size are measured; every other value
// passes.
std::expected<void, Error> CheckValue(const ColumnSpec& column, const Value& value) {
  const auto* text = std::get_if<std::string>(&value);
  if (text == nullptr || column.type != ColumnType::kText || column.size <= 0) return {};
  // The limit is in characters, not bytes, so a VARCHAR(10) column takes ten two-byte letters.
  if (Characters(*text) <= static_cast<std::size_t>(column.size)) return {};
  return std::unexpected(Error{Error::Kind::kFailed, fmt::format("value of column {} is longer than {} characters",
                                                                 column.name, column.size)});
}

// Brings a table up to its declaration: creates it when absent, otherwise only adds missing
// columns; columns are never dropped or changed.
std::expected<void, Error> Sync(Session& session, const TableSpec& table) {
  const Dialect dialect = session.engine().dialect();
  const CatalogQueries& catalog = Catalog(dialect);
  auto tables = Names(session, catalog.table, table.name);
  if (!tables) return std::unexpected(tables.error());
  if (tables->empty()) {
    std::string defs;
    for (const auto& c : table.columns) defs += (defs.empty() ? "" : ", ") + Definition(dialect, c);
    // Texts are Unicode whatever the server's default character set is.
    auto made = session.Exec(fmt::format("CREATE TABLE `{}` ({}){}", table.name, defs,
                                         dialect == Dialect::kMySQL ? " DEFAULT CHARSET=utf8mb4" : ""));
    if (!made) return std::unexpected(made.error());
  } else {
    auto columns = Names(session, catalog.columns, table.name);
    if (!columns) return std::unexpected(columns.error());
    for (const auto& c : table.columns) {
      if (columns->contains(c.name)) continue;
      // A primary key cannot be added to an existing table, so its absence is an error rather than
      // an ALTER.
      if (c.flags & kPrimaryKey) {
        return std::unexpected(Error{Error::Kind::kFailed,
                                     fmt::format("table {} lacks its primary key {}", table.name, c.name)});
      }
      auto added = session.Exec(fmt::format("ALTER TABLE `{}` ADD COLUMN {}", table.name, Definition(dialect, c)));
      if (!added) return std::unexpected(added.error());
    }
  }
  // Indexes are matched by name only: one that exists under the expected name is left as it is,
  // even if its columns differ.
  auto indexes = Names(session, catalog.indexes, table.name);
  if (!indexes) return std::unexpected(indexes.error());
  // Single-column indexes are groups of their own, named after the column.
  std::vector<IndexGroup> groups;
  for (const auto& c : table.columns) {
    if (c.flags & (kUnique | kIndex)) groups.push_back({c.name, (c.flags & kUnique) != 0, {c.name}});
  }
  groups.insert(groups.end(), table.groups.begin(), table.groups.end());
  for (const auto& g : groups) {
    // The table name in the index name keeps two tables' indexes apart; a unique group "email" on
    // table "user" gives "UQE_user_email".
    std::string name = fmt::format("{}_{}_{}", g.unique ? "UQE" : "IDX", table.name, g.name);
    if (indexes->contains(name)) continue;
    std::string columns;
    for (const auto& c : g.columns) columns += (columns.empty() ? "`" : ", `") + c + "`";
    auto made = session.Exec(
        fmt::format("CREATE {}INDEX `{}` ON `{}` ({})", g.unique ? "UNIQUE " : "", name, table.name, columns));
    if (!made) return std::unexpected(made.error());
  }
  return {};
}

}  // namespace utils::db
