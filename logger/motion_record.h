// The 17-byte motion record: type byte, then timestamp, x, y, z as
// little-endian IEEE 754 single precision. Pure and allocation-free; the
// host receiver shares it.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kMotionRecordSize = 17;
constexpr size_t kMotionDatagramMax = 2 * kMotionRecordSize;
constexpr uint8_t kGyroRecordType = 'G';
constexpr uint8_t kAccelRecordType = 'A';

struct MotionValues {
  uint8_t type;  // kGyroRecordType or kAccelRecordType
  float timestamp;
  float x;
  float y;
  float z;
};

// Each step in float with one rounding: sec + usec / 1e6.
float motion_timestamp(int32_t sec, int32_t usec);
float gyro_count_to_dps(int16_t count);  // count / 131
float accel_count_to_g(int16_t count);   // count * 2^-12

// Writes exactly kMotionRecordSize bytes at out.
void encode_gyro_record(int32_t sec, int32_t usec, int16_t x, int16_t y, int16_t z, uint8_t *out);
void encode_accel_record(int32_t sec, int32_t usec, int16_t x, int16_t y, int16_t z, uint8_t *out);

// Reads kMotionRecordSize bytes; false when the type byte is neither 'G' nor 'A'.
bool decode_motion_record(const uint8_t *in, MotionValues *out);
