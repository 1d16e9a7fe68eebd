#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/eventually.h"
#include "tests/utils/db/own_mariadb.h"
#include "tests/utils/db/silent_listener.h"
#include "tests/utils/db/test_db.h"
#include "utils/db/table.h"

namespace {

using namespace utils::db;

struct Item {
  int64_t Id = 0;
  std::string Key;
  uint64_t Size = 0;
  std::string Group;
  bool Flag = false;
  Time CreateAt{};
  Time UpdateAt{};

  static Table<Item> DbTable() {
    return {"item",
            {{"Id", &Item::Id, kPrimaryKey},
             {"Key", &Item::Key, kUnique, 64},
             {"Size", &Item::Size},
             {"Group", &Item::Group, kIndex, 255, "grp"},
             {"Flag", &Item::Flag},
             {"CreateAt", &Item::CreateAt, kCreated},
             {"UpdateAt", &Item::UpdateAt, kUpdated}}};
  }
};

Item MakeItem(std::string key, uint64_t size, std::string group) {
  Item it;
  it.Key = std::move(key);
  it.Size = size;
  it.Group = std::move(group);
  return it;
}

TEST(ConnectString, Sources) {
  struct Case {
    const char* name;
    Dialect dialect;
    const char* source;
    const char* want;  // nullptr: refused as a bad source
  } cases[] = {
      {"sqlite path", Dialect::kSqlite3, "/opt/node/node.db", "/opt/node/node.db"},
      {"sqlite uri params dropped", Dialect::kSqlite3, "file:/tmp/a.db?cache=shared&_busy=1", "/tmp/a.db"},
      {"sqlite memory", Dialect::kSqlite3, ":memory:", ":memory:"},
      {"sqlite empty", Dialect::kSqlite3, "", nullptr},
      {"sqlite with =", Dialect::kSqlite3, "db=/x", nullptr},
      {"mysql tcp", Dialect::kMySQL, "u:p@tcp(10.0.0.1:3307)/node?charset=utf8mb4,utf8&parseTime=True",
       "user='u' password='p' host='10.0.0.1' port=3307 db='node' charset='utf8mb4'"},
      {"mysql password with @ : and quote", Dialect::kMySQL, "u:a@b:c'd\\@tcp(h)/db",
       "user='u' password='a@b:c\\'d\\\\' host='h' db='db'"},
      {"mysql unix", Dialect::kMySQL, "root@unix(/run/mysqld/mysqld.sock)/node",
       "user='root' unix_socket='/run/mysqld/mysqld.sock' db='node'"},
      {"mysql defaults", Dialect::kMySQL, "/node", "db='node'"},
      {"mysql no db", Dialect::kMySQL, "u@tcp(h:1)", nullptr},
      {"mysql bad port", Dialect::kMySQL, "u@tcp(h:70000)/d", nullptr},
      {"mysql bad net", Dialect::kMySQL, "u@udp(h:1)/d", nullptr},
      {"mysql unclosed", Dialect::kMySQL, "u@tcp(h:1/d", nullptr},
  };
  for (const auto& c : cases) {
    auto got = ConnectString(c.dialect, c.source);
    if (c.want == nullptr) {
      ASSERT_FALSE(got) << c.name << ": " << *got;
      EXPECT_TRUE(got.error().Is(Error{Error::Kind::kBadSource, ""})) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(Engine, DriversByName) {
  EXPECT_EQ(DriverDialect("sqlite3"), Dialect::kSqlite3);
  EXPECT_EQ(DriverDialect("mysql"), Dialect::kMySQL);
  auto bad = Engine::Open("postgres", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, Error::Kind::kUnknownDriver);
  auto missing = Engine::Open("sqlite3", "/nonexistent-dir/for/sure/node.db");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Error::Kind::kFailed);
  EXPECT_EQ(SnakeCase("ResourceId"), "resource_id");
  EXPECT_EQ(SnakeCase("Id"), "id");
  EXPECT_EQ(ErrModelNotExist.text, "model not existed");
}

class Records : public testing::TestWithParam<TestDriver> {};

TEST_P(Records, InsertFindDeleteSum) {
  TestDb db(GetParam());
  ASSERT_TRUE(db.engine());
  Session s = db.engine()->NewSession();
  ASSERT_TRUE(Sync<Item>(s));
  ASSERT_TRUE(Sync<Item>(s)) << "a second sync changes nothing";
  if (db.engine()->dialect() == Dialect::kSqlite3) {
    const ColumnType type = ColumnType::kInt64;
    auto wait = s.Query("PRAGMA busy_timeout", {}, std::span(&type, 1));
    ASSERT_TRUE(wait);
    EXPECT_GT(std::get<int64_t>(wait->at(0).at(0)), 0) << "waits for other writers of the file";
  }

  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(2);
  // A value that would change the statement if it were written into the SQL text.
  const std::string evil = "x' OR '1'='1";
  std::vector<Item> items = {MakeItem("a", 10, "g1"), MakeItem("b", 1ull << 40, "g1"), MakeItem(evil, 5, "g2")};
  int64_t last = 0;
  for (auto& it : items) {
    ASSERT_TRUE(Insert(s, it));
    EXPECT_GT(it.Id, last) << "ids rise";
    last = it.Id;
    EXPECT_GE(it.CreateAt, before);
    EXPECT_EQ(it.CreateAt, it.UpdateAt);
  }

  auto b = FindOne<Item>(s, "`key`=?", {std::string("b")});
  ASSERT_TRUE(b) << b.error().text;
  EXPECT_EQ(b->Size, 1ull << 40);
  EXPECT_EQ(b->Group, "g1");
  EXPECT_EQ(b->CreateAt, items[1].CreateAt) << "times read back in the engine's zone";

  auto bad = FindOne<Item>(s, "`key`=?", {std::string("a' OR '1'='1")});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrModelNotExist));
  EXPECT_EQ(bad.error().text, "model not existed");
  auto stored = FindOne<Item>(s, "`key`=?", {evil});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Key, evil);

