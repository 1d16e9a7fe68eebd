// The websocket server against hostile peers on 127.0.0.1: raw sockets that
// write the HTTP upgrade, the frames and the engine messages by hand. Each
// case must leave the server running with bounded memory and able to serve an
// honest client through the engine's own client role. Protocol errors of the
// websocket standard get their close frame; silent peers are pinged and
// dropped; a name is received by one peer at a time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dolv.h"
#include "../../../eventually.h"
#include "../../test_pattern.h"
#include "../ws_test_util.h"

// The websocket backend registers through a hook that only dolv_global_init
// calls; this reference links it in.
extern "C" const DolvBackendOps *(*const volatile ws_hostile_backend_hook)(void) = &ws_backend_ops;

namespace {

using namespace std::chrono_literals;
using testing_dolv::Pattern;
namespace fs = std::filesystem;
using Bytes = std::string;
using ws_test::ConnectFrom;
using ws_test::ListenLoopback;

constexpr uint32_t kMtu = 1024;
constexpr int kPingMs = 300;  // the server's ping interval in these tests

std::string Token(const std::string& name) {
  char token[41] = {};
  dolv_gen_auth(name.c_str(), token);
  return std::string(token, 40);
}

// Resident memory of this process (the server runs in it).
long RssBytes() {
  long pages = 0, rss = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
  std::fclose(f);
  return rss * sysconf(_SC_PAGESIZE);
}

// ---------------------------------------------------------------------------
// Engine messages and websocket frames, written by hand.

void PutBe(Bytes& out, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

void Item(Bytes& out, uint16_t type, const Bytes& value) {
  PutBe(out, type, 2);
  PutBe(out, value.size(), 2);
  out += value;
  out.append((4 - value.size() % 4) % 4, '\0');
}

Bytes BeValue(uint64_t v, int width) {
  Bytes b;
  PutBe(b, v, width);
  return b;
}

Bytes Header(uint8_t type) { return Bytes{'Z', '\x01', static_cast<char>(type), '\0'}; }

struct Hello {
  int method = 1;  // 1: this peer sends the file, 0: it fetches it
  std::string name;
  uint64_t size = 0;
  std::optional<std::string> token_of;  // the name whose token is the blob; none: no blob item
};

Bytes Handshake(const Hello& h) {
  Bytes m = Header(1);
  m += Bytes(16, '\0');
  m[4] = 1;  // command: handshake; request number 0
  Item(m, 1, BeValue(h.method, 4));
  Item(m, 2, h.name);
  Item(m, 3, BeValue(h.size, 8));
  if (h.token_of) Item(m, 4, Token(*h.token_of));
  Item(m, 10, BeValue(kMtu, 4));
  return m;
}

Bytes Data(std::size_t n) { return Header(3) + Bytes(n, 'd'); }

// One client frame (masked, as a client must). opcode 2 binary, 0
// continuation; length_override announces another length than the payload's.
Bytes Frame(const Bytes& payload, uint8_t opcode = 2, bool fin = true, std::optional<uint64_t> length_override = {},
            bool masked = true, uint8_t rsv = 0) {
  Bytes f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | rsv | opcode));
  const uint64_t n = length_override.value_or(payload.size());
  const uint8_t mbit = masked ? 0x80 : 0;
  if (n < 126) {
    f.push_back(static_cast<char>(mbit | n));
  } else if (n < 65536) {
    f.push_back(static_cast<char>(mbit | 126));
    PutBe(f, n, 2);
  } else {
    f.push_back(static_cast<char>(mbit | 127));
    PutBe(f, n, 8);
  }
  const char mask[4] = {0x37, 0x5a, 0x11, 0x7e};
  if (masked) f.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    f.push_back(static_cast<char>(masked ? payload[i] ^ mask[i % 4] : payload[i]));
  return f;
}

std::string Upgrade(uint16_t port, const char* protocol) {
  std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (protocol != nullptr) req += std::string("Sec-WebSocket-Protocol: ") + protocol + "\r\n";
  return req + "\r\n";
}

// ---------------------------------------------------------------------------
// A raw TCP peer.

class RawPeer {
 public:
  explicit RawPeer(uint16_t port, int rcvbuf = 0, const char* from = "127.0.0.1")
      : fd_(ConnectFrom(port, from, rcvbuf)), connected_(fd_ >= 0) {}
  ~RawPeer() {
    if (fd_ >= 0) close(fd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool connected() const { return connected_; }

  // False once the server has closed the connection (a reset included).
  bool Send(const Bytes& b) {
    std::size_t off = 0;
    while (off < b.size()) {
      ssize_t n = send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads what arrives within limit; true when the server closed the
  // connection (end of stream or reset) by then.
  bool ReadUntilClosed(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      in_.append(buf, static_cast<std::size_t>(n));
    }
    return false;
  }

  // Reads until pred holds on what arrived, the server closes, or limit.
  bool ReadUntil(const std::function<bool(const Bytes&)>& pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (!pred(in_) && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in_.append(buf, static_cast<std::size_t>(n));
    }
    return pred(in_);
  }

  // The HTTP upgrade; true when the server switched to the websocket. The
  // reply's header is taken off what was read.
  bool DoUpgrade(uint16_t port, const char* protocol, std::chrono::milliseconds limit = 10s) {
    if (!Send(Upgrade(port, protocol))) return false;
    return TakeUpgrade(limit);
  }

  // Reads the reply to an upgrade already sent.
  bool TakeUpgrade(std::chrono::milliseconds limit = 10s) {
    auto has_head = [](const Bytes& b) { return b.find("\r\n\r\n") != Bytes::npos; };
    if (!ReadUntil(has_head, limit)) return false;
    const std::size_t end = in_.find("\r\n\r\n") + 4;
    head_ = in_.substr(0, end);
    in_.erase(0, end);
    return head_.starts_with("HTTP/1.1 101");
  }

  // The payload of the next whole server frame, if one arrives; its opcode
  // in last_opcode().
  std::optional<Bytes> NextMessage(std::chrono::milliseconds limit) {
    std::optional<Bytes> msg;
    auto whole = [&](const Bytes& b) {
      if (b.size() >= 1) last_opcode_ = static_cast<uint8_t>(b[0]) & 0x0f;
      if (b.size() < 2) return false;
      uint64_t n = static_cast<uint8_t>(b[1]) & 0x7f;
      std::size_t at = 2;
      if (n == 126 || n == 127) {
        const int w = n == 126 ? 2 : 8;
        if (b.size() < at + w) return false;
        n = 0;
        for (int i = 0; i < w; ++i) n = n << 8 | static_cast<uint8_t>(b[at + i]);
        at += w;
      }
      if (b.size() < at + n) return false;
      msg = b.substr(at, n);
      in_.erase(0, at + n);
      if (last_opcode_ == 9) ++pings_;
      return true;
    };
    if (whole(in_)) return msg;
    ReadUntil(whole, limit);
    return msg;
  }

  // The next server frame of opcode, skipping others (data, pings).
  std::optional<Bytes> NextOf(int opcode, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto m = NextMessage(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!m) return std::nullopt;
      if (last_opcode_ == opcode) return m;
    }
    return std::nullopt;
  }

  // Ends the connection with a reset instead of a FIN.
  void Reset() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd_);
    fd_ = -1;
  }

