#include "utils/redis/redis.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../log/test_util.h"
#include "own_redis.h"
#include "redis_fixture.h"
#include "stall_proxy.h"

namespace utils::redis {
namespace {

using namespace std::chrono_literals;
using test::Key;
using test::Raw;
using Kind = Error::Kind;

class RedisTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(test::FixturePort(), 0) << "no redis fixture";
    pool_ = test::FixturePool();
    auto c = pool_->Get();
    ASSERT_TRUE(c) << c.error().text;
    conn_.emplace(std::move(*c));
  }
  std::shared_ptr<Pool> pool_;
  std::optional<Conn> conn_;
  Raw raw_;
};

TEST_F(RedisTest, GetAndSetNX) {
  const auto k = Key("s");
  auto missing = String(conn_->Do(Get(k)));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::kNil);

  EXPECT_EQ(String(conn_->Do(SetNX(k, "1"))).value(), "OK");
  auto again = String(conn_->Do(SetNX(k, "2", 300s)));  // the key exists: nil, nothing set
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, Kind::kNil);
  EXPECT_EQ(String(conn_->Do(Get(k))).value(), "1");
  EXPECT_EQ(raw_.Int({"TTL", k}), -1);  // NX alone: no expiry

  const auto kx = Key("sx");
  EXPECT_EQ(String(conn_->Do(SetNX(kx, "v", 300s))).value(), "OK");
  const auto ttl = raw_.Int({"TTL", kx});
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 300);
}

// Every argument is one word whatever it holds: blanks, line ends, NUL bytes,
// text that would be a second command in a string-built request.
TEST_F(RedisTest, ArgumentsAreWordsNotText) {
  const std::string value("a b\r\nSET x y\r\n\0end", 18);
  const auto k = Key("k with blanks\r\nDEL all");
  ASSERT_TRUE(conn_->Do(SetNX(k, value)));
  EXPECT_EQ(String(conn_->Do(Get(k))).value(), value);
  EXPECT_EQ(raw_.Int({"EXISTS", Key("k")}), 0);
  EXPECT_EQ(raw_.Int({"EXISTS", "x"}), 0);
}

TEST_F(RedisTest, Sets) {
  const auto k = Key("set");
  EXPECT_EQ(Int64(conn_->Do(SAdd(k, "a"))).value(), 1);
  EXPECT_EQ(Int64(conn_->Do(SAdd(k, "a"))).value(), 0);
  EXPECT_EQ(Int64(conn_->Do(SAdd(k, "b"))).value(), 1);
  EXPECT_EQ(Int64(conn_->Do(SRem(k, "a"))).value(), 1);
  EXPECT_EQ(Int64(conn_->Do(SRem(k, "zz"))).value(), 0);
  EXPECT_EQ(raw_.List({"SMEMBERS", k}), std::vector<std::string>{"b"});
}

