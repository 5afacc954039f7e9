#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "logger/motion_record.h"

namespace {

using Bytes = std::array<uint8_t, kMotionRecordSize>;

uint32_t bits_at(const Bytes &b, size_t offset) {
  return uint32_t{b[offset]} | uint32_t{b[offset + 1]} << 8 | uint32_t{b[offset + 2]} << 16 |
         uint32_t{b[offset + 3]} << 24;
}

TEST(MotionRecord, WorkedExamplesByteForByte) {
  Bytes gyro{}, accel{};
  encode_gyro_record(100, 500000, 131, -131, 0, gyro.data());
  encode_accel_record(100, 500000, 4096, 0, -32768, accel.data());
  const Bytes gyro_expected = {0x47, 0x00, 0x00, 0xC9, 0x42, 0x00, 0x00, 0x80, 0x3F,
                               0x00, 0x00, 0x80, 0xBF, 0x00, 0x00, 0x00, 0x00};
  const Bytes accel_expected = {0x41, 0x00, 0x00, 0xC9, 0x42, 0x00, 0x00, 0x80, 0x3F,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC1};
  EXPECT_EQ(gyro, gyro_expected);
  EXPECT_EQ(accel, accel_expected);
}

struct ValueCase {
  const char *name;
  uint8_t type;
  int32_t sec, usec;
  int16_t x;
  uint32_t timestamp_bits;
  uint32_t x_bits;
};

TEST(MotionRecord, SinglePrecisionVectors) {
  const ValueCase cases[] = {
      // A division by 131, not a multiplication by its reciprocal (…16).
      {"gyro 21", 'G', 0, 0, 21, 0x00000000, 0x3E242715},
      {"gyro -32768", 'G', 0, 0, -32768, 0x00000000, 0xC37A232D},
      {"gyro 131", 'G', 0, 0, 131, 0x00000000, std::bit_cast<uint32_t>(1.0f)},
      {"gyro -131", 'G', 0, 0, -131, 0x00000000, std::bit_cast<uint32_t>(-1.0f)},
      {"accel 32767", 'A', 0, 0, 32767, 0x00000000, std::bit_cast<uint32_t>(7.999755859375f)},
      {"accel -32768", 'A', 0, 0, -32768, 0x00000000, std::bit_cast<uint32_t>(-8.0f)},
      // The seconds round to 2^24 and the sum rounds back to it.
      {"sec 2^24+1", 'G', 16777217, 500000, 0, 0x4B800000, 0},
      {"one microsecond", 'A', 0, 1, 0, 0x358637BD, 0},
      {"negative sec", 'G', -2, 500000, 0, std::bit_cast<uint32_t>(-1.5f), 0},
      {"negative usec", 'A', 1, -250000, 0, std::bit_cast<uint32_t>(0.75f), 0},
      {"sec read as signed", 'G', INT32_MIN, 0, 0, 0xCF000000, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out{};
    if (c.type == 'G') {
      encode_gyro_record(c.sec, c.usec, c.x, 0, 0, out.data());
    } else {
      encode_accel_record(c.sec, c.usec, c.x, 0, 0, out.data());
    }
    EXPECT_EQ(out[0], c.type);
    EXPECT_EQ(bits_at(out, 1), c.timestamp_bits);
    EXPECT_EQ(bits_at(out, 5), c.x_bits);
  }
}

TEST(MotionRecord, DecodeReadsWhatEncodeWrote) {
  Bytes out{};
  encode_gyro_record(7, 250000, 262, -393, 21, out.data());
  MotionValues v{};
  ASSERT_TRUE(decode_motion_record(out.data(), &v));
  EXPECT_EQ(v.type, 'G');
  EXPECT_EQ(v.timestamp, 7.25f);
  EXPECT_EQ(v.x, 2.0f);
  EXPECT_EQ(v.y, -3.0f);
  EXPECT_EQ(std::bit_cast<uint32_t>(v.z), 0x3E242715u);
}

TEST(MotionRecord, DecodeRefusesUnknownTypes) {
  for (uint8_t type : {uint8_t{0}, uint8_t{'g'}, uint8_t{'a'}, uint8_t{'X'}, uint8_t{0xFF}}) {
    Bytes in{};
    in[0] = type;
    MotionValues v{};
    EXPECT_FALSE(decode_motion_record(in.data(), &v)) << int{type};
  }
}

}  // namespace
