// INI reader and writer: value semantics, inheritance, merging, errors and
// write-back.
#include "utils/ini/ini.h"

#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace {

using utils::ini::File;

// On a parse failure this records a test failure but still returns an empty File, so later lookups
// give nullopt instead of crashing.
File MustParse(const std::string& text) {
  auto file = File::Parse(text, "test.ini");
  if (!file) ADD_FAILURE() << "parse failed: " << file.error().text;
  return file ? std::move(*file) : File();
}

// A missing section and a missing key both come back as nullopt.
std::optional<std::string> ValueOf(const File& file, const std::string& section, const std::string& key) {
  auto s = file.GetSection(section);
  if (!s) return std::nullopt;
  return s->Value(key);
}

struct ValueCase {
  const char* name;
  std::string text;
  std::string section;
  std::string key;
  std::optional<std::string> want;  // nullopt: key not set
};

class IniValueTest : public testing::TestWithParam<ValueCase> {};

TEST_P(IniValueTest, ReadsValue) {
  const auto& c = GetParam();
  File file = MustParse(c.text);
  EXPECT_EQ(ValueOf(file, c.section, c.key), c.want) << c.text;
}

// Worked examples: "OnePairOnly" strips one pair of quotes from ""b"", leaving "b" with its
// quotes. In "CommentBeforeUnquote" the comment is cut first, leaving "b with unmatched quotes,
// which stay. A doubled backquote stands for one backquote. A line continuation joins lines
// without adding a blank, so 1, 2, 3 become 123. Keys before any header belong to the section
// named "", and a reopened section keeps its earlier keys.
const ValueCase kValueCases[] = {
    {"Plain", "[s]\na = b", "s", "a", "b"},
    {"Trimmed", "[s]\n  a   =    b c   \t", "s", "a", "b c"},
    {"ColonDelimiter", "[s]\na: b", "s", "a", "b"},
    {"KeyCaseSensitive", "[s]\nKey = 1", "s", "key", std::nullopt},
    {"SectionCaseSensitive", "[S]\nkey = 1", "s", "key", std::nullopt},
    {"HashComment", "[s]\na = b # c", "s", "a", "b"},
    {"SemicolonComment", "[s]\na = b;c", "s", "a", "b"},
    {"CommentLines", "[s]\n# a = 1\n  ; a = 2\n", "s", "a", std::nullopt},
    {"HeaderComment", "[s] # note\na = 1", "s", "a", "1"},
    {"DoubleQuotes", "[s]\na = \"b c\"", "s", "a", "b c"},
    {"SingleQuotes", "[s]\na = 'b'", "s", "a", "b"},
    {"OnePairOnly", "[s]\na = \"\"b\"\"", "s", "a", "\"b\""},
    {"MismatchedQuotesKept", "[s]\na = \"b'", "s", "a", "\"b'"},
    {"CommentBeforeUnquote", "[s]\na = \"b#c\"", "s", "a", "\"b"},
    {"BackQuoted", "[s]\na = `b # c ; d`", "s", "a", "b # c ; d"},
    {"BackQuotedBlanks", "[s]\na = ` b `", "s", "a", " b "},
    {"BackQuotedMultiLine", "[s]\na = `x\n  y`\nb = 2", "s", "a", "x\n  y"},
    {"BackQuotedLineAfter", "[s]\na = `x\ny` junk\nb = 2", "s", "b", "2"},
    {"DoubledBackQuote", "[s]\na = `x``y`", "s", "a", "x`y"},
    {"EmptyBackQuoted", "[s]\na = ``", "s", "a", ""},
    {"TripleQuoted", "[s]\na = \"\"\"he said \"hi\" # not ; comment\"\"\"", "s", "a", "he said \"hi\" # not ; comment"},
    {"TripleQuotedMultiLine", "[s]\na = \"\"\"l1\nl2\n\"\"\"\nb = 3", "s", "a", "l1\nl2\n"},
    {"TripleQuotedLineAfter", "[s]\na = \"\"\"l1\nl2\"\"\"\nb = 3", "s", "b", "3"},
    {"Continuation", "[s]\na = foo \\\nbar", "s", "a", "foo bar"},
    {"ContinuationChain", "[s]\na = 1\\\n2\\\n3\nb = 4", "s", "a", "123"},
    {"ContinuationThenNextKey", "[s]\na = 1\\\n2\nb = 4", "s", "b", "4"},
    {"ContinuationAtEnd", "[s]\na = x\\", "s", "a", "x"},
    {"EmptyValue", "[s]\na =", "s", "a", ""},
    {"CrLf", "[s]\r\na = b\r\nc = `d`\r\n", "s", "c", "d"},
    {"LaterKeyWins", "[s]\na = 1\na = 2", "s", "a", "2"},
    {"SectionReopened", "[s]\na = 1\n[t]\n[s]\nb = 2", "s", "a", "1"},
    {"KeysBeforeSection", "a = 1\n[s]\n", "", "a", "1"},
    {"ByteOrderMark", "\xEF\xBB\xBF[s]\na = 1", "s", "a", "1"},
};

