/*
 * Carries out the delayed real deletion of soft-deleted packages through a Redis sorted set of
 * package ids scored by due Unix time. Deletion events and database rebuilds both add ids to the
 * set. Serve's ticks take the due ids under a lock and hand each batch to a worker thread. That
 * worker removes each package's rows in one transaction, archiving first when archiving was on at
 * that tick. It then takes the id out of the set or puts it back with a retry due time. Serve,
 * Stop and the setters share mu_ and wake_, while the two retry delays are atomics that the
 * workers read.
 */
#include "transfer/service/core/package_deletion.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "transfer/service/core/archive.h"
#include "transfer/service/core/redis_conn.h"
#include "transfer/service/core/sweep.h"
#include "transfer/service/core/unix_time.h"
#include "transfer/service/redsync.h"
#include "transfer/service/settings.h"
#include "utils/log/log.h"

namespace transfer::service::core {

namespace models = transfer::models;
namespace redis = utils::redis;
using DbError = utils::db::Error;

namespace {

// Delays in seconds of a package whose own RealDeleteExpires is 0: under Mode 0
// (on deletion and on rebuild), and under any other Mode (on rebuild only).
constexpr int64_t kDefaultDelayMode0 = 1296000;
constexpr int64_t kDefaultDelayOther = 15552000;

// When a package is due that was deleted at its DeletedAt, or now when it has
// no deletion time (counting from 1970 would make it due at once), with delay
// seconds; a sum past the end of time is never due.
int64_t DueAt(const models::Package& p, int64_t delay) {
  // Example: deleted at Unix time 1000 with a delay of 60 gives 1060; a package whose DeletedAt is
  // the zero Time is due delay seconds after this call instead.
  const int64_t base = p.DeletedAt == models::Time{} ? NowUnix() : UnixSeconds(p.DeletedAt);
  return SaturatingAdd(base, delay);
}

}  // namespace

// The deletes run in the listed order inside one transaction; the first failing step returns its
// error before Commit is reached.
std::expected<void, DbError> realDeletePackage(std::string_view package_id) {
  utils::log::Infof("real delete package records, {}\n", LoggedId(package_id));
  auto tx = models::detail::Open();
  // An Open failure returns before there is any session to release.
  if (!tx) return std::unexpected(tx.error());
  auto run = [&]() -> std::expected<void, DbError> {
    if (auto r = tx->Begin(); !r) return r;
    for (auto del : {models::PackageDelete, models::PackageJobsDelete, models::FilesDeleteByPackage,
                     models::FileJobsDeleteByPackage, models::TasksDeleteByPackage}) {
      if (auto r = del(*tx, package_id); !r) return r;
    }
    return tx->Commit();
  };
  auto r = run();
  // The session is released on every path after a successful Open, passing the run's error, or
  // none when it committed.
  std::optional<DbError> err;
  if (!r) err = r.error();
  utils::db::SessionRelease(err, *tx);
  return r;
}

// The rebuild calls back into Reload on its own thread, passing the keep check that stops a reload
// between pages.
PackageDeletion::PackageDeletion(std::chrono::nanoseconds interval, std::string key)
    : key_(key.empty() ? std::string(kPackageDeletionKey) : std::move(key)),
      interval_(interval),
      rebuild_(kPackageDeletionReady, String(), [this](const std::function<bool()>& keep) { return Reload(keep); }) {}

// Stop comes first, then the rebuild thread and every removal thread are joined, since each of
// them calls back into this object.
PackageDeletion::~PackageDeletion() {
  Stop();
  rebuild_.Stop();
  threads_.JoinAll();
}

void PackageDeletion::SetCheckInterval(std::chrono::nanoseconds interval) {
  std::lock_guard lock(mu_);
  interval_ = interval;
}

void PackageDeletion::SetUseArchive(bool use) {
  std::lock_guard lock(mu_);
  use_archive_ = use;
}

// These are atomics rather than fields guarded by mu_ because removal threads read them in PutBack
// while Serve holds or waits on mu_.
void PackageDeletion::SetRetryDelay(std::chrono::seconds delay) { retry_delay_ = delay.count(); }

void PackageDeletion::SetShortRetryDelay(std::chrono::seconds delay) { short_retry_delay_ = delay.count(); }

void PackageDeletion::Stop() {
  std::lock_guard lock(mu_);
  stop_ = true;
  wake_.notify_all();
}

// A ZADD of an id already in the set replaces its score, so the latest add decides when the
// package is due.
redis::Status PackageDeletion::add(const std::string& package_id, int64_t due) {
  utils::log::Infof("{} add package({}) to delete sets, expires at: {}\n", String(), LoggedId(package_id),
                    LocalTime(due));
  auto conn = RedisConn();
  if (!conn) return std::unexpected(conn.error());
  auto r = conn->Do(redis::ZAdd(key_, due, package_id));
  if (!r) return std::unexpected(r.error());
  return {};
}

// With RealDeleteExpires 0 under Mode 0, the package is due the Mode-0 default delay after
// DeletedAt. Under any other Mode it is not scheduled here and enters the set only through a
// rebuild. Any error from the ZADD is dropped.
void PackageDeletion::OnPackageDeleteWithContext(const PackageDeletionContext& ctx) {
  if (!ctx.Package) return;
  int64_t delay = ctx.Package->RealDeleteExpires;
  if (delay == 0) {
    if (transfer::service::Mode != 0) return;
    delay = kDefaultDelayMode0;
  }
  (void)add(ctx.Package->Id, DueAt(*ctx.Package, delay));
}

// Claim also returns false on a Redis error or while another process holds a claim, so true here
// does not by itself show the set is complete.
bool PackageDeletion::isReady() { return !rebuild_.mark().Claim(); }

std::expected<void, DbError> PackageDeletion::Reload(const std::function<bool()>& keep) {
  utils::log::Infof("{} start to reload\n", String());
  // Counts only the packages of pages that were written, so the cut-off log tells how far the
  // reload got.
  uint64_t added = 0;
  auto done = ReloadPages(
      [](const models::IdPage& page) { return models::GetPackagesSoftDeleted(page); },
      [&](const std::vector<models::Package>& page) -> redis::Status {
        std::vector<std::pair<int64_t, std::string>> members;
        members.reserve(page.size());
        for (const auto& p : page) {
          int64_t delay = p.RealDeleteExpires;
          // Unlike a deletion event, a zero delay is never skipped here; any Mode other than 0
          // takes the longer default.
          if (delay == 0) delay = transfer::service::Mode == 0 ? kDefaultDelayMode0 : kDefaultDelayOther;
          members.emplace_back(DueAt(p, delay), p.Id);
        }
        if (auto r = AddReloaded(key_, members); !r) return r;
        added += page.size();
        utils::log::Infof("{} reload, {} packages added to delete sets, last package({})\n", String(), page.size(),
                          LoggedId(page.back().Id));
        return {};
      },
      keep);
  if (!done) {
    utils::log::Errorf("{} reload cut off after {} packages: {}", String(), added, done.error().text);
    return done;
  }
  utils::log::Infof("{} reload over, {} packages\n", String(), added);
  return {};
}

// Returns the ids TakeDue leased to this call; they stay in the set until Finished removes them or
// a put-back rescores them.
std::expected<std::vector<std::string>, redis::Error> PackageDeletion::check(int64_t now) {
  utils::log::Debugf("{} check", String());
  auto ids = TakeDue(key_, kPackageDeletionLock, now, String());
  if (ids && !ids->empty()) utils::log::Infof("{} check, delete packages {}\n", String(), LoggedIds(*ids));
  return ids;
}

// With the defaults, a connection error makes the package due again in 30 seconds and any other
// error in 3600. The min keeps a short delay set above the retry delay from lengthening that wait.
void PackageDeletion::PutBack(const std::string& package_id, const DbError& err) {
  int64_t delay = retry_delay_.load();
  // The database out of reach (a reconnect back-off, a restart) is soon back.
  if (err.kind == DbError::Kind::kConnection) delay = std::min(delay, short_retry_delay_.load());
  if (auto r = add(package_id, SaturatingAdd(NowUnix(), delay)); !r) {
    utils::log::Errorf("{} package {} not put back, left to a rebuild: {}", String(), LoggedId(package_id),
                       r.error().text);
  }
}

// Keep(i) renews the leases of ids i onward, at most once per third of kWorkLease, so ids still
// waiting behind a slow one stay leased.
void PackageDeletion::realDelete(const std::vector<std::string>& ids) {
  LeaseKeeper leases(key_, ids, String());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    leases.Keep(i);
    removePackage(ids[i]);
  }
}

