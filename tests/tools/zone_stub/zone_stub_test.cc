// The stand-in's own control features that the zone client tests do not use.
#include "zone_stub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "utils/http/service.h"

namespace testing_zone {
namespace {

using namespace std::chrono_literals;
using utils::json::Json;

std::expected<std::string, utils::http::ServiceError> Post(const ZoneStub& stub, std::string_view path, const Json& body) {
  return utils::http::CallService("POST", stub.Url() + "/zone/api/v1" + std::string(path), body, nullptr, 5s);
}

TEST(ZoneStub, RecordsToFileAndTakesConfiguredAccount) {
  // The process id in the name keeps test processes running side by side from sharing one record
  // file.
  const std::string record = std::filesystem::temp_directory_path() / ("zone-stub-record-" + std::to_string(::getpid()));
  {
    ZoneStub stub({"--record", record, "--node-id", "aaaaaaaaaaaaaaaaaaaaaaaa", "--password", "pw"});
    ASSERT_TRUE(stub.Started());
    auto reg = Post(stub, "/nodes/register", Json{{"priority", 0}, {"type", "common"}});
    ASSERT_TRUE(reg) << reg.error().Text();
    EXPECT_EQ(*reg, R"({"node_id": "aaaaaaaaaaaaaaaaaaaaaaaa", "password": "pw"})");
    // After Configure the new account logs in, and the token is the configured prefix followed by
    // a counter, giving "T1".
    ASSERT_TRUE(stub.Configure(Json{{"node_id", "b"}, {"password", "q"}, {"zone_id", "z9"}, {"token_prefix", "T"}}));
    auto login = Post(stub, "/nodes/login", Json{{"id", "b"}, {"password", "q"}});
    ASSERT_TRUE(login) << login.error().Text();
    EXPECT_EQ(*login, R"({"Token": "T1", "zone_id": "z9"})");
    // The account registered before is still known; a wrong password is not.
    EXPECT_TRUE(Post(stub, "/nodes/login", Json{{"id", "aaaaaaaaaaaaaaaaaaaaaaaa"}, {"password", "pw"}}));
    auto refused = Post(stub, "/nodes/login", Json{{"id", "b"}, {"password", "x"}});
    ASSERT_FALSE(refused);
    ASSERT_NE(refused.error().Record(), nullptr);
    // A refused login carries an error record with errno 106 rather than failing at the transport
    // level.
    EXPECT_EQ(refused.error().Record()->Code, 106);
  }
  // Four zone requests were made (register, two logins and the refused login), so the refused one
  // is recorded as well; every line is its own JSON record.
  std::ifstream in(record);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    auto j = utils::json::Parse(line);
    ASSERT_TRUE(j) << line;
    EXPECT_TRUE((*j)["path"].get<std::string>().starts_with("/zone/api/v1/nodes/"));
    ++lines;
  }
  // Control calls to /_stub/ are not written to the record file, since each recorded path lies
  // under /zone/api/v1/nodes/.
  EXPECT_EQ(lines, 4);
  std::filesystem::remove(record);
}

TEST(ZoneStub, RulesMatchByPathSuffixCountDownAndReset) {
  ZoneStub stub;
  ASSERT_TRUE(stub.Started());
  // This rule answers the first two matching requests and is then spent; the second rule below,
  // with no path and no count, matches every request and never runs out.
  ASSERT_TRUE(stub.AddRule(Json{{"path", "/nodes/register"}, {"status", 503}, {"body", "busy"}, {"count", 2}}));
  ASSERT_TRUE(stub.AddRule(Json{{"errno", 150}}));  // every other path, for ever
  const Json reg{{"type", "common"}};
  for (int i = 0; i < 2; ++i) {
    auto got = Post(stub, "/nodes/register", reg);
    ASSERT_FALSE(got);
    // The 503 answer's body "busy" is not JSON, so the client reports a decoding error whose text
    // starts with "json: ".
    EXPECT_TRUE(got.error().Text().starts_with("json: ")) << got.error().Text();
  }
  // Spent: the catch-all rule answers now.
  auto got = Post(stub, "/nodes/register", reg);
  ASSERT_FALSE(got);
  ASSERT_NE(got.error().Record(), nullptr);
  // An errno-only rule answers with HTTP status 500, the given errno and the message "zone access
  // failed".
  EXPECT_EQ(*got.error().Record(), (utils::http::ErrorRecord{500, 150, "zone access failed"}));
  // Requests answered by rules are still recorded, so all three show up.
  EXPECT_EQ(stub.Requests().size(), 3u);

  ASSERT_TRUE(stub.Reset());
  EXPECT_TRUE(stub.Requests().empty());
  // After Reset no rule is left, so registration gets the normal answer again.
  EXPECT_TRUE(Post(stub, "/nodes/register", reg));
  // A rule with only a delay lets the normal answer follow.
  ASSERT_TRUE(stub.AddRule(Json{{"delay_ms", 50}, {"count", 1}}));
  EXPECT_TRUE(Post(stub, "/nodes/register", reg));
  // Bodies of the wrong kind are refused with errno 107.
  auto bad = Post(stub, "/nodes/register", Json::array());
  ASSERT_FALSE(bad);
  ASSERT_NE(bad.error().Record(), nullptr);
  EXPECT_EQ(bad.error().Record()->Code, 107);
}

}  // namespace
}  // namespace testing_zone
