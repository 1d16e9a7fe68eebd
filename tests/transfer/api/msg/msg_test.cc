/*
 * Checks how the transfer API message types are encoded and decoded by utils::json Marshal and
 * Decode: exact key names and their order, null versus absent optional records, keys matched
 * without regard to letter case, values that make decoding fail, and the text form of a CommonRsp.
 * Each test builds or decodes one record and compares it with a literal JSON text or with field
 * values.
 */
#include <gtest/gtest.h>

#include <string>

#include "transfer/api/msg/common.h"
#include "transfer/api/msg/task.h"
#include "utils/json/json.h"

namespace transfer::api::msg {
namespace {

using utils::json::Decode;
using utils::json::Marshal;

TEST(MsgCommonRsp, StringAndEncoding) {
  CommonRsp rsp = NewCommonRsp();
  // A new response without an error prints as "ok" and encodes with both members null.
  EXPECT_EQ(rsp.String(), "ok");
  EXPECT_EQ(Marshal(rsp).value(), R"({"Error":null,"Result":null})");

  rsp.Error = service::ErrNoStorage;
  // The text form shows the HTTP status, the errno and the reason of the error.
  EXPECT_EQ(rsp.String(), "<Error(http:500 code:153 reason:no storage space)>");
  EXPECT_EQ(Marshal(rsp).value(), R"({"Error":{"errno":153,"errmsg":"no storage space"},"Result":null})");
}

// "size" at top level is the upload's size (any letter case); inside "file" it is the file's.
TEST(MsgUploadReq, SizeKeys) {
  auto req = Decode<UploadReq>(
      R"({"task_id":"t1","size":100,"file":{"Id":"f","size":7,"name":"a.bin"},"segments":["f-0","f-1"],"dolv_backend":1})");
  ASSERT_TRUE(req.has_value()) << req.error().Text();
  EXPECT_EQ(req->TaskId, "t1");
  EXPECT_EQ(req->Size, 100u);
  ASSERT_TRUE(req->File.has_value());
  EXPECT_EQ(req->File->Size, 7u);
  EXPECT_EQ(req->File->Name, "a.bin");
  EXPECT_EQ(req->Segments, (std::vector<std::string>{"f-0", "f-1"}));
  // dolv_backend 1 decodes to kBackendWebsocket.
  EXPECT_EQ(req->DolvBackend, kBackendWebsocket);

  // The "size" inside "file" does not fill the top-level Size, which keeps its default of 0.
  req = Decode<UploadReq>(R"({"file":{"size":7}})");
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->Size, 0u);
}

TEST(MsgBaseTask, MissingOrNullFileIsAbsent) {
  for (const char* body : {R"({"task_id":"t"})", R"({"task_id":"t","file":null})"}) {
    auto down = Decode<DownloadReq>(body);
    ASSERT_TRUE(down.has_value()) << body;
    EXPECT_FALSE(down->File.has_value()) << body;
    auto test = Decode<DolvTestTaskReq>(body);
    ASSERT_TRUE(test.has_value()) << body;
    EXPECT_FALSE(test->File.has_value()) << body;
  }
  auto down = Decode<DownloadReq>(R"({"uploaderid":"u1","max_bitrate":-1})");
  // A negative max_bitrate makes the whole decode fail, not just that field.
  EXPECT_FALSE(down.has_value()) << "a negative bit rate is refused";
}

TEST(MsgEncoding, KeyOrderAndEmptyTexts) {
  FileInfo file;
  file.Id = "f1";
  file.Name = "a.bin";
  file.Size = 10;
  file.PackageId = "p1";
  file.SegAvgSize = 5;
  file.NumSegs = 2;

  TaskRsp rsp{"t1", 1000, "", 4000, "", "fs://node/e/p1/f1", 0};
  DolvTestTaskRsp test;
  // Assigning through the base reference copies the TaskRsp fields into the test reply; its
  // encoding lists those base keys first and its own keys after them.
  static_cast<TaskRsp&>(test) = rsp;
  test.Operation = kOperationDownload;
  test.MaxBytes = 1 << 20;
  test.MaxDuration = 30;

  TaskState start;
  start.ManageCenterCodename = "mc";
  start.TaskId = "t1";
  start.FileId = "f1";
  start.State = TaskState::kRunning;
  start.Timestamp = 1700000000;
  start.StorageName = "e";
  start.Operation = kOperationUpload;

  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"FileInfo", Marshal(file).value(),
       R"({"Id":"f1","name":"a.bin","size":10,"type":0,"path":"","abs_path":"","mode":0,"composition":0,)"
       R"("origin_size":0,"encryption_type":0,"encryption_block_size":0,"digest_method":"","digest":"",)"
       R"("PackageId":"p1","ProjectId":"","Storage":"","StorageMode":0,"NumSegs":2,"SegAvgSize":5,"SegStartNo":0})"},
      {"TaskRsp", Marshal(rsp).value(),
       R"({"task_id":"t1","max_bitrate":1000,"host":"","port":4000,"token":"","storage_url":"fs://node/e/p1/f1","dolv_backend":0})"},
      {"DolvTestTaskRsp", Marshal(test).value(),
       R"({"task_id":"t1","max_bitrate":1000,"host":"","port":4000,"token":"","storage_url":"fs://node/e/p1/f1",)"
       R"("dolv_backend":0,"operation":2,"max_bytes":1048576,"max_duration":30})"},
      {"TaskState start record", Marshal(start).value(),
       R"({"manage_center_codename":"mc","task_id":"t1","file_id":"f1","state":1,"segment_id":"","traffic":0,)"
       R"("bitrate":0,"bytes":0,"accu_bytes":0,"total_bytes":0,"total_traffic":0,"timestamp":1700000000,)"
       R"("storage_name":"e","operation":1})"},
      {"UploadReq", Marshal(UploadReq{}).value(),
       R"({"manage_center_codename":"","task_id":"","user_id":"","file":null,"max_bitrate":0,"segments":null,)"
       R"("dolv_backend":0,"Size":0,"last_storage_url":"","storage_name":""})"},
  };
  // Keys come out in field order, with their mixed spellings ("Id", "PackageId", "Size") kept
  // exactly, and unset texts are encoded as "" rather than left out.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(MsgFileInfo, ArrayOfFiles) {
  // The second element's "id" and "packageid" still fill Id and PackageId, since keys are matched
  // without regard to letter case.
  auto files = Decode<std::vector<FileInfo>>(R"([{"Id":"a","PackageId":"p","mode":420},{"id":"b","packageid":"p"}])");
  ASSERT_TRUE(files.has_value()) << files.error().Text();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].Mode, 420);
  EXPECT_EQ((*files)[1].Id, "b");
  EXPECT_EQ((*files)[1].PackageId, "p");
}

}  // namespace
}  // namespace transfer::api::msg
