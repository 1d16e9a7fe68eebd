// Black-box start-up of palun_node: each run gets a private mount namespace
// with a temp folder bound on the node's base folder and a temp working
// directory, so the real configuration paths are exercised.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../../utils/ini/temp_dir.h"
#include "node_process.h"
#include "zone_stub.h"

namespace {

// Runs the node executable through short isolated start-ups and checks its exit status and
// standard-error text. Each run goes through NodeRunner, which writes the base profile and
// config.ini into one temporary folder and the working profile into another, starts a NodeProcess
// on them, and ends it once Started sees the end of start-up. Parameterised cases build their base
// profile by applying Edit lists to GoodProfile through Render, unless they give raw text.
// Separate tests parse every log line with ParseLogLine, read firewall rules inside the node's
// network namespace with nsenter and iptables, and check that a second node with a running node's
// API address stops early.
constexpr const char* kBase = NodeProcess::kBase;
// The last line of start-up, before the node goes online.
constexpr const char* kStartedMark = "node type is '";

// Start-up is over: its last line, or (with INFO filtered out) a failure of
// going online.
bool Started(const std::string& err) {
  // The registration text keeps its leading "] ", which closes a log level tag, so it only matches
  // as a log line's message and not inside some other text.
  return err.find(kStartedMark) != std::string::npos || err.find("] node register failed") != std::string::npos;
}
// Put compares file texts with these two markers, so a case can never ask for a file whose content
// is exactly either marker.
constexpr const char* kNone = "<none>";    // no such file
constexpr const char* kFolder = "<dir>";   // a folder where the file should be

using Ini = std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>;

// A working configuration; the cases change it.
Ini GoodProfile() {
  // Render keeps this section order and appends any section an edit adds after the last one, so
  // added sections always come after [api] in the rendered text.
  return {
      {"log", {{"level", "7"}}},
      {"log.syslog", {{"enable", "false"}}},
      {"global", {{"type", "common"}, {"zone_url", "http://127.0.0.1:18080"}, {"auto_iptables", "true"}}},
      {"account", {{"node_id", ""}, {"password", ""}}},
      {"db", {{"driver", "sqlite3"}, {"source", "/opt/tovek/palun3/node/node.db"}}},
      {"dolv", {{"port_range", "40000,50000"}, {"tcp_port_range", "50001,60000"}, {"log_level", "2"}}},
      {"storage", {{"entries", "data"}}},
      {"data", {{"type", "fs"}, {"mnt_path", "/opt/tovek/palun3/node/data"}}},
      {"api", {{"addr", "127.0.0.1:18000"}, {"debug", "false"}}},
  };
}

// Change of the good profile: no key removes the section, no value removes the key.
struct Edit {
  std::string section;
  // An empty key makes the edit act on the whole section, and then the value is ignored.
  std::string key;
  // An empty string is still a value: the key stays and renders as "key = " with nothing after it,
  // which is how the cases test empty settings.
  std::optional<std::string> value = std::nullopt;
};

// Takes the profile by value, so GoodProfile's result is never changed and edits apply in order to
// this copy. Example: {{"data","type","s3"},{"data","mnt_path",nullopt}} first replaces type in
// [data], then removes mnt_path, giving "[data]\ntype = s3\n".
std::string Render(Ini ini, const std::vector<Edit>& edits) {
  for (const auto& e : edits) {
    // Only the first section with the name is found, so a duplicated section name is never reached
    // by an edit.
    auto sec = std::find_if(ini.begin(), ini.end(), [&](const auto& s) { return s.first == e.section; });
    if (e.key.empty()) {
      // Removing a section that is not there does nothing.
      if (sec != ini.end()) ini.erase(sec);
      continue;
    }
    // The section is created before the value is checked, so removing a key from a missing section
    // still leaves an empty "[name]" header in the output.
    if (sec == ini.end()) sec = ini.insert(ini.end(), {e.section, {}});
    auto& keys = sec->second;
    auto key = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.first == e.key; });
    if (!e.value) {
      // Removing a key that is absent is not an error.
      if (key != keys.end()) keys.erase(key);
    } else if (key != keys.end()) {
      key->second = *e.value;
    } else {
      keys.emplace_back(e.key, *e.value);
    }
  }
  std::string text;
  for (const auto& [name, keys] : ini) {
    text += "[" + name + "]\n";
    // Keys come out in stored order with spaces around "=", one per line. A section without keys
    // prints only its header.
    for (const auto& [k, v] : keys) text += k + " = " + v + "\n";
  }
  return text;
}

