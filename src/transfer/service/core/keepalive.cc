/*
 * Holds the shared keepalive instance and reads projects' cached descriptions from Redis. It also
 * runs keepalives through a worker pool: a task-watcher callback only queues the user id, and a
 * pool thread later calls keepalive, which posts it through the management RPC when UseManageRPC
 * is set.
 */
#include "transfer/service/core/keepalive.h"

#include <fmt/format.h>

#include "transfer/service/core/failed.h"
#include "transfer/service/core/redis_conn.h"
#include "transfer/service/core/shared_value.h"
#include "transfer/service/record_id.h"
#include "transfer/service/settings.h"
#include "utils/log/log.h"

namespace transfer::service::core {

namespace msg = transfer::api::msg;
namespace redis = utils::redis;

namespace {

SharedValue<PrivateKeepalive> instance;

}  // namespace

std::shared_ptr<PrivateKeepalive> PrivateKeepaliveInstance() { return instance.Get(); }
void SetPrivateKeepaliveInstance(std::shared_ptr<PrivateKeepalive> keepalive) { instance.Set(std::move(keepalive)); }

std::string ProjectCacheKey(std::string_view project_id) { return fmt::format("palun:project:{}", project_id); }

std::expected<msg::Project, Error> GetProjectCache(std::string_view project_id, bool refresh) {
  // An outside id must not name another of the services' keys ("<id>:active_tasks").
  if (!transfer::service::IsRecordId(project_id)) {
    return std::unexpected(Failed(fmt::format("invalid project id {:?}", project_id)));
  }
  auto conn = RedisConn();
  if (!conn) return std::unexpected(Failed(conn.error().text));
  const std::string key = ProjectCacheKey(project_id);
  // An absent key comes back as the error of redis::String, so it fails the call rather than
  // yielding an empty project.
  auto text = redis::String(conn->Do(redis::Get(key)));
  if (!text) return std::unexpected(Failed(text.error().text));
  msg::Project project;
  if (auto d = utils::json::Unmarshal(*text, project); !d) return std::unexpected(Failed(d.error().Text()));
  // The expiry is renewed only after the text decoded. Expire's result is ignored, so a failed
  // renewal still returns the project.
  if (refresh) (void)conn->Do(redis::Expire(key, kProjectCacheExpiry));
  return project;
}

PrivateKeepalive::PrivateKeepalive(int n) : wp_(n, [this](std::string user_id) { (void)keepalive(user_id); }) {}

void PrivateKeepalive::Queue(const std::string& user_id) {
  // PutNoWait fails instead of blocking when the queue is full; that keepalive is then lost and
  // only logged.
  if (auto r = wp_.PutNoWait(user_id); !r) utils::log::Errorf("{}", r.error().text);
}

transfer::service::rpc::Status PrivateKeepalive::keepalive(const std::string& user_id) {
  // With the RPC off the handler reports success and sends nothing.
  if (!transfer::service::UseManageRPC) return {};
  auto r = transfer::service::rpc::Manage{}.PrivateKeepalive(user_id);
  if (!r) utils::log::Errorf("{} private keepalive failed: {}\n", user_id, r.error().Text());
  return r;
}

}  // namespace transfer::service::core
