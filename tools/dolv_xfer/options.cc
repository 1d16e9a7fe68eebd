/*
 * Turns the dolv_xfer command line into an Options value and holds the usage texts that help
 * prints. ParseOptions reads the command word first and fixes which options that command allows
 * and requires. It then looks for a help flag, collects option/value pairs into a map, and
 * converts each value with range checks through ParseInt or ParseRate. Rules that involve more
 * than one option come last: the ws-only caps, put's default name, and the name checks for put and
 * get. Usage only picks one of the constant texts by command.
 */
#include "dolv_xfer/options.h"

#include <cctype>
#include <charconv>
#include <climits>
#include <map>
#include <set>

#include "dolv.h"
#include "utils/log/escape.h"

namespace dolv_xfer {

namespace {

// Ties the literal 250 written in the put and get usages to the engine's constant, so changing the
// constant stops the build until the text is updated.
static_assert(DOLV_TRANSFER_NAME_MAX == 250, "the usage names the longest transfer name");

// Returned by Usage for kHelp and for any value the switch there does not match.
constexpr char kGeneral[] =
    "usage:\n"
    "  dolv_xfer serve --port P --dir D [options]\n"
    "      serve the files of folder D and store there what peers send\n"
    "  dolv_xfer put --host H --port P --file PATH [options]\n"
    "      send one file to a server\n"
    "  dolv_xfer get --host H --port P --name NAME --dir D [options]\n"
    "      fetch one file from a server into folder D\n"
    "  dolv_xfer help [serve|put|get]\n"
    "      this text, or a command's options (also --help or -h, after a command too)\n"
    "Each ended transfer is one JSON line on standard output; messages and the engine log go\n"
    "to standard error. Exit status: 0 completed, 1 the transfer failed, 2 bad command line or\n"
    "set-up, 128+N stopped by signal N (put and get print an \"interrupted\" line first).\n";

// Options of more than one command, in the order the usages list them.
constexpr char kBackend[] =
    "  --backend vanq|ws     vanq: the datagram protocol over UDP (default); ws: websockets\n"
    "                        over TCP. Both ends must use the same backend.\n";
// Shared by all three command usages; kClientRate below goes only into put and get, since serve
// describes its own --max-rate inline.
constexpr char kEncrypt[] =
    "  --encrypt T           encryption of the file's bytes on the wire; both ends must use the\n"
    "                        same type: 0 none (default), 1 AES-128 with a key from the\n"
    "                        transfer name, 2 AES-256 with a key from the name, 3 AES-256 with\n"
    "                        the built-in key, 4 as 3 and 5 as 2 through another cipher\n"
    "                        interface. Keys derive from the name and texts built into the\n"
    "                        program: this hides bytes from a casual look, not from someone\n"
    "                        who has the program.\n";
constexpr char kLogLevel[] =
    "  --log-level L         engine log on standard error: 0 nothing (default), 1 failures,\n"
    "                        2 and warnings, 3 and progress notes, 4 and traces\n";
constexpr char kClientRate[] =
    "  --rate BPS            cap of the transfer's rate in bits per second (suffix k, M or G,\n"
    "                        powers of 1000); vanq counts the wire, headers included; ws caps\n"
    "                        what the sender puts on the connection. Default: no cap.\n";

// The first literal is wrapped in std::string so that the char-array pieces can be joined with +.
const std::string kServeUsage = std::string(
    "usage: dolv_xfer serve --port P --dir D [options]\n"
    "Serves the files of folder D and stores there what peers send, one JSON line per ended\n"
    "or refused transfer. Runs until --count transfers have ended, or until SIGINT or SIGTERM\n"
    "(exit status 128+N). D must be a folder it can write in.\n"
    "  --port P              port to listen on (UDP for vanq, TCP for ws), 1..65535\n"
    "  --dir D               the folder; a transfer name is a file directly in it\n"
    "  --addr A              local address to listen on (default 0.0.0.0: every address)\n") +
    kBackend + kEncrypt +
    "  --max-rate BPS        cap of every transfer served, both ways (as --rate of put)\n"
    "  --count N             end once N transfers have ended, completed, failed or\n"
    "                        refused (a refused one gets a line with \"event\":\"refused\")\n"
    "                        (default: run until a signal)\n"
    "  --limit N             transfers served at once, 1..1000 (default 5)\n"
    "  --max-connections N   ws only: connections open at once (default 512)\n"
    "  --max-per-address N   ws only: of them from one peer address (default 64)\n" +
    kLogLevel;

const std::string kPutUsage = std::string(
    "usage: dolv_xfer put --host H --port P --file PATH [options]\n"
    "Sends one file to a server; it is stored there under NAME. A put stopped part-way and\n"
    "run again moves only what the server still misses. One JSON line with the outcome.\n"
    "  --host H              the server's address or host name\n"
    "  --port P              the server's port, 1..65535\n"
    "  --file PATH           the file to send\n"
    "  --name NAME           the name to store it under (default: the file's own name);\n"
    "                        at most 250 bytes, one file name\n") +
    kBackend + kEncrypt + kClientRate + kLogLevel;

const std::string kGetUsage = std::string(
    "usage: dolv_xfer get --host H --port P --name NAME --dir D [options]\n"
    "Fetches one file from a server into folder D. A get stopped part-way and run again\n"
    "moves only what is still missing. One JSON line with the outcome.\n"
    "  --host H              the server's address or host name\n"
    "  --port P              the server's port, 1..65535\n"
    "  --name NAME           the name of the file on the server; also its name in D;\n"
    "                        at most 250 bytes\n"
    "  --dir D               the folder to store it in\n") +
    kBackend + kEncrypt + kClientRate + kLogLevel;

// Accepts only a whole decimal number in [lo, hi]. A trailing character such as "80x" fails the p
// != end test, and a value beyond long long fails through ec. The error names the option and
// echoes the text.
std::expected<long long, std::string> ParseInt(const std::string &opt, const std::string &text,
                                               long long lo, long long hi) {
  long long v = 0;
  const char *end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end || v < lo || v > hi) {
    return std::unexpected("bad value '" + text + "' for " + opt);
  }
  return v;
}

}  // namespace

