// dolv_xfer: moves files with the transfer engine from a shell.
//
//   serve  runs an engine server over a standard storage rooted at --dir: every
//          transfer name is a file under that folder. Each peer's token must be
//          the engine's token of the requested name. One JSON line per ended
//          transfer goes to standard output, and one per transfer refused at
//          its handshake ("event":"refused"); both count toward --count.
//   put    sends one file; get fetches one. One JSON line with the outcome;
//          SIGINT or SIGTERM stops the transfer and the line says "interrupted".
//   help   the usage (also --help or -h, after a command too).
//
// Standard output carries nothing but the JSON lines; every failure is named
// there ("message") and once on standard error in words.
//
// Threads: serve runs the accept loop on the main thread and one waiter thread
// per accepted transfer (wait, statistics, report, close); the server handle is
// closed only after every waiter has been joined, since its transfers send
// through its socket. put and get run the transfer on the main thread, with a
// statistics thread and a thread that passes a signal on to the engine.
#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "dolv.h"
#include "dolv_xfer/alias_storage.h"
#include "dolv_xfer/errors.h"
#include "dolv_xfer/failure_storage.h"
#include "dolv_xfer/options.h"
#include "utils/log/escape.h"

// The backends register themselves through hooks that only the engine's
// start-up calls; these references make the linker keep the backends' objects.
extern "C" const DolvBackendOps *(*const volatile dolv_xfer_vanq_hook)(void) = &v2_backend_ops;
extern "C" const DolvBackendOps *(*const volatile dolv_xfer_ws_hook)(void) = &ws_backend_ops;