  int last_opcode() const { return last_opcode_; }
  int pings() const { return pings_; }
  const std::string& last_head() const { return head_; }
  const Bytes& received() const { return in_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  int last_opcode_ = -1;
  int pings_ = 0;
  std::string head_;
  Bytes in_;
};

// The result code of a handshake response, if msg is one.
std::optional<int> ResponseCode(const std::optional<Bytes>& msg) {
  if (!msg || msg->size() < 10 || (*msg)[0] != 'Z' || (*msg)[2] != 2 || (*msg)[4] != 1) return std::nullopt;
  int16_t code = 0;
  std::memcpy(&code, msg->data() + 8, 2);
  return code;
}

// ---------------------------------------------------------------------------
// A websocket server over a folder, accepting and waiting in the background.

int CheckToken(DolvHandle transfer, const char* token, int len) {
  char name[256] = {};
  if (dolv_getName(transfer, name, sizeof name) != 0 || token == nullptr || len < 40) return DOLV_ERR_INVALID_DATA;
  return Token(name) == std::string(token, 40) ? 0 : DOLV_ERR_INVALID_DATA;
}

// A port for a server that listens on every address.
uint16_t FreeTcpPort() { return testing_util::FreeServerPort(SOCK_STREAM); }

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dolv_global_init();
    root_ = fs::temp_directory_path() / ("ws-hostile-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(srv_dir());
    fs::create_directories(cli_dir());
    StdStorageInfo info{};
    std::strncpy(info.path, srv_dir().c_str(), sizeof info.path - 1);
    storage_ = std_storage_new(&info);
    ASSERT_NE(storage_, nullptr);
    // A free port can be taken by another test's connection before the bind:
    // a clash is tried again on another.
    int bound = -1;
    for (int attempt = 0; attempt < 5 && bound != 0; ++attempt) {
      if (server_ != nullptr) dolv_close(server_);
      server_ = dolv_open(DOLV_ROLE_SERVER, DOLV_BACKEND_WS);
      ASSERT_NE(server_, nullptr);
      ASSERT_EQ(dolv_setCallbacks(server_, storage_), 0);
      ASSERT_EQ(dolv_setOpt(server_, DOLV_OPT_AUTH_CALLBACK, reinterpret_cast<const void*>(&CheckToken),
                            sizeof(void*)),
                0);
      // Silent peers are dropped after two intervals: short ones here.
      ASSERT_EQ(dolv_setOpt(server_, DOLV_OPT_PING_INTERVAL, &ping_ms_, sizeof ping_ms_), 0);
      if (max_connections_ > 0) {
        ASSERT_EQ(dolv_setOpt(server_, DOLV_OPT_MAX_CONNECTIONS, &max_connections_, sizeof(int)), 0);
      }
      if (max_per_address_ > 0) {
        ASSERT_EQ(dolv_setOpt(server_, DOLV_OPT_MAX_CONNECTIONS_PER_ADDRESS, &max_per_address_, sizeof(int)), 0);
      }
      port_ = FreeTcpPort();
      bound = dolv_bind(server_, "127.0.0.1", port_);
      if (bound == 0) bound = dolv_listen(server_, 5);
    }
    ASSERT_EQ(bound, 0);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  void TearDown() override {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : waiters_) t.join();
    if (server_ != nullptr) { EXPECT_EQ(dolv_close(server_), 0); }
    if (storage_ != nullptr) std_storage_free(storage_);
    fs::remove_all(root_);
  }

  // Every accepted transfer is waited for and closed on a thread of its own,
  // so a stuck peer does not hold the others up.
  void AcceptLoop() {
    while (!stop_) {
      DolvHandle h = dolv_accept(server_, 200000);
      if (h == nullptr) continue;
      waiters_.emplace_back([this, h] {
        Ended e;
        char name[256] = {};
        dolv_getName(h, name, sizeof name);
        e.name = name;
        e.event = dolv_wait(h);
        e.error = dolv_getLastError(h);
        dolv_close(h);
        std::lock_guard<std::mutex> lk(ended_mutex_);
        ended_.push_back(e);
      });
    }
  }

  struct Ended {
    std::string name;
    int event = 0;
    int error = 0;
  };

  // The transfers that ended, once n have (or a generous bound passed).
  std::vector<Ended> WaitEnded(std::size_t n) {
    for (int i = 0; i < 600; ++i) {
      {
        std::lock_guard<std::mutex> lk(ended_mutex_);
        if (ended_.size() >= n) return ended_;
      }
      std::this_thread::sleep_for(50ms);
    }
    std::lock_guard<std::mutex> lk(ended_mutex_);
    return ended_;
  }

