// Package records of the package services: the events appended to users'
// event lists, and the package descriptions, transfer states and deletion
// reasons inside notifications. Times are Unix seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "transfer/api/msg/user.h"
#include "utils/json/json.h"

namespace transfer::api::msg {

// One change of a package for a user's event list.
struct PackageEvent {
  std::string PackageId;
  std::string ProjectId;
  int Operation = 0;  // of the job concerned: 1 upload, 2 download
  std::string Type;   // "new", "add_files", "start_downloading", ...
  std::vector<std::string> AddFiles;             // ids of the files added
  std::optional<UserInfo> StartDownloading;      // the receiver who started
  std::optional<UserInfo> FinishDownloading;     // the receiver who finished
  std::optional<int> ExpiredSoon;                // expiry warning (never set by the services)

  static utils::json::Fields<PackageEvent> JsonFields() {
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
};

// One element of a user's event list.
struct Event {
  std::string Topic;  // left empty by the services
  std::int64_t Time = 0;
  std::optional<PackageEvent> Pkg;

  static utils::json::Fields<Event> JsonFields() {
    return {{"Topic", &Event::Topic, "topic"},
            {"Time", &Event::Time, "time"},
            {"Pkg", &Event::Pkg, "pkg", utils::json::kOmitEmpty}};
  }
};

// One party's transfer of a package.
struct PackageState {
  std::optional<UserInfo> User;
  std::int64_t StartAt = 0;
  std::int64_t FinishAt = 0;  // 0: not finished
  std::uint64_t FinishedSize = 0;
  int FinishedTimes = 0;
  int State = 0;  // transfer state of the party's job

  static utils::json::Fields<PackageState> JsonFields() {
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
};

// The same record under the name the notifications use for one transfer.
using TransferState = PackageState;

struct PackageDeletion {
  std::string DeletedBy;  // id of the deleting user
  std::int64_t DeletedAt = 0;
  std::string DeletedByName;
  std::int64_t RealDeleteExpires = 0;    // delay before the data is really removed, seconds
  std::int64_t RealDeleteExpiresAt = 0;  // when the data is really removed

  static utils::json::Fields<PackageDeletion> JsonFields() {
    using D = PackageDeletion;
    return {
        {"DeletedBy", &D::DeletedBy, "deleted_by"},
        {"DeletedAt", &D::DeletedAt, "deleted_at"},
        {"DeletedByName", &D::DeletedByName, "deleted_by_name"},
        {"RealDeleteExpires", &D::RealDeleteExpires, "real_delete_expires"},
        {"RealDeleteExpiresAt", &D::RealDeleteExpiresAt, "real_delete_expires_at"},
    };
  }
};

struct PackageDisable {
  std::string By;  // id of the user who disabled the package
  std::int64_t At = 0;
  std::string ByName;

  static utils::json::Fields<PackageDisable> JsonFields() {
    return {{"By", &PackageDisable::By, "by"},
            {"At", &PackageDisable::At, "at"},
            {"ByName", &PackageDisable::ByName, "by_name"}};
  }
};

struct PackageExpiration {
  std::int64_t Expires = 0;
  std::int64_t ExpiresAfterDownload = 0;
  std::int64_t ExpiresAt = 0;

  static utils::json::Fields<PackageExpiration> JsonFields() {
    using X = PackageExpiration;
    return {{"Expires", &X::Expires, "expires"},
            {"ExpiresAfterDownload", &X::ExpiresAfterDownload, "expires_after_download"},
            {"ExpiresAt", &X::ExpiresAt, "expire_at", utils::json::kOmitEmpty}};
  }
};

// A package as notifications describe it.
struct Package {
  std::string Id;
  std::string Title;
  std::string Notes;
  std::string ProjectId;
  std::string ProjectName;
  std::uint64_t Size = 0;        // bytes of the package's files
  std::uint64_t OriginSize = 0;  // bytes
  int FilesNum = 0;
  std::optional<PackageExpiration> Expiration;
  bool IsClosed = false;
  bool IsDeleted = false;
  std::optional<PackageDeletion> Deletion;
  bool IsRead = false;
  bool IsDisable = false;
  std::optional<PackageDisable> Disable;
  std::optional<PackageState> State;
  std::optional<PackageState> Sender;  // the sender and the upload's state
  std::vector<std::optional<PackageState>> Receivers;
  std::int64_t CreateAt = 0;
  std::string Operation;
  std::optional<std::int64_t> JobCreateAt;

  static utils::json::Fields<Package> JsonFields() {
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
};

// Why a package was deleted; one field is set.
struct DeleteReason {
  std::optional<UserInfo> DeletedBy;
  std::optional<int> Expired;  // 1: deleted on expiry
  std::optional<int> Admin;    // 1: deleted by an administrator
  std::optional<UserInfo> RecvDeletedBy;  // the receiver was removed by this user

  static utils::json::Fields<DeleteReason> JsonFields() {
    using R = DeleteReason;
    return {{"DeletedBy", &R::DeletedBy, "deleted_by"},
            {"Expired", &R::Expired, "expired"},
            {"Admin", &R::Admin, "admin"},
            {"RecvDeletedBy", &R::RecvDeletedBy, "recv_deleted_by"}};
  }
};

// A transfer failure report (never filled by the services).
struct TransferError {
  std::string PackageId;
  int Operation = 0;
  int Errno = 0;
  std::string Errmsg;

  static utils::json::Fields<TransferError> JsonFields() {
    using T = TransferError;
    return {{"PackageId", &T::PackageId, "package_id"},
            {"Operation", &T::Operation, "operation"},
            {"Errno", &T::Errno, "errno"},
            {"Errmsg", &T::Errmsg, "errmsg"}};
  }
};

}  // namespace transfer::api::msg
