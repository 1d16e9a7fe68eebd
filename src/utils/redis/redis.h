// Redis client of the package services: a small pool of hiredis connections
// and the commands they use, always sent in argv form (every argument is one
// length-counted word, so no outside text can add words or commands).
//
//   auto conn = pool->Get();                        // a pooled connection
//   auto ids = Strings(conn->Do(ZRangeByScore(key, "-inf", now)));
//   conn->Send(RPush(list, text));                  // pipelined ...
//   conn->Send(Expire(list, 1800s));
//   auto replies = conn->Flush();                   // ... every reply read, in order
//
// Thread-safety: a Pool may be used from any thread; a Conn belongs to one
// thread at a time and goes back to its pool when destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct redisContext;

namespace utils::redis {

struct Error {
  enum class Kind {
    kNil,         // the reply was nil (a missing key, a SET NX that did not set)
    kServer,      // the server answered with an error reply
    kConnection,  // connecting, sending or receiving failed; the connection is dropped
    kType,        // the reply has another type than the conversion wants
    kUsage,       // the call does not fit the connection's state
    kNotHeld,     // a lock was not taken, or was no longer ours when released
  };
  Kind kind;
  std::string text;
};

using Status = std::expected<void, Error>;

// One reply of the server.
struct Reply {
  enum class Type { kNil, kStatus, kError, kInteger, kString, kArray };
  Type type = Type::kNil;
  std::string str;           // kStatus, kError, kString: the bytes
  std::int64_t integer = 0;  // kInteger
  std::vector<Reply> elements;  // kArray
};

// A command in argv form. Only the builders below make one.
class Command {
 public:
  const std::vector<std::string>& Args() const { return args_; }

 private:
  explicit Command(std::vector<std::string> args) : args_(std::move(args)) {}
  friend Command MakeCommand(std::vector<std::string> args);
  std::vector<std::string> args_;
};

// GET key.
Command Get(std::string_view key);
// SET key value NX, with EX seconds when ex is above zero: "OK" when set, nil when the key exists.
Command SetNX(std::string_view key, std::string_view value, std::chrono::seconds ex = std::chrono::seconds(0));
Command SAdd(std::string_view key, std::string_view member);
Command SRem(std::string_view key, std::string_view member);
Command ZAdd(std::string_view key, std::int64_t score, std::string_view member);
// ZADD key GT score member: adds a member that is not there, raises the score
// of one that is, never lowers it.
Command ZAddGT(std::string_view key, std::int64_t score, std::string_view member);
// ZADD key GT score member [score member ...]: ZAddGT of many members in one
// command; members are (score, member) pairs, at least one.
Command ZAddGTMany(std::string_view key, const std::vector<std::pair<std::int64_t, std::string>>& members);
// ZADD key XX score member: sets the score of a member that is there, adds none.
Command ZAddXX(std::string_view key, std::int64_t score, std::string_view member);
// Sets the member's score to score only while it is there with a score of at
// most max (one script run): 1 when set, 0 otherwise.
Command ZRescoreIfAtMost(std::string_view key, std::string_view member, std::int64_t max, std::int64_t score);
Command ZRem(std::string_view key, std::string_view member);
// min and max as the server reads them: a number, "(" and a number, "-inf", "+inf".
Command ZRangeByScore(std::string_view key, std::string_view min, std::string_view max);
Command ZRangeByScore(std::string_view key, std::string_view min, std::int64_t max);
Command ZCard(std::string_view key);
Command RPush(std::string_view key, std::string_view value);
Command Expire(std::string_view key, std::chrono::seconds seconds);
Command HSet(std::string_view key, std::string_view field, std::string_view value);
Command HGet(std::string_view key, std::string_view field);
Command HDel(std::string_view key, std::string_view field);
// Removes member from the sorted set zkey and the field of that name from the
// hash hkey together (one script run).
Command ZRemWithField(std::string_view zkey, std::string_view hkey, std::string_view member);
// Sets the field member of the hash hkey to value only while member is in the
// sorted set zkey (one script run): 1 when set, 0 otherwise.
Command HSetIfMember(std::string_view zkey, std::string_view hkey, std::string_view member, std::string_view value);
// Deletes the field of the hash key only while it holds value (one script
// run): 1 when deleted, 0 otherwise.
Command HDelIfValue(std::string_view key, std::string_view field, std::string_view value);
// INFO section.
Command Info(std::string_view section);
// Deletes key only while it holds value (one script run, so nothing can come
// between the compare and the delete): 1 when deleted, 0 otherwise.
Command DelIfValue(std::string_view key, std::string_view value);
// Sets key to value, with an expiry of px when px is above zero (else none),
// only while it holds current (one script run): 1 when set, 0 otherwise.
Command SetIfValue(std::string_view key, std::string_view current, std::string_view value,
                   std::chrono::milliseconds px = std::chrono::milliseconds(0));
// SET key value NX PX px: "OK" when set, nil when the key exists.
Command SetNXPX(std::string_view key, std::string_view value, std::chrono::milliseconds px);

// Reply conversions, after redigo's: a nil reply is Error kNil, an error reply
// Error kServer, a reply of another type Error kType.
std::expected<std::string, Error> String(const Reply& r);                 // status or bulk text
std::expected<std::vector<std::string>, Error> Strings(const Reply& r);   // array of texts (nil elements "")
std::expected<std::int64_t, Error> Int64(const Reply& r);                 // integer, or text of one
std::expected<std::string, Error> String(const std::expected<Reply, Error>& r);
std::expected<std::vector<std::string>, Error> Strings(const std::expected<Reply, Error>& r);
std::expected<std::int64_t, Error> Int64(const std::expected<Reply, Error>& r);

struct Options {
  std::string host = "127.0.0.1";
  int port = 6379;
  int max_idle = 8;  // idle connections kept for reuse
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds io_timeout{10000};  // a command whose reply does not come fails
};

class Pool;

// One connection taken from a pool. Move-only; goes back to the pool when
// destroyed, unless it failed or still owes pipelined replies (then it is closed).
// An idle connection that the server closed meanwhile (a restart, its idle
// time-out) is not handed out; and one the server closes in the instant
// before its first use is replaced: a first command (or pipeline) that finds
// the connection closed before any reply is sent again, once, on a fresh one.
class Conn {
 public:
  Conn(Conn&& o) noexcept;
  Conn& operator=(Conn&& o) noexcept;
  ~Conn();

