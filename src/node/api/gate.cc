#include "node/api/gate.h"

#include <malloc.h>
#include <netdb.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "utils/log/log.h"

namespace node::api {
namespace {

using Clock = std::chrono::steady_clock;

// Requests one connection carries before it is closed, as the router's own
// keep-alive default.
constexpr int kRequestsPerConnection = 5;
constexpr std::size_t kReadSize = 64u << 10;
// What the connection limits did is logged at most once per interval, in
// total: a line at the first event, then one with the counts of the interval.
constexpr auto kNoteInterval = std::chrono::seconds(10);

// Appends to a connection's buffer, its capacity never past cap (which
// size() + n does not pass): the string's own growth doubles, which would let
// a buffer hold up to twice what a request may.
void AppendCapped(std::string& buf, const char* p, std::size_t n, std::size_t cap) {
  if (buf.size() + n > buf.capacity()) {
    // A fresh string reserves exactly what it is asked for.
    std::string grown;
    grown.reserve(std::min(cap, std::max(buf.size() + n, 2 * buf.capacity())));
    grown.append(buf);
    buf.swap(grown);
  }
  buf.append(p, n);
}

// Sends what the socket takes at once; for the gate's own short replies.
void SendNow(int fd, std::string_view s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL | MSG_DONTWAIT); }

// Reads and drops what has arrived, so that closing sends an orderly end
// after the gate's reply rather than a reset that may overtake it. True when
// anything had.
bool DropPending(int fd) {
  char sink[kReadSize];
  int i = 0;
  for (; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  return i > 0;
}

struct Endpoint {
  std::string ip;
  int port = 0;
};

Endpoint Name(int fd, bool peer) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  Endpoint e;
  if (rc != 0) return e;
  char host[NI_MAXHOST] = {};
  char serv[NI_MAXSERV] = {};
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    e.ip = host;
    e.port = std::atoi(serv);
  }
  return e;
}

// One client connection and the request it is sending.
struct Conn {
  int fd = -1;
  Endpoint remote, local;
  std::string buf;  // from the start of the current request
  std::optional<RequestFraming> framing;
  Clock::time_point since;     // the gate began to wait for the request (or the end of a drain)
  Clock::time_point deadline;  // since + the request limit
  int requests_left = kRequestsPerConnection;
  std::size_t request_length = 0;  // once whole (or cut)
  bool cut = false;                // the request was cut: the connection closes after it
  bool close_after = false;        // the connection closes after this request
  bool whole = false;              // held with a whole request, waiting for a worker (not read meanwhile)
  bool refused = false;            // the framing refused the request: the gate answers it
  bool continue_sent = false;
  bool draining = false;  // answered and half-closed: what still comes is read and dropped
  bool gone = false;      // reset before a worker took the request: closed unserved
};

