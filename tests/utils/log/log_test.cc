/*
 * Tests the logging library: the Logger's level filter and its writing forms, lazy formatting,
 * source positions and fan-out to muxers, the exact line layout of LogMux, and the Panic and Fatal
 * paths. It also covers escaping of control bytes, Quoted, CutId, HasControlChars and the default
 * logger. RecordingMux stands in as a muxer and stores each call the Logger makes, so tests can
 * check level, position and text directly. Pipe captures bytes written to a file descriptor. Fatal
 * paths run inside RunChild so that their exit can be checked through the returned wait status.
 */
#include "utils/log/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "test_util.h"

namespace utils::log {
namespace {

using ::testing::ElementsAre;
using utils::log::test_util::Pipe;
using utils::log::test_util::RunChild;
using utils::log::test_util::TempDir;

// Base name that both Base and the short-file flag of LogMux produce for this source; expected
// records and lines are built from it.
constexpr std::string_view kFile = "log_test.cc";

// Keeps the text after the last slash, e.g. "tests/utils/log/log_test.cc" gives "log_test.cc";
// with no slash, rfind returns npos and npos + 1 wraps to 0, so the whole path is kept.
std::string Base(const char* path) {
  std::string_view s = path;
  return std::string(s.substr(s.rfind('/') + 1));
}

// One Output call as the muxer received it, with the file reduced to its base name.
struct Record {
  int level;
  std::string file;
  unsigned line;
  std::string text;
};

// Keeps what it is given; order (when given) notes its name at every message.
class RecordingMux : public Muxer {
 public:
  // Every instance given the same order vector appends its own name there, which shows the order
  // in which the Logger calls its muxers; ok is what every Output returns, so a test can make this
  // muxer report failure.
  explicit RecordingMux(std::vector<std::string>* order = nullptr, std::string name = "", bool ok = true)
      : order_(order), name_(std::move(name)), ok_(ok) {}
  // Records the call first, then notes the name; it returns ok_ whether or not anything else
  // happened.
  bool Output(int level, const std::source_location& where, std::string_view text) override {
    records.push_back({level, Base(where.file_name()), where.line(), std::string(text)});
    if (order_ != nullptr) order_->push_back(name_);
    return ok_;
  }
  std::vector<Record> records;

 private:
  std::vector<std::string>* order_;
  std::string name_;
  bool ok_;
};

// Formats by counting, to show when a text is built.
struct Counted {
  // Shared by every Counted value; tests reset it to 0 before counting.
  static inline int formatted = 0;
};

}  // namespace
}  // namespace utils::log

template <>
struct fmt::formatter<utils::log::Counted> {
  // Consumes no format spec, so Counted is meant to be used only as a plain "{}".
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  // Each call adds one, so a count of 0 after a call proves that the text was never built.
  auto format(const utils::log::Counted&, fmt::format_context& ctx) const {
    ++utils::log::Counted::formatted;
    return fmt::format_to(ctx.out(), "counted");
  }
};

