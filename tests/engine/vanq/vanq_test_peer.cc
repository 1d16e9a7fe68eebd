/*
 * Test helpers for the vanq engine. A UDP peer on loopback sends and receives raw datagrams with
 * bounded waits, and free builders pack handshake, data, FIN, ack and reset datagrams through the
 * packet module. A temp-folder fixture, a repeatable byte pattern and a storage wrapper complete
 * the set. On the receive side, RecvKind filters through RecvMatching, which repeats Recv against
 * one shared deadline. TestStorage forwards each slot of its ops table to the standard storage
 * through In, which counts calls; writes can be held at a gate or refused once a pass budget runs
 * out, except writes on handles opened with IOUTIL_FLAG_PLAIN.
 */
#include "vanq_test_peer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace vanq_test {

namespace {

// The port is converted to network order; callers binding with port 0 let the kernel pick a free
// port.
sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

using Clock = std::chrono::steady_clock;

// Clamps to zero because poll treats a negative timeout as an infinite wait; a passed deadline
// gives 0, which makes poll only check what is already queued.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

// The host is given in host order. When socket or bind fails, fd_ ends as -1 and ok() reports
// false.
TestPeer::TestPeer(uint32_t host) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in a = Loopback(0);
  a.sin_addr.s_addr = htonl(host);
  if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

TestPeer::~TestPeer() {
  if (fd_ >= 0) close(fd_);
}

// The port read back here is the one the kernel chose at bind.
sockaddr_in TestPeer::addr() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
  return a;
}

uint16_t TestPeer::port() const { return ntohs(addr().sin_port); }

void TestPeer::SetTarget(uint16_t port) { target_port_ = port; }

// Until SetTarget is called, target_port_ is 0.
bool TestPeer::Send(const Bytes &d) const { return SendTo(d, Loopback(target_port_)); }

bool TestPeer::SendTo(const Bytes &d, const sockaddr_in &to) const {
  ssize_t n = sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                     sizeof to);
  // A failed sendto returns -1, and a partial send is also counted as failure.
  return n == static_cast<ssize_t>(d.size());
}

bool TestPeer::Recv(Bytes *out, int timeout_ms, sockaddr_in *from) const {
  pollfd p{fd_, POLLIN, 0};
  // A result of 0 means time-out and a negative one means error; both give false.
  int r = poll(&p, 1, timeout_ms);
  if (r <= 0) return false;
  // 65536 bytes holds the largest UDP datagram, so nothing is cut by recvfrom.
  uint8_t buf[65536];
  sockaddr_in src{};
  socklen_t slen = sizeof src;
  ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&src), &slen);
  if (n < 0) return false;
  out->assign(buf, buf + n);
  if (from) *from = src;
  return true;
}

bool TestPeer::RecvMatching(Bytes *out, int timeout_ms,
                            const std::function<bool(const Bytes &)> &match,
                            sockaddr_in *from) const {
  // One deadline covers the whole loop, so dropped datagrams use up the same budget: with 500 ms
  // and a stray datagram at 300 ms, the next Recv waits at most 200 ms.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  Bytes d;
  // Past the deadline, Recv still gets a 0 ms wait, so datagrams already queued keep being tested
  // until the queue is empty.
  while (Recv(&d, RemainingMs(deadline), from)) {
    if (match(d)) {
      *out = std::move(d);
      return true;
    }
  }
  return false;
}

bool TestPeer::RecvKind(int kind, Bytes *out, int timeout_ms, uint32_t session_id,
                        sockaddr_in *from) const {
  return RecvMatching(
      out, timeout_ms,
      [&](const Bytes &d) {
        VanqHeader h = Header(d);
        // A session_id of 0 matches any session. Undecodable datagrams carry kind 0xFF from
        // Header, so they match only a request for 0xFF.
        return h.kind == kind && (session_id == 0 || h.session_id == session_id);
      },
      from);
}

void TestPeer::Drain() const {
  Bytes d;
  // Each Recv with a 0 ms wait takes one queued datagram; the loop ends at the first empty poll.
  while (Recv(&d, 0)) {
  }
}

Bytes BuildHandshake(const HandshakeSpec &hs) {
  // The buffer starts at the largest request and is trimmed to the length GenerateHandshake
  // reports. A negative length yields an empty vector.
  Bytes out(VANQ_HEADER_LEN + VANQ_HS_REQUEST_CAP);
  VanqBuildHandshakeHeader(out.data(), out.size(), hs.channel, hs.attempt, hs.session_id);
  VanqHandshakeInfo info{};
  info.direction = hs.direction;
  info.file_size = hs.file_size;
  info.block_size = hs.block_size;
  info.name = hs.name.c_str();
  // An empty blob or bitmap is passed as a null pointer. These pointers refer into hs and are used
  // only during this call.
  info.blob = hs.blob.empty() ? nullptr : hs.blob.data();
  info.blob_len = static_cast<int>(hs.blob.size());
  info.has_bitmap = hs.has_bitmap;
  info.bitmap_offset = hs.bitmap_offset;
  info.bitmap = hs.bitmap.empty() ? nullptr : hs.bitmap.data();
  info.bitmap_len = hs.bitmap.size();
  int n = GenerateHandshake(&info, out.data() + VANQ_HEADER_LEN, VANQ_HS_REQUEST_CAP, 0);
  if (n < 0) return {};
  out.resize(VANQ_HEADER_LEN + static_cast<size_t>(n));
  return out;
}