  Item dup = MakeItem("a", 1, "g3");
  EXPECT_FALSE(Insert(s, dup)) << "unique key";

  auto sum = Sum<Item>(s, "size", "grp=?", {std::string("g1")});
  ASSERT_TRUE(sum);
  EXPECT_EQ(static_cast<uint64_t>(*sum), 10 + (1ull << 40));
  auto none = Sum<Item>(s, "size", "grp=?", {std::string("none")});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0.0);

  auto gone = Delete<Item>(s, "grp=?", {std::string("g1")});
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, 2u);
  auto again = Delete<Item>(s, "grp=?", {std::string("g1")});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  auto rest = Find<Item>(s, "");
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ(rest->front().Key, evil);
}

TEST_P(Records, SyncUpgradesAnOlderTable) {
  TestDb db(GetParam());
  ASSERT_TRUE(db.engine());
  Session s = db.engine()->NewSession();
  const bool mysql = db.engine()->dialect() == Dialect::kMySQL;
  ASSERT_TRUE(s.Exec(mysql ? "CREATE TABLE item (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, `key` VARCHAR(64))"
                           : "CREATE TABLE item (id INTEGER PRIMARY KEY AUTOINCREMENT, `key` VARCHAR(64))"));
  ASSERT_TRUE(s.Exec("INSERT INTO item (`key`) VALUES (?)", std::vector<Value>{std::string("old")}));

  ASSERT_TRUE(Sync<Item>(s));
  auto old = FindOne<Item>(s, "`key`=?", {std::string("old")});
  ASSERT_TRUE(old) << old.error().text;
  EXPECT_EQ(old->Size, 0u) << "added columns read as empty";
  Item fresh = MakeItem("new", 7, "g");
  ASSERT_TRUE(Insert(s, fresh));
  Item dup = MakeItem("new", 8, "g");
  EXPECT_FALSE(Insert(s, dup)) << "the unique index was added";
  auto sum = Sum<Item>(s, "size", "grp=?", {std::string("g")});
  ASSERT_TRUE(sum);
  EXPECT_EQ(*sum, 7.0);
}

