/*
 * Builds Redis commands as owned argument lists, turns hiredis replies into Reply values and runs
 * commands over pooled connections. A Conn holds one redisContext taken from a Pool. Do sends one
 * command and reads its reply, while Send buffers commands and Flush reads their replies in order.
 * When a context taken from the idle list turns out to have been closed by the server, it is
 * replaced once by a fresh dial and the command or whole pipeline is sent again. Release puts a
 * healthy context with no pending replies back in the pool and frees any other.
 */
#include "utils/redis/redis.h"

#include <hiredis/hiredis.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>

#include <charconv>
#include <utility>

#include <fmt/core.h>

namespace utils::redis {

Command MakeCommand(std::vector<std::string> args) { return Command(std::move(args)); }

namespace {

// Copies each view into an owned string, so the Command keeps its arguments after the caller's
// buffers go away.
std::vector<std::string> Words(std::initializer_list<std::string_view> words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (auto w : words) out.emplace_back(w);
  return out;
}

Command Make(std::initializer_list<std::string_view> words) { return MakeCommand(Words(words)); }

// Splits milliseconds into whole seconds and microseconds: 2500 ms gives tv_sec 2 and tv_usec
// 500000.
timeval ToTimeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// Sends and receives of ctx fail after timeout (none for zero or less).
bool SetSocketTimeout(redisContext* ctx, std::chrono::milliseconds timeout) {
  // Clamping keeps both timeval fields non-negative: -300 ms is sent as 0, not as tv_usec -300000.
  return redisSetTimeout(ctx, ToTimeval(std::max(timeout, std::chrono::milliseconds::zero()))) == REDIS_OK;
}

// Recursively copies a hiredis reply into an owned Reply, so the hiredis object can be freed right
// after. Strings keep their length, so embedded zero bytes survive. Array elements are converted
// in order, and any other reply type becomes kNil.
Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (std::size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      out.type = Reply::Type::kNil;
  }
  return out;
}

Error NilError() { return Error{Error::Kind::kNil, "redis: nil returned"}; }

Error TypeError(std::string_view want, const Reply& r) {
  // The reply type is reported by its enum number, not by a name.
  return Error{Error::Kind::kType, fmt::format("redis: unexpected type {} for {}", static_cast<int>(r.type), want)};
}

// Nil and error replies are errors for every conversion.
std::expected<void, Error> CheckValue(const Reply& r) {
  if (r.type == Reply::Type::kNil) return std::unexpected(NilError());
  if (r.type == Reply::Type::kError) return std::unexpected(Error{Error::Kind::kServer, r.str});
  return {};
}

// Passes an earlier failure, such as a connection error from Do, through unchanged; otherwise it
// applies f, and f's return type is the result type.
template <class F>
auto Lift(const std::expected<Reply, Error>& r, F f) -> decltype(f(*r)) {
  if (!r) return std::unexpected(r.error());
  return f(*r);
}

}  // namespace

Command Get(std::string_view key) { return Make({"GET", key}); }

Command SetNX(std::string_view key, std::string_view value, std::chrono::seconds ex) {
  // An expiry of zero or less sends SET NX without EX; 30 s gives "SET key value NX EX 30".
  if (ex.count() <= 0) return Make({"SET", key, value, "NX"});
  const auto secs = std::to_string(ex.count());
  return Make({"SET", key, value, "NX", "EX", secs});
}

Command SAdd(std::string_view key, std::string_view member) { return Make({"SADD", key, member}); }
Command SRem(std::string_view key, std::string_view member) { return Make({"SREM", key, member}); }

Command ZAdd(std::string_view key, std::int64_t score, std::string_view member) {
  const auto s = std::to_string(score);
  return Make({"ZADD", key, s, member});
}

// With GT, an existing member's score only moves up; new members are still added.
Command ZAddGT(std::string_view key, std::int64_t score, std::string_view member) {
  const auto s = std::to_string(score);
  return Make({"ZADD", key, "GT", s, member});
}

// All pairs go in one ZADD. The reserve counts three fixed words plus two per pair, so two pairs
// give seven words.
Command ZAddGTMany(std::string_view key, const std::vector<std::pair<std::int64_t, std::string>>& members) {
  std::vector<std::string> words;
  words.reserve(3 + 2 * members.size());
  words.emplace_back("ZADD");
  words.emplace_back(key);
  words.emplace_back("GT");
  for (const auto& [score, member] : members) {
    words.push_back(std::to_string(score));
    words.push_back(member);
  }
  return MakeCommand(std::move(words));
}

