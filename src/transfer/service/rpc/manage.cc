/*
 * Sends Manage's calls to the management centre's private API. Methods that take ids check them
 * first, and return Refuse's error without sending any request when a check fails. The URL is
 * built from ManageServiceURL, kManageAPIPath and an escaped path or a sorted, encoded query. GET
 * calls go through Get, which decodes the reply body into the requested type. POST calls go
 * through Post, which keeps only success or failure, and both rest on Call: one exchange with
 * kManageTimeout and ManageTLS.
 */
#include "transfer/service/rpc/manage.h"

#include <map>
#include <utility>

#include <fmt/core.h>

#include "transfer/service/record_id.h"
#include "transfer/service/rpc/url.h"
#include "utils/http/http.h"
#include "utils/log/log.h"

namespace transfer::service::rpc {

namespace msg = api::msg;
using utils::http::ServiceError;

namespace {

// Reply of "/auth".
struct AuthRsp {
  int Ret = 0;
  static utils::json::Fields<AuthRsp> JsonFields() { return {{"Ret", &AuthRsp::Ret, "ret"}}; }
};

struct NotificationReq {
  int Type = 0;
  std::string Id;
  utils::json::Json Params;
  static utils::json::Fields<NotificationReq> JsonFields() {
    return {{"Type", &NotificationReq::Type, "type"},
            {"Id", &NotificationReq::Id, "id"},
            {"Params", &NotificationReq::Params, "params"}};
  }
};

struct KeepaliveReq {
  std::string UserId;
  static utils::json::Fields<KeepaliveReq> JsonFields() { return {{"UserId", &KeepaliveReq::UserId, "user_id"}}; }
};

// Joins the base address, the fixed API path and path with nothing between them, so path must
// begin with "/": URL("/auth") gives ManageServiceURL followed by "/manager_private/api/v1/auth".
std::string URL(std::string_view path) { return ManageServiceURL + std::string(kManageAPIPath) + std::string(path); }

// Builds the error returned before any request is made; Refuse("user id") carries the text "rpc:
// invalid user id".
std::unexpected<ServiceError> Refuse(std::string_view what) {
  return std::unexpected(ServiceError(fmt::format("rpc: invalid {}", what)));
}

// Comma-joins the ids: {"a", "b"} gives "a,b", and an empty list gives "", which is then sent as
// an empty users_id. Because IsUserId refuses commas, the joined text splits back into the same
// ids.
std::string Join(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ',';
    out += id;
  }
  return out;
}

// User ids travel only in query values, which are encoded, so any text
// serves ("company:<id>" names a company's manager) except an empty one and
// one with the comma that separates the ids of a list.
bool IsUserId(std::string_view id) { return !id.empty() && id.find(',') == std::string_view::npos; }

// True for an empty list, so an empty list passes the check.
bool AllUserIds(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (!IsUserId(id)) return false;
  }
  return true;
}

// Which failures a call logs at ERROR besides returning them.
struct LogFailures {
  // call covers a failed exchange and read covers a body that could not be read; an error reply
  // from ServiceReply and a decoding failure in Get are never logged here.
  bool call = false;
  bool read = false;
};

// One exchange under the reply convention: the body of a 200 reply, else the
// centre's error record. body: none for a request without one.
Result<std::string> Call(std::string_view method, const std::string& url, const utils::json::Json* body,
                         utils::http::Header* header, LogFailures log = {}) {
  const utils::http::Options options{.tls = ManageTLS};
  auto rsp = body != nullptr ? utils::http::CallJSONAPI(method, url, *body, header, kManageTimeout, options)
                             : utils::http::CallJSONAPI(method, url, nullptr, header, kManageTimeout, options);
  if (!rsp) {
    if (log.call) utils::log::Errorf("{}", rsp.error().Text());
    return std::unexpected(ServiceError(rsp.error().Text()));
  }
  // The body is read first and stored back into rsp, because ServiceReply is given only the
  // response.
  auto bytes = utils::http::ResponseBody(*rsp);
  if (!bytes) {
    if (log.read) utils::log::Errorf("{}", bytes.error().Text());
    return std::unexpected(ServiceError(bytes.error().Text()));
  }
  rsp->Body = utils::http::ReplyBody(std::move(*bytes));
  return utils::http::ServiceReply(*rsp);
}

template <class Reply>
Result<Reply> Get(const std::string& url, utils::http::Header* header = nullptr, LogFailures log = {}) {
  auto body = Call("GET", url, nullptr, header, log);
  if (!body) return std::unexpected(std::move(body.error()));
  return utils::http::DecodeReply<Reply>(*body);
}

// The body of a successful reply is dropped; callers learn only whether the POST succeeded.
Status Post(const std::string& url, const utils::json::Json& body, LogFailures log = {}) {
  auto reply = Call("POST", url, &body, nullptr, log);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

template <class T>
utils::json::Json Encoded(const T& v) {
  return utils::json::ToJson(v).value();  // records of texts and ints always encode
}

// "ret" of a reply object of integers; 0 when missing or null.
int Ret(const std::map<std::string, int>& reply) {
  auto it = reply.find("ret");
  return it == reply.end() ? 0 : it->second;
}

// Go's %q of a list of texts: ["a" "b"].
std::string QuotedList(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += fmt::format("{}{:?}", i == 0 ? "" : " ", ids[i]);
  return out + "]";
}

}  // namespace

