/*
 * Sends log records to a syslog service. SyslogClient owns one socket, connected to the first
 * local path that answers, to an explicit unix or unixgram address, or to a tcp/udp host. It
 * builds each record in the RFC 3164 layout and reconnects once when a send fails. SyslogMux
 * adapts a client to Muxer: synchronously it writes on the caller's thread, and asynchronously it
 * feeds a bounded queue drained by one jthread. The counters pushed_, taken_ and written_ let a
 * size-0 queue hand an item over directly and let FlushBy wait for everything queued before it.
 */
#include "utils/log/syslog.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <iterator>
#include <utility>

namespace utils::log {

namespace {

constexpr int kSeverityMask = 0x07;
// Facility sits above the three severity bits, so the largest accepted priority is 23*8+7 = 191.
constexpr int kMaxPriority = (23 << 3) | kSeverityMask;  // LOG_LOCAL7 | LOG_DEBUG

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU form may return buf or a static string. Either way the text is copied into the
  // std::string before buf goes out of scope.
  return strerror_r(err, buf, sizeof buf);  // the GNU form returns the text
}

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Connects a new socket of type to the unix-domain address path ("@name": abstract).
// Returns the descriptor, or -1 with errno set.
int ConnectUnix(int type, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must be non-empty and must fit in sun_path together with its terminator. Otherwise
  // EINVAL is set and no socket is made.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    errno = EINVAL;
    return -1;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (path[0] == '@') addr.sun_path[0] = '\0';
  // A filesystem path counts its terminating NUL, which addr{} already zeroed, so "/dev/log" takes
  // offsetof plus 9. An abstract name replaces '@' with NUL and has no terminator in its length.
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '@' ? 0 : 1));
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    // errno is saved across close so the caller sees the connect error.
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Splits "host:port", "[v6]:port" or ":port" (empty host: the local system).
std::expected<std::pair<std::string, std::string>, std::string> SplitHostPort(const std::string& addr) {
  std::string host, port;
  // "[::1]:514" gives host "::1" and port "514". "[::1]" and "[::1]x" fail because ']' must be
  // followed by ':' and something after it.
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return std::unexpected("address " + addr + ": missing port or ']'");
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return std::unexpected("address " + addr + ": missing port in address");
    host = addr.substr(0, colon);
    // The last colon splits the address, so "a:b:514" leaves a colon in the host and is refused,
    // while ":514" yields an empty host.
    if (host.find(':') != std::string::npos)
      return std::unexpected("address " + addr + ": too many colons in address");
    port = addr.substr(colon + 1);
  }
  // "loghost:" splits fine but has no port, so it is refused here.
  if (port.empty()) return std::unexpected("address " + addr + ": missing port in address");
  return std::pair{std::move(host), std::move(port)};
}

// Connects to host:port over tcp* or udp*, trying each resolved address in turn.
std::expected<int, std::string> ConnectInet(const std::string& network, const std::string& raddr) {
  auto hp = SplitHostPort(raddr);
  if (!hp) return std::unexpected(hp.error());
  addrinfo hints{};
  // A trailing 4 or 6 on the network name restricts the address family. Any name starting "tcp"
  // gives a stream socket, everything else a datagram socket.
  hints.ai_family = network.ends_with('4') ? AF_INET : network.ends_with('6') ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = network.starts_with("tcp") ? SOCK_STREAM : SOCK_DGRAM;
  // AI_NUMERICSERV requires the port to be a number; service names are not looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const auto& [host, port] = *hp;
  // An empty host is passed as null, which without AI_PASSIVE makes getaddrinfo return the
  // loopback addresses.
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return std::unexpected(std::string("lookup ") + raddr + ": " + ::gai_strerror(rc));
  }
  // This value is reported only if the loop records no errno of its own.
  int err = EADDRNOTAVAIL;
  int fd = -1;
  // The loop stops at the first address that connects. On failure the last recorded errno becomes
  // the message.
  for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(res);
  if (fd < 0) return std::unexpected(ErrnoText(err));
  return fd;
}

