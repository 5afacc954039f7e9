/*
 * Turns the bytes of one datagram into decoded records or the first fault found. The length alone
 * selects the format, and classify_datagram hands the two precise lengths to classify_precise. The
 * count is set as the last step, so after a fault it is 0 even though the arrays may already hold
 * a decoded record.
 */
#include "tools/recv/core/datagram.h"

#include <cmath>

namespace {

// Indexed by fault_index, so the order must follow the enum; a missing entry would be a null
// pointer.
constexpr std::array<const char *, kDatagramFaultCount> kFaultNames = {
    "none", "bad_length", "unknown_type", "duplicate_sensor", "wrong_order", "non_finite",
};

bool all_finite(const MotionValues &v) {
  return std::isfinite(v.timestamp) && std::isfinite(v.x) && std::isfinite(v.y) &&
         std::isfinite(v.z);
}

}  // namespace

const char *sensor_name(Sensor sensor) { return sensor == Sensor::gyro ? "gyro" : "accel"; }

// Anything but gyro counts as accel, so the type must have been checked by decoding first.
Sensor sensor_of(const MotionValues &record) {
  return record.type == kGyroRecordType ? Sensor::gyro : Sensor::accel;
}

const char *datagram_fault_name(DatagramFault fault) { return kFaultNames[fault_index(fault)]; }

namespace {

DecodedDatagram classify_precise(const uint8_t *data, size_t length) {
  DecodedDatagram out;
  out.format = RecordFormat::precise;
  // The caller has checked the length, so this is 1 or 2 and fits the arrays.
  const size_t count = length / kPreciseRecordSize;
  for (size_t i = 0; i < count; ++i) {
    if (!decode_precise_record(data + i * kPreciseRecordSize, &out.precise[i])) {
      out.fault = DatagramFault::unknown_type;
      return out;
    }
    out.records[i] = precise_record_values(out.precise[i]);
  }
  if (count == 2) {
    if (out.precise[0].type == out.precise[1].type) {
      out.fault = DatagramFault::duplicate_sensor;
      return out;
    }
    if (out.precise[0].type != kPreciseGyroRecordType) {
      out.fault = DatagramFault::wrong_order;
      return out;
    }
  }
  out.count = count;
  return out;
}

}  // namespace

DecodedDatagram classify_datagram(const uint8_t *data, size_t length) {
  if (length == kPreciseRecordSize || length == kPreciseDatagramMax) {
    return classify_precise(data, length);
  }
  DecodedDatagram out;
  if (length != kMotionRecordSize && length != kMotionDatagramMax) {
    out.fault = DatagramFault::bad_length;
    return out;
  }
  const size_t count = length / kMotionRecordSize;
  for (size_t i = 0; i < count; ++i) {
    if (!decode_motion_record(data + i * kMotionRecordSize, &out.records[i])) {
      out.fault = DatagramFault::unknown_type;
      return out;
    }
  }
  if (count == 2) {
    // Tested before the order, so two accel records are reported as a duplicate and not as wrong
    // order.
    if (out.records[0].type == out.records[1].type) {
      out.fault = DatagramFault::duplicate_sensor;
      return out;
    }
    if (out.records[0].type != kGyroRecordType) {
      out.fault = DatagramFault::wrong_order;
      return out;
    }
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