// A status of -1 stays when the process never started, and the texts stay empty.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// One run of the executable with the given files ("" = absent).
class NodeRunner {
 public:
  // create_directories leaves an existing folder as it is, so every runner and every test can call
  // it.
  NodeRunner() { std::filesystem::create_directories(kBase); }

  void Put(const TempDir& dir, const std::string& name, const std::string& text) {
    // kNone writes nothing, so the node finds no file at that path.
    if (text == kNone) return;
    if (text == kFolder) {
      // A folder under the file's name makes reading it fail with "is a directory".
      std::filesystem::create_directory(dir / name);
    } else {
      dir.Write(name, text);
    }
  }

  // Runs the node until it exits or finishes start-up: a node that reaches
  // its run sequence is ended there and counts as status 0. Its network
  // namespace is its own, so going online reaches nothing.
  Outcome Start(const std::string& base_profile, const std::string& work_profile, const std::string& config) {
    // The base profile and config.ini share the base folder; the working profile goes alone into
    // the working directory.
    Put(base_, "profile.ini", base_profile);
    Put(base_, "config.ini", config);
    Put(work_, "profile.ini", work_profile);
    NodeProcess node(base_.path(), work_.path(), out_ / "out", out_ / "err", true);
    Outcome run;
    // A process that could not be started returns the default Outcome, so the status check fails
    // with an empty log.
    if (!node.Started()) return run;
    // Reaching the end of start-up counts as success however the kill then ends the process.
    // Otherwise the node exited by itself and its own status is reported.
    if (node.WaitErr(Started)) {
      node.Kill();
      run.status = 0;
    } else {
      node.Kill();
      run.status = node.Status();
    }
    // Both outputs are read after the process is ended, so everything it wrote up to then is
    // included.
    run.out = node.Out();
    run.err = node.Err();
    return run;
  }

  // Lets a test read a file back from the base folder after the run.
  const TempDir& base() const { return base_; }

 private:
  // Every NodeRunner gets three fresh temporary folders, so no file is carried from one case to
  // the next.
  TempDir base_, work_, out_;
};

struct Case {
  const char* name;
  std::vector<Edit> edits;         // applied to the good profile
  // An empty text means "render the edits". Because of this a case cannot give an empty profile,
  // while kNone and kFolder given here reach Put as markers.
  std::string base_raw;            // instead of the good profile when set
  std::string work_profile = kNone;
  std::string config = kNone;
  // 2 for loading and logging set-up errors, 1 for a fatal log line, 0 when start-up reaches its
  // end.
  int status = 0;
  std::vector<std::string> want;   // texts on standard error
  // Texts that must be absent, used to show that secrets and later steps never appear.
  std::vector<std::string> not_want = {};
};

class NodeStartTest : public testing::TestWithParam<Case> {};

TEST_P(NodeStartTest, ExitStatusAndMessages) {
  const Case& c = GetParam();
  NodeRunner runner;
  // A non-empty base_raw replaces the rendered profile and its edits are ignored.
  Outcome run = runner.Start(c.base_raw.empty() ? Render(GoodProfile(), c.edits) : c.base_raw, c.work_profile,
                         c.config);
  // The whole standard error is printed with a wrong status to show how far start-up got.
  EXPECT_EQ(run.status, c.status) << run.err;
  for (const auto& text : c.want) EXPECT_NE(run.err.find(text), std::string::npos) << text << "\nin:\n" << run.err;
  for (const auto& text : c.not_want) EXPECT_EQ(run.err.find(text), std::string::npos) << text << "\nin:\n" << run.err;
  // Every message goes to standard error; standard output must stay empty in every case.
  EXPECT_EQ(run.out, "");
}

// Turning syslog on is what makes the facility and tag settings get read at all.
const std::string kSyslogOn = "true";

