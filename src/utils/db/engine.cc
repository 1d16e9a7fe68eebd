#include "utils/db/soci_headers.h"

#include <ctime>
#include <exception>
#include <utility>

#include "utils/db/db.h"
#include "utils/log/log.h"

namespace utils::db {

namespace {

// How long a SQLite connection waits for a lock held by another process.
constexpr int kSqliteBusyTimeoutMs = 5000;
// Connections of a MySQL engine; SQLite gets one, which also serialises its writers.
constexpr std::size_t kMySQLPoolSize = 8;

Error Failed(std::string text) { return Error{Error::Kind::kFailed, std::move(text)}; }

// Runs f, turning SOCI's exceptions into an Error.
template <class F>
auto Guard(F&& f) -> std::expected<decltype(f()), Error> {
  try {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (const std::exception& e) {
    return std::unexpected(Failed(e.what()));
  }
}

// "?" placeholders -> SOCI's ":pN" names; text inside quotes is left alone.
std::string Placeholders(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 8);
  char quote = 0;
  int n = 0;
  for (char c : sql) {
    if (quote != 0) {
      if (c == quote) quote = 0;
      out.push_back(c);
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      out.push_back(c);
    } else if (c == '?') {
      out += ":p" + std::to_string(++n);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::tm ToTm(Time t, bool utc) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (utc) {
    gmtime_r(&secs, &tm);
  } else {
    localtime_r(&secs, &tm);
  }
  return tm;
}

Time FromTm(std::tm tm, bool utc) {
  tm.tm_isdst = -1;
  std::time_t secs = utc ? timegm(&tm) : mktime(&tm);
  return std::chrono::system_clock::from_time_t(secs);
}

// Storage of one bound or fetched value; SOCI keeps pointers into it until the
// statement is done, so slots live in a vector that is never resized meanwhile.
struct Slot {
  long long i = 0;
  unsigned long long u = 0;
  double d = 0;
  std::string s;
  std::tm t{};
  soci::indicator ind = soci::i_ok;
};

void BindUses(soci::statement& st, std::span<const Value> args, std::vector<Slot>& slots, bool utc) {
  for (std::size_t k = 0; k < args.size(); ++k) {
    Slot& slot = slots[k];
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::nullptr_t>) {
            slot.ind = soci::i_null;
            st.exchange(soci::use(slot.i, slot.ind));
          } else if constexpr (std::is_same_v<V, int64_t>) {
            slot.i = v;
            st.exchange(soci::use(slot.i));
          } else if constexpr (std::is_same_v<V, uint64_t>) {
            slot.u = v;
            st.exchange(soci::use(slot.u));
          } else if constexpr (std::is_same_v<V, double>) {
            slot.d = v;
            st.exchange(soci::use(slot.d));
          } else if constexpr (std::is_same_v<V, std::string>) {
            slot.s = v;
            st.exchange(soci::use(slot.s));
          } else {
            slot.t = ToTm(v, utc);
            st.exchange(soci::use(slot.t));
          }
        },
        args[k]);
  }
}

void BindIntos(soci::statement& st, std::span<const ColumnType> types, std::vector<Slot>& slots) {
  for (std::size_t k = 0; k < types.size(); ++k) {
    Slot& slot = slots[k];
    switch (types[k]) {
      case ColumnType::kInt:
      case ColumnType::kBool:
      case ColumnType::kInt64:
        st.exchange(soci::into(slot.i, slot.ind));
        break;
      case ColumnType::kUint:
      case ColumnType::kUint64:
        st.exchange(soci::into(slot.u, slot.ind));
        break;
      case ColumnType::kDouble:
        st.exchange(soci::into(slot.d, slot.ind));
        break;
      case ColumnType::kText:
        st.exchange(soci::into(slot.s, slot.ind));
        break;
      case ColumnType::kTime:
        st.exchange(soci::into(slot.t, slot.ind));
        break;
    }
  }
}

Value Fetched(const Slot& slot, ColumnType type, bool utc) {
  if (slot.ind == soci::i_null) return nullptr;
  switch (type) {
    case ColumnType::kInt:
    case ColumnType::kBool:
    case ColumnType::kInt64:
      return static_cast<int64_t>(slot.i);
    case ColumnType::kUint:
    case ColumnType::kUint64:
      return static_cast<uint64_t>(slot.u);
    case ColumnType::kDouble:
      return slot.d;
    case ColumnType::kText:
      return slot.s;
    case ColumnType::kTime:
      return FromTm(slot.t, utc);
  }
  return nullptr;
}

// A statement with its uses bound, prepared and ready to execute.
struct Prepared {
  soci::statement st;
  std::vector<Slot> uses;
  std::vector<Slot> intos;

  Prepared(soci::session& sql, std::string_view text, std::span<const Value> args, std::span<const ColumnType> types,
           bool utc)
      : st(sql), uses(args.size()), intos(types.size()) {
    BindIntos(st, types, intos);
    BindUses(st, args, uses, utc);
    st.alloc();
    st.prepare(Placeholders(text));
    st.define_and_bind();
  }
};

// Settings of a freshly opened connection.
void Configure(soci::session& s, Dialect dialect) {
  if (dialect == Dialect::kSqlite3) s << "PRAGMA busy_timeout = " + std::to_string(kSqliteBusyTimeoutMs);
}

}  // namespace

std::optional<Dialect> DriverDialect(std::string_view driver) {
  if (driver == "sqlite3") return Dialect::kSqlite3;
  if (driver == "mysql") return Dialect::kMySQL;
  return std::nullopt;
}

