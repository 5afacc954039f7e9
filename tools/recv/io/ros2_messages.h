// The ROS 2 messages a camera's records become, for MCAP files and the live
// Foxglove connection: sensor_msgs/msg/Imu (gyroscope with the paired
// accelerometer) and geometry_msgs/msg/Vector3Stamped (each sensor's
// records), their definitions in the ros2msg text form and their bytes in
// CDR (little endian, plain encapsulation). Values in SI units as ROS
// expects them: rad/s and m/s^2.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/motion_record.h"

namespace ros2 {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRadPerDeg = kPi / 180.0;
constexpr double kStandardGravity = 9.80665;  // m/s^2 per g

constexpr const char *kDefaultFrameId = "brenmar_imu";
constexpr const char *kSchemaEncoding = "ros2msg";
constexpr const char *kMessageEncoding = "cdr";

enum class Topic : uint8_t { imu, gyro, accel };
constexpr Topic kTopics[] = {Topic::imu, Topic::gyro, Topic::accel};

struct TopicRow {
  Topic topic;
  const char *suffix;       // /brenmar/<camera>/<suffix>
  const char *schema_name;  // the message type
};
constexpr TopicRow kTopicRows[] = {
    {Topic::imu, "imu", "sensor_msgs/msg/Imu"},
    {Topic::gyro, "gyro", "geometry_msgs/msg/Vector3Stamped"},
    {Topic::accel, "accel", "geometry_msgs/msg/Vector3Stamped"},
};
constexpr const TopicRow &topic_row(Topic topic) { return kTopicRows[static_cast<size_t>(topic)]; }

// The definition of a topic's message with every type it uses after it,
// each after a line of 80 '=' and "MSG: pkg/msg/Type" (what MCAP readers and
// Foxglove parse).
std::string_view schema_text(Topic topic);

// A camera's name in topics: ROS names take letters, digits and single
// underscores, and a part may not start with a digit, so "198.18.0.2:5000"
// becomes "cam_198_18_0_2_5000": "cam_", then the source with every run of
// other characters turned into one '_' (none at either end).
std::string camera_name(std::string_view source);
// "/brenmar/cam_198_18_0_2_5000/imu"
std::string topic_name(std::string_view source, Topic topic);

struct Vector3 {
  double x = 0, y = 0, z = 0;
};
// A record's values in SI units: a gyroscope's deg/s in rad/s, an
// accelerometer's g in m/s^2.
Vector3 si_values(const MotionValues &values);

// builtin_interfaces/Time of a best time in seconds: nanosec in [0, 1e9),
// sec clamped to int32.
struct Stamp {
  int32_t sec = 0;
  uint32_t nanosec = 0;
};
Stamp stamp_of(double t);

// The CDR bytes, encapsulation header first, appended to out. No orientation
// estimate: orientation_covariance[0] is -1; nor covariances of the others
// (all zeros). Without linear_acceleration (no accelerometer value near
// enough) the acceleration is zero with linear_acceleration_covariance[0] -1.
void encode_imu(double t, const Vector3 &angular_velocity,
                const std::optional<Vector3> &linear_acceleration, std::string_view frame_id,
                std::vector<uint8_t> &out);
void encode_vector3_stamped(double t, const Vector3 &vector, std::string_view frame_id,
                            std::vector<uint8_t> &out);

}  // namespace ros2