  // Sends one command and reads its reply; an error reply becomes Error kServer.
  // Refused (kUsage) while pipelined commands wait for Flush.
  std::expected<Reply, Error> Do(const Command& c);

  // Queues a command for the pipeline; nothing is sent until Flush.
  void Send(const Command& c);

  // Sends the queued commands and reads one reply for each, in order. Error
  // replies stay in the list (Type kError); a failure to send or receive
  // returns an error and the connection is not reused.
  std::expected<std::vector<Reply>, Error> Flush();

  // The time-out of this connection's sends and receives from now on (above
  // zero; the pool's io_timeout until set). The connection goes back to its
  // pool with the pool's time-out.
  Status SetTimeout(std::chrono::milliseconds timeout);

 private:
  friend class Pool;
  Conn(std::shared_ptr<Pool> pool, redisContext* ctx, bool reused)
      : pool_(std::move(pool)), ctx_(ctx), reused_(reused) {}
  Error ConnectionError();
  void Release();
  // Whether a failure of this connection may be mended by sending again on a
  // fresh one, which then replaces it (false when none can be made).
  bool Replace();

  std::shared_ptr<Pool> pool_;
  redisContext* ctx_ = nullptr;
  std::size_t pending_ = 0;  // commands sent by Send and not yet answered
  bool broken_ = false;
  bool own_timeout_ = false;  // SetTimeout changed the pool's time-out
  std::chrono::milliseconds timeout_{0};  // SetTimeout's value, for a replacement
  // Taken from the idle connections and no reply read on it yet: the server
  // may have closed it before seeing anything we sent.
  bool reused_ = false;
  std::vector<Command> queued_;  // Send's commands while reused_, to send again
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static std::shared_ptr<Pool> New(Options options);
  ~Pool();

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle connection, else a new one.
  std::expected<Conn, Error> Get();

  // Connections kept for reuse.
  std::size_t Idle() const;

 private:
  friend class Conn;
  explicit Pool(Options options) : options_(std::move(options)) {}
  void Put(redisContext* ctx);
  // A new connection with the pool's time-out.
  std::expected<redisContext*, Error> Dial();
  const Options& options() const { return options_; }

  const Options options_;
  mutable std::mutex mu_;
  std::vector<redisContext*> idle_;  // guarded by mu_
};

}  // namespace utils::redis
