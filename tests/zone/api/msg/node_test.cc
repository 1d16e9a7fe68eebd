/*
 * Checks the JSON shapes of node messages: the register, keepalive and login requests are encoded
 * and compared with exact text, and the login reply is decoded from bodies whose keys vary in
 * case.
 */
#include "zone/api/msg/node.h"

#include <gtest/gtest.h>

#include <string>

namespace zone::api::msg {
namespace {

template <class T>
std::string Encode(const T& v) {
  auto text = utils::json::Marshal(v);
  EXPECT_TRUE(text) << text.error().Text();
  // A failed encode fails the test and returns an empty string, so the comparison after it fails
  // too.
  return text ? *text : std::string();
}

TEST(ZoneMsg, RegistrationLeavesOutEmptyMetadata) {
  NodeRegisterReq common;
  common.Type = kNodeTypeCommon;
  // With no metadata the aws key is left out, not sent as null or {}.
  EXPECT_EQ(Encode(common), R"({"priority":0,"type":"common"})");
  NodeRegisterReq aws;
  aws.Type = kNodeTypeAWS;
  aws.AWS = {{"instance-type", "m5.large"}, {"instance-id", "i-1"}, {"local-ipv4", "10.0.0.2"}, {"public-ipv4", "1.2.3.4"}};
  // The map is filled in one order but expected sorted by key, so the encoder's key order is
  // checked too.
  EXPECT_EQ(Encode(aws),
            R"({"priority":0,"type":"aws","aws":{"instance-id":"i-1","instance-type":"m5.large",)"
            R"("local-ipv4":"10.0.0.2","public-ipv4":"1.2.3.4"}})");
}

TEST(ZoneMsg, KeepaliveLightIsEmptyFullHasTheLoadKeysAtTopLevel) {
  // With no NodeInfo the keepalive is an empty object; once set, its fields sit at top level, and
  // unset Storages comes out as null.
  EXPECT_EQ(Encode(NodeKeepaliveReq{}), "{}");
  NodeKeepaliveReq full;
  full.NodeInfo.emplace();
  full.NodeInfo->CPUUsage = 12;
  full.NodeInfo->MemUsage = 34;
  full.NodeInfo->UploadTasksNum = 1;
  EXPECT_EQ(Encode(full),
            R"({"cpu_usage":12,"mem_usage":34,"storages":null,"total_storage_size":0,"free_storage_size":0,)"
            R"("rx_bandwidth_usage":0,"tx_bandwidth_usage":0,"upload_tasks_num":1,"download_tasks_num":0})");
  full.NodeInfo->Storages = {{"s3", "b", 1ULL << 40, 0, 0, 7}};
  // 1ULL << 40 is 1099511627776; find checks only the storages fragment.
  EXPECT_NE(Encode(full).find(R"("storages":[{"type":"s3","name":"b","total_size":1099511627776,"free_size":0,)"
                              R"("cache_total_size":0,"cache_used_size":7}])"),
            std::string::npos);
}

TEST(ZoneMsg, LoginRequestWithoutInterfacesOrStoragesSendsNulls) {
  // Empty lists encode as null, not [].
  NodeLoginReq req{"n1", "p", "1.0.0", "2.0", "Linux", {}, {}};
  EXPECT_EQ(Encode(req), R"({"id":"n1","password":"p","version":"1.0.0","dolv_version":"2.0","os":"Linux",)"
                         R"("interface_addrs":null,"storages":null})");
}

TEST(ZoneMsg, LoginReplyTokenInAnyCase) {
  struct Case {
    const char* body;
    NodeLoginRsp want;
  } cases[] = {
      {R"({"Token":"T","zone_id":"z"})", {"T", "z"}},
      {R"({"token":"t"})", {"t", ""}},
      {R"({"TOKEN":"u","Zone_Id":"y","extra":1})", {"u", "y"}},
      {R"({"token":"lower","Token":"exact"})", {"exact", ""}},
  };
  // Unknown keys are ignored, an absent zone id stays empty, and the exact-case Token wins over
  // token although it comes last.
  for (const auto& c : cases) {
    auto got = utils::json::Decode<NodeLoginRsp>(c.body);
    ASSERT_TRUE(got) << c.body;
    EXPECT_EQ(got->Token, c.want.Token) << c.body;
    EXPECT_EQ(got->ZoneID, c.want.ZoneID) << c.body;
  }
}

}  // namespace
}  // namespace zone::api::msg
