// The binding of tasks to the transfer engine: the pieces that the transfer
// task (Task, task_engine.cc) and the bandwidth test task (DolvTestTask)
// share, the engine's authentication callback and the engine version.
//
// Thread-safety: every function may run on any thread; authorize runs on the
// engine's threads and uses only its arguments.
#ifndef PALUN_NODE_SERVICE_DOLV_BINDING_H
#define PALUN_NODE_SERVICE_DOLV_BINDING_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <utility>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "dolv.h"
#include "node/service/task.h"

namespace node::service {

inline constexpr int kListenLimit = 5;
inline constexpr double kSlowCloseSeconds = 20.0;

// The engine's authentication callback: the peer's token must be the token of
// the name the peer asked for (40 characters, optionally followed by a zero),
// compared in constant time. 0 accepts; -500 for invalid arguments; -482 for
// a wrong token or a name that cannot be learnt. Writes only the name and the
// outcome to standard output.
int authorize(DolvHandle transfer, const char* token, int len);

// The transfer's name: the text up to the first zero, at most 256 bytes; none
// when the engine cannot tell it.
std::optional<std::string> TransferName(DolvHandle h);

// v, or INT_MAX when it is larger (engine options are ints).
int ClampInt(uint64_t v);

// "major.minor.patch" of the engine, asked once.
std::string DolvVersion();

// The engine's shared secrets, each replaceable from the dolv section.
enum class DolvSecret { kSalt, kDerivation, kIv, kDefaultKey };
inline constexpr std::pair<const char*, DolvSecret> kDolvSecretKeys[] = {
    {"secret_salt", DolvSecret::kSalt},
    {"secret_derivation", DolvSecret::kDerivation},
    {"secret_iv", DolvSecret::kIv},
    {"secret_key", DolvSecret::kDefaultKey},
};

// Replaces one secret through the engine's setter (before any transfer). A
// value of the wrong length or characters is refused and changes nothing; the
// error never holds the value.
std::expected<void, Error> SetDolvSecret(DolvSecret which, const std::string& value);

// Sets the engine's log level when it differs from the one last set here.
// The level is an engine-wide setting that running transfers read, so it is
// written only when it really changes (in the node: before the first transfer).
void SetEngineLogLevel(int level);

// Sets the transfer's maximum bit rate; rates beyond the option's 32 bits are
// carried as its largest value. The engine's result.
int SetTransferRate(DolvHandle conn, uint64_t bps);

// dolv_close of a transfer, with a warning when it takes over 20 seconds.
void CloseTransfer(DolvHandle conn, const std::string& who);

// Opens a server of the backend over the storage table and binds it to
// addr:port; configure runs between the open and the bind. None after a
// failure, which has been logged with who.
DolvHandle OpenServer(const std::string& who, int backend, const IOUtilOps* ops,
                      const std::function<void(DolvHandle)>& configure, const std::string& addr, uint16_t port);

enum class AcceptEnd { kStopped, kFailures, kDone };

// Accepts transfers one at a time: before each accept stopped() is asked;
// each accepted transfer goes to handle, whose true ends the loop. A failed
// accept (time-out included) is logged; opt.accept_failures in a row end it,
// counting only accepts that began once armed() was true (the server's
// client cannot come before then, e.g. through a firewall that drops until
// the port's rule is in place).
AcceptEnd AcceptLoop(DolvHandle server, const std::string& who, const TaskOptions& opt,
                     const std::function<bool()>& stopped, const std::function<bool(DolvHandle)>& handle,
                     const std::function<bool()>& armed);

// The wait of a transfer monitor: runs until ended is set under mu. Whenever
// woken it calls signals(lock), which handles pending requests (it may
// release and retake the lock) and returns true when it did something; every
// period it calls tick() without the lock.
void MonitorLoop(std::mutex& mu, std::condition_variable& cv, const bool& ended, std::chrono::milliseconds period,
                 const std::function<bool(std::unique_lock<std::mutex>&)>& signals,
                 const std::function<void()>& tick);

// Runs monitor on a thread of its own while dolv_wait blocks on the
// transfer, then sets ended under mu, wakes cv and joins the monitor, which
// uses the transfer no more. The transfer's end event.
int WaitWithMonitor(DolvHandle conn, const std::string& who, std::mutex& mu, std::condition_variable& cv, bool& ended,
                    const std::function<void()>& monitor);

// The stored size of segment seg_id of file: none when the id does not parse,
// or names no segment of a file that holds data.
std::optional<uint64_t> ExpectedSegmentSize(const std::string& seg_id, const FileInfo& file);

}  // namespace node::service

#endif  // PALUN_NODE_SERVICE_DOLV_BINDING_H
