// Zig-zag varints: small differences, of either sign, in a byte or two.
// Pure and header-only; the packed message layout and the arrival times a
// batch keeps beside its bytes share them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

constexpr uint64_t zigzag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
constexpr int64_t unzigzag(uint64_t u) {
  return static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1);
}

// The longest varint of a 64-bit value.
constexpr size_t kVarintMax = 10;

inline void put_varint(std::vector<uint8_t> &out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// Reads bytes from a bounded span: a varint that runs past the end, is
// longer than its value needs room for, or holds more than `bits` bits
// is refused.
class VarintReader {
 public:
  VarintReader(const uint8_t *data, size_t length) : p_(data), end_(data + length) {}

  std::optional<uint64_t> next(unsigned bits = 64) {
    uint64_t v = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
      if (p_ == end_) return std::nullopt;
      const uint8_t b = *p_++;
      const uint64_t part = b & 0x7F;
      if (shift == 63 && part > 1) return std::nullopt;
      v |= part << shift;
      if ((b & 0x80) == 0) {
        if (bits < 64 && (v >> bits) != 0) return std::nullopt;
        return v;
      }
    }
    return std::nullopt;
  }
  bool at_end() const { return p_ == end_; }

 private:
  const uint8_t *p_;
  const uint8_t *end_;
};
