// The database layer shared by the node's records and the package services'
// records: an engine opened by driver name ("sqlite3" or "mysql") over a pool
// of SOCI connections, sessions with transactions, and statements whose values
// are always bound, never written into the SQL text.
//
// SQL given to Session takes "?" for every bound value. Table and column names
// come from the record declarations of table.h, never from outside input.
//
// Thread-safety: an Engine may be shared by any number of threads; each thread
// works through a Session of its own, which holds one pooled connection until
// it is closed. A Session is used by one thread at a time.
#ifndef PALUN_UTILS_DB_DB_H
#define PALUN_UTILS_DB_DB_H

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace soci {
class session;
}  // namespace soci

namespace utils::db {

// A failure of the database layer; recognise the named errors by Kind.
struct Error {
  // kConnection: the database could not be reached, or the connection broke
  // under the call (a statement may then have run or not); kFailed: any other
  // failure, the database's own refusals among them.
  enum class Kind { kFailed, kModelNotExist, kUnknownDriver, kBadSource, kConnection };
  Kind kind = Kind::kFailed;
  std::string text;

  bool Is(const Error& named) const { return kind == named.kind; }
};

// A looked-up record does not exist.
inline const Error ErrModelNotExist{Error::Kind::kModelNotExist, "model not existed"};

using Time = std::chrono::system_clock::time_point;

// The instant of Unix seconds, held within what a Time holds (about 292 years
// either side of 1970) instead of overflowing its nanoseconds: a stored date
// far in the future stays far, one long past stays past.
Time TimeOfUnix(int64_t unix);
// One bound value or one column read back; nullptr_t is SQL NULL.
using Value = std::variant<std::nullptr_t, int64_t, uint64_t, double, std::string, Time>;

// How a column is stored and read back.
enum class ColumnType { kInt, kUint, kBool, kInt64, kUint64, kDouble, kText, kTime };

// SQL dialects of the two drivers.
enum class Dialect { kSqlite3, kMySQL };

struct Options {
  bool utc = false;       // date and time columns in UTC instead of local time
  bool show_sql = false;  // log every statement's text at INFO
  // MySQL: limits of connecting (the server's greeting included), of waiting
  // for a reply and of sending, in whole seconds (at least 1), so a server
  // that is stopped or a listener that never answers fails a call instead of
  // holding it for good.
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds read_timeout{30};
  std::chrono::seconds write_timeout{30};
  // Each MySQL connection waits on a row or table lock for at most half the
  // read time-out (innodb_lock_wait_timeout and lock_wait_timeout, at least
  // 1 s), so a statement held by a lock fails with the server's lock-wait
  // error, and did nothing, before the client stops waiting for its reply.
  // After a failed reconnect the engine's next attempt waits reconnect_backoff,
  // doubled after each further failure up to reconnect_backoff_max; meanwhile
  // a session that needs a connection fails at once. A success ends it.
  std::chrono::milliseconds reconnect_backoff{250};
  std::chrono::milliseconds reconnect_backoff_max{5000};
};

class Session;

// An open database: the driver's dialect, the time zone of its date and time
// columns and a pool of connections (one for SQLite, several for MySQL).
class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // driver: "sqlite3" (source: a file path, optionally "file:" and "?params",
  // which are dropped) or "mysql" (source: "user:password@tcp(host:port)/db?
  // charset=..." or "...@unix(/socket)/db"), connected with the options'
  // time-outs and without the client library's own automatic reconnect.
  // Errors: kUnknownDriver for any other name, kBadSource for a source that
  // cannot be read, kFailed when the database cannot be opened.
  static std::expected<std::shared_ptr<Engine>, Error> Open(std::string_view driver, std::string_view source,
                                                            Options options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Dialect dialect() const { return dialect_; }
  const Options& options() const { return options_; }

  // Leases a connection; waits while every pooled connection is leased.
  // A thread must not hold two sessions of one engine at once.
  Session NewSession();


 private:
  friend class Session;
  Engine(Dialect dialect, Options options, std::size_t pool_size);

  struct Pool;
  // A connection of the pool, waiting while all are leased; its slot.
  std::size_t Lease();
  void GiveBack(std::size_t slot);

  Dialect dialect_;
  Options options_;
  std::unique_ptr<Pool> pool_;
};

// One leased connection. Closing (or destroying) a session with a transaction
// still open rolls that transaction back before the connection goes back; a
// failed commit rolls back at once. A connection whose roll-back fails is
// closed and opened again, so none goes back to the pool inside a transaction.
// A connection the server dropped is opened again when leased; one that
// cannot be opened again makes every call fail with that error (a later call
// tries again, no sooner than the engine's reconnect back-off allows), so a
// database that is down or went away is an error, never a crash.
class Session {
 public:
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  const Engine& engine() const { return *engine_; }

  bool in_transaction() const { return in_transaction_; }

  std::expected<void, Error> Begin();
  std::expected<void, Error> Commit();
  std::expected<void, Error> Rollback();
  // Rolls back an open transaction and gives the connection back; idempotent.
  void Close();

  // Runs a statement; returns the number of rows it changed.
  std::expected<uint64_t, Error> Exec(std::string_view sql, std::span<const Value> args = {});
  // Runs an INSERT; returns the id the database gave the new row.
  std::expected<int64_t, Error> Insert(std::string_view sql, std::span<const Value> args);
  // Runs a query; each row holds one value per entry of types (NULL as nullptr).
  std::expected<std::vector<std::vector<Value>>, Error> Query(std::string_view sql, std::span<const Value> args,
                                                              std::span<const ColumnType> types);

 private:
  friend class Engine;
  explicit Session(std::shared_ptr<Engine> engine);
  void Log(std::string_view sql) const;
  // Closes the connection and opens it again (ending whatever it was in).
  std::expected<void, Error> Reopen();
  // The connection, opened again first when an earlier reopen failed.
  std::expected<soci::session*, Error> Live();

  std::shared_ptr<Engine> engine_;
  soci::session* sql_ = nullptr;  // the leased connection; null once closed
  std::size_t slot_ = 0;
  bool in_transaction_ = false;
};

// A process-wide engine that a host sets once before the first operation of
// a record layer and that every operation then reads; any thread may use it.
class EngineSetting {
 public:
  // what names the database in the error of a session asked for before Set.
  explicit EngineSetting(std::string what) : what_(std::move(what)) {}

  std::shared_ptr<Engine> Get() const {
    std::lock_guard lock(mu_);
    return engine_;
  }
  void Set(std::shared_ptr<Engine> engine) {
    std::lock_guard lock(mu_);
    engine_ = std::move(engine);
  }
  // A session of the engine, or the error that none is set.
  std::expected<Session, Error> NewSession() const {
    auto e = Get();
    if (!e) return std::unexpected(Error{Error::Kind::kFailed, what_ + " is not open"});
    return e->NewSession();
  }

 private:
  const std::string what_;
  mutable std::mutex mu_;
  std::shared_ptr<Engine> engine_;  // guarded by mu_
};

// Ends a session after an operation: when err is set the open transaction is
// rolled back first (its own outcome ignored); the session is closed either way.
void SessionRelease(const std::optional<Error>& err, Session& session);

// Driver name -> dialect; none for an unknown name.
std::optional<Dialect> DriverDialect(std::string_view driver);

// The SOCI connection text for a driver's source (see Engine::Open).
std::expected<std::string, Error> ConnectString(Dialect dialect, std::string_view source);

// "ResourceId" -> "resource_id": an underscore before every capital but the first, all lower case.
std::string SnakeCase(std::string_view name);

}  // namespace utils::db

#endif  // PALUN_UTILS_DB_DB_H