// With XX, existing members are rescored and new ones are never added.
Command ZAddXX(std::string_view key, std::int64_t score, std::string_view member) {
  const auto s = std::to_string(score);
  return Make({"ZADD", key, "XX", s, member});
}

// The script reads and rescores in one server-side step, comparing numerically. It returns 1 when
// the member exists with a score at most max. Example: current 100, max 150, score 200 sets 200
// and returns 1; a current score of 160 returns 0.
Command ZRescoreIfAtMost(std::string_view key, std::string_view member, std::int64_t max, std::int64_t score) {
  static constexpr std::string_view kScript =
      "local s = redis.call('zscore', KEYS[1], ARGV[1]) "
      "if s and tonumber(s) <= tonumber(ARGV[2]) then redis.call('zadd', KEYS[1], ARGV[3], ARGV[1]) return 1 end "
      "return 0";
  const auto m = std::to_string(max), sc = std::to_string(score);
  return Make({"EVAL", kScript, "1", key, member, m, sc});
}

Command ZRem(std::string_view key, std::string_view member) { return Make({"ZREM", key, member}); }

Command HSet(std::string_view key, std::string_view field, std::string_view value) {
  return Make({"HSET", key, field, value});
}

Command HGet(std::string_view key, std::string_view field) { return Make({"HGET", key, field}); }

Command HDel(std::string_view key, std::string_view field) { return Make({"HDEL", key, field}); }

Command ZRangeByScore(std::string_view key, std::string_view min, std::string_view max) {
  return Make({"ZRANGEBYSCORE", key, min, max});
}

Command ZRangeByScore(std::string_view key, std::string_view min, std::int64_t max) {
  return ZRangeByScore(key, min, std::to_string(max));
}

Command ZCard(std::string_view key) { return Make({"ZCARD", key}); }
Command RPush(std::string_view key, std::string_view value) { return Make({"RPUSH", key, value}); }

Command Expire(std::string_view key, std::chrono::seconds seconds) {
  const auto s = std::to_string(seconds.count());
  return Make({"EXPIRE", key, s});
}

// Removes the member from the sorted set and the same-named field from the hash in one script, so
// no reader sees only one removed; it always returns 1.
Command ZRemWithField(std::string_view zkey, std::string_view hkey, std::string_view member) {
  static constexpr std::string_view kScript =
      "redis.call('zrem', KEYS[1], ARGV[1]) redis.call('hdel', KEYS[2], ARGV[1]) return 1";
  return Make({"EVAL", kScript, "2", zkey, hkey, member});
}

// The membership check and the hash write run in one script, so the field is only set while the
// member is in the sorted set; it returns 0 otherwise.
Command HSetIfMember(std::string_view zkey, std::string_view hkey, std::string_view member, std::string_view value) {
  static constexpr std::string_view kScript =
      "if not redis.call('zscore', KEYS[1], ARGV[1]) then return 0 end "
      "redis.call('hset', KEYS[2], ARGV[1], ARGV[2]) return 1";
  return Make({"EVAL", kScript, "2", zkey, hkey, member, value});
}

// Compare-and-delete on one hash field: it returns HDEL's count when the stored value equals
// value, and 0 when it differs or the field is missing.
Command HDelIfValue(std::string_view key, std::string_view field, std::string_view value) {
  static constexpr std::string_view kScript =
      "if redis.call('hget', KEYS[1], ARGV[1]) == ARGV[2] then return redis.call('hdel', KEYS[1], ARGV[1]) "
      "else return 0 end";
  return Make({"EVAL", kScript, "1", key, field, value});
}

Command Info(std::string_view section) { return Make({"INFO", section}); }

// Values below 1 ms are raised to 1, so the command always carries a positive PX: 0 ms or -5 ms is
// sent as "PX 1".
Command SetNXPX(std::string_view key, std::string_view value, std::chrono::milliseconds px) {
  const auto ms = std::to_string(std::max<std::int64_t>(px.count(), 1));
  return Make({"SET", key, value, "NX", "PX", ms});
}

// Deletes the key only while it still holds value, in one script; it returns DEL's count, or 0.
Command DelIfValue(std::string_view key, std::string_view value) {
  static constexpr std::string_view kScript =
      "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) else return 0 end";
  return Make({"EVAL", kScript, "1", key, value});
}