TEST_P(Records, SessionReleaseRollsBackOnError) {
  TestDb db(GetParam());
  ASSERT_TRUE(db.engine());
  {
    Session s = db.engine()->NewSession();
    ASSERT_TRUE(Sync<Item>(s));
  }
  auto count = [&] {
    Session s = db.engine()->NewSession();
    auto all = Find<Item>(s, "");
    return all ? all->size() : 999u;
  };
  {
    Session s = db.engine()->NewSession();
    ASSERT_TRUE(s.Begin());
    Item it = MakeItem("kept", 1, "g");
    ASSERT_TRUE(Insert(s, it));
    ASSERT_TRUE(s.Commit());
    SessionRelease(std::nullopt, s);
  }
  EXPECT_EQ(count(), 1u);
  {
    Session s = db.engine()->NewSession();
    ASSERT_TRUE(s.Begin());
    Item it = MakeItem("dropped", 1, "g");
    ASSERT_TRUE(Insert(s, it));
    SessionRelease(Error{Error::Kind::kFailed, "later step failed"}, s);
    SessionRelease(Error{Error::Kind::kFailed, "again"}, s);  // a second release is harmless
  }
  EXPECT_EQ(count(), 1u);
  {
    Session s = db.engine()->NewSession();
    ASSERT_TRUE(s.Begin());
    Item it = MakeItem("abandoned", 1, "g");
    ASSERT_TRUE(Insert(s, it));
  }  // closed with the transaction open: rolled back before the connection is reused
  EXPECT_EQ(count(), 1u);
}

TEST_P(Records, UtcEngineStoresUtc) {
  TestDb db(GetParam(), Options{.utc = true});
  ASSERT_TRUE(db.engine());
  Session s = db.engine()->NewSession();
  ASSERT_TRUE(Sync<Item>(s));
  Item it = MakeItem("t", 1, "g");
  ASSERT_TRUE(Insert(s, it));
  const ColumnType text = ColumnType::kText;
  const bool mysql = db.engine()->dialect() == Dialect::kMySQL;
  auto rows = s.Query(mysql ? "SELECT DATE_FORMAT(create_at, '%Y-%m-%d %H:%i:%s') FROM item"
                            : "SELECT create_at FROM item",
                      {}, std::span(&text, 1));
  ASSERT_TRUE(rows) << rows.error().text;
  ASSERT_EQ(rows->size(), 1u);
  std::time_t secs = std::chrono::system_clock::to_time_t(it.CreateAt);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char want[32];
  std::strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S", &tm);
  EXPECT_EQ(std::get<std::string>((*rows)[0][0]), want);
}

// Dates read back saturate at the ends of what a Time holds: a stored date
// past 2262 stays far in the future, one before 1677 stays long past, never
// wrapped round to the other end.
TEST_P(Records, StoredDatesOutsideTheClockSaturate) {
  TestDb db(GetParam());
  ASSERT_TRUE(db.engine());
  Session s = db.engine()->NewSession();
  ASSERT_TRUE(Sync<Item>(s));
  using Sys = std::chrono::system_clock;
  auto year = [](int y) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mday = 1;
    return Sys::from_time_t(timegm(&tm));
  };
  struct Case {
    const char* stored;
    bool future;  // reads back after 2262-01-01, else before 1678-01-01
  } cases[] = {
      {"9999-12-31 23:59:59", true}, {"3000-01-01 00:00:00", true}, {"2262-04-12 00:00:00", true},
      {"1000-01-01 00:00:00", false}, {"1600-06-01 12:00:00", false}, {"1677-01-01 00:00:00", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    Item it = MakeItem("d" + std::to_string(n++), 1, "g");
    ASSERT_TRUE(Insert(s, it));
    ASSERT_TRUE(s.Exec("UPDATE item SET create_at = ? WHERE id = ?", std::vector<Value>{std::string(c.stored), it.Id}));
    auto got = FindOne<Item>(s, "`id` = ?", {it.Id});
    ASSERT_TRUE(got) << got.error().text;
    if (c.future) {
      EXPECT_GT(got->CreateAt, year(2262)) << c.stored;
    } else {
      EXPECT_LT(got->CreateAt, year(1678)) << c.stored;
    }
  }
  // Dates within the clock's range read back as stored.
  Item it = MakeItem("in range", 1, "g");
  ASSERT_TRUE(Insert(s, it));
  ASSERT_TRUE(s.Exec("UPDATE item SET create_at = ? WHERE id = ?",
                     std::vector<Value>{std::string("2200-03-04 05:06:07"), it.Id}));
  auto got = FindOne<Item>(s, "`id` = ?", {it.Id});
  ASSERT_TRUE(got);
  std::time_t secs = Sys::to_time_t(got->CreateAt);
  std::tm tm{};
  localtime_r(&secs, &tm);
  EXPECT_EQ(tm.tm_year + 1900, 2200);
  EXPECT_EQ(tm.tm_yday, 62);
}

