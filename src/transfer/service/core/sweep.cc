#include "transfer/service/core/sweep.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <utility>

#include "transfer/service/core/redis_conn.h"
#include "transfer/service/core/unix_time.h"
#include "transfer/service/redsync.h"
#include "utils/lock/lock.h"
#include "utils/log/log.h"

namespace transfer::service::core {

namespace redis = utils::redis;

namespace {

// What one check did under the lock: the ids it leased, or the error that
// ended it; unconfirmed: ids whose lease may or may not have been set (the
// replies were lost), to be made due again.
struct Taking {
  std::expected<std::vector<std::string>, redis::Error> ids;
  std::vector<std::string> unconfirmed;
};

int64_t LeaseEnd(int64_t now) {
  return SaturatingAdd(now, std::chrono::duration_cast<std::chrono::seconds>(kWorkLease).count());
}

// The ids of a range read, leased to this call (pipelined): the result holds
// those whose lease this call set; an id that another process took first (its
// score is no longer due) is not ours to work.
Taking Lease(redis::Conn& conn, std::string_view key, std::vector<std::string> ids, int64_t now,
             std::string_view who) {
  for (const auto& id : ids) conn.Send(redis::ZRescoreIfAtMost(key, id, now, LeaseEnd(now)));
  auto replies = conn.Flush();
  if (!replies) return {std::unexpected(replies.error()), std::move(ids)};
  std::vector<std::string> taken;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto leased = redis::Int64((*replies)[i]);
    if (!leased) {
      utils::log::Errorf("{} check, take {}: {}", who, LoggedId(ids[i]), leased.error().text);
    } else if (*leased == 1) {
      taken.push_back(ids[i]);
    } else {
      utils::log::Infof("{} check, {} was taken by another process", who, LoggedId(ids[i]));
    }
  }
  return {std::move(taken), {}};
}

// Ids whose lease could not be confirmed are made due again at once (XX: an id
// no longer there is not brought back), so none waits out a lease nobody
// works; one that another process took meanwhile may then be worked twice,
// which both sweeps tolerate.
void Unlease(std::string_view key, const std::vector<std::string>& ids, int64_t due, std::string_view who) {
  if (ids.empty()) return;
  auto failed = [&](const redis::Error& e) {
    utils::log::Errorf("{} check, {} due again once their lease ends: {}", who, LoggedIds(ids), e.text);
  };
  auto conn = RedisConn();
  if (!conn) return failed(conn.error());
  for (const auto& id : ids) conn->Send(redis::ZAddXX(key, due, id));
  if (auto done = conn->Flush(); !done) failed(done.error());
}

}  // namespace

std::expected<std::vector<std::string>, redis::Error> TakeDue(std::string_view key, std::string_view lock_name,
                                                              int64_t now, std::string_view who) {
  auto conn = RedisConn();
  if (!conn) return std::unexpected(conn.error());
  const auto factory = transfer::service::Redsync;
  auto lock = utils::lock::NewRedisLock(factory.get(), std::string(lock_name));
  if (!lock) {
    utils::log::Warningf("{} check skipped, no redis lock", who);
    return std::vector<std::string>{};
  }
  if (auto held = lock->Lock(); !held) {
    utils::log::Warningf("{} check skipped, lock not held: {}", who, held.error().text);
    return std::vector<std::string>{};
  }
  // Each call under the lock may take half the time the lock has left, so the
  // check is over well before the lock can pass to another process.
  auto within_lock = [&]() -> redis::Status {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(lock->ValidUntil() - std::chrono::steady_clock::now());
    if (left < std::chrono::milliseconds(2)) {
      return std::unexpected(redis::Error{redis::Error::Kind::kNotHeld, fmt::format("lock {} ran out", lock_name)});
    }
    return conn->SetTimeout(left / 2);
  };
  auto take = [&]() -> Taking {
    if (auto in = within_lock(); !in) return {std::unexpected(in.error()), {}};
    auto ids = redis::Strings(conn->Do(redis::ZRangeByScore(key, "-inf", now)));
    if (!ids || ids->empty()) return {std::move(ids), {}};
    if (auto in = within_lock(); !in) return {std::unexpected(in.error()), {}};
    return Lease(*conn, key, std::move(*ids), now, who);
  };
  Taking taking = take();
  if (auto u = lock->Unlock(); !u) {
    // The lock expired while we held it: another process may have taken the same ids.
    utils::log::Errorf("{} check, lock lost: {}", who, u.error().text);
  }
  Unlease(key, taking.unconfirmed, now, who);
  return std::move(taking.ids);
}

void Finished(std::string_view key, const std::string& id, std::string_view who) {
  auto conn = RedisConn();
  auto r = conn ? conn->Do(redis::ZRem(key, id)) : std::unexpected(conn.error());
  if (!r) utils::log::Errorf("{} {} stays in the set until its lease ends: {}", who, LoggedId(id), r.error().text);
}

void LeaseKeeper::Keep(std::size_t next) {
  const auto now = std::chrono::steady_clock::now();
  if (next >= ids_.size() || now - renewed_ < kWorkLease / 3) return;
  renewed_ = now;
  auto conn = RedisConn();
  if (!conn) {
    utils::log::Errorf("{} leases not renewed: {}", who_, conn.error().text);
    return;
  }
  const int64_t end = LeaseEnd(NowUnix());
  for (std::size_t i = next; i < ids_.size(); ++i) conn->Send(redis::ZAddXX(key_, end, ids_[i]));
  if (auto done = conn->Flush(); !done) utils::log::Errorf("{} leases not renewed: {}", who_, done.error().text);
}

