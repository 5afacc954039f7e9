// MCAP with ROS 2 messages: per camera /brenmar/<camera>/imu (sensor_msgs/msg/Imu,
// the accelerometer paired onto each gyroscope time as in the gcsv) and
// /gyro and /accel (geometry_msgs/msg/Vector3Stamped, every record of each
// sensor). header.stamp is the record's best time; log_time and
// publish_time its arrival as a UNIX time.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/recv/io/imu_pairing.h"
#include "tools/recv/io/mcap_writer.h"
#include "tools/recv/io/recording_sink.h"
#include "tools/recv/io/ros2_messages.h"

namespace {

constexpr const char *kProfile = "ros2";
constexpr const char *kLibrary = "brenmar-recv";

// Each record is written at once to its camera's gyro or accel channel, then given to that
// camera's pairer, whose finished rows go out on the imu channel. The writer, the rows and the
// message buffer are shared by all cameras, so rows_ has to be emptied before another camera's
// pairer fills it.
class McapSink final : public RecordingSink {
 public:
  explicit McapSink(const SinkSettings &settings) : settings_(settings) {}

  void start(SinkOutput &out) override {
    // The schemas come right after the writer's start because every channel added later refers to
    // their ids.
    writer_.start(kProfile, kLibrary, out.bytes);
    imu_schema_ = writer_.add_schema(ros2::topic_row(ros2::Topic::imu).schema_name,
                                     ros2::kSchemaEncoding, ros2::schema_text(ros2::Topic::imu),
                                     out.bytes);
    // One schema serves both the gyro and accel channels, which carry the same message type.
    vector_schema_ = writer_.add_schema(ros2::topic_row(ros2::Topic::gyro).schema_name,
                                        ros2::kSchemaEncoding,
                                        ros2::schema_text(ros2::Topic::gyro), out.bytes);
  }

  void take(const TimedRecord &record, const std::string &source, SinkOutput &out) override {
    Camera &camera = camera_of(source, out);
    // Any record that is not a gyroscope's goes to the accel channel.
    const bool gyro = sensor_of_compact_type(record.values.type) == Sensor::gyro;
    message_.clear();
    ros2::encode_vector3_stamped(record.t, ros2::si_values(record.values), settings_.frame_id,
                                 message_);
    const uint64_t at = log_time(record.arrival_ns);
    if (writer_.add_message(gyro ? camera.gyro : camera.accel, at, at, message_.data(),
                            message_.size(), out.bytes)) {
      out.flush = true;
    }
    camera.pairer.add(record, rows_);
    write_rows(camera, out);
  }

  void finish(SinkOutput &out) override {
    // The pairers give up their last rows before the writer finishes, since no message can follow
    // the end of the file.
    for (auto &[source, camera] : cameras_) {
      camera.pairer.finish(rows_);
      write_rows(camera, out);
    }
    writer_.finish(out.bytes);
    out.flush = true;
  }

 private:
  struct Camera {
    uint16_t imu = 0, gyro = 0, accel = 0;
    ImuPairer pairer;
  };

  Camera &camera_of(const std::string &source, SinkOutput &out) {
    // A run of records from one source skips the map lookup. The kept pointer stays valid because
    // std::map does not move its nodes and none is erased.
    if (last_ != nullptr && last_source_ == source) return *last_;
    auto [it, added] = cameras_.try_emplace(source);
    Camera &camera = it->second;
    // Channels are added at a camera's first record, so they stand in the output ahead of its
    // messages.
    if (added) {
      const auto channel = [&](ros2::Topic topic, uint16_t schema) {
        return writer_.add_channel(schema, ros2::topic_name(source, topic),
                                   ros2::kMessageEncoding, out.bytes);
      };
      camera.imu = channel(ros2::Topic::imu, imu_schema_);
      camera.gyro = channel(ros2::Topic::gyro, vector_schema_);
      camera.accel = channel(ros2::Topic::accel, vector_schema_);
    }
    last_source_ = source;
    last_ = &camera;
    return camera;
  }

  void write_rows(Camera &camera, SinkOutput &out) {
    for (const ImuRow &row : rows_) {
      // Wrapped as a record so that the paired accelerometer gets the same si_values conversion as
      // a real one; unused when the row has none.
      const MotionValues accel{kAccelRecordType, 0.0f, row.accel[0], row.accel[1], row.accel[2]};
      message_.clear();
      ros2::encode_imu(row.t, ros2::si_values(row.gyro),
                       row.has_accel ? std::optional(ros2::si_values(accel)) : std::nullopt,
                       settings_.frame_id, message_);
      const uint64_t at = log_time(row.arrival_ns);
      if (writer_.add_message(camera.imu, at, at, message_.data(), message_.size(), out.bytes)) {
        out.flush = true;
      }
    }
    rows_.clear();
  }

  // An arrival of 5000 s with an offset of 1699995000 s gives 1700000000 s, in nanoseconds. A
  // negative sum gives 0, as the cast would wrap it to a huge time.
  uint64_t log_time(int64_t arrival_ns) const {
    const int64_t unix_ns = arrival_ns + settings_.monotonic_to_unix_ns;
    return unix_ns > 0 ? static_cast<uint64_t>(unix_ns) : 0;
  }

  SinkSettings settings_;
  McapWriter writer_;
  uint16_t imu_schema_ = 0, vector_schema_ = 0;
  std::map<std::string, Camera> cameras_;
  std::string last_source_;
  Camera *last_ = nullptr;
  std::vector<ImuRow> rows_;
  std::vector<uint8_t> message_;
};

}  // namespace

std::unique_ptr<RecordingSink> make_mcap_sink(const SinkSettings &settings) {
  return std::make_unique<McapSink>(settings);
}
