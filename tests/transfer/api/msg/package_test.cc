/*
 * Checks the JSON form of package, event, project, permission, user and zone messages through
 * utils::json Marshal and Decode. Unset optional sub-records are left out of some types and
 * written as null in others, and the tests pin down which. Decoding cases cover nested optional
 * records, null sub-records, keys that are ignored, and the exact key spelling a field needs. Each
 * test compares a literal JSON text or a few decoded fields.
 */
#include <gtest/gtest.h>

#include <string>

#include "transfer/api/msg/package.h"
#include "transfer/api/msg/user.h"
#include "utils/json/json.h"

namespace transfer::api::msg {
namespace {

using utils::json::Decode;
using utils::json::Marshal;

// With Pkg unset the "pkg" key is left out entirely, not written as null.
TEST(MsgEvent, OptionalKeysLeftOut) {
  Event e;
  e.Time = 1700000000;
  EXPECT_EQ(Marshal(e).value(), R"({"topic":"","time":1700000000})");

  e.Pkg.emplace();
  e.Pkg->PackageId = "p1";
  e.Pkg->ProjectId = "q1";
  e.Pkg->Operation = 1;
  e.Pkg->Type = "new";
  EXPECT_EQ(Marshal(e).value(),
            R"({"topic":"","time":1700000000,"pkg":{"package_id":"p1","project_id":"q1","operation":1,"type":"new"}})");

  e.Pkg->Type = "finish_downloading";
  // "add_files" and "finish_downloading" appear in the encoding only once they are set; the
  // earlier package text above has neither.
  e.Pkg->AddFiles = {"f1"};
  e.Pkg->FinishDownloading = UserInfo{"u1", "Ann", ""};
  EXPECT_EQ(Marshal(*e.Pkg).value(),
            R"({"package_id":"p1","project_id":"q1","operation":1,"type":"finish_downloading",)"
            R"("add_files":["f1"],"finish_downloading":{"id":"u1","name":"Ann","pic_url":""}})");
}

// What the notifications fill: the rest is left out or empty.
TEST(MsgPackage, AsNotificationsBuildIt) {
  Package p;
  p.Id = "p1";
  p.Title = "t";
  p.Notes = "n";
  p.ProjectId = "q1";
  p.FilesNum = 2;
  p.Size = 10;
  p.OriginSize = 12;
  p.IsClosed = true;
  p.CreateAt = 5;
  // Only Sender is set; Expiration stays unset, so the package text carries no expiration key at
  // all.
  p.Sender.emplace();
  p.Sender->User = UserInfo{"u1", "Ann", "pic"};
  p.Sender->StartAt = 1;
  p.Sender->FinishedSize = 10;
  p.Sender->State = 2;
  EXPECT_EQ(Marshal(p).value(),
            R"({"id":"p1","title":"t","notes":"n","project_id":"q1","project_name":"","size":10,"origin_size":12,)"
            R"("files_num":2,"is_closed":true,"is_deleted":false,"is_read":false,"is_disable":false,)"
            R"("sender":{"user":{"id":"u1","name":"Ann","pic_url":"pic"},"start_time":1,"finish_time":0,)"
            R"("finished_size":10,"finished_times":0,"state":2},"create_at":5,"operation":""})");

  p.Expiration.emplace();
  p.Expiration->Expires = 3600;
  p.Expiration->ExpiresAfterDownload = 60;
  EXPECT_EQ(Marshal(*p.Expiration).value(), R"({"expires":3600,"expires_after_download":60})");
  // "expire_at" is left out until ExpiresAt is set, while the other two expiration keys are always
  // written.
  p.Expiration->ExpiresAt = 99;
  EXPECT_EQ(Marshal(*p.Expiration).value(), R"({"expires":3600,"expires_after_download":60,"expire_at":99})");
}

TEST(MsgDeleteReason, UnsetReferencesAreNull) {
  DeleteReason r;
  r.Expired = 1;
  // Unlike the optional keys of Event, unset references of DeleteReason are written as null.
  EXPECT_EQ(Marshal(r).value(), R"({"deleted_by":null,"expired":1,"admin":null,"recv_deleted_by":null})");
  EXPECT_EQ(Marshal(TransferError{}).value(), R"({"package_id":"","operation":0,"errno":0,"errmsg":""})");
}

TEST(MsgProject, DecodesCreatorAndCounters) {
  // The creator arrives under "creater"; "all_pkg_level_expiration" fills AllowPkgLevelExpiration,
  // and the unknown "extra" key is ignored.
  auto p = Decode<Project>(
      R"({"id":"q1","name":"Films","creater":{"id":"u1","name":"Ann"},"stat":{"files_num":3,"total_size":4096},)"
      R"("max_segs_num":100,"min_seg_size":1048576,"all_pkg_level_expiration":true,"extra":1})");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Name, "Films");
  ASSERT_TRUE(p->Creater);
  EXPECT_EQ(p->Creater->Name, "Ann");
  ASSERT_TRUE(p->Stat);
  EXPECT_EQ(p->Stat->FilesNum, 3);
  EXPECT_EQ(p->Stat->TotalSize, 4096u);
  EXPECT_EQ(p->MaxSegNum, 100);
  EXPECT_EQ(p->MinSegSize, 1048576u);
  EXPECT_TRUE(p->AllowPkgLevelExpiration);

  // A null "creater" leaves Creater empty instead of failing the decode.
  p = Decode<Project>(R"({"id":"q1","creater":null})");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->Creater);
}

// The role arrives under "rold_id"; letter case aside, no other spelling fills it.
TEST(MsgPermission, RoleKey) {
  struct {
    const char* body;
    int role;
  } cases[] = {
      {R"({"permission":{"rold_id":3,"operation":3,"upload_max_bps":1000}})", 3},
      {R"({"permission":{"ROLD_ID":4}})", 4},
      {R"({"permission":{"role_id":5}})", 0},
      {R"({"permission":{"roleId":6}})", 0},
  };
  // Only "rold_id", in any letter case, fills RoleId; the other spellings leave it at 0 without
  // failing the decode.
  for (const auto& c : cases) {
    auto r = Decode<GetProjectPermissionRsp>(c.body);
    ASSERT_TRUE(r) << c.body;
    ASSERT_TRUE(r->Permission) << c.body;
    EXPECT_EQ(r->Permission->RoleId, c.role) << c.body;
  }
  // A null permission decodes as empty, while role_detail still fills RoleDetail.
  auto r = Decode<GetProjectPermissionRsp>(R"({"permission":null,"role_detail":["a","b"]})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Permission);
  EXPECT_EQ(r->RoleDetail, (std::vector<std::string>{"a", "b"}));
}

TEST(MsgUser, ManagementCentreRecords) {
  auto u = Decode<std::vector<UserInfoEx>>(
      R"([{"id":"u1","name":"Ann","language":"en","time_zone":-5,"email":"a@x","mobile_phone":"1",)"
      R"("company_id":"c","product_code":"p","pic_url":"http://x/a.png"}])");
  ASSERT_TRUE(u) << u.error().Text();
  ASSERT_EQ(u->size(), 1u);
  // A negative "time_zone" decodes into Timezone.
  EXPECT_EQ((*u)[0].Timezone, -5);
  EXPECT_EQ((*u)[0].CompanyID, "c");
  EXPECT_EQ((*u)[0].PicUrl, "http://x/a.png");

  auto z = Decode<ZoneA>(R"({"id":"z1","name":"eu","host":"h","description":"d","secret_key":"s"})");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->SecretKey, "s");
  EXPECT_EQ(z->Host, "h");
}

}  // namespace
}  // namespace transfer::api::msg
