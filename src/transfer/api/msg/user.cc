/*
 * Field tables of the user and project records; each entry pairs a member with its JSON key. No
 * entry marks kOmitEmpty. Several keys differ from a plain snake_case of the member name, so the
 * key strings, not the members, set the wire form.
 */
#include "transfer/api/msg/user.h"

namespace transfer::api::msg {

utils::json::Fields<UserInfo> UserInfo::JsonFields() {
  // This is the short user form nested in package events, states and deletion reasons. UserInfoEx
  // repeats Id, Name and PicUrl under the same three keys.
  return {{"Id", &UserInfo::Id, "id"},
          {"Name", &UserInfo::Name, "name"},
          {"PicUrl", &UserInfo::PicUrl, "pic_url"}};
}

// Timezone maps to "time_zone", and CompanyID, with a capital ID, maps to "company_id".
utils::json::Fields<UserInfoEx> UserInfoEx::JsonFields() {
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

utils::json::Fields<ProjectStat> ProjectStat::JsonFields() {
  using S = ProjectStat;
  return {
      {"MembersNum", &S::MembersNum, "members_num"},
      {"AdminsNum", &S::AdminsNum, "admins_num"},
      {"UsersNum", &S::UsersNum, "users_num"},
      {"PackagesNum", &S::PackagesNum, "packages_num"},
      {"FilesNum", &S::FilesNum, "files_num"},
      {"TotalSize", &S::TotalSize, "total_size"},
  };
}

// Two keys differ from their members: AllowPkgLevelExpiration is "all_pkg_level_expiration" and
// MaxSegNum is "max_segs_num". Stat holds a nested ProjectStat.
utils::json::Fields<Project> Project::JsonFields() {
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

utils::json::Fields<ProjectPermission> ProjectPermission::JsonFields() {
  using P = ProjectPermission;
  return {
      {"RoleId", &P::RoleId, "rold_id"},  // the management centre's spelling
      {"Operation", &P::Operation, "operation"},
      {"UploadMaxBps", &P::UploadMaxBps, "upload_max_bps"},
      {"DownloadMaxBps", &P::DownloadMaxBps, "download_max_bps"},
  };
}

utils::json::Fields<GetProjectPermissionRsp> GetProjectPermissionRsp::JsonFields() {
  using R = GetProjectPermissionRsp;
  return {{"Permission", &R::Permission, "permission"},
          {"RoleDetail", &R::RoleDetail, "role_detail"}};
}

utils::json::Fields<ZoneA> ZoneA::JsonFields() {
  return {
      {"Id", &ZoneA::Id, "id"},
      {"Name", &ZoneA::Name, "name"},
      {"Host", &ZoneA::Host, "host"},
      {"Description", &ZoneA::Description, "description"},
      {"SecretKey", &ZoneA::SecretKey, "secret_key"},
  };
}

}  // namespace transfer::api::msg
