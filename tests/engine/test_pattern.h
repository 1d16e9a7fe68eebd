// Reproducible file contents for transfer tests: n bytes from a seed.
#ifndef PALUN_TESTS_ENGINE_TEST_PATTERN_H
#define PALUN_TESTS_ENGINE_TEST_PATTERN_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace testing_dolv {

inline std::string Pattern(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

}  // namespace testing_dolv

#endif  // PALUN_TESTS_ENGINE_TEST_PATTERN_H
