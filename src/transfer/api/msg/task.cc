/*
 * Field tables of the task bodies and their replies. The three requests take BaseTask's entries
 * through Embed<BaseTask>() and add their own. DolvTestTaskRsp does the same with TaskRsp, and
 * FileInfo with FileProfile, mirroring the inheritance in the header. Entries that give only a
 * member name and no second key appear in FileInfo, UploadReq and DownloadReq.
 */
#include "transfer/api/msg/task.h"

namespace transfer::api::msg {

// All twelve entries give a snake_case key, and FileInfo takes them in through Embed.
utils::json::Fields<FileProfile> FileProfile::JsonFields() {
  using P = FileProfile;
  return {
      {"Name", &P::Name, "name"},
      {"Size", &P::Size, "size"},
      {"Type", &P::Type, "type"},
      {"Path", &P::Path, "path"},
      {"AbsPath", &P::AbsPath, "abs_path"},
      {"Mode", &P::Mode, "mode"},
      {"Composition", &P::Composition, "composition"},
      {"OriginSize", &P::OriginSize, "origin_size"},
      {"EncryptionType", &P::EncryptionType, "encryption_type"},
      {"EncryptionBlockSize", &P::EncryptionBlockSize, "encryption_block_size"},
      {"DigestMethod", &P::DigestMethod, "digest_method"},
      {"Digest", &P::Digest, "digest"},
  };
}

// Embed<FileProfile>() sits between Id and PackageId. FileInfo's own entries give only the member
// name, while the embedded FileProfile entries give snake_case keys, so one FileInfo mixes the two
// styles.
utils::json::Fields<FileInfo> FileInfo::JsonFields() {
  using F = FileInfo;
  return {
      {"Id", &F::Id},
      utils::json::Embed<FileProfile>(),
      {"PackageId", &F::PackageId},
      {"ProjectId", &F::ProjectId},
      {"Storage", &F::Storage},
      {"StorageMode", &F::StorageMode},
      {"NumSegs", &F::NumSegs},
      {"SegAvgSize", &F::SegAvgSize},
      {"SegStartNo", &F::SegStartNo},
  };
}

// No entry here carries kOmitEmpty, not even the optional File.
utils::json::Fields<BaseTask> BaseTask::JsonFields() {
  using B = BaseTask;
  return {
      {"ManageCenterCodename", &B::ManageCenterCodename, "manage_center_codename"},
      {"TaskId", &B::TaskId, "task_id"},
      {"UserId", &B::UserId, "user_id"},
      {"File", &B::File, "file"},
      {"MaxBitrate", &B::MaxBitrate, "max_bitrate"},
      {"Segments", &B::Segments, "segments"},
      {"DolvBackend", &B::DolvBackend, "dolv_backend"},
  };
}

// Size gives only the member name, unlike the two keys after it and every BaseTask key.
utils::json::Fields<UploadReq> UploadReq::JsonFields() {
  return {
      utils::json::Embed<BaseTask>(),
      {"Size", &UploadReq::Size},
      {"LastStorageUrl", &UploadReq::LastStorageUrl, "last_storage_url"},
      {"StorageName", &UploadReq::StorageName, "storage_name"},
  };
}

// UploaderId gives only the member name; every other entry comes from BaseTask.
utils::json::Fields<DownloadReq> DownloadReq::JsonFields() {
  return {utils::json::Embed<BaseTask>(), {"UploaderId", &DownloadReq::UploaderId}};
}

// Operation, MaxBytes and MaxDuration use the same three keys that DolvTestTaskRsp uses.
utils::json::Fields<DolvTestTaskReq> DolvTestTaskReq::JsonFields() {
  using D = DolvTestTaskReq;
  return {
      utils::json::Embed<BaseTask>(),
      {"Operation", &D::Operation, "operation"},
      {"MaxBytes", &D::MaxBytes, "max_bytes"},
      {"MaxDuration", &D::MaxDuration, "max_duration"},
  };
}

utils::json::Fields<TaskRsp> TaskRsp::JsonFields() {
  return {
      {"TaskId", &TaskRsp::TaskId, "task_id"},
      {"MaxBitrate", &TaskRsp::MaxBitrate, "max_bitrate"},
      {"Host", &TaskRsp::Host, "host"},
      {"Port", &TaskRsp::Port, "port"},
      {"Token", &TaskRsp::Token, "token"},
      {"StorageUrl", &TaskRsp::StorageUrl, "storage_url"},
      {"DolvBackend", &TaskRsp::DolvBackend, "dolv_backend"},
  };
}

utils::json::Fields<DolvTestTaskRsp> DolvTestTaskRsp::JsonFields() {
  using D = DolvTestTaskRsp;
  return {
      utils::json::Embed<TaskRsp>(),
      {"Operation", &D::Operation, "operation"},
      {"MaxBytes", &D::MaxBytes, "max_bytes"},
      {"MaxDuration", &D::MaxDuration, "max_duration"},
  };
}

// There are fourteen entries, one per member, and none of them is marked kOmitEmpty.
utils::json::Fields<TaskState> TaskState::JsonFields() {
  using S = TaskState;
  return {
      {"ManageCenterCodename", &S::ManageCenterCodename, "manage_center_codename"},
      {"TaskId", &S::TaskId, "task_id"},
      {"FileId", &S::FileId, "file_id"},
      {"State", &S::State, "state"},
      {"SegmentId", &S::SegmentId, "segment_id"},
      {"Traffic", &S::Traffic, "traffic"},
      {"Bitrate", &S::Bitrate, "bitrate"},
      {"Bytes", &S::Bytes, "bytes"},
      {"AccuBytes", &S::AccuBytes, "accu_bytes"},
      {"TotalBytes", &S::TotalBytes, "total_bytes"},
      {"TotalTraffic", &S::TotalTraffic, "total_traffic"},
      {"Timestamp", &S::Timestamp, "timestamp"},
      {"StorageName", &S::StorageName, "storage_name"},
      {"Operation", &S::Operation, "operation"},
  };
}

}  // namespace transfer::api::msg
