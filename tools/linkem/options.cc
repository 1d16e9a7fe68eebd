/*
 * Turns argv into Options using getopt_long with long options only. Each switch case checks its
 * value through small parsing helpers and per-option ranges. The first bad value ends parsing with
 * a message naming the option. After the loop, the two TUN ends are cross-checked and the queue
 * and pool defaults are derived from the final values.
 */
#include "linkem/options.h"

#include <getopt.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>

#include <fmt/core.h>

namespace linkem {

const char kUsage[] =
    "usage: linkem (--a-fd N | --a-dev NAME [--a-netns NS])\n"
    "              (--b-fd N | --b-dev NAME [--b-netns NS]) [link options]\n"
    "Forwards IP packets between two TUN devices in both directions through an\n"
    "emulated link. Prints its counters as one JSON line on SIGUSR1 and on exit\n"
    "(SIGINT, SIGTERM).\n"
    "  --rate R          bits/s of IP bytes, suffix k/M/G (default 0 = unlimited)\n"
    "  --delay-ms D      one-way delay in each direction (default 0)\n"
    "  --queue BYTES     bottleneck queue (default one bandwidth-delay product,\n"
    "                    rate x 2 x delay, at least 16 MTU-sized packets)\n"
    "  --loss F          random loss fraction, 0..1 (default 0)\n"
    "  --reorder F       fraction held back by --reorder-ms so later ones pass\n"
    "  --reorder-ms MS   hold-back of a reordered packet (default 2)\n"
    "  --duplicate F     fraction delivered twice (default 0)\n"
    "  --seed N          seed of the random draws (default 1)\n"
    "  --mtu N           largest packet carried (default 1500)\n"
    "  --pool N          packet buffers per direction (default from rate and delay)\n"
    "  --batch N         reads per round (default 64)\n"
    "  --spin-us N       busy-poll this close to a delivery time (default 50)\n"
    "An --x-netns NS is a name under /run/netns or a path; the device is created\n"
    "there and vanishes when linkem exits.\n";

namespace {

// Values start at 256 so they cannot clash with character options. They follow the order of
// kLongOptions, because ParseOptions finds an option's name as kLongOptions[id - kAFd].
enum OptionId {
  kAFd = 256, kADev, kANetns, kBFd, kBDev, kBNetns, kRate, kDelay, kQueue, kLoss,
  kReorder, kReorderMs, kDuplicate, kSeed, kMtu, kPool, kBatch, kSpin, kHelp,
};

const option kLongOptions[] = {
    {"a-fd", required_argument, nullptr, kAFd},       {"a-dev", required_argument, nullptr, kADev},
    {"a-netns", required_argument, nullptr, kANetns}, {"b-fd", required_argument, nullptr, kBFd},
    {"b-dev", required_argument, nullptr, kBDev},     {"b-netns", required_argument, nullptr, kBNetns},
    {"rate", required_argument, nullptr, kRate},      {"delay-ms", required_argument, nullptr, kDelay},
    {"queue", required_argument, nullptr, kQueue},    {"loss", required_argument, nullptr, kLoss},
    {"reorder", required_argument, nullptr, kReorder},
    {"reorder-ms", required_argument, nullptr, kReorderMs},
    {"duplicate", required_argument, nullptr, kDuplicate},
    {"seed", required_argument, nullptr, kSeed},      {"mtu", required_argument, nullptr, kMtu},
    {"pool", required_argument, nullptr, kPool},      {"batch", required_argument, nullptr, kBatch},
    {"spin-us", required_argument, nullptr, kSpin},   {"help", no_argument, nullptr, kHelp},
    {nullptr, 0, nullptr, 0},
};

// Accepts a value only if the whole text parses and is finite. An empty string, trailing
// characters, a leading plus or space, and inf or nan are all rejected.
std::optional<double> ToDouble(const std::string& text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The whole text must be digits; a minus sign and values beyond 64 bits are rejected.
std::optional<std::uint64_t> ToUnsigned(const std::string& text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Rounds to the nearest nanosecond, so 2.5 ms gives 2500000 ns.
std::chrono::nanoseconds Millis(double ms) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(ms * 1e6)));
}

}  // namespace

std::expected<std::uint64_t, std::string> ParseRate(const std::string& text) {
  std::string number = text;
  double scale = 1;
  if (!number.empty()) {
    switch (std::tolower(static_cast<unsigned char>(number.back()))) {
      case 'k': scale = 1e3; break;
      case 'm': scale = 1e6; break;
      case 'g': scale = 1e9; break;
      default: break;
    }
    if (scale != 1) number.pop_back();
  }
  const auto value = ToDouble(number);
  if (!value || *value < 0 || *value * scale > 1e13) return std::unexpected("bad rate '" + text + "'");
  return static_cast<std::uint64_t>(std::llround(*value * scale));
}