namespace dolv_xfer {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

constexpr int kTokenLen = 40;
constexpr int kBlockSize = 1316;  // bytes of file per data packet
constexpr int kAcceptTimeoutUs = 200000;  // how soon serve notices a signal

volatile sig_atomic_t g_stop = 0;  // the signal that asked to stop, or 0
std::mutex g_out_mutex;

void OnSignal(int sig) { g_stop = sig; }

void PrintLine(const Json &j) {
  std::lock_guard<std::mutex> lock(g_out_mutex);
  // Names come from peers: bytes that are not UTF-8 are replaced, never fatal.
  std::printf("%s\n", j.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
  std::fflush(stdout);
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// "error" and, for a failure, "message": the sentence that names it.
void SetError(Json &j, int err, const char *text) {
  j["error"] = err;
  if (err != 0) j["message"] = text;
}

// The one line on standard error that names a failure ("put failed: ...").
void SayFailed(const std::string &what, const char *how, int err, const char *text) {
  std::lock_guard<std::mutex> lock(g_out_mutex);
  std::fprintf(stderr, "dolv_xfer: %s %s: %s (error %d)\n", what.c_str(), how, text, err);
}

const char *EventText(int event) {
  switch (event) {
    case DOLV_EVENT_COMPLETED: return "completed";
    case DOLV_EVENT_FAILED: return "failed";
    default: return "none";
  }
}

DolvStat TransferStats(DolvHandle h) {
  DolvStat st{};
  if (dolv_getOpt(h, DOLV_OPT_STAT, &st, sizeof st) != 0) st = DolvStat{};
  return st;
}

// Follows a transfer's own statistics while it runs, every kWatchPeriodMs on
// a thread of its own, and tells the rate of its data: the traffic between
// the first sample that saw any and the last one that saw it grow, over the
// time between those samples (what came before the first sample is left out
// on both sides, so the figure is not bent by the handshake or the end).
class TrafficWatch {
 public:
  explicit TrafficWatch(DolvHandle h) : thread_([this, h] { Run(h); }) {}
  ~TrafficWatch() { Stop(); }
  TrafficWatch(const TrafficWatch &) = delete;
  TrafficWatch &operator=(const TrafficWatch &) = delete;

  // Ends the watch before the handle goes.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // "data_seconds" and "data_bps" (traffic bits per second); null when fewer
  // than two samples saw traffic.
  void Report(Json &j) {
    Stop();
    const double secs = std::chrono::duration<double>(last_at_ - first_at_).count();
    const bool known = last_ > first_ && secs > 0;
    j["data_seconds"] = known ? Json(secs) : Json(nullptr);
    j["data_bps"] = known ? Json(double(last_ - first_) * 8.0 / secs) : Json(nullptr);
  }

 private:
  static constexpr int kWatchPeriodMs = 20;

  void Run(DolvHandle h) {
    long long seen = 0;
    while (!stop_) {
      const long long traffic = static_cast<long long>(TransferStats(h).totalTraffic);
      const Clock::time_point now = Clock::now();
      if (traffic > 0 && first_ == 0) {
        first_ = last_ = traffic;
        first_at_ = last_at_ = now;
      } else if (traffic > seen && first_ != 0) {
        last_ = traffic;
        last_at_ = now;
      }
      seen = traffic;
      std::this_thread::sleep_for(std::chrono::milliseconds(kWatchPeriodMs));
    }
  }

  std::atomic<bool> stop_{false};
  long long first_ = 0, last_ = 0;  // the watch thread's until Stop
  Clock::time_point first_at_{}, last_at_{};
  std::thread thread_;
};

// Peer check of the server: the token must be the engine's token of the
// requested name. Only the name and the outcome are logged.
int CheckToken(DolvHandle transfer, const char *token, int len) {
  char name[257] = {};
  if (dolv_getName(transfer, name, 256) != 0 || name[0] == '\0') {
    std::fprintf(stderr, "auth: refused a peer whose name cannot be read\n");
    return DOLV_ERR_INVALID_DATA;
  }
  char want[kTokenLen + 1] = {};
  bool ok = dolv_gen_auth(name, want) == 0 && token != nullptr && len == kTokenLen &&
            CRYPTO_memcmp(token, want, kTokenLen) == 0;
  std::fprintf(stderr, "auth %s: %s\n", name, ok ? "accepted" : "refused");
  return ok ? 0 : DOLV_ERR_INVALID_DATA;
}

// Dotted IPv4 text for a host name or address; the resolver's reason when
// it has none.
std::expected<std::string, std::string> Resolve(const std::string &host) {
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) return host;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo *res = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    return std::unexpected("the host name " + utils::log::Quoted(host) +
                           " does not resolve to an IPv4 address (" +
                           (rc != 0 ? gai_strerror(rc) : "no address") + ")");
  }
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(res);
  return text;
}

struct StorageDeleter {
  void operator()(IOUtilOps *ops) const { std_storage_free(ops); }
};
using StoragePtr = std::unique_ptr<IOUtilOps, StorageDeleter>;

StoragePtr StandardStorage(const std::string &dir) {
  StdStorageInfo info{};
  if (dir.size() >= sizeof info.path) return nullptr;
  std::snprintf(info.path, sizeof info.path, "%s", dir.c_str());
  return StoragePtr(std_storage_new(&info));
}

int Fail(const std::string &what) {
  std::fprintf(stderr, "dolv_xfer: %s\n", what.c_str());
  return 2;
}

// A set-up step the engine refused, in words.
int Fail(const std::string &what, int err) {
  return Fail(what + ": " + ErrorText(err) + " (error " + std::to_string(err) + ")");
}

// ---- serve ---------------------------------------------------------------

struct Transfer {
  DolvHandle handle = nullptr;
  std::thread waiter;
  std::atomic<bool> done{false};
};

// serve's storage, through a failure record: a transfer or refusal that its
// storage failed names the path and the system's reason. Set before the
// server listens, read by the backends' threads.
const IOUtilOps *g_serve_storage = nullptr;

// The sentence of a failure of a transfer of name that serve ran or refused.
std::string ServeErrorText(DolvHandle transfer, const char *name, int err) {
  if (err == DOLV_ERR_STORAGE) {
    if (const auto local = TakeStorageFailure(g_serve_storage, name)) return LocalFailureText(*local);
  }
  int send_errno = 0;
  if (err == DOLV_ERR_SOCKET && transfer != nullptr &&
      dolv_getOpt(transfer, DOLV_OPT_SEND_ERRNO, &send_errno, sizeof send_errno) == 0 &&
      send_errno != 0)
    return SendFailureText(send_errno);
  return ErrorText(err);
}

void WatchTransfer(Transfer *t, std::atomic<long> *ended) {
  Clock::time_point start = Clock::now();
  char name[257] = {};
  dolv_getName(t->handle, name, 256);
  TrafficWatch watch(t->handle);
  int event = dolv_wait(t->handle);
  double secs = Seconds(start);
  DolvStat st = TransferStats(t->handle);
  int err = dolv_getLastError(t->handle);
  if (event == DOLV_EVENT_COMPLETED) err = 0;
  const std::string text = err != 0 ? ServeErrorText(t->handle, name, err) : "";
  Json j;
  j["name"] = name;
  j["event"] = EventText(event);
  SetError(j, err, text.c_str());
  j["bytes"] = static_cast<long long>(st.totalBytes);
  j["seconds"] = secs;
  j["traffic"] = static_cast<long long>(st.totalTraffic);
  j["payload"] = static_cast<long long>(st.totalPayload);
  watch.Report(j);
  PrintLine(j);
  if (err != 0) SayFailed("transfer of " + utils::log::Quoted(name), "failed", err, text.c_str());
  dolv_close(t->handle);
  ++*ended;
  t->done = true;
}

// Transfers that ended (completed, failed or refused): what --count counts.
std::atomic<long> g_ended{0};

// A transfer the engine refused at its handshake: no handle is accepted for
// it, so its line is printed here, on the backend's thread.
void OnRefused(const char *name, int peer_sends, int err) {
  const std::string text = ServeErrorText(nullptr, name, err);
  Json j;
  j["name"] = name;
  j["event"] = "refused";
  j["direction"] = peer_sends ? "put" : "get";
  SetError(j, err, text.c_str());
  PrintLine(j);
  SayFailed((peer_sends ? "put of " : "get of ") + utils::log::Quoted(name), "refused", err, text.c_str());
  ++g_ended;
}

// Why dir cannot be served: it must be a folder this process can write in.
std::string DirProblem(const std::string &dir) {
  struct stat st{};
  if (stat(dir.c_str(), &st) != 0) return std::string(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return "not a folder";
  if (access(dir.c_str(), W_OK | X_OK) != 0) return "not writable (" + std::string(std::strerror(errno)) + ")";
  return "";
}

int Serve(const Options &o) {
  if (const std::string why = DirProblem(o.dir); !why.empty())
    return Fail("cannot serve --dir " + utils::log::Quoted(o.dir) + ": " + why);
  const auto addr = Resolve(o.addr);
  if (!addr) return Fail("cannot listen: " + addr.error());
  StoragePtr storage = StandardStorage(o.dir);
  if (!storage) return Fail("cannot make a storage for " + o.dir);
  std::unique_ptr<IOUtilOps, void (*)(IOUtilOps *)> failures(FailureStorageNew(*storage, o.dir),
                                                             FailureStorageFree);
  if (!failures) return Fail("cannot make a storage for " + o.dir);
  g_serve_storage = failures.get();
  DolvHandle srv = dolv_open(DOLV_ROLE_SERVER, o.backend);
  if (srv == nullptr) return Fail("cannot open an engine server of backend " + std::to_string(o.backend));
  int rc = dolv_setCallbacks(srv, failures.get());
  if (rc == 0) rc = dolv_setOpt(srv, DOLV_OPT_ENCRYPT_TYPE, &o.encrypt, sizeof o.encrypt);
  if (rc == 0 && o.rate_bps > 0) rc = dolv_setOpt(srv, DOLV_OPT_MAX_BITRATE, &o.rate_bps, sizeof o.rate_bps);
  if (rc == 0 && o.max_connections > 0)
    rc = dolv_setOpt(srv, DOLV_OPT_MAX_CONNECTIONS, &o.max_connections, sizeof o.max_connections);
  if (rc == 0 && o.max_per_address > 0) {
    rc = dolv_setOpt(srv, DOLV_OPT_MAX_CONNECTIONS_PER_ADDRESS, &o.max_per_address,
                     sizeof o.max_per_address);
  }
  if (rc == 0) {
    rc = dolv_setOpt(srv, DOLV_OPT_AUTH_CALLBACK, reinterpret_cast<const void *>(&CheckToken),
                     sizeof(void *));
  }
  if (rc == 0) {
    rc = dolv_setOpt(srv, DOLV_OPT_REFUSAL_CALLBACK, reinterpret_cast<const void *>(&OnRefused),
                     sizeof(void *));
  }
  if (rc == 0) rc = dolv_bind(srv, addr->c_str(), static_cast<uint16_t>(o.port));
  if (rc == 0) rc = dolv_listen(srv, o.limit);
  if (rc != 0) {
    dolv_close(srv);
    return Fail("cannot serve on port " + std::to_string(o.port), rc);
  }

  std::list<Transfer> transfers;
  while (!g_stop && (o.count == 0 || g_ended < o.count)) {
    DolvHandle h = dolv_accept(srv, kAcceptTimeoutUs);
    for (auto it = transfers.begin(); it != transfers.end();) {
      if (it->done) {
        it->waiter.join();
        it = transfers.erase(it);
      } else {
        ++it;
      }
    }
    if (h == nullptr) continue;
    Transfer &t = transfers.emplace_back();
    t.handle = h;
    t.waiter = std::thread(WatchTransfer, &t, &g_ended);
  }
  for (Transfer &t : transfers) {
    if (!t.done) dolv_stopPutFile(t.handle);
  }
  for (Transfer &t : transfers) t.waiter.join();
  dolv_close(srv);
  return g_stop != 0 ? 128 + g_stop : 0;
}

// ---- put / get -----------------------------------------------------------

// Passes a stop request (SIGINT, SIGTERM) on to the engine while a client's
// transfer call runs. The handler only records the signal; this thread asks
// the engine to stop, and asks again every period until the call returns, so
// a request that came before the transfer began is not lost.
class StopOnSignal {
 public:
  explicit StopOnSignal(DolvHandle h) : thread_([this, h] { Run(h); }) {}
  ~StopOnSignal() {
    done_ = true;
    thread_.join();
  }
  StopOnSignal(const StopOnSignal &) = delete;
  StopOnSignal &operator=(const StopOnSignal &) = delete;

 private:
  static constexpr int kPeriodMs = 20;

  void Run(DolvHandle h) {
    while (!done_) {
      if (g_stop != 0) dolv_stopPutFile(h);
      std::this_thread::sleep_for(std::chrono::milliseconds(kPeriodMs));
    }
  }

  std::atomic<bool> done_{false};
  std::thread thread_;
};

int RunClient(const Options &o) {
  const bool put = o.command == Command::kPut;
  std::string dir = o.dir;
  std::string real_name = o.name;
  if (put) {
    size_t slash = o.file.find_last_of('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : o.file.substr(0, slash));
    real_name = slash == std::string::npos ? o.file : o.file.substr(slash + 1);
  }
  StoragePtr storage = StandardStorage(dir);
  if (!storage) return Fail("cannot make a storage for " + dir);
  // Every call goes through the failure record, so that a local failure
  // names its file and the system's reason.
  std::unique_ptr<IOUtilOps, void (*)(IOUtilOps *)> failures(FailureStorageNew(*storage, dir),
                                                             FailureStorageFree);
  if (!failures) return Fail("cannot make a storage for " + dir);
  IOUtilOps *ops = failures.get();
  std::unique_ptr<IOUtilOps, void (*)(IOUtilOps *)> alias(nullptr, AliasStorageFree);
  if (real_name != o.name) {
    alias.reset(AliasStorageNew(*failures, o.name, real_name));
    if (!alias) return Fail("cannot make a storage alias");
    ops = alias.get();
  }

  DolvHandle h = dolv_open(DOLV_ROLE_CLIENT, o.backend);
  if (h == nullptr) return Fail("cannot open an engine client");
  DolvAuthBlob blob{};
  char token[kTokenLen + 1] = {};
  dolv_gen_auth(o.name.c_str(), token);
  std::memcpy(blob.data, token, kTokenLen);
  blob.len = kTokenLen;
  int rc = dolv_setCallbacks(h, ops);
  if (rc == 0) rc = dolv_setOpt(h, DOLV_OPT_ENCRYPT_TYPE, &o.encrypt, sizeof o.encrypt);
  if (rc == 0 && o.rate_bps > 0) rc = dolv_setOpt(h, DOLV_OPT_MAX_BITRATE, &o.rate_bps, sizeof o.rate_bps);
  // The largest block that fits a 1376-byte IP datagram: per-datagram
  // headers cost 4.6% of the link instead of 6% with the default block, and
  // the benchmarks' UDP reference uses the same datagram size.
  // (The websocket backend takes its block from the MTU both ends agree on.)
  const int block_size = kBlockSize;
  if (rc == 0 && o.backend == DOLV_BACKEND_VANQ)
    rc = dolv_setOpt(h, DOLV_OPT_BLOCK_SIZE, &block_size, sizeof block_size);
  if (rc == 0) rc = dolv_setOpt(h, DOLV_OPT_AUTH, &blob, sizeof blob);
  if (rc != 0) {
    dolv_close(h);
    return Fail("cannot set up the client", rc);
  }

  const auto host = Resolve(o.host);
  if (!host) {
    // Nothing was sent: the one line says why, as a failure would.
    Json j;
    j["event"] = "failed";
    SetError(j, DOLV_ERR_INVALID_ARG, host.error().c_str());
    PrintLine(j);
    SayFailed(put ? "put" : "get", "failed", DOLV_ERR_INVALID_ARG, host.error().c_str());
    dolv_close(h);
    return 1;
  }
  Clock::time_point start = Clock::now();
  TrafficWatch watch(h);
  {
    StopOnSignal stopper(h);
    if (g_stop == 0) {
      rc = put ? dolv_putFile(h, host->c_str(), static_cast<uint16_t>(o.port), o.name.c_str(), 0, 0)
               : dolv_getFile(h, host->c_str(), static_cast<uint16_t>(o.port), o.name.c_str());
    } else {
      rc = DOLV_ERR_STOPPED;
    }
  }
  double secs = Seconds(start);
  // Success is what the engine proved: a 0 result and the transfer's own
  // completion event (the peer confirmed every byte, or every byte is here).
  const int event = rc == 0 ? dolv_wait(h) : DOLV_EVENT_FAILED;
  if (rc == 0 && event != DOLV_EVENT_COMPLETED) {
    rc = dolv_getLastError(h);
    if (rc == 0) rc = DOLV_ERR_RESET;
  }
  // A transfer that completed as the signal came is a completed one. One that
  // did not was stopped here, whatever the backend made of the stop.
  const int sig = rc != 0 ? g_stop : 0;
  if (sig != 0) rc = DOLV_ERR_STOPPED;
  DolvStat st = TransferStats(h);
  // What this run moved; the rest of the bytes held were there before it.
  const long long moved = std::max<long long>(st.totalPayload, 0);
  const long long resumed = std::max<long long>(st.totalBytes - moved, 0);
  // A put whose own file cannot be read fails before the server is asked.
  const auto unreadable = put && rc == DOLV_ERR_NOT_FOUND ? ReadProblem(failures.get(), real_name)
                                                          : std::nullopt;
  int send_errno = 0;
  if ((rc == DOLV_ERR_NO_ANSWER || rc == DOLV_ERR_SOCKET) &&
      dolv_getOpt(h, DOLV_OPT_SEND_ERRNO, &send_errno, sizeof send_errno) != 0)
    send_errno = 0;
  std::string text = ClientErrorText(rc, put, o.backend, unreadable.has_value());
  if (rc == DOLV_ERR_NO_ANSWER) {
    text = send_errno != 0 ? HandshakeNotSentText(o.host, o.port, send_errno)
                           : NoAnswerText(o.host, o.port, secs);
  } else if (rc == DOLV_ERR_SOCKET && send_errno != 0) {
    text = SendFailureText(send_errno);
  } else if (unreadable) {
    text = LocalFailureText(*unreadable);
  } else if (const auto local = FirstStorageFailure(failures.get());
             local && rc == DOLV_ERR_STORAGE) {
    text = LocalFailureText(*local);
  } else if (local && rc == DOLV_ERR_BUSY) {
    text = LocalBusyText(*local);
  }
  Json j;
  j["event"] =
      sig != 0 ? "interrupted" : EventText(rc == 0 ? DOLV_EVENT_COMPLETED : DOLV_EVENT_FAILED);
  SetError(j, rc, text.c_str());
  j["bytes"] = static_cast<long long>(st.totalBytes);
  j["resumed_from"] = resumed;
  j["seconds"] = secs;
  j["goodput_bps"] = secs > 0 ? static_cast<double>(moved) * 8.0 / secs : 0.0;
  j["traffic"] = static_cast<long long>(st.totalTraffic);
  j["payload"] = static_cast<long long>(st.totalPayload);
  watch.Report(j);
  PrintLine(j);
  if (rc != 0) SayFailed(put ? "put" : "get", sig != 0 ? "interrupted" : "failed", rc, text.c_str());
  dolv_close(h);
  if (sig != 0) return 128 + sig;
  return rc == 0 ? 0 : 1;
}

}  // namespace
}  // namespace dolv_xfer

int main(int argc, char **argv) {
  auto opts = dolv_xfer::ParseOptions(argc, argv);
  if (!opts) {
    // The usage of the command asked for, when there is one.
    const std::string cmd = argc > 1 ? argv[1] : "";
    auto command = dolv_xfer::Command::kHelp;
    if (cmd == "serve") command = dolv_xfer::Command::kServe;
    if (cmd == "put") command = dolv_xfer::Command::kPut;
    if (cmd == "get") command = dolv_xfer::Command::kGet;
    std::fprintf(stderr, "dolv_xfer: %s\n%s", opts.error().c_str(), dolv_xfer::Usage(command));
    return 2;
  }
  if (opts->help) {
    std::fputs(dolv_xfer::Usage(opts->command), stdout);
    return 0;
  }
  dolv_global_init();
  dolv_setLogLevel(opts->log_level);
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa{};
  sa.sa_handler = dolv_xfer::OnSignal;
  // A client stops at the first signal; the same signal again ends it at once.
  if (opts->command != dolv_xfer::Command::kServe) sa.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  if (opts->command != dolv_xfer::Command::kServe) return dolv_xfer::RunClient(*opts);
  return dolv_xfer::Serve(*opts);
}