// Runs call once; where it fails because the engine's reconnect back-off still
// runs, waits the time the failure names and runs it again. The back-off is
// the engine's promise; how long a restart takes is not, so a server back
// before the back-off has passed gets its first attempt only then.
template <typename Call>
auto AfterTheBackOff(Call call) {
  auto r = call();
  if (r) return r;
  static constexpr std::string_view kWait = "next attempt in ";
  const auto at = r.error().text.find(kWait);
  if (at == std::string::npos) return r;  // any other failure is the caller's to judge
  const long ms = std::stol(r.error().text.substr(at + kWait.size()));
  EXPECT_LE(ms, 250) << "the back-off outgrew its maximum: " << r.error().text;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms + 1));
  return call();
}

// A database that is down, killed or stopped, is an error for every call of a
// session, held or new, never a crash; a session that could not reconnect
// says so and reconnects on a later call once the server is back and the
// back-off has passed.
TEST(MariaDB, CallsWhileTheServerIsDownFailAndRecover) {
  OwnMariaDB server;
  ASSERT_TRUE(server.started());
  Options o;
  o.reconnect_backoff_max = std::chrono::milliseconds(250);
  auto engine = Engine::Open("mysql", server.Source(), o);
  ASSERT_TRUE(engine) << engine.error().text;
  {
    Session s = (*engine)->NewSession();
    ASSERT_TRUE(s.Exec("DROP TABLE IF EXISTS item"));
    ASSERT_TRUE(Sync<Item>(s));
  }
  int n = 0;
  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig);
    Session before = (*engine)->NewSession();
    ASSERT_TRUE(Count<Item>(before, ""));
    ASSERT_TRUE(server.Stop(sig));
    EXPECT_FALSE(Count<Item>(before, ""));
    Session during = (*engine)->NewSession();
    auto count = Count<Item>(during, "");
    ASSERT_FALSE(count);
    EXPECT_NE(count.error().text.find("reconnect failed"), std::string::npos) << count.error().text;
    EXPECT_FALSE(during.Begin());
    std::vector<Item> items = {MakeItem("k" + std::to_string(n), 1, "g")};
    EXPECT_FALSE(InsertAll(during, std::span<Item>(items)));
    before.Close();
    for (int i = 0; i < 10; ++i) {  // every pooled connection, each failing
      Session other = (*engine)->NewSession();
      EXPECT_FALSE(other.Exec("SELECT 1"));
    }
    // Within the back-off a call fails at once, naming the wait; one made as it
    // ends tries, fails and starts the next, so the sentence soon shows.
    std::string last;
    EXPECT_TRUE(testing_util::Eventually(
        [&] {
          auto r = during.Exec("SELECT 1");
          EXPECT_FALSE(r);
          if (r) return false;
          last = r.error().text;
          return last.find("next attempt in ") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << last;
    ASSERT_TRUE(server.Restart());
    // The session left without a connection reconnects on its first call
    // once the back-off has passed.
    auto inserted = AfterTheBackOff([&] { return InsertAll(during, std::span<Item>(items)); });
    EXPECT_TRUE(inserted) << inserted.error().text;
    during.Close();
    for (int i = 0; i < 10; ++i) {
      Session again = (*engine)->NewSession();
      auto c = Count<Item>(again, "");
      ASSERT_TRUE(c) << c.error().text;
      EXPECT_EQ(*c, static_cast<uint64_t>(n + 1));
    }
    ++n;
  }
}

// A server that accepts and never answers, and one stopped (SIGSTOP) under an
// open connection: a call fails once its time-out has passed instead of
// waiting for good, and the engine serves again once the server resumes.
TEST(MariaDB, CallsToAServerThatNeverAnswersTimeOut) {
  using namespace std::chrono_literals;
  Options o;
  o.connect_timeout = o.read_timeout = o.write_timeout = 1s;
  {
    SilentListener silent(SilentListener::Mode::kHold);
    ASSERT_GT(silent.port(), 0);
    const std::string source = "palun_test@tcp(127.0.0.1:" + std::to_string(silent.port()) + ")/palun_test";
    const auto start = std::chrono::steady_clock::now();
    auto opened = std::async(std::launch::async, [&] { return Engine::Open("mysql", source, o); });
    ASSERT_EQ(opened.wait_for(120s), std::future_status::ready) << "the open still waits on a silent server";
    RecordProperty("silent_open_ms", static_cast<int>((std::chrono::steady_clock::now() - start) / 1ms));
    EXPECT_FALSE(opened.get());
    // The kernel completes the connection before the listener's thread takes it.
    EXPECT_TRUE(testing_util::Eventually([&] { return silent.accepted() >= 1; }, 60s));
  }
  OwnMariaDB server;
  ASSERT_TRUE(server.started());
  // A loaded machine's fresh server may take longer than a second to answer:
  // a few seconds here, and tries until one is open.
  o.connect_timeout = 10s;
  o.read_timeout = o.write_timeout = 3s;
  std::expected<std::shared_ptr<Engine>, Error> engine = std::unexpected(Error{});
  ASSERT_TRUE(testing_util::Eventually([&] { return (engine = Engine::Open("mysql", server.Source(), o)).has_value(); },
                                       120s))
      << engine.error().text;
  Session s = (*engine)->NewSession();
  ASSERT_TRUE(testing_util::Eventually([&] { return s.Exec("SELECT 1").has_value(); }, 60s));
  ASSERT_TRUE(server.Signal(SIGSTOP));
  const auto start = std::chrono::steady_clock::now();
  auto call = std::async(std::launch::async, [&] { return s.Exec("SELECT 1"); });
  const bool ended = call.wait_for(120s) == std::future_status::ready;
  RecordProperty("stopped_call_ms", static_cast<int>((std::chrono::steady_clock::now() - start) / 1ms));
  ASSERT_TRUE(server.Signal(SIGCONT));
  ASSERT_TRUE(ended) << "a call still waits on a stopped server";
  EXPECT_FALSE(call.get());
  s.Close();
  EXPECT_TRUE(testing_util::Eventually(
      [&] {
        Session again = (*engine)->NewSession();
        return again.Exec("SELECT 1").has_value();
      },
      120s));
}

// Threads calling while the server is down (its port taken by a listener that
// closes every connection at once) connect a few times a second at most, not
// once per call; once the server is back, calls succeed again.
TEST(MariaDB, ReconnectsWhileTheServerIsDownBackOff) {
  using namespace std::chrono_literals;
  OwnMariaDB server;
  ASSERT_TRUE(server.started());
  auto engine = Engine::Open("mysql", server.Source());
  ASSERT_TRUE(engine) << engine.error().text;
  ASSERT_TRUE(server.Stop(SIGKILL));
  std::atomic<int> calls{0}, failed{0}, named{0};
  int attempts = 0;
  std::chrono::milliseconds span{0};
  {
    SilentListener down(SilentListener::Mode::kClose, server.Port());
    ASSERT_GT(down.port(), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        while (!stop) {
          Session s = (*engine)->NewSession();
          if (auto r = s.Exec("SELECT 1"); !r) {
            ++failed;
            if (r.error().text.find("next attempt in ") != std::string::npos) ++named;
          }
          ++calls;
        }
      });
    }
    EXPECT_TRUE(testing_util::Eventually([&] { return calls >= 200; }, 60s));
    stop = true;
    for (auto& t : threads) t.join();
    span = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    attempts = down.accepted();
  }
  RecordProperty("calls", calls.load());
  RecordProperty("connection_attempts", attempts);
  RecordProperty("span_ms", static_cast<int>(span.count()));
  EXPECT_EQ(failed.load(), calls.load());
  EXPECT_GT(named.load(), 0) << "no call named the back-off";
  // The pool's 8 connections may each try once before the first failure is
  // known; after it, one attempt per back-off (250, 500, 1000 ms... 5 s) in
  // the span the calls took, whatever the machine's speed; a few to spare
  // for attempts that overlapped the first failures.
  int allowed = 8 + 4;
  for (auto wait = 250ms, at = wait; at <= span; wait = std::min(wait * 2, std::chrono::milliseconds(5000)), at += wait) {
    ++allowed;
  }
  EXPECT_LE(attempts, allowed) << calls.load() << " calls in " << span.count() << " ms";
  ASSERT_TRUE(server.Restart());
  EXPECT_TRUE(testing_util::Eventually(
      [&] {
        Session s = (*engine)->NewSession();
        return s.Exec("SELECT 1").has_value();
      },
      60s));
}

