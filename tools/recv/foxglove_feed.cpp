/*
 * Turns each released record into messages on its camera's channels. take() finds the camera,
 * advertising its channels at the first record, publishes the record itself, then feeds the
 * camera's pairer and publishes the rows that come out. The row and payload buffers are members
 * reused from call to call, so calls to take() must not overlap.
 */
#include "tools/recv/foxglove_feed.h"

#include <algorithm>

#include "common/clock.h"
#include "tools/recv/core/datagram.h"
#include "tools/recv/io/ros2_messages.h"

FoxgloveFeed::FoxgloveFeed(FoxgloveServerPtr server, std::string frame_id)
    : server_(std::move(server)), frame_id_(std::move(frame_id)) {
  // Measured once: a later step of the wall clock does not shift the published receive times
  // against the arrivals.
  realtime_minus_monotonic_ns_ = clock_ns(CLOCK_REALTIME) - clock_ns(CLOCK_MONOTONIC);
}

uint64_t FoxgloveFeed::receive_time_ns(int64_t arrival_ns) const {
  // A negative sum would wrap to a huge unsigned time, so it becomes 0.
  return static_cast<uint64_t>(std::max<int64_t>(0, arrival_ns + realtime_minus_monotonic_ns_));
}

FoxgloveFeed::Camera &FoxgloveFeed::camera(const std::string &source) {
  const auto found = cameras_.find(source);
  if (found != cameras_.end()) return found->second;
  Camera &c = cameras_[source];
  std::vector<FoxgloveChannelSpec> specs;
  for (const ros2::Topic topic : ros2::kTopics) {
    specs.push_back({ros2::topic_name(source, topic), ros2::kMessageEncoding,
                     ros2::topic_row(topic).schema_name, ros2::kSchemaEncoding,
                     std::string(ros2::schema_text(topic))});
  }
  const std::vector<uint32_t> ids = foxglove_advertise(*server_, specs);
  for (const ros2::Topic topic : ros2::kTopics) {
    // The ids are read by topic value but were requested in kTopics order, so kTopics must list
    // the topics in the order of their enum values.
    c.channels[static_cast<size_t>(topic)] = ids[static_cast<size_t>(topic)];
  }
  return c;
}

void FoxgloveFeed::take(const TimedRecord &record) {
  if (record.source == nullptr) return;
  Camera &c = camera(*record.source);
  const uint64_t now = receive_time_ns(record.arrival_ns);
  const uint32_t channel =
      c.channel(sensor_of(record.values) == Sensor::gyro ? ros2::Topic::gyro : ros2::Topic::accel);
  if (foxglove_wanted(*server_, channel)) {
    payload_.clear();
    ros2::encode_vector3_stamped(record.t, ros2::si_values(record.values), frame_id_, payload_);
    foxglove_publish(*server_, channel, now, payload_.data(), payload_.size());
  }
  // The pairing runs whether anyone listens or not: a client that subscribes
  // later gets the rows paired as they would have been.
  rows_.clear();
  // One record may complete no row or several.
  c.pairer.add(record, rows_);
  const uint32_t imu = c.channel(ros2::Topic::imu);
  if (!foxglove_wanted(*server_, imu)) return;
  for (const ImuRow &row : rows_) {
    std::optional<ros2::Vector3> accel;
    if (row.has_accel) {
      MotionValues values{kAccelRecordType, 0.0f, row.accel[0], row.accel[1], row.accel[2]};
      accel = ros2::si_values(values);
    }
    payload_.clear();
    ros2::encode_imu(row.t, ros2::si_values(row.gyro), accel, frame_id_, payload_);
    foxglove_publish(*server_, imu, receive_time_ns(row.arrival_ns), payload_.data(),
                     payload_.size());
  }
}