Command SetIfValue(std::string_view key, std::string_view current, std::string_view value,
                   std::chrono::milliseconds px) {
  static constexpr std::string_view kScript =
      "if redis.call('get', KEYS[1]) ~= ARGV[1] then return 0 end "
      "if tonumber(ARGV[3]) > 0 then redis.call('set', KEYS[1], ARGV[2], 'PX', ARGV[3]) "
      "else redis.call('set', KEYS[1], ARGV[2]) end return 1";
  // Negative expiries become 0, and the script then issues a plain SET. That clears any expiry the
  // key had, rather than keeping it.
  const auto ms = std::to_string(std::max<std::int64_t>(px.count(), 0));
  return Make({"EVAL", kScript, "1", key, current, value, ms});
}

std::expected<std::string, Error> String(const Reply& r) {
  if (auto ok = CheckValue(r); !ok) return std::unexpected(ok.error());
  // Status replies are accepted too, so "OK" reads as a string.
  if (r.type != Reply::Type::kString && r.type != Reply::Type::kStatus) return std::unexpected(TypeError("String", r));
  return r.str;
}

std::expected<std::vector<std::string>, Error> Strings(const Reply& r) {
  if (auto ok = CheckValue(r); !ok) return std::unexpected(ok.error());
  if (r.type != Reply::Type::kArray) return std::unexpected(TypeError("Strings", r));
  std::vector<std::string> out;
  out.reserve(r.elements.size());
  for (const auto& e : r.elements) {
    // A nil element becomes an empty string, keeping positions aligned with the request; a missing
    // value and an empty one look alike here.
    if (e.type == Reply::Type::kNil) {
      out.emplace_back();
    } else if (e.type == Reply::Type::kString || e.type == Reply::Type::kStatus) {
      out.push_back(e.str);
    } else {
      return std::unexpected(TypeError("Strings", e));
    }
  }
  return out;
}

std::expected<std::int64_t, Error> Int64(const Reply& r) {
  if (auto ok = CheckValue(r); !ok) return std::unexpected(ok.error());
  if (r.type == Reply::Type::kInteger) return r.integer;
  if (r.type == Reply::Type::kString) {
    std::int64_t v = 0;
    const char* end = r.str.data() + r.str.size();
    auto [p, ec] = std::from_chars(r.str.data(), end, v);
    // The whole string must parse: "-42" gives -42, while "42x", "4.2" or "" give a kType error.
    if (ec == std::errc() && p == end && !r.str.empty()) return v;
    return std::unexpected(Error{Error::Kind::kType, "redis: not an integer: " + r.str});
  }
  return std::unexpected(TypeError("Int64", r));
}

std::expected<std::string, Error> String(const std::expected<Reply, Error>& r) {
  return Lift(r, [](const Reply& v) { return String(v); });
}
std::expected<std::vector<std::string>, Error> Strings(const std::expected<Reply, Error>& r) {
  return Lift(r, [](const Reply& v) { return Strings(v); });
}
std::expected<std::int64_t, Error> Int64(const std::expected<Reply, Error>& r) {
  return Lift(r, [](const Reply& v) { return Int64(v); });
}

// ---- connections

Conn::Conn(Conn&& o) noexcept
    : pool_(std::move(o.pool_)),
      ctx_(std::exchange(o.ctx_, nullptr)),
      pending_(o.pending_),
      broken_(o.broken_),
      own_timeout_(o.own_timeout_),
      timeout_(o.timeout_),
      reused_(o.reused_),
      queued_(std::move(o.queued_)) {}

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    // Our own context is settled first, pooled or freed, so it is not leaked when o's is taken. o
    // is left without a context, so its destructor does nothing.
    Release();
    pool_ = std::move(o.pool_);
    ctx_ = std::exchange(o.ctx_, nullptr);
    pending_ = o.pending_;
    broken_ = o.broken_;
    own_timeout_ = o.own_timeout_;
    timeout_ = o.timeout_;
    reused_ = o.reused_;
    queued_ = std::move(o.queued_);
  }
  return *this;
}

Conn::~Conn() { Release(); }

// A connection that failed or still owes replies would hand a later user the
// wrong reply: it is closed instead of going back to the pool.
void Conn::Release() {
  if (ctx_ == nullptr) return;
  // A context is pooled only when nothing failed, no pipelined reply is unread, hiredis has no
  // error and a pool is still attached.
  bool keep = !broken_ && pending_ == 0 && ctx_->err == 0 && pool_;
  // The next user gets the pool's time-out, not one set for this user's calls.
  if (keep && own_timeout_) keep = SetSocketTimeout(ctx_, pool_->options().io_timeout);
  if (keep) {
    pool_->Put(ctx_);
  } else {
    redisFree(ctx_);
  }
  ctx_ = nullptr;
}

