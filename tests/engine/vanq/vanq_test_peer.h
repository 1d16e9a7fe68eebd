// A raw vanq peer for tests: one UDP socket on 127.0.0.1 (port 0) that sends
// and receives datagrams with bounded waits, plus builders for the datagrams a
// client or a sender would put on the wire (all built with engine/packet.h),
// and small fixtures shared by the vanq tests (a temp folder).
//
// Not thread-safe: one test thread uses one peer.
#ifndef DOLV_TESTS_ENGINE_VANQ_TEST_PEER_H
#define DOLV_TESTS_ENGINE_VANQ_TEST_PEER_H

#include <netinet/in.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dolv.h"
#include "engine/vanq/packet.h"

namespace vanq_test {

using Bytes = std::vector<uint8_t>;

// A UDP socket bound to 127.0.0.1:0 (or another host of 127.0.0.0/8, given in
// host order), closed at destruction.
class TestPeer {
 public:
  explicit TestPeer(uint32_t host = INADDR_LOOPBACK);
  ~TestPeer();
  TestPeer(const TestPeer &) = delete;
  TestPeer &operator=(const TestPeer &) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  uint16_t port() const;           // local port
  sockaddr_in addr() const;        // local address

  // Default destination for Send: 127.0.0.1:port.
  void SetTarget(uint16_t port);
  uint16_t target_port() const { return target_port_; }

  // Sends one datagram to the target (or to). Returns true when all of it left.
  bool Send(const Bytes &d) const;
  bool SendTo(const Bytes &d, const sockaddr_in &to) const;

  // Receives one datagram within timeout_ms (short waits only). Returns false
  // on time-out or error. from (may be null) receives the source.
  bool Recv(Bytes *out, int timeout_ms, sockaddr_in *from = nullptr) const;
  // Receives until match accepts a datagram or timeout_ms passes in total;
  // datagrams that do not match are dropped.
  bool RecvMatching(Bytes *out, int timeout_ms, const std::function<bool(const Bytes &)> &match,
                    sockaddr_in *from = nullptr) const;
  // RecvMatching on the header's kind (and session id when it is not 0).
  bool RecvKind(int kind, Bytes *out, int timeout_ms, uint32_t session_id = 0,
                sockaddr_in *from = nullptr) const;
  // Drops whatever is queued now.
  void Drain() const;

 private:
  int fd_ = -1;
  uint16_t target_port_ = 0;
};

// What a handshake request says.
struct HandshakeSpec {
  uint32_t session_id = 0x1234;
  uint8_t channel = 0;
  uint16_t attempt = 1;
  int direction = 1;            // 1: the peer sends, 0: it fetches
  uint64_t file_size = 0;
  uint32_t block_size = 992;
  std::string name;
  Bytes blob;                   // authentication blob (empty: none)
  bool has_bitmap = false;
  uint64_t bitmap_offset = 0;
  Bytes bitmap;
};

// A handshake request datagram (header and payload).
Bytes BuildHandshake(const HandshakeSpec &hs);

// A data packet on channel (both nibbles) carrying payload for block.
struct DataSpec {
  uint32_t session_id = 0x1234;
  uint8_t channel = 0;
  uint8_t iface = 0;
  uint16_t channel_seq = 0;
  uint16_t packet_seq = 0;
  uint32_t timestamp = 0;
  uint32_t block = 0;
  uint32_t send_rate = 5242880;
  uint16_t ack_echo = 0;
  bool ack_fresh = false;
  bool encrypted = false;
};
Bytes BuildData(const DataSpec &d, const Bytes &payload);

// A FIN for session_id.
Bytes BuildFin(uint32_t session_id);

// An ordinary acknowledgement with a bitmap record (final or not) and the
// given channel reports.
Bytes BuildAck(uint32_t session_id, uint16_t ack_no, bool final_ack, uint32_t first_missing,
               uint32_t first_bit, const Bytes &bitmap,
               const std::vector<VanqChannelReport> &reports = {});

// A reset for session_id.
Bytes BuildReset(uint32_t session_id, uint16_t ack_no);

// The header of any datagram (kind 0xFF when it does not decode).
VanqHeader Header(const Bytes &d);

// Parses a handshake reply: returns the reply code (payload byte 2), or -1
// when the datagram is no handshake reply; parse (may be null) receives the
// payload as ParseHandshake reads it (fields before the code filled).
int ReplyCode(const Bytes &reply, VanqHandshakeParse *parse = nullptr);

// A fresh temp folder, removed with its contents at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string File(const std::string &name) const { return path_ + "/" + name; }
  // Writes bytes to name; true on success.
  bool Write(const std::string &name, const Bytes &bytes) const;
  // Reads name; empty when missing.
  Bytes Read(const std::string &name) const;
  bool Exists(const std::string &name) const;

 private:
  std::string path_;
};

// The standard storage over a folder, with writes that can be made to fail
// after a number of calls, or to wait at a gate; every call of the table is
// counted. Thread-safe.
class TestStorage {
 public:
  explicit TestStorage(const std::string &dir);
  ~TestStorage();
  TestStorage(const TestStorage &) = delete;
  TestStorage &operator=(const TestStorage &) = delete;
  const IOUtilOps &ops() const { return ops_; }
  bool ok() const { return inner_ != nullptr; }
  // Writes of data files after the first n fail (resume files are spared).
  void FailAfter(int n) { pass_left_ = n; }
  // Writes of data files wait at the closed gate; with resume_files, saves
  // of resume files wait instead (at their create). OpenGate lets both through.
  void CloseGate(bool resume_files = false);
  void OpenGate();
  // Writes waiting at a closed gate now.
  int Waiting();
  // A count that grows with every call of any slot.
  int Calls() const { return calls_.load(); }

 private:
  static IOUtilOps *In(void *p);
  void Plain(void *h, bool open);
  bool IsPlain(void *h);
  bool Admit(bool resume_file);

  IOUtilOps *inner_ = nullptr;
  IOUtilOps ops_{};
  std::atomic<int> pass_left_{1 << 30};
  std::atomic<int> calls_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool gate_closed_ = false;
  bool resume_gate_closed_ = false;
  int waiting_ = 0;
  std::set<void *> plain_;  // open resume-file handles (mu_)
};

// n bytes of a repeatable pattern that differs per offset.
Bytes Pattern(size_t n, uint32_t seed = 1);

}  // namespace vanq_test

#endif
