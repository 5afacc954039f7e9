// The accelerometer paired onto the gyroscope's times, as the gcsv and the
// ROS 2 Imu messages carry them: one row per gyroscope record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "records/motion_record.h"
#include "tools/recv/core/timeline.h"

struct ImuRow {
  double t;  // the gyroscope record's best time
  int64_t arrival_ns;  // and its arrival
  MotionValues gyro;
  bool has_accel;  // false where no accelerometer record is near enough in time
  std::array<float, 3> accel;
};

// Pairs accelerometer values onto gyroscope times by linear interpolation
// between the two accelerometer records around the gyroscope time. Before
// the first or after the last accelerometer record, or in a gap of the
// accelerometer's records, the nearest one is held for kAccelHoldPeriods of
// its periods at most; past that a row has no accelerometer values, so none
// is held once the accelerometer stopped or was switched off.
// A gyroscope record waits until an accelerometer record at or after its
// time arrives, at most kMaxPending records; rows come out in the order the
// gyroscope records came in. A clock restart on either sensor ends the old
// run's pairing: the new run's rows take only the new run's accelerometer.
class ImuPairer {
 public:
  static constexpr size_t kMaxPending = 16384;
  static constexpr size_t kAccelHistory = 256;
  // A gyroscope step back by more than this is a restart, not reordering.
  static constexpr double kGyroRestartS = 1.0;
  // How far from an accelerometer record its values still stand, in its periods.
  static constexpr double kAccelHoldPeriods = 4.0;
  // The period assumed while a single accelerometer record gives none: the
  // longest of the camera's (125 Hz).
  static constexpr double kAccelLongestPeriodS = 0.008;

  void add(const TimedRecord &record, std::vector<ImuRow> &rows);
  // When the first gyroscope record (the first row's) arrived; 0 before.
  int64_t first_arrival_ns() const { return first_arrival_ns_; }
  // Writes out every waiting row with the accelerometer values known now.
  void finish(std::vector<ImuRow> &rows);

 private:
  struct Timed {
    double t;
    int64_t arrival_ns;
    MotionValues values;
  };
  void drain(std::vector<ImuRow> &rows);
  ImuRow pair(const Timed &gyro) const;
  const Timed &accel_at(size_t i) const;  // 0 is the oldest kept

  std::deque<Timed> pending_;
  int64_t first_arrival_ns_ = 0;
  std::optional<double> last_gyro_t_;
  // After a gyroscope restart: accelerometer records at or after this time
  // still belong to the old run.
  std::optional<double> old_accel_until_;
  double accel_hold_s() const;

  std::array<Timed, kAccelHistory> accel_{};
  double accel_period_s_ = 0.0;  // running mean of the steps, gaps left out
  size_t accel_size_ = 0;
  size_t accel_next_ = 0;
};
