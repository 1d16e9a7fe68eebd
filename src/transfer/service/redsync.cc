/*
 * Implements the quorum lock. Lock writes a fresh random value under the name with SET NX and the
 * expiry on every pool. It succeeds when a majority took it within the expiry less a drift margin;
 * otherwise it deletes what it took and retries after a random delay. Unlock and failed attempts
 * share Release, which deletes the key only where it still holds the given value, and counts those
 * pools. A non-empty value_ marks the mutex as held.
 */
#include "transfer/service/redsync.h"

#include <openssl/rand.h>

#include <array>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include <fmt/core.h>

namespace transfer::service {

namespace redis = utils::redis;

namespace {

// 128 random bits as hex: no other holder can come up with the same value.
std::expected<std::string, redis::Error> RandomValue() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
    return std::unexpected(redis::Error{redis::Error::Kind::kUsage, "lock: no random bytes"});
  std::string out;
  for (auto c : b) out += fmt::format("{:02x}", c);
  return out;
}

std::chrono::milliseconds RetryDelay(const MutexOptions& o) {
  thread_local std::mt19937 gen{std::random_device{}()};
  const auto lo = o.min_retry_delay.count();
  // If min exceeds max, every delay is min.
  const auto hi = std::max(lo, o.max_retry_delay.count());
  return std::chrono::milliseconds(std::uniform_int_distribution<long long>(lo, hi)(gen));
}

}  // namespace

Mutex::Mutex(std::string name, std::vector<std::shared_ptr<redis::Pool>> pools, MutexOptions options)
    : name_(std::move(name)), pools_(std::move(pools)), options_(options) {}

int Mutex::Release(const std::string& value, redis::Error* last_error) {
  int released = 0;
  for (const auto& pool : pools_) {
    auto conn = pool->Get();
    // A failed connection counts as that pool's error and releases nothing there.
    auto n = conn ? redis::Int64(conn->Do(redis::DelIfValue(name_, value))) : std::unexpected(conn.error());
    if (n && *n == 1) {
      ++released;
    } else if (!n && last_error != nullptr) {
      *last_error = n.error();
    }
  }
  return released;
}

redis::Status Mutex::Lock() {
  if (!value_.empty()) return std::unexpected(redis::Error{redis::Error::Kind::kUsage, "lock: already held: " + name_});
  // A majority of pools: 3 pools need 2, 4 pools need 3, 1 pool needs 1.
  const int quorum = static_cast<int>(pools_.size()) / 2 + 1;
  std::optional<redis::Error> last_error;
  for (int attempt = 0; attempt < options_.tries; ++attempt) {
    // Random waits keep competing holders from retrying in step.
    if (attempt > 0) std::this_thread::sleep_for(RetryDelay(options_));
    auto value = RandomValue();
    if (!value) return std::unexpected(value.error());
    const auto start = std::chrono::steady_clock::now();
    int taken = 0;
    for (const auto& pool : pools_) {
      auto conn = pool->Get();
      auto ok = conn ? redis::String(conn->Do(redis::SetNX(name_, *value, options_.expiry)))
                     : std::unexpected(conn.error());
      if (ok) {
        ++taken;
      } else if (ok.error().kind != redis::Error::Kind::kNil) {
        last_error = ok.error();
      }
    }
    // Time spent taking the keys counts against the expiry, with a margin for
    // the servers' clocks, so that a slow round cannot report a lock that is
    // already gone.
    const auto drift = std::chrono::duration_cast<std::chrono::milliseconds>(options_.expiry) / 100 +
                       std::chrono::milliseconds(2);
    // With an 8 s expiry the drift is 80 + 2 = 82 ms. A round must finish within 7918 ms, and the
    // lock counts as valid until start plus 7918 ms.
    const bool in_time = std::chrono::steady_clock::now() - start < options_.expiry - drift;
    if (taken >= quorum && in_time) {
      value_ = std::move(*value);
      valid_until_ = start + options_.expiry - drift;
      return {};
    }
    // Keys taken in a failed round are removed, so other contenders need not wait for them to
    // expire.
    if (taken > 0) Release(*value, nullptr);
  }
  std::string text = "lock: not taken: " + name_;
  if (last_error) text += " (" + last_error->text + ")";
  return std::unexpected(redis::Error{redis::Error::Kind::kNotHeld, std::move(text)});
}

redis::Status Mutex::Unlock() {
  if (value_.empty()) return {};
  // value_ is cleared first, so the mutex counts as free even when the release fails.
  const std::string value = std::exchange(value_, {});
  redis::Error err{redis::Error::Kind::kNotHeld, ""};
  const int quorum = static_cast<int>(pools_.size()) / 2 + 1;
  if (Release(value, &err) >= quorum) return {};
  // An empty text means every pool answered, but too few still held the value.
  if (!err.text.empty()) return std::unexpected(std::move(err));
  return std::unexpected(redis::Error{redis::Error::Kind::kNotHeld, "lock: expired before release: " + name_});
}

MutexFactory::MutexFactory(std::vector<std::shared_ptr<redis::Pool>> pools, MutexOptions defaults)
    : pools_(std::move(pools)), defaults_(defaults) {}

std::unique_ptr<Mutex> MutexFactory::NewMutex(std::string name) const { return NewMutex(std::move(name), defaults_); }

std::unique_ptr<Mutex> MutexFactory::NewMutex(std::string name, MutexOptions options) const {
  // Without pools no mutex is made, and callers get null.
  if (pools_.empty()) return nullptr;
  return std::make_unique<Mutex>(std::move(name), pools_, options);
}

}  // namespace transfer::service