// Whether a reply can no longer reach the client: its connection was reset
// (or has failed otherwise), which poll tells as an error or a hang-up with
// nothing written by us. An end of stream is no such thing: a client that has
// only shut its sending side (a half-close) is still reading, and one that
// closed fully looks the same until a reply is written. A request that waited
// for a worker is dropped unrun when this holds: its reply would reach nobody,
// and whatever it would start (a task holding a port) would serve nobody
// either.
bool Unanswerable(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

// Lines about events of a few kinds, at most one per interval: a line at the
// first event, then one with the counts of the interval.
template <std::size_t N>
struct Throttle {
  Clock::time_point at;         // of the last line
  std::array<int, N> counts{};  // by kind, since

  // Whether a line may be written for an event of kind what now; if not, it
  // is counted into the interval's line.
  bool May(std::size_t what, Clock::time_point now) {
    if (at != Clock::time_point{} && now - at < kNoteInterval) {
      ++counts[what];
      return false;
    }
    at = now;
    return true;
  }
  bool Counted() const {
    return std::any_of(counts.begin(), counts.end(), [](int n) { return n > 0; });
  }
  // When the line of the counts is due; max when nothing is counted.
  Clock::time_point Due() const { return Counted() ? at + kNoteInterval : Clock::time_point::max(); }
  // The counts, when their line is due at now; counting starts again.
  std::optional<std::array<int, N>> Take(Clock::time_point now) {
    if (now < Due()) return std::nullopt;
    const auto out = counts;
    *this = {now, {}};
    return out;
  }
};

// The router's view of one buffered request: reads end where the request
// ends; writes go to the socket, all of the reply within the limit from its
// first byte, so a client that reads nothing holds a worker no longer.
class BufferedRequest final : public httplib::Stream {
 public:
  BufferedRequest(const Conn& c, std::chrono::milliseconds write_limit)
      : c_(c), end_(c.request_length), write_limit_(write_limit) {}

  bool is_readable() const override { return pos_ < end_; }
  bool is_writable() const override {
    pollfd p{c_.fd, POLLOUT, 0};
    return ::poll(&p, 1, Left()) > 0 && (p.revents & POLLOUT) != 0;
  }
  ssize_t read(char* ptr, size_t size) override {
    const std::size_t n = std::min(size, end_ - pos_);
    std::copy_n(c_.buf.data() + pos_, n, ptr);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    Start();
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::send(c_.fd, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const int left = Left();
        if (left <= 0) return -1;
        pollfd p{c_.fd, POLLOUT, 0};
        (void)::poll(&p, 1, left);
        continue;
      }
      return -1;
    }
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.remote.ip;
    port = c_.remote.port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.local.ip;
    port = c_.local.port;
  }
  socket_t socket() const override { return c_.fd; }

 private:
  // The reply's time starts with its first write.
  void Start() const {
    if (!deadline_) deadline_ = Clock::now() + write_limit_;
  }
  // Milliseconds left of the reply's time.
  int Left() const {
    Start();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
  }

  const Conn& c_;
  const std::size_t end_;
  std::size_t pos_ = 0;
  const std::chrono::milliseconds write_limit_;
  mutable std::optional<Clock::time_point> deadline_;
};

}  // namespace