Status Conn::SetTimeout(std::chrono::milliseconds timeout) {
  if (ctx_ == nullptr) return std::unexpected(Error{Error::Kind::kUsage, "redis: connection released"});
  // Zero or negative is refused because SetSocketTimeout would read it as no time-out at all.
  if (timeout <= std::chrono::milliseconds::zero()) {
    return std::unexpected(Error{Error::Kind::kUsage, "redis: a time-out must be above zero"});
  }
  // The value is kept so that Replace gives a fresh context the same time-out.
  own_timeout_ = true;
  timeout_ = timeout;
  if (!SetSocketTimeout(ctx_, timeout)) {
    // Marking the connection broken makes later calls fail and makes Release free it.
    broken_ = true;
    return std::unexpected(Error{Error::Kind::kConnection, "redis: cannot set the time-out"});
  }
  return {};
}

// Needs a live ctx_. A null reply without a hiredis error code is reported as "no reply".
Error Conn::ConnectionError() {
  broken_ = true;
  std::string text = ctx_->err != 0 ? ctx_->errstr : "no reply";
  return Error{Error::Kind::kConnection, "redis: " + text};
}

namespace {

// Points into the Command's own strings, so it is valid only while c lives. Explicit lengths let
// binary arguments go out whole.
struct ArgvView {
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  explicit ArgvView(const Command& c) {
    for (const auto& a : c.Args()) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
  }
  int argc() const { return static_cast<int>(argv.size()); }
};

struct ReplyFree {
  void operator()(void* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<void, ReplyFree>;

}  // namespace

namespace {

// The server closed the connection (or reset it) before it answered: what was
// sent on a connection that had been idle was most likely never read.
bool ClosedByServer(const redisContext* ctx) {
  if (ctx->err == REDIS_ERR_EOF) return true;
  // Only EOF, connection reset or broken pipe count. A time-out is not retried, since the server
  // may have read the command.
  return ctx->err == REDIS_ERR_IO && (errno == ECONNRESET || errno == EPIPE);
}

// The server has closed an idle connection (or sent something unasked).
bool Stale(const redisContext* ctx) {
  char c = 0;
  // A non-blocking one-byte peek: EAGAIN means the socket is open with nothing unread. Any byte,
  // EOF or other error marks the context stale.
  const ssize_t n = ::recv(ctx->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

}  // namespace

bool Conn::Replace() {
  // Works only for a context reused from the idle list that the server closed. Clearing reused_
  // first allows at most one replacement per call.
  if (!reused_ || !ClosedByServer(ctx_)) return false;
  reused_ = false;
  auto fresh = pool_->Dial();
  if (!fresh) return false;
  // The fresh context already has the pool's time-out from Dial; a user-set one is applied on top.
  if (own_timeout_ && !SetSocketTimeout(*fresh, timeout_)) {
    redisFree(*fresh);
    return false;
  }
  redisFree(ctx_);
  ctx_ = *fresh;
  broken_ = false;
  // The old context's buffered commands are gone, so no replies are owed on the new one.
  pending_ = 0;
  return true;
}

std::expected<Reply, Error> Conn::Do(const Command& c) {
  if (ctx_ == nullptr) return std::unexpected(Error{Error::Kind::kUsage, "redis: connection released"});
  // Refused because the next reply read would belong to an earlier pipelined command.
  if (pending_ > 0) return std::unexpected(Error{Error::Kind::kUsage, "redis: pipelined replies not yet read"});
  if (broken_) return std::unexpected(Error{Error::Kind::kConnection, "redis: connection failed earlier"});
  ArgvView v(c);
  ReplyPtr r(redisCommandArgv(ctx_, v.argc(), v.argv.data(), v.lens.data()));
  // One retry on a fresh connection, only when Replace allows it.
  if (!r && Replace()) r.reset(redisCommandArgv(ctx_, v.argc(), v.argv.data(), v.lens.data()));
  if (!r) return std::unexpected(ConnectionError());
  // A reply arrived, so the connection is live and no longer eligible for replacement.
  reused_ = false;
  Reply out = Convert(static_cast<const redisReply*>(r.get()));
  // A server error reply becomes a kServer error, but the connection stays usable and is not
  // marked broken.
  if (out.type == Reply::Type::kError) return std::unexpected(Error{Error::Kind::kServer, out.str});
  return out;
}

void Conn::Send(const Command& c) {
  if (ctx_ == nullptr || broken_) return;  // Flush reports it
  ArgvView v(c);
  // Only appends to hiredis's output buffer; the commands are written out when Flush reads the
  // first reply.
  if (redisAppendCommandArgv(ctx_, v.argc(), v.argv.data(), v.lens.data()) != REDIS_OK) {
    broken_ = true;
    return;
  }
  // Copies are kept only while the context may still be replaced, so they can be resent.
  if (reused_) queued_.push_back(c);
  ++pending_;
}

std::expected<std::vector<Reply>, Error> Conn::Flush() {
  if (ctx_ == nullptr) return std::unexpected(Error{Error::Kind::kUsage, "redis: connection released"});
  if (broken_) return std::unexpected(ConnectionError());
  std::vector<Reply> out;
  out.reserve(pending_);
  // Reads exactly pending_ replies in send order. Server error replies are returned as kError
  // entries, not as a failure.
  while (pending_ > 0) {
    void* raw = nullptr;
    if (redisGetReply(ctx_, &raw) != REDIS_OK || raw == nullptr) {
      // Nothing answered yet on a connection the server had closed: the
      // whole pipeline goes again on a fresh one.
      if (!out.empty() || !Replace()) return std::unexpected(ConnectionError());
      std::vector<Command> again = std::move(queued_);
      queued_.clear();
      // Each Send appends again and counts pending_ back up from zero.
      for (const auto& c : again) Send(c);
      if (broken_) return std::unexpected(ConnectionError());
      continue;
    }
    ReplyPtr r(raw);
    --pending_;
    reused_ = false;
    queued_.clear();
    out.push_back(Convert(static_cast<const redisReply*>(r.get())));
  }
  queued_.clear();
  return out;
}

// ---- pool

std::shared_ptr<Pool> Pool::New(Options options) { return std::shared_ptr<Pool>(new Pool(std::move(options))); }

Pool::~Pool() {
  for (auto* ctx : idle_) redisFree(ctx);
}

std::expected<Conn, Error> Pool::Get() {
  for (;;) {
    redisContext* ctx = nullptr;
    {
      std::lock_guard lock(mu_);
      // The lock covers only the pop; the stale check and dialing run without it. The newest idle
      // context is taken first.
      if (idle_.empty()) break;
      ctx = idle_.back();
      idle_.pop_back();
    }
    // shared_from_this needs the pool to be owned by a shared_ptr, which New ensures. A stale
    // context is freed and the next one tried.
    if (!Stale(ctx)) return Conn(shared_from_this(), ctx, true);
    redisFree(ctx);
  }
  auto ctx = Dial();
  if (!ctx) return std::unexpected(ctx.error());
  // A freshly dialed context is marked not reused, so it is never replaced.
  return Conn(shared_from_this(), *ctx, false);
}

std::expected<redisContext*, Error> Pool::Dial() {
  redisContext* ctx = redisConnectWithTimeout(options_.host.c_str(), options_.port, ToTimeval(options_.connect_timeout));
  if (ctx == nullptr) return std::unexpected(Error{Error::Kind::kConnection, "redis: cannot allocate a connection"});
  if (ctx->err != 0) {
    Error e{Error::Kind::kConnection, fmt::format("redis: connect {}:{}: {}", options_.host, options_.port, ctx->errstr)};
    redisFree(ctx);
    return std::unexpected(std::move(e));
  }
  // An io_timeout of zero or less leaves the socket with no time-out.
  if (options_.io_timeout.count() > 0 && !SetSocketTimeout(ctx, options_.io_timeout)) {
    redisFree(ctx);
    return std::unexpected(Error{Error::Kind::kConnection, "redis: cannot set the time-out"});
  }
  return ctx;
}

void Pool::Put(redisContext* ctx) {
  {
    std::lock_guard lock(mu_);
    // A negative max_idle counts as 0, so every returned context is freed. The free happens
    // outside the lock.
    if (idle_.size() < static_cast<std::size_t>(std::max(options_.max_idle, 0))) {
      idle_.push_back(ctx);
      return;
    }
  }
  redisFree(ctx);
}

std::size_t Pool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace utils::redis
