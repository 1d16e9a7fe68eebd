// Client of the management centre's private API: user and operation checks,
// user, project, permission and zone records, package events, notifications
// and per-user keepalives.
//
// Every call is one JSON request with a 3-second total time-out (reading the
// reply included). Status 200 carries the result; any other status carries
// the centre's error record, returned as the error (ServiceError::Record).
// Project and user ids must have the record form (24 lower-case hex
// characters) and are refused before anything is sent otherwise; every id is
// percent-encoded where it enters the path or the query, so no id can change
// either. Nothing is retried here.
//
// Thread-safety: Manage keeps no state; any thread may call any operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/api/msg/user.h"
#include "utils/http/service.h"
#include "utils/json/json.h"

namespace transfer::service::rpc {

// Base address of the management centre (scheme, host, optional port). Set at
// start only; nothing in the node sets it, so every call fails in the HTTP
// client without sending anything.
inline std::string ManageServiceURL;
// TLS settings of the management centre's endpoints; set at start only.
inline utils::http::Tls ManageTLS;

inline constexpr std::string_view kManageAPIPath = "/manager_private/api/v1";
inline constexpr std::chrono::milliseconds kManageTimeout{3000};

template <class T>
using Result = std::expected<T, utils::http::ServiceError>;
using Status = std::expected<void, utils::http::ServiceError>;

class Manage {
 public:
  // GET "/chk_project_user" with project_id and users_id (ids joined by ","): one int per user.
  Result<std::vector<int>> CheckUsers(std::string_view project_id, const std::vector<std::string>& user_ids) const;

  // GET "/zones/<id>".
  Result<api::msg::ZoneA> GetZoneA(std::string_view zone_id) const;

  // GET "/projects/<id>".
  Result<api::msg::Project> GetProject(std::string_view project_id) const;

  // GET "/projects/<id>/members/permission" with user_id.
  Result<api::msg::GetProjectPermissionRsp> GetUserPermission(std::string_view project_id,
                                                              std::string_view user_id) const;

  // GET "/user_info" with users_id (ids joined by ","; empty for none).
  Result<std::vector<api::msg::UserInfoEx>> GetUsersInfo(const std::vector<std::string>& user_ids) const;

  // The one user of GetUsersInfo for this id; none without error when the
  // reply lists no user or several.
  Result<std::optional<api::msg::UserInfoEx>> GetUserInfo(std::string_view user_id) const;

  // POST "/pkg_events" with the event as body; any 200 reply succeeds.
  Status NotifyPackageEvent(const utils::json::Json& event) const;
  template <class T>
  Status NotifyPackageEvent(const T& event) const {
    auto j = utils::json::ToJson(event);
    if (!j) return std::unexpected(utils::http::ServiceError(j.error().Text()));
    return NotifyPackageEvent(*j);
  }

  // POST "/notification" with {"type": type, "id": id, "params": params}.
  Status Notification(int type, std::string_view id, const utils::json::Json& params) const;

  // GET "/auth" with the header fields X-Us-Authtype and X-Us-Token: the
  // reply's "ret", 0 when missing.
  Result<int> UserAuth(std::string_view auth_type, std::string_view token) const;

  // GET "/check_op" with user_id, op_type and, when size > 0, size: the
  // reply's "ret", 0 when missing. A failure to read the reply is logged.
  Result<int> CheckTransfer(std::string_view user_id, int op_type, std::int64_t size) const;

  // POST "/keepalive" with {"user_id": id}. Call and read failures are logged.
  Status PrivateKeepalive(std::string_view user_id) const;
};

}  // namespace transfer::service::rpc
