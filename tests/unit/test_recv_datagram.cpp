#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "logger/motion_record.h"
#include "tools/recv_datagram.h"
#include "tools/recv_state.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put_float(Bytes &out, float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

Bytes record(char type, float t, float x, float y, float z) {
  Bytes out{static_cast<uint8_t>(type)};
  for (float v : {t, x, y, z}) put_float(out, v);
  return out;
}

Bytes join(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

struct ClassifyCase {
  const char *name;
  Bytes datagram;
  DatagramFault fault;
  size_t count;
};

void PrintTo(const ClassifyCase &c, std::ostream *os) { *os << c.name; }

class Classify : public testing::TestWithParam<ClassifyCase> {};

TEST_P(Classify, FaultAndRecordCount) {
  const ClassifyCase &c = GetParam();
  const DecodedDatagram d = classify_datagram(c.datagram.data(), c.datagram.size());
  EXPECT_EQ(d.fault, c.fault);
  EXPECT_EQ(d.count, c.count);
}

const Bytes kGyro = record('G', 100.5f, 1.0f, -1.0f, 0.0f);
const Bytes kAccel = record('A', 100.5f, 1.0f, 0.0f, -8.0f);

INSTANTIATE_TEST_SUITE_P(
    Datagrams, Classify,
    testing::Values(
        ClassifyCase{"gyro_alone", kGyro, DatagramFault::None, 1},
        ClassifyCase{"accel_alone", kAccel, DatagramFault::None, 1},
        ClassifyCase{"gyro_then_accel", join(kGyro, kAccel), DatagramFault::None, 2},
        ClassifyCase{"empty", {}, DatagramFault::BadLength, 0},
        ClassifyCase{"one_byte_short", Bytes(kGyro.begin(), kGyro.end() - 1),
                     DatagramFault::BadLength, 0},
        ClassifyCase{"one_byte_over", join(kGyro, {0}), DatagramFault::BadLength, 0},
        ClassifyCase{"three_records", join(join(kGyro, kAccel), kGyro), DatagramFault::BadLength,
                     0},
        ClassifyCase{"unknown_type", record('g', 1, 0, 0, 0), DatagramFault::UnknownType, 0},
        ClassifyCase{"unknown_second_type", join(kGyro, record('X', 1, 0, 0, 0)),
                     DatagramFault::UnknownType, 0},
        ClassifyCase{"two_gyro", join(kGyro, kGyro), DatagramFault::DuplicateSensor, 0},
        ClassifyCase{"two_accel", join(kAccel, kAccel), DatagramFault::DuplicateSensor, 0},
        ClassifyCase{"accel_before_gyro", join(kAccel, kGyro), DatagramFault::WrongOrder, 0},
        ClassifyCase{"nan_value", record('G', 1, kNaN, 0, 0), DatagramFault::NonFinite, 0},
        ClassifyCase{"infinite_time", join(kGyro, record('A', kInf, 0, 0, 0)),
                     DatagramFault::NonFinite, 0}),
    [](const testing::TestParamInfo<ClassifyCase> &info) { return info.param.name; });

TEST(ClassifyValues, ThirtyFourBytesDecodeBothRecordsInOrder) {
  const Bytes datagram = join(kGyro, kAccel);
  const DecodedDatagram d = classify_datagram(datagram.data(), datagram.size());
  ASSERT_EQ(d.count, 2u);
  EXPECT_EQ(d.records[0].type, 'G');
  EXPECT_EQ(d.records[0].timestamp, 100.5f);
  EXPECT_EQ(d.records[0].y, -1.0f);
  EXPECT_EQ(d.records[1].type, 'A');
  EXPECT_EQ(d.records[1].x, 1.0f);
  EXPECT_EQ(d.records[1].z, -8.0f);
}

DecodedDatagram decode(const Bytes &b) { return classify_datagram(b.data(), b.size()); }

TEST(ReceiverTake, CountsRecordsPerSensorAndFaultsByKind) {
  ReceiverState state;
  state.note_source("127.0.0.1:5000");
  const Bytes both = join(kGyro, kAccel);
  const Bytes two_gyro = join(kGyro, kGyro);
  const Bytes short_one(kGyro.begin(), kGyro.begin() + 5);
  EXPECT_EQ(receiver_take_datagram(state, decode(both), both.size(), 1000, 0), 2u);
  EXPECT_EQ(receiver_take_datagram(state, decode(kGyro), kGyro.size(), 2000, 0), 1u);
  EXPECT_EQ(receiver_take_datagram(state, decode(two_gyro), two_gyro.size(), 3000, 0), 0u);
  EXPECT_EQ(receiver_take_datagram(state, decode(short_one), short_one.size(), 4000, 0), 0u);

  EXPECT_EQ(state.datagrams, 4u);
  EXPECT_EQ(state.records(), 3u);
  EXPECT_EQ(state.sensors[sensor_index(Sensor::Gyro)].count(), 2u);
  EXPECT_EQ(state.sensors[sensor_index(Sensor::Accel)].count(), 1u);
  EXPECT_EQ(state.malformed_total(), 2u);
  EXPECT_EQ(state.malformed[fault_index(DatagramFault::DuplicateSensor)], 1u);
  EXPECT_EQ(state.malformed[fault_index(DatagramFault::BadLength)], 1u);
  EXPECT_EQ(state.last_malformed, "5 bytes from 127.0.0.1:5000: bad_length");
  ASSERT_TRUE(state.latest[sensor_index(Sensor::Accel)].has_value());
  EXPECT_EQ(state.latest[sensor_index(Sensor::Accel)]->z, -8.0f);
}

TEST(ReceiverTake, RecordLimitStopsInsideATwoRecordDatagram) {
  ReceiverState state;
  const Bytes both = join(kGyro, kAccel);
  EXPECT_EQ(receiver_take_datagram(state, decode(both), both.size(), 0, 3), 2u);
  EXPECT_EQ(receiver_take_datagram(state, decode(both), both.size(), 0, 3), 1u);
  EXPECT_EQ(receiver_take_datagram(state, decode(both), both.size(), 0, 3), 0u);
  EXPECT_EQ(state.records(), 3u);
  EXPECT_EQ(state.sensors[sensor_index(Sensor::Gyro)].count(), 2u);
}

TEST(ReceiverSources, KeepsDistinctSourcesUpToTheLimit) {
  ReceiverState state;
  state.note_source("a");
  state.note_source("b");
  state.note_source("a");
  EXPECT_EQ(state.sources, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(state.current_source, "a");
  EXPECT_FALSE(state.more_sources);
  for (size_t i = 0; i < kMaxSourcesKept; ++i) state.note_source(std::to_string(i) + "s");
  EXPECT_EQ(state.sources.size(), kMaxSourcesKept);
  EXPECT_TRUE(state.more_sources);
}

}  // namespace
