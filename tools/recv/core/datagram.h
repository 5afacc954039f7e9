// Classifies one received motion datagram: up to kMaxRecordsPerDatagram
// records of one format (17-byte compact or 19-byte precise), in the
// table's sensor order, never two records of one sensor.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "records/motion_record.h"
#include "records/record_table.h"

// The sensor of a decoded record (its type is a compact type byte).
Sensor sensor_of(const MotionValues &record);

enum class DatagramFault {
  none,
  bad_length,        // not 17 or 34 bytes (compact), nor 19 or 38 (precise)
  unknown_type,      // a type byte not of the datagram's format
  duplicate_sensor,  // two records of one sensor
  wrong_order,       // 'A' before 'G'; the sender puts them in the table's order
  non_finite,        // a NaN or infinite value, which no sample can produce
};
constexpr size_t kDatagramFaultCount = 6;

constexpr size_t fault_index(DatagramFault fault) { return static_cast<size_t>(fault); }
const char *datagram_fault_name(DatagramFault fault);  // "bad_length", ...

struct DecodedDatagram {
  DatagramFault fault = DatagramFault::none;
  RecordFormat format = RecordFormat::compact;
  size_t count = 0;  // valid records; 0 unless fault is None
  // Type 'G' or 'A' in either format; for precise records the values a
  // compact record of the same sample would carry.
  std::array<MotionValues, kMaxRecordsPerDatagram> records{};
  std::array<PreciseRecord, kMaxRecordsPerDatagram> precise{};  // the precise records as they came
};

DecodedDatagram classify_datagram(const uint8_t *data, size_t length);
