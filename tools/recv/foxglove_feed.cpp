#include "tools/recv/foxglove_feed.h"

#include <cmath>
#include <cstring>

#include <glib.h>

#include "common/clock.h"
#include "tools/recv/core/datagram.h"

namespace {

constexpr double kDegToRad = 3.14159265358979323846 / 180.0;
constexpr double kStandardGravity = 9.80665;

constexpr const char *kHeaderSchema =
    "================================================================================\n"
    "MSG: std_msgs/Header\n"
    "builtin_interfaces/Time stamp\n"
    "string frame_id\n"
    "================================================================================\n"
    "MSG: builtin_interfaces/Time\n"
    "int32 sec\n"
    "uint32 nanosec\n";
constexpr const char *kVector3Schema =
    "================================================================================\n"
    "MSG: geometry_msgs/Vector3\n"
    "float64 x\n"
    "float64 y\n"
    "float64 z\n";

std::string imu_schema() {
  return std::string("std_msgs/Header header\n"
                     "geometry_msgs/Quaternion orientation\n"
                     "float64[9] orientation_covariance\n"
                     "geometry_msgs/Vector3 angular_velocity\n"
                     "float64[9] angular_velocity_covariance\n"
                     "geometry_msgs/Vector3 linear_acceleration\n"
                     "float64[9] linear_acceleration_covariance\n") +
         kHeaderSchema +
         "================================================================================\n"
         "MSG: geometry_msgs/Quaternion\n"
         "float64 x\n"
         "float64 y\n"
         "float64 z\n"
         "float64 w\n" +
         kVector3Schema;
}

std::string vector3_stamped_schema() {
  return std::string("std_msgs/Header header\ngeometry_msgs/Vector3 vector\n") + kHeaderSchema +
         kVector3Schema;
}

// Little-endian CDR: the encapsulation header, then each value aligned to its
// size counted from the end of that header.
class Cdr {
 public:
  explicit Cdr(std::vector<uint8_t> &out) : out_(out) {
    out_.assign({0x00, 0x01, 0x00, 0x00});
  }
  void u32(uint32_t v) { put(&v, sizeof v); }
  void i32(int32_t v) { put(&v, sizeof v); }
  void f64(double v) { put(&v, sizeof v); }
  void string(const std::string &s) {
    u32(static_cast<uint32_t>(s.size() + 1));
    out_.insert(out_.end(), s.begin(), s.end());
    out_.push_back(0);
  }

 private:
  void put(const void *v, size_t size) {
    while ((out_.size() - 4) % size != 0) out_.push_back(0);
    const auto *bytes = static_cast<const uint8_t *>(v);
    out_.insert(out_.end(), bytes, bytes + size);
  }
  std::vector<uint8_t> &out_;
};

void header(Cdr &cdr, double t, const std::string &frame_id) {
  double whole = std::floor(t);
  int64_t nanosec = std::llround((t - whole) * 1e9);
  if (nanosec >= 1000000000) {
    whole += 1.0;
    nanosec -= 1000000000;
  }
  cdr.i32(static_cast<int32_t>(whole));
  cdr.u32(static_cast<uint32_t>(nanosec));
  cdr.string(frame_id);
}

void vector3(Cdr &cdr, double x, double y, double z) {
  cdr.f64(x);
  cdr.f64(y);
  cdr.f64(z);
}

// An unknown quantity has -1 as the first element of its covariance, a known
// one of unknown covariance all zeros (sensor_msgs/msg/Imu).
void covariance(Cdr &cdr, bool known) {
  cdr.f64(known ? 0.0 : -1.0);
  for (int i = 1; i < 9; ++i) cdr.f64(0.0);
}

double si(Sensor sensor, float value) {
  return sensor == Sensor::gyro ? static_cast<double>(value) * kDegToRad
                                : static_cast<double>(value) * kStandardGravity;
}

// ROS 2 names take letters, digits and underscores: 198.18.0.2:5000 is 198_18_0_2_5000.
std::string camera_name(const std::string &source) {
  std::string name = source;
  for (char &c : name) {
    if (!g_ascii_isalnum(c)) c = '_';
  }
  return name;
}

}  // namespace

FoxgloveFeed::FoxgloveFeed(FoxgloveServerPtr server, std::string frame_id)
    : server_(std::move(server)), frame_id_(std::move(frame_id)) {
  realtime_minus_monotonic_ns_ = clock_ns(CLOCK_REALTIME) - clock_ns(CLOCK_MONOTONIC);
}

uint64_t FoxgloveFeed::receive_time_ns(int64_t arrival_ns) const {
  return static_cast<uint64_t>(std::max<int64_t>(0, arrival_ns + realtime_minus_monotonic_ns_));
}

FoxgloveFeed::Camera &FoxgloveFeed::camera(const std::string &source) {
  const auto found = cameras_.find(source);
  if (found != cameras_.end()) return found->second;
  Camera &c = cameras_[source];
  const std::string prefix = "/brenmar/" + camera_name(source) + "/";
  c.imu = foxglove_advertise(*server_, {prefix + "imu", "cdr", "sensor_msgs/msg/Imu", "ros2msg",
                                        imu_schema()});
  const std::string stamped = vector3_stamped_schema();
  c.gyro = foxglove_advertise(
      *server_, {prefix + "gyro", "cdr", "geometry_msgs/msg/Vector3Stamped", "ros2msg", stamped});
  c.accel = foxglove_advertise(
      *server_, {prefix + "accel", "cdr", "geometry_msgs/msg/Vector3Stamped", "ros2msg", stamped});
  return c;
}

void FoxgloveFeed::take(const TimedRecord &record) {
  if (record.source == nullptr) return;
  Camera &c = camera(*record.source);
  const Sensor sensor = sensor_of(record.values);
  const uint64_t now = receive_time_ns(record.arrival_ns);
  const uint32_t channel = sensor == Sensor::gyro ? c.gyro : c.accel;
  if (foxglove_wanted(*server_, channel)) {
    Cdr cdr(payload_);
    header(cdr, record.t, frame_id_);
    vector3(cdr, si(sensor, record.values.x), si(sensor, record.values.y),
            si(sensor, record.values.z));
    foxglove_publish(*server_, channel, now, payload_.data(), payload_.size());
  }
  // The pairing runs whether or not anyone listens: a client that subscribes
  // later gets rows paired as they would have been.
  rows_.clear();
  c.pairer.add(record, rows_);
  if (!foxglove_wanted(*server_, c.imu)) return;
  for (const GcsvRow &row : rows_) {
    Cdr cdr(payload_);
    header(cdr, row.t, frame_id_);
    cdr.f64(0.0);
    cdr.f64(0.0);
    cdr.f64(0.0);
    cdr.f64(1.0);
    covariance(cdr, false);
    vector3(cdr, si(Sensor::gyro, row.gyro.x), si(Sensor::gyro, row.gyro.y),
            si(Sensor::gyro, row.gyro.z));
    covariance(cdr, true);
    if (row.has_accel) {
      vector3(cdr, si(Sensor::accel, row.accel[0]), si(Sensor::accel, row.accel[1]),
              si(Sensor::accel, row.accel[2]));
    } else {
      vector3(cdr, 0.0, 0.0, 0.0);
    }
    covariance(cdr, row.has_accel);
    foxglove_publish(*server_, c.imu, now, payload_.data(), payload_.size());
  }
}
