#include "node/api/gate.h"

#include <netdb.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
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

// A chunk-size line longer than this is no chunk-size line.
constexpr std::size_t kMaxChunkLine = 4096;
// Requests one connection carries before it is closed, as the router's own
// keep-alive default.
constexpr int kRequestsPerConnection = 5;
constexpr std::size_t kReadSize = 64u << 10;

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Sends what the socket takes at once; for the gate's own short replies.
void SendNow(int fd, std::string_view s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL | MSG_DONTWAIT); }

// Reads and drops what has arrived, so that closing sends an orderly end
// after the gate's reply rather than a reset that may overtake it.
void DropPending(int fd) {
  char sink[kReadSize];
  for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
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

}  // namespace

RequestFraming::State RequestFraming::End(State s, std::size_t length) {
  state_ = s;
  length_ = length;
  wants_continue_ = false;
  return s;
}

bool RequestFraming::ReadHeaders(std::string& buf) {
  std::optional<std::string_view> length_text;
  bool length_conflict = false;
  bool seen_encoding = false;
  std::vector<std::pair<std::size_t, std::size_t>> expect_lines;  // [begin, end) with the CRLF
  std::size_t line = buf.find("\r\n") + 2;  // past the request line
  while (line + 2 <= pos_) {
    const std::size_t eol = buf.find("\r\n", line);
    if (eol == line) break;  // the blank line
    const std::string_view text(buf.data() + line, eol - line);
    const auto colon = text.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view name = text.substr(0, colon);
      const std::string_view value = TrimBlanks(text.substr(colon + 1));
      if (EqualFold(name, "Content-Length")) {
        if (!length_text) {
          length_text = value;
        } else if (*length_text != value) {
          length_conflict = true;
        }
      } else if (EqualFold(name, "Transfer-Encoding") && !seen_encoding) {
        seen_encoding = true;
        chunked_ = EqualFold(value, "chunked");
      } else if (EqualFold(name, "Expect") && EqualFold(value, "100-continue")) {
        expects_ = true;
        expect_lines.emplace_back(line, eol + 2);
      }
    }
    line = eol + 2;
  }
  for (auto it = expect_lines.rbegin(); it != expect_lines.rend(); ++it) {
    buf.erase(it->first, it->second - it->first);
    pos_ -= it->second - it->first;
  }
  if (chunked_ || !length_text) return true;
  if (length_conflict || length_text->empty() || length_text->size() > 19) return false;
  std::size_t n = 0;
  for (char c : *length_text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  body_end_ = n;  // made absolute by the caller
  return true;
}

