/*
 * Keeps the node's local records, "s3_cache" and "deletion", behind one process-wide engine
 * setting. Each operation opens its own session from that setting, runs one or two statements and
 * passes any database error back unchanged. OpenDB, or SetDBEngine, must run before the other
 * operations, since every session comes from the engine set there. The DbTable functions map
 * struct fields to columns, and unique resource ids keep one row per id.
 */
#include "node/models/models.h"

#include <chrono>

namespace node::models {

namespace db = utils::db;

namespace {

// Shared by every operation: DBEngine and SetDBEngine read and replace it, and Open takes each
// session from it.
db::EngineSetting engine{"node database"};

std::expected<db::Session, Error> Open() { return engine.NewSession(); }

}  // namespace

db::Table<Deletion> Deletion::DbTable() {
  // Each entry gives a column, the member it maps to, its flags and, where given, a length.
  // Because ResourceId is unique, a second insertion of the same id fails in the database.
  return {"deletion",
          {{"Id", &Deletion::Id, db::kPrimaryKey},
           {"ResourceId", &Deletion::ResourceId, db::kUnique, 255},
           {"ResourceType", &Deletion::ResourceType, 0, 16},
           {"CreateAt", &Deletion::CreateAt, db::kCreated},
           {"UpdateAt", &Deletion::UpdateAt, db::kUpdated}}};
}

db::Table<S3Cache> S3Cache::DbTable() {
  return {"s3_cache",
          {{"Id", &S3Cache::Id, db::kPrimaryKey},
           {"ResourceId", &S3Cache::ResourceId, db::kUnique, 255},
           {"Size", &S3Cache::Size},
           {"CachePath", &S3Cache::CachePath, db::kIndex, 255},
           {"CreateAt", &S3Cache::CreateAt, db::kCreated},
           {"UpdateAt", &S3Cache::UpdateAt, db::kUpdated}}};
}

std::shared_ptr<db::Engine> DBEngine() { return engine.Get(); }

void SetDBEngine(std::shared_ptr<db::Engine> e) { engine.Set(std::move(e)); }

std::expected<void, Error> SyncTables() {
  auto s = Open();
  if (!s) return std::unexpected(s.error());
  // S3Cache is synced before Deletion, so a failure on the first leaves Deletion unsynced.
  if (auto r = db::Sync<S3Cache>(*s); !r) return r;
  return db::Sync<Deletion>(*s);
}

std::expected<void, Error> OpenDB(std::string_view driver, std::string_view source, db::Options options) {
  auto e = db::Engine::Open(driver, source, options);
  if (!e) return std::unexpected(e.error());
  // The new engine is set before the sync, so it stays set even when the sync fails.
  SetDBEngine(*e);
  return SyncTables();
}

std::expected<void, Error> CacheTables() { return {}; }

std::expected<void, Error> CreateDeletion(std::string_view resource_id, std::string_view resource_type, bool purge) {
  auto s = Open();
  if (!s) return std::unexpected(s.error());
  auto found = db::FindOne<Deletion>(*s, "resource_id=?", {std::string(resource_id)});
  // A missing row is the only error expected here; any other error returns before an insertion.
  if (!found && !found.error().Is(ErrNotExist)) return std::unexpected(found.error());
  if (!found) {
    Deletion row;
    row.ResourceId = resource_id;
    row.ResourceType = resource_type;
    if (auto r = db::Insert(*s, row); !r) return r;
  }
  // Without purge, the call ends after the look-up or the insertion.
  if (!purge) return {};
  // Created kDeletionKeepDays or more before now, compared in the engine's own
  // time zone on either driver (the cut-off is bound like any value).
  const db::Time cutoff = std::chrono::system_clock::now() - std::chrono::days(kDeletionKeepDays);
  auto purged = db::Delete<Deletion>(*s, "create_at<=?", {cutoff});
  if (!purged) return std::unexpected(purged.error());
  return {};
}

std::expected<void, Error> InsertS3Cache(std::string_view cache_path, std::string_view resource_id, uint64_t size) {
  auto s = Open();
  if (!s) return std::unexpected(s.error());
  auto found = db::FindOne<S3Cache>(*s, "resource_id=?", {std::string(resource_id)});
  // An existing row wins: its size and path are not updated to the new values.
  if (found) return {};
  if (!found.error().Is(ErrNotExist)) return std::unexpected(found.error());
  S3Cache row;
  row.ResourceId = resource_id;
  row.Size = size;
  row.CachePath = cache_path;
  return db::Insert(*s, row);
}

std::expected<void, Error> DelS3Cache(std::string_view resource_id) {
  auto s = Open();
  if (!s) return std::unexpected(s.error());
  // The count of deleted rows is not checked, so deleting zero rows still succeeds.
  auto r = db::Delete<S3Cache>(*s, "resource_id=?", {std::string(resource_id)});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<uint64_t, Error> SumS3CacheSize(std::string_view cache_path) {
  auto s = Open();
  if (!s) return std::unexpected(s.error());
  auto sum = db::Sum<S3Cache>(*s, "size", "cache_path=?", {std::string(cache_path)});
  if (!sum) return std::unexpected(sum.error());
  // This also catches a negative or NaN sum, and maps each of them to 0.
  if (!(*sum > 0)) return 0;
  // This literal rounds to 2^64 as a double. A sum at or beyond it returns UINT64_MAX instead of
  // converting a value out of range, which would be undefined.
  if (*sum >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(*sum);
}

std::expected<std::vector<S3Cache>, Error> ListS3Cache(std::string_view cache_path) {
  auto s = Open();
  if (!s) return std::unexpected(s.error());
  // Ids rise as rows are inserted, so ascending id gives the header's oldest-first order.
  return db::Find<S3Cache>(*s, "cache_path=?", {std::string(cache_path)}, "ORDER BY id");
}

}  // namespace node::models