// Names each instance after its case, so a failure reports something like
// Cases/IniValueTest.ReadsValue/Plain.
INSTANTIATE_TEST_SUITE_P(Cases, IniValueTest, testing::ValuesIn(kValueCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A dotted section falls back to its nearest existing ancestor; a.b.c skips the missing a.b and
// reads y from a. A key the child sets to empty still belongs to the child.
TEST(IniInheritance, ChildSectionsFallBackToAncestors) {
  File file = MustParse(
      "[log]\nlevel = 3\nx = 1\nz = 5\n"
      "[log.syslog]\nx = 2\nz =\n"
      "[a]\ny = 1\n[a.b.c]\n");
  auto child = file.GetSection("log.syslog");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->Value("level"), "3");
  EXPECT_EQ(child->Int64Or("level", 7), 3);
  EXPECT_EQ(child->Value("x"), "2");
  EXPECT_TRUE(child->HasKey("level"));
  // A key set but empty in the child is the child's: the default applies, not the parent's value.
  EXPECT_EQ(child->StringOr("z", "def"), "def");
  // A missing middle section is passed over.
  EXPECT_EQ(file.GetSection("a.b.c")->Value("y"), "1");
  // Parents never see their children's keys.
  file = MustParse("[log]\n[log.syslog]\nenable = true\n");
  // file was replaced just above, so this log section has only a child and no keys of its own.
  EXPECT_FALSE(file.GetSection("log")->HasKey("enable"));
}

TEST(IniSection, MissingSectionError) {
  File file = MustParse("[log]\n");
  auto s = file.GetSection("log.syslog");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "section 'log.syslog' does not exist");
}

// Only the listed spellings count: mixed case such as TrUe, single uppercase Y or N, and trailing
// blanks are all rejected. BoolOr falls back to its default for unparsable words such as maybe and
// for empty values.
TEST(IniValues, BooleanWords) {
  for (const char* word : {"1", "t", "T", "TRUE", "true", "True", "YES", "yes", "Yes", "y", "ON", "on", "On"}) {
    EXPECT_EQ(utils::ini::ParseBool(word), true) << word;
  }
  for (const char* word : {"0", "f", "F", "FALSE", "false", "False", "NO", "no", "No", "n", "OFF", "off", "Off"}) {
    EXPECT_EQ(utils::ini::ParseBool(word), false) << word;
  }
  for (const char* word : {"", "TrUe", "2", "Y", "N", "yes ", "enable"}) {
    EXPECT_EQ(utils::ini::ParseBool(word), std::nullopt) << word;
  }
  File file = MustParse("[s]\na = maybe\nb =\nc = off\n");
  auto s = *file.GetSection("s");
  EXPECT_TRUE(s.BoolOr("a", true));
  EXPECT_FALSE(s.BoolOr("a", false));
  EXPECT_TRUE(s.BoolOr("b", true));
  EXPECT_FALSE(s.BoolOr("c", true));
  EXPECT_TRUE(s.BoolOr("missing", true));
}

