// What the Foxglove connection carries: per camera, as its first record
// comes, the channels /brenmar/<camera>/imu (sensor_msgs/msg/Imu, the
// accelerometer paired onto each gyroscope time as the gcsv has it), /gyro
// and /accel (geometry_msgs/msg/Vector3Stamped, every record), in CDR, SI
// units; each message is encoded only while a client is subscribed to it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/recv/core/timeline.h"
#include "tools/recv/io/imu_pairing.h"
#include "tools/recv/io/ros2_messages.h"
#include "tools/recv/web/foxglove.h"

class FoxgloveFeed {
 public:
  FoxgloveFeed(FoxgloveServerPtr server, std::string frame_id);

  // One record released by the receive threads, on the main loop.
  void take(const TimedRecord &record);
  FoxgloveFigures figures() const { return foxglove_figures(*server_); }

 private:
  struct Camera {
    std::array<uint32_t, 3> channels{};  // by ros2::Topic
    ImuPairer pairer;
    uint32_t channel(ros2::Topic topic) const { return channels[static_cast<size_t>(topic)]; }
  };
  Camera &camera(const std::string &source);
  uint64_t receive_time_ns(int64_t arrival_ns) const;

  FoxgloveServerPtr server_;
  std::string frame_id_;
  std::map<std::string, Camera> cameras_;
  int64_t realtime_minus_monotonic_ns_ = 0;  // the arrival times are CLOCK_MONOTONIC
  std::vector<ImuRow> rows_;
  std::vector<uint8_t> payload_;
};
