#include "dolv_xfer/options.h"

#include <cctype>
#include <charconv>
#include <climits>
#include <map>
#include <set>

namespace dolv_xfer {

const char kUsage[] =
    "usage:\n"
    "  dolv_xfer serve --port P --dir D [--addr A] [--backend vanq|ws] [--encrypt T]\n"
    "                  [--max-rate BPS] [--count N] [--limit N] [--log-level L]\n"
    "                  [--max-connections N] [--max-per-address N]   (ws only)\n"
    "  dolv_xfer put --host H --port P --file PATH [--name NAME] [--backend vanq|ws]\n"
    "                [--encrypt T] [--rate BPS] [--log-level L]\n"
    "  dolv_xfer get --host H --port P --name NAME --dir D [--backend vanq|ws]\n"
    "                [--encrypt T] [--rate BPS] [--log-level L]\n"
    "rates in bits per second, with an optional k, M or G suffix\n";

namespace {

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

std::expected<int, std::string> ParseRate(const std::string &text) {
  std::string digits = text;
  long long scale = 1;
  if (!digits.empty()) {
    switch (std::tolower(static_cast<unsigned char>(digits.back()))) {
      case 'k': scale = 1000; break;
      case 'm': scale = 1000000; break;
      case 'g': scale = 1000000000; break;
      default: break;
    }
    if (scale != 1) digits.pop_back();
  }
  auto v = ParseInt("rate", digits, 0, INT_MAX);
  if (!v || *v * scale > INT_MAX) {
    return std::unexpected("bad rate '" + text + "' (bits per second, at most " +
                           std::to_string(INT_MAX) + ")");
  }
  return static_cast<int>(*v * scale);
}

std::expected<Options, std::string> ParseOptions(int argc, char **argv) {
  if (argc < 2) return std::unexpected(std::string("missing command"));
  Options o;
  const std::string cmd = argv[1];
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

  std::map<std::string, std::string> given;
  for (int i = 2; i < argc; ++i) {
    std::string key = argv[i];
    if (!allowed.contains(key)) return std::unexpected("unknown option '" + key + "' for " + cmd);
    if (i + 1 >= argc) return std::unexpected("missing value for " + key);
    given[key] = argv[++i];
  }
  for (const std::string &r : required) {
    if (!given.contains(r)) return std::unexpected("missing " + r);
  }

  for (const auto &[key, value] : given) {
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
      n = ParseInt(key, value, 1, LONG_MAX);
      if (n) o.count = static_cast<long>(*n);
    } else if (key == "--limit") {
      n = ParseInt(key, value, 1, 1000);
      if (n) o.limit = static_cast<int>(*n);
    } else if (key == "--max-connections" || key == "--max-per-address") {
      n = ParseInt(key, value, 1, INT_MAX);
      int &cap = key == "--max-connections" ? o.max_connections : o.max_per_address;
      if (n) cap = static_cast<int>(*n);
    } else if (key == "--max-rate" || key == "--rate") {
      auto r = ParseRate(value);
      if (!r) return std::unexpected(r.error());
      o.rate_bps = *r;
    } else if (key == "--backend") {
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
    if (!n) return std::unexpected(n.error());
  }
  if ((o.max_connections > 0 || o.max_per_address > 0) && o.backend != 1) {
    return std::unexpected(
        std::string("--max-connections and --max-per-address need --backend ws"));
  }
  if (o.command == Command::kPut && o.name.empty()) {
    size_t slash = o.file.find_last_of('/');
    o.name = slash == std::string::npos ? o.file : o.file.substr(slash + 1);
  }
  if (o.name.size() > 255) return std::unexpected(std::string("name longer than 255 bytes"));
  return o;
}

}  // namespace dolv_xfer
