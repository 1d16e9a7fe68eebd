// Private keepalive toward a management-centre stand-in, and the project
// cache over a real redis-server.
#include "transfer/service/core/keepalive.h"

#include <gtest/gtest.h>

#include "tests/transfer/service/core/services_fixture.h"
#include "tests/transfer/service/manage_centre.h"
#include "transfer/service/settings.h"

namespace {

using namespace transfer::service::core;
namespace models = transfer::models;
namespace msg = transfer::api::msg;
using services_test::Id;

class Keepalive : public services_test::Services {
 protected:
  services_test::ManageCentre centre_;
};

TEST_F(Keepalive, StartAndProgressPostOneEach) {
  models::Task r;
  r.Id = Id('e', 1);
  r.UserId = Id('b', 1);
  r.ProjectId = Id('c', 1);
  r.Operation = models::kOperationUpload;
  ASSERT_TRUE(models::Insert(r));
  auto keepalive = std::make_shared<PrivateKeepalive>(4);  // room for all three at once
  TaskMng.AddWatcher(keepalive);  // this process runs this case only
  auto task = GetTask(r.Id);
  ASSERT_TRUE(task);

  TaskMng.notifyTaskCreate(*task);
  msg::TaskState start;
  start.State = models::kStateRunning;
  task->processState(start);
  for (uint64_t traffic : {10, 20}) {
    msg::TaskState s;
    s.SegmentId = "s1";
    s.TotalTraffic = traffic;
    task->processState(s);
  }
  msg::TaskState end;
  end.State = models::kStateFinished;
  task->processState(end);
  keepalive->Close();  // posts what is queued
  const std::string body = fmt::format(R"({{"user_id":"{}"}})", r.UserId);
  EXPECT_EQ(centre_.Bodies("/keepalive"), (std::vector<std::string>{body, body, body}));
  (void)raw_.Command({"DEL", ActiveTasksKey(r.ProjectId)});
}

TEST_F(Keepalive, HandlerOutcomes) {
  const std::string refused = Id('b', 2), fine = Id('b', 3);
  centre_.Refuse(refused);
  PrivateKeepalive k(1);
  auto r = k.keepalive(refused);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().Record(), nullptr);
  EXPECT_EQ(r.error().Record()->Code, 106);
  EXPECT_TRUE(k.keepalive(fine));

  transfer::service::UseManageRPC = false;
  EXPECT_TRUE(k.keepalive(fine));
  EXPECT_EQ(centre_.Bodies("/keepalive").size(), 2u);  // nothing posted without the centre
}

TEST_F(Keepalive, ProjectCache) {
  const std::string id = Id('c', 7), key = ProjectCacheKey(id);
  EXPECT_EQ(key, "palun:project:" + id);
  (void)raw_.Command({"DEL", key});
  EXPECT_FALSE(GetProjectCache(id, false));  // no entry

  (void)raw_.Command({"SET", key, R"({"id":"x","name":"Films","creater":{"id":"u1","name":"Ann"}})", "EX", "1000"});
  auto p = GetProjectCache(id, false);
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_EQ(p->Name, "Films");
  ASSERT_TRUE(p->Creater);
  EXPECT_EQ(p->Creater->Name, "Ann");
  EXPECT_GT(raw_.Int({"TTL", key}), 300);  // a plain read leaves the expiry
  ASSERT_TRUE(GetProjectCache(id, true));
  const long long ttl = raw_.Int({"TTL", key});
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 300);

  (void)raw_.Command({"SET", key, "{not json"});
  EXPECT_FALSE(GetProjectCache(id, true));
  // An id that is not a record id could name another key of the services.
  (void)raw_.Command({"SET", ActiveTasksKey(id), R"({"name":"x"})"});
  EXPECT_FALSE(GetProjectCache(id + ":active_tasks", false));
  (void)raw_.Command({"DEL", key, ActiveTasksKey(id)});
}

}  // namespace
