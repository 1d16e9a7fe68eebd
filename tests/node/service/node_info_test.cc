// Node information: the "/proc" parsers over fixture texts, the interface
// filter, the system description over temp files, and the storage and load
// reports over real entries in temp folders with their rows in SQLite.
#include "node/service/node_info.h"

#include <net/if.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "../../utils/ini/temp_dir.h"
#include "node/models/models.h"
#include "node/service/fs_entry.h"
#include "node/service/misc.h"
#include "node/service/s3_entry.h"
#include "node/service/stat.h"
#include "node/service/task.h"
#include "tests/utils/db/test_db.h"

namespace node::service {
namespace {

using namespace std::chrono_literals;

// Each row pairs one input line with either the seven counters it should yield or the exact error
// text that parsing should return.
struct CpuCase {
  const char* name;
  const char* line;
  std::array<int64_t, 7> want;
  const char* error;  // nullptr: parses
};

// The accepted rows show what the parser requires: "cpu" followed by whitespace at the very start
// of the line, then at least seven unsigned decimal counters. Text after the seventh counter is
// ignored, as in "7x" or a kernel line with ten numbers.
TEST(CpuStatTest, ParsesTheFirstLineOfProcStat) {
  const CpuCase cases[] = {
      {"kernel6", "cpu  4705 150 1120 16250 520 0 33 0 0 0", {4705, 150, 1120, 16250, 520, 0, 33}, nullptr},
      {"sevenOnly", "cpu 1 2 3 4 5 6 7", {1, 2, 3, 4, 5, 6, 7}, nullptr},
      {"tabsAndTrailingText", "cpu\t1\t2 3 4 5 6 7x", {1, 2, 3, 4, 5, 6, 7}, nullptr},
      {"maxInt64", "cpu 9223372036854775807 0 0 0 0 0 0", {INT64_MAX, 0, 0, 0, 0, 0, 0}, nullptr},
      {"sixCounters", "cpu 1 2 3 4 5 6", {}, "CPU regexp didn't not match"},
      {"perCpuLine", "cpu0 1 2 3 4 5 6 7", {}, "CPU regexp didn't not match"},
      {"negative", "cpu -1 2 3 4 5 6 7", {}, "CPU regexp didn't not match"},
      {"leadingSpace", " cpu 1 2 3 4 5 6 7", {}, "CPU regexp didn't not match"},
      {"empty", "", {}, "CPU regexp didn't not match"},
      {"overflow", "cpu 9223372036854775808 0 0 0 0 0 0", {},
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseCpuStatLine(c.line);
    if (c.error != nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, c.error);
      continue;
    }
    // The error text is streamed only when the assertion fails, which is when got holds an error.
    ASSERT_TRUE(got) << got.error().text;
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(got->jiffies[i], c.want[i]) << i;
    // Only seven counters are taken, even from the ten-number kernel line, so slots 7 and 8 stay
    // zero.
    EXPECT_EQ(got->jiffies[7], 0);
    EXPECT_EQ(got->jiffies[8], 0);
  }
}

// Builds a CpuStat from the seven counters, stamped at_ms after the steady clock's epoch so that
// two samples have a known order.
CpuStat Sample(std::array<int64_t, 7> j, int at_ms) {
  CpuStat s;
  std::copy(j.begin(), j.end(), s.jiffies.begin());
  s.ts = std::chrono::steady_clock::time_point(std::chrono::milliseconds(at_ms));
  return s;
}

// Worked example: a totals 1000 and b totals 1100, so 100 jiffies pass. The idle counter rises by
// 50 (800 to 850), so usage is 50 per cent. From a to c, 3 jiffies pass and 2 of them are idle, so
// 1/3 comes out as 33 after integer truncation.
TEST(CpuStatTest, UsageBetweenTwoSamples) {
  const auto a = Sample({100, 0, 100, 800, 0, 0, 0}, 0);
  const auto b = Sample({130, 0, 120, 850, 0, 0, 0}, 200);  // 100 more, 50 of them idle
  EXPECT_EQ(calcCpuUsage(a, b), 50);
  EXPECT_EQ(calcCpuUsage(b, a), 50) << "the earlier sample is taken first whatever the order";
  EXPECT_EQ(calcCpuUsage(a, a), 0) << "equal counters";
  const auto c = Sample({101, 0, 100, 802, 0, 0, 0}, 300);  // 1 busy of 3: truncated
  EXPECT_EQ(calcCpuUsage(a, c), 33);
  // TotalTime sums the counters: 100 + 100 + 800.
  EXPECT_EQ(a.TotalTime(), 1000);
  // The live file parses on this host.
  auto live = collectCpuStat();
  ASSERT_TRUE(live) << live.error().text;
  EXPECT_GT(live->TotalTime(), 0);
  // Samples the live counters over a 10 ms window; only the 0 to 100 bounds can be checked on a
  // real host.
  auto use = GetCpuUsage(10ms);
  ASSERT_TRUE(use) << use.error().text;
  EXPECT_GE(*use, 0);
  EXPECT_LE(*use, 100);
}

// One /proc/meminfo text with the totals in bytes it should yield, the error text it should leave,
// and the usage percentage derived from the result.
struct MemCase {
  const char* name;
  const char* text;
  uint64_t total;
  uint64_t free;
  const char* error;  // nullptr: none
  int usage;
};

// free is MemFree + Buffers + Cached, converted from kB to bytes. For kernel6 that is 2000000 +
// 500000 + 5500000 = 8000000 kB, and usage is (16000000 - 8000000) / 16000000 = 50. Parsing stops
// once those four lines are read, so a later Cached line is not counted. A line without a "kB"
// unit is skipped. When parsing ends early or overflows, total keeps its value but free stays 0. A
// zero total gives usage 0, and free above total also gives 0.
TEST(MemInfoTest, ReadsTheFourCountedLines) {
  const MemCase cases[] = {
      {"kernel6",
       "MemTotal:       16000000 kB\nMemFree:         2000000 kB\nMemAvailable:    9000000 kB\n"
       "Buffers:          500000 kB\nCached:          5500000 kB\nSwapCached:            0 kB\n",
       16000000ull * 1024, 8000000ull * 1024, nullptr, 50},
      {"stopsAfterCached",
       "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 100 kB\nCached: 100 kB\nCached: 600 kB\n", 1024000, 307200,
       nullptr, 70},
      {"linesWithoutUnitSkipped",
       "HugePages_Total: 0\nMemTotal: 1000 kB\nMemFree: 1000\nMemFree: 250 kB\nActive(anon): 5 kB\n"
       "Buffers: 0 kB\nCached: 0 kB\n",
       1024000, 256000, nullptr, 75},
      {"endsEarly", "MemTotal: 1000 kB\nMemFree: 10 kB\n", 1024000, 0, "EOF", 100},
      {"noTotal", "MemFree: 10 kB\n", 0, 0, "EOF", 0},
      {"empty", "", 0, 0, "EOF", 0},
      {"freeAboveTotal", "MemTotal: 100 kB\nMemFree: 90 kB\nBuffers: 20 kB\nCached: 20 kB\n", 102400, 133120,
       nullptr, 0},
      {"overflow", "MemTotal: 1000 kB\nMemFree: 99999999999999999999 kB\n", 1024000, 0,
       "strconv.ParseUint: parsing \"99999999999999999999\": value out of range", 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is fed through a stream, so the parser is exercised without touching the host's
    // /proc.
    std::istringstream in(c.text);
    const MemRead got = ParseMemInfo(in);
    EXPECT_EQ(got.info.total, c.total);
    EXPECT_EQ(got.info.free, c.free);
    if (c.error == nullptr) {
      EXPECT_FALSE(got.error) << got.error->text;
    } else {
      ASSERT_TRUE(got.error);
      EXPECT_EQ(got.error->text, c.error);
    }
    // MemUsage works only from the info it is given, so it is checked even for the rows that fail.
    // For example, endsEarly keeps total 1024000 with free 0 and so reports 100.
    EXPECT_EQ(MemUsage(got.info), c.usage);
  }
  // Reads the host's own meminfo file, which must parse in full and report a nonzero total.
  const MemRead live = GetMemInfo();
  EXPECT_FALSE(live.error) << live.error->text;
  EXPECT_GT(live.info.total, 0u);
}

// The filter drops loopback and point-to-point interfaces, names containing "docker", and
// interfaces that are not both up and running (eth1 has only IFF_BROADCAST). It keeps every
// address of each remaining interface, IPv6 included, in input order; eth2 adds nothing because it
// has no addresses.
TEST(InterfaceAddrsTest, LeavesOutLoopbackPointToPointDockerAndDown) {
  const unsigned up = IFF_UP | IFF_RUNNING;
  const std::vector<InterfaceAddrs> ifaces = {
      {"lo", up | IFF_LOOPBACK, {"127.0.0.1/8", "::1/128"}},
      {"eth0", up, {"10.0.0.5/24", "fe80::1/64"}},
      {"docker0", up, {"172.17.0.1/16"}},
      {"br-docker1", up, {"172.18.0.1/16"}},
      {"tun0", up | IFF_POINTOPOINT, {"10.8.0.1/32"}},
      {"eth1", IFF_BROADCAST, {"192.168.1.2/24"}},
      {"eth2", up, {}},
      {"wlan0", up, {"192.168.7.3/24"}},
  };
  EXPECT_EQ(FilterInterfaceAddrs(ifaces),
            (std::vector<std::string>{"10.0.0.5/24", "fe80::1/64", "192.168.7.3/24"}));
  // An empty interface list gives an empty address list.
  EXPECT_TRUE(FilterInterfaceAddrs({}).empty());

  // The host's own list parses, and its loopback is never sent.
  auto live = ListInterfaces();
  // ListInterfaces reads the host's interfaces with their flags and addresses as "address/prefix"
  // strings.
  ASSERT_TRUE(live) << live.error().text;
  bool saw_lo = false;
  for (const auto& i : *live) {
    if (i.name == "lo") {
      saw_lo = true;
      EXPECT_NE(i.flags & IFF_LOOPBACK, 0u);
      EXPECT_NE(std::find(i.addrs.begin(), i.addrs.end(), "127.0.0.1/8"), i.addrs.end());
    }
  }
  EXPECT_TRUE(saw_lo);
  // gatherInterfaceAddrs applies the same filter to the live list.
  auto sent = gatherInterfaceAddrs();
  ASSERT_TRUE(sent);
  for (const auto& a : *sent) EXPECT_NE(a, "127.0.0.1/8");
}

// The files are tried in order. The result is the first line of the first file that opens, with
// carriage returns removed, so "\rLinux ... \r\n" becomes "Linux ...".
TEST(OSDescriptionTest, FirstLineOfTheFirstFileThatOpens) {
  TempDir tmp;
  const std::string missing = tmp / "redhat-release";
  const std::string version = tmp.Write("version", "\rLinux version 6.1.0 (gcc 12)\r\nsecond line\n");
  // The missing release file is passed over and the version file is read.
  OSDescription os({missing, version});
  EXPECT_EQ(os.Get(), "Linux version 6.1.0 (gcc 12)");
  // Kept: a changed file is not read again.
  tmp.Write("version", "other\n");
  EXPECT_EQ(os.Get(), "Linux version 6.1.0 (gcc 12)");

  // A first file that opens wins even when it has no newline; then nothing
  // is kept and the next call reads again.
  const std::string release = tmp.Write("redhat-release", "Rocky Linux release 9.3");
  OSDescription partial({release, version});
  // The release file opens but has no complete line, so the result is empty and the version file
  // is never consulted.
  EXPECT_EQ(partial.Get(), "");
  tmp.Write("redhat-release", "Rocky Linux release 9.3 (Blue Onyx)\n");
  EXPECT_EQ(partial.Get(), "Rocky Linux release 9.3 (Blue Onyx)");

  // Both an unopenable path and an empty file give "".
  EXPECT_EQ(OSDescription({tmp / "none"}).Get(), "");
  EXPECT_EQ(OSDescription({tmp.Write("empty", "")}).Get(), "");

  // This host: the first line of "/proc/version" when there is no release file.
  if (!std::filesystem::exists("/etc/redhat-release")) {
    // The check runs only on hosts without a release file, where /proc/version is the file that
    // gets read.
    EXPECT_TRUE(GetOS().starts_with("Linux version")) << GetOS();
  }
}

// Storage entries over temp folders, with the S3 cache rows in SQLite.
class StorageInfoTest : public testing::Test {
 protected:
  // Each test gets a fresh SQLite database, installed as the models' global engine, with its
  // tables created before any S3 cache row is inserted.
  void SetUp() override {
    db_ = std::make_unique<TestDb>(TestDriver::kSqlite);
    ASSERT_TRUE(db_->engine());
    node::models::SetDBEngine(db_->engine());
    ASSERT_TRUE(node::models::SyncTables());
  }
  // The global engine is cleared because db_ is destroyed with the fixture and no later test may
  // reach it.
  void TearDown() override { node::models::SetDBEngine(nullptr); }

  TempDir tmp_;
  std::unique_ptr<TestDb> db_;
};

// gatherStorageInfos returns one report per entry, in the order the entries were added. Only an S3
// entry has cache figures. CacheUsedSize sums the rows whose path is that entry's cache mount and
// whose file exists there: 1000 + 234 = 1234. The f1-2 row has no file, and the f2-0 row belongs
// to another cache path.
TEST_F(StorageInfoTest, OnePerEntryWithTheS3CacheRows) {
  StorageManage mng;
  // A manager with no entries yields an empty list.
  EXPECT_TRUE(gatherStorageInfos(mng).empty());
  auto fs1 = NewFileSystemEntry("data", "fs", tmp_ / "data", 0);
  auto s3 = S3Entry::NewS3Entry("bucket", tmp_ / "mnt", tmp_ / "cache", tmp_ / "rm.sh");
  auto nas = NewFileSystemEntry("share", "nas", tmp_ / "share", 0);
  ASSERT_TRUE(fs1 && s3 && nas);
  mng.AddEntry(fs1);
  mng.AddEntry(s3);
  mng.AddEntry(nas);
  // Cache rows are keyed by the cache mount path plus a file name, with a size in bytes.
  ASSERT_TRUE(node::models::InsertS3Cache(s3->Cache().MountPath(), "f1-0", 1000));
  ASSERT_TRUE(node::models::InsertS3Cache(s3->Cache().MountPath(), "f1-1", 234));
  ASSERT_TRUE(node::models::InsertS3Cache(tmp_ / "other-cache", "f2-0", 99999));
  // The figure says what is in the cache: rows whose copy is there.
  tmp_.Write("cache/f1-0", "c");
  tmp_.Write("cache/f1-1", "c");
  ASSERT_TRUE(node::models::InsertS3Cache(s3->Cache().MountPath(), "f1-2", 500));

  const auto infos = gatherStorageInfos(mng);
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(infos[0].Type, "fs");
  EXPECT_EQ(infos[0].Name, "data");
  EXPECT_EQ(infos[0].TotalSize, fs1->TotalSize());
  EXPECT_GT(infos[0].TotalSize, 0u);
  EXPECT_GT(infos[0].FreeSize, 0u);
  EXPECT_EQ(infos[0].CacheTotalSize, 0u);
  EXPECT_EQ(infos[0].CacheUsedSize, 0u);
  EXPECT_EQ(infos[1].Type, "s3");
  EXPECT_EQ(infos[1].Name, "bucket");
  EXPECT_EQ(infos[1].TotalSize, s3->TotalSize());
  EXPECT_EQ(infos[1].CacheTotalSize, s3->Cache().TotalSize());
  EXPECT_GT(infos[1].CacheTotalSize, 0u);
  EXPECT_EQ(infos[1].CacheUsedSize, 1234u);
  EXPECT_EQ(infos[2].Type, "nas");
  EXPECT_EQ(infos[2].CacheUsedSize, 0u);
}

// gatherNodeInfo combines the storage reports with a task load taken from the given provider, and
// measures over the given window. An empty provider counts as no tasks.
TEST_F(StorageInfoTest, LoadReportSumsStoragesAndTasks) {
  StorageManage mng;
  auto a = NewFileSystemEntry("a", "fs", tmp_ / "a", 0);
  auto b = NewFileSystemEntry("b", "fs", tmp_ / "b", 0);
  ASSERT_TRUE(a && b);
  mng.AddEntry(a);
  mng.AddEntry(b);

  // No running task: zero counts and rates.
  const auto idle = gatherNodeInfo(mng, {}, 10ms);
  EXPECT_EQ(idle.UploadTasksNum + idle.DownloadTasksNum, 0);
  EXPECT_EQ(idle.RxBandwidthUsage + idle.TxBandwidthUsage, 0u);
  ASSERT_EQ(idle.Storages.size(), 2u);
  // The node's total is the sum of the entries' totals.
  EXPECT_EQ(idle.TotalStorageSize, idle.Storages[0].TotalSize + idle.Storages[1].TotalSize);
  EXPECT_GT(idle.MemUsage, 0);
  EXPECT_LE(idle.MemUsage, 100);

  // Uploads add to rx, anything else to tx; a task without a segment in
  // progress counts but adds no rate.
  transfer::api::msg::TaskState fast, slow, down;
  // 5000000000 does not fit in 32 bits, so the rx sum of 5000000007 shows the rates are added as
  // 64-bit values.
  fast.Bitrate = 5000000000ULL;
  slow.Bitrate = 7;
  down.Bitrate = 1000;
  // Operation 1 counts as an upload and adds to rx. Operations 2 and 3 count as downloads and add
  // to tx. A null state adds to the count but not to the rate, giving three uploads and two
  // downloads.
  const auto busy = gatherNodeInfo(mng, [&] {
    TaskLoad load;
    load.Add(1, &fast);
    load.Add(1, &slow);
    load.Add(1, nullptr);
    load.Add(2, &down);
    load.Add(3, nullptr);
    return load;
  }, 10ms);
  EXPECT_EQ(busy.UploadTasksNum, 3);
  EXPECT_EQ(busy.DownloadTasksNum, 2);
  EXPECT_EQ(busy.RxBandwidthUsage, 5000000007ULL);
  EXPECT_EQ(busy.TxBandwidthUsage, 1000u);
}

// Registered tasks counted by operation; none has a segment in progress, so
// no rate is added.
TEST(TaskLoadTest, CountsTheTaskManagersTasks) {
  // TaskLoadOf counts the manager's registered tasks by operation: t1 and t3 have operation 1, so
  // two uploads, and t2 is one download.
  TaskManage mng;
  const TaskLoad none = TaskLoadOf(mng);
  EXPECT_EQ(none.upload_tasks_num + none.download_tasks_num, 0);
  const std::pair<const char*, int> tasks[] = {{"t1", 1}, {"t2", 2}, {"t3", 1}};
  for (const auto& [id, op] : tasks) {
    // Only the task id is set; NewTask registers the task in mng under the given operation.
    BaseTask base;
    base.TaskId = id;
    ASSERT_TRUE(NewTask(base, op, mng));
  }
  const TaskLoad load = TaskLoadOf(mng);
  EXPECT_EQ(load.upload_tasks_num, 2);
  EXPECT_EQ(load.download_tasks_num, 1);
  EXPECT_EQ(load.rx_bandwidth_usage + load.tx_bandwidth_usage, 0u);
}

}  // namespace
}  // namespace node::service
