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

  static utils::json::Fields<PackageEvent> JsonFields();
};

// One element of a user's event list.
struct Event {
  std::string Topic;  // left empty by the services
  std::int64_t Time = 0;
  std::optional<PackageEvent> Pkg;

  static utils::json::Fields<Event> JsonFields();
};

// One party's transfer of a package.
struct PackageState {
  std::optional<UserInfo> User;
  std::int64_t StartAt = 0;
  std::int64_t FinishAt = 0;  // 0: not finished
  std::uint64_t FinishedSize = 0;
  int FinishedTimes = 0;
  int State = 0;  // transfer state of the party's job

  static utils::json::Fields<PackageState> JsonFields();
};

// The same record under the name the notifications use for one transfer.
using TransferState = PackageState;

struct PackageDeletion {
  std::string DeletedBy;  // id of the deleting user
  std::int64_t DeletedAt = 0;
  std::string DeletedByName;
  std::int64_t RealDeleteExpires = 0;    // delay before the data is really removed, seconds
  std::int64_t RealDeleteExpiresAt = 0;  // when the data is really removed

  static utils::json::Fields<PackageDeletion> JsonFields();
};

struct PackageDisable {
  std::string By;  // id of the user who disabled the package
  std::int64_t At = 0;
  std::string ByName;

  static utils::json::Fields<PackageDisable> JsonFields();
};

struct PackageExpiration {
  std::int64_t Expires = 0;
  std::int64_t ExpiresAfterDownload = 0;
  std::int64_t ExpiresAt = 0;

  static utils::json::Fields<PackageExpiration> JsonFields();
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

  static utils::json::Fields<Package> JsonFields();
};

// Why a package was deleted; one field is set.
struct DeleteReason {
  std::optional<UserInfo> DeletedBy;
  std::optional<int> Expired;  // 1: deleted on expiry
  std::optional<int> Admin;    // 1: deleted by an administrator
  std::optional<UserInfo> RecvDeletedBy;  // the receiver was removed by this user

  static utils::json::Fields<DeleteReason> JsonFields();
};

// A transfer failure report (never filled by the services).
struct TransferError {
  std::string PackageId;
  int Operation = 0;
  int Errno = 0;
  std::string Errmsg;

  static utils::json::Fields<TransferError> JsonFields();
};

}  // namespace transfer::api::msg