// Fields in order: name, edits, raw base profile, working profile, config.ini, status, wanted
// texts, unwanted texts. Example: "NoProfile" passes kNone as the raw profile, so Put writes no
// profile.ini and the node exits with status 2. "EmptyEntryName" puts keys above the first header
// and then lists ",data": the empty name only warns, and no FSEntry with an empty name is added.
const Case kCases[] = {
    // Loading and logging set-up: text straight on standard error, exit status 2.
    {"NoProfile", {}, kNone, kNone, kNone, 2, {"/opt/tovek/palun3/node/profile.ini: no such file or directory\n"}},
    {"ProfileIsFolder", {}, kFolder, kNone, kNone, 2, {"/opt/tovek/palun3/node/profile.ini: is a directory"}},
    {"UnparsableProfile", {}, "[log\nlevel = 7\n", kNone, kNone, 2,
     {"/opt/tovek/palun3/node/profile.ini:1: unclosed section header"}},
    {"UnparsableWorkProfile", {}, "", "[global]\njunk\n", kNone, 2, {"./profile.ini:2: key-value delimiter not found"}},
    {"UnreadableConfig", {}, "", kNone, kFolder, 2, {"/opt/tovek/palun3/node/config.ini: is a directory"}},
    {"UnparsableConfig", {}, "", kNone, "x = `open", 2, {"/opt/tovek/palun3/node/config.ini:1: unclosed"}},
    {"NoLog", {{"log", ""}}, "", kNone, kNone, 2, {"section 'log' does not exist"}},
    {"NoLogSyslog", {{"log.syslog", ""}}, "", kNone, kNone, 2, {"section 'log.syslog' does not exist"}},
    {"EmptyFacility", {{"log.syslog", "enable", kSyslogOn}, {"log.syslog", "facility", ""}, {"log.syslog", "tag", "n"}},
     "", kNone, kNone, 2, {"invalid integer \"\": invalid syntax"}},
    {"FacilityBeforeTag", {{"log.syslog", "enable", kSyslogOn}, {"log.syslog", "facility", "abc"}}, "", kNone, kNone,
     2, {"invalid integer \"abc\""}, {"no tag defines in syslog"}},
    {"EmptyTag", {{"log.syslog", "enable", kSyslogOn}, {"log.syslog", "facility", "1"}, {"log.syslog", "tag", ""}},
     "", kNone, kNone, 2, {"no tag defines in syslog"}},
    // Section steps: fatal log line, exit status 1.
    {"NoGlobal", {{"global", ""}}, "", kNone, kNone, 1, {"[EMERG] section 'global' does not exist"}},
    {"EmptyZoneUrl", {{"global", "zone_url", ""}}, "", kNone, kNone, 1, {"[EMERG] empty zone url"}},
    {"OnlineIntervalZero", {{"global", "light_keepalive_ms", "0"}}, "", kNone, kNone, 1,
     {"[EMERG] Invalid light_keepalive_ms: 0"}},
    {"OnlineWaitNegative", {{"global", "registered_wait_ms", "-5"}}, "", kNone, kNone, 1,
     {"[EMERG] Invalid registered_wait_ms: -5"}},
    // Above the bound: refused at start-up, before a conversion could overflow.
    {"KeepaliveAboveBound", {{"global", "keepalive_ms", "604800001"}}, "", kNone, kNone, 1,
     {"[EMERG] Invalid keepalive_ms: 604800001 (at most 604800000, 7 days)"}},
    {"LightKeepaliveCenturies", {{"global", "light_keepalive_ms", "9223372036854775807"}}, "", kNone, kNone, 1,
     {"[EMERG] Invalid light_keepalive_ms: 9223372036854775807"}},
    {"IptablesTimeLimitZero", {{"global", "iptables_timeout_ms", "0"}}, "", kNone, kNone, 1,
     {"[EMERG] Invalid iptables_timeout_ms: 0 (1 to 3600000)"}},
    {"IptablesTimeLimitAboveBound", {{"global", "iptables_timeout_ms", "3600001"}}, "", kNone, kNone, 1,
     {"[EMERG] Invalid iptables_timeout_ms: 3600001 (1 to 3600000)"}},
    {"IptablesTimeLimitSet", {{"global", "iptables_timeout_ms", "250"}}, "", kNone, kNone, 0,
     {"iptables time limit: 250 ms\n"}},
    {"CommonWithoutAccount", {{"account", ""}}, "", kNone, kNone, 1, {"[EMERG] section 'account' does not exist"}},
    {"AwsWithoutAccount", {{"account", ""}, {"global", "type", "aws"}}, "", kNone, kNone, 0, {"node type is 'aws'"}},
    {"NoDb", {{"db", ""}}, "", kNone, kNone, 1, {"[EMERG] section 'db' does not exist"}},
    {"NoDolv", {{"dolv", ""}}, "", kNone, kNone, 1, {"[EMERG] section 'dolv' does not exist"}},
    {"PortRangeOneItem", {{"dolv", "port_range", "40000"}}, "", kNone, kNone, 1, {"[EMERG] Invalid port range: [40000]\n"}},
    {"PortRangeReversed", {{"dolv", "port_range", "50000,40000"}}, "", kNone, kNone, 1,
     {"[EMERG] Invalid port range: [50000 40000]\n"}},
    {"PortRangeEqual", {{"dolv", "port_range", "40000,40000"}}, "", kNone, kNone, 1,
     {"Invalid port range: [40000 40000]\n"}},
    {"PortRangeNotNumber", {{"dolv", "port_range", "40000,abc"}}, "", kNone, kNone, 1,
     {"Invalid port range: [40000 0]\n"}},
    {"PortRangeMissing", {{"dolv", "port_range", std::nullopt}}, "", kNone, kNone, 1, {"Invalid port range: []\n"}},
    {"PortAbove16Bits", {{"dolv", "port_range", "40000,70000"}}, "", kNone, kNone, 1,
     {"Invalid port range: [40000 70000]\n"}},
    {"PortZero", {{"dolv", "port_range", "0,10"}}, "", kNone, kNone, 1, {"Invalid port range: [0 10]\n"}},
    {"TcpPortRange", {{"dolv", "tcp_port_range", "60000,50000,1"}}, "", kNone, kNone, 1,
     {"dolv port range: 40000 - 50000", "[EMERG] Invalid tcp port range: [60000 50000 1]\n"}},
    {"ThirdPortIgnored", {{"dolv", "port_range", "40000,50000,60000"}}, "", kNone, kNone, 0,
     {"dolv port range: 40000 - 50000\n", "dolv tcp port range: 50001 - 60000\n"}},
    {"LogLevelAbove4", {{"dolv", "log_level", "7"}}, "", kNone, kNone, 0, {"dolv log level: 3\n"}},
    {"LogLevelNegative", {{"dolv", "log_level", "-1"}}, "", kNone, kNone, 0, {"dolv log level: 3\n"}},
    {"LogLevelNotNumber", {{"dolv", "log_level", "high"}}, "", kNone, kNone, 0, {"dolv log level: 0\n"}},
    {"AcceptWaitZero", {{"dolv", "accept_wait_ms", "0"}}, "", kNone, kNone, 1, {"[EMERG] Invalid accept_wait_ms: 0"}},
    {"AcceptFailuresNegative", {{"dolv", "accept_failures", "-2"}}, "", kNone, kNone, 1,
     {"[EMERG] Invalid accept_failures: -2"}},
    {"AcceptDefaults", {}, "", kNone, kNone, 0, {"dolv accept wait: 2000 ms, accept failures: 3\n"}},
    {"AcceptSettings", {{"dolv", "accept_wait_ms", "250"}, {"dolv", "accept_failures", "7"}}, "", kNone, kNone, 0,
     {"dolv accept wait: 250 ms, accept failures: 7\n"}},
    {"PerAddressDefault", {}, "", kNone, kNone, 0, {"connections per address: 128\n"}},
    {"PerAddressSet", {{"api", "max_per_address", "16"}}, "", kNone, kNone, 0, {"connections per address: 16\n"}},
    {"PerAddressZero", {{"api", "max_per_address", "0"}}, "", kNone, kNone, 1, {"[EMERG] Invalid max_per_address: 0"}},
    // Secrets go to the engine; neither a refusal nor a success shows a value.
    {"SecretRefused", {{"dolv", "secret_salt", "short-s3cret"}}, "", kNone, kNone, 1,
     {"[EMERG] Invalid dolv secret 'secret_salt'"}, {"short-s3cret"}},
    {"SecretsAccepted",
     {{"dolv", "secret_derivation", "Q7zx4NfU2kD9eL1eC8yQ2sP4jO2zH3iW7FzR5lN2rP8nL8qZ"}, {"dolv", "secret_key", "k3yv4lue"}},
     "", kNone, kNone, 0, {"dolv log level: 2\n"}, {"Q7xk2LmP9vR4", "k3yv4lue"}},
    {"NoStorage", {{"storage", ""}}, "", kNone, kNone, 1, {"[EMERG] No storage section in config"}},
    {"NoEntries", {{"storage", "entries", ""}}, "", kNone, kNone, 1, {"[EMERG] No storage entry(s) defined!"}},
    {"EntryWithoutSection", {{"storage", "entries", "nope"}}, "", kNone, kNone, 1,
     {"[WARNING] Storage section 'nope' not found\n", "[EMERG] No storage entry(s) defined!"}},
    // Keys above the first header are no storage entry for an empty name.
    {"EmptyEntryName", {}, "type = fs\nmnt_path = /tmp\n" + Render(GoodProfile(), {{"storage", "entries", ",data"}}),
     kNone, kNone, 0, {"[WARNING] Storage section '' not found\n", "Add storage entry: <FSEntry(data "},
     {"<FSEntry( "}},
    {"UnknownTypeSkipped", {{"storage", "entries", "disk,data"}, {"disk", "type", "disk"}}, "", kNone, kNone, 0,
     {"[WARNING] Unknow storage type 'disk' in entry 'disk'\n", "Add storage entry: <FSEntry(data "}},
    {"OnlyUnknownTypes", {{"storage", "entries", "disk"}, {"disk", "type", "disk"}}, "", kNone, kNone, 1,
     {"Unknow storage type 'disk' in entry 'disk'", "[EMERG] No storage entry(s) defined!"}},
    {"FsWithoutMount", {{"data", "mnt_path", std::nullopt}}, "", kNone, kNone, 1,
     {"[EMERG] FS storage entry data should define 'mnt_path'"}},
    {"NasWithoutMount", {{"data", "type", "nas"}, {"data", "mnt_path", ""}}, "", kNone, kNone, 1,
     {"[EMERG] Nas storage entry data should define 'mnt_path'"}},
    {"S3WithoutMount", {{"data", "type", "s3"}, {"data", "mnt_path", std::nullopt}}, "", kNone, kNone, 1,
     {"[EMERG] S3 storage entry data should define 'mnt_path'"}},
    {"S3WithoutCache", {{"data", "type", "s3"}}, "", kNone, kNone, 1,
     {"[EMERG] S3 storage entry data should define 'cache_path'"}},
    {"MissingMountStopsAtOnce", {{"storage", "entries", "bad,data"}, {"bad", "type", "fs"}}, "", kNone, kNone, 1,
     {"FS storage entry bad should define 'mnt_path'"}, {"Add storage entry"}},
    {"DefaultReserve", {{"storage", "default_reserved_size", "20m"}}, "", kNone, kNone, 0,
     {"[INFO] Default storage reserved size is: 20.00 MB\n", "r:20971520)>"}},
    {"EntryReserve", {{"data", "reserved_size", "0"}}, "", kNone, kNone, 0, {"r:0)>"}, {"Default storage reserved"}},
    {"NoApi", {{"api", ""}}, "", kNone, kNone, 1, {"[EMERG] section 'api' does not exist"}},
    // TLS settings: optional, but a value that cannot be taken stops start-up.
    {"TlsDefaults", {}, "", kNone, kNone, 0, {"node type is"}, {"tls "}},
    {"TlsVerifyNotABoolean", {{"tls", "verify_zone", "maybe"}}, "", kNone, kNone, 1,
     {"[EMERG] Invalid tls key 'verify_zone': 'maybe' is not a boolean"}},
    {"TlsCaFileMissing", {{"tls", "ca_file", "/opt/tovek/palun3/node/ca.pem"}}, "", kNone, kNone, 1,
     {"[EMERG] Invalid tls key 'ca_file': /opt/tovek/palun3/node/ca.pem: no such file or directory"}},
    {"TlsCaFileIsFolder", {{"tls", "ca_file", "/opt/tovek/palun3/node"}}, "", kNone, kNone, 1,
     {"[EMERG] Invalid tls key 'ca_file': /opt/tovek/palun3/node: is a directory"}},
    {"TlsCaFileWithoutCertificate", {{"tls", "ca_file", "/opt/tovek/palun3/node/profile.ini"}}, "", kNone, kNone, 1,
     {"[EMERG] Invalid tls key 'ca_file': /opt/tovek/palun3/node/profile.ini: no PEM certificate in it"}},
    // Only the marker of a certificate is looked for; the file is any file that has it.
    {"TlsSettings", {{"tls", "ca_file", "/opt/tovek/palun3/node/config.ini"}, {"tls", "verify_metadata", "off"}}, "",
     kNone, "# -----BEGIN CERTIFICATE-----\n", 0,
     {"tls ca_file: '/opt/tovek/palun3/node/config.ini', verify zone: true, manage: true, metadata: false",
      "[WARNING] tls verify_metadata is off"}},
    // Merge order: ./profile.ini over the first profile file, config.ini over both.
    {"WorkProfileWins", {{"global", "zone_url", ""}}, "", "[global]\nzone_url = http://127.0.0.1:1\n", kNone, 0,
     {"zone url: 'http://127.0.0.1:1'"}},
    {"ConfigFileWins", {}, "", "[dolv]\nport_range = 50000,40000\n", "[dolv]\nport_range = 41000,42000\n", 0,
     {"dolv port range: 41000 - 42000"}},
    {"ChildInheritsFromParent", {{"log.syslog", "enable", kSyslogOn}, {"log", "facility", "1"}, {"log", "tag", "t"},
                                 {"log.syslog", "network", "tcp"}, {"log.syslog", "addr", "127.0.0.1:1"}},
     "", kNone, kNone, 0, {"[WARNING] Init syslog mux failed\n"}},
    {"LevelFiltersInfo", {{"log", "level", "3"}}, "", kNone, kNone, 0, {"[INFO] Start ...\n"},
     {"Start node", "node type"}},
    // The node's own network namespace has no server to connect to.
    {"DbPasswordMasked", {{"db", "driver", "mysql"}, {"db", "source", "user:s3cret@tcp(127.0.0.1:3306)/node"}}, "",
     kNone, kNone, 1, {"[init DB] url:'mysql user:******@tcp(127.0.0.1:3306)/node'", "[EMERG] "}, {"s3cret"}},
    {"UnknownDbDriver", {{"db", "driver", "oracle"}}, "", kNone, kNone, 1, {"[EMERG] "}, {"dolv port range"}},
};

