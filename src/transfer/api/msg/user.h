// User, project, permission and zone records of the management centre, as
// its replies carry them and as package events and notifications embed them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/json/json.h"

namespace transfer::api::msg {

// A user as package events and notifications name them.
struct UserInfo {
  std::string Id;
  std::string Name;
  std::string PicUrl;  // address of the user's picture

  static utils::json::Fields<UserInfo> JsonFields();
};

// A user record of the management centre.
struct UserInfoEx {
  std::string Id;
  std::string Name;
  std::string Language;
  int Timezone = 0;
  std::string Email;
  std::string MobilePhone;
  std::string CompanyID;
  std::string ProductCode;
  std::string PicUrl;

  static utils::json::Fields<UserInfoEx> JsonFields();
};

// Counters of a project.
struct ProjectStat {
  int MembersNum = 0;
  int AdminsNum = 0;
  int UsersNum = 0;
  int PackagesNum = 0;
  int FilesNum = 0;
  std::uint64_t TotalSize = 0;  // bytes

  static utils::json::Fields<ProjectStat> JsonFields();
};

// A project record of the management centre; the services read Name and Creater.
struct Project {
  std::string Id;
  std::string Name;
  std::string Description;
  std::string ZoneId;
  std::string ZoneName;
  int PkgExpire = 0;
  int PkgExpireAfterDownload = 0;
  bool AllowPkgLevelExpiration = false;
  int MaxSegNum = 0;
  std::uint64_t MinSegSize = 0;  // bytes
  std::uint64_t MaxSegSize = 0;  // bytes
  std::uint64_t MaxUploadBandwidth = 0;
  std::uint64_t MaxDownloadBandwidth = 0;
  int SaveMode = 0;
  std::optional<UserInfo> Creater;  // the project's creator, root user of the logs
  std::int64_t CreateAt = 0;
  std::optional<ProjectStat> Stat;
  std::string CompanyId;
  std::int64_t StorageQuota = 0;

  static utils::json::Fields<Project> JsonFields();
};

// A member's permission in a project.
struct ProjectPermission {
  int RoleId = 0;
  int Operation = 0;                 // operations allowed
  std::uint64_t UploadMaxBps = 0;    // bits/s
  std::uint64_t DownloadMaxBps = 0;  // bits/s

  static utils::json::Fields<ProjectPermission> JsonFields();
};

struct GetProjectPermissionRsp {
  std::optional<ProjectPermission> Permission;
  std::vector<std::string> RoleDetail;

  static utils::json::Fields<GetProjectPermissionRsp> JsonFields();
};

// A zone record of the management centre.
struct ZoneA {
  std::string Id;
  std::string Name;
  std::string Host;
  std::string Description;
  std::string SecretKey;  // the zone's secret key

  static utils::json::Fields<ZoneA> JsonFields();
};

}  // namespace transfer::api::msg