RequestFraming::State RequestFraming::Scan(std::string& buf) {
  if (state_ != State::kMore) return state_;
  if (phase_ == Phase::kHeaders) {
    const std::size_t from = scanned_ >= 3 ? scanned_ - 3 : 0;
    const std::size_t end = buf.find("\r\n\r\n", from);
    scanned_ = buf.size();
    if (end == std::string::npos || end + 4 > limits_.max_header) {
      if (buf.size() >= limits_.max_header) return End(State::kCut, std::min(buf.size(), limits_.max_header));
      return State::kMore;
    }
    pos_ = end + 4;
    if (!ReadHeaders(buf)) return End(State::kCut, pos_);
    if (chunked_) {
      phase_ = Phase::kChunkSize;
    } else {
      // body_end_ holds the declared length here (0 without one).
      if (body_end_ > limits_.max_body) return End(State::kCut, pos_);
      body_end_ += pos_;
      phase_ = Phase::kBody;
    }
    wants_continue_ = expects_;
  }
  if (phase_ == Phase::kBody) {
    if (buf.size() >= body_end_) return End(State::kWhole, body_end_);
    return State::kMore;
  }
  for (;;) {
    // Framing bytes of many tiny chunks must not grow the buffer without end.
    if (pos_ > limits_.max_header + 2 * limits_.max_body) return End(State::kCut, pos_);
    switch (phase_) {
      case Phase::kChunkSize: {
        const std::size_t eol = buf.find("\r\n", pos_);
        if (eol == std::string::npos) {
          if (buf.size() - pos_ > kMaxChunkLine) return End(State::kCut, pos_);
          return State::kMore;
        }
        std::size_t size = 0;
        std::size_t digits = 0;
        for (std::size_t i = pos_; i < eol && HexDigit(buf[i]) >= 0; ++i, ++digits) {
          size = size * 16 + static_cast<std::size_t>(HexDigit(buf[i]));
          if (size > limits_.max_body) break;
        }
        if (digits == 0 || size > limits_.max_body - body_) return End(State::kCut, pos_);
        pos_ = eol + 2;
        if (size == 0) {
          phase_ = Phase::kLastLine;
        } else {
          body_ += size;
          chunk_left_ = size;
          phase_ = Phase::kChunkData;
        }
        break;
      }
      case Phase::kChunkData:
        if (buf.size() < pos_ + chunk_left_ + 2) return State::kMore;
        if (buf.compare(pos_ + chunk_left_, 2, "\r\n") != 0) return End(State::kCut, pos_ + chunk_left_);
        pos_ += chunk_left_ + 2;
        phase_ = Phase::kChunkSize;
        break;
      case Phase::kLastLine:
        if (buf.size() < pos_ + 2) return State::kMore;
        // No trailers: the router takes only the blank line here.
        return End(buf.compare(pos_, 2, "\r\n") == 0 ? State::kWhole : State::kCut, pos_ + 2);
      default:
        return State::kMore;
    }
  }
}

namespace {

// One client connection and the request it is sending.
struct Conn {
  int fd = -1;
  Endpoint remote, local;
  std::string buf;  // from the start of the current request
  std::optional<RequestFraming> framing;
  Clock::time_point deadline;
  int requests_left = kRequestsPerConnection;
  std::size_t request_length = 0;  // once whole (or cut)
  bool cut = false;                // the request was cut: the connection closes after it
  bool continue_sent = false;
  bool draining = false;  // answered and half-closed: what still comes is read and dropped
};

// The router's view of one buffered request: reads end where the request
// ends; writes go to the socket, each within the limit.
class BufferedRequest final : public httplib::Stream {
 public:
  BufferedRequest(const Conn& c, std::chrono::milliseconds write_limit)
      : c_(c), end_(c.request_length), write_limit_(write_limit) {}