// RFC 3164 time stamp, local time: "Mmm dd hh:mm:ss" with the day padded by a blank.
void AppendStamp(std::string& out) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // The day is right-aligned in two columns, so day 5 prints as " 5". The month name comes from
  // tm_mon, which localtime_r keeps in 0..11.
  fmt::format_to(std::back_inserter(out), "{} {:>2} {:02}:{:02}:{:02}", kMonths[tm.tm_mon], tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

SyslogClient::SyslogClient(std::string network, std::string raddr, int priority, std::string tag,
                           std::vector<std::string> local_paths)
    : network_(std::move(network)),
      raddr_(std::move(raddr)),
      tag_(std::move(tag)),
      priority_(priority),
      local_paths_(std::move(local_paths)) {
  char host[HOST_NAME_MAX + 1] = {};
  // The size passed leaves the last byte of the zeroed buffer untouched, so a truncated name is
  // still terminated.
  if (::gethostname(host, sizeof host - 1) == 0) hostname_ = host;
  if (hostname_.empty()) hostname_ = "localhost";
}

SyslogClient::~SyslogClient() { CloseFd(fd_); }

std::expected<std::unique_ptr<SyslogClient>, std::string> SyslogClient::Dial(
    std::string network, std::string raddr, int priority, std::string tag,
    const std::vector<std::string>& local_paths) {
  // Checked before any socket is made, so a bad priority never reaches Connect.
  if (priority < 0 || priority > kMaxPriority) {
    return std::unexpected(fmt::format("syslog: invalid priority {}", priority));
  }
  // An empty tag becomes the program's short invocation name.
  if (tag.empty()) tag = program_invocation_short_name;
  std::unique_ptr<SyslogClient> c(
      new SyslogClient(std::move(network), std::move(raddr), priority, std::move(tag), local_paths));
  // Connect runs under mu_, as it does when Write calls it.
  std::lock_guard lock(c->mu_);
  if (auto r = c->Connect(); !r) return std::unexpected(r.error());
  return c;
}

std::expected<void, std::string> SyslogClient::Connect() {
  // Any previous descriptor is closed first, so a reconnect from Write does not leak one.
  CloseFd(fd_);
  fd_ = -1;
  if (network_.empty()) {
    // The host's own syslog socket: whichever path and socket type answers first.
    for (const auto& path : local_paths_) {
      // For each path, datagram is tried before stream. The first success sets local_, so Send
      // then omits the host name.
      for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        fd_ = ConnectUnix(type, path);
        if (fd_ >= 0) {
          local_ = true;
          stream_ = type == SOCK_STREAM;
          return {};
        }
      }
    }
    std::string paths;
    // The error names every path tried, separated by ", ".
    for (const auto& path : local_paths_) paths += (paths.empty() ? "" : ", ") + path;
    return std::unexpected("Unix syslog delivery error: no syslog socket at " + paths);
  }
  if (network_ == "unixgram" || network_ == "unix") {
    int type = network_ == "unix" ? SOCK_STREAM : SOCK_DGRAM;
    fd_ = ConnectUnix(type, raddr_);
    if (fd_ < 0) return std::unexpected(fmt::format("dial {} {}: {}", network_, raddr_, ErrnoText(errno)));
    local_ = true;
    stream_ = type == SOCK_STREAM;
    return {};
  }
  static constexpr std::string_view kInet[] = {"tcp", "tcp4", "tcp6", "udp", "udp4", "udp6"};
  // Unknown network names are refused before any lookup happens.
  if (std::find(std::begin(kInet), std::end(kInet), network_) == std::end(kInet)) {
    return std::unexpected(fmt::format("dial {} {}: unknown network {}", network_, raddr_, network_));
  }
  auto fd = ConnectInet(network_, raddr_);
  if (!fd) return std::unexpected(fmt::format("dial {} {}: {}", network_, raddr_, fd.error()));
  fd_ = *fd;
  local_ = false;
  stream_ = network_.starts_with("tcp");
  return {};
}

std::expected<void, std::string> SyslogClient::Send(int pri, std::string_view msg) {
  std::string record;
  auto out = std::back_inserter(record);
  fmt::format_to(out, "<{}>", pri);
  AppendStamp(record);
  // Local daemons take the host name from the host itself.
  if (local_) {
    // A record reads "<pri>stamp tag[pid]: msg". The remote form inserts hostname_ after the
    // stamp.
    fmt::format_to(out, " {}[{}]: {}", tag_, ::getpid(), msg);
  } else {
    fmt::format_to(out, " {} {}[{}]: {}", hostname_, tag_, ::getpid(), msg);
  }
  // The record always ends in exactly one newline, whether or not msg had one.
  if (msg.empty() || msg.back() != '\n') record.push_back('\n');

  std::string_view rest = record;
  while (!rest.empty()) {
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE.
    ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format(
          "write {}: {}", network_.empty() ? "local syslog" : network_ + " " + raddr_, ErrnoText(errno)));
    }
    if (!stream_) break;  // a datagram goes whole or not at all
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> SyslogClient::Write(int severity, std::string_view msg) {
  // Facility bits come from priority_ and severity from the level. For example, priority_ 30 with
  // severity 4 gives (30 & ~7) | 4 = 28.
  int pri = (priority_ & ~kSeverityMask) | (severity & kSeverityMask);
  std::lock_guard lock(mu_);
  if (fd_ >= 0) {
    if (Send(pri, msg)) return {};
  }
  // After a failed send, or with no socket left by an earlier failure, one reconnect and one more
  // send are tried. The first send's error is discarded.
  if (auto r = Connect(); !r) return r;
  return Send(pri, msg);
}

SyslogMux::SyslogMux(std::unique_ptr<SyslogClient> client, bool async, int bufsize)
    : client_(std::move(client)),
      async_(async),
      capacity_(bufsize > 0 ? static_cast<std::size_t>(bufsize) : 0) {
  // The consumer thread exists only in async mode; Consume and FlushBy rely on it to advance
  // taken_ and written_.
  if (async_) consumer_ = std::jthread([this](std::stop_token stop) { Consume(stop); });
}

