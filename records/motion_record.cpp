/*
 * Turns sensor samples into compact or precise byte records and back, one byte at a time, so
 * neither the host's byte order nor the alignment of the buffer matters. Compact encoding scales
 * the counts and merges sec and usec into one float before writing; precise encoding stores the
 * integers unchanged and leaves scaling to precise_record_values. The type byte leads each record,
 * and both decoders check it against the sensor table before reading further. The functions keep
 * no state, and callers must supply buffers of the full record size, since no length is passed.
 */
#include "records/motion_record.h"

#include <bit>

namespace {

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

void put_u32_le(uint32_t value, uint8_t *out) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
  out[2] = static_cast<uint8_t>(value >> 16);
  out[3] = static_cast<uint8_t>(value >> 24);
}

void put_u16_le(uint16_t value, uint8_t *out) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
}

uint32_t get_u32_le(const uint8_t *in) {
  return uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
}

// The bytes are joined as unsigned, then reinterpreted to recover the sign: FF FF gives 65535,
// then -1.
int16_t get_i16_le(const uint8_t *in) {
  return static_cast<int16_t>(static_cast<uint16_t>(in[0] | in[1] << 8));
}

}  // namespace

// A float has 24 significant bits, so the fraction coarsens as sec grows: at sec = 100000
// neighbouring values lie 1/128 s apart, and samples closer than that can get the same timestamp.
float motion_timestamp(int32_t sec, int32_t usec) {
  const float seconds = static_cast<float>(sec);
  const float fraction = static_cast<float>(usec) / kMicrosPerSecond;
  return seconds + fraction;
}

float gyro_count_to_dps(int16_t count) { return scale_count(Sensor::gyro, count); }

float accel_count_to_g(int16_t count) { return scale_count(Sensor::accel, count); }

void encode_compact_record(Sensor sensor, int32_t sec, int32_t usec, int16_t x, int16_t y,
                           int16_t z, uint8_t *out) {
  put_record(sensor_row(sensor).compact_type, motion_timestamp(sec, usec),
             scale_count(sensor, x), scale_count(sensor, y), scale_count(sensor, z), out);
}

void encode_gyro_record(int32_t sec, int32_t usec, int16_t x, int16_t y, int16_t z, uint8_t *out) {
  encode_compact_record(Sensor::gyro, sec, usec, x, y, z, out);
}

void encode_accel_record(int32_t sec, int32_t usec, int16_t x, int16_t y, int16_t z,
                         uint8_t *out) {
  encode_compact_record(Sensor::accel, sec, usec, x, y, z, out);
}

// The compact layout has no room for seq, so that case ignores it.
size_t encode_sample_record(RecordFormat format, Sensor sensor, uint32_t seq, int32_t sec,
                            int32_t usec, int16_t x, int16_t y, int16_t z, uint8_t *out) {
  switch (format) {
    case RecordFormat::compact:
      encode_compact_record(sensor, sec, usec, x, y, z, out);
      return kMotionRecordSize;
    case RecordFormat::precise:
      return encode_precise_record(sensor_row(sensor).precise_type, seq, sec, usec, x, y, z, out);
  }
  // Reached only with a value outside the enum; leaving out a default lets the compiler flag a
  // format that has no case.
  return 0;
}

// On false, out is left untouched. The floats are not checked, so NaN or infinity passes through.
bool decode_motion_record(const uint8_t *in, MotionValues *out) {
  if (!sensor_of_compact_type(in[0])) return false;
  out->type = in[0];
  out->timestamp = get_float_le(in + 1);
  out->x = get_float_le(in + 5);
  out->y = get_float_le(in + 9);
  out->z = get_float_le(in + 13);
  return true;
}

size_t encode_precise_record(uint8_t type, uint32_t seq, int32_t sec, int32_t usec, int16_t x,
                             int16_t y, int16_t z, uint8_t *out) {
  if (!sensor_of_precise_type(type)) return 0;
  out[0] = type;
  put_u32_le(seq, out + 1);
  // The casts to unsigned keep the two's complement bits, so negative values survive the round
  // trip: -1 is written as FF FF FF FF.
  put_u32_le(static_cast<uint32_t>(sec), out + 5);
  put_u32_le(static_cast<uint32_t>(usec), out + 9);
  put_u16_le(static_cast<uint16_t>(x), out + 13);
  put_u16_le(static_cast<uint16_t>(y), out + 15);
  put_u16_le(static_cast<uint16_t>(z), out + 17);
  return kPreciseRecordSize;
}

void encode_precise_gyro_record(uint32_t seq, int32_t sec, int32_t usec, int16_t x, int16_t y,
                                int16_t z, uint8_t *out) {
  // The returned size can be ignored because this type constant comes from the sensor table and so
  // passes the check.
  encode_precise_record(kPreciseGyroRecordType, seq, sec, usec, x, y, z, out);
}

void encode_precise_accel_record(uint32_t seq, int32_t sec, int32_t usec, int16_t x, int16_t y,
                                 int16_t z, uint8_t *out) {
  encode_precise_record(kPreciseAccelRecordType, seq, sec, usec, x, y, z, out);
}

bool decode_precise_record(const uint8_t *in, PreciseRecord *out) {
  if (!sensor_of_precise_type(in[0])) return false;
  out->type = in[0];
  out->seq = get_u32_le(in + 1);
  out->sec = static_cast<int32_t>(get_u32_le(in + 5));
  out->usec = static_cast<int32_t>(get_u32_le(in + 9));
  out->x = get_i16_le(in + 13);
  out->y = get_i16_le(in + 15);
  out->z = get_i16_le(in + 17);
  return true;
}

double precise_record_time(const PreciseRecord &record) {
  return static_cast<double>(record.sec) + static_cast<double>(record.usec) / 1e6;
}

MotionValues precise_record_values(const PreciseRecord &r) {
  // Not a precise type byte: the record did not come from decode_precise_record.
  const Sensor sensor = sensor_of_precise_type(r.type).value_or(Sensor::accel);
  // Takes the same scaling and timestamp steps as encode_compact_record, so type 0xE7 becomes 'G'
  // and a gyro count of 131 becomes 1.0; seq is dropped.
  return {sensor_row(sensor).compact_type, motion_timestamp(r.sec, r.usec),
          scale_count(sensor, r.x), scale_count(sensor, r.y), scale_count(sensor, r.z)};
}