// Example: "2M" gives scale 1000000 and digits "2", so the result is 2000000, while "3G" gives
// 3000000000, which is above INT_MAX and refused. A lone "k" leaves empty digits and fails in
// ParseInt. Zero is accepted, and Options reads 0 as no cap.
std::expected<int, std::string> ParseRate(const std::string &text) {
  std::string digits = text;
  long long scale = 1;
  if (!digits.empty()) {
    // The cast to unsigned char keeps tolower defined for bytes above 127; the suffix is
    // case-insensitive, so "5m" equals "5M".
    switch (std::tolower(static_cast<unsigned char>(digits.back()))) {
      case 'k': scale = 1000; break;
      case 'm': scale = 1000000; break;
      case 'g': scale = 1000000000; break;
      default: break;
    }
    // The last character is dropped only when it matched a suffix, so "100" keeps its final digit.
    if (scale != 1) digits.pop_back();
  }
  auto v = ParseInt("rate", digits, 0, INT_MAX);
  // The product cannot overflow long long, because v is at most INT_MAX and scale at most 1e9.
  // ParseInt's own message is dropped so that the user sees the text as typed, suffix included.
  if (!v || *v * scale > INT_MAX) {
    return std::unexpected("bad rate '" + text + "' (bits per second, at most " +
                           std::to_string(INT_MAX) + ")");
  }
  return static_cast<int>(*v * scale);
}

const char *Usage(Command command) {
  switch (command) {
    case Command::kServe: return kServeUsage.c_str();
    case Command::kPut: return kPutUsage.c_str();
    case Command::kGet: return kGetUsage.c_str();
    case Command::kHelp: break;
  }
  return kGeneral;
}

