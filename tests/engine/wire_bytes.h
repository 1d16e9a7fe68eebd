// Byte fixtures for codec tests: hex text to bytes, concatenation, and an
// exact-size heap copy so that AddressSanitizer flags any read past the end.
#ifndef DOLV_TESTS_WIRE_BYTES_H
#define DOLV_TESTS_WIRE_BYTES_H

#include <stdint.h>
#include <string.h>

#include <cctype>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// "80 1e | ..." -> bytes; anything but hex digits separates.
inline Bytes Hex(const std::string &s) {
  Bytes out;
  int hi = -1;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The first n bytes of b in a heap block of exactly n bytes.
struct Exact {
  Exact(const Bytes &b, size_t n) : buf(new uint8_t[n == 0 ? 1 : n]), len(n) {
    if (n) memcpy(buf.get(), b.data(), n);
  }
  std::unique_ptr<uint8_t[]> buf;
  size_t len;
};

#endif
