// The motion records. Compact (17 bytes): type byte, then timestamp, x, y,
// z as little-endian IEEE 754 single precision. Precise (19 bytes): type
// byte, a per-sensor sequence number, the driver's sec and usec and the raw
// counts, all little-endian integers. Pure and allocation-free; the host
// receiver shares it.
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

// Precise record layout: type, seq (u32), sec (i32), usec (i32), x, y, z (i16).
// The type bytes are the lower-case letters with bit 7 set: outside ASCII,
// so no case folding or text-minded parser takes them for 'G' or 'A', and
// two bits away from either.
constexpr size_t kPreciseRecordSize = 19;
constexpr size_t kPreciseDatagramMax = 2 * kPreciseRecordSize;
constexpr uint8_t kPreciseGyroRecordType = 0xE7;
constexpr uint8_t kPreciseAccelRecordType = 0xE1;

struct PreciseRecord {
  uint8_t type;  // kPreciseGyroRecordType or kPreciseAccelRecordType
  uint32_t seq;
  int32_t sec;
  int32_t usec;
  int16_t x;
  int16_t y;
  int16_t z;
};

// Writes kPreciseRecordSize bytes at out and returns that size; returns 0
// and writes nothing when type is not a precise type byte.
size_t encode_precise_record(uint8_t type, uint32_t seq, int32_t sec, int32_t usec, int16_t x,
                             int16_t y, int16_t z, uint8_t *out);
void encode_precise_gyro_record(uint32_t seq, int32_t sec, int32_t usec, int16_t x, int16_t y,
                                int16_t z, uint8_t *out);
void encode_precise_accel_record(uint32_t seq, int32_t sec, int32_t usec, int16_t x, int16_t y,
                                 int16_t z, uint8_t *out);

// Reads kPreciseRecordSize bytes; false when the type byte is not a precise one.
bool decode_precise_record(const uint8_t *in, PreciseRecord *out);
// sec + usec / 1e6 in double precision: within 2^-22 s of the exact time for
// any int32 sec, so printed with six decimals it gives sec and usec back.
double precise_record_time(const PreciseRecord &record);
// The values a compact record of the same sample carries (type 'G' or 'A',
// the float32 timestamp, the scaled components).
MotionValues precise_record_values(const PreciseRecord &record);
