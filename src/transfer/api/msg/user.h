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

  static utils::json::Fields<UserInfo> JsonFields() {
    return {{"Id", &UserInfo::Id, "id"}, {"Name", &UserInfo::Name, "name"}, {"PicUrl", &UserInfo::PicUrl, "pic_url"}};
  }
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

  static utils::json::Fields<UserInfoEx> JsonFields() {
    using U = UserInfoEx;
    return {
        {"Id", &U::Id, "id"},
        {"Name", &U::Name, "name"},
        {"Language", &U::Language, "language"},
        {"Timezone", &U::Timezone, "time_zone"},
        {"Email", &U::Email, "email"},
        {"MobilePhone", &U::MobilePhone, "mobile_phone"},
        {"CompanyID", &U::CompanyID, "company_id"},
        {"ProductCode", &U::ProductCode, "product_code"},
        {"PicUrl", &U::PicUrl, "pic_url"},
    };
  }
};

// Counters of a project.
struct ProjectStat {
  int MembersNum = 0;
  int AdminsNum = 0;
  int UsersNum = 0;
  int PackagesNum = 0;
  int FilesNum = 0;
  std::uint64_t TotalSize = 0;  // bytes

  static utils::json::Fields<ProjectStat> JsonFields() {
    using S = ProjectStat;
    return {
        {"MembersNum", &S::MembersNum, "members_num"},   {"AdminsNum", &S::AdminsNum, "admins_num"},
        {"UsersNum", &S::UsersNum, "users_num"},         {"PackagesNum", &S::PackagesNum, "packages_num"},
        {"FilesNum", &S::FilesNum, "files_num"},         {"TotalSize", &S::TotalSize, "total_size"},
    };
  }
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

  static utils::json::Fields<Project> JsonFields() {
    using P = Project;
    return {
        {"Id", &P::Id, "id"},
        {"Name", &P::Name, "name"},
        {"Description", &P::Description, "description"},
        {"ZoneId", &P::ZoneId, "zone_id"},
        {"ZoneName", &P::ZoneName, "zone_name"},
        {"PkgExpire", &P::PkgExpire, "pkg_expire"},
        {"PkgExpireAfterDownload", &P::PkgExpireAfterDownload, "pkg_expire_after_download"},
        {"AllowPkgLevelExpiration", &P::AllowPkgLevelExpiration, "all_pkg_level_expiration"},
        {"MaxSegNum", &P::MaxSegNum, "max_segs_num"},
        {"MinSegSize", &P::MinSegSize, "min_seg_size"},
        {"MaxSegSize", &P::MaxSegSize, "max_seg_size"},
        {"MaxUploadBandwidth", &P::MaxUploadBandwidth, "max_upload_bandwidth"},
        {"MaxDownloadBandwidth", &P::MaxDownloadBandwidth, "max_download_bandwidth"},
        {"SaveMode", &P::SaveMode, "save_mode"},
        {"Creater", &P::Creater, "creater"},
        {"CreateAt", &P::CreateAt, "create_at"},
        {"Stat", &P::Stat, "stat"},
        {"CompanyId", &P::CompanyId, "company_id"},
        {"StorageQuota", &P::StorageQuota, "storage_quota"},
    };
  }
};

// A member's permission in a project.
struct ProjectPermission {
  int RoleId = 0;
  int Operation = 0;                 // operations allowed
  std::uint64_t UploadMaxBps = 0;    // bits/s
  std::uint64_t DownloadMaxBps = 0;  // bits/s

  static utils::json::Fields<ProjectPermission> JsonFields() {
    using P = ProjectPermission;
    return {
        {"RoleId", &P::RoleId, "rold_id"},  // the management centre's spelling
        {"Operation", &P::Operation, "operation"},
        {"UploadMaxBps", &P::UploadMaxBps, "upload_max_bps"},
        {"DownloadMaxBps", &P::DownloadMaxBps, "download_max_bps"},
    };
  }
};

struct GetProjectPermissionRsp {
  std::optional<ProjectPermission> Permission;
  std::vector<std::string> RoleDetail;

  static utils::json::Fields<GetProjectPermissionRsp> JsonFields() {
    using R = GetProjectPermissionRsp;
    return {{"Permission", &R::Permission, "permission"}, {"RoleDetail", &R::RoleDetail, "role_detail"}};
  }
};

// A zone record of the management centre.
struct ZoneA {
  std::string Id;
  std::string Name;
  std::string Host;
  std::string Description;
  std::string SecretKey;  // the zone's secret key

  static utils::json::Fields<ZoneA> JsonFields() {
    return {
        {"Id", &ZoneA::Id, "id"},
        {"Name", &ZoneA::Name, "name"},
        {"Host", &ZoneA::Host, "host"},
        {"Description", &ZoneA::Description, "description"},
        {"SecretKey", &ZoneA::SecretKey, "secret_key"},
    };
  }
};

}  // namespace transfer::api::msg