void PackageDeletion::removePackage(const std::string& id) {
  if (auto r = realDeletePackage(id); !r) {
    utils::log::Errorf("real delete package {} failed, {}", LoggedId(id), r.error().text);
    PutBack(id, r.error());
  } else {
    Finished(key_, id, String());
  }
}

void PackageDeletion::realArchive(const std::vector<std::string>& ids) {
  LeaseKeeper leases(key_, ids, String());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    leases.Keep(i);
    const std::string& id = ids[i];
    // When the package row is missing, the package goes straight on to removal. For any other
    // archive error, packageArchived decides: an already-archived package is removed, and one not
    // archived is put back.
    if (auto a = archivePackage(id); !a) {
      if (a.error().Is(utils::db::ErrModelNotExist)) {
        // The package row is gone: nothing can be archived, but its files,
        // jobs and tasks would stay for ever; they are removed below.
        utils::log::Errorf("package records archive failed, {}", a.error().text);
      } else {
        // Archived before while the removal failed: remove it now.
        auto archived = packageArchived(id);
        if (!archived || !*archived) {
          utils::log::Errorf("package records archive failed, {}", a.error().text);
          // When the archived check itself failed, its error is the one passed, so that error's
          // kind picks the retry delay.
          PutBack(id, archived ? a.error() : archived.error());
          continue;
        }
      }
    }
    removePackage(id);
  }
}

