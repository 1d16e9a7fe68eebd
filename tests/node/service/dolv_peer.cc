/*
 * Runs one client transfer against a local task. Move initialises the engine, makes folder or
 * no-op storage and a client handle of the chosen backend, then sets the callbacks, any limits and
 * an auth token in that order before a blocking put or get to 127.0.0.1. PeerPut and PeerGet only
 * pick the direction.
 */
#include "dolv_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "../../eventually.h"

// The backends register through hooks that dolv_global_init calls.
extern "C" const DolvBackendOps *(*const volatile dolv_peer_vanq_hook)(void) = &v2_backend_ops;
extern "C" const DolvBackendOps *(*const volatile dolv_peer_ws_hook)(void) = &ws_backend_ops;

namespace testing_dolv {
namespace {

// A task answers its request while its server may still be opening. The
// datagram client repeats its handshake; a websocket client connects once, so
// it first waits (a bounded while) until the port takes connections.
void WaitListening(uint16_t port) {
  // Each try opens a fresh stream socket and closes it whether or not connect succeeded; after
  // five seconds the wait ends and the transfer goes ahead either way.
  testing_util::Eventually(
      [&] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (fd >= 0) close(fd);
        return ok;
      },
      std::chrono::seconds(5));
}

PeerResult Move(bool put, const std::string& dir, uint16_t port, const std::string& name, const PeerOptions& opt) {
  dolv_global_init();
  if (opt.backend == DOLV_BACKEND_WS) WaitListening(port);
  PeerResult out;
  StdStorageInfo info{};
  // The zeroed info and the size minus one keep the path terminated; a longer folder is cut short.
  std::strncpy(info.path, dir.c_str(), sizeof info.path - 1);
  IOUtilOps* storage = opt.dummy ? dummy_storage_new(0) : std_storage_new(&info);
  DolvHandle h = dolv_open(DOLV_ROLE_CLIENT, opt.backend);
  // A failed setup returns with rc still -1.
  if (storage == nullptr || h == nullptr) {
    if (h != nullptr) dolv_close(h);
    if (storage != nullptr) (opt.dummy ? dummy_storage_free : std_storage_free)(storage);
    return out;
  }
  out.rc = dolv_setCallbacks(h, storage);
  // Each option is set only while every earlier step returned 0, so the first failure's code is
  // the one returned.
  if (out.rc == 0 && opt.handshake_wait_ms > 0 && opt.backend == DOLV_BACKEND_VANQ) {
    out.rc = dolv_setOpt(h, DOLV_OPT_HANDSHAKE_WAIT, &opt.handshake_wait_ms, sizeof opt.handshake_wait_ms);
  }
  if (out.rc == 0 && opt.rate_bps > 0) {
    out.rc = dolv_setOpt(h, DOLV_OPT_MAX_BITRATE, &opt.rate_bps, sizeof opt.rate_bps);
  }
  if (out.rc == 0) {
    DolvAuthBlob blob{};
    // 41 bytes hold the 40-character token and its terminator; only the 40 characters go into the
    // blob.
    char token[41] = {};
    dolv_gen_auth(opt.token_name.empty() ? name.c_str() : opt.token_name.c_str(), token);
    std::memcpy(blob.data, token, 40);
    blob.len = 40;
    out.rc = dolv_setOpt(h, DOLV_OPT_AUTH, &blob, sizeof blob);
  }
  if (out.rc == 0) {
    out.rc = put ? dolv_putFile(h, "127.0.0.1", port, name.c_str(), 0, 0)
                 : dolv_getFile(h, "127.0.0.1", port, name.c_str());
  }
  // Stats are read and the handle and storage freed whether or not the transfer succeeded.
  dolv_getOpt(h, DOLV_OPT_STAT, &out.stat, sizeof out.stat);
  dolv_close(h);
  (opt.dummy ? dummy_storage_free : std_storage_free)(storage);
  return out;
}

}  // namespace

PeerResult PeerPut(const std::string& dir, uint16_t port, const std::string& name, const PeerOptions& opt) {
  return Move(true, dir, port, name, opt);
}

PeerResult PeerGet(const std::string& dir, uint16_t port, const std::string& name, const PeerOptions& opt) {
  return Move(false, dir, port, name, opt);
}

}  // namespace testing_dolv
