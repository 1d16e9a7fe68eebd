// Command line of the linkem program.
#pragma once

#include <expected>
#include <string>

#include "linkem/forwarder.h"
#include "linkem/link_model.h"
#include "linkem/tun.h"

namespace linkem {

struct Options {
  TunEnd a;
  TunEnd b;
  LinkParams link;           // the same for both directions
  ForwarderOptions forwarder;
  bool help = false;
};

// Parses argv; the error text names the offending option. Derived defaults
// (queue = one bandwidth-delay product, pool size) are filled in.
std::expected<Options, std::string> ParseOptions(int argc, char** argv);

// Parses a rate in bits per second: a decimal number with an optional k, M
// or G suffix (powers of 1000), e.g. "100M", "1.5G".
std::expected<std::uint64_t, std::string> ParseRate(const std::string& text);

extern const char kUsage[];

}  // namespace linkem
