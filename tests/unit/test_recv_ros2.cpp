/*
 * Checks the ROS 2 message encoding byte by byte, together with the conversions that feed it.
 * Expected CDR messages are either written out by hand or read back at computed offsets, so a
 * shifted field or wrong padding shows as a mismatch. The remaining tests use small tables of
 * inputs and results for time stamps, SI units and topic names, and search the schema texts for
 * their type sections. The tests share no state, and their order does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tools/recv/io/ros2_messages.h"

namespace {

void append(std::vector<uint8_t> &to, const std::vector<uint8_t> &bytes) {
  to.insert(to.end(), bytes.begin(), bytes.end());
}

// Copies the bytes because the doubles may lie off 8-byte alignment: in the IMU test they start at
// offset 28. They are read in host order, so the little-endian message reads back correctly on a
// little-endian host. The caller must keep at + 8 within the vector.
double f64_at(const std::vector<uint8_t> &b, size_t at) {
  double v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

TEST(Ros2Cdr, Vector3StampedByHand) {
  std::vector<uint8_t> out;
  ros2::encode_vector3_stamped(1.5, {1.0, 2.0, -0.5}, "ab", out);
  std::vector<uint8_t> want = {
      0x00, 0x01, 0x00, 0x00,  // CDR little endian
      0x01, 0x00, 0x00, 0x00,  // sec 1
      0x00, 0x65, 0xCD, 0x1D,  // nanosec 500000000
      0x03, 0x00, 0x00, 0x00,  // frame_id: 3 bytes with its NUL
      'a',  'b',  0x00,        //
      0x00,                    // to 8 from the body's start (offset 16)
  };
  append(want, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F});  // 1.0
  append(want, {0, 0, 0, 0, 0, 0, 0x00, 0x40});  // 2.0
  append(want, {0, 0, 0, 0, 0, 0, 0xE0, 0xBF});  // -0.5
  EXPECT_EQ(out, want);

  // Appended after what is there; the padding counts from its own header,
  // and a frame_id of 4 needs none (4 + 4 + 4 + 5 = 17 -> 24).
  std::vector<uint8_t> two = {0xAA};
  ros2::encode_vector3_stamped(0.0, {}, "abcd", two);
  // One byte already there, 4 of CDR header, 24 of padded fields and 24 of doubles make 53.
  // Padding counted from the vector's start would stop at 24 instead of 29 and give 48.
  ASSERT_EQ(two.size(), 1u + 4 + 24 + 24);
  EXPECT_EQ(two[1 + 1], 0x01);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&two[1 + 16]), 5), std::string("abcd\0", 5));
  for (size_t i = 1 + 4 + 17; i < 1 + 4 + 24; ++i) EXPECT_EQ(two[i], 0) << i;
}

TEST(Ros2Cdr, ImuLayout) {
  std::vector<uint8_t> out;
  ros2::encode_imu(2.25, {0.1, 0.2, 0.3}, ros2::Vector3{4, 5, 6}, ros2::kDefaultFrameId, out);
  // 8 stamp + 4 + 12 ("brenmar_imu\0"): the doubles start aligned at 24,
  // 4 + 9 + 3 + 9 + 3 + 9 of them.
  const size_t body = 4;
  const size_t floats = body + 24;
  ASSERT_EQ(out.size(), floats + 37 * 8);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&out[body + 12]), 12),
            std::string("brenmar_imu\0", 12));
  // Indexes by double, not by byte. Orientation takes 0 to 3 and its covariance 4 to 12, angular
  // velocity 13 to 15 and its covariance 16 to 24, linear acceleration 25 to 27 and its covariance
  // 28 to 36.
  auto at = [&](size_t index) { return f64_at(out, floats + index * 8); };
  // orientation (x, y, z, w), then its covariance: unknown.
  EXPECT_EQ(at(0), 0.0);
  EXPECT_EQ(at(3), 1.0);
  EXPECT_EQ(at(4), -1.0);
  EXPECT_EQ(at(13), 0.1);
  EXPECT_EQ(at(15), 0.3);
  EXPECT_EQ(at(16), 0.0);  // angular velocity covariance: not given
  EXPECT_EQ(at(25), 4.0);
  EXPECT_EQ(at(27), 6.0);
  EXPECT_EQ(at(28), 0.0);

  // No accelerometer value: zeros, its covariance marked unknown.
  std::vector<uint8_t> none;
  ros2::encode_imu(2.25, {0.1, 0.2, 0.3}, std::nullopt, ros2::kDefaultFrameId, none);
  EXPECT_EQ(f64_at(none, floats + 25 * 8), 0.0);
  EXPECT_EQ(f64_at(none, floats + 28 * 8), -1.0);
  // A missing acceleration may change nothing ahead of its own field, so the first 228 bytes (28 +
  // 25 * 8) must match the full message.
  EXPECT_EQ(std::vector<uint8_t>(none.begin(), none.begin() + floats + 25 * 8),
            std::vector<uint8_t>(out.begin(), out.begin() + floats + 25 * 8));
}

TEST(Ros2, Stamps) {
  struct Case {
    double t;
    int32_t sec;
    uint32_t nanosec;
  };
  const Case cases[] = {
      {0.0, 0, 0},
      {1.5, 1, 500000000},
      {1722500000.000125, 1722500000, 125000},  // a UNIX time keeps its microseconds
      {2.9999999999, 3, 0},                     // rounds up into the next second
      {-0.25, -1, 750000000},                   // nanosec stays positive
      {1e12, INT32_MAX, 999999999},
      {-1e12, INT32_MIN, 0},
      {NAN, 0, 0},
  };
  for (const Case &c : cases) {
    const ros2::Stamp s = ros2::stamp_of(c.t);
    EXPECT_EQ(s.sec, c.sec) << c.t;
    // Near 1.7e9 neighbouring doubles are about 238 ns apart, so a UNIX time cannot hit its
    // nanoseconds exactly. The clamped values at 1e12 lie outside this range and must match
    // exactly, as must the small ones.
    const uint32_t slack = std::fabs(c.t) > 1e6 && std::fabs(c.t) < 1e10 ? 1000 : 0;
    EXPECT_NEAR(s.nanosec, c.nanosec, slack) << c.t;
  }
}

// Gyro values go from degrees to radians, so 180 gives pi, and accelerometer values from g to
// m/s². The inputs are exact as floats, which lets the results be compared as doubles.
TEST(Ros2, SiValues) {
  const ros2::Vector3 g = ros2::si_values({kGyroRecordType, 0.0f, 180.0f, -90.0f, 0.5f});
  EXPECT_DOUBLE_EQ(g.x, M_PI);
  EXPECT_DOUBLE_EQ(g.y, -M_PI / 2);
  EXPECT_DOUBLE_EQ(g.z, M_PI / 360);
  const ros2::Vector3 a = ros2::si_values({kAccelRecordType, 0.0f, 1.0f, -2.0f, 0.25f});
  EXPECT_DOUBLE_EQ(a.x, 9.80665);
  EXPECT_DOUBLE_EQ(a.y, -19.6133);
  EXPECT_DOUBLE_EQ(a.z, 9.80665 / 4);
}

TEST(Ros2, TopicNames) {
  struct Case {
    const char *source;
    const char *camera;
  };
  // A run of characters unfit for a name becomes a single underscore: the "::" and the "]:" of the
  // IPv6 source give one each. A source with nothing usable leaves plain "cam", without a trailing
  // underscore.
  const Case cases[] = {
      {"198.18.0.2:5000", "cam_198_18_0_2_5000"},
      {"10.0.0.1", "cam_10_0_0_1"},
      {"[fe80::1]:5000", "cam_fe80_1_5000"},
      {"-", "cam"},
      {"", "cam"},
      {"Front Camera", "cam_Front_Camera"},
  };
  for (const Case &c : cases) EXPECT_EQ(ros2::camera_name(c.source), c.camera) << c.source;
  EXPECT_EQ(ros2::topic_name("198.18.0.2:5000", ros2::Topic::imu), "/brenmar/cam_198_18_0_2_5000/imu");
  EXPECT_EQ(ros2::topic_name("198.18.0.2:5000", ros2::Topic::gyro), "/brenmar/cam_198_18_0_2_5000/gyro");
  EXPECT_EQ(ros2::topic_name("198.18.0.2:5000", ros2::Topic::accel), "/brenmar/cam_198_18_0_2_5000/accel");
}

TEST(Ros2, Schemas) {
  // The message's own fields first, then each type it uses once, each after
  // its separator line.
  const std::string sep(80, '=');
  const std::string imu(ros2::schema_text(ros2::Topic::imu));
  EXPECT_EQ(imu.rfind("std_msgs/Header header\ngeometry_msgs/Quaternion orientation\n", 0), 0u);
  for (const char *type : {"std_msgs/Header", "builtin_interfaces/Time", "geometry_msgs/Quaternion",
                           "geometry_msgs/Vector3"}) {
    const std::string mark = sep + "\nMSG: " + type + "\n";
    EXPECT_NE(imu.find(mark), std::string::npos) << type;
    // The first and the last match being the same place proves that the type is defined once, even
    // though several fields use it.
    EXPECT_EQ(imu.find(mark), imu.rfind(mark)) << type;
  }
  const std::string v3(ros2::schema_text(ros2::Topic::gyro));
  EXPECT_EQ(v3, ros2::schema_text(ros2::Topic::accel));
  EXPECT_EQ(v3.rfind("std_msgs/Header header\ngeometry_msgs/Vector3 vector\n" + sep, 0), 0u);
  EXPECT_EQ(v3.find("Quaternion"), std::string::npos);
  EXPECT_EQ(imu.back(), '\n');
  EXPECT_EQ(v3.back(), '\n');
}

}  // namespace