std::expected<Options, std::string> ParseOptions(int argc, char** argv) {
  Options o;
  bool queue_given = false;
  bool pool_given = false;
  // Resetting optind lets this run more than once in one process. opterr = 0 keeps getopt from
  // printing, so errors come back in the result instead.
  optind = 1;
  opterr = 0;
  for (;;) {
    const int id = getopt_long(argc, argv, "", kLongOptions, nullptr);
    if (id == -1) break;
    const std::string arg = optarg ? optarg : "";
    // Unknown options and missing values come back as '?', which is outside the id range, and get
    // an empty name.
    const std::string name = id >= kAFd && id <= kHelp ? kLongOptions[id - kAFd].name : "";
    const auto fraction = [&](double* out) -> bool {
      const auto v = ToDouble(arg);
      if (!v || *v < 0 || *v > 1) return false;
      *out = *v;
      return true;
    };
    // Casts to the target's own type; the lo and hi bounds given for each option keep the value
    // representable there.
    const auto count = [&](auto* out, std::uint64_t lo, std::uint64_t hi) -> bool {
      const auto v = ToUnsigned(arg);
      if (!v || *v < lo || *v > hi) return false;
      *out = static_cast<std::remove_pointer_t<decltype(out)>>(*v);
      return true;
    };
    const auto millis = [&](std::chrono::nanoseconds* out) -> bool {
      const auto v = ToDouble(arg);
      if (!v || *v < 0 || *v > 3.6e6) return false;
      *out = Millis(*v);
      return true;
    };
    bool ok = true;
    switch (id) {
      case kAFd: ok = count(&o.a.fd, 0, 1 << 20); break;
      case kADev: o.a.device = arg; break;
      case kANetns: o.a.netns = arg; break;
      case kBFd: ok = count(&o.b.fd, 0, 1 << 20); break;
      case kBDev: o.b.device = arg; break;
      case kBNetns: o.b.netns = arg; break;
      case kRate: {
        const auto r = ParseRate(arg);
        if (!r) return std::unexpected(r.error());
        o.link.rate_bps = *r;
        break;
      }
      case kDelay: ok = millis(&o.link.delay); break;
      case kQueue: ok = count(&o.link.queue_bytes, 0, std::uint64_t{1} << 34); queue_given = true; break;
      case kLoss: ok = fraction(&o.link.loss); break;
      case kReorder: ok = fraction(&o.link.reorder); break;
      case kReorderMs: ok = millis(&o.link.reorder_delay); break;
      case kDuplicate: ok = fraction(&o.link.duplicate); break;
      case kSeed: ok = count(&o.link.seed, 0, UINT64_MAX); break;
      case kMtu: ok = count(&o.forwarder.mtu, 68, 65535); break;
      case kPool: ok = count(&o.forwarder.pool_slots, 16, std::size_t{1} << 22); pool_given = true; break;
      case kBatch: ok = count(&o.forwarder.batch, 1, 4096); break;
      case kSpin: {
        std::uint64_t us = 0;
        ok = count(&us, 0, 1'000'000);
        o.forwarder.spin = std::chrono::microseconds(us);
        break;
      }
      // Help returns at once, before the checks that would demand both TUN ends.
      case kHelp: o.help = true; return o;
      default: return std::unexpected(fmt::format("unknown option or missing value: {}", argv[optind - 1]));
    }
    if (!ok) return std::unexpected(fmt::format("bad value for --{}: '{}'", name, arg));
  }
  if (optind < argc) return std::unexpected(fmt::format("unexpected argument '{}'", argv[optind]));
  // An fd counts as given when it is non-negative. The first check fails when both or neither of
  // fd and device are set; the second fails when a namespace comes with an fd.
  for (const TunEnd* end : {&o.a, &o.b}) {
    const char side = end == &o.a ? 'a' : 'b';
    if ((end->fd >= 0) == !end->device.empty())
      return std::unexpected(fmt::format("give exactly one of --{0}-fd and --{0}-dev", side));
    if (end->fd >= 0 && !end->netns.empty())
      return std::unexpected(fmt::format("--{0}-netns only applies to --{0}-dev", side));
  }
  // Defaults wait until all options are read, since they depend on rate, delay and MTU, which may
  // be given in any order. The queue comes first because the pool size includes it.
  if (!queue_given) o.link.queue_bytes = DefaultQueueBytes(o.link.rate_bps, o.link.delay, o.forwarder.mtu);
  if (!pool_given) o.forwarder.pool_slots = DefaultPoolSlots(o.link);
  return o;
}

}  // namespace linkem
