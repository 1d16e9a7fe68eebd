// The node's own records in its local database: "s3_cache", one row per
// segment or file held in an S3 entry's cache, and "deletion", one row per
// package whose files the node deleted, kept for 180 days.
//
// Thread-safety: every operation may run on any thread at once; each takes a
// pooled session of DBEngine for its own duration. No operation holds a lock
// between its look-up and its insertion: the unique resource ids keep one row
// per id, and the losing insertion of a race returns its error.
#ifndef PALUN_NODE_MODELS_MODELS_H
#define PALUN_NODE_MODELS_MODELS_H

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/db/table.h"

namespace node::models {

using Error = utils::db::Error;
// A looked-up row does not exist ("model not existed").
inline const Error& ErrNotExist = utils::db::ErrModelNotExist;

struct Deletion {
  int64_t Id = 0;
  std::string ResourceId;    // a package id
  std::string ResourceType;  // "pkg"
  utils::db::Time CreateAt{};
  utils::db::Time UpdateAt{};

  static utils::db::Table<Deletion> DbTable();
};

struct S3Cache {
  int64_t Id = 0;
  std::string ResourceId;  // a segment id (segment mode) or a file id (whole-file mode)
  uint64_t Size = 0;       // bytes
  std::string CachePath;   // the cache directory of the S3 entry
  utils::db::Time CreateAt{};
  utils::db::Time UpdateAt{};

  static utils::db::Table<S3Cache> DbTable();
};

// Rows of "deletion" this old (in days) are purged by CreateDeletion.
inline constexpr int kDeletionKeepDays = 180;

// The engine every operation works on; start-up sets it once, before the
// first operation (tests may set another). Null until then.
std::shared_ptr<utils::db::Engine> DBEngine();
void SetDBEngine(std::shared_ptr<utils::db::Engine> engine);

// Creates missing tables, columns and indexes of the node's records, in the
// order S3Cache, Deletion; existing rows stay.
std::expected<void, Error> SyncTables();

// Opens the database by driver name and source, sets DBEngine and syncs the tables.
std::expected<void, Error> OpenDB(std::string_view driver, std::string_view source, utils::db::Options options);

// The record cache of the configuration's use_cache: rows are always read from
// the database, so this changes nothing; always succeeds.
std::expected<void, Error> CacheTables();

// Records the deletion of a resource unless a row for its id exists (an existing
// row keeps its times); with purge, then deletes the rows created
// kDeletionKeepDays or more before now.
std::expected<void, Error> CreateDeletion(std::string_view resource_id, std::string_view resource_type, bool purge);

// Records a cache copy unless its resource id has a row already (that row is
// left as it is).
std::expected<void, Error> InsertS3Cache(std::string_view cache_path, std::string_view resource_id, uint64_t size);

// Deletes the rows of a resource id; none matching is no error.
std::expected<void, Error> DelS3Cache(std::string_view resource_id);

// Bytes recorded for one cache directory; 0 without rows.
std::expected<uint64_t, Error> SumS3CacheSize(std::string_view cache_path);

// The rows of one cache directory, oldest first.
std::expected<std::vector<S3Cache>, Error> ListS3Cache(std::string_view cache_path);

}  // namespace node::models

#endif  // PALUN_NODE_MODELS_MODELS_H
