#include "utils/db/soci_headers.h"

#include <algorithm>
#include <condition_variable>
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
Error Unreachable(std::string text) { return Error{Error::Kind::kConnection, std::move(text)}; }

// Runs f, turning SOCI's exceptions into an Error; a connection failure is kConnection.
template <class F>
auto Guard(F&& f) -> std::expected<decltype(f()), Error> {
  try {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (const soci::soci_error& e) {
    if (e.get_error_category() == soci::soci_error::connection_error) return std::unexpected(Unreachable(e.what()));
    return std::unexpected(Failed(e.what()));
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
  return TimeOfUnix(secs);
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

// The longest a MySQL statement waits on a lock: half the read time-out, so
// the server's lock-wait error comes before the client gives up on the reply
// (which would leave the statement to run once the lock frees).
int64_t LockWaitSeconds(const Options& o) { return std::max<int64_t>(1, o.read_timeout.count() / 2); }

// Settings of a freshly opened connection.
void Configure(soci::session& s, Dialect dialect, const Options& o) {
  if (dialect == Dialect::kSqlite3) {
    s << "PRAGMA busy_timeout = " + std::to_string(kSqliteBusyTimeoutMs);
  } else {
    const std::string secs = std::to_string(LockWaitSeconds(o));
    s << "SET SESSION innodb_lock_wait_timeout = " + secs + ", lock_wait_timeout = " + secs;
  }
}

// The options' time-outs as SOCI MySQL connection parameters. The client
// library's own reconnect, which would reconnect inside a call past the
// engine's back-off, stays off (its default): SOCI turns it on only for a
// "reconnect=1" that this text never carries.
std::string Timeouts(const Options& o) {
  auto secs = [](std::chrono::seconds s) { return std::to_string(std::max<int64_t>(1, s.count())); };
  return " connect_timeout=" + secs(o.connect_timeout) + " read_timeout=" + secs(o.read_timeout) +
         " write_timeout=" + secs(o.write_timeout);
}

}  // namespace

Time TimeOfUnix(int64_t unix) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  static constexpr int64_t kMin = duration_cast<seconds>(Time::min().time_since_epoch()).count();
  static constexpr int64_t kMax = duration_cast<seconds>(Time::max().time_since_epoch()).count();
  return Time(duration_cast<Time::duration>(seconds(std::clamp(unix, kMin, kMax))));
}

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

// The connections of an engine. Each is a session of its own rather than one
// of SOCI's pool: a pooled SOCI session whose reconnect fails keeps a pointer
// to the connection it closed, while a plain one is left without any, which
// Live sees.
struct Engine::Pool {
  std::mutex mu;
  std::condition_variable freed;
  std::vector<std::unique_ptr<soci::session>> conns;
  std::vector<std::size_t> idle;  // guarded by mu: slots not leased
  // Reconnect back-off, guarded by mu: no attempt before retry_at; backoff is
  // zero while the last attempt succeeded; last_error is the last failure.
  std::chrono::steady_clock::time_point retry_at{};
  std::chrono::milliseconds backoff{0};
  std::string last_error;
};

Engine::Engine(Dialect dialect, Options options, std::size_t pool_size)
    : dialect_(dialect), options_(options), pool_(std::make_unique<Pool>()) {
  for (std::size_t i = 0; i < pool_size; ++i) {
    pool_->conns.push_back(std::make_unique<soci::session>());
    pool_->idle.push_back(pool_size - 1 - i);
  }
}

Engine::~Engine() = default;

std::size_t Engine::Lease() {
  std::unique_lock lock(pool_->mu);
  pool_->freed.wait(lock, [&] { return !pool_->idle.empty(); });
  const std::size_t slot = pool_->idle.back();
  pool_->idle.pop_back();
  return slot;
}

void Engine::GiveBack(std::size_t slot) {
  {
    std::lock_guard lock(pool_->mu);
    pool_->idle.push_back(slot);
  }
  pool_->freed.notify_one();
}

std::expected<std::shared_ptr<Engine>, Error> Engine::Open(std::string_view driver, std::string_view source,
                                                           Options options) {
  auto dialect = DriverDialect(driver);
  if (!dialect) {
    return std::unexpected(Error{Error::Kind::kUnknownDriver, "unknown database driver: " + std::string(driver)});
  }
  auto connect = ConnectString(*dialect, source);
  if (!connect) return std::unexpected(connect.error());
  if (*dialect == Dialect::kMySQL) *connect += Timeouts(options);
  std::size_t size = *dialect == Dialect::kSqlite3 ? 1 : kMySQLPoolSize;
  std::shared_ptr<Engine> engine(new Engine(*dialect, options, size));
  auto opened = Guard([&] {
    for (auto& s : engine->pool_->conns) {
      s->open(*dialect == Dialect::kSqlite3 ? *soci::factory_sqlite3() : *soci::factory_mysql(), *connect);
      Configure(*s, *dialect, options);
    }
  });
  if (!opened) return std::unexpected(opened.error());
  return engine;
}

Session Engine::NewSession() { return Session(shared_from_this()); }

Session::Session(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {
  slot_ = engine_->Lease();
  sql_ = engine_->pool_->conns[slot_].get();
  // A MySQL server drops connections that stay idle past its wait_timeout or
  // when it restarts, and a connection whose transaction could not be ended
  // was closed (Reopen): a pooled one is opened again before use. A failed
  // reopen is tried again, and reported, by the session's first call.
  if (!sql_->is_connected()) (void)Reopen();
}

std::expected<void, Error> Session::Reopen() {
  // One attempt at a time while the database is failing, and none before the
  // back-off has passed: threads that call meanwhile fail at once instead of
  // each opening connections to a server that is down.
  Engine::Pool& pool = *engine_->pool_;
  const Options& o = engine_->options();
  {
    std::lock_guard lock(pool.mu);
    const auto now = std::chrono::steady_clock::now();
    if (pool.backoff.count() > 0) {
      if (now < pool.retry_at) {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(pool.retry_at - now);
        return std::unexpected(
            Unreachable("next attempt in " + std::to_string(wait.count()) + " ms, last: " + pool.last_error));
      }
      // Claimed until this attempt ends.
      pool.retry_at = now + std::chrono::hours(1);
    }
  }
  auto r = Guard([&] {
    sql_->reconnect();
    Configure(*sql_, engine_->dialect(), o);
  });
  std::lock_guard lock(pool.mu);
  if (r) {
    pool.backoff = std::chrono::milliseconds(0);
    pool.retry_at = {};
  } else {
    const auto most = std::max(o.reconnect_backoff, o.reconnect_backoff_max);
    pool.backoff = std::clamp(pool.backoff * 2, o.reconnect_backoff, most);
    pool.retry_at = std::chrono::steady_clock::now() + pool.backoff;
    pool.last_error = r.error().text;
  }
  return r;
}

std::expected<soci::session*, Error> Session::Live() {
  if (sql_ == nullptr) return std::unexpected(Failed("session is closed"));
  if (sql_->get_backend() != nullptr) return sql_;
  if (auto r = Reopen(); !r) {
    return std::unexpected(Unreachable("database connection lost, reconnect failed: " + r.error().text));
  }
  if (sql_->get_backend() == nullptr) return std::unexpected(Unreachable("database connection lost, reconnect failed"));
  return sql_;
}

Session::Session(Session&& other) noexcept
    : engine_(std::move(other.engine_)),
      sql_(std::exchange(other.sql_, nullptr)),
      slot_(other.slot_),
      in_transaction_(std::exchange(other.in_transaction_, false)) {}

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    Close();
    engine_ = std::move(other.engine_);
    sql_ = std::exchange(other.sql_, nullptr);
    slot_ = other.slot_;
    in_transaction_ = std::exchange(other.in_transaction_, false);
  }
  return *this;
}