  std::string srv_dir() const { return root_ / "srv"; }
  std::string cli_dir() const { return root_ / "cli"; }

  // An honest put through the engine's client role; the stored bytes must be
  // what was sent.
  void ExpectHonestPut(const std::string& name, std::size_t size) {
    const std::string data = Pattern(size, static_cast<unsigned>(size));
    EXPECT_EQ(Put(name, data), 0) << "the honest client was not served";
    std::ifstream in(srv_dir() + "/" + name, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), data) << name;
  }

  // A put of data under name through the engine's client role.
  int Put(const std::string& name, const std::string& data) {
    std::ofstream(cli_dir() + "/" + name, std::ios::binary | std::ios::trunc) << data;
    StdStorageInfo info{};
    std::strncpy(info.path, cli_dir().c_str(), sizeof info.path - 1);
    IOUtilOps* storage = std_storage_new(&info);
    if (storage == nullptr) return DOLV_ERR_NO_MEMORY;
    DolvHandle h = dolv_open(DOLV_ROLE_CLIENT, DOLV_BACKEND_WS);
    if (h == nullptr) return DOLV_ERR_NO_MEMORY;
    EXPECT_EQ(dolv_setCallbacks(h, storage), 0);
    DolvAuthBlob blob{};
    std::memcpy(blob.data, Token(name).data(), 40);
    blob.len = 40;
    EXPECT_EQ(dolv_setOpt(h, DOLV_OPT_AUTH, &blob, sizeof blob), 0);
    const int rc = dolv_putFile(h, "127.0.0.1", port_, name.c_str(), 0, 0);
    EXPECT_EQ(dolv_close(h), 0);
    std_storage_free(storage);
    return rc;
  }

  int ping_ms_ = kPingMs;
  int max_connections_ = 0;  // the server's caps; 0: its defaults
  int max_per_address_ = 0;
  fs::path root_;
  IOUtilOps* storage_ = nullptr;
  DolvHandle server_ = nullptr;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> waiters_;  // touched by the acceptor until it is joined
  std::mutex ended_mutex_;
  std::vector<Ended> ended_;  // guarded by ended_mutex_
};

// ---------------------------------------------------------------------------
// One hostile connection per case; the server must close it (or refuse the
// handshake) and stay able to serve.

enum class Outcome {
  kClosedWithoutUpgrade,  // never a 101; the connection ends
  kClosed,                // upgraded, then closed without a successful handshake
  kRefused,               // a handshake response with a non-zero code, or closed without one
  kAnsweredOrClosed,      // a successful handshake or a close: never anything else
};

