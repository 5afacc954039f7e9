// The motion records. Compact (17 bytes): type byte, then timestamp, x, y,
// z as little-endian IEEE 754 single precision. Precise (19 bytes): type
// byte, a per-sensor sequence number, the driver's sec and usec and the raw
// counts, all little-endian integers. Pure and allocation-free; the host
// receiver shares it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "records/record_table.h"

// The sizes and type bytes are the table's (record_table.h).
constexpr size_t kMotionRecordSize = record_size(RecordFormat::compact);
constexpr size_t kMotionDatagramMax = datagram_max(RecordFormat::compact);
constexpr uint8_t kGyroRecordType = sensor_row(Sensor::gyro).compact_type;
constexpr uint8_t kAccelRecordType = sensor_row(Sensor::accel).compact_type;
static_assert(kMotionRecordSize == 1 + 4 * sizeof(float));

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

// Writes exactly kMotionRecordSize bytes at out: the sensor's type byte and
// its scaled values.
void encode_compact_record(Sensor sensor, int32_t sec, int32_t usec, int16_t x, int16_t y,
                           int16_t z, uint8_t *out);

// Reads kMotionRecordSize bytes; false when the type byte is no sensor's.
bool decode_motion_record(const uint8_t *in, MotionValues *out);

// Precise record layout: type, seq (u32), sec (i32), usec (i32), x, y, z (i16).
constexpr size_t kPreciseRecordSize = record_size(RecordFormat::precise);
constexpr size_t kPreciseDatagramMax = datagram_max(RecordFormat::precise);
constexpr uint8_t kPreciseGyroRecordType = sensor_row(Sensor::gyro).precise_type;
constexpr uint8_t kPreciseAccelRecordType = sensor_row(Sensor::accel).precise_type;
static_assert(kPreciseRecordSize == 1 + 3 * sizeof(uint32_t) + 3 * sizeof(int16_t));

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

// One record of the format for the sensor's sample at out; its size.
size_t encode_sample_record(RecordFormat format, Sensor sensor, uint32_t seq, int32_t sec,
                            int32_t usec, int16_t x, int16_t y, int16_t z, uint8_t *out);

// Reads kPreciseRecordSize bytes; false when the type byte is not a precise one.
bool decode_precise_record(const uint8_t *in, PreciseRecord *out);
// sec + usec / 1e6 in double precision: within 2^-22 s of the exact time for
// any int32 sec, so printed with six decimals it gives sec and usec back.
double precise_record_time(const PreciseRecord &record);
// The values a compact record of the same sample carries (type 'G' or 'A',
// the float32 timestamp, the scaled components).
MotionValues precise_record_values(const PreciseRecord &record);
