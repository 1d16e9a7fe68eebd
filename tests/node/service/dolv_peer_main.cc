// A client process that a test can kill:
//   dolv_peer put|get DIR PORT NAME [RATE_BPS [BACKEND]]
// Exits 0 when the transfer succeeded.
#include <cstdlib>
#include <string>

#include "dolv_peer.h"

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  const std::string op = argv[1];
  testing_dolv::PeerOptions opt;
  if (argc > 5) opt.rate_bps = std::atoi(argv[5]);
  if (argc > 6) opt.backend = static_cast<DOLV_BACKEND_TYPE>(std::atoi(argv[6]));
  const auto port = static_cast<uint16_t>(std::atoi(argv[3]));
  auto r = op == "put" ? testing_dolv::PeerPut(argv[2], port, argv[4], opt) : testing_dolv::PeerGet(argv[2], port, argv[4], opt);
  return r.rc == 0 ? 0 : 1;
}