struct HostileCase {
  const char* name;
  bool upgrade;  // write the upgrade (protocol "dolv") first
  std::function<Bytes(uint16_t port)> bytes;
  Outcome outcome;
  const char* must_not_exist;  // a name that must not appear in the server's folder
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

Bytes Fragmented(const Bytes& msg, std::size_t piece) {
  Bytes out;
  for (std::size_t at = 0; at < msg.size(); at += piece) {
    const bool last = at + piece >= msg.size();
    out += Frame(msg.substr(at, piece), at == 0 ? 2 : 0, last);
  }
  return out;
}

const Hello kUpload{.method = 1, .name = "up.bin", .size = 200000, .token_of = "up.bin"};

const HostileCase kCases[] = {
    {"plain HTTP", false, [](uint16_t) { return Bytes("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); },
     Outcome::kClosedWithoutUpgrade, nullptr},
    {"another protocol name", false, [](uint16_t port) { return Upgrade(port, "chat"); },
     Outcome::kClosedWithoutUpgrade, nullptr},
    {"engine bytes instead of HTTP", false, [](uint16_t) { return Handshake(kUpload) + Data(5000); },
     Outcome::kClosedWithoutUpgrade, "up.bin"},
    {"data before the handshake", true, [](uint16_t) { return Frame(Data(5000)); }, Outcome::kClosed, "up.bin"},
    {"data before a valid handshake", true,
     [](uint16_t) { return Frame(Data(1000)) + Frame(Handshake(kUpload)) + Frame(Data(1000)); }, Outcome::kClosed,
     "up.bin"},
    {"handshake without a blob", true,
     [](uint16_t) {
       Hello h = kUpload;
       h.token_of.reset();
       return Frame(Handshake(h));
     },
     Outcome::kRefused, "up.bin"},
    {"handshake with another name's token", true,
     [](uint16_t) {
       Hello h = kUpload;
       h.token_of = "other.bin";
       return Frame(Handshake(h));
     },
     Outcome::kRefused, "up.bin"},
    {"name that leaves the folder", true,
     [](uint16_t) {
       Hello h = kUpload;
       h.name = "../escape.bin";
       h.token_of = h.name;
       return Frame(Handshake(h));
     },
     Outcome::kRefused, "../escape.bin"},
    {"name with a control byte", true,
     [](uint16_t) {
       Hello h = kUpload;
       h.name = "ctl\x01.bin";
       h.token_of = h.name;
       return Frame(Handshake(h));
     },
     Outcome::kRefused, "ctl\x01.bin"},
    {"name with DEL", true,
     [](uint16_t) {
       Hello h = kUpload;
       h.name = "del\x7f.bin";
       h.token_of = h.name;
       return Frame(Handshake(h));
     },
     Outcome::kRefused, "del\x7f.bin"},
    {"handshake in fragments", true, [](uint16_t) { return Fragmented(Handshake(kUpload), 7); },
     Outcome::kAnsweredOrClosed, nullptr},
    {"fragments past the message limit", true,
     [](uint16_t) {
       Bytes out = Frame(Header(3) + Bytes(60000, 'x'), 2, false);
       for (int i = 0; i < 40; ++i) out += Frame(Bytes(60000, 'y'), 0, false);
       return out;
     },
     Outcome::kClosed, "up.bin"},
    {"oversized frame after the handshake", true,
     [](uint16_t) { return Frame(Handshake(kUpload)) + Frame(Data(65536 + 1000)); }, Outcome::kClosed, nullptr},
    {"frame announcing 2^40 bytes", true,
     [](uint16_t) { return Frame(Handshake(kUpload)) + Frame(Data(100000), 2, true, uint64_t{1} << 40); },
     Outcome::kClosed, nullptr},
    {"truncated request", true, [](uint16_t) { return Frame(Handshake(kUpload).substr(0, 4 + 15)); },
     Outcome::kClosed, "up.bin"},
    {"unknown message type", true, [](uint16_t) { return Frame(Header(9) + Bytes(16, '\0')); }, Outcome::kClosed,
     nullptr},
};

class HostileCaseTest : public HostileTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileCaseTest, ConnectionEndsAndTheHonestClientIsServed) {
  const HostileCase& c = GetParam();
  {
    RawPeer peer(port_);
    ASSERT_TRUE(peer.connected());
    if (c.upgrade) { ASSERT_TRUE(peer.DoUpgrade(port_, "dolv")); }
    // A send may already fail when the server closed early: that is a close.
    peer.Send(c.bytes(port_));
    switch (c.outcome) {
      case Outcome::kClosedWithoutUpgrade:
        EXPECT_TRUE(peer.ReadUntilClosed(15s)) << "the connection stayed open";
        EXPECT_FALSE(peer.received().starts_with("HTTP/1.1 101")) << peer.received();
        break;
      case Outcome::kClosed:
        EXPECT_TRUE(peer.ReadUntilClosed(15s)) << "the connection stayed open";
        break;
      case Outcome::kRefused: {
        auto code = ResponseCode(peer.NextMessage(10s));
        if (code) { EXPECT_NE(*code, 0) << "the hostile handshake was accepted"; }
        EXPECT_TRUE(peer.ReadUntilClosed(15s)) << "the refused connection stayed open";
        break;
      }
      case Outcome::kAnsweredOrClosed: {
        auto msg = peer.NextMessage(10s);
        if (msg) {
          EXPECT_EQ(ResponseCode(msg), 0) << "a garbled answer";
        } else {
          EXPECT_TRUE(peer.ReadUntilClosed(10s)) << "neither an answer nor a close";
        }
        break;
      }
    }
  }
  if (c.must_not_exist != nullptr) {
    EXPECT_FALSE(fs::exists(srv_dir() + "/" + c.must_not_exist)) << c.must_not_exist;
    EXPECT_FALSE(fs::exists(srv_dir() + "/." + std::string(c.must_not_exist) + ".qmf"));
  }
  ExpectHonestPut("honest.bin", 300001);
}

std::string CaseName(const ::testing::TestParamInfo<HostileCase>& info) {
  std::string out;
  for (const char* p = info.param.name; *p; ++p) out += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return out;
}

INSTANTIATE_TEST_SUITE_P(Peers, HostileCaseTest, ::testing::ValuesIn(kCases), CaseName);

// A peer that fetches a large file and never reads: what the server buffers
// for it stays bounded, and others are served meanwhile.
TEST_F(HostileTest, PeerThatNeverReadsKeepsServerMemoryBounded) {
  {
    std::ofstream big(srv_dir() + "/big.bin", std::ios::binary);
  }
  fs::resize_file(srv_dir() + "/big.bin", uint64_t{1} << 30);  // sparse: reading it costs no disk
  const long before = RssBytes();
  RawPeer peer(port_, 4096);
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(peer.DoUpgrade(port_, "dolv"));
  Hello fetch{.method = 0, .name = "big.bin", .size = 0, .token_of = "big.bin"};
  ASSERT_TRUE(peer.Send(Frame(Handshake(fetch))));
  ASSERT_EQ(ResponseCode(peer.NextMessage(10s)), 0);
  // The server is sending: a first MiB arrives; from here on nothing is read.
  ASSERT_TRUE(peer.ReadUntil([](const Bytes& b) { return b.size() >= (1u << 20); }, 10s));
  // Unbounded buffering would take the whole gigabyte within these samples.
  long peak = 0;
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(100ms);
    peak = std::max(peak, RssBytes() - before);
  }
  EXPECT_LT(peak, 200L << 20) << "the server buffered " << (peak >> 20) << " MiB for a peer that never reads";
  ExpectHonestPut("honest.bin", 200000);
}

// Many connections that say nothing (raw, or upgraded without a handshake):
// memory stays bounded and an honest client is served while they are open.
// They come from four addresses, each under its own cap.
TEST_F(HostileTest, TwoHundredIdleConnections) {
  const long before = RssBytes();
  std::vector<std::unique_ptr<RawPeer>> idle;
  const char* from[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  for (int i = 0; i < 200; ++i) {
    auto p = std::make_unique<RawPeer>(port_, 0, from[i % 4]);
    ASSERT_TRUE(p->connected()) << i;
    if (i % 2 == 1) { ASSERT_TRUE(p->Send(Upgrade(port_, "dolv"))); }
    idle.push_back(std::move(p));
  }
  ExpectHonestPut("honest.bin", 200000);
  EXPECT_LT(RssBytes() - before, 64L << 20);
  idle.clear();
  ExpectHonestPut("after.bin", 1000);
}

// ---------------------------------------------------------------------------
// The websocket standard on the server's side.

// The status of a close frame's payload, or -1.
int CloseStatus(const std::optional<Bytes>& payload) {
  if (!payload || payload->size() < 2) return -1;
  return static_cast<uint8_t>((*payload)[0]) << 8 | static_cast<uint8_t>((*payload)[1]);
}

struct ProtocolCase {
  const char* name;
  Bytes bytes;       // after the upgrade
  int status;        // of the server's close frame
  bool reply_close;  // the peer answers the close; else the server stops waiting for it
};

void PrintTo(const ProtocolCase& c, std::ostream* os) { *os << c.name; }

const ProtocolCase kProtocolCases[] = {
    {"unmasked frame", Frame(Handshake(kUpload), 2, true, {}, false), 1002, true},
    {"unmasked frame without an answer", Frame(Handshake(kUpload), 2, true, {}, false), 1002, false},
    {"ping above 125 bytes", Frame(Bytes(126, 'p'), 9), 1002, true},
    {"close with a 1-byte payload", Frame(Bytes(1, '\x03'), 8), 1002, true},
    {"close with status 1005", Frame(Bytes("\x03\xed", 2), 8), 1002, true},
    {"reserved bits", Frame(Handshake(kUpload), 2, true, {}, true, 0x40), 1002, false},
    {"text message", Frame(Handshake(kUpload), 1), 1003, true},
    {"message above the limit", Frame(Data(65536 + 1000)), 1009, true},
    {"close 1000 is echoed", Frame(Bytes("\x03\xe8", 2), 8), 1000, false},
};

class ProtocolTest : public HostileTest, public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(ProtocolTest, CloseFrameWithItsStatusThenTheConnectionEnds) {
  const ProtocolCase& c = GetParam();
  {
    RawPeer peer(port_);
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.DoUpgrade(port_, "dolv"));
    peer.Send(c.bytes);
    EXPECT_EQ(CloseStatus(peer.NextOf(8, 10s)), c.status);
    if (c.reply_close) peer.Send(Frame(Bytes("\x03\xe8", 2), 8));
    EXPECT_TRUE(peer.ReadUntilClosed(10s)) << "the connection stayed open after the close";
  }
  EXPECT_FALSE(fs::exists(srv_dir() + "/up.bin"));
  ExpectHonestPut("honest.bin", 5000);
}

std::string ProtocolCaseName(const ::testing::TestParamInfo<ProtocolCase>& info) {
  std::string out;
  for (const char* p = info.param.name; *p; ++p) out += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return out;
}

INSTANTIATE_TEST_SUITE_P(Frames, ProtocolTest, ::testing::ValuesIn(kProtocolCases), ProtocolCaseName);

struct UpgradeCase {
  const char* name;
  std::string request;
  std::string status_line;
  std::string header;  // a line the reply must hold
};

TEST_F(HostileTest, UpgradesThatAreNotTheStandardOneAreRefused) {
  auto with = [this](const std::string& from, const std::string& to) {
    std::string r = Upgrade(port_, nullptr);
    return r.replace(r.find(from), from.size(), to);
  };
  const UpgradeCase cases[] = {
      {"version 8", with("Version: 13", "Version: 8"), "HTTP/1.1 426", "Sec-WebSocket-Version: 13\r\n"},
      {"POST", with("GET ", "POST "), "HTTP/1.1 400", ""},
      {"HTTP/1.0", with("HTTP/1.1", "HTTP/1.0"), "HTTP/1.1 400", ""},
      {"no key", with("Sec-WebSocket-Key", "X-Key"), "HTTP/1.1 400", ""},
  };
  for (const auto& c : cases) {
    RawPeer peer(port_);
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.Send(c.request));
    EXPECT_TRUE(peer.ReadUntilClosed(10s)) << c.name;
    EXPECT_TRUE(peer.received().starts_with(c.status_line)) << c.name << ": " << peer.received();
    EXPECT_NE(peer.received().find(c.header), std::string::npos) << c.name;
  }
  // Without a subprotocol, or asking for "dolv": both upgraded, the reply
  // names "dolv" only when it was asked for.
  for (const char* protocol : {static_cast<const char*>(nullptr), "dolv"}) {
    RawPeer peer(port_);
    ASSERT_TRUE(peer.DoUpgrade(port_, protocol));
    EXPECT_EQ(peer.last_head().find("Sec-WebSocket-Protocol: dolv") != std::string::npos, protocol != nullptr);
  }
  ExpectHonestPut("honest.bin", 5000);
}