namespace {

// Bounds of the ids in a log line.
constexpr std::size_t kLoggedIdBytes = 64;
constexpr std::size_t kLoggedIds = 20;

// A claim of this process no other can take for its own.
std::string NewClaim() {
  static std::atomic<uint64_t> counter{0};
  return fmt::format("rebuilding {} {} {}", ::getpid(), NowUnix(), counter.fetch_add(1));
}

}  // namespace

std::string LoggedId(std::string_view id) {
  if (id.size() <= kLoggedIdBytes) return std::string(id);
  // Whole UTF-8 characters only, so the cut adds no stray byte.
  std::size_t end = kLoggedIdBytes;
  while (end > 0 && (static_cast<unsigned char>(id[end]) & 0xC0) == 0x80) --end;
  return fmt::format("{}...({} bytes)", id.substr(0, end), id.size());
}

std::string LoggedIds(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size() && i < kLoggedIds; ++i) {
    if (i > 0) out += " ";
    out += LoggedId(ids[i]);
  }
  if (ids.size() > kLoggedIds) out += fmt::format(" ... {} more", ids.size() - kLoggedIds);
  return out + "]";
}

redis::Status AddReloaded(std::string_view key, const std::vector<std::pair<int64_t, std::string>>& members) {
  auto conn = RedisConn();
  if (!conn) return std::unexpected(conn.error());
  if (auto r = conn->Do(redis::ZAddGTMany(key, members)); !r) return std::unexpected(r.error());
  return {};
}

std::expected<std::string, redis::Error> ReadyValue(redis::Conn& conn) {
  auto info = conn.Do(redis::Info("server"));
  if (!info) {
    // A server that refuses INFO (a renamed command) has no run id to tell.
    if (info.error().kind == redis::Error::Kind::kServer) return std::string("ready");
    return std::unexpected(info.error());
  }
  auto text = redis::String(*info);
  if (!text) return std::unexpected(text.error());
  constexpr std::string_view kField = "run_id:";
  const auto at = text->find(kField);
  if (at == std::string::npos) return std::string("ready");
  const auto from = at + kField.size();
  const auto to = text->find_first_of("\r\n", from);
  return "ready " + text->substr(from, to == std::string::npos ? std::string::npos : to - from);
}

bool ReadyMark::Claim() {
  auto conn = RedisConn();
  if (!conn) return false;
  std::lock_guard lock(mu_);
  auto ready = ReadyValue(*conn);
  if (!ready) return false;
  auto current = redis::String(conn->Do(redis::Get(key_)));
  if (!current && current.error().kind != redis::Error::Kind::kNil) return false;
  if (current && (*current == *ready || current->starts_with("rebuilding "))) return false;
  const std::string claim = NewClaim();
  const auto claim_time = ClaimTime();
  if (current) {
    // A mark of another run of the server (or of an older version): stale.
    if (redis::Int64(conn->Do(redis::SetIfValue(key_, *current, claim, claim_time))).value_or(0) != 1) return false;
  } else if (!redis::String(conn->Do(redis::SetNXPX(key_, claim, claim_time)))) {
    return false;
  }
  claim_ = claim;
  ready_ = *ready;
  return true;
}

bool ReadyMark::Keep(std::string_view who) {
  std::lock_guard lock(mu_);
  if (claim_.empty()) return false;
  auto conn = RedisConn();
  auto kept = conn ? redis::Int64(conn->Do(redis::SetIfValue(key_, claim_, claim_, ClaimTime())))
                   : std::unexpected(conn.error());
  if (!kept) {
    utils::log::Errorf("{} rebuild stopped, its claim on {} not renewed: {}", who, key_, kept.error().text);
    return false;
  }
  if (*kept != 1) {
    utils::log::Errorf("{} rebuild stopped, its claim on {} was lost", who, key_);
    return false;
  }
  return true;
}

void ReadyMark::Settle(bool completed, std::string_view who) {
  std::lock_guard lock(mu_);
  if (claim_.empty()) return;
  const std::string claim = std::exchange(claim_, {});
  auto conn = RedisConn();
  if (!conn) {
    // The claim expires by itself.
    utils::log::Errorf("{} ready key {}: {}", who, key_, conn.error().text);
    return;
  }
  // Only a claim still ours changes: one that expired meanwhile may stand for
  // another process's rebuild.
  auto r = redis::Int64(completed ? conn->Do(redis::SetIfValue(key_, claim, ready_))
                                  : conn->Do(redis::DelIfValue(key_, claim)));
  if (!r) {
    utils::log::Errorf("{} ready key {}: {}", who, key_, r.error().text);
  } else if (*r != 1 && completed) {
    utils::log::Errorf("{} rebuild done after its claim on {} was lost: not marked ready", who, key_);
  }
}

void SetRebuild::Tick() {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) {
    if (!ended_.load()) return;
    thread_.join();
  }
  if (!mark_.Claim()) return;
  stop_ = false;
  ended_ = false;
  thread_ = std::thread([this] {
    const std::function<bool()> keep = [this] { return !stop_.load() && mark_.Keep(who_); };
    // A reload that returned complete read every page under its claim.
    mark_.Settle(reload_(keep).has_value(), who_);
    ended_ = true;
  });
}

void SetRebuild::Stop() {
  std::lock_guard lock(mu_);
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void SweepThreads::Start(std::function<void()> work) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  workers_.push_back(Worker{std::thread([work = std::move(work), done] {
                              work();
                              done->store(true);
                            }),
                            done});
}

void SweepThreads::Join(bool all) {
  std::list<Worker> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (all || it->done->load()) ended.splice(ended.end(), workers_, it);
      it = next;
    }
  }
  for (auto& w : ended) w.thread.join();
}

}  // namespace transfer::service::core
