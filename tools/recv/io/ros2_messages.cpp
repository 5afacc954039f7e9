/*
 * Builds the schema texts, topic names and CDR bytes for a camera's records as ROS 2 messages. The
 * encoders append to the caller's buffer through a short-lived CdrWriter, which handles alignment
 * and the encapsulation header. CDR carries no field names, so the order of writes in an encoder
 * must match the field order in the schema text of the same message.
 */
#include "tools/recv/io/ros2_messages.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace ros2 {

namespace {

#define ROS2_SEPARATOR \
  "================================================================================\n"

#define ROS2_HEADER                 \
  ROS2_SEPARATOR                    \
  "MSG: std_msgs/Header\n"          \
  "builtin_interfaces/Time stamp\n" \
  "string frame_id\n" ROS2_SEPARATOR \
  "MSG: builtin_interfaces/Time\n"  \
  "int32 sec\n"                     \
  "uint32 nanosec\n"

#define ROS2_VECTOR3              \
  ROS2_SEPARATOR                  \
  "MSG: geometry_msgs/Vector3\n"  \
  "float64 x\n"                   \
  "float64 y\n"                   \
  "float64 z\n"

// Adjacent string literals join at compile time into one text. The fields up to the first
// separator are what encode_imu writes, in that order; change both together.
constexpr std::string_view kImuSchema =
    "std_msgs/Header header\n"
    "geometry_msgs/Quaternion orientation\n"
    "float64[9] orientation_covariance\n"
    "geometry_msgs/Vector3 angular_velocity\n"
    "float64[9] angular_velocity_covariance\n"
    "geometry_msgs/Vector3 linear_acceleration\n"
    "float64[9] linear_acceleration_covariance\n" ROS2_HEADER ROS2_SEPARATOR
    "MSG: geometry_msgs/Quaternion\n"
    "float64 x 0\n"
    "float64 y 0\n"
    "float64 z 0\n"
    "float64 w 1\n" ROS2_VECTOR3;

constexpr std::string_view kVector3StampedSchema =
    "std_msgs/Header header\n"
    "geometry_msgs/Vector3 vector\n" ROS2_HEADER ROS2_VECTOR3;

#undef ROS2_VECTOR3
#undef ROS2_HEADER
#undef ROS2_SEPARATOR

// Plain CDR: each primitive aligned to its size, counted from after the
// four bytes of the encapsulation header.
class CdrWriter {
 public:
  // Alignment counts from this message, not from the start of out, which may already hold data:
  // with 10 bytes present the origin is 14.
  explicit CdrWriter(std::vector<uint8_t> &out) : out_(out), origin_(out.size() + 4) {
    const uint8_t header[] = {0x00, 0x01, 0x00, 0x00};  // CDR_LE, no options
    out_.insert(out_.end(), header, header + sizeof header);
  }
  void u32(uint32_t v) { put(&v, sizeof v); }
  void i32(int32_t v) { put(&v, sizeof v); }
  void f64(double v) { put(&v, sizeof v); }
  // The length counts the terminating zero: "cam" is written as 4, the three letters and a 0 byte.
  void string(std::string_view s) {
    u32(static_cast<uint32_t>(s.size() + 1));
    out_.insert(out_.end(), s.begin(), s.end());
    out_.push_back(0);
  }
  void vector3(const Vector3 &v) {
    f64(v.x);
    f64(v.y);
    f64(v.z);
  }
  void header(double t, std::string_view frame_id) {
    const Stamp s = stamp_of(t);
    i32(s.sec);
    u32(s.nanosec);
    string(frame_id);
  }
  // Nine doubles without a length in front, as CDR does for arrays of fixed size.
  void covariance(double first) {
    f64(first);
    for (int i = 1; i < 9; ++i) f64(0.0);
  }

 private:
  // Little-endian hosts only (the camera and the hosts the receiver runs on).
  void put(const void *v, size_t size) {
    while ((out_.size() - origin_) % size != 0) out_.push_back(0);
    // The padding above has brought the offset to a multiple of size: a double due at offset 17
    // gets 7 zero bytes and starts at 24.
    const auto *bytes = static_cast<const uint8_t *>(v);
    out_.insert(out_.end(), bytes, bytes + size);
  }
  std::vector<uint8_t> &out_;
  size_t origin_;
};
// Stops the build on a big-endian host, where put would copy bytes that contradict the CDR_LE
// header.
static_assert(std::endian::native == std::endian::little);

}  // namespace

std::string_view schema_text(Topic topic) {
  switch (topic) {
    case Topic::imu:
      return kImuSchema;
    case Topic::gyro:
    case Topic::accel:
      return kVector3StampedSchema;
  }
  // Reached only by a value outside the enum; the switch has no default, so compilers can warn
  // about a new Topic.
  return {};
}

std::string camera_name(std::string_view source) {
  std::string name = "cam";
  // Starting as true puts the "_" after "cam". Underscores are added only before a kept character,
  // so a trailing run adds none, and an empty source gives plain "cam".
  bool gap = true;
  for (const char c : source) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!keep) {
      gap = true;
      continue;
    }
    if (gap) name += '_';
    gap = false;
    name += c;
  }
  return name;
}

std::string topic_name(std::string_view source, Topic topic) {
  return "/brenmar/" + camera_name(source) + "/" + topic_row(topic).suffix;
}

Vector3 si_values(const MotionValues &values) {
  // Any type other than the gyroscope's is taken as g. 180 deg/s becomes about 3.14159 rad/s.
  const double factor = values.type == kGyroRecordType ? kRadPerDeg : kStandardGravity;
  return {values.x * factor, values.y * factor, values.z * factor};
}

Stamp stamp_of(double t) {
  if (!std::isfinite(t)) return {};
  // Floor, not truncation, keeps the fraction positive before zero: -0.25 gives sec -1 and nanosec
  // 750000000.
  double sec = std::floor(t);
  double nanosec = std::round((t - sec) * 1e9);
  // Rounding can reach a full second: 1.9999999999 rounds to 1e9 ns and is carried to sec 2,
  // nanosec 0.
  if (nanosec >= 1e9) {
    sec += 1;
    nanosec -= 1e9;
  }
  constexpr double kMin = std::numeric_limits<int32_t>::min();
  constexpr double kMax = std::numeric_limits<int32_t>::max();
  // Clamped while still a double, since converting an out-of-range double to int32_t is undefined.
  if (sec < kMin) return {std::numeric_limits<int32_t>::min(), 0};
  if (sec > kMax) return {std::numeric_limits<int32_t>::max(), 999999999};
  return {static_cast<int32_t>(sec), static_cast<uint32_t>(nanosec)};
}

void encode_imu(double t, const Vector3 &angular_velocity,
                const std::optional<Vector3> &linear_acceleration, std::string_view frame_id,
                std::vector<uint8_t> &out) {
  CdrWriter w(out);
  w.header(t, frame_id);
  w.vector3({});  // orientation x, y, z
  w.f64(1.0);     // w: the identity; the -1 below says it is no estimate
  w.covariance(-1.0);
  w.vector3(angular_velocity);
  w.covariance(0.0);
  w.vector3(linear_acceleration.value_or(Vector3{}));
  // Tells a missing acceleration (-1) from a measured zero, which the values alone cannot.
  w.covariance(linear_acceleration ? 0.0 : -1.0);
}

void encode_vector3_stamped(double t, const Vector3 &vector, std::string_view frame_id,
                            std::vector<uint8_t> &out) {
  CdrWriter w(out);
  w.header(t, frame_id);
  w.vector3(vector);
}

}  // namespace ros2
