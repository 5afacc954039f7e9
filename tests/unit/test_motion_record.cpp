/*
 * Pins the exact bytes and values of two motion record formats. The compact one carries a type
 * byte, a timestamp and three axis values as 32-bit floats; the precise one keeps the sequence
 * number, whole seconds, microseconds and raw axis counts as integers. The tests first hold each
 * format against fixed bytes, then round-trip it through its decoder. Later ones convert precise
 * records to values and require the same float bits as the compact record of the same sample. The
 * last test repeats this for each row of the sensor table.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "records/motion_record.h"

namespace {

using Bytes = std::array<uint8_t, kMotionRecordSize>;

// Puts a little-endian word together byte by byte, so the result doesn't depend on the host's byte
// order. Each byte is widened to uint32_t before its shift, as shifting a promoted int by 24 could
// reach the sign bit. The offset must leave four bytes in the record.
uint32_t bits_at(const Bytes &b, size_t offset) {
  return uint32_t{b[offset]} | uint32_t{b[offset + 1]} << 8 | uint32_t{b[offset + 2]} << 16 |
         uint32_t{b[offset + 3]} << 24;
}

TEST(MotionRecord, WorkedExamplesByteForByte) {
  Bytes gyro{}, accel{};
  encode_gyro_record(100, 500000, 131, -131, 0, gyro.data());
  encode_accel_record(100, 500000, 4096, 0, -32768, accel.data());
  // 100 s and 500000 us make 100.5, which is 0x42C90000 and is stored lowest byte first. A gyro
  // count is divided by 131, so 131 and -131 become 1.0 and -1.0.
  const Bytes gyro_expected = {0x47, 0x00, 0x00, 0xC9, 0x42, 0x00, 0x00, 0x80, 0x3F,
                               0x00, 0x00, 0x80, 0xBF, 0x00, 0x00, 0x00, 0x00};
  // An accel count is divided by 4096: 4096 gives 1.0 and -32768 gives -8.0, or 0xC1000000.
  const Bytes accel_expected = {0x41, 0x00, 0x00, 0xC9, 0x42, 0x00, 0x00, 0x80, 0x3F,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC1};
  EXPECT_EQ(gyro, gyro_expected);
  EXPECT_EQ(accel, accel_expected);
}

// One input and the float bits expected for it. Bits are compared rather than values, so an error
// in the last place or a negative zero is caught.
struct ValueCase {
  const char *name;
  uint8_t type;
  int32_t sec, usec;
  int16_t x;
  uint32_t timestamp_bits;
  uint32_t x_bits;
};

TEST(MotionRecord, SinglePrecisionVectors) {
  // The time is seconds plus microseconds, each with its own sign: -2 s and 500000 us give -1.5,
  // while 1 s and -250000 us give 0.75.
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
    // The timestamp follows the type byte, at offsets 1 to 4, and x starts at 5.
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
  // 7.25, 2.0 (262 / 131) and -3.0 (-393 / 131) are exact in a float, so plain equality will do;
  // 21 / 131 is not, hence the bit comparison for z.
  EXPECT_EQ(v.timestamp, 7.25f);
  EXPECT_EQ(v.x, 2.0f);
  EXPECT_EQ(v.y, -3.0f);
  EXPECT_EQ(std::bit_cast<uint32_t>(v.z), 0x3E242715u);
}

TEST(MotionRecord, DecodeRefusesUnknownTypes) {
  // The lower-case letters show that the type byte is matched exactly, case included.
  for (uint8_t type : {uint8_t{0}, uint8_t{'g'}, uint8_t{'a'}, uint8_t{'X'}, uint8_t{0xFF}}) {
    Bytes in{};
    in[0] = type;
    MotionValues v{};
    EXPECT_FALSE(decode_motion_record(in.data(), &v)) << int{type};
  }
}

using PreciseBytes = std::array<uint8_t, kPreciseRecordSize>;

TEST(PreciseRecord, LayoutByteForByte) {
  PreciseBytes gyro{}, accel{};
  encode_precise_gyro_record(0x01020304, 100, 500000, 131, -131, 0, gyro.data());
  encode_precise_accel_record(0xFFFFFFFF, -2, -250000, 4096, 0, -32768, accel.data());
  // Unlike the compact format, the axes stay unscaled 16-bit counts: -131 is 0xFF7D, stored as 7D
  // FF. The sequence number has four different bytes, so a swapped order would show.
  const PreciseBytes gyro_expected = {0xE7, 0x04, 0x03, 0x02, 0x01, 0x64, 0x00,
                                      0x00, 0x00, 0x20, 0xA1, 0x07, 0x00, 0x83,
                                      0x00, 0x7D, 0xFF, 0x00, 0x00};
  // Negative fields are two's complement: -250000 is 0xFFFC2F70, stored as 70 2F FC FF.
  const PreciseBytes accel_expected = {0xE1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF,
                                       0xFF, 0xFF, 0x70, 0x2F, 0xFC, 0xFF, 0x00,
                                       0x10, 0x00, 0x00, 0x00, 0x80};
  EXPECT_EQ(gyro, gyro_expected);
  EXPECT_EQ(accel, accel_expected);
}

TEST(PreciseRecord, DecodeGivesBackEveryFieldAtTheExtremes) {
  // The rows reach both ends of the signed ranges and set the top bit of the sequence number, so a
  // field that is narrowed or read with the wrong sign fails. A usec of -1 must come back
  // unchanged too.
  const PreciseRecord cases[] = {
      {kPreciseGyroRecordType, 0, 0, 0, 0, 0, 0},
      {kPreciseAccelRecordType, 0xFFFFFFFF, INT32_MAX, 999999, 32767, -32768, -1},
      {kPreciseGyroRecordType, 0x80000000, INT32_MIN, -1, -32768, 32767, 1},
      {kPreciseAccelRecordType, 12345, 2147483638, 125, 21, -21, 4096},
  };
  for (const PreciseRecord &c : cases) {
    SCOPED_TRACE(c.seq);
    PreciseBytes bytes{};
    ASSERT_EQ(encode_precise_record(c.type, c.seq, c.sec, c.usec, c.x, c.y, c.z, bytes.data()),
              kPreciseRecordSize);
    PreciseRecord d{};
    ASSERT_TRUE(decode_precise_record(bytes.data(), &d));
    EXPECT_EQ(d.type, c.type);
    EXPECT_EQ(d.seq, c.seq);
    EXPECT_EQ(d.sec, c.sec);
    EXPECT_EQ(d.usec, c.usec);
    EXPECT_EQ(d.x, c.x);
    EXPECT_EQ(d.y, c.y);
    EXPECT_EQ(d.z, c.z);
  }
}

TEST(PreciseRecord, TypesAreNeitherCompactOnesNorAccepted) {
  PreciseBytes bytes{};
  // The fill differs from the types tried below, so a type byte written by a refused encode would
  // be seen.
  bytes.fill(0xAA);
  for (uint8_t type : {kGyroRecordType, kAccelRecordType, uint8_t{'g'}, uint8_t{0}}) {
    EXPECT_EQ(encode_precise_record(type, 1, 2, 3, 4, 5, 6, bytes.data()), 0u) << int{type};
    EXPECT_EQ(bytes[0], 0xAA) << "nothing written";
    // The encoder refuses these types, so the byte is set by hand to put the decoder to the same
    // test.
    bytes[0] = type;
    PreciseRecord r{};
    EXPECT_FALSE(decode_precise_record(bytes.data(), &r)) << int{type};
    // Restores the fill, which the next round's check of byte 0 relies on.
    bytes[0] = 0xAA;
  }
  // A compact decoder refuses the precise types.
  for (uint8_t type : {kPreciseGyroRecordType, kPreciseAccelRecordType}) {
    Bytes compact{};
    compact[0] = type;
    MotionValues v{};
    EXPECT_FALSE(decode_motion_record(compact.data(), &v)) << int{type};
  }
}

TEST(PreciseRecord, ValuesMatchTheCompactRecordAndTimeIsExact) {
  struct Case {
    int32_t sec, usec;
    const char *printed;  // the time with six decimals
  };
  const Case cases[] = {
      {100, 500000, "100.500000"},
      {2592000, 125, "2592000.000125"},
      {1700000000, 999999, "1700000000.999999"},
      {2147483637, 1, "2147483637.000001"},
      {16777217, 500000, "16777217.500000"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.printed);
    for (const bool gyro : {true, false}) {
      Bytes compact{};
      PreciseBytes precise{};
      if (gyro) {
        encode_gyro_record(c.sec, c.usec, 21, -32768, 131, compact.data());
        encode_precise_gyro_record(7, c.sec, c.usec, 21, -32768, 131, precise.data());
      } else {
        encode_accel_record(c.sec, c.usec, 21, -32768, 32767, compact.data());
        encode_precise_accel_record(7, c.sec, c.usec, 21, -32768, 32767, precise.data());
      }
      MotionValues expected{};
      ASSERT_TRUE(decode_motion_record(compact.data(), &expected));
      PreciseRecord r{};
      ASSERT_TRUE(decode_precise_record(precise.data(), &r));
      const MotionValues v = precise_record_values(r);
      EXPECT_EQ(v.type, expected.type);
      // Both paths must round in the same order. For 16777217.5 the seconds become 16777216 before
      // the half is added, and the sum rounds back to that; rounding the exact time once would
      // give 16777218.
      EXPECT_EQ(std::bit_cast<uint32_t>(v.timestamp), std::bit_cast<uint32_t>(expected.timestamp));
      EXPECT_EQ(std::bit_cast<uint32_t>(v.x), std::bit_cast<uint32_t>(expected.x));
      EXPECT_EQ(std::bit_cast<uint32_t>(v.y), std::bit_cast<uint32_t>(expected.y));
      EXPECT_EQ(std::bit_cast<uint32_t>(v.z), std::bit_cast<uint32_t>(expected.z));
      char text[32];
      // Below 2^31 a double's steps are at most about 0.00000024 s, under half a microsecond, so
      // six decimals print the time exactly.
      std::snprintf(text, sizeof text, "%.6f", precise_record_time(r));
      EXPECT_EQ(std::string(text), c.printed);
    }
  }
}

}  // namespace

// Every row of the sensor table, in each format: the record carries the
// row's type byte, decodes back to that sensor, and the two formats of one
// sample agree on its values.
TEST(RecordTable, EverySensorInEveryFormat) {
  for (const SensorRow &row : kSensors) {
    SCOPED_TRACE(row.name);
    // Both buffers have room for the largest datagram, so the returned size, not the array's
    // length, tells the formats apart.
    std::array<uint8_t, kLargestDatagram> compact{}, precise{};
    ASSERT_EQ(encode_sample_record(RecordFormat::compact, row.sensor, 9, 100, 500000, 262, -4096,
                                   7, compact.data()),
              record_size(RecordFormat::compact));
    ASSERT_EQ(encode_sample_record(RecordFormat::precise, row.sensor, 9, 100, 500000, 262, -4096,
                                   7, precise.data()),
              record_size(RecordFormat::precise));
    EXPECT_EQ(compact[0], row.compact_type);
    EXPECT_EQ(precise[0], row.precise_type);

    MotionValues values{};
    PreciseRecord record{};
    ASSERT_TRUE(decode_motion_record(compact.data(), &values));
    ASSERT_TRUE(decode_precise_record(precise.data(), &record));
    EXPECT_EQ(sensor_of_compact_type(values.type), row.sensor);
    EXPECT_EQ(sensor_of_precise_type(record.type), row.sensor);
    EXPECT_EQ(record.seq, 9u);
    const MotionValues from_precise = precise_record_values(record);
    EXPECT_EQ(from_precise.type, values.type);
    // Pointers to members let one loop compare all four floats by their bits.
    for (auto field : {&MotionValues::timestamp, &MotionValues::x, &MotionValues::y,
                       &MotionValues::z}) {
      EXPECT_EQ(std::bit_cast<uint32_t>(from_precise.*field), std::bit_cast<uint32_t>(values.*field));
    }
    // The expected value depends on the row's sensor: 262 counts are 2.0 for the gyro but
    // 0.06396484375 for the accelerometer.
    EXPECT_EQ(values.x, scale_count(row.sensor, 262));
    EXPECT_EQ(sensor_of_name(row.name), row.sensor);
  }
  // A name outside the table must give a result that tests false, not some default sensor.
  EXPECT_FALSE(sensor_of_name("magnetometer"));
}
