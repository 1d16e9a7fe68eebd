/*
 * Field tables that give each package record's JSON keys: an entry pairs a member's name and
 * pointer with a snake_case key, and some entries add kOmitEmpty. Which members carry kOmitEmpty
 * is chosen table by table, not by member type.
 */
#include "transfer/api/msg/package.h"

namespace transfer::api::msg {

// The four members after Type carry kOmitEmpty; they are a list and three optionals. The ids,
// Operation and Type do not carry it.
utils::json::Fields<PackageEvent> PackageEvent::JsonFields() {
  using E = PackageEvent;
  using utils::json::kOmitEmpty;
  return {
      {"PackageId", &E::PackageId, "package_id"},
      {"ProjectId", &E::ProjectId, "project_id"},
      {"Operation", &E::Operation, "operation"},
      {"Type", &E::Type, "type"},
      {"AddFiles", &E::AddFiles, "add_files", kOmitEmpty},
      {"StartDownloading", &E::StartDownloading, "start_downloading", kOmitEmpty},
      {"FinishDownloading", &E::FinishDownloading, "finish_downloading", kOmitEmpty},
      {"ExpiredSoon", &E::ExpiredSoon, "expired_soon", kOmitEmpty},
  };
}

// Pkg alone carries kOmitEmpty; Topic, which the services leave empty, does not.
utils::json::Fields<Event> Event::JsonFields() {
  return {{"Topic", &Event::Topic, "topic"},
          {"Time", &Event::Time, "time"},
          {"Pkg", &Event::Pkg, "pkg", utils::json::kOmitEmpty}};
}

// StartAt and FinishAt take the keys "start_time" and "finish_time". The optional User has no
// kOmitEmpty, unlike the optionals of Package.
utils::json::Fields<PackageState> PackageState::JsonFields() {
  using S = PackageState;
  return {
      {"User", &S::User, "user"},
      {"StartAt", &S::StartAt, "start_time"},
      {"FinishAt", &S::FinishAt, "finish_time"},
      {"FinishedSize", &S::FinishedSize, "finished_size"},
      {"FinishedTimes", &S::FinishedTimes, "finished_times"},
      {"State", &S::State, "state"},
  };
}

utils::json::Fields<PackageDeletion> PackageDeletion::JsonFields() {
  using D = PackageDeletion;
  return {
      {"DeletedBy", &D::DeletedBy, "deleted_by"},
      {"DeletedAt", &D::DeletedAt, "deleted_at"},
      {"DeletedByName", &D::DeletedByName, "deleted_by_name"},
      {"RealDeleteExpires", &D::RealDeleteExpires, "real_delete_expires"},
      {"RealDeleteExpiresAt", &D::RealDeleteExpiresAt, "real_delete_expires_at"},
  };
}

// The three keys are short forms of the members and none of them carries kOmitEmpty, though
// Package's entry for this record does.
utils::json::Fields<PackageDisable> PackageDisable::JsonFields() {
  return {{"By", &PackageDisable::By, "by"},
          {"At", &PackageDisable::At, "at"},
          {"ByName", &PackageDisable::ByName, "by_name"}};
}

// ExpiresAt is the only non-optional scalar in this file marked kOmitEmpty. Its key is
// "expire_at", without the s of the member name.
utils::json::Fields<PackageExpiration> PackageExpiration::JsonFields() {
  using X = PackageExpiration;
  return {{"Expires", &X::Expires, "expires"},
          {"ExpiresAfterDownload", &X::ExpiresAfterDownload, "expires_after_download"},
          {"ExpiresAt", &X::ExpiresAt, "expire_at", utils::json::kOmitEmpty}};
}

// Every optional member and the Receivers list carry kOmitEmpty, and no other member does.
// Operation here is a string, unlike the integer Operation of PackageEvent.
utils::json::Fields<Package> Package::JsonFields() {
  using P = Package;
  using utils::json::kOmitEmpty;
  return {
      {"Id", &P::Id, "id"},
      {"Title", &P::Title, "title"},
      {"Notes", &P::Notes, "notes"},
      {"ProjectId", &P::ProjectId, "project_id"},
      {"ProjectName", &P::ProjectName, "project_name"},
      {"Size", &P::Size, "size"},
      {"OriginSize", &P::OriginSize, "origin_size"},
      {"FilesNum", &P::FilesNum, "files_num"},
      {"Expiration", &P::Expiration, "expiration", kOmitEmpty},
      {"IsClosed", &P::IsClosed, "is_closed"},
      {"IsDeleted", &P::IsDeleted, "is_deleted"},
      {"Deletion", &P::Deletion, "deletion", kOmitEmpty},
      {"IsRead", &P::IsRead, "is_read"},
      {"IsDisable", &P::IsDisable, "is_disable"},
      {"Disable", &P::Disable, "disable", kOmitEmpty},
      {"State", &P::State, "state", kOmitEmpty},
      {"Sender", &P::Sender, "sender", kOmitEmpty},
      {"Receivers", &P::Receivers, "receivers", kOmitEmpty},
      {"CreateAt", &P::CreateAt, "create_at"},
      {"Operation", &P::Operation, "operation"},
      {"JobCreateAt", &P::JobCreateAt, "job_create_at", kOmitEmpty},
  };
}

// None of the four optionals carries kOmitEmpty, unlike the optionals of PackageEvent and Package.
utils::json::Fields<DeleteReason> DeleteReason::JsonFields() {
  using R = DeleteReason;
  return {{"DeletedBy", &R::DeletedBy, "deleted_by"},
          {"Expired", &R::Expired, "expired"},
          {"Admin", &R::Admin, "admin"},
          {"RecvDeletedBy", &R::RecvDeletedBy, "recv_deleted_by"}};
}

// Errno and Errmsg take the keys "errno" and "errmsg", the same ones the body of an error reply
// uses.
utils::json::Fields<TransferError> TransferError::JsonFields() {
  using T = TransferError;
  return {{"PackageId", &T::PackageId, "package_id"},
          {"Operation", &T::Operation, "operation"},
          {"Errno", &T::Errno, "errno"},
          {"Errmsg", &T::Errmsg, "errmsg"}};
}

}  // namespace transfer::api::msg