TEST(MariaDB, DroppedConnectionsAreReopened) {
  TestDb db(TestDriver::kMariaDB);
  ASSERT_TRUE(db.engine());
  auto admin = Engine::Open("mysql", db.source());
  ASSERT_TRUE(admin);
  const ColumnType type = ColumnType::kInt64;
  for (int i = 0; i < 10; ++i) {
    Session s = db.engine()->NewSession();
    auto id = s.Query("SELECT CONNECTION_ID()", {}, std::span(&type, 1));
    ASSERT_TRUE(id) << "round " << i << ": " << id.error().text;
    s.Close();
    Session a = (*admin)->NewSession();
    ASSERT_TRUE(a.Exec("KILL ?", std::vector<Value>{std::get<int64_t>(id->at(0).at(0))}));
  }
}

// A commit refused because another connection reads the file must roll back
// and give the pooled connection back outside any transaction: the next
// session of the engine begins, commits, and its rows reach other connections.
TEST(Sqlite, FailedCommitRollsBackAndTheConnectionServesOn) {
  TestDb db(TestDriver::kSqlite);
  ASSERT_TRUE(db.engine());
  auto other = Engine::Open("sqlite3", db.source());
  ASSERT_TRUE(other);
  auto count = [&](Session& s) {
    auto n = Count<Item>(s, "");
    return n ? *n : 999u;
  };
  {
    Session s = db.engine()->NewSession();
    ASSERT_TRUE(Sync<Item>(s));
    ASSERT_TRUE(s.Exec("PRAGMA busy_timeout = 0"));  // refuse at once rather than after the usual wait
  }
  Session reader = (*other)->NewSession();
  ASSERT_TRUE(reader.Begin());
  ASSERT_EQ(count(reader), 0u);  // holds a read lock until its transaction ends

  for (bool through_insert_all : {false, true}) {
    SCOPED_TRACE(through_insert_all);
    Session s = db.engine()->NewSession();
    std::vector<Item> items{MakeItem(through_insert_all ? "all" : "one", 1, "g")};
    if (through_insert_all) {
      EXPECT_FALSE(InsertAll(s, std::span(items)));
    } else {
      ASSERT_TRUE(s.Begin());
      ASSERT_TRUE(Insert(s, items[0]));
      EXPECT_FALSE(s.Commit());
    }
    EXPECT_FALSE(s.in_transaction());
  }
  ASSERT_TRUE(reader.Commit());
  reader.Close();

  Session s = db.engine()->NewSession();
  ASSERT_TRUE(s.Begin()) << "the connection came back inside a transaction";
  Item kept = MakeItem("kept", 1, "g");
  ASSERT_TRUE(Insert(s, kept));
  ASSERT_TRUE(s.Commit());
  s.Close();
  Session check = (*other)->NewSession();
  auto rows = Find<Item>(check, "");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().Key, "kept");
}