// A leading 0x or 0X means hex and a leading 0 means octal, so 017 is 15 and 09 is rejected. One
// sign is allowed, blanks are not, and values are range-checked at both ends: 2^63-1 passes but
// 2^63 fails.
TEST(IniValues, IntegerForms) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"10", 10},          {"-10", -10},        {"+7", 7},           {"0", 0},
      {"0x1F", 31},        {"0X1f", 31},        {"-0x10", -16},      {"017", 15},
      {"-017", -15},       {"00", 0},           {"09", std::nullopt}, {"0x", std::nullopt},
      {"1.5", std::nullopt}, {"", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
      {"--1", std::nullopt}, {"0x-1", std::nullopt}, {"abc", std::nullopt}, {"12abc", std::nullopt},
      {"9223372036854775807", kMax},          {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},  {"-9223372036854775809", std::nullopt},
      {"0x7fffffffffffffff", kMax},           {"0x8000000000000000", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = utils::ini::ParseInt64(c.text);
    if (c.want) {
      // value_or(-1) turns a missing result into -1, which never equals an expected value here, so
      // the check fails.
      EXPECT_EQ(got.value_or(-1), *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
  // Int64Or falls back to its default for an unparsable value and for an empty one, while Int64
  // returns an error in both cases.
  File file = MustParse("[s]\nn = 0x10\nbad = 1k\nempty =\n");
  auto s = *file.GetSection("s");
  EXPECT_EQ(s.Int64("n").value_or(0), 16);
  EXPECT_EQ(s.Int64Or("bad", 7), 7);
  EXPECT_EQ(s.Int64Or("empty", 7), 7);
  // A required integer fails when missing or empty, with the parser's text.
  EXPECT_FALSE(s.Int64("empty"));
  EXPECT_FALSE(s.Int64("missing"));
  EXPECT_NE(s.Int64("bad").error().text.find("invalid syntax"), std::string::npos);
}

TEST(IniValues, Lists) {
  File file = MustParse("[s]\nports = 40000, abc ,50000,,\nnames = a , b,,c \nempty =\n");
  auto s = *file.GetSection("s");
  // Items are trimmed, and an item that is empty or does not parse becomes 0. The ports value
  // splits into five items: 40000, abc, 50000 and two empty ones.
  EXPECT_EQ(s.Int64s("ports"), (std::vector<int64_t>{40000, 0, 50000, 0, 0}));
  EXPECT_EQ(s.Strings("names"), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_TRUE(s.Strings("empty").empty());
  EXPECT_TRUE(s.Int64s("missing").empty());
  // With ";" as the separator nothing splits, and the whole trimmed value comes back as a single
  // item.
  EXPECT_EQ(s.Strings("names", ";"), (std::vector<std::string>{"a , b,,c"}));
}

// Every error text begins with the source name and the line number. An unterminated backquoted or
// triple-quoted value is reported at the line where it started, and a trailing `` is read as an
// escaped backquote, which leaves the value open.
TEST(IniParse, ErrorsNameSourceAndLine) {
  const struct {
    std::string text;
    int line;
  } cases[] = {
      {"[s]\n[t", 2},
      {"[ ]", 1},
      {"[s] junk", 1},
      {"[s]\n\nno delimiter", 3},
      {"[s]\n = x", 2},
      {"[s]\na = `x\n\n", 2},
      {"[s]\na = \"\"\"x\ny", 2},
      {"[s]\na = `x``", 2},
  };
  for (const auto& c : cases) {
    auto file = File::Parse(c.text, "p.ini");
    ASSERT_FALSE(file) << c.text;
    EXPECT_EQ(file.error().text.rfind("p.ini:" + std::to_string(c.line) + ": ", 0), 0u)
        << c.text << " -> " << file.error().text;
  }
}

TEST(IniLoad, SourcesMergeInOrderLaterWins) {
  TempDir dir;
  std::string first = dir.Write("first.ini", "[s]\na = 1\nb = 1\nc = 1\n[only1]\nx = 1\n");
  std::string second = dir.Write("second.ini", "[s]\nb = 2\nc = 2\n[only2]\ny = 2\n");
  std::string third = dir.Write("third.ini", "[s]\nc = 3\n");
  // The second field lets a missing file be skipped: missing.ini with true is passed over, while
  // with false (in the next test) it is an error. A later file overrides single keys, not whole
  // sections, and sections keep the order in which they first appear.
  const utils::ini::Source sources[] = {
      {first, false}, {dir / "missing.ini", true}, {second, true}, {third, true}};
  auto file = File::Load(sources);
  ASSERT_TRUE(file) << file.error().text;
  auto s = *file->GetSection("s");
  EXPECT_EQ(s.Value("a"), "1");
  EXPECT_EQ(s.Value("b"), "2");
  EXPECT_EQ(s.Value("c"), "3");
  EXPECT_EQ(file->SectionNames(), (std::vector<std::string>{"s", "only1", "only2"}));
}

TEST(IniLoad, SourceErrors) {
  TempDir dir;
  std::string good = dir.Write("good.ini", "[s]\na = 1\n");
  std::string bad = dir.Write("bad.ini", "[s]\nnot a pair\n");
  std::filesystem::create_directory(dir / "folder.ini");
  const struct {
    utils::ini::Source source;
    std::string want;
  } cases[] = {
      {{dir / "missing.ini", false}, dir / "missing.ini: no such file or directory"},
      {{dir / "folder.ini", true}, dir / "folder.ini: is a directory"},
      {{bad, true}, bad + ":2: key-value delimiter not found"},
  };
  for (const auto& c : cases) {
    // A good source comes first, so the error reported must come from the second one.
    const utils::ini::Source sources[] = {{good, false}, c.source};
    auto file = File::Load(sources);
    ASSERT_FALSE(file) << c.want;
    EXPECT_EQ(file.error().text, c.want);
  }
}

// Every value, whatever it holds, reads back unchanged after writing.
TEST(IniWrite, AnyValueRoundTrips) {
  const std::string values[] = {
      "", "plain", " lead", "trail ", "\t", "a#b", "a;b", "#", ";x", "back\\slash\\", "\\",
      "new\nline", "two\n\nbreaks\n", "cr\rx", "`", "``", "`x`", "a`b", "\"q\"", "'q'", "\"", "'",
      "\"\"\"", "x\"\"\"y", "ends with quote\"", "mix ` \"\"\" # ; \\\n ", "[notsection]", "a = b",
      std::string("nul\0byte", 8), "\xEF\xBB\xBF" "bom", "ünïcödé", "= lead"};
  File file;
  for (size_t i = 0; i < std::size(values); ++i) {
    // Every value is stored in a dotted section and again in the top-level section "", so both are
    // written and read back.
    ASSERT_TRUE(file.Set("s.t", "k" + std::to_string(i), values[i]));
    ASSERT_TRUE(file.Set("", "top" + std::to_string(i), values[i]));
  }
  std::string text = file.Serialize();
  File back = MustParse(text);
  for (size_t i = 0; i < std::size(values); ++i) {
    EXPECT_EQ(ValueOf(back, "s.t", "k" + std::to_string(i)), values[i]) << "value #" << i << " in\n" << text;
    EXPECT_EQ(ValueOf(back, "", "top" + std::to_string(i)), values[i]) << "value #" << i;
  }
  // Serializing the re-parsed file gives the same text again, so writing is stable across rounds.
  EXPECT_EQ(back.Serialize(), text);
}

// Set refuses any name that would not read back as itself. Since no section is created on a
// refusal, the file ends with no sections at all.
TEST(IniWrite, RefusesNamesItCannotWrite) {
  File file;
  for (const char* key : {"", " k", "k ", "a=b", "a:b", "#k", ";k", "[k", "a\nb"}) {
    EXPECT_FALSE(file.Set("s", key, "v")) << key;
  }
  for (const char* section : {"a]b", " s", "a\nb"}) {
    EXPECT_FALSE(file.Set(section, "k", "v")) << section;
  }
  EXPECT_TRUE(file.SectionNames().empty());
}

TEST(IniWrite, KeepsTheRestOfTheFile) {
  const std::string original =
      "# node configuration\n"
      "top = 1\n"
      "[db]\n"
      "; the driver\n"
      "driver = sqlite3   # inline comment is dropped\n"
      "source = `/data/a;b.db`\n"
      "[account]\n"
      "password = old\n"
      "extra = \"\"\"multi\nline\"\"\"\n"
      "[api]\n"
      "addr = 127.0.0.1:18000\n";
  File file = MustParse(original);
  ASSERT_TRUE(file.Set("account", "node_id", "n1"));
  ASSERT_TRUE(file.Set("account", "password", "new"));
  ASSERT_TRUE(file.Set("added", "k", "v"));
  std::string text = file.Serialize();
  EXPECT_NE(text.find("# node configuration\n"), std::string::npos) << text;
  // Comment lines survive the rewrite, but the inline comment on the driver line is dropped.
  EXPECT_NE(text.find("; the driver\ndriver = sqlite3\n"), std::string::npos) << text;

  File back = MustParse(text);
  // The section "" appears first because top = 1 came before any header, and the new section goes
  // after all the existing ones.
  EXPECT_EQ(back.SectionNames(), (std::vector<std::string>{"", "db", "account", "api", "added"}));
  EXPECT_EQ(ValueOf(back, "", "top"), "1");
  EXPECT_EQ(ValueOf(back, "db", "driver"), "sqlite3");
  EXPECT_EQ(ValueOf(back, "db", "source"), "/data/a;b.db");
  EXPECT_EQ(ValueOf(back, "account", "extra"), "multi\nline");
  EXPECT_EQ(ValueOf(back, "account", "password"), "new");
  EXPECT_EQ(ValueOf(back, "api", "addr"), "127.0.0.1:18000");
  // An existing key keeps its place; a new one goes to the end of its section.
  size_t password = text.find("password = new");
  size_t extra = text.find("extra =");
  size_t node_id = text.find("node_id = n1");
  EXPECT_LT(password, extra);
  EXPECT_LT(extra, node_id);
  EXPECT_LT(node_id, text.find("[api]"));
}

TEST(IniWrite, SaveReplacesFileWithMode0600) {
  TempDir dir;
  std::string path = dir.Write("config.ini", "[a]\nk = 1\n");
  ::chmod(path.c_str(), 0644);
  File file = MustParse("[a]\nk = 2\n");
  ASSERT_TRUE(file.Save(path));
  EXPECT_EQ(dir.Read("config.ini"), "[a]\nk = 2\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // Saving into a folder that does not exist fails with the system's error text in the message.
  auto failed = file.Save(dir / "no/such/folder/config.ini");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text.find("no such file or directory"), std::string::npos) << failed.error().text;
}

}  // namespace