void PackageDeletion::Serve() {
  std::unique_lock lock(mu_);
  // An interval that is not positive ends Serve before any rebuild or tick.
  if (interval_ <= std::chrono::nanoseconds::zero()) {
    utils::log::Warningf("{} can't serve, invalid interval", String());
    return;
  }
  lock.unlock();
  // This first rebuild chance comes before the first wait; it runs outside mu_ because Tick talks
  // to Redis.
  rebuild_.Tick();
  lock.lock();
  auto next = std::chrono::steady_clock::now() + interval_;
  while (!stop_) {
    // wait_until returns true only when stop_ is set, whether before the wait or during it.
    if (wake_.wait_until(lock, next, [&] { return stop_; })) break;
    next += interval_;
    // Example with a 10 s interval: a tick that ran until t0+35 while next was t0+20 moves next to
    // t0+30. That is already past, so next restarts at now+10 instead of firing the missed ticks
    // back to back.
    if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now() + interval_;
    // use_archive_ is read under mu_ once per tick, so a SetUseArchive call during a batch takes
    // effect from the next batch.
    const bool archive = use_archive_;
    lock.unlock();
    // Whatever the set holds, it is not known whole without its ready mark
    // (Redis lost or restored its data, or a rebuild was cut off); the due
    // ids it does hold are taken meanwhile.
    rebuild_.Tick();
    // A skipped tick leaves the due ids in the set for a later tick or for another process.
    if (threads_.Busy()) {
      utils::log::Debugf("{} check skipped, the last batch is still at work", String());
      lock.lock();
      continue;
    }
    auto ids = check(NowUnix());
    if (!ids) {
      utils::log::Errorf("{}", ids.error().text);
    } else if (!ids->empty()) {
      // The ids are moved into the worker's closure; the worker uses this, which stays alive until
      // JoinAll joins it.
      threads_.Start([this, archive, ids = std::move(*ids)] {
        if (archive) {
          realArchive(ids);
        } else {
          realDelete(ids);
        }
      });
    }
    lock.lock();
  }
  lock.unlock();
  // Serve returns only after its rebuild and every removal thread it started have ended.
  rebuild_.Stop();
  threads_.JoinAll();
}

}  // namespace transfer::service::core