// A record keyed by a text it brings, with a composite unique group.
struct Keyed {
  std::string Id;
  std::string Owner;
  int Kind = 0;
  std::string Body;   // TEXT
  std::string Label;  // VARCHAR(4)
  unsigned Small = 0;
  Time DoneAt{};
  Time UpdateAt{};

  bool operator==(const Keyed&) const = default;
  static Table<Keyed> DbTable() {
    return {"keyed",
            {{"Id", &Keyed::Id, kPrimaryKey, 24},
             {"Owner", &Keyed::Owner, kNotNull, 24},
             {"Kind", &Keyed::Kind, kNotNull | kDefaultZero},
             {"Body", &Keyed::Body, 0, 0},
             {"Label", &Keyed::Label, 0, 4},
             {"Small", &Keyed::Small},
             {"DoneAt", &Keyed::DoneAt},
             {"UpdateAt", &Keyed::UpdateAt, kUpdated}},
            {{"owner_kind", true, {"owner", "kind"}}}};
  }
};

Keyed MakeKeyed(std::string id, std::string owner, int kind) {
  Keyed k;
  k.Id = std::move(id);
  k.Owner = std::move(owner);
  k.Kind = kind;
  return k;
}

TEST_P(Records, TextKeysGroupsUpdatesAndLimits) {
  TestDb db(GetParam());
  ASSERT_TRUE(db.engine());
  Session s = db.engine()->NewSession();
  ASSERT_TRUE(Sync<Keyed>(s));
  ASSERT_TRUE(Sync<Keyed>(s)) << "a second sync changes nothing";

  Keyed a = MakeKeyed("a", "o1", 1);
  a.Body = std::string(10000, 'b');
  a.Small = 4000000000u;
  ASSERT_TRUE(Insert(s, a));
  Keyed dup = MakeKeyed("b", "o1", 1);
  EXPECT_FALSE(Insert(s, dup)) << "unique (owner, kind)";
  Keyed same_key = MakeKeyed("a", "o2", 1);
  EXPECT_FALSE(Insert(s, same_key)) << "the text key is the primary key";
  auto got = FindOne<Keyed>(s, "id=?", {std::string("a")});
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, a);
  const ColumnType type = ColumnType::kInt64;
  auto nulls = s.Query("SELECT COUNT(*) FROM keyed WHERE done_at IS NULL", {}, std::span(&type, 1));
  ASSERT_TRUE(nulls);
  EXPECT_EQ(std::get<int64_t>(nulls->at(0).at(0)), 1) << "an unset time is NULL";

  // Only the named columns (and the updated time) are written.
  Keyed mine = a;
  mine.Owner = "local";
  mine.Label = "new";
  mine.DoneAt = Time(std::chrono::seconds(1700000000));
  ASSERT_TRUE(Update(s, mine, {"label", "done_at"}));
  got = FindOne<Keyed>(s, "id=?", {std::string("a")});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Owner, "o1");
  EXPECT_EQ(got->Label, "new");
  EXPECT_EQ(got->DoneAt, mine.DoneAt);
  EXPECT_EQ(got->UpdateAt, mine.UpdateAt);
  EXPECT_FALSE(Update(s, mine, {"nonexistent"}));
  ASSERT_TRUE(Update(s, mine));
  got = FindOne<Keyed>(s, "id=?", {std::string("a")});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, mine) << "all columns";

  // Texts longer than their column are refused on either driver; the row stays.
  for (const std::string& text : {std::string("12345"), std::string("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe5\xad\x97\xe5\x88\x97")}) {
    Keyed longer = mine;
    longer.Label = text;
    EXPECT_FALSE(Update(s, longer)) << text;
    longer.Id = "c";
    longer.Owner = "o3";
    EXPECT_FALSE(Insert(s, longer)) << text;
  }
  Keyed fits = MakeKeyed("d", "o4", 1);
  fits.Label = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe5\xad\x97";  // four characters of three bytes
  EXPECT_TRUE(Insert(s, fits));
  got = FindOne<Keyed>(s, "id=?", {std::string("a")});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, mine);
  auto n = Count<Keyed>(s, "");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
}

