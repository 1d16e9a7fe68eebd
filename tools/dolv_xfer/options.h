// Command line of dolv_xfer:
//   dolv_xfer serve --port P --dir D [--addr A] [--backend vanq|ws] [--encrypt T]
//                   [--max-rate BPS] [--count N] [--limit N] [--log-level L]
//                   [--max-connections N] [--max-per-address N]   (ws only)
//   dolv_xfer put --host H --port P --file PATH [--name NAME] [--backend vanq|ws]
//                 [--encrypt T] [--rate BPS] [--log-level L]
//   dolv_xfer get --host H --port P --name NAME --dir D [--backend vanq|ws]
//                 [--encrypt T] [--rate BPS] [--log-level L]
//   dolv_xfer help [serve|put|get], dolv_xfer --help | -h, and --help or -h
//                 anywhere after a command: the usage, on standard output
// Rates are bits per second, with an optional k, M or G suffix (powers of 1000).
// Usage(command) says what each option means.
#ifndef DOLV_XFER_OPTIONS_H
#define DOLV_XFER_OPTIONS_H

#include <cstdint>
#include <expected>
#include <string>

namespace dolv_xfer {

enum class Command { kServe, kPut, kGet, kHelp };

struct Options {
  Command command = Command::kServe;
  std::string addr = "0.0.0.0";  // serve: local address
  std::string host;              // put, get: server address
  int port = 0;
  std::string dir;               // serve, get: storage root
  std::string file;              // put: the file to send
  std::string name;              // put: transfer name (default: the file's base name); get: required
  uint32_t backend = 0;          // 0 vanq, 1 websocket
  int encrypt = 0;               // 0..5
  int rate_bps = 0;              // serve: --max-rate, put/get: --rate; 0 = no limit
  long count = 0;                // serve: stop after this many ended transfers; 0 = until a signal
  int limit = 5;                 // serve: concurrent transfers
  int max_connections = 0;       // serve, ws: connections open at once; 0 = the engine's cap
  int max_per_address = 0;       // serve, ws: of them from one address; 0 = the engine's cap
  int log_level = 0;             // engine log level 0..4
  bool help = false;             // print Usage(command) and nothing else (kHelp: the general one)
};

// Parses argv (argv[1] is the command). The error text names the offending
// argument. A help request gives help set and no other field.
std::expected<Options, std::string> ParseOptions(int argc, char **argv);

// A rate in bits per second: digits with an optional k, M or G suffix. Rates
// the engine's 32-bit option cannot hold are refused.
std::expected<int, std::string> ParseRate(const std::string &text);

// The usage of a command, or the general one for kHelp.
const char *Usage(Command command);

}  // namespace dolv_xfer

#endif