// Both checks run before any request. The keys sort as project_id then users_id, and the comma is
// escaped: users {"a", "b"} give users_id=a%2Cb.
Result<std::vector<int>> Manage::CheckUsers(std::string_view project_id, const std::vector<std::string>& user_ids) const {
  if (!IsRecordId(project_id)) return Refuse("project id");
  if (!AllUserIds(user_ids)) return Refuse("user id");
  return Get<std::vector<int>>(
      URL("/chk_project_user?" + EncodeQuery({{"project_id", std::string(project_id)}, {"users_id", Join(user_ids)}})));
}

// A zone id has no form check. PathSegment escapes it and refuses only "", "." and "..", so "z/1"
// becomes the single segment "z%2F1".
Result<msg::ZoneA> Manage::GetZoneA(std::string_view zone_id) const {
  auto segment = PathSegment(zone_id);
  if (!segment) return Refuse("zone id");
  return Get<msg::ZoneA>(URL("/zones/" + *segment));
}

Result<msg::Project> Manage::GetProject(std::string_view project_id) const {
  utils::log::Debugf("rpc project info, {}\n", project_id);
  if (!IsRecordId(project_id)) return Refuse("project id");
  // The id is put into the path as it stands, only after IsRecordId has accepted it.
  return Get<msg::Project>(URL(fmt::format("/projects/{}", project_id)));
}

Result<msg::GetProjectPermissionRsp> Manage::GetUserPermission(std::string_view project_id,
                                                               std::string_view user_id) const {
  if (!IsRecordId(project_id)) return Refuse("project id");
  if (!IsUserId(user_id)) return Refuse("user id");
  // The format text ends in "?", so the encoded user_id pair follows it directly.
  return Get<msg::GetProjectPermissionRsp>(URL(fmt::format("/projects/{}/members/permission?", project_id) +
                                               EncodeQuery({{"user_id", std::string(user_id)}})));
}

Result<std::vector<msg::UserInfoEx>> Manage::GetUsersInfo(const std::vector<std::string>& user_ids) const {
  utils::log::Debugf("rpc get user info, {}\n", QuotedList(user_ids));
  if (!AllUserIds(user_ids)) return Refuse("user id");
  return Get<std::vector<msg::UserInfoEx>>(URL("/user_info?" + EncodeQuery({{"users_id", Join(user_ids)}})));
}

Result<std::optional<msg::UserInfoEx>> Manage::GetUserInfo(std::string_view user_id) const {
  // The id is checked inside GetUsersInfo, so an empty id or one with a comma is refused there.
  auto users = GetUsersInfo({std::string(user_id)});
  if (!users) return std::unexpected(std::move(users.error()));
  // An empty reply and a reply of several users both give an empty optional without error, so the
  // caller cannot tell these two cases apart.
  if (users->size() != 1) return std::optional<msg::UserInfoEx>();
  return std::optional<msg::UserInfoEx>(std::move(users->front()));
}

Status Manage::NotifyPackageEvent(const utils::json::Json& event) const { return Post(URL("/pkg_events"), event); }

Status Manage::Notification(int type, std::string_view id, const utils::json::Json& params) const {
  // type, id and params become the "type", "id" and "params" members through NotificationReq's
  // field table.
  return Post(URL("/notification"), Encoded(NotificationReq{type, std::string(id), params}));
}

Result<int> Manage::UserAuth(std::string_view auth_type, std::string_view token) const {
  utils::http::Header header;
  header.Set("x-us-authtype", std::string(auth_type));
  header.Set("x-us-token", std::string(token));
  auto reply = Get<AuthRsp>(URL("/auth"), &header);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return reply->Ret;
}

Result<int> Manage::CheckTransfer(std::string_view user_id, int op_type, std::int64_t size) const {
  if (!IsUserId(user_id)) return Refuse("user id");
  std::vector<std::pair<std::string, std::string>> query{{"user_id", std::string(user_id)},
                                                         {"op_type", std::to_string(op_type)}};
  // A size of 0 or less is left out. For user u, op 2 and size 0 the query is op_type=2&user_id=u,
  // since EncodeQuery sorts the keys.
  if (size > 0) query.emplace_back("size", std::to_string(size));
  auto reply = Get<std::map<std::string, int>>(URL("/check_op?" + EncodeQuery(std::move(query))), nullptr,
                                               LogFailures{.read = true});
  if (!reply) return std::unexpected(std::move(reply.error()));
  return Ret(*reply);
}

Status Manage::PrivateKeepalive(std::string_view user_id) const {
  // The user id goes into the JSON body as "user_id", without the IsUserId check that the GET
  // calls make.
  return Post(URL("/keepalive"), Encoded(KeepaliveReq{std::string(user_id)}), LogFailures{.call = true, .read = true});
}

}  // namespace transfer::service::rpc