// Each test is named after Case::name. GoogleTest requires these names to be unique and made only
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, NodeStartTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One standard-error log line split into its parts; nothing when the line
// does not have the form "YYYY/MM/DD hh:mm:ss file.cc:line: [LEVEL] text".
struct LogLine {
  // Only the file name: ParseLogLine rejects any name with a slash.
  std::string file;
  // The level without its square brackets, such as "INFO" or "EMERG".
  std::string level;
  std::string text;
};

// Checks the line piece by piece and returns nothing at the first mismatch. Example: after the
// 20-character stamp, "main.cc:12: [INFO] Start ..." gives file "main.cc", level "INFO" and text
// "Start ...".
std::optional<LogLine> ParseLogLine(std::string_view line) {
  // Each 'd' accepts any single digit, and every other character must match exactly, including the
  // trailing space.
  constexpr std::string_view kStamp = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kStamp.size()) return std::nullopt;
  for (size_t i = 0; i < kStamp.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (kStamp[i] == 'd' ? !digit : line[i] != kStamp[i]) return std::nullopt;
  }
  line.remove_prefix(kStamp.size());
  size_t colon = line.find(':');
  // The first colon after the stamp ends the file name, which must end in ".cc".
  if (colon == std::string_view::npos || !line.substr(0, colon).ends_with(".cc")) return std::nullopt;
  LogLine out{std::string(line.substr(0, colon)), {}, {}};
  if (out.file.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.") !=
      std::string::npos) {
    return std::nullopt;
  }
  line.remove_prefix(colon + 1);
  size_t digits = line.find_first_not_of("0123456789");
  // The line number needs at least one digit and no leading zero. npos means the line ends in
  // digits with nothing after them.
  if (digits == 0 || digits == std::string_view::npos || line[0] == '0') return std::nullopt;
  line.remove_prefix(digits);
  if (!line.starts_with(": [")) return std::nullopt;
  line.remove_prefix(3);
  // The level runs to the first "] ", so a text after it may itself contain brackets. A line that
  // ends right after "] " gives an empty text.
  size_t close = line.find("] ");
  if (close == std::string_view::npos) return std::nullopt;
  out.level = line.substr(0, close);
  out.text = line.substr(close + 2);
  return out;
}

