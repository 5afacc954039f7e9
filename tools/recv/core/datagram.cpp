/*
 * Decodes a datagram's bytes into motion records and names the first fault found. The checks run
 * from length to record types, then sensors, then finite values, each relying on the ones before
 * it. The count stays 0 until all have passed, even where records were already filled in.
 */
#include "tools/recv/core/datagram.h"

#include <cmath>

namespace {

// Indexed by the fault's value, so the order must be that of DatagramFault; a name too few would
// leave a null pointer at the end.
constexpr std::array<const char *, kDatagramFaultCount> kFaultNames = {
    "none", "bad_length", "unknown_type", "duplicate_sensor", "wrong_order", "non_finite",
};

bool all_finite(const MotionValues &v) {
  return std::isfinite(v.timestamp) && std::isfinite(v.x) && std::isfinite(v.y) &&
         std::isfinite(v.z);
}

}  // namespace

// A type that is no compact type byte counts as accel, so call this on decoded records.
Sensor sensor_of(const MotionValues &record) {
  return sensor_of_compact_type(record.type).value_or(Sensor::accel);
}

const char *datagram_fault_name(DatagramFault fault) { return kFaultNames[fault_index(fault)]; }

namespace {

// Each sensor at most once, in the table's order; none when all is well.
DatagramFault check_sensors(const DecodedDatagram &out, size_t count) {
  // Two 'G' records stop the first loop with duplicate_sensor; 'A' then 'G' passes it and fails
  // the second with wrong_order.
  static_assert(kSensorCount <= 32, "the seen set is one word");
  uint32_t seen = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t k = sensor_index(sensor_of(out.records[i]));
    if (seen >> k & 1u) return DatagramFault::duplicate_sensor;
    seen |= 1u << k;
  }
  for (size_t i = 1; i < count; ++i) {
    if (sensor_of(out.records[i]) < sensor_of(out.records[i - 1])) return DatagramFault::wrong_order;
  }
  return DatagramFault::none;
}

// Records lie back to back: in a 34-byte compact datagram the second starts at byte 17. Precise
// ones are also converted into records, so later code can read either format there.
bool decode_records(RecordFormat format, const uint8_t *data, size_t count, DecodedDatagram *out) {
  switch (format) {
    case RecordFormat::compact:
      for (size_t i = 0; i < count; ++i) {
        if (!decode_motion_record(data + i * kMotionRecordSize, &out->records[i])) return false;
      }
      return true;
    case RecordFormat::precise:
      for (size_t i = 0; i < count; ++i) {
        if (!decode_precise_record(data + i * kPreciseRecordSize, &out->precise[i])) return false;
        out->records[i] = precise_record_values(out->precise[i]);
      }
      return true;
  }
  // Reached only if format holds none of the enum's values.
  return false;
}

}  // namespace

DecodedDatagram classify_datagram(const uint8_t *data, size_t length) {
  DecodedDatagram out;
  const std::optional<DatagramShape> shape = datagram_shape(length);
  if (!shape) {
    out.fault = DatagramFault::bad_length;
    return out;
  }
  out.format = shape->format;
  const size_t count = shape->count;
  if (!decode_records(shape->format, data, count, &out)) {
    out.fault = DatagramFault::unknown_type;
    return out;
  }
  out.fault = check_sensors(out, count);
  if (out.fault != DatagramFault::none) return out;
  // The precise records' values are scaled counts, finite by construction.
  if (shape->format == RecordFormat::precise) {
    out.count = count;
    return out;
  }
  for (size_t i = 0; i < count; ++i) {
    if (!all_finite(out.records[i])) {
      out.fault = DatagramFault::non_finite;
      return out;
    }
  }
  out.count = count;
  return out;
}