SyslogMux::~SyslogMux() {
  // Stop and join run in the destructor body, before any member the thread uses is destroyed.
  // Consume writes out what is still queued first.
  if (consumer_.joinable()) {
    consumer_.request_stop();
    consumer_.join();
  }
}

bool SyslogMux::Write(int level, const std::source_location& where, std::string_view text) {
  std::string record;
  detail::AppendShortPosition(record, where);
  record.append(text);
  if (text.empty() || text.back() != '\n') record.push_back('\n');
  // A level outside 0..7 is not sent, but it still counts as success.
  if (level < kEmerg || level > kDebug) return true;  // no syslog severity: dropped
  return client_->Write(level, record).has_value();
}

bool SyslogMux::Output(int level, const std::source_location& where, std::string_view text) {
  // Deadline::max() makes an asynchronous Output wait as long as the queue stays full.
  return OutputBy(level, where, text, Deadline::max());
}

bool SyslogMux::OutputBy(int level, const std::source_location& where, std::string_view text,
                         Deadline deadline) {
  if (!async_) return Write(level, where, text);
  return Enqueue(level, where, text, deadline);
}

bool SyslogMux::Enqueue(int level, const std::source_location& where, std::string_view text,
                        Deadline deadline) {
  std::unique_lock lock(mu_);
  // Deadline::max() waits for ever; wait_until with it would overflow the clock.
  auto wait = [&](auto ready) {
    if (deadline == Deadline::max()) {
      to_producers_.wait(lock, ready);
      return true;
    }
    return to_producers_.wait_until(lock, deadline, ready);
  };
  // A queue of size 0 still holds the one item on offer until the consumer takes it.
  const std::size_t room = capacity_ > 0 ? capacity_ : 1;
  if (items_.size() >= room) {
    ++waiting_;
    const bool ok = wait([&] { return items_.size() < room; });
    --waiting_;
    // When the deadline passes with the queue still full, the message is dropped and false is
    // returned.
    if (!ok) return false;
  }
  items_.push_back(Item{level, where, std::string(text)});
  // Items are numbered in push order and taken in the same order, so taken_ >= id means this item
  // has been taken. If this push makes pushed_ 5, the wait ends when taken_ reaches 5.
  const std::uint64_t id = ++pushed_;
  to_consumer_.notify_one();
  if (capacity_ == 0) {
    ++waiting_;
    // Waits until the consumer has taken the item, not until it is written. If the deadline passes
    // first, the item stays queued and true is still returned.
    wait([&] { return taken_ >= id; });
    --waiting_;
  }
  return true;
}

void SyslogMux::Consume(std::stop_token stop) {
  for (;;) {
    Item item;
    {
      std::unique_lock lock(mu_);
      // On stop, what is still queued is written before the thread ends.
      if (!to_consumer_.wait(lock, stop, [&] { return !items_.empty(); })) return;
      item = std::move(items_.front());
      items_.pop_front();
      // taken_ rises under the lock together with the pop, which keeps the ordering Enqueue relies
      // on.
      ++taken_;
    }
    // Wakes producers waiting for room or for their hand-over. notify_all is used because flush
    // waiters share to_producers_.
    to_producers_.notify_all();
    // Write runs outside mu_, so producers can queue while a slow service holds up the write.
    Write(item.level, item.where, item.text);  // errors are dropped, as for every output
    {
      std::lock_guard lock(mu_);
      ++written_;
    }
    // Wakes FlushBy, whose condition depends on written_.
    to_producers_.notify_all();
  }
}

// Even a plain Flush is bounded, by kFlushLimit.
void SyslogMux::Flush() { FlushBy(std::chrono::steady_clock::now() + kFlushLimit); }

void SyslogMux::FlushBy(Deadline deadline) {
  if (!async_) return;
  std::unique_lock lock(mu_);
  // Only items pushed before the call are awaited. With pushed_ 10 and written_ 7, the wait lasts
  // until three more are written or the deadline passes.
  const std::uint64_t target = pushed_;
  // Bounded: a stalled syslog service must not keep a fatal error from ending the process.
  to_producers_.wait_until(lock, deadline, [&] { return written_ >= target; });
}

SyslogMux::QueueState SyslogMux::State() const {
  std::lock_guard lock(mu_);
  // A snapshot under mu_, possibly stale as soon as the lock is released.
  return QueueState{items_.size(), waiting_, taken_};
}

std::shared_ptr<Muxer> NewSyslogMux(std::string network, std::string raddr, int priority, std::string tag,
                                    bool async, int bufsize) {
  auto client = SyslogClient::Dial(std::move(network), std::move(raddr), priority, std::move(tag));
  if (!client) {
    // Straight to standard error: the logger being set up may be the only other way out.
    std::string text = client.error() + "\n";
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    // A null result is skipped by the Logger constructor and by AddMuxer, so a failed syslog setup
    // leaves the other outputs working.
    return nullptr;
  }
  return std::make_shared<SyslogMux>(std::move(*client), async, bufsize);
}

}  // namespace utils::log
