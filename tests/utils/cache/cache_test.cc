/*
 * Table-driven tests of LRUCache over a recording store. Each case builds a cache with a size
 * bound, an expiry and a fake clock. It replays text steps against the cache, then compares the
 * keys left in the store and the size of the cache's index. Separate tests check that a Get of a
 * missing key deletes it from the store, that store errors reach the caller, and that MemoryStore
 * round-trips text.
 */
#include "utils/cache/cache.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace utils::cache {
namespace {

using namespace std::chrono_literals;

// A store over a map that records the keys it was asked to delete and fails
// every operation on the keys in `failing`.
class TestStore : public CacheStore {
 public:
  // The key is recorded before the failure check, so a failed delete still shows in deleted while
  // its value stays in values.
  Status Del(const std::string& key) override {
    deleted.push_back(key);
    if (failing.contains(key)) return std::unexpected(Error("del failed"));
    values.erase(key);
    return {};
  }
  std::expected<std::string, Error> Get(const std::string& key) override {
    auto it = values.find(key);
    // A failing key reads as missing even when it is stored.
    if (it == values.end() || failing.contains(key)) return std::unexpected(Error("no value"));
    return it->second;
  }
  Status Put(const std::string& key, const std::string& value) override {
    if (failing.contains(key)) return std::unexpected(Error("put failed"));
    values[key] = value;
    return {};
  }

