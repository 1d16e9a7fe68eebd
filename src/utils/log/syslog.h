// Syslog output of the logger and the RFC 3164 client under it.
//
// SyslogClient sends records "<PRI>Mmm dd hh:mm:ss HOSTNAME TAG[PID]: MSG\n" over "udp",
// "tcp" (newline-terminated records on the stream), "unixgram" or "unix"; on unix-domain
// sockets the host name is left out, as local syslog daemons expect. Empty network: the
// host's syslog socket ("/dev/log", then "/var/run/syslog", "/var/run/log", each tried as
// datagram then stream socket). A failed write reconnects once and writes again.
//
// SyslogMux formats "file:line: text\n" and sends it with the message level as severity,
// either at once or through a bounded queue served by one thread of its own.
#ifndef PALUN_UTILS_LOG_SYSLOG_H
#define PALUN_UTILS_LOG_SYSLOG_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "utils/log/log.h"

namespace utils::log {

inline const std::vector<std::string> kLocalSyslogPaths = {"/dev/log", "/var/run/syslog", "/var/run/log"};

// One connection to a syslog service. Thread-safe: writes are serialised by a mutex.
class SyslogClient {
 public:
  // priority: facility * 8 (0..191; the severity bits are ignored). tag: the record tag,
  // the program name when empty. local_paths: the sockets tried when network is empty.
  // Error: the dial failure's text.
  static std::expected<std::unique_ptr<SyslogClient>, std::string> Dial(
      std::string network, std::string raddr, int priority, std::string tag,
      const std::vector<std::string>& local_paths = kLocalSyslogPaths);
  ~SyslogClient();
  SyslogClient(const SyslogClient&) = delete;
  SyslogClient& operator=(const SyslogClient&) = delete;

  // Sends msg with severity (0..7) and the connection's facility; a newline is added when
  // msg lacks one. On failure reconnects once and sends again; error: the failure's text.
  std::expected<void, std::string> Write(int severity, std::string_view msg);

 private:
  SyslogClient(std::string network, std::string raddr, int priority, std::string tag,
               std::vector<std::string> local_paths);
  std::expected<void, std::string> Connect();                            // requires mu_
  std::expected<void, std::string> Send(int pri, std::string_view msg);  // requires mu_

  const std::string network_, raddr_, tag_;
  const int priority_;
  const std::vector<std::string> local_paths_;
  std::string hostname_;
  std::mutex mu_;
  int fd_ = -1;          // guarded by mu_
  bool local_ = false;   // unix-domain connection: no host name in records; guarded by mu_
  bool stream_ = false;  // guarded by mu_
};

// Syslog output of a Logger. Levels 0..7 are sent as severities; other levels are dropped
// without error.
//
// Asynchronous mode: Output puts the message on a queue of bufsize items, waiting while it
// is full (bufsize 0: waiting until the consumer takes the message), and returns true; one
// consumer thread, owned by the mux and joined by its destructor, writes the records in
// queue order. The destructor writes what is still queued first. Flush waits until every
// message handed over so far has been written, at most kFlushLimit.
class SyslogMux final : public Muxer {
 public:
  static constexpr std::chrono::seconds kFlushLimit{5};
  SyslogMux(std::unique_ptr<SyslogClient> client, bool async, int bufsize);
  ~SyslogMux() override;

  bool Output(int level, const std::source_location& where, std::string_view text) override;
  void Flush() override;
  // As Output and Flush, but each wait ends at deadline: false when the message could
  // not be queued in time.
  bool OutputBy(int level, const std::source_location& where, std::string_view text, Deadline deadline) override;
  void FlushBy(Deadline deadline) override;

  // Queue state, for tests that stall the consumer.
  struct QueueState {
    std::size_t queued;   // items waiting in the queue
    int waiting;          // producers blocked in Output
    std::uint64_t taken;  // items the consumer has taken
  };
  QueueState State() const;

 private:
  struct Item {
    int level = 0;
    std::source_location where;  // the logging statement's position
    std::string text;
  };
  bool Write(int level, const std::source_location& where, std::string_view text);
  bool Enqueue(int level, const std::source_location& where, std::string_view text, Deadline deadline);
  void Consume(std::stop_token stop);

  const std::unique_ptr<SyslogClient> client_;
  const bool async_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any to_consumer_;  // an item was queued, or stop
  std::condition_variable to_producers_;     // an item was taken or written
  std::deque<Item> items_;                   // guarded by mu_ (and the counters below)
  std::uint64_t pushed_ = 0, taken_ = 0, written_ = 0;
  int waiting_ = 0;
  std::jthread consumer_;  // last: joined before the members above go away
};

}  // namespace utils::log

#endif  // PALUN_UTILS_LOG_SYSLOG_H