Bytes BuildData(const DataSpec &d, const Bytes &payload) {
  Bytes out(VANQ_HEADER_LEN + payload.size());
  VanqHeader h{};
  h.kind = VANQ_KIND_DATA;
  h.encrypted = d.encrypted;
  h.ack_fresh = d.ack_fresh;
  h.channel = d.channel;
  h.iface = d.iface;
  h.packet_seq = d.packet_seq;
  h.channel_seq = d.channel_seq;
  h.ack_echo = d.ack_echo;
  h.timestamp = d.timestamp;
  h.session_id = d.session_id;
  h.block = d.block;
  // payload_len holds only 16 bits, so payloads must stay within 65535 bytes to be described
  // correctly.
  h.payload_len = static_cast<uint16_t>(payload.size());
  h.send_rate = d.send_rate;
  // If the header builder fails, an empty vector comes back and the payload is not copied.
  if (VanqBuildDataHeader(&h, out.data(), out.size()) < 0) return {};
  std::copy(payload.begin(), payload.end(), out.begin() + VANQ_HEADER_LEN);
  return out;
}

Bytes BuildFin(uint32_t session_id) {
  Bytes out(VANQ_HEADER_LEN);
  VanqBuildFin(out.data(), out.size(), session_id);
  return out;
}

Bytes BuildAck(uint32_t session_id, uint16_t ack_no, bool final_ack, uint32_t first_missing,
               uint32_t first_bit, const Bytes &bitmap,
               const std::vector<VanqChannelReport> &reports) {
  VanqAckBatch b{};
  b.session_id = session_id;
  b.ack_no = ack_no;
  // Empty reports or bitmap are passed as null. The result is trimmed from VANQ_ACK_BUF_LEN to the
  // built length, or is empty when the builder fails.
  b.reports = reports.empty() ? nullptr : reports.data();
  b.report_count = static_cast<int>(reports.size());
  b.final = final_ack;
  b.first_missing = first_missing;
  b.first_bit = first_bit;
  b.bitmap = bitmap.empty() ? nullptr : bitmap.data();
  b.bitmap_len = bitmap.size();
  Bytes out(VANQ_ACK_BUF_LEN);
  int n = VanqBuildAckDatagram(&b, 0, out.data(), out.size());
  if (n < 0) return {};
  out.resize(static_cast<size_t>(n));
  return out;
}

Bytes BuildReset(uint32_t session_id, uint16_t ack_no) {
  Bytes out(VANQ_RESET_LEN);
  VanqBuildReset(out.data(), out.size(), session_id, 0, 0, ack_no);
  return out;
}

VanqHeader Header(const Bytes &d) {
  VanqHeader h{};
  // 0xFF marks a datagram that failed to decode, so callers can compare kinds without checking
  // errors.
  if (VanqDecodeHeader(d.data(), d.size(), &h) != 0) h.kind = 0xFF;
  return h;
}

int ReplyCode(const Bytes &reply, VanqHandshakeParse *parse) {
  // At least three payload bytes are required, so index VANQ_HEADER_LEN + 2 is in range. The code
  // comes back as 0..255, which keeps -1 distinct.
  if (Header(reply).kind != VANQ_KIND_HANDSHAKE || reply.size() < VANQ_HEADER_LEN + 3) return -1;
  if (parse) {
    *parse = VanqHandshakeParse{};
    ParseHandshake(reply.data() + VANQ_HEADER_LEN, reply.size() - VANQ_HEADER_LEN, parse);
  }
  return reply[VANQ_HEADER_LEN + 2];
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vanq-test-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place. On failure path_ stays empty, and the destructor then
  // skips removal.
  if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ec);
}