  std::map<std::string, std::string> values;
  std::vector<std::string> deleted;
  std::set<std::string> failing;
};

// One step: "put K" (value "v-K-<n>" for the n-th put), "get K" (want: the
// value, or "-" for none), "del K", "tick MS", "gc", "clear", "adjust N",
// "store K" (put K into the store behind the cache's back).
struct Step {
  std::string op;
  std::string arg;
  std::string want = {};
};

// A max_size of 0 means no bound, as Adjust0LiftsBound expects after adjusting to 0.
struct Case {
  std::string name;
  int max_size;
  int expired_ms;
  std::vector<Step> steps;
  std::set<std::string> want_store;  // keys left in the store
  std::size_t want_size;             // keys left in the index
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Table : public testing::TestWithParam<Case> {};

TEST_P(Table, Run) {
  const Case& c = GetParam();
  auto store = std::make_shared<TestStore>();
  // The fake clock moves only on tick steps, so each case alone decides what expires; with
  // expired_ms 0, a single tick of 1 ms expires a key.
  auto now = LRUCache::Clock::time_point{} + 1h;
  LRUCache cache(store, c.max_size, std::chrono::milliseconds(c.expired_ms), [&] { return now; });
  int puts = 0;
  for (const auto& s : c.steps) {
    SCOPED_TRACE(s.op + " " + s.arg);
    if (s.op == "put") {
      // The put counter runs across all keys, so in PutNeverEvictsItsOwnWrite the third put
      // overall, which is a's second, writes "v-a-3".
      EXPECT_TRUE(cache.Put(s.arg, "v-" + s.arg + "-" + std::to_string(++puts)));
    } else if (s.op == "get") {
      auto v = cache.Get(s.arg);
      // A miss maps to "-", the value a get step gives when it wants none.
      EXPECT_EQ(v.value_or("-"), s.want);
    } else if (s.op == "del") {
      EXPECT_TRUE(cache.Del(s.arg));
    } else if (s.op == "tick") {
      now += std::chrono::milliseconds(std::stoi(s.arg));
    } else if (s.op == "gc") {
      cache.GC();
    } else if (s.op == "clear") {
      cache.Clear();
    } else if (s.op == "adjust") {
      cache.AdjustMaxSize(std::stoi(s.arg));
    } else if (s.op == "store") {
      // The key enters the store but not the index, so a later get must index it; in
      // GetDoesNotEvict this leaves two keys indexed under a bound of 1.
      store->values[s.arg] = "s-" + s.arg;
    } else {
      FAIL() << "bad step";
    }
  }
  std::set<std::string> keys;
  for (const auto& [k, v] : store->values) keys.insert(k);
  EXPECT_EQ(keys, c.want_store);
  // The size counts indexed keys, which may exceed the bound after gets.
  EXPECT_EQ(cache.Size(), c.want_size);
}

// Puts prefix0 through prefix(n-1) in order.
std::vector<Step> PutKeys(const std::string& prefix, int n) {
  std::vector<Step> steps;
  for (int i = 0; i < n; ++i) steps.push_back({"put", prefix + std::to_string(i)});
  return steps;
}

std::vector<Step> Concat(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Covers the half-open range [from, to).
std::set<std::string> Keys(const std::string& prefix, int from, int to) {
  std::set<std::string> keys;
  for (int i = from; i < to; ++i) keys.insert(prefix + std::to_string(i));
  return keys;
}

// In GcTakes21PerCall, 30 keys expire and one gc leaves k21 to k29, nine keys, so a call takes 21.
// In GetMovesKeyBack, the get moves a behind b, so putting c over a bound of 2 evicts b.
const Case kCases[] = {
    {"Expired0IndexedKeyIsRemoved", 0, 0, {{"put", "a"}, {"tick", "1"}, {"get", "a", "-"}}, {}, 0},
    {"Expired0UnindexedKeyIsIndexed", 0, 0, {{"store", "x"}, {"get", "x", "s-x"}}, {"x"}, 1},
    {"VisitKeepsKeyAlive",
     0,
     10,
     {{"put", "a"}, {"tick", "10"}, {"get", "a", "v-a-1"}, {"tick", "10"}, {"get", "a", "v-a-1"}, {"tick", "11"},
      {"get", "a", "-"}},
     {},
     0},
    {"GetMovesKeyBack", 2, 1000, {{"put", "a"}, {"put", "b"}, {"get", "a", "v-a-1"}, {"put", "c"}}, {"a", "c"}, 2},
    {"PutRenewsInPlace", 2, 1000, {{"put", "a"}, {"put", "b"}, {"put", "a"}, {"put", "c"}}, {"b", "c"}, 2},
    {"GetDoesNotEvict", 1, 1000, {{"put", "a"}, {"store", "b"}, {"get", "b", "s-b"}}, {"a", "b"}, 2},
    // a sits at the front of an index over its bound: the next key goes, not the write.
    {"PutNeverEvictsItsOwnWrite",
     2,
     1000,
     {{"put", "a"}, {"put", "b"}, {"store", "c"}, {"get", "c", "s-c"}, {"put", "a"}, {"get", "a", "v-a-3"}},
     {"a", "c"},
     2},
    {"GcTakes21PerCall", 0, 10, Concat(PutKeys("k", 30), {{"tick", "11"}, {"gc", ""}}), Keys("k", 21, 30), 9},
    {"GcTwiceTakesAll", 0, 10, Concat(PutKeys("k", 30), {{"tick", "11"}, {"gc", ""}, {"gc", ""}}), {}, 0},
    // b behind has expired, but a at the front was renewed by its second put.
    {"GcStopsAtFirstLiveKey",
     0,
     10,
     {{"put", "a"}, {"put", "b"}, {"tick", "11"}, {"put", "a"}, {"gc", ""}},
     {"a", "b"},
     2},
    {"Adjust0LiftsBound",
     2,
     1000,
     {{"adjust", "0"}, {"put", "a"}, {"put", "b"}, {"put", "c"}},
     {"a", "b", "c"},
     3},
    {"Adjust1KeepsMostRecent",
     0,
     1000,
     Concat(PutKeys("k", 5), {{"get", "k1", "v-k1-2"}, {"adjust", "1"}}),
     {"k1"},
     1},
    {"DelOfUnindexedKeyReachesStore", 0, 1000, {{"store", "y"}, {"del", "y"}}, {}, 0},
    {"Clear", 0, 1000, {{"put", "a"}, {"put", "b"}, {"clear", ""}}, {}, 0},
};

// Each case is named after its name field, and PrintTo shows the same name in failure output.
INSTANTIATE_TEST_SUITE_P(LRUCache, Table, testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// A miss on Get makes one delete of that key in the store.
TEST(LRUCache, GetOfMissingKeyDeletesItFromStore) {
  auto store = std::make_shared<TestStore>();
  LRUCache cache(store, 0, 1s);
  EXPECT_EQ(cache.Get("z"), std::nullopt);
  EXPECT_EQ(store->deleted, std::vector<std::string>{"z"});
}

// The store's own error texts come back through Put and Del.
TEST(LRUCache, StoreErrorsAreReturned) {
  auto store = std::make_shared<TestStore>();
  store->failing.insert("bad");
  LRUCache cache(store, 0, 1s);
  auto put = cache.Put("bad", "v");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Text(), "put failed");
  auto del = cache.Del("bad");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().Text(), "del failed");
}

TEST(MemoryStore, KeepsTexts) {
  MemoryStore store;
  EXPECT_FALSE(store.Get("a"));
  ASSERT_TRUE(store.Put("a", R"({"x":1})"));
  EXPECT_EQ(store.Get("a").value(), R"({"x":1})");
  ASSERT_TRUE(store.Del("a"));
  EXPECT_FALSE(store.Get("a"));
}

}  // namespace
}  // namespace utils::cache