TEST_F(RedisTest, SortedSets) {
  const auto k = Key("z");
  EXPECT_EQ(Int64(conn_->Do(ZAdd(k, 30, "c"))).value(), 1);
  EXPECT_EQ(Int64(conn_->Do(ZAdd(k, 10, "a"))).value(), 1);
  EXPECT_EQ(Int64(conn_->Do(ZAdd(k, 20, "b"))).value(), 1);
  EXPECT_EQ(Int64(conn_->Do(ZAdd(k, 1700000000, "b"))).value(), 0);  // moved, not added
  EXPECT_EQ(Int64(conn_->Do(ZCard(k))).value(), 3);
  EXPECT_EQ(Strings(conn_->Do(ZRangeByScore(k, "-inf", 30))).value(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(Strings(conn_->Do(ZRangeByScore(k, "(10", "+inf"))).value(), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(Int64(conn_->Do(ZRem(k, "a"))).value(), 1);
  EXPECT_EQ(Int64(conn_->Do(ZCard(k))).value(), 2);
  EXPECT_EQ(Int64(conn_->Do(ZCard(Key("none")))).value(), 0);
  EXPECT_EQ(Strings(conn_->Do(ZRangeByScore(Key("none"), "-inf", "+inf"))).value(), std::vector<std::string>{});
}

TEST_F(RedisTest, ListsAndExpire) {
  const auto k = Key("list");
  EXPECT_EQ(Int64(conn_->Do(RPush(k, "x"))).value(), 1);
  EXPECT_EQ(Int64(conn_->Do(RPush(k, "y"))).value(), 2);
  EXPECT_EQ(Int64(conn_->Do(Expire(k, 1800s))).value(), 1);
  EXPECT_EQ(Int64(conn_->Do(Expire(Key("none"), 1800s))).value(), 0);
  EXPECT_EQ(raw_.List({"LRANGE", k, "0", "-1"}), (std::vector<std::string>{"x", "y"}));
  EXPECT_GT(raw_.Int({"TTL", k}), 1700);
}

TEST_F(RedisTest, ServerErrorsAreErrors) {
  const auto k = Key("list");
  ASSERT_TRUE(conn_->Do(RPush(k, "x")));
  auto wrong = conn_->Do(ZAdd(k, 1, "m"));  // a list is not a sorted set
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, Kind::kServer);
  EXPECT_NE(wrong.error().text.find("WRONGTYPE"), std::string::npos);
  EXPECT_EQ(Int64(conn_->Do(ZCard(Key("none")))).value(), 0);  // the connection goes on
}

// A pipeline's replies come back one per command and in order, error replies
// in their places, and the connection is clean for the next command.
TEST_F(RedisTest, PipelineReadsEveryReply) {
  const auto list = Key("events");
  const auto wrong = Key("wrong");
  ASSERT_TRUE(conn_->Do(RPush(wrong, "x")));
  for (int i = 0; i < 100; ++i) conn_->Send(RPush(list, "e" + std::to_string(i)));
  conn_->Send(ZAdd(wrong, 1, "m"));
  conn_->Send(Expire(list, 1800s));
  auto replies = conn_->Flush();
  ASSERT_TRUE(replies) << replies.error().text;
  ASSERT_EQ(replies->size(), 102u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(Int64((*replies)[i]).value(), i + 1);
  EXPECT_EQ((*replies)[100].type, Reply::Type::kError);
  EXPECT_EQ(Int64((*replies)[101]).value(), 1);
  EXPECT_EQ(Int64(conn_->Do(ZCard(Key("none")))).value(), 0);
  EXPECT_EQ(raw_.Int({"LLEN", list}), 100);

  auto empty = conn_->Flush();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(RedisTest, DoWaitsForFlush) {
  conn_->Send(ZCard(Key("a")));
  auto r = conn_->Do(ZCard(Key("b")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::kUsage);
  EXPECT_EQ(conn_->Flush()->size(), 1u);
  EXPECT_TRUE(conn_->Do(ZCard(Key("b"))));
}

// Connections go back to the pool, except one that still owes replies: a
// later user would read those instead of its own.
TEST_F(RedisTest, PoolReusesOnlyCleanConnections) {
  conn_.reset();
  EXPECT_EQ(pool_->Idle(), 1u);
  {
    auto c = pool_->Get();
    ASSERT_TRUE(c);
    EXPECT_EQ(pool_->Idle(), 0u);
    c->Send(RPush(Key("owed"), "x"));
  }
  EXPECT_EQ(pool_->Idle(), 0u);
  auto c = pool_->Get();
  ASSERT_TRUE(c);
  EXPECT_EQ(Int64(c->Do(ZCard(Key("none")))).value(), 0);
}

TEST(RedisPool, MaxIdleBoundsKeptConnections) {
  Options o;
  o.port = test::FixturePort();
  o.max_idle = 2;
  auto pool = Pool::New(o);
  {
    std::vector<Conn> conns;
    for (int i = 0; i < 4; ++i) conns.push_back(std::move(pool->Get().value()));
  }
  EXPECT_EQ(pool->Idle(), 2u);
}

// A call the server does not answer ends at the connection's time-out: one
// set on the connection, else the pool's. A connection whose call timed out is
// not kept; one that set its own time-out goes back with the pool's.
TEST(RedisPool, CallsEndAtTheConnectionsTimeOut) {
  test::StallProxy proxy(test::FixturePort());
  ASSERT_GT(proxy.port(), 0);
  // One call whose request is held back; released at the latest after a
  // while, so that a call without a working time-out ends too (and succeeds).
  auto stalled = [&](Conn& c) {
    proxy.HoldNext("ZCARD");
    std::atomic<bool> done{false};
    std::thread releaser([&] {
      const auto limit = std::chrono::steady_clock::now() + 10s;
      while (!done && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
      proxy.Release();
    });
    auto r = c.Do(ZCard(Key("none")));
    done = true;
    releaser.join();
    return r;
  };
  Options o;
  o.port = proxy.port();
  for (bool own : {true, false}) {
    SCOPED_TRACE(own ? "the connection's own, shorter" : "the pool's, restored");
    o.io_timeout = own ? 60s : 100ms;
    auto pool = Pool::New(o);
    {
      auto c = pool->Get();
      ASSERT_TRUE(c) << c.error().text;
      ASSERT_TRUE(c->SetTimeout(own ? 100ms : 60s));
      if (own) {
        auto r = stalled(*c);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Kind::kConnection);
      } else {
        EXPECT_TRUE(c->Do(ZCard(Key("none"))));
      }
    }
    EXPECT_EQ(pool->Idle(), own ? 0u : 1u);
    if (own) continue;
    auto c = pool->Get();  // the same connection, its time-out the pool's again
    ASSERT_TRUE(c);
    auto r = stalled(*c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::kConnection);
  }
  auto pool = test::FixturePool();
  auto c = pool->Get();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->SetTimeout(0ms).error().kind, Kind::kUsage);
}

TEST(RedisPool, ConnectFailureIsAnError) {
  utils::log::test_util::RefusingPort refusing;
  Options o;
  o.port = refusing.port();
  auto c = Pool::New(o)->Get();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, Kind::kConnection);
}

Reply R(Reply::Type t = Reply::Type::kNil, std::string s = {}, std::int64_t i = 0) {
  Reply r;
  r.type = t;
  r.str = std::move(s);
  r.integer = i;
  return r;
}

struct ConvCase {
  std::string name;
  Reply reply;
  std::string want_string;  // "!<kind>" for an error
  std::string want_int;
};

void PrintTo(const ConvCase& c, std::ostream* os) { *os << c.name; }

std::string KindName(Kind k) {
  switch (k) {
    case Kind::kNil: return "!nil";
    case Kind::kServer: return "!server";
    case Kind::kType: return "!type";
    default: return "!other";
  }
}

class Conversions : public testing::TestWithParam<ConvCase> {};

TEST_P(Conversions, StringAndInt64) {
  const auto& c = GetParam();
  auto s = String(c.reply);
  EXPECT_EQ(s ? *s : KindName(s.error().kind), c.want_string);
  auto i = Int64(c.reply);
  EXPECT_EQ(i ? std::to_string(*i) : KindName(i.error().kind), c.want_int);
}

INSTANTIATE_TEST_SUITE_P(
    Reply, Conversions,
    testing::Values(ConvCase{"Nil", R(), "!nil", "!nil"},
                    ConvCase{"Status", R(Reply::Type::kStatus, "OK"), "OK", "!type"},
                    ConvCase{"Text", R(Reply::Type::kString, "abc"), "abc", "!type"},
                    ConvCase{"NumericText", R(Reply::Type::kString, "-12"), "-12", "-12"},
                    ConvCase{"EmptyText", R(Reply::Type::kString, ""), "", "!type"},
                    ConvCase{"Integer", R(Reply::Type::kInteger, "", 7), "!type", "7"},
                    ConvCase{"ErrorReply", R(Reply::Type::kError, "ERR x"), "!server", "!server"},
                    ConvCase{"Array", R(Reply::Type::kArray), "!type", "!type"}),
    [](const auto& info) { return info.param.name; });

// Idle connections of a pool whose server restarted (or closed them) are not
// handed out dead: every command after the restart is carried, single or
// pipelined; and one closed in the instant after it was handed out is sent
// again on a fresh connection.
TEST(RedisPool, CommandsAfterTheServerClosedIdleConnectionsAreCarried) {
  test::OwnRedis server;
  ASSERT_TRUE(server.running());
  Options o;
  o.port = server.port();
  auto pool = Pool::New(o);
  auto fill_idle = [&] {
    std::vector<Conn> conns;
    for (int i = 0; i < o.max_idle; ++i) {
      auto c = pool->Get();
      ASSERT_TRUE(c) << c.error().text;
      ASSERT_TRUE(c->Do(Get("none")));
      conns.push_back(std::move(*c));
    }
    conns.clear();
    ASSERT_EQ(pool->Idle(), static_cast<std::size_t>(o.max_idle));
  };
  fill_idle();
  ASSERT_TRUE(server.Restart());
  int carried = 0;
  for (int i = 0; i < 10; ++i) {
    auto c = pool->Get();
    if (c && c->Do(ZAdd("single", i, std::to_string(i)))) ++carried;
  }
  for (int i = 0; i < 10; ++i) {
    auto c = pool->Get();
    if (!c) continue;
    c->Send(ZAdd("piped", i, std::to_string(i)));
    c->Send(Expire("piped", 600s));
    if (auto r = c->Flush(); r && r->size() == 2 && r->front().type == Reply::Type::kInteger) ++carried;
  }
  EXPECT_EQ(carried, 20);

  // Closed by the server after the pool handed them out, before their first command.
  fill_idle();
  std::vector<Conn> taken;
  for (int i = 0; i < 2; ++i) taken.push_back(std::move(*pool->Get()));
  {
    redisContext* admin = redisConnect("127.0.0.1", server.port());
    ASSERT_TRUE(admin != nullptr && admin->err == 0);
    auto* r = static_cast<redisReply*>(redisCommand(admin, "CLIENT KILL TYPE normal SKIPME yes"));
    ASSERT_TRUE(r != nullptr && r->type == REDIS_REPLY_INTEGER && r->integer >= 2) << (r ? r->type : -1);
    freeReplyObject(r);
    redisFree(admin);
  }
  std::this_thread::sleep_for(100ms);  // the closes reach the client's sockets
  EXPECT_TRUE(taken[0].Do(ZAdd("single", 10, "10")));
  taken[1].Send(ZAdd("piped", 10, "10"));
  auto piped = taken[1].Flush();
  EXPECT_TRUE(piped && piped->size() == 1);
  // A connection that has answered once is not sent on again after a failure.
  auto c = pool->Get();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Do(Get("none")));
  EXPECT_EQ(Int64(c->Do(ZCard("single"))).value_or(-1), 11);
  EXPECT_EQ(Int64(c->Do(ZCard("piped"))).value_or(-1), 11);
}

TEST(Reply, StringsOfArrays) {
  Reply r = R(Reply::Type::kArray);
  r.elements = {R(Reply::Type::kString, "a"), R(), R(Reply::Type::kString, "b")};
  EXPECT_EQ(Strings(r).value(), (std::vector<std::string>{"a", "", "b"}));
  r.elements.push_back(R(Reply::Type::kInteger, "", 1));
  EXPECT_EQ(Strings(r).error().kind, Kind::kType);
  EXPECT_EQ(Strings(R()).error().kind, Kind::kNil);
  std::expected<Reply, Error> failed = std::unexpected(Error{Kind::kConnection, "down"});
  EXPECT_EQ(Strings(failed).error().text, "down");
}

}  // namespace
}  // namespace utils::redis
