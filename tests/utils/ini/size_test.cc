// Size texts of the storage settings.
#include "node/misc/size.h"

#include <gtest/gtest.h>

namespace {

TEST(ConfigGetSize, Table) {
  const struct {
    const char* text;
    uint64_t want;
  } cases[] = {
      {"", 0},
      {"10", 10},
      {"0", 0},
      {"10M", 10485760},
      {"10m", 10485760},
      {"20m", 20971520},
      {"2g", 2147483648ULL},
      {"1k", 1024},
      {"3T", 3ULL * 1099511627776ULL},
      {"1p", 1125899906842624ULL},
      {"007k", 7 * 1024},
      {"1.5g", 0},     // no decimal point
      {"10kb", 0},     // the suffix must be the last character
      {"10 k", 0},     // no blank before the suffix
      {"k", 0},        // a suffix alone
      {"-1", 0},       // no sign
      {"+1", 0},
      {"-1k", 0},
      {" 10", 0},
      {"0x10", 0},     // decimal only
      {"1mk", 0},      // "k" is tried first and decides: "1m" is no number
      {"10b", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", 0},  // beyond 64 bits
      {"16384p", 0},                // product beyond 64 bits is refused, not wrapped
      {"16383p", 16383ULL * 1125899906842624ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(node::misc::ConfigGetSize(c.text), c.want) << '"' << c.text << '"';
}

}  // namespace
