// Size texts of the storage settings ("10M", "2g", "512").
#ifndef PALUN_NODE_MISC_SIZE_H
#define PALUN_NODE_MISC_SIZE_H

#include <array>
#include <cstdint>
#include <string_view>

namespace node::misc {

// Size suffixes, tried in this order, and their multipliers (1024^1 .. 1024^5).
inline constexpr std::array<char, 5> SizeStrPostfix = {'k', 'm', 'g', 't', 'p'};
inline constexpr std::array<uint64_t, 5> SizeUnits = {1024ULL, 1048576ULL, 1073741824ULL, 1099511627776ULL,
                                                      1125899906842624ULL};

// Bytes of a size text: unsigned decimal digits, optionally followed by one
// suffix letter (either case) as the last character. Anything else, and a
// product beyond 64 bits, gives 0. Pure and thread-safe.
uint64_t ConfigGetSize(std::string_view text);

}  // namespace node::misc

#endif  // PALUN_NODE_MISC_SIZE_H