  bool is_readable() const override { return pos_ < end_; }
  bool is_writable() const override {
    pollfd p{c_.fd, POLLOUT, 0};
    return ::poll(&p, 1, static_cast<int>(write_limit_.count())) > 0 && (p.revents & POLLOUT) != 0;
  }
  ssize_t read(char* ptr, size_t size) override {
    const std::size_t n = std::min(size, end_ - pos_);
    std::copy_n(c_.buf.data() + pos_, n, ptr);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    const auto deadline = Clock::now() + write_limit_;
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::send(c_.fd, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return -1;
        pollfd p{c_.fd, POLLOUT, 0};
        (void)::poll(&p, 1, static_cast<int>(left.count()));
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
  const Conn& c_;
  const std::size_t end_;
  std::size_t pos_ = 0;
  const std::chrono::milliseconds write_limit_;
};

}  // namespace

// Threads: the gate thread owns `held` (connections waiting for a request or
// draining, all in the epoll set) and `open`; the workers own a connection
// between taking it from `ready` and giving it back through `returned`.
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
    }
    for (auto& [fd, c] : held) ::close(fd);
    held.clear();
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
      if (c->draining) {
        c->buf.clear();
        c->deadline = Clock::now() + options.request_limit;
        Hold(std::move(c));
      } else {
        NextRequest(std::move(c));
      }
    }
    for (int fd : fds) Accept(fd);
    return true;
  }

  void Accept(int fd) {
    if (open >= options.max_connections && !Evict()) {
      ::close(fd);
      return;
    }
    ++open;
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->remote = Name(fd, true);
    c->local = Name(fd, false);
    c->requests_left = kRequestsPerConnection;
    NextRequest(std::move(c));
  }

  // Makes room for one connection: closes the held one nearest its limit.
  bool Evict() {
    auto victim = held.end();
    for (auto it = held.begin(); it != held.end(); ++it) {
      if (victim == held.end() || it->second->deadline < victim->second->deadline) victim = it;
    }
    if (victim == held.end()) return false;
    utils::log::Infof("[api] too many connections: closed the waiting one of {}:{}", victim->second->remote.ip,
                      victim->second->remote.port);
    Close(victim);
    return true;
  }

  // Starts waiting for the connection's next request; bytes that came after
  // the previous one already count.
  void NextRequest(std::unique_ptr<Conn> c) {
    c->framing.emplace(RequestFraming::Limits{options.max_header, options.max_body});
    c->continue_sent = false;
    c->cut = false;
    c->deadline = Clock::now() + options.request_limit;
    Conn& ref = *c;
    if (!ref.buf.empty() && Framed(ref)) {
      Dispatch(std::move(c));
      return;
    }
    Hold(std::move(c));
  }

  void Hold(std::unique_ptr<Conn> c) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = c->fd;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, c->fd, &ev) != 0) {
      ::close(c->fd);
      --open;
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
    return true;
  }

  void OnReadable(std::unique_ptr<Conn>& c) {
    char chunk[kReadSize];
    const ssize_t n = ::recv(c->fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
      Close(held.find(c->fd));
      return;
    }
    if (c->draining) return;
    c->buf.append(chunk, static_cast<std::size_t>(n));
    if (!Framed(*c)) return;
    const int fd = c->fd;
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
    auto conn = std::move(c);
    held.erase(fd);
    Dispatch(std::move(conn));
  }

  void Dispatch(std::unique_ptr<Conn> c) {
    {
      std::lock_guard lock(mu);
      ready.push_back(std::move(c));
    }
    work_cv.notify_one();
  }

  using Held = std::unordered_map<int, std::unique_ptr<Conn>>;

  void Close(Held::iterator it) {
    ::close(it->first);  // also leaves the epoll set
    held.erase(it);
    --open;
  }

  void Expire() {
    const auto now = Clock::now();
    for (auto it = held.begin(); it != held.end();) {
      Conn& c = *it->second;
      if (c.deadline > now) {
        ++it;
        continue;
      }
      if (!c.draining && !c.buf.empty()) {
        utils::log::Infof("[api] closed the connection of {}:{}: no whole request within {} ms", c.remote.ip,
                          c.remote.port, options.request_limit.count());
        DropPending(c.fd);
        SendNow(c.fd, "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
      }
      auto next = std::next(it);
      Close(it);
      it = next;
    }
  }

  int NextTimeout() const {
    if (held.empty()) return -1;
    auto first = Clock::time_point::max();
    for (const auto& [fd, c] : held) first = std::min(first, c->deadline);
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
      Serve(*c);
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
    const bool last = c.cut || c.requests_left <= 1;
    bool again = false;
    try {
      BufferedRequest request(c, options.request_limit);
      again = handler(request, last);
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
    }
  }

  const GateOptions options;
  const Handler handler;
  int epoll = -1;
  int wake = -1;

  // Gate thread only.
  Held held;
  int open = 0;  // connections accepted and not yet closed

  std::mutex mu;
  std::condition_variable work_cv;
  bool stopping = false;                         // guarded by mu
  std::vector<int> accepted;                     // guarded by mu: for the gate thread
  std::vector<std::unique_ptr<Conn>> returned;   // guarded by mu: from the workers
  std::deque<std::unique_ptr<Conn>> ready;       // guarded by mu: whole requests for the workers

  std::thread gate_thread;
  std::vector<std::thread> workers;
};

RequestGate::RequestGate(GateOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(options, std::move(handler))) {}

RequestGate::~RequestGate() = default;

void RequestGate::Add(int fd) { impl_->Add(fd); }

void RequestGate::Stop() { impl_->Stop(); }

}  // namespace node::api
