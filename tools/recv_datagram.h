// Classifies one received motion datagram: one or two 17-byte records, the
// gyroscope record first, never two records of one sensor.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "logger/motion_record.h"

enum class Sensor { Gyro, Accel };
constexpr size_t kSensorCount = 2;

constexpr size_t sensor_index(Sensor sensor) { return static_cast<size_t>(sensor); }
const char *sensor_name(Sensor sensor);  // "gyro", "accel"
Sensor sensor_of(const MotionValues &record);

enum class DatagramFault {
  None,
  BadLength,        // neither 17 nor 34 bytes
  UnknownType,      // a type byte other than 'G' or 'A'
  DuplicateSensor,  // two records of one sensor
  WrongOrder,       // 'A' before 'G'; the sender always puts the gyroscope first
  NonFinite,        // a NaN or infinite value, which no sample can produce
};
constexpr size_t kDatagramFaultCount = 6;

constexpr size_t fault_index(DatagramFault fault) { return static_cast<size_t>(fault); }
const char *datagram_fault_name(DatagramFault fault);  // "bad_length", ...

struct DecodedDatagram {
  DatagramFault fault = DatagramFault::None;
  size_t count = 0;  // valid records; 0 unless fault is None
  std::array<MotionValues, 2> records{};
};

DecodedDatagram classify_datagram(const uint8_t *data, size_t length);
