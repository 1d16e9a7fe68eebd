// Bodies of the node's task API (upload, download, bandwidth test), their
// replies, the file description inside them and the per-segment state record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/json/json.h"

namespace transfer::api::msg {

// Operation codes of tasks and task states.
inline constexpr int kOperationUpload = 1;    // the remote client sends to the node
inline constexpr int kOperationDownload = 2;  // the node sends to the remote client

// Transfer backends ("dolv_backend"); any value but 1 means the datagram backend.
inline constexpr int kBackendVanq = 0;
inline constexpr int kBackendWebsocket = 1;

// A file's attributes, embedded in FileInfo.
struct FileProfile {
  std::string Name;
  std::uint64_t Size = 0;
  int Type = 0;
  std::string Path;
  std::string AbsPath;
  int Mode = 0;
  int Composition = 0;
  std::uint64_t OriginSize = 0;
  int EncryptionType = 0;
  std::uint64_t EncryptionBlockSize = 0;
  std::string DigestMethod;
  std::string Digest;

  static utils::json::Fields<FileProfile> JsonFields();
};

// Storage modes of a file.
inline constexpr int kStorageModeSegments = 0;  // one file per segment, named by segment id
inline constexpr int kStorageModeWhole = 1;     // the whole file under the file's name

// A file of a package; segment ids are "<Id>-<number>".
struct FileInfo : FileProfile {
  std::string Id;
  std::string PackageId;
  std::string ProjectId;
  std::string Storage;  // storage URL of the stored file
  int StorageMode = 0;
  int NumSegs = 0;
  std::uint64_t SegAvgSize = 0;  // bytes of every segment but the last
  int SegStartNo = 0;            // number of the file's first segment

  static utils::json::Fields<FileInfo> JsonFields();
};

// The common part of every task request, embedded in the three requests.
struct BaseTask {
  std::string ManageCenterCodename;
  std::string TaskId;
  std::string UserId;
  std::optional<FileInfo> File;  // absent when the body has no "file" or null
  std::uint64_t MaxBitrate = 0;  // bits/s; 0: none given
  std::vector<std::string> Segments;
  int DolvBackend = kBackendVanq;

  static utils::json::Fields<BaseTask> JsonFields();
};

// Body of POST "/upload": the remote client sends the file to the node.
struct UploadReq : BaseTask {
  std::uint64_t Size = 0;  // bytes the upload needs on the storage entry
  std::string LastStorageUrl;
  std::string StorageName;  // entry to use when the file has no storage URL

  static utils::json::Fields<UploadReq> JsonFields();
};

// Body of POST "/download": the node sends the file.
struct DownloadReq : BaseTask {
  std::string UploaderId;

  static utils::json::Fields<DownloadReq> JsonFields();
};

// Body of POST "/dolv_test": a bandwidth test.
struct DolvTestTaskReq : BaseTask {
  int Operation = 0;
  std::uint64_t MaxBytes = 0;     // 0: the node's default
  std::uint64_t MaxDuration = 0;  // seconds; 0: the node's default

  static utils::json::Fields<DolvTestTaskReq> JsonFields();
};

// Result of "/upload" and "/download".
struct TaskRsp {
  std::string TaskId;
  std::uint64_t MaxBitrate = 0;
  std::string Host;  // always sent, empty from the node
  int Port = 0;
  std::string Token;  // always sent, empty from the node
  std::string StorageUrl;
  int DolvBackend = kBackendVanq;

  static utils::json::Fields<TaskRsp> JsonFields();
};

// Result of "/dolv_test".
struct DolvTestTaskRsp : TaskRsp {
  int Operation = 0;
  std::uint64_t MaxBytes = 0;
  std::uint64_t MaxDuration = 0;  // seconds

  static utils::json::Fields<DolvTestTaskRsp> JsonFields();
};

// State of one segment of a task, or of the whole task when SegmentId is empty.
struct TaskState {
  // Values of State.
  static constexpr int kNotStarted = 0;
  static constexpr int kRunning = 1;
  static constexpr int kFinished = 2;
  static constexpr int kFailed = 3;  // failed, stopped or forced to an end

  std::string ManageCenterCodename;
  std::string TaskId;
  std::string FileId;
  int State = kNotStarted;
  std::string SegmentId;
  std::uint64_t Traffic = 0;     // bytes on the wire of the current transfer
  std::uint64_t Bitrate = 0;     // current bit rate
  std::uint64_t Bytes = 0;       // payload bytes of the current transfer
  std::uint64_t AccuBytes = 0;   // bytes of the segment done so far
  std::uint64_t TotalBytes = 0;  // payload bytes of the whole task
  std::uint64_t TotalTraffic = 0;
  std::int64_t Timestamp = 0;  // Unix seconds
  std::string StorageName;
  int Operation = 0;

  static utils::json::Fields<TaskState> JsonFields();
};

}  // namespace transfer::api::msg