// Empty lines before the request line are skipped, as an HTTP server
// should; a few at most.
TEST_F(HostileTest, EmptyLinesBeforeTheUpgradeRequestAreSkipped) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // each written on its own
    bool upgraded;
  };
  const std::string up = Upgrade(port_, "dolv");
  const Case cases[] = {
      {"one empty line", {"\r\n" + up}, true},
      {"one empty line written alone", {"\r\n", up}, true},
      {"an empty line cut in two", {"\r", "\n", up}, true},
      {"four empty lines", {"\r\n\r\n\r\n\r\n" + up}, true},
      {"five empty lines", {"\r\n\r\n\r\n\r\n\r\n" + up}, false},
  };
  for (const auto& c : cases) {
    RawPeer peer(port_);
    ASSERT_TRUE(peer.connected()) << c.name;
    for (const auto& w : c.writes) {
      ASSERT_TRUE(peer.Send(w)) << c.name;
      // The server most likely reads each write on its own.
      std::this_thread::sleep_for(20ms);
    }
    if (c.upgraded) {
      EXPECT_TRUE(peer.TakeUpgrade()) << c.name << ": " << peer.received();
      const std::string name = "blank-" + std::to_string(&c - cases) + ".bin";
      ASSERT_TRUE(peer.Send(Frame(Handshake(Hello{.method = 1, .name = name, .size = 100, .token_of = name}))));
      EXPECT_EQ(ResponseCode(peer.NextOf(2, 10s)), 0) << c.name;
    } else {
      EXPECT_TRUE(peer.ReadUntilClosed(10s)) << c.name;
      EXPECT_TRUE(peer.received().starts_with("HTTP/1.1 400")) << c.name << ": " << peer.received();
    }
  }
  ExpectHonestPut("honest.bin", 5000);
}