std::expected<Options, std::string> ParseOptions(int argc, char **argv) {
  // No command word at all; every later step indexes argv[1].
  if (argc < 2) return std::unexpected(std::string("missing command"));
  Options o;
  const std::string cmd = argv[1];
  auto is_help = [](const std::string &a) { return a == "--help" || a == "-h"; };
  // "help", "--help" and "-h" are all accepted as the command word.
  if (is_help(cmd) || cmd == "help") {
    o.command = Command::kHelp;
    // Only the word "help" takes a topic. For {prog, "--help", "serve"} this test is false, argc >
    // 2 holds, and the result is the error on 150.
    if (cmd == "help" && argc == 3) {
      const std::string topic = argv[2];
      if (topic == "serve") o.command = Command::kServe;
      else if (topic == "put") o.command = Command::kPut;
      else if (topic == "get") o.command = Command::kGet;
      else return std::unexpected("no help on '" + topic + "'");
    } else if (argc > 2) {
      return std::unexpected("help takes at most a command");
    }
    // The command chosen above decides which text Usage gives: kHelp means the general one.
    o.help = true;
    return o;
  }
  // The options every command accepts; each branch below adds its own allowed and required ones.
  std::set<std::string> allowed = {"--port", "--encrypt", "--log-level", "--backend"};
  std::set<std::string> required = {"--port"};
  if (cmd == "serve") {
    o.command = Command::kServe;
    allowed.insert({"--dir", "--addr", "--max-rate", "--count", "--limit", "--max-connections",
                    "--max-per-address"});
    required.insert("--dir");
  } else if (cmd == "put") {
    o.command = Command::kPut;
    allowed.insert({"--host", "--file", "--name", "--rate"});
    required.insert({"--host", "--file"});
  } else if (cmd == "get") {
    o.command = Command::kGet;
    allowed.insert({"--host", "--name", "--dir", "--rate"});
    required.insert({"--host", "--name", "--dir"});
  } else {
    return std::unexpected("unknown command '" + cmd + "'");
  }

  // Asked anywhere after the command, help wins over every other complaint.
  for (int i = 2; i < argc; ++i) {
    // This runs before values are paired, so "put --name -h" prints help instead of naming a
    // transfer "-h".
    if (is_help(argv[i])) {
      o.help = true;
      return o;
    }
  }

  std::map<std::string, std::string> given;
  // Each option takes the next argument as its value even if that argument starts with "--". A
  // repeated option keeps its last value.
  for (int i = 2; i < argc; ++i) {
    std::string key = argv[i];
    if (!allowed.contains(key)) return std::unexpected("unknown option '" + key + "' for " + cmd);
    if (i + 1 >= argc) return std::unexpected("missing value for " + key);
    given[key] = argv[++i];
  }
  // The set is sorted, so when several options are missing the first one in alphabetical order is
  // reported.
  for (const std::string &r : required) {
    if (!given.contains(r)) return std::unexpected("missing " + r);
  }

  // The map visits keys in alphabetical order, not command-line order, so that order decides which
  // bad value is reported first.
  for (const auto &[key, value] : given) {
    // Starts as a value, so keys that parse no integer pass the check at the end of the loop.
    std::expected<long long, std::string> n = 0;
    if (key == "--port") {
      n = ParseInt(key, value, 1, 65535);
      if (n) o.port = static_cast<int>(*n);
    } else if (key == "--encrypt") {
      n = ParseInt(key, value, 0, 5);
      if (n) o.encrypt = static_cast<int>(*n);
    } else if (key == "--log-level") {
      n = ParseInt(key, value, 0, 4);
      if (n) o.log_level = static_cast<int>(*n);
    } else if (key == "--count") {
      // The parsed long long is at most LONG_MAX, so the cast to long keeps the value.
      n = ParseInt(key, value, 1, LONG_MAX);
      if (n) o.count = static_cast<long>(*n);
    } else if (key == "--limit") {
      n = ParseInt(key, value, 1, 1000);
      if (n) o.limit = static_cast<int>(*n);
    } else if (key == "--max-connections" || key == "--max-per-address") {
      n = ParseInt(key, value, 1, INT_MAX);
      // A reference chooses the target field, so one parse serves both caps.
      int &cap = key == "--max-connections" ? o.max_connections : o.max_per_address;
      if (n) cap = static_cast<int>(*n);
    } else if (key == "--max-rate" || key == "--rate") {
      auto r = ParseRate(value);
      // Returned at once, because the rate result lives in r and the shared check on n would not
      // see it.
      if (!r) return std::unexpected(r.error());
      o.rate_bps = *r;
    } else if (key == "--backend") {
      // The numbers match the backend field of Options: 0 vanq, 1 websocket.
      if (value == "vanq") o.backend = 0;
      else if (value == "ws") o.backend = 1;
      else return std::unexpected("unknown backend '" + value + "'");
    } else if (key == "--addr") {
      o.addr = value;
    } else if (key == "--host") {
      o.host = value;
    } else if (key == "--dir") {
      o.dir = value;
    } else if (key == "--file") {
      o.file = value;
    } else if (key == "--name") {
      o.name = value;
    }
    // One check covers every ParseInt branch above.
    if (!n) return std::unexpected(n.error());
  }
  // Both caps start at 0 and ParseInt refuses 0, so a value above 0 means the option was given.
  // The check follows the loop, so --backend ws works wherever it appears.
  if ((o.max_connections > 0 || o.max_per_address > 0) && o.backend != 1) {
    return std::unexpected(
        std::string("--max-connections and --max-per-address need --backend ws"));
  }
  // Only a name not given defaults to the file's: an empty one is refused below.
  if (o.command == Command::kPut && !given.contains("--name")) {
    // Example: "/tmp/a.bin" gives "a.bin", and a path with no '/' is used whole.
    size_t slash = o.file.find_last_of('/');
    o.name = slash == std::string::npos ? o.file : o.file.substr(slash + 1);
  }
  // Serve allows no --name, so its name stays empty and passes. The size is counted in bytes, not
  // characters.
  if (o.name.size() > DOLV_TRANSFER_NAME_MAX) {
    return std::unexpected("name of " + std::to_string(o.name.size()) + " bytes: a transfer name is at most " +
                           std::to_string(DOLV_TRANSFER_NAME_MAX) +
                           " bytes (its resume file \".NAME.qmf\" must fit a file name)");
  }
  // The engine's own rule, before anything is sent (a put's default name is
  // the file's, which may be ".." or end in '/').
  if (o.command != Command::kServe) {
    // A non-null result is used as the reason text. Serve is skipped because it carries no
    // transfer name.
    if (const char *why = dolv_transfer_name_problem(o.name.c_str())) {
      return std::unexpected("the name " + utils::log::Quoted(o.name) + " cannot name a transfer: " + why +
                             " (a transfer name is one file name of at most " +
                             std::to_string(DOLV_TRANSFER_NAME_MAX) + " bytes)");
    }
  }
  // Every field not given keeps its default from Options.
  return o;
}

}  // namespace dolv_xfer