TEST_P(Records, InsertAllIsAllOrNone) {
  TestDb db(GetParam());
  ASSERT_TRUE(db.engine());
  Session s = db.engine()->NewSession();
  ASSERT_TRUE(Sync<Keyed>(s));
  std::vector<Keyed> none;
  EXPECT_TRUE(InsertAll(s, std::span(none)));
  std::vector<Keyed> bad{MakeKeyed("a", "o", 1), MakeKeyed("b", "o", 2), MakeKeyed("c", "o", 1)};
  EXPECT_FALSE(InsertAll(s, std::span(bad)));
  EXPECT_EQ(*Count<Keyed>(s, ""), 0u);
  EXPECT_FALSE(s.in_transaction());
  std::vector<Keyed> good{MakeKeyed("a", "o", 1), MakeKeyed("b", "o", 2)};
  ASSERT_TRUE(s.Begin());
  ASSERT_TRUE(InsertAll(s, std::span(good)));
  EXPECT_TRUE(s.in_transaction()) << "the caller's transaction is used, not ended";
  ASSERT_TRUE(s.Rollback());
  EXPECT_EQ(*Count<Keyed>(s, ""), 0u);
  ASSERT_TRUE(InsertAll(s, std::span(good)));
  EXPECT_EQ(*Count<Keyed>(s, "owner=?", {std::string("o")}), 2u);
}