std::string SnakeCase(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      if (i > 0) out.push_back('_');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Engine::Engine(Dialect dialect, Options options, std::size_t pool_size)
    : dialect_(dialect), options_(options), pool_size_(pool_size),
      pool_(std::make_unique<soci::connection_pool>(pool_size)) {}

Engine::~Engine() = default;

std::expected<std::shared_ptr<Engine>, Error> Engine::Open(std::string_view driver, std::string_view source,
                                                           Options options) {
  auto dialect = DriverDialect(driver);
  if (!dialect) {
    return std::unexpected(Error{Error::Kind::kUnknownDriver, "unknown database driver: " + std::string(driver)});
  }
  auto connect = ConnectString(*dialect, source);
  if (!connect) return std::unexpected(connect.error());
  std::size_t size = *dialect == Dialect::kSqlite3 ? 1 : kMySQLPoolSize;
  std::shared_ptr<Engine> engine(new Engine(*dialect, options, size));
  auto opened = Guard([&] {
    for (std::size_t i = 0; i < size; ++i) {
      soci::session& s = engine->pool_->at(i);
      s.open(*dialect == Dialect::kSqlite3 ? *soci::factory_sqlite3() : *soci::factory_mysql(), *connect);
      Configure(s, *dialect);
    }
  });
  if (!opened) return std::unexpected(opened.error());
  return engine;
}

Session Engine::NewSession() { return Session(shared_from_this()); }

Session::Session(std::shared_ptr<const Engine> engine)
    : engine_(std::move(engine)), sql_(std::make_unique<soci::session>(*engine_->pool_)) {
  // A MySQL server drops connections that stay idle past its wait_timeout, and
  // a connection whose transaction could not be ended was closed (Reopen): a
  // pooled one is opened again before use. A failed reopen shows in the
  // session's first statement.
  if (!sql_->is_connected()) Reopen();
}

void Session::Reopen() {
  (void)Guard([&] {
    sql_->reconnect();
    Configure(*sql_, engine_->dialect());
  });
}

Session::Session(Session&&) noexcept = default;

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    Close();
    engine_ = std::move(other.engine_);
    sql_ = std::move(other.sql_);
    in_transaction_ = std::exchange(other.in_transaction_, false);
  }
  return *this;
}

Session::~Session() { Close(); }

void Session::Log(std::string_view sql) const {
  if (engine_->options().show_sql) utils::log::Infof("[SQL] {}", sql);
}

std::expected<void, Error> Session::Begin() {
  if (!sql_) return std::unexpected(Failed("session is closed"));
  if (in_transaction_) return std::unexpected(Failed("transaction already open"));
  Log("BEGIN");
  auto r = Guard([&] { sql_->begin(); });
  if (r) in_transaction_ = true;
  return r;
}

std::expected<void, Error> Session::Commit() {
  if (!sql_ || !in_transaction_) return std::unexpected(Failed("no open transaction"));
  Log("COMMIT");
  auto r = Guard([&] { sql_->commit(); });
  if (r) {
    in_transaction_ = false;
  } else {
    // A commit that fails (SQLite: the database is busy) leaves the
    // transaction open on the connection; it must not outlive the session.
    (void)Rollback();
  }
  return r;
}

std::expected<void, Error> Session::Rollback() {
  if (!sql_ || !in_transaction_) return std::unexpected(Failed("no open transaction"));
  Log("ROLLBACK");
  in_transaction_ = false;
  auto r = Guard([&] { sql_->rollback(); });
  // The connection may still be inside the transaction: closing it ends the
  // transaction on the server, so the pool never hands it on that way.
  if (!r) Reopen();
  return r;
}

void Session::Close() {
  if (!sql_) return;
  if (in_transaction_) (void)Rollback();
  sql_.reset();  // gives the connection back to the pool
}

std::expected<uint64_t, Error> Session::Exec(std::string_view sql, std::span<const Value> args) {
  if (!sql_) return std::unexpected(Failed("session is closed"));
  Log(sql);
  return Guard([&] {
    Prepared p(*sql_, sql, args, {}, engine_->options().utc);
    p.st.execute(true);
    long long n = p.st.get_affected_rows();
    return static_cast<uint64_t>(n < 0 ? 0 : n);
  });
}

std::expected<int64_t, Error> Session::Insert(std::string_view sql, std::span<const Value> args) {
  if (!sql_) return std::unexpected(Failed("session is closed"));
  Log(sql);
  return Guard([&] {
    Prepared p(*sql_, sql, args, {}, engine_->options().utc);
    p.st.execute(true);
    long long id = 0;
    // Both drivers answer for the connection's last insertion; the table is not consulted.
    sql_->get_last_insert_id("", id);
    return static_cast<int64_t>(id);
  });
}

std::expected<std::vector<std::vector<Value>>, Error> Session::Query(std::string_view sql,
                                                                     std::span<const Value> args,
                                                                     std::span<const ColumnType> types) {
  if (!sql_) return std::unexpected(Failed("session is closed"));
  Log(sql);
  const bool utc = engine_->options().utc;
  return Guard([&] {
    Prepared p(*sql_, sql, args, types, utc);
    std::vector<std::vector<Value>> rows;
    for (bool got = p.st.execute(true); got; got = p.st.fetch()) {
      std::vector<Value>& row = rows.emplace_back();
      row.reserve(types.size());
      for (std::size_t k = 0; k < types.size(); ++k) row.push_back(Fetched(p.intos[k], types[k], utc));
    }
    return rows;
  });
}

void SessionRelease(const std::optional<Error>& err, Session& session) {
  if (err) (void)session.Rollback();
  session.Close();
}

}  // namespace utils::db
