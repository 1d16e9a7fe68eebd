// A remote client of the node's tasks for tests: the engine's client role of
// either backend through its C interface, sending or fetching one name on
// 127.0.0.1 from or into a folder of whole files (or a no-op storage for the
// test task).
#ifndef PALUN_TESTS_NODE_SERVICE_DOLV_PEER_H
#define PALUN_TESTS_NODE_SERVICE_DOLV_PEER_H

#include <cstdint>
#include <string>

#include "dolv.h"

namespace testing_dolv {

struct PeerOptions {
  int rate_bps = 0;          // client's maximum bit rate; 0: none
  std::string token_name;    // the name whose token is sent; empty: the transfer's name
  bool dummy = false;        // a no-op storage instead of the folder
  DOLV_BACKEND_TYPE backend = DOLV_BACKEND_VANQ;
  int handshake_wait_ms = 0;  // datagram: each handshake attempt's wait; 0: the engine's
};

struct PeerResult {
  int rc = -1;  // the engine's result: 0 or a DOLV_ERR_* number
  DolvStat stat{};
};

// Blocks until the transfer ended.
PeerResult PeerPut(const std::string& dir, uint16_t port, const std::string& name, const PeerOptions& opt = {});
PeerResult PeerGet(const std::string& dir, uint16_t port, const std::string& name, const PeerOptions& opt = {});

}  // namespace testing_dolv

#endif  // PALUN_TESTS_NODE_SERVICE_DOLV_PEER_H