bool TempDir::Write(const std::string &name, const Bytes &bytes) const {
  std::ofstream f(File(name), std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The result reflects the stream state after the write, so open and write failures both give
  // false.
  return static_cast<bool>(f);
}

Bytes TempDir::Read(const std::string &name) const {
  std::ifstream f(File(name), std::ios::binary);
  if (!f) return {};
  // A missing file and an empty file both return an empty vector.
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool TempDir::Exists(const std::string &name) const {
  std::error_code ec;
  return std::filesystem::exists(File(name), ec);
}

Bytes Pattern(size_t n, uint32_t seed) {
  Bytes out(n);
  // The same seed always yields the same bytes, and a shorter call is a prefix of a longer one:
  // Pattern(10, s) equals the first 10 bytes of Pattern(20, s).
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<uint8_t>(x >> 16);
  }
  return out;
}

TestStorage::TestStorage(const std::string &dir) {
  StdStorageInfo info{};
  snprintf(info.path, sizeof info.path, "%s", dir.c_str());
  inner_ = std_storage_new(&info);
  // The lambdas capture nothing, so they convert to plain function pointers. They reach this
  // object through pPrivData, which is set at the end. A Create with the PLAIN flag waits at the
  // resume gate and uses no write budget.
  ops_.Create = [](const char *n, long sz, int f, void *p) {
    if ((f & IOUTIL_FLAG_PLAIN) != 0) static_cast<TestStorage *>(p)->Admit(true);
    return In(p)->Create(n, sz, f, In(p)->pPrivData);
  };
  ops_.Delete = [](const char *n, int f, void *p) { return In(p)->Delete(n, f, In(p)->pPrivData); };
  ops_.Stat = [](const char *n, int f, long *sz, void *p) {
    return In(p)->Stat(n, f, sz, In(p)->pPrivData);
  };
  ops_.Open = [](const char *n, int f, void *p) {
    void *h = In(p)->Open(n, f, In(p)->pPrivData);
    if (h != nullptr && (f & IOUTIL_FLAG_PLAIN) != 0) static_cast<TestStorage *>(p)->Plain(h, true);
    return h;
  };
  ops_.Close = [](void *h, void *p) {
    static_cast<TestStorage *>(p)->Plain(h, false);
    return In(p)->Close(h, In(p)->pPrivData);
  };
  ops_.Read = [](void *h, void *b, int n, void *p) { return In(p)->Read(h, b, n, In(p)->pPrivData); };
  ops_.Seek = [](void *h, long o, int w, void *p) { return In(p)->Seek(h, o, w, In(p)->pPrivData); };
  ops_.ReadAt = [](void *h, long o, void *b, int n, void *p) {
    return In(p)->ReadAt(h, o, b, n, In(p)->pPrivData);
  };
  ops_.Write = [](void *h, const void *d, int n, void *p) {
    auto *t = static_cast<TestStorage *>(p);
    // IsPlain is tested first, so writes on plain handles skip the gate and leave pass_left_
    // untouched. A refused write returns -1 without reaching the inner storage.
    return t->IsPlain(h) || t->Admit(false) ? In(p)->Write(h, d, n, t->inner_->pPrivData) : -1;
  };
  ops_.WriteAt = [](void *h, long o, const void *d, int n, void *p) {
    auto *t = static_cast<TestStorage *>(p);
    // WriteAt does not check for plain handles, so every positional write goes through the
    // data-file gate and budget.
    return t->Admit(false) ? In(p)->WriteAt(h, o, d, n, t->inner_->pPrivData) : -1;
  };
  ops_.pPrivData = this;
}

TestStorage::~TestStorage() {
  // Opening the gate releases any thread blocked in Admit before the inner storage is freed.
  OpenGate();
  std_storage_free(inner_);
}

IOUtilOps *TestStorage::In(void *p) {
  auto *t = static_cast<TestStorage *>(p);
  // Each call to In adds one, and most slots call it twice (slot and pPrivData), so one forwarded
  // Create adds 2. Write and WriteAt add 1, and nothing when Admit refuses them.
  t->calls_++;
  return t->inner_;
}

void TestStorage::CloseGate(bool resume_files) {
  std::lock_guard<std::mutex> lk(mu_);
  (resume_files ? resume_gate_closed_ : gate_closed_) = true;
}

void TestStorage::OpenGate() {
  std::lock_guard<std::mutex> lk(mu_);
  gate_closed_ = resume_gate_closed_ = false;
  cv_.notify_all();
}

void TestStorage::Plain(void *h, bool open) {
  std::lock_guard<std::mutex> lk(mu_);
  if (open) {
    plain_.insert(h);
  } else {
    plain_.erase(h);
  }
}

bool TestStorage::IsPlain(void *h) {
  std::lock_guard<std::mutex> lk(mu_);
  return plain_.count(h) != 0;
}

int TestStorage::Waiting() {
  std::lock_guard<std::mutex> lk(mu_);
  return waiting_;
}

bool TestStorage::Admit(bool resume_file) {
  std::unique_lock<std::mutex> lk(mu_);
  // waiting_ counts threads blocked here so tests can poll Waiting(). The predicate form handles
  // spurious wake-ups.
  ++waiting_;
  cv_.wait(lk, [&] { return !(resume_file ? resume_gate_closed_ : gate_closed_); });
  --waiting_;
  // Failures are for data files only.
  return resume_file || pass_left_.fetch_sub(1) > 0;
}

}  // namespace vanq_test