// Raises the descriptor limit for many connections (both ends in this process).
void EnoughDescriptors(rlim_t n) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < n) {
    r.rlim_cur = std::min(n, r.rlim_max);
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

// Peers that handshake and then say nothing fill every connection the
// server takes; pinged and silent, they are dropped within two intervals,
// their transfers end failed (a resume state kept for what arrived), and an
// honest put is served. The interval is long enough here for the server to
// be full before the first of them is dropped.
class SilentPeerTest : public HostileTest {
 protected:
  SilentPeerTest() { ping_ms_ = 3000; }
};

TEST_F(SilentPeerTest, SilentPeersAtTheConnectionCapAreDroppedAndAnHonestPutIsServed) {
  constexpr int kCap = 512;
  EnoughDescriptors(4 * kCap);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<RawPeer>> silent;
  // Every upgrade and handshake is written before any answer is read.
  // Each address under its own cap: together they fill the server.
  const int per_address = 64;
  for (int i = 0; i < kCap; ++i) {
    const std::string from = "127.0.0." + std::to_string(10 + i / per_address);
    auto p = std::make_unique<RawPeer>(port_, 0, from.c_str());
    ASSERT_TRUE(p->connected()) << i;
    const std::string name = "silent-" + std::to_string(i);
    ASSERT_TRUE(p->Send(Upgrade(port_, nullptr) +
                        Frame(Handshake(Hello{.method = 1, .name = name, .size = 100000, .token_of = name}))));
    silent.push_back(std::move(p));
  }
  // A slow build may take longer than the handshake time-out over them all:
  // the peers it closed unanswered are not counted.
  int handshaked = 0;
  int watched = -1;  // a handshaked peer other than the first
  bool first_sent = false;
  for (int i = 0; i < kCap; ++i) {
    // A ping may come before the reply on a slow build.
    if (!silent[i]->TakeUpgrade() || ResponseCode(silent[i]->NextOf(2, 10s)) != 0) continue;
    ++handshaked;
    if (i > 0 && watched < 0) watched = i;
    // Two whole blocks from the first, then silence.
    if (i == 0) first_sent = silent[i]->Send(Frame(Data(2 * 992)));
  }
  ASSERT_GE(watched, 1);
  if (handshaked == kCap && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(ping_ms_)) {
    // Full: one more connection is closed without an upgrade.
    RawPeer extra(port_);
    extra.Send(Upgrade(port_, nullptr));
    EXPECT_TRUE(extra.ReadUntilClosed(10s));
    EXPECT_FALSE(extra.received().starts_with("HTTP/1.1 101"));
  }
  // An honest put is served once the silent peers are gone (a put meanwhile
  // is refused at its connection).
  const std::string data = Pattern(20000, 3);
  int rc = -1;
  for (int attempt = 0; attempt < 12 && rc != 0; ++attempt) rc = Put("honest.bin", data);
  EXPECT_EQ(rc, 0) << "the honest client was not served";
  // A silent peer got a ping before it was dropped.
  RawPeer& peer = *silent[static_cast<std::size_t>(watched)];
  EXPECT_TRUE(peer.ReadUntilClosed(10s));
  while (peer.NextMessage(1ms)) {
  }
  EXPECT_GT(peer.pings(), 0) << "no ping";
  const auto ended = WaitEnded(static_cast<std::size_t>(handshaked) + 1);
  int failed = 0;
  for (const auto& e : ended) {
    if (!e.name.starts_with("silent-")) continue;
    EXPECT_EQ(e.event, DOLV_EVENT_FAILED) << e.name;
    EXPECT_EQ(e.error, DOLV_ERR_RESET) << e.name;
    ++failed;
  }
  // A reply the peer read too late to count was still a handshake.
  EXPECT_GE(failed, handshaked);
  if (first_sent) { EXPECT_TRUE(fs::exists(srv_dir() + "/.silent-0.qmf")) << "the resume state of what arrived"; }
}

// Caps set on the server: a connection over its address's cap or over the
// total is closed before its upgrade while other addresses keep their room,
// and a place that is freed can be taken again.
class CapTest : public HostileTest {
 protected:
  CapTest() {
    max_connections_ = 4;
    max_per_address_ = 2;
    ping_ms_ = 60000;  // the held peers stay silent
  }
  // Their transfers end once they are gone.
  void TearDown() override {
    held_.clear();
    HostileTest::TearDown();
  }

  // A new connection from `from` that upgrades and handshakes a put; kept
  // open in held_ when it did.
  bool Open(const char* from) {
    auto p = std::make_unique<RawPeer>(port_, 0, from);
    const std::string name = "held-" + std::to_string(opened_++) + ".bin";
    if (!p->connected() || !p->DoUpgrade(port_, "dolv") ||
        !p->Send(Frame(Handshake(Hello{.method = 1, .name = name, .size = 100, .token_of = name}))) ||
        ResponseCode(p->NextOf(2, 10s)) != 0)
      return false;
    held_.push_back(std::move(p));
    return true;
  }

  int opened_ = 0;
  std::vector<std::unique_ptr<RawPeer>> held_;
};

TEST_F(CapTest, ConnectionsOverTheirAddressCapOrTheTotalAreClosedAtOnce) {
  ASSERT_TRUE(Open("127.0.0.2"));
  ASSERT_TRUE(Open("127.0.0.2"));
  EXPECT_FALSE(Open("127.0.0.2")) << "a third connection from one address";
  ASSERT_TRUE(Open("127.0.0.3"));
  ASSERT_TRUE(Open("127.0.0.4"));
  EXPECT_FALSE(Open("127.0.0.5")) << "a fifth connection in all";
  // The held connections were not disturbed by the refusals.
  for (auto& p : held_) {
    EXPECT_FALSE(p->ReadUntilClosed(10ms));
  }
  // A closed connection's place is taken again once the server saw the close.
  held_.erase(held_.begin());
  EXPECT_TRUE(testing_util::Eventually([&] { return Open("127.0.0.2"); }, 20s));
  EXPECT_FALSE(Open("127.0.0.2"));
}

TEST(WsServerCaps, AreSetOnAServerBeforeItListens) {
  dolv_global_init();
  DolvHandle srv = dolv_open(DOLV_ROLE_SERVER, DOLV_BACKEND_WS);
  DolvHandle cli = dolv_open(DOLV_ROLE_CLIENT, DOLV_BACKEND_WS);
  ASSERT_NE(srv, nullptr);
  ASSERT_NE(cli, nullptr);
  struct Case {
    const char* name;
    DolvHandle h;
    int opt;
    int value;
    int len;
    int rc;
  };
  const Case cases[] = {
      {"total", srv, DOLV_OPT_MAX_CONNECTIONS, 100, 4, 0},
      {"per address", srv, DOLV_OPT_MAX_CONNECTIONS_PER_ADDRESS, 8, 4, 0},
      {"total 0", srv, DOLV_OPT_MAX_CONNECTIONS, 0, 4, DOLV_ERR_INVALID_ARG},
      {"per address -1", srv, DOLV_OPT_MAX_CONNECTIONS_PER_ADDRESS, -1, 4, DOLV_ERR_INVALID_ARG},
      {"a short value", srv, DOLV_OPT_MAX_CONNECTIONS, 8, 2, DOLV_ERR_INVALID_ARG},
      {"on a transfer", cli, DOLV_OPT_MAX_CONNECTIONS_PER_ADDRESS, 8, 4, DOLV_ERR_UNSUPPORTED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dolv_setOpt(c.h, c.opt, &c.value, c.len), c.rc) << c.name;
  }
  const uint16_t port = FreeTcpPort();
  ASSERT_EQ(dolv_bind(srv, "127.0.0.1", port), 0);
  if (dolv_listen(srv, 5) == 0) {
    const int v = 8;
    EXPECT_EQ(dolv_setOpt(srv, DOLV_OPT_MAX_CONNECTIONS, &v, sizeof v), DOLV_ERR_BUSY) << "while listening";
  }
  EXPECT_EQ(dolv_close(cli), 0);
  EXPECT_EQ(dolv_close(srv), 0);
}

// A server that starts while another socket still listens on its port (as a
// server process killed a moment ago does until the kernel has torn it
// down) listens once that socket is gone; a port that stays taken still
// fails.
TEST(WsServerListen, WaitsForItsPortWhileAnotherSocketStillListens) {
  dolv_global_init();
  for (bool released : {true, false}) {
    uint16_t port = 0;
    // Below the local-port range: no other test's connection can take the
    // port once the holder lets it go.
    const int holder = ListenLoopback(&port, true);
    ASSERT_GE(holder, 0);
    DolvHandle srv = dolv_open(DOLV_ROLE_SERVER, DOLV_BACKEND_WS);
    ASSERT_NE(srv, nullptr);
    ASSERT_EQ(dolv_bind(srv, "127.0.0.1", port), 0);
    std::thread release;
    if (released) {
      release = std::thread([holder] {
        std::this_thread::sleep_for(100ms);
        close(holder);
      });
    }
    EXPECT_EQ(dolv_listen(srv, 5), released ? 0 : DOLV_ERR_BIND) << (released ? "released" : "kept");
    if (released) {
      release.join();
      RawPeer peer(port);
      EXPECT_TRUE(peer.DoUpgrade(port, "dolv")) << "not listening";
    } else {
      close(holder);
    }
    EXPECT_EQ(dolv_close(srv), 0);
  }
}

// Holds count connections from one address that never upgrade, and opens a
// new one for each that the server closes, until it is destroyed.
class ConnectionHolder {
 public:
  ConnectionHolder(uint16_t port, const char* from, int count) {
    thread_ = std::thread([this, port, from, count] { Run(port, from, count); });
  }
  ~ConnectionHolder() {
    stop_ = true;
    thread_.join();
  }
  ConnectionHolder(const ConnectionHolder&) = delete;
  ConnectionHolder& operator=(const ConnectionHolder&) = delete;

  // Every connection was opened once.
  bool full() const { return full_; }
  // Connections the server closed and the holder opened again.
  long reopened() const { return reopened_; }

 private:
  void Run(uint16_t port, const char* from, int count) {
    std::vector<pollfd> fds;
    for (int i = 0; i < count && !stop_; ++i) fds.push_back({ConnectFrom(port, from), POLLIN, 0});
    full_ = true;
    while (!stop_) {
      poll(fds.data(), fds.size(), 20);
      for (pollfd& p : fds) {
        if (p.fd >= 0 && p.revents == 0) continue;
        if (p.fd >= 0) {
          char buf[512];
          if (recv(p.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) continue;  // a refusal's reply
          close(p.fd);
        }
        p.fd = ConnectFrom(port, from);
        p.revents = 0;
        ++reopened_;
      }
      // Reopened in rounds, as a client that keeps its connections would.
      std::this_thread::sleep_for(30ms);
    }
    for (pollfd& p : fds)
      if (p.fd >= 0) close(p.fd);
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> full_{false};
  std::atomic<long> reopened_{0};
  std::thread thread_;
};

// One address holding more connections than the server takes in all, and
// opening a new one for each the server closes, keeps no other address out.
// The caps are small so that the holder's reopened connections stay within
// the kernel's queue of connections waiting to be accepted (128 on some
// hosts): past it, the kernel drops new connections whatever their address,
// and on a slow machine the honest one waits behind every refusal the
// server works through.
class FloodTest : public HostileTest {
 protected:
  FloodTest() {
    max_connections_ = 64;
    max_per_address_ = 16;
  }
};

TEST_F(FloodTest, IdleConnectionsFromOneAddressKeepNoOtherAddressOut) {
  ConnectionHolder holder(port_, "127.0.0.2", 80);
  ASSERT_TRUE(testing_util::Eventually([&] { return holder.full(); }, 60s));
  // Another address is upgraded while the holder presses on...
  RawPeer other(port_);
  ASSERT_TRUE(other.connected());
  EXPECT_TRUE(other.DoUpgrade(port_, "dolv", 120s)) << "refused: " << other.received();
  // ... and served, put after put.
  for (int i = 0; i < 3; ++i) ExpectHonestPut("honest-" + std::to_string(i) + ".bin", 100000);
  EXPECT_GT(holder.reopened(), 0) << "the server closed none of the holder's connections";
}

// A receive that ends by the peer's reset, before or after data, reports it.
TEST_F(HostileTest, AResetPeersReceiveEndsFailedWithTheReset) {
  for (std::size_t data : {std::size_t{0}, std::size_t{5000}}) {
    const std::string name = "reset-" + std::to_string(data);
    RawPeer peer(port_);
    ASSERT_TRUE(peer.DoUpgrade(port_, "dolv"));
    ASSERT_TRUE(peer.Send(Frame(Handshake(Hello{.method = 1, .name = name, .size = 100000, .token_of = name}))));
    ASSERT_EQ(ResponseCode(peer.NextMessage(10s)), 0);
    if (data > 0) { ASSERT_TRUE(peer.Send(Frame(Data(data)))); }
    std::this_thread::sleep_for(50ms);
    peer.Reset();
    const auto ended = WaitEnded(data > 0 ? 2 : 1);
    ASSERT_FALSE(ended.empty());
    EXPECT_EQ(ended.back().name, name);
    EXPECT_EQ(ended.back().event, DOLV_EVENT_FAILED) << name;
    EXPECT_EQ(ended.back().error, DOLV_ERR_RESET) << name;
  }
}

// While a put of a name runs, a second put of it is refused busy, and the
// stored file is the first one's bytes. The first peer answers no pings:
// the default interval keeps it until it is done.
class RunningPutTest : public HostileTest {
 protected:
  RunningPutTest() { ping_ms_ = 5000; }
};

TEST_F(RunningPutTest, ASecondPutOfARunningNameIsRefusedBusy) {
  const std::string name = "same.bin";
  const std::size_t size = 300000;
  const std::string first = Pattern(size, 11);
  RawPeer peer(port_);
  ASSERT_TRUE(peer.DoUpgrade(port_, "dolv"));
  ASSERT_TRUE(peer.Send(Frame(Handshake(Hello{.method = 1, .name = name, .size = size, .token_of = name}))));
  ASSERT_EQ(ResponseCode(peer.NextMessage(10s)), 0);
  const std::size_t run = 65472;  // whole blocks of 992
  ASSERT_TRUE(peer.Send(Frame(Header(3) + first.substr(0, run))));
  EXPECT_EQ(Put(name, Pattern(size, 12)), DOLV_ERR_BUSY);
  for (std::size_t at = run; at < size; at += run) {
    ASSERT_TRUE(peer.Send(Frame(Header(3) + first.substr(at, std::min(run, size - at)))));
  }
  EXPECT_EQ(CloseStatus(peer.NextOf(8, 10s)), 1000) << "the first put was not stored";
  std::ifstream in(srv_dir() + "/" + name, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == first) << "the stored bytes are mixed";
}

}  // namespace

// A put that ends early, or sends more than it announced, leaves a file that
// is never served (not as zeros, not at all) until a put completes it.
struct BrokenPut {
  const char* label;
  uint64_t announced;
  std::size_t sent;
};

class BrokenPutTest : public HostileTest, public ::testing::WithParamInterface<BrokenPut> {};

TEST_P(BrokenPutTest, LeavesNoServedFile) {
  const BrokenPut& c = GetParam();
  const std::string name = std::string(c.label) + ".bin";
  {
    RawPeer peer(port_);
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.DoUpgrade(port_, "dolv"));
    Hello put{.method = 1, .name = name, .size = c.announced, .token_of = name};
    ASSERT_TRUE(peer.Send(Frame(Handshake(put))));
    ASSERT_EQ(ResponseCode(peer.NextMessage(10s)), 0);
    peer.Send(Frame(Data(c.sent)));
    if (c.sent > c.announced) { EXPECT_TRUE(peer.ReadUntilClosed(15s)) << "the over-long put went on"; }
  }
  ASSERT_EQ(WaitEnded(1).size(), 1u) << "the broken put did not end";

  StdStorageInfo info{};
  std::strncpy(info.path, cli_dir().c_str(), sizeof info.path - 1);
  IOUtilOps* storage = std_storage_new(&info);
  ASSERT_NE(storage, nullptr);
  DolvHandle h = dolv_open(DOLV_ROLE_CLIENT, DOLV_BACKEND_WS);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(dolv_setCallbacks(h, storage), 0);
  DolvAuthBlob blob{};
  std::memcpy(blob.data, Token(name).data(), 40);
  blob.len = 40;
  EXPECT_EQ(dolv_setOpt(h, DOLV_OPT_AUTH, &blob, sizeof blob), 0);
  const int rc = dolv_getFile(h, "127.0.0.1", port_, name.c_str());
  const int event = rc == 0 ? dolv_wait(h) : DOLV_EVENT_FAILED;
  EXPECT_NE(event, DOLV_EVENT_COMPLETED) << "the broken file was served";
  EXPECT_EQ(dolv_close(h), 0);
  std_storage_free(storage);
  EXPECT_FALSE(fs::exists(cli_dir() + "/" + name));
  // A whole put of the name then completes it.
  ExpectHonestPut(name, c.announced);
}

const BrokenPut kBrokenPuts[] = {
    {"early", 1000000, 500},
    {"overlong", 1000, 2000},
};

INSTANTIATE_TEST_SUITE_P(Puts, BrokenPutTest, ::testing::ValuesIn(kBrokenPuts),
                         [](const auto& info) { return std::string(info.param.label); });