// Threads: the gate thread owns `held` (connections waiting for a request or
// draining, in the epoll set, and those whose whole request waits for a
// worker, out of it), `open` and what is being served; the workers own a
// connection between taking it from `ready` and giving it back through
// `returned`. `ready` holds at most one request per free worker: the gate
// chooses which waiting request a worker takes next.
struct RequestGate::Impl {
  Impl(GateOptions o, Handler h) : options(o), handler(std::move(h)) {
    epoll = ::epoll_create1(EPOLL_CLOEXEC);
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &ev);
    gate_thread = std::thread([this] { Run(); });
    for (int i = 0; i < std::max(options.workers, 1); ++i) workers.emplace_back([this] { Work(); });
  }

  ~Impl() {
    Stop();
    ::close(epoll);
    ::close(wake);
  }

  void Wake() {
    const uint64_t one = 1;
    (void)::write(wake, &one, sizeof one);
  }

  void Add(int fd) {
    {
      std::lock_guard lock(mu);
      if (!stopping) {
        accepted.push_back(fd);
        fd = -1;
      }
    }
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    Wake();
  }

  void Stop() {
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      stopping = true;
    }
    work_cv.notify_all();
    Wake();
    if (gate_thread.joinable()) gate_thread.join();
    for (auto& w : workers) w.join();
    std::lock_guard lock(mu);
    for (int fd : accepted) ::close(fd);
    for (auto& c : ready) ::close(c->fd);
    for (auto& c : returned) ::close(c->fd);
    accepted.clear();
    ready.clear();
    returned.clear();
  }

  // --- gate thread ---

  void Run() {
    std::vector<epoll_event> events(64);
    for (;;) {
      if (!TakeInbox()) break;
      const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), NextTimeout());
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        if (fd == wake) {
          uint64_t count = 0;
          (void)::read(wake, &count, sizeof count);
          continue;
        }
        if (auto it = held.find(fd); it != held.end()) OnReadable(it->second);
      }
      Expire();
      Schedule();
      TrimWhenIdle();
    }
    for (auto& [fd, c] : held) ::close(fd);
    held.clear();
  }

  // The allocator keeps what a load of requests freed (their buffers, the
  // router's copies) in the arenas of the threads that freed it; once no
  // request is held or served, it goes back to the system.
  void TrimWhenIdle() {
    if (busy > 0) {
      trim_pending = true;
      return;
    }
    if (!trim_pending) return;
    for (const auto& [fd, c] : held) {
      if (c->whole || !c->buf.empty()) return;
    }
    trim_pending = false;
    malloc_trim(0);
  }

  // New and returned connections; false once stopping.
  bool TakeInbox() {
    std::vector<int> fds;
    std::vector<std::unique_ptr<Conn>> back;
    {
      std::lock_guard lock(mu);
      if (stopping) return false;
      fds.swap(accepted);
      back.swap(returned);
    }
    for (auto& c : back) {
      Served(c->remote.ip);
      if (c->gone) {
        ::close(c->fd);
        Release(c->remote.ip);
      } else if (c->draining) {
        StartWaiting(*c);
        Hold(std::move(c));
      } else {
        NextRequest(std::move(c));
      }
    }
    for (int fd : fds) Accept(fd);
    Schedule();
    return true;
  }

  void Accept(int fd) {
    Endpoint remote = Name(fd, true);
    if (Count(remote.ip) >= options.max_per_address ||
        (open >= options.max_connections && !MakeRoom(remote.ip))) {
      if (limit_log.May(kRefused, Clock::now())) {
        utils::log::Infof("[api] too many connections: refused a new one from {}", remote.ip);
      }
      ::close(fd);
      return;
    }
    ++open;
    ++per_address[remote.ip];
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->remote = std::move(remote);
    c->local = Name(fd, false);
    c->requests_left = kRequestsPerConnection;
    NextRequest(std::move(c));
  }

  int Count(const std::string& ip) const {
    const auto it = per_address.find(ip);
    return it == per_address.end() ? 0 : it->second;
  }

  // Makes room for a newcomer from ip; false when it may not have any.
  // First, when an address holds more than its share (max_connections divided
  // among the addresses) and the newcomer's holds less, the longest-waiting
  // connection of the address holding the most is closed. Else the connection
  // that has waited longest without a whole request is closed, whatever its
  // address, once it has waited the grace: so many addresses holding one
  // connection each cannot shut others out. An address one of whose
  // connections was closed so makes room that way again only after a request
  // limit, else its reconnecting would close the next and the next, and leave
  // no connection past the grace for anyone else. A connection whose whole
  // request waits for a worker is closed only for the first reason (answered
  // 503): an address's share holds for the requests it has waiting as for its
  // connections.
  bool MakeRoom(const std::string& ip) {
    auto victim = OverShare(ip);
    const auto now = Clock::now();
    if (victim == held.end()) {
      if (auto it = displaced.find(ip); it != displaced.end() && now - it->second < options.request_limit) return false;
      victim = LongestWaiting(now - options.grace);
      if (victim == held.end()) return false;
      displaced[victim->second->remote.ip] = now;
    }
    if (limit_log.May(kDisplaced, now)) {
      utils::log::Infof("[api] too many connections: closed the longest-waiting one, of {}:{}, for a newcomer from {}",
                        victim->second->remote.ip, victim->second->remote.port, ip);
    }
    CloseWaiting(victim);
    return true;
  }

  using Held = std::unordered_map<int, std::unique_ptr<Conn>>;

  // The longest-waiting held connection of the address holding the most,
  // when that address holds more than its share and ip holds less.
  Held::iterator OverShare(const std::string& ip) {
    const std::size_t addresses = per_address.size() + (per_address.contains(ip) ? 0 : 1);
    const int share = std::max(1, options.max_connections / static_cast<int>(addresses));
    if (Count(ip) >= share) return held.end();
    auto victim = held.end();
    int most = share;
    for (auto it = held.begin(); it != held.end(); ++it) {
      const int n = Count(it->second->remote.ip);
      if (n < most || n <= share) continue;
      if (victim == held.end() || n > most || it->second->since < victim->second->since) {
        victim = it;
        most = n;
      }
    }
    return victim;
  }

  // The held connection waiting since longest for its whole request, if it
  // has waited since before.
  Held::iterator LongestWaiting(Clock::time_point before) {
    auto victim = held.end();
    for (auto it = held.begin(); it != held.end(); ++it) {
      if (it->second->whole) continue;
      if (it->second->since <= before && (victim == held.end() || it->second->since < victim->second->since)) {
        victim = it;
      }
    }
    return victim;
  }

  enum Limit { kRefused, kDisplaced, kExpired };

  // Logs a request the gate refused, or cut: a line, or a count in the
  // interval's line. Called by the gate thread and the workers.
  void NoteRefusal(const Conn& c, const char* why) {
    {
      std::lock_guard lock(notes_mu);
      if (!refusal_log.May(0, Clock::now())) return;
    }
    utils::log::Infof("[api] refused a request of {}:{}: {}", c.remote.ip, c.remote.port, why);
  }

  // Writes the counts of an interval that has passed; forgets addresses that
  // may make room again.
  void FlushNotes(Clock::time_point now) {
    if (now - displaced_pruned >= kNoteInterval) {
      std::erase_if(displaced, [&](const auto& d) { return now - d.second >= options.request_limit; });
      displaced_pruned = now;
    }
    if (const auto n = limit_log.Take(now)) {
      utils::log::Infof(
          "[api] too many connections since the last line: {} new ones refused, {} closed for newcomers; {} closed "
          "with no whole request within {} ms",
          (*n)[kRefused], (*n)[kDisplaced], (*n)[kExpired], options.request_limit.count());
    }
    std::optional<std::array<int, 1>> refused;
    {
      std::lock_guard lock(notes_mu);
      refused = refusal_log.Take(now);
    }
    if (refused) utils::log::Infof("[api] refused {} more requests since the last line", (*refused)[0]);
  }

  // When the next line of counts is due; max when none is.
  Clock::time_point NotesDue() {
    std::lock_guard lock(notes_mu);
    return std::min(limit_log.Due(), refusal_log.Due());
  }

  // One connection fewer open, of ip.
  void Release(const std::string& ip) {
    --open;
    if (auto it = per_address.find(ip); it != per_address.end() && --it->second <= 0) per_address.erase(it);
  }

  // Starts waiting for the connection's next request; bytes that came after
  // the previous one already count.
  void NextRequest(std::unique_ptr<Conn> c) {
    c->framing.emplace(RequestFraming::Limits{options.max_header, options.max_body});
    c->continue_sent = false;
    c->cut = false;
    c->close_after = false;
    c->refused = false;
    StartWaiting(*c);
    Conn& ref = *c;
    if (!ref.buf.empty() && Framed(ref)) {
      if (ref.refused) {
        Refuse(ref);
      } else {
        ref.whole = true;
      }
    }
    Hold(std::move(c));
  }

  void StartWaiting(Conn& c) {
    c.since = Clock::now();
    c.deadline = c.since + options.request_limit;
  }

  // Holds a connection: in the epoll set while it is read, out of it while
  // its whole request waits for a worker (nothing more of it is read).
  void Hold(std::unique_ptr<Conn> c) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = c->fd;
    if (!c->whole && ::epoll_ctl(epoll, EPOLL_CTL_ADD, c->fd, &ev) != 0) {
      ::close(c->fd);
      Release(c->remote.ip);
      return;
    }
    const int fd = c->fd;
    held.emplace(fd, std::move(c));
  }

  // True when the request is whole (or cut); answers an expectation of
  // "100 Continue" while the body is still to come.
  bool Framed(Conn& c) {
    const auto state = c.framing->Scan(c.buf);
    if (state == RequestFraming::State::kMore) {
      if (c.framing->WantsContinue() && !c.continue_sent) {
        SendNow(c.fd, "HTTP/1.1 100 Continue\r\n\r\n");
        c.continue_sent = true;
      }
      return false;
    }
    c.request_length = c.framing->Length();
    c.cut = state == RequestFraming::State::kCut;
    c.close_after = c.framing->CloseAfter() || !c.framing->Persists();
    c.refused = state == RequestFraming::State::kRefused;
    return true;
  }

  // Answers a refused request in place of the router, which never sees it,
  // and closes the connection once the client has stopped sending.
  void Refuse(Conn& c) {
    NoteRefusal(c, c.framing->Why());
    // A content coding is the one refusal the client can mend by sending again.
    SendNow(c.fd, c.framing->Unsupported()
                      ? "HTTP/1.1 415 Unsupported Media Type\r\nAccept-Encoding: identity\r\nConnection: close\r\n"
                        "Content-Length: 0\r\n\r\n"
                      : "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    ::shutdown(c.fd, SHUT_WR);
    c.draining = true;
    std::string().swap(c.buf);
    StartWaiting(c);
  }

  void OnReadable(std::unique_ptr<Conn>& c) {
    char chunk[kReadSize];
    // A request in the buffer is at most max_request bytes; one byte past it
    // is enough to see that it is over.
    const std::size_t room = max_request + 1 - std::min(c->buf.size(), max_request);
    const ssize_t n = ::recv(c->fd, chunk, c->draining ? sizeof chunk : std::min(sizeof chunk, room), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
      Close(held.find(c->fd));
      return;
    }
    if (c->draining) return;
    AppendCapped(c->buf, chunk, static_cast<std::size_t>(n), max_request + 1);
    if (!Framed(*c)) return;
    if (c->refused) {
      Refuse(*c);
      return;
    }
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, c->fd, nullptr);
    c->whole = true;
  }

  // Hands whole requests to the free workers: each to come is the one of the
  // address with the fewest requests being served, the longest-waiting of
  // it, so that an address with many requests waiting delays no other's by
  // more than its share of the workers.
  void Schedule() {
    while (busy < std::max(options.workers, 1)) {
      auto next = held.end();
      int fewest = 0;
      for (auto it = held.begin(); it != held.end(); ++it) {
        const Conn& c = *it->second;
        if (!c.whole) continue;
        const int n = Serving(c.remote.ip);
        if (next == held.end() || n < fewest || (n == fewest && c.since < next->second->since)) {
          next = it;
          fewest = n;
        }
      }
      if (next == held.end()) return;
      auto c = std::move(next->second);
      held.erase(next);
      c->whole = false;
      ++busy;
      ++serving[c->remote.ip];
      {
        std::lock_guard lock(mu);
        ready.push_back(std::move(c));
      }
      work_cv.notify_one();
    }
  }

  int Serving(const std::string& ip) const {
    const auto it = serving.find(ip);
    return it == serving.end() ? 0 : it->second;
  }

  // A request of ip has been served.
  void Served(const std::string& ip) {
    --busy;
    if (auto it = serving.find(ip); it != serving.end() && --it->second <= 0) serving.erase(it);
  }

  void Close(Held::iterator it) {
    if (it->second->buf.capacity() > kReadSize) trim_pending = true;
    ::close(it->first);  // also leaves the epoll set
    Release(it->second->remote.ip);
    held.erase(it);
  }

  // Closes a connection waiting for its request, after a bare 408 when part
  // of one had come (perhaps not yet read), or for a worker, after a bare 503.
  void CloseWaiting(Held::iterator it) {
    Conn& c = *it->second;
    if (c.whole) {
      DropPending(c.fd);
      SendNow(c.fd, "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    } else if (!c.draining && (DropPending(c.fd) || !c.buf.empty())) {
      SendNow(c.fd, "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    }
    Close(it);
  }

  void Expire() {
    const auto now = Clock::now();
    FlushNotes(now);
    for (auto it = held.begin(); it != held.end();) {
      Conn& c = *it->second;
      // A whole request waits for a worker as long as it takes.
      if (c.whole || c.deadline > now) {
        ++it;
        continue;
      }
      if (!c.draining && !c.buf.empty() && limit_log.May(kExpired, now)) {
        utils::log::Infof("[api] closed the connection of {}:{}: no whole request within {} ms", c.remote.ip,
                          c.remote.port, options.request_limit.count());
      }
      auto next = std::next(it);
      CloseWaiting(it);
      it = next;
    }
  }

  int NextTimeout() {
    auto first = NotesDue();
    for (const auto& [fd, c] : held) {
      if (!c->whole) first = std::min(first, c->deadline);
    }
    if (first == Clock::time_point::max()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60000));
  }

  // --- worker threads ---

  void Work() {
    for (;;) {
      std::unique_ptr<Conn> c;
      {
        std::unique_lock lock(mu);
        work_cv.wait(lock, [&] { return stopping || !ready.empty(); });
        if (stopping) return;
        c = std::move(ready.front());
        ready.pop_front();
      }
      if (Unanswerable(c->fd)) {
        c->gone = true;
        NoteRefusal(*c, "its connection was reset before a worker was free");
      } else {
        Serve(*c);
      }
      {
        std::lock_guard lock(mu);
        if (!stopping) {
          returned.push_back(std::move(c));
        }
      }
      if (c) {
        ::close(c->fd);
      } else {
        Wake();
      }
    }
  }

  void Serve(Conn& c) {
    const bool last = c.cut || c.close_after || c.requests_left <= 1;
    bool again = false;
    if (c.cut) NoteRefusal(c, c.framing->Why());
    try {
      BufferedRequest request(c, options.request_limit);
      again = handler(request, last, c.cut);
    } catch (const std::exception& e) {
      utils::log::Errorf("[api] request of {}:{} failed: {}", c.remote.ip, c.remote.port, e.what());
    }
    c.buf.erase(0, c.request_length);
    --c.requests_left;
    if (!again || last) {
      // The client may still be sending (a body the router refused unread):
      // reading it to its end keeps the reply from being lost to a reset.
      ::shutdown(c.fd, SHUT_WR);
      c.draining = true;
      std::string().swap(c.buf);
    } else if (c.buf.capacity() > kReadSize) {
      // A connection waiting for its next request holds no more than that needs.
      c.buf = std::string(c.buf);
    }
  }

  const GateOptions options;
  const Handler handler;
  int epoll = -1;
  int wake = -1;

  const std::size_t max_request = options.max_header + options.max_body;

  // Gate thread only.
  Held held;
  int open = 0;  // connections accepted and not yet closed
  std::unordered_map<std::string, int> per_address;  // connections open, by remote address
  Throttle<3> limit_log;  // by Limit
  int busy = 0;           // requests handed to the workers and not yet back
  bool trim_pending = false;  // requests were served since the allocator last gave memory back
  std::unordered_map<std::string, int> serving;  // of those, by remote address
  // Addresses one of whose connections was closed to make room past the
  // grace, and when.
  std::unordered_map<std::string, Clock::time_point> displaced;
  Clock::time_point displaced_pruned;

  std::mutex notes_mu;
  Throttle<1> refusal_log;  // guarded by notes_mu: requests refused or cut

  std::mutex mu;
  std::condition_variable work_cv;
  bool stopping = false;                         // guarded by mu
  std::vector<int> accepted;                     // guarded by mu: for the gate thread
  std::vector<std::unique_ptr<Conn>> returned;   // guarded by mu: from the workers
  std::deque<std::unique_ptr<Conn>> ready;       // guarded by mu: whole requests for the free workers

  std::thread gate_thread;
  std::vector<std::thread> workers;
};

RequestGate::RequestGate(GateOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(options, std::move(handler))) {}

RequestGate::~RequestGate() = default;

void RequestGate::Add(int fd) { impl_->Add(fd); }

void RequestGate::Stop() { impl_->Stop(); }

}  // namespace node::api