Session::~Session() { Close(); }

void Session::Log(std::string_view sql) const {
  if (engine_->options().show_sql) utils::log::Infof("[SQL] {}", sql);
}

std::expected<void, Error> Session::Begin() {
  if (in_transaction_) return std::unexpected(Failed("transaction already open"));
  auto live = Live();
  if (!live) return std::unexpected(live.error());
  Log("BEGIN");
  auto r = Guard([&] { (*live)->begin(); });
  if (r) in_transaction_ = true;
  return r;
}

std::expected<void, Error> Session::Commit() {
  if (!sql_ || !in_transaction_) return std::unexpected(Failed("no open transaction"));
  if (sql_->get_backend() == nullptr) {
    in_transaction_ = false;
    return std::unexpected(Unreachable("database connection lost"));
  }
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
  // Without a connection there is no transaction left on the server.
  if (sql_->get_backend() == nullptr) return std::unexpected(Failed("database connection lost"));
  auto r = Guard([&] { sql_->rollback(); });
  // The connection may still be inside the transaction: closing it ends the
  // transaction on the server, so the pool never hands it on that way.
  if (!r) (void)Reopen();
  return r;
}

void Session::Close() {
  if (!sql_) return;
  if (in_transaction_) (void)Rollback();
  sql_ = nullptr;
  engine_->GiveBack(slot_);
}

std::expected<uint64_t, Error> Session::Exec(std::string_view sql, std::span<const Value> args) {
  auto live = Live();
  if (!live) return std::unexpected(live.error());
  Log(sql);
  return Guard([&] {
    Prepared p(*sql_, sql, args, {}, engine_->options().utc);
    p.st.execute(true);
    long long n = p.st.get_affected_rows();
    return static_cast<uint64_t>(n < 0 ? 0 : n);
  });
}

std::expected<int64_t, Error> Session::Insert(std::string_view sql, std::span<const Value> args) {
  auto live = Live();
  if (!live) return std::unexpected(live.error());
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
  auto live = Live();
  if (!live) return std::unexpected(live.error());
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
