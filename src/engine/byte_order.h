// Big-endian field access for the engine's wire and file formats. Callers check
// that the bytes exist before calling.
#ifndef DOLV_BYTE_ORDER_H
#define DOLV_BYTE_ORDER_H

#include <stdint.h>

static inline void PutBe16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
}

static inline void PutBe32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

static inline void PutBe64(uint8_t *p, uint64_t v) {
  PutBe32(p, (uint32_t)(v >> 32));
  PutBe32(p + 4, (uint32_t)v);
}

static inline uint16_t GetBe16(const uint8_t *p) { return (uint16_t)((p[0] << 8) | p[1]); }

static inline uint32_t GetBe32(const uint8_t *p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

static inline uint64_t GetBe64(const uint8_t *p) { return ((uint64_t)GetBe32(p) << 32) | GetBe32(p + 4); }

#endif
