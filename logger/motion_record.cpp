#include "logger/motion_record.h"

#include <bit>

namespace {

constexpr float kGyroCountsPerDps = 131.0f;
// A power of two, so scaling an int16 is exact in float: 4096 counts give 1.0 and 1 count gives
// 2^-12.
constexpr float kAccelGPerCount = 0.000244140625f;  // 2^-12
constexpr float kMicrosPerSecond = 1000000.0f;

// Stores the bit pattern, not a converted number: 1.0f is 0x3F800000 and goes out as 00 00 80 3F.
void put_float_le(float value, uint8_t *out) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  out[0] = static_cast<uint8_t>(bits);
  out[1] = static_cast<uint8_t>(bits >> 8);
  out[2] = static_cast<uint8_t>(bits >> 16);
  out[3] = static_cast<uint8_t>(bits >> 24);
}

float get_float_le(const uint8_t *in) {
  // Each byte is widened to uint32_t before its shift; left as a promoted int, a top byte of 0x80
  // or more would reach the sign bit.
  const uint32_t bits = uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 |
                        uint32_t{in[3]} << 24;
  return std::bit_cast<float>(bits);
}

void put_record(uint8_t type, float t, float x, float y, float z, uint8_t *out) {
  out[0] = type;
  put_float_le(t, out + 1);
  put_float_le(x, out + 5);
  put_float_le(y, out + 9);
  put_float_le(z, out + 13);
}

}  // namespace

// Resolution falls as sec grows: near 100000 s adjacent floats are 1/128 s apart, so smaller steps
// in usec vanish.
float motion_timestamp(int32_t sec, int32_t usec) {
  const float seconds = static_cast<float>(sec);
  const float fraction = static_cast<float>(usec) / kMicrosPerSecond;
  return seconds + fraction;
}

float gyro_count_to_dps(int16_t count) { return static_cast<float>(count) / kGyroCountsPerDps; }

float accel_count_to_g(int16_t count) { return static_cast<float>(count) * kAccelGPerCount; }

void encode_gyro_record(int32_t sec, int32_t usec, int16_t x, int16_t y, int16_t z, uint8_t *out) {
  put_record(kGyroRecordType, motion_timestamp(sec, usec), gyro_count_to_dps(x),
             gyro_count_to_dps(y), gyro_count_to_dps(z), out);
}

void encode_accel_record(int32_t sec, int32_t usec, int16_t x, int16_t y, int16_t z,
                         uint8_t *out) {
  put_record(kAccelRecordType, motion_timestamp(sec, usec), accel_count_to_g(x),
             accel_count_to_g(y), accel_count_to_g(z), out);
}

bool decode_motion_record(const uint8_t *in, MotionValues *out) {
  // Checked before any field is set, so a refused record leaves *out as it was.
  if (in[0] != kGyroRecordType && in[0] != kAccelRecordType) return false;
  out->type = in[0];
  out->timestamp = get_float_le(in + 1);
  out->x = get_float_le(in + 5);
  out->y = get_float_le(in + 9);
  out->z = get_float_le(in + 13);
  return true;
}
