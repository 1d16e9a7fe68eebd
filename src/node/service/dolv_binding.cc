// The engine pieces that the transfer task and the bandwidth test task share.
#include "node/service/dolv_binding.h"

#include <fmt/format.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "node/service/storage.h"
#include "utils/log/log.h"

namespace node::service {

// The backends register through hooks that only dolv_global_init calls;
// these references link them in.
extern "C" const DolvBackendOps *(*const volatile node_vanq_backend_hook)(void) = &v2_backend_ops;
extern "C" const DolvBackendOps *(*const volatile node_ws_backend_hook)(void) = &ws_backend_ops;

namespace {

// A token made by dolv_gen_auth is 40 bytes; a caller may pass up to 128 bytes, but only 40, or 41
// ending in a NUL, can match.
constexpr int kTokenLen = 40;
constexpr int kMaxTokenLen = 128;
constexpr std::size_t kNameBuf = 256;

// Ors together the XOR of every byte pair instead of stopping at the first difference, so all n
// bytes of both buffers are read; true only when all match.
bool SameBytes(const char* a, const char* b, std::size_t n) {
  unsigned char diff = 0;
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// strnlen bounds the copy by the zeroed buffer even when the engine writes no NUL; nullopt when
// dolv_getName returns non-zero.
std::optional<std::string> TransferName(DolvHandle h) {
  char name[kNameBuf] = {};
  if (dolv_getName(h, name, sizeof name) != 0) return std::nullopt;
  return std::string(name, strnlen(name, sizeof name));
}

// Values above INT_MAX become INT_MAX: 5000000000 gives 2147483647.
int ClampInt(uint64_t v) { return v > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(v); }

// Argument checks return DOLV_ERR_INVALID_ARG before any lookup; otherwise 0 when the token
// matches the one derived from the transfer's name, else DOLV_ERR_INVALID_DATA.
int authorize(DolvHandle transfer, const char* token, int len) {
  if (transfer == nullptr || token == nullptr || len < 1 || len > kMaxTokenLen) {
    std::printf("invalid auth param, %p %p %d\n", static_cast<void*>(transfer), static_cast<const void*>(token), len);
    std::fflush(stdout);
    return DOLV_ERR_INVALID_ARG;
  }
  auto name = TransferName(transfer);
  char expected[kTokenLen + 1] = {};
  // An unreadable or empty name, or a failed derivation, refuses the token, though the comparison
  // below still runs.
  const bool known = name && !name->empty() && dolv_gen_auth(name->c_str(), expected) == 0;
  // len 40 passes; len 41 passes only with token[40] == 0; len 39 or 42 fails.
  const bool shaped = len == kTokenLen || (len == kTokenLen + 1 && token[kTokenLen] == '\0');
  // Every byte is compared whatever the shape, so the time says nothing.
  const bool same = SameBytes(token, expected, static_cast<std::size_t>(std::min(len, kTokenLen)));
  const bool ok = known && shaped && same;
  // The peer's name quoted as in every log line: it cannot forge one.
  fmt::print("dolv auth: {} {}\n", utils::log::Quoted(name.value_or("")), ok ? "accepted" : "refused");
  std::fflush(stdout);
  return ok ? 0 : DOLV_ERR_INVALID_DATA;
}

// Read from the engine once, on the first call, and formatted as major.minor.patch, e.g. 2.7.1.
std::string DolvVersion() {
  static const std::string version = [] {
    int major = 0, minor = 0, patch = 0;
    dolv_getVersion(&major, &minor, &patch);
    return fmt::format("{}.{}.{}", major, minor, patch);
  }();
  return version;
}

// Sets exactly one secret, passing null for the other three; the default key goes as bytes with
// its length, the rest as C strings. A non-zero return or a key longer than INT_MAX gives "invalid
// dolv secret".
std::expected<void, Error> SetDolvSecret(DolvSecret which, const std::string& value) {
  const char* text = value.c_str();
  int rc = DOLV_ERR_INVALID_ARG;
  switch (which) {
    case DolvSecret::kSalt: rc = dolv_set_secrets(text, nullptr, nullptr, nullptr, 0); break;
    case DolvSecret::kDerivation: rc = dolv_set_secrets(nullptr, text, nullptr, nullptr, 0); break;
    case DolvSecret::kIv: rc = dolv_set_secrets(nullptr, nullptr, text, nullptr, 0); break;
    case DolvSecret::kDefaultKey:
      if (value.size() <= static_cast<std::size_t>(INT_MAX)) {
        rc = dolv_set_secrets(nullptr, nullptr, nullptr, reinterpret_cast<const unsigned char*>(text),
                              static_cast<int>(value.size()));
      }
      break;
  }
  if (rc != 0) return std::unexpected(Error{"invalid dolv secret"});
  return {};
}

// Reaches the engine only when the level differs from the last one set here; the first call always
// does, since last starts empty.
void SetEngineLogLevel(int level) {
  static std::mutex mu;
  static std::optional<int> last;
  std::lock_guard lock(mu);
  if (last == level) return;
  dolv_setLogLevel(level);
  last = level;
}

int SetTransferRate(DolvHandle conn, uint64_t bps) {
  const int rate = ClampInt(bps);
  return dolv_setOpt(conn, DOLV_OPT_MAX_BITRATE, &rate, sizeof rate);
}

// The handle must not be used after this call.
void CloseTransfer(DolvHandle conn, const std::string& who) {
  utils::log::Debugf("{} before conn close\n", who);
  const auto start = std::chrono::steady_clock::now();
  dolv_close(conn);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (seconds > kSlowCloseSeconds) {
    utils::log::Warningf("{} dolv_close costs too much time, {:.2f} seconds", who, seconds);
  }
  utils::log::Debugf("{} after conn close\n", who);
}

// configure runs after the callbacks are set and before the bind; a failed bind closes the server,
// so the caller owns a handle only when one is returned.
DolvHandle OpenServer(const std::string& who, int backend, const IOUtilOps* ops,
                      const std::function<void(DolvHandle)>& configure, const std::string& addr, uint16_t port) {
  DolvHandle server = dolv_open(DOLV_ROLE_SERVER, static_cast<DOLV_BACKEND_TYPE>(backend));
  if (server == nullptr) {
    utils::log::Errorf("{} dolv open failed\n", who);
    return nullptr;
  }
  dolv_setCallbacks(server, ops);
  if (configure) configure(server);
  if (dolv_bind(server, addr.c_str(), port) != 0) {
    utils::log::Errorf("{} dolv bind error\n", who);
    dolv_close(server);
    return nullptr;
  }
  return server;
}

// Ends on a stop, checked before each accept, when handle returns true, or after accept_failures
// failures in a row.
AcceptEnd AcceptLoop(DolvHandle server, const std::string& who, const TaskOptions& opt,
                     const std::function<bool()>& stopped, const std::function<bool(DolvHandle)>& handle,
                     const std::function<bool()>& armed) {
  const auto timeout_us = std::chrono::duration_cast<std::chrono::microseconds>(opt.accept_timeout).count();
  int failures = 0;
  // Failures count only once armed (none means at once) has returned true, and keep counting after
  // that; e.g. with accept_failures 3, three null accepts in a row return kFailures, and a handled
  // connection resets the count.
  bool counting = false;
  while (true) {
    if (stopped()) return AcceptEnd::kStopped;
    counting = counting || !armed || armed();
    DolvHandle conn = dolv_accept(server, static_cast<int>(std::min<int64_t>(timeout_us, INT_MAX)));
    if (conn == nullptr) {
      utils::log::Errorf("{} dolv accept failed, dolv_errno:{}, times:{}\n", who, dolv_getLastError(server), failures);
      if (!counting || ++failures < opt.accept_failures) continue;
      utils::log::Errorf("{} dolv accept failed too many times\n", who);
      return AcceptEnd::kFailures;
    }
    utils::log::Infof("{} accept handle:{}\n", who, static_cast<void*>(conn));
    if (handle(conn)) return AcceptEnd::kDone;
    failures = 0;
  }
}

// signals runs with the lock held and returns true to recheck ended at once; tick runs unlocked so
// it may take mu. next moves one period per tick, so late ticks are caught up one by one.
void MonitorLoop(std::mutex& mu, std::condition_variable& cv, const bool& ended, std::chrono::milliseconds period,
                 const std::function<bool(std::unique_lock<std::mutex>&)>& signals,
                 const std::function<void()>& tick) {
  auto next = std::chrono::steady_clock::now() + period;
  std::unique_lock lock(mu);
  while (!ended) {
    if (signals(lock)) continue;
    if (std::chrono::steady_clock::now() >= next) {
      next += period;
      lock.unlock();
      tick();
      lock.lock();
      continue;
    }
    cv.wait_until(lock, next);
  }
}

// Setting ended under mu and notifying cv lets a MonitorLoop in monitor return before the join; if
// the thread cannot start, the wait still runs unmonitored.
int WaitWithMonitor(DolvHandle conn, const std::string& who, std::mutex& mu, std::condition_variable& cv, bool& ended,
                    const std::function<void()>& monitor) {
  std::thread watcher;
  try {
    watcher = std::thread(monitor);
  } catch (const std::system_error& e) {
    utils::log::Errorf("{} monitor not started: {}", who, e.what());
  }
  const int event = dolv_wait(conn);
  {
    std::lock_guard lock(mu);
    ended = true;
  }
  cv.notify_all();
  if (watcher.joinable()) watcher.join();
  return event;
}

// Nullopt when seg_id names no segment of file or its computed size is zero.
std::optional<uint64_t> ExpectedSegmentSize(const std::string& seg_id, const FileInfo& file) {
  auto index = GetSegmentIndex(seg_id, file);
  if (!index) return std::nullopt;
  // An empty file holds no segments: its segments are empty.
  if (file.Size == 0) return 0;
  const uint64_t size = SegmentSize(*index, file);
  if (size == 0) return std::nullopt;
  return size;
}

}  // namespace node::service