namespace utils::log {
namespace {

// Local time in the same "YYYY/MM/DD HH:MM:SS" layout as the LogMux date and time fields. Tests
// take one stamp before and one after writing; because the fields are fixed width and zero-padded,
// comparing them as strings orders them by time.
std::string LocalStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

// Levels 0 to 7 have names; any other value, including a negative one, prints as "LEVEL" followed
// by the number.
TEST(LevelNameTest, NamesAndOthers) {
  const std::vector<std::pair<int, std::string>> table = {
      {0, "EMERG"}, {1, "ALERT"}, {2, "CRITICAL"}, {3, "ERROR"},    {4, "WARNING"},   {5, "NOTICE"},
      {6, "INFO"},  {7, "DEBUG"}, {8, "LEVEL8"},   {-1, "LEVEL-1"}, {100, "LEVEL100"}};
  for (const auto& [level, name] : table) EXPECT_EQ(LevelName(level), name) << level;
}

// One threshold and level pair, and whether the Logger should pass that message on.
struct FilterCase {
  const char* name;
  int threshold;
  int level;
  bool written;
};

// Lets gtest show a failing case by its name instead of by its bytes.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class LevelFilterTest : public ::testing::TestWithParam<FilterCase> {};

// All five writing forms use the same level, so the count must be 5 or 0; this shows that the
// filter applies to every form, Err included.
TEST_P(LevelFilterTest, EveryWritingForm) {
  const auto& c = GetParam();
  auto rec = std::make_shared<RecordingMux>();
  Logger lg(c.threshold, {rec});
  const std::source_location here = std::source_location::current();
  lg.Output(c.level, here, std::string_view("text"));
  lg.Output(c.level, here, "a", 1);
  lg.Outputf(c.level, here, "f {}", 1);
  lg.Outputln(c.level, here, "ln", 2);
  // A nonzero error code, so Err writes whenever the level passes.
  lg.Err(c.level, std::make_error_code(std::errc::timed_out), here);
  EXPECT_EQ(rec->records.size(), c.written ? 5u : 0u);
  for (const auto& r : rec->records) EXPECT_EQ(r.level, c.level);
}

// A message passes when level <= threshold: at threshold 3, level 3 passes and level 4 is dropped;
// a threshold of -1 drops even level 0; level 8 passes only at threshold 8 or higher.
INSTANTIATE_TEST_SUITE_P(
    Table, LevelFilterTest,
    ::testing::Values(FilterCase{"T7PassesDebug", 7, 7, true}, FilterCase{"T7PassesEmerg", 7, 0, true},
                      FilterCase{"T7DropsLevel8", 7, 8, false}, FilterCase{"T3PassesError", 3, 3, true},
                      FilterCase{"T3PassesEmerg", 3, 0, true}, FilterCase{"T3DropsWarning", 3, 4, false},
                      FilterCase{"T3DropsDebug", 3, 7, false}, FilterCase{"T0PassesEmerg", 0, 0, true},
                      FilterCase{"T0DropsAlert", 0, 1, false}, FilterCase{"NegativeDropsEmerg", -1, 0, false},
                      FilterCase{"T8PassesLevel8", 8, 8, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Each level is written in three forms, so each passing level must appear three times in call
// order; at threshold -1 nothing appears.
TEST(LoggerTest, PerLevelFormsUseTheirLevels) {
  for (int threshold : {-1, 0, 3, 7}) {
    auto rec = std::make_shared<RecordingMux>();
    Logger lg(threshold, {rec});
    lg.Debugf("d"), lg.Debug("d"), lg.Debugln("d");
    lg.Infof("i"), lg.Info("i"), lg.Infoln("i");
    lg.Noticef("n"), lg.Notice("n"), lg.Noticeln("n");
    lg.Warningf("w"), lg.Warning("w"), lg.Warningln("w");
    lg.Errorf("e"), lg.Error("e"), lg.Errorln("e");
    lg.Criticalf("c"), lg.Critical("c"), lg.Criticalln("c");
    std::vector<int> want;
    for (int level : {kDebug, kInfo, kNotice, kWarning, kError, kCritical}) {
      // Three entries per passing level, one for each of the f, plain and ln forms.
      if (level <= threshold) want.insert(want.end(), 3, level);
    }
    std::vector<int> got;
    for (const auto& r : rec->records) got.push_back(r.level);
    EXPECT_EQ(got, want) << "threshold " << threshold;
  }
}

// The threshold is kError, so the Info calls must return before formatting Counted, while each
// Error call formats it exactly once.
TEST(LoggerTest, TextIsBuiltOnlyAfterTheLevelTest) {
  auto rec = std::make_shared<RecordingMux>();
  Logger lg(kError, {rec});
  Counted::formatted = 0;
  lg.Infof("{}", Counted{});
  lg.Info(Counted{});
  lg.Infoln(Counted{});
  EXPECT_EQ(Counted::formatted, 0);
  lg.Errorf("{}", Counted{});
  lg.Error(Counted{});
  lg.Errorln(Counted{});
  EXPECT_EQ(Counted::formatted, 3);
  ASSERT_EQ(rec->records.size(), 3u);
  EXPECT_EQ(rec->records[0].text, "counted");
  // The third record comes from Errorln, which adds the newline.
  EXPECT_EQ(rec->records[2].text, "counted\n");
}

// The plain form puts a space only between two adjacent operands that are both non-strings: in
// "a",1,2,"b",3.5,true only 1 and 2, and 3.5 and true, are separated. A char counts as a string,
// hence "xyc7". The ln form separates every operand and appends a newline. A null const char*
// prints "<nil>".
TEST(LoggerTest, ValueFormsPrintLikeGo) {
  auto rec = std::make_shared<RecordingMux>();
  Logger lg(kDebug, {rec});
  const char* null_text = nullptr;
  lg.Info("a", 1, 2, "b", 3.5, true);
  lg.Infoln("a", 1, 2, "b", 3.5, true);
  lg.Info(std::string("x"), std::string_view("y"), 'c', 7);
  lg.Info(1, 2);
  lg.Info(null_text);
  lg.Infof("x={} y={:.2f} s={}", 1, 2.5, std::string("t"));
  // fmt::runtime allows a format string that is built at run time.
  lg.Infof(fmt::runtime(std::string("runtime {}")), 1);
  std::vector<std::string> texts;
  for (const auto& r : rec->records) texts.push_back(r.text);
  EXPECT_THAT(texts, ElementsAre("a1 2b3.5 true", "a 1 2 b 3.5 true\n", "xyc7", "1 2", "<nil>",
                                 "x=1 y=2.50 s=t", "runtime 1"));
}

// Each __LINE__ + 1 is the line of the next statement, so every form must record its caller's
// position by default: Err without an explicit location, and Panicf, which writes before throwing.
TEST(LoggerTest, EveryFormRecordsTheStatementPosition) {
  auto rec = std::make_shared<RecordingMux>();
  Logger lg(kDebug, {rec});
  std::vector<unsigned> lines;
  lines.push_back(__LINE__ + 1);
  lg.Infof("f {}", 1);
  lines.push_back(__LINE__ + 1);
  lg.Info("plain");
  lines.push_back(__LINE__ + 1);
  lg.Warningln("ln");
  lines.push_back(__LINE__ + 1);
  lg.Err(kError, std::make_error_code(std::errc::timed_out));
  lines.push_back(__LINE__ + 1);
  // The macro expands on one line, so the position recorded from inside EXPECT_THROW still
  // matches.
  EXPECT_THROW(lg.Panicf("p"), Panic);
  ASSERT_EQ(rec->records.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(rec->records[i].file, kFile);
    EXPECT_EQ(rec->records[i].line, lines[i]) << i;
  }
}

// Only two records are expected: the empty error_code, the null exception pointer and the kWarning
// call below the threshold write nothing. The records carry the exception's what() and the error
// code's message().
TEST(LoggerTest, ErrWritesTheErrorTextOnlyWhenThereIsOne) {
  auto rec = std::make_shared<RecordingMux>();
  Logger lg(kError, {rec});
  lg.Err(kError, std::error_code{});
  lg.Err(kWarning, std::make_error_code(std::errc::timed_out));
  const std::exception* none = nullptr;
  lg.Err(kError, none);
  std::runtime_error failure("disk gone");
  lg.Err(kError, &failure);
  lg.Err(kError, std::make_error_code(std::errc::timed_out));
  ASSERT_EQ(rec->records.size(), 2u);
  EXPECT_EQ(rec->records[0].text, "disk gone");
  EXPECT_EQ(rec->records[1].text, std::make_error_code(std::errc::timed_out).message());
}

// Null muxers, whether passed to the constructor or to AddMuxer, are skipped. The others are
// called in the order they were added, and c, added last, runs last.
TEST(LoggerTest, NullMuxersAreSkippedAndOrderKept) {
  std::vector<std::string> order;
  auto a = std::make_shared<RecordingMux>(&order, "a");
  auto b = std::make_shared<RecordingMux>(&order, "b");
  auto c = std::make_shared<RecordingMux>(&order, "c");
  Logger lg(kDebug, {nullptr, a, nullptr, b});
  lg.Info("one");
  EXPECT_THAT(order, ElementsAre("a", "b"));
  order.clear();
  lg.AddMuxer(nullptr);
  lg.Info("two");
  EXPECT_THAT(order, ElementsAre("a", "b"));
  order.clear();
  lg.AddMuxer(c);
  lg.Info("three");
  EXPECT_THAT(order, ElementsAre("a", "b", "c"));
}

// The false result from bad does not keep good from being called.
TEST(LoggerTest, FailingOutputDoesNotStopTheOthers) {
  std::vector<std::string> order;
  auto bad = std::make_shared<RecordingMux>(&order, "bad", false);
  auto good = std::make_shared<RecordingMux>(&order, "good");
  Logger lg(kDebug, {bad, good});
  lg.Info("x");
  EXPECT_THAT(order, ElementsAre("bad", "good"));
}

// SetLevel stores any int as given, including a negative one.
TEST(LoggerTest, SetLevelAndLevel) {
  Logger lg(kDebug, {});
  EXPECT_EQ(lg.Level(), kDebug);
  lg.SetLevel(kError);
  EXPECT_EQ(lg.Level(), kError);
  lg.SetLevel(-1);
  EXPECT_EQ(lg.Level(), -1);
}

// Lines written by several threads while another changes the level stay whole.
TEST(LoggerTest, ConcurrentWritersAndSetLevel) {
  TempDir dir;
  const std::string path = dir / "lines";
  // The test owns this descriptor and closes it only after the Logger scope has ended.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // 6 threads times 300 lines gives 1800 expected lines.
  constexpr int kThreads = 6, kLines = 300;
  {
    Logger lg(kDebug, {NewLogMux(fd, "", kFlagDate | kFlagTime | kFlagShortFile)});
    std::atomic<bool> stop{false};
    std::jthread toggler([&] {
      // Infof is written at both kInfo and kDebug, so the toggling must never drop a line; it only
      // exercises SetLevel running at the same time as writes.
      for (int i = 0; !stop.load(); ++i) lg.SetLevel(i % 2 == 0 ? kInfo : kDebug);
    });
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&lg, t] {
        for (int i = 0; i < kLines; ++i) lg.Infof("thread {} line {}", t, i);
      });
    }
    // Clearing the vector joins every writer, so all lines are written before the toggler is
    // stopped. The toggler is then joined when the scope ends, before lg is destroyed.
    writers.clear();
    stop = true;
  }
  ::close(fd);
  std::ifstream in(path);
  // Each line must be one whole record, with no text from another thread mixed in.
  const std::regex line_re(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d log_test\.cc:\d+: \[INFO\] thread \d line \d+)");
  int count = 0;
  for (std::string line; std::getline(in, line); ++count)
    EXPECT_TRUE(std::regex_match(line, line_re)) << line;
  EXPECT_EQ(count, kThreads * kLines);
}

struct LineCase {
  const char* name;
  std::string prefix;
  int flags;
  int level;
  std::string text;
  // The "@" marker stands for the position field, which the test builds from the line where it
  // took the source location.
  std::string want;  // "@" stands for "log_test.cc:<line>: "
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class LogMuxLineTest : public ::testing::TestWithParam<LineCase> {};

// The position is taken once and passed in, so the expected text can name its line.
TEST_P(LogMuxLineTest, ExactLine) {
  const auto& c = GetParam();
  Pipe pipe;
  auto mux = NewLogMux(pipe.write_fd(), c.prefix, c.flags);
  const auto here = std::source_location::current();
  ASSERT_TRUE(mux->Output(c.level, here, c.text));
  std::string want = c.want;
  if (auto at = want.find('@'); at != std::string::npos) {
    want.replace(at, 1, fmt::format("{}:{}: ", kFile, here.line()));
  }
  EXPECT_EQ(pipe.Drain(), want);
}

// A single trailing newline is not doubled and a missing one is added; "a\n\n" keeps both, since
// LogMux does not escape. The prefix comes first and is followed by a space, then the position,
// then the level tag; empty text still yields a line.
INSTANTIATE_TEST_SUITE_P(
    Table, LogMuxLineTest,
    ::testing::Values(LineCase{"ShortFile", "", kFlagShortFile, kInfo, "hello", "@[INFO] hello\n"},
                      LineCase{"NewlineKept", "", kFlagShortFile, kWarning, "hello\n", "@[WARNING] hello\n"},
                      LineCase{"OnlyTrailingNewlineCounts", "", 0, kInfo, "a\n\n", "[INFO] a\n\n"},
                      LineCase{"EmptyText", "", 0, kDebug, "", "[DEBUG] \n"},
                      LineCase{"Prefix", "node", 0, kError, "x", "node [ERROR] x\n"},
                      LineCase{"PrefixAndFile", "node", kFlagShortFile, kError, "x", "node @[ERROR] x\n"},
                      LineCase{"Level8", "", 0, 8, "x", "[LEVEL8] x\n"},
                      LineCase{"LevelMinus1", "", 0, -1, "x", "[LEVEL-1] x\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// All three muxers write to one pipe in call order. Date alone gives "YYYY/MM/DD" and time alone
// "HH:MM:SS"; the stamps must fall between before and after.
TEST(LogMuxTest, DateAndTimeFlags) {
  Pipe pipe;
  auto both = NewLogMux(pipe.write_fd(), "", kFlagDate | kFlagTime | kFlagShortFile);
  auto date = NewLogMux(pipe.write_fd(), "", kFlagDate);
  auto time = NewLogMux(pipe.write_fd(), "", kFlagTime);
  const std::string before = LocalStamp();
  const auto here = std::source_location::current();
  both->Output(kWarning, here, "node keepalive failed too many times, try online again\n");
  date->Output(kInfo, here, "d");
  time->Output(kInfo, here, "t");
  const std::string after = LocalStamp();

  std::istringstream lines(pipe.Drain());
  std::string line;
  std::smatch m;
  ASSERT_TRUE(std::getline(lines, line));
  ASSERT_TRUE(std::regex_match(line, m, std::regex(R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) (.*))"))) << line;
  EXPECT_GE(m[1].str(), before);
  EXPECT_LE(m[1].str(), after);
  EXPECT_EQ(m[2].str(), fmt::format("{}:{}: [WARNING] node keepalive failed too many times, try online again",
                                    kFile, here.line()));
  ASSERT_TRUE(std::getline(lines, line));
  ASSERT_TRUE(std::regex_match(line, m, std::regex(R"((\d{4}/\d\d/\d\d) \[INFO\] d)"))) << line;
  // The first 10 characters of a stamp are its date part.
  EXPECT_GE(m[1].str(), before.substr(0, 10));
  EXPECT_LE(m[1].str(), after.substr(0, 10));
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d\d:\d\d:\d\d \[INFO\] t)"))) << line;
  // Exactly three lines, one per Output call.
  EXPECT_FALSE(std::getline(lines, line));
}

TEST(LogMuxTest, UnknownPositionReadsQuestionMarks) {
  Pipe pipe;
  auto mux = NewLogMux(pipe.write_fd(), "", kFlagShortFile);
  mux->Output(kInfo, std::source_location{}, "x");
  EXPECT_EQ(pipe.Drain(), "???:0: [INFO] x\n");
}

// /dev/null is opened read-only, so the write fails and Output reports it by returning false.
TEST(LogMuxTest, WriteErrorIsReported) {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto read_only = NewLogMux(fd, "", 0);
  EXPECT_FALSE(read_only->Output(kInfo, std::source_location::current(), "x"));
  ::close(fd);
}

// Panicf writes at kEmerg and then throws Panic, which a std::runtime_error handler catches and
// whose what() is the message. Panicln's what() keeps its newline.
TEST(PanicTest, WritesThenThrows) {
  auto rec = std::make_shared<RecordingMux>();
  Logger lg(kError, {rec});
  try {
    lg.Panicf("boom {}", 1);
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "boom 1");
  }
  EXPECT_THROW(lg.Panic("a", 1), Panic);
  try {
    lg.Panicln("a", 1);
  } catch (const Panic& e) {
    EXPECT_EQ(std::string(e.what()), "a 1\n");
  }
  ASSERT_EQ(rec->records.size(), 3u);
  EXPECT_EQ(rec->records[0].level, kEmerg);
  EXPECT_EQ(rec->records[0].text, "boom 1");
  // The plain form joins "a" and 1 with no space.
  EXPECT_EQ(rec->records[1].text, "a1");
}

// Threshold -1 filters even kEmerg, yet Panic is still thrown for every form.
TEST(PanicTest, NegativeLevelThrowsWithoutWriting) {
  auto rec = std::make_shared<RecordingMux>();
  Logger lg(-1, {rec});
  EXPECT_THROW(lg.Panicf("boom"), Panic);
  EXPECT_THROW(lg.Panic("boom"), Panic);
  EXPECT_THROW(lg.Panicln("boom"), Panic);
  EXPECT_TRUE(rec->records.empty());
}

// Writes "flushed" on Flush, to show that Fatal flushes every output.
class FlushMarkMux : public Muxer {
 public:
  explicit FlushMarkMux(int fd) : fd_(fd) {}
  bool Output(int, const std::source_location&, std::string_view) override { return true; }
  // Writes the marker straight to the descriptor, so it lands after whatever the other muxer has
  // written already.
  void Flush() override { [[maybe_unused]] auto n = ::write(fd_, "flushed\n", 8); }

 private:
  int fd_;
};

TEST(FatalTest, WritesFlushesAndExitsWithStatus1) {
  Pipe pipe;
  // 416 + 4 is the line of the Fatalf call in the child.
  constexpr unsigned kLine = __LINE__ + 4;
  int status = RunChild([&] {
    Logger lg(kDebug, {NewLogMux(pipe.write_fd(), "", kFlagShortFile),
                       std::make_shared<FlushMarkMux>(pipe.write_fd())});
    lg.Fatalf("bye {}", 2);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // The record is written first and then "flushed", so Fatal writes before it flushes the muxers,
  // and then exits with status 1.
  EXPECT_EQ(pipe.Drain(), fmt::format("{}:{}: [EMERG] bye 2\nflushed\n", kFile, kLine));
}

TEST(FatalTest, EveryFormExits) {
  // Form 0 is Fatal, 1 is Fatalln and 2 is Fatalf; each exits the child, so only one call runs per
  // form.
  for (int form = 0; form < 3; ++form) {
    Pipe pipe;
    int status = RunChild([&] {
      Logger lg(kDebug, {NewLogMux(pipe.write_fd(), "", 0)});
      if (form == 0) lg.Fatal("a", 1);
      if (form == 1) lg.Fatalln("a", 1);
      // Reached only when form is 2.
      lg.Fatalf("a{}", 1);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(pipe.Drain(), form == 1 ? "[EMERG] a 1\n" : "[EMERG] a1\n");
  }
}

struct EscapeCase {
  const char* name;
  std::string text;
  std::string want;  // the message as every output gets it
};

// Values from outside (a task id, a name) may hold any byte: the message that
// carries them stays one line on every output, with its control bytes
// escaped and only a final newline kept as the line end.
TEST(LoggerTest, ControlBytesAreEscapedOnEveryOutput) {
  using namespace std::string_literals;
  // C0 controls, DEL, C1 controls encoded as UTF-8 and the line and paragraph separators are
  // escaped; bytes that do not form valid UTF-8 become \x escapes; only the final newline stays
  // raw, so "a\n\n" becomes "a\\n\n". Readable UTF-8, quotes and backslashes pass through
  // unchanged.
  const std::vector<EscapeCase> cases = {
      {"Plain", "task t1 ready\n", "task t1 ready\n"},
      {"NulNewlineAndUtf8", "task \0\n../\xc3\xbf"s, "task \\x00\\n../\xc3\xbf"},
      {"ForgedLine", "id x\n2024/05/01 00:00:00 f.cc:1: [ERROR] forged\n",
       "id x\\n2024/05/01 00:00:00 f.cc:1: [ERROR] forged\n"},
      {"OnlyTheLastNewlineEndsTheLine", "a\n\n", "a\\n\n"},
      {"CarriageReturnTabEscapeDelete", "a\rb\tc\x1b[31md\x7f", "a\\rb\\tc\\x1b[31md\\x7f"},
      {"C1AsUtf8", "a\xc2\x85" "b\xc2\x9b" "c\xc2\x80", "a\\u0085b\\u009bc\\u0080"},
      {"LineAndParagraphSeparators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u2028b\\u2029"},
      {"StrayBytes", "a\xff\xfe\x9b" "b\xc2", "a\\xff\\xfe\\x9bb\\xc2"},
      {"OverlongAndSurrogateAreStray", "\xc0\x8a\xe0\x80\x8a\xed\xa0\x80",
       "\\xc0\\x8a\\xe0\\x80\\x8a\\xed\\xa0\\x80"},
      {"CutSequenceThenNewline", "a\xe2\x80\n", "a\\xe2\\x80\n"},
      {"PrintableUtf8StaysReadable", "caf\xc3\xa9 \xe6\x96\x87 \xf0\x9f\x93\x81 \xc2\xa0\n",
       "caf\xc3\xa9 \xe6\x96\x87 \xf0\x9f\x93\x81 \xc2\xa0\n"},
      {"QuotesAndBackslashesOutsideQuotedFields", "say \"hi\" \\n", "say \"hi\" \\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    auto rec = std::make_shared<RecordingMux>();
    Logger lg(kDebug, {NewLogMux(pipe.write_fd(), "", 0), rec});
    // Both writing paths escape the text before any muxer sees it, so the RecordingMux and the
    // LogMux receive the same escaped message.
    lg.Infof("{}", c.text);
    lg.Warning(c.text);
    ASSERT_EQ(rec->records.size(), 2u);
    EXPECT_EQ(rec->records[0].text, c.want);
    EXPECT_EQ(rec->records[1].text, c.want);
    // The LogMux line adds a newline only when the escaped text lacks one; substr(7) drops the
    // seven characters of "[INFO] " so the rest can follow "[WARNING] ".
    const std::string line = "[INFO] " + c.want + (c.want.ends_with('\n') ? "" : "\n");
    EXPECT_EQ(pipe.Drain(), line + "[WARNING] " + line.substr(7));
  }
  // The fatal road too.
  Pipe pipe;
  // The Fatalf path must escape its argument too.
  int status = RunChild([&] {
    Logger lg(kDebug, {NewLogMux(pipe.write_fd(), "", 0)});
    lg.Fatalf("bad id {}", "a\nb");
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(pipe.Drain(), "[EMERG] bad id a\\nb\n");
}

// A value in a quoted field can end neither the field nor the line.
TEST(QuotedTest, QuoteBackslashAndControlsEscaped) {
  using namespace std::string_literals;
  // Quoted wraps the text in double quotes and escapes quotes, backslashes and every newline,
  // including the last one, as well as control characters, separators and stray bytes.
  const std::vector<EscapeCase> cases = {
      {"Plain", "/node/api/v1/upload", "\"/node/api/v1/upload\""},
      {"Empty", "", "\"\""},
      {"QuoteClosesNothing", "/a\" 200 | 1.2.3.4 | x=\"y", "\"/a\\\" 200 | 1.2.3.4 | x=\\\"y\""},
      {"Backslash", "a\\\"", "\"a\\\\\\\"\""},
      {"NewlinesEvenTheLast", "a\r\nb\n", "\"a\\r\\nb\\n\""},
      {"C1SeparatorsStrayBytes", "\xc2\x85\xe2\x80\xa8\xff\x9b\0"s, "\"\\u0085\\u2028\\xff\\x9b\\x00\""},
      {"Utf8Readable", "\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quoted(c.text), c.want) << c.name;
    // The logger leaves a quoted field as it is.
    std::string scratch;
    // Running the logger's escaping over a quoted field must return it unchanged, so a quoted
    // value is not escaped twice.
    EXPECT_EQ(detail::EscapeControls(c.want, scratch), c.want) << c.name;
  }
}

// An id from outside shows whole up to its bound, else cut between characters
// with its length.
TEST(CutIdTest, PrefixAndLengthPastTheBound) {
  const std::string e = "\xc3\xa9";  // two bytes, one character
  const struct {
    const char* name;
    std::string id;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"Short", "task-1", 64, "task-1"},
      {"AtTheBound", std::string(64, 'a'), 64, std::string(64, 'a')},
      {"PastIt", std::string(1000000, 'a'), 64, std::string(64, 'a') + "...(1000000 bytes)"},
      {"BetweenCharacters", "ab" + e + e, 3, "ab...(6 bytes)"},
  };
  // An id of at most max bytes is kept whole. A longer one keeps a prefix of no more than max
  // bytes that ends on a character boundary, followed by its full length; for BetweenCharacters, 6
  // bytes with max 3 would split the first two-byte character, so only "ab" is kept.
  for (const auto& c : cases) EXPECT_EQ(CutId(c.id, c.max), c.want) << c.name;
}

// Reports only C0 controls, DEL and C1 controls encoded as UTF-8. Separators, the non-breaking
// space, stray bytes and a lone lead byte do not count, even though the escaper rewrites some of
// them.
TEST(HasControlCharsTest, C0DeleteAndC1AsUtf8) {
  using namespace std::string_literals;
  for (const std::string& text : {"a\nb"s, "\0"s, "\x1b[31m"s, "\x7f"s, "a\xc2\x80"s, "\xc2\x85"s, "\xc2\x9f"s}) {
    EXPECT_TRUE(HasControlChars(text)) << Quoted(text);
  }
  for (const std::string& text : {""s, "report.txt"s, "caf\xc3\xa9"s, "\xc2\xa0"s, "\xe2\x80\xa8"s, "\x9b\xff"s,
                                  "\xc2"s, "\xe6\x96\x87"s}) {
    EXPECT_FALSE(HasControlChars(text)) << Quoted(text);
  }
}

// A negative threshold keeps Fatal from writing anything, but the process still exits with status
// 1.
TEST(FatalTest, NegativeLevelExitsWithoutWriting) {
  Pipe pipe;
  int status = RunChild([&] {
    Logger lg(-1, {NewLogMux(pipe.write_fd(), "", 0)});
    lg.Fatal("bye");
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(pipe.Drain(), "");
}

// The default logger writes on standard error with date, time and position.
TEST(StdTest, DefaultLoggerOnStandardError) {
  Pipe pipe;
  const std::string before = LocalStamp();
  // The positions are the lambda bodies where the free functions are called; the lambdas are
  // defined here and run in the child.
  constexpr unsigned kWarnLine = __LINE__ + 1;
  auto warn = [] { Warning("node keepalive failed too many times, try online again\n"); };
  constexpr unsigned kInfoLine = __LINE__ + 1;
  auto info = [] { Infof("Default reserved size: {:.2f}", 20.0); };
  constexpr unsigned kFatalLine = __LINE__ + 1;
  auto fatal = [] { Fatalf("start failed: {}", "x"); };
  int status = RunChild([&] {
    ::dup2(pipe.write_fd(), STDERR_FILENO);
    // A default level other than kDebug ends the child with 3, which the status check tells apart
    // from Fatal's 1.
    if (Std().Level() != kDebug) ::_exit(3);
    warn();
    info();
    // SetLevel acts on the default logger, so the Info and Debugf calls below are dropped.
    SetLevel(kNotice);
    Info("filtered");
    Debugf("filtered");
    auto rec = std::make_shared<RecordingMux>();
    // An added muxer does not change what reaches standard error.
    AddMuxer(rec);
    fatal();
  });
  const std::string after = LocalStamp();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::istringstream lines(pipe.Drain());
  // Exactly these three lines are expected, each with a stamp between before and after.
  const std::vector<std::string> want = {
      fmt::format("{}:{}: [WARNING] node keepalive failed too many times, try online again", kFile,
                  kWarnLine),
      fmt::format("{}:{}: [INFO] Default reserved size: 20.00", kFile, kInfoLine),
      fmt::format("{}:{}: [EMERG] start failed: x", kFile, kFatalLine)};
  for (const auto& w : want) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex(R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) (.*))"))) << line;
    EXPECT_GE(m[1].str(), before);
    EXPECT_LE(m[1].str(), after);
    EXPECT_EQ(m[2].str(), w);
  }
  std::string rest;
  // Nothing else may follow, so the filtered calls wrote nothing.
  EXPECT_FALSE(std::getline(lines, rest)) << rest;
}

}  // namespace
}  // namespace utils::log