// A statement held by another connection's row lock gets the server's
// lock-wait error before the client's read time-out, so a save reported
// failed did not land: once the lock is freed the row is still the old one.
TEST(MariaDB, AStatementHeldByALockFailsBeforeTheReadTimeOutAndDoesNothing) {
  Options o;
  o.read_timeout = std::chrono::seconds(4);  // the lock wait: 2 s
  TestDb db(TestDriver::kMariaDB, o);
  ASSERT_TRUE(db.engine());
  Session s = db.engine()->NewSession();
  ASSERT_TRUE(Sync<Item>(s));
  Item it = MakeItem("k", 1, "g");
  ASSERT_TRUE(Insert(s, it));
  const ColumnType type = ColumnType::kInt64;
  auto waits = s.Query("SELECT @@SESSION.innodb_lock_wait_timeout + @@SESSION.lock_wait_timeout", {},
                       std::span(&type, 1));
  ASSERT_TRUE(waits) << waits.error().text;
  EXPECT_EQ(std::get<int64_t>(waits->at(0).at(0)), 4);

  auto holder_engine = Engine::Open("mysql", db.source());
  ASSERT_TRUE(holder_engine) << holder_engine.error().text;
  Session holder = (*holder_engine)->NewSession();
  ASSERT_TRUE(holder.Begin());
  ASSERT_TRUE(holder.Query("SELECT `size` FROM `item` WHERE `key` = ? FOR UPDATE", std::vector<Value>{std::string("k")},
                           std::span(&type, 1)));
  auto saved = s.Exec("UPDATE `item` SET `size` = 2 WHERE `key` = ?", std::vector<Value>{std::string("k")});
  ASSERT_FALSE(saved) << "the update went through a held lock";
  EXPECT_NE(saved.error().text.find("Lock wait timeout"), std::string::npos) << saved.error().text;
  EXPECT_EQ(saved.error().kind, Error::Kind::kFailed);
  ASSERT_TRUE(holder.Rollback());
  // The engine's connection answers the next statement, so nothing of the
  // failed one is still running; the row is unchanged.
  auto size = s.Query("SELECT `size` FROM `item` WHERE `key` = ?", std::vector<Value>{std::string("k")},
                      std::span(&type, 1));
  ASSERT_TRUE(size) << size.error().text;
  EXPECT_EQ(size->at(0).at(0), Value(int64_t{1}));
}

// A call the server cannot be reached for is kConnection, so a caller can
// tell "try again soon" from the database's own refusal.
TEST(MariaDB, CallsWithoutTheServerAreConnectionErrors) {
  OwnMariaDB server;
  ASSERT_TRUE(server.started());
  auto engine = Engine::Open("mysql", server.Source());
  ASSERT_TRUE(engine) << engine.error().text;
  {
    Session s = (*engine)->NewSession();
    auto bad = s.Exec("SELECT * FROM `no_such_table`");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, Error::Kind::kFailed) << bad.error().text;
  }
  ASSERT_TRUE(server.Stop(SIGKILL));
  for (int i = 0; i < 3; ++i) {  // the drop seen, then the reconnect and its back-off
    Session s = (*engine)->NewSession();
    auto r = s.Exec("SELECT 1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::kConnection) << i << ": " << r.error().text;
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, Records, testing::Values(TestDriver::kSqlite, TestDriver::kMariaDB), DriverName);

}  // namespace