// getline drops each newline and adds no empty element after a final newline, but a blank line
// inside the text becomes an empty string, which ParseLogLine rejects.
std::vector<std::string> Lines(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Every start-up line has the standard-error log format.
TEST(NodeStart, LogLineFormat) {
  NodeRunner runner;
  // The plain good profile, with no working profile and no config.ini, so only default behaviour
  // shows.
  Outcome run = runner.Start(Render(GoodProfile(), {}), kNone, kNone);
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<LogLine> lines;
  for (const auto& l : Lines(run.err)) {
    auto parsed = ParseLogLine(l);
    // Every line must parse, including the lines logged after start-up ended.
    ASSERT_TRUE(parsed) << l;
    lines.push_back(*parsed);
  }
  // Going online may have logged more (and failed) before the node was ended.
  auto started = std::find_if(lines.begin(), lines.end(),
                              [](const LogLine& l) { return l.text.starts_with(kStartedMark); });
  ASSERT_NE(started, lines.end()) << run.err;
  // Lines after the start-up mark are dropped, so only start-up lines have to be INFO.
  lines.erase(started + 1, lines.end());
  for (const auto& l : lines) EXPECT_EQ(l.level, "INFO") << l.text;
  // At least the two main.cc lines and the closing mark must be there.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front().file, "main.cc");
  EXPECT_EQ(lines.front().text, "Start ...");
  EXPECT_EQ(lines[1].file, "main.cc");
  EXPECT_TRUE(lines[1].text.starts_with("Start node 1.0.0, dolv version ")) << lines[1].text;
  EXPECT_EQ(lines.back().text, "node type is 'common'");
  EXPECT_EQ(run.err.back(), '\n');
  // A blank line would point to a message that ends in its own newline.
  EXPECT_EQ(run.err.find("\n\n"), std::string::npos);
}

TEST(NodeStart, FatalLineFormat) {
  NodeRunner runner;
  // An empty zone_url is a fatal section-step error, so the last line must be a single EMERG line
  // with status 1.
  Outcome run = runner.Start(Render(GoodProfile(), {{"global", "zone_url", ""}}), kNone, kNone);
  ASSERT_EQ(run.status, 1);
  auto lines = Lines(run.err);
  ASSERT_FALSE(lines.empty());
  auto last = ParseLogLine(lines.back());
  ASSERT_TRUE(last) << lines.back();
  EXPECT_EQ(last->level, "EMERG");
  EXPECT_EQ(last->text, "empty zone url");
  EXPECT_EQ(run.err.back(), '\n');
}

// "iptables -S INPUT" in the network namespace of process pid.
std::string InputRules(pid_t pid) {
  // nsenter joins only the network namespace of pid and runs iptables there. popen reads standard
  // output only, so iptables errors do not appear in the result.
  FILE* p = popen(("nsenter -t " + std::to_string(pid) + " -n iptables -S INPUT").c_str(), "r");
  // This text never equals an expected rule list, so the comparison fails and shows why.
  if (p == nullptr) return "popen failed";
  std::string rules;
  char buf[512];
  // Reads until fread returns 0, at end of output or on error. The exit status from pclose is not
  // checked.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) rules.append(buf, n);
  pclose(p);
  return rules;
}

// Firewall rules that a killed run left behind go at start-up, before the
// node goes online; rules without its mark stay. The firewall is the node's
// private network namespace's.
TEST(NodeStart, LeftoverFirewallRulesGoBeforeGoingOnline) {
  std::filesystem::create_directories(kBase);
  TempDir base, work, out;
  base.Write("profile.ini", Render(GoodProfile(), {}));
  // The same comment form the node uses for its own rules: its name and the API address from the
  // good profile.
  const std::string mark = "palun_node@127.0.0.1:18000";
  // Two rules carry this node's mark, one carries another API address's mark, and one has no
  // comment at all.
  const std::string seed =
      "iptables -I INPUT -p udp --dport 40000 -m comment --comment " + mark + " -j ACCEPT && " +
      "iptables -I INPUT -p tcp --dport 50001 -m comment --comment " + mark + " -j ACCEPT && " +
      "iptables -A INPUT -p udp --dport 40001 -m comment --comment palun_node@127.0.0.1:18001 -j ACCEPT && " +
      "iptables -A INPUT -p udp --dport 40002 -j ACCEPT";
  NodeProcess node(base.path(), work.path(), out / "out", out / "err", true, seed);
  ASSERT_TRUE(node.Started());
  // Waiting for the failed registration means that the cleanup, which comes before going online,
  // is already over.
  ASSERT_TRUE(node.WaitErrHas("] node register failed")) << node.Err();
  // Rules are read before Kill, because nsenter needs a live pid to find the namespace.
  const std::string rules = InputRules(node.Pid());
  node.Kill();
  const std::string err = node.Err();
  const auto online = err.find("] node register failed");
  for (const char* rule : {"udp 40000", "tcp 50001"}) {
    const auto at = err.find(std::string("[WARNING] removed firewall rule left by an earlier run: ") + rule);
    // A missing warning gives npos, which is never less than the registration's position, so a
    // missing or late removal both fail here.
    EXPECT_LT(at, online) << rule << "\nin:\n" << err;
  }
  // The rule with the other address's mark and the rule without a mark are never mentioned.
  EXPECT_EQ(err.find("40001"), std::string::npos) << err;
  EXPECT_EQ(err.find("40002"), std::string::npos) << err;
  // Expected -S output: iptables adds "-m udp" and quotes the comment, and only the two foreign
  // rules remain.
  EXPECT_EQ(rules,
            "-P INPUT ACCEPT\n"
            "-A INPUT -p udp -m udp --dport 40001 -m comment --comment \"palun_node@127.0.0.1:18001\" -j ACCEPT\n"
            "-A INPUT -p udp -m udp --dport 40002 -j ACCEPT\n");
}

// A second node with a running node's API address, in its network namespace,
// on the same folder or on another one with a copy of its profile: it stops
// with a clear line before it runs the firewall program or calls the zone,
// and the running node keeps its task's rule. The second node's zone is a
// stand-in of its own (its working directory's profile names it), so the
// running node's keepalives do not count as its calls.
TEST(NodeStart, SecondNodeWithTheSameAPIAddressStopsBeforeRulesAndZone) {
  // The whole test runs in a network namespace of its own, so its iptables changes stay local.
  PrivateNetwork net;
  ASSERT_TRUE(net.ok()) << "no network namespace of the test's own";
  testing_zone::ZoneStub zone, second_zone;
  ASSERT_TRUE(zone.Started());
  ASSERT_TRUE(second_zone.Started());
  std::filesystem::create_directories(kBase);
  TempDir base, work, second_work, out, tools;
  // The first node talks to the first zone. The second node's working profile sends it to
  // second_zone.
  const std::string profile = Render(GoodProfile(), {{"global", "zone_url", zone.Url()}});
  base.Write("profile.ini", profile);
  NodeProcess first(base.path(), work.path(), out / "out1", out / "err1", false);
  ASSERT_TRUE(first.Started());
  auto logged_in = [&] {
    for (const auto& r : zone.Requests()) {
      if (r.path.ends_with("/nodes/login")) return true;
    }
    return false;
  };
  // The predicate ignores the log text and waits for a login request to reach the zone, for up to
  // 60 seconds.
  ASSERT_TRUE(first.WaitErr([&](const std::string&) { return logged_in(); }, std::chrono::seconds(60)))
      << first.Err();
  const std::string pid = std::to_string(first.Pid());
  // The rule a task of the running node adds for its port.
  const std::string mark = "palun_node@127.0.0.1:18000";
  // Inserted by the test itself, as a task of the first node would. The next check shows that it
  // landed in the first node's namespace.
  ASSERT_EQ(std::system(("iptables -I INPUT -p udp --dport 40000 -m comment --comment " + mark + " -j ACCEPT").c_str()),
            0);
  const std::string rules =
      "-P INPUT ACCEPT\n-A INPUT -p udp -m udp --dport 40000 -m comment --comment \"" + mark + "\" -j ACCEPT\n";
  ASSERT_EQ(InputRules(first.Pid()), rules);

  // A working-directory profile takes precedence over the base profile, as WorkProfileWins shows.
  second_work.Write("profile.ini", "[global]\nzone_url = " + second_zone.Url() + "\n");
  // The second node's iptables: records each call, then runs the real one.
  const std::string calls = tools / "calls";
  // The wrapper logs its arguments to calls, then "${PATH#*:}" removes the first PATH entry, the
  // tools folder, so exec runs the real iptables and not the wrapper again.
  tools.Write("iptables", "#!/bin/sh\necho \"$@\" >> '" + calls + "'\nPATH=\"${PATH#*:}\" exec iptables \"$@\"\n");
  ::chmod((tools / "iptables").c_str(), 0755);
  const std::string stops = ": this node stops before it touches firewall rules or the zone\n";
  const struct {
    const char* name;
    bool same_folder;
    std::string line;
  } cases[] = {
      {"same folder", true, "[EMERG] another node (pid " + pid + ") runs on " + kBase + stops},
      {"other folder", false,
       "[EMERG] another node (pid " + pid + ") holds the firewall rules marked " + mark +
           " in this network namespace (API address 127.0.0.1:18000)" + stops},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, holding the same profile and so the same API address.
    TempDir other;
    other.Write("profile.ini", profile);
    // The shell line given last puts the tools folder first in PATH for this node only.
    NodeProcess second(c.same_folder ? base.path() : other.path(), second_work.path(), out / "out2", out / "err2", false,
                       "PATH=\"" + tools.path() + ":$PATH\"; export PATH");
    ASSERT_TRUE(second.Started());
    EXPECT_EQ(second.WaitExit(std::chrono::seconds(60)), 1) << second.Err();
    const std::string err = second.Err();
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    // None of the later steps (cleanup, registration, login, listening) may have logged anything.
    for (const char* later : {"removed firewall rule", "register", "login", "listen"}) {
      EXPECT_EQ(err.find(later), std::string::npos) << later << " in:\n" << err;
    }
    // No iptables call was recorded.
    EXPECT_EQ(tools.Read("calls"), "");
    EXPECT_EQ(second_zone.Requests().size(), 0u);
    // The running node's rule and process must both be left as they were.
    EXPECT_EQ(InputRules(first.Pid()), rules);
    EXPECT_TRUE(first.Running()) << first.Err();
  }
}

// The sample configuration in etc/ starts cleanly and start-up writes nothing.
TEST(NodeStart, SampleConfigurationStarts) {
  // A file that cannot be opened gives an empty string. The check below catches this only for the
  // profile.
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  // The source-folder macro points at the sample files shipped with the code.
  std::string profile = read(PALUN_SOURCE_DIR "/etc/profile.ini");
  std::string config = read(PALUN_SOURCE_DIR "/etc/config.ini");
  ASSERT_FALSE(profile.empty());
  NodeRunner runner;
  // An empty config text is written as an empty file, since only kNone leaves the file out.
  Outcome run = runner.Start(profile, kNone, config);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("[INFO] Add storage entry: "), std::string::npos) << run.err;
  // Reading config.ini back unchanged shows that start-up did not write to it.
  EXPECT_EQ(runner.base().Read("config.ini"), config);
}

}  // namespace
