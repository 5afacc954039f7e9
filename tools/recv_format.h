// Recording formats: plain CSV (one line per record) and the gyroflow IMU
// log (gcsv 1.3), whose rows carry accelerometer values paired onto the
// gyroscope timestamps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "logger/motion_record.h"

const char *csv_header(bool with_arrival);
// One line with its newline into buf; returns the length (snprintf's result).
int format_csv_record(char *buf, size_t size, const MotionValues &record,
                      std::optional<int64_t> arrival_ns);

// Three axis letters, each of x, y, z once, upper case for +, lower for -.
bool valid_gcsv_orientation(const char *orientation);
std::string gcsv_header(const char *orientation);

struct GcsvRow {
  MotionValues gyro;
  bool has_accel;  // false only while no accelerometer record has come at all
  std::array<float, 3> accel;
};
int format_gcsv_row(char *buf, size_t size, const GcsvRow &row);

// Pairs accelerometer values onto gyroscope timestamps by linear
// interpolation between the two accelerometer records around the gyroscope
// time. Before the first or after the last accelerometer record the nearest
// one is held. A gyroscope record waits until an accelerometer record at or
// after its time arrives, at most kMaxPending records; rows come out in the
// order the gyroscope records came in.
class GcsvPairer {
 public:
  static constexpr size_t kMaxPending = 16384;
  static constexpr size_t kAccelHistory = 256;

  void add(const MotionValues &record, std::vector<GcsvRow> &rows);
  // Writes out every waiting row with the accelerometer values known now.
  void finish(std::vector<GcsvRow> &rows);

 private:
  void drain(std::vector<GcsvRow> &rows);
  GcsvRow pair(const MotionValues &gyro) const;
  const MotionValues &accel_at(size_t i) const;  // 0 is the oldest kept

  std::deque<MotionValues> pending_;
  std::array<MotionValues, kAccelHistory> accel_{};
  size_t accel_size_ = 0;
  size_t accel_next_ = 0;
};
