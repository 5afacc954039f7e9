/*
 * Checks the receiver from raw datagram bytes to the summary it prints. classify_datagram turns
 * bytes into a fault or one or two records, note_source says who sent the next datagram, and
 * receiver_take_datagram books the result under that sender, so note_source has to come first when
 * the sender changes. Precise records are released at once, while compact ones are held until a
 * period is known or receiver_finish flushes them. Sources take places from a SourceBudget that
 * several states may share, and view_of collects the figures that format_summary_json writes out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <cstring>
#include <limits>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "records/motion_record.h"
#include "tools/recv/core/datagram.h"
#include "tools/recv/io/report.h"
#include "tools/recv/core/sources.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the float's bits lowest byte first, whatever the byte order of the machine that runs the
// test.
void put_float(Bytes &out, float value) {
  uint32_t bits = 0;
  // Copying the bytes is the defined way to read a float's bits; a pointer cast would break the
  // aliasing rules.
  std::memcpy(&bits, &value, sizeof bits);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

// A compact record: one type byte and four floats, time first, 17 bytes in all. The type is not
// checked, so bad ones can be built too.
Bytes record(char type, float t, float x, float y, float z) {
  Bytes out{static_cast<uint8_t>(type)};
  for (float v : {t, x, y, z}) put_float(out, v);
  return out;
}

// a is taken by value, so the shared constants stay as they are.
Bytes join(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// One datagram and its verdict. With a fault the count is 0, even if the first record in it was
// good.
struct ClassifyCase {
  const char *name;
  Bytes datagram;
  DatagramFault fault;
  size_t count;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// bytes.
void PrintTo(const ClassifyCase &c, std::ostream *os) { *os << c.name; }

class Classify : public testing::TestWithParam<ClassifyCase> {};

TEST_P(Classify, FaultAndRecordCount) {
  const ClassifyCase &c = GetParam();
  const DecodedDatagram d = classify_datagram(c.datagram.data(), c.datagram.size());
  EXPECT_EQ(d.fault, c.fault);
  EXPECT_EQ(d.count, c.count);
}

// These constants are used in the parameter list further down, which is built before main runs.
// They have to be defined above it, since initialisation in a file follows the order of
// definition.
const Bytes kGyro = record('G', 100.5f, 1.0f, -1.0f, 0.0f);
const Bytes kAccel = record('A', 100.5f, 1.0f, 0.0f, -8.0f);

// Builds a precise record. The raw value 131 is one degree per second for the gyroscope.
Bytes precise(uint8_t type, uint32_t seq, int32_t sec = 100, int32_t usec = 500000) {
  Bytes out(kPreciseRecordSize);
  // The encoder returns 0 for a type it does not know. The record is then encoded as a gyroscope's
  // and its first byte overwritten, so that the type is the one thing wrong with it.
  if (encode_precise_record(type, seq, sec, usec, 131, -131, 0, out.data()) == 0) {
    // Any other type byte, on an otherwise well-formed record.
    encode_precise_record(kPreciseGyroRecordType, seq, sec, usec, 131, -131, 0, out.data());
    out[0] = type;
  }
  return out;
}
const Bytes kPreciseGyro = precise(kPreciseGyroRecordType, 7);
const Bytes kPreciseAccel = precise(kPreciseAccelRecordType, 7);

// The length picks the format before a type is looked at. A precise type byte in 17 bytes is
// therefore an unknown type, and a compact record joined to a precise one fits no length at all. A
// fault in the second record refuses the first one as well.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, Classify,
    testing::Values(
        ClassifyCase{"gyro_alone", kGyro, DatagramFault::none, 1},
        ClassifyCase{"accel_alone", kAccel, DatagramFault::none, 1},
        ClassifyCase{"gyro_then_accel", join(kGyro, kAccel), DatagramFault::none, 2},
        ClassifyCase{"empty", {}, DatagramFault::bad_length, 0},
        ClassifyCase{"one_byte_short", Bytes(kGyro.begin(), kGyro.end() - 1),
                     DatagramFault::bad_length, 0},
        ClassifyCase{"one_byte_over", join(kGyro, {0}), DatagramFault::bad_length, 0},
        ClassifyCase{"three_records", join(join(kGyro, kAccel), kGyro), DatagramFault::bad_length,
                     0},
        ClassifyCase{"unknown_type", record('g', 1, 0, 0, 0), DatagramFault::unknown_type, 0},
        ClassifyCase{"unknown_second_type", join(kGyro, record('X', 1, 0, 0, 0)),
                     DatagramFault::unknown_type, 0},
        ClassifyCase{"two_gyro", join(kGyro, kGyro), DatagramFault::duplicate_sensor, 0},
        ClassifyCase{"two_accel", join(kAccel, kAccel), DatagramFault::duplicate_sensor, 0},
        ClassifyCase{"accel_before_gyro", join(kAccel, kGyro), DatagramFault::wrong_order, 0},
        ClassifyCase{"nan_value", record('G', 1, kNaN, 0, 0), DatagramFault::non_finite, 0},
        ClassifyCase{"infinite_time", join(kGyro, record('A', kInf, 0, 0, 0)),
                     DatagramFault::non_finite, 0},
        ClassifyCase{"precise_gyro_alone", kPreciseGyro, DatagramFault::none, 1},
        ClassifyCase{"precise_accel_alone", kPreciseAccel, DatagramFault::none, 1},
        ClassifyCase{"precise_gyro_then_accel", join(kPreciseGyro, kPreciseAccel),
                     DatagramFault::none, 2},
        ClassifyCase{"precise_one_byte_short",
                     Bytes(kPreciseGyro.begin(), kPreciseGyro.end() - 1), DatagramFault::bad_length,
                     0},
        ClassifyCase{"precise_three_records",
                     join(join(kPreciseGyro, kPreciseAccel), kPreciseGyro),
                     DatagramFault::bad_length, 0},
        // One record of each format: no receiver of either reads it.
        ClassifyCase{"compact_then_precise", join(kGyro, kPreciseAccel), DatagramFault::bad_length,
                     0},
        ClassifyCase{"compact_types_at_precise_size", precise('G', 1), DatagramFault::unknown_type,
                     0},
        ClassifyCase{"precise_types_at_compact_size",
                     record(static_cast<char>(kPreciseGyroRecordType), 1, 0, 0, 0),
                     DatagramFault::unknown_type, 0},
        ClassifyCase{"precise_unknown_second_type", join(kPreciseGyro, precise('a', 1)),
                     DatagramFault::unknown_type, 0},
        ClassifyCase{"precise_two_gyro", join(kPreciseGyro, kPreciseGyro),
                     DatagramFault::duplicate_sensor, 0},
        ClassifyCase{"precise_accel_before_gyro", join(kPreciseAccel, kPreciseGyro),
                     DatagramFault::wrong_order, 0}),
    [](const testing::TestParamInfo<ClassifyCase> &info) { return info.param.name; });

// The floats used have exact binary values, so they can be compared for equality.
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

// A precise datagram is decoded twice over: precise[] keeps the integer fields, and records[] has
// the same samples as compact ones, with type 'G' or 'A' and scaled values, where 131 becomes 1.0.
TEST(ClassifyValues, PreciseRecordsKeepTheirFieldsAndGetCompactValues) {
  // The seconds lie 10 below the int32_t maximum, a value a float could not hold exactly.
  const Bytes datagram = join(precise(kPreciseGyroRecordType, 41, 2147483637, 999999),
                              precise(kPreciseAccelRecordType, 9, 5, 1));
  const DecodedDatagram d = classify_datagram(datagram.data(), datagram.size());
  ASSERT_EQ(d.count, 2u);
  EXPECT_EQ(d.format, RecordFormat::precise);
  EXPECT_EQ(d.records[0].type, 'G');
  EXPECT_EQ(d.records[0].x, 1.0f);
  EXPECT_EQ(d.precise[0].seq, 41u);
  EXPECT_EQ(d.precise[0].sec, 2147483637);
  EXPECT_EQ(d.precise[0].usec, 999999);
  EXPECT_EQ(d.records[1].type, 'A');
  EXPECT_EQ(d.precise[1].seq, 9u);
}

DecodedDatagram decode(const Bytes &b) { return classify_datagram(b.data(), b.size()); }

// Classifies a datagram and books it under the source noted last, returning how many records were
// taken. Released records are thrown away unless the caller passes a vector for them.
size_t take(ReceiverState &state, const Bytes &datagram, int64_t arrival_ns, RecordLimit &limit,
            std::vector<TimedRecord> *released = nullptr) {
  std::vector<TimedRecord> scratch;
  return receiver_take_datagram(state, decode(datagram), datagram.size(), arrival_ns, limit,
                                released != nullptr ? *released : scratch);
}

// Makes a new limit for each call, so nothing adds up between calls; 0 means no limit. A test of
// the limit itself has to share one object through the other overload.
size_t take(ReceiverState &state, const Bytes &datagram, int64_t arrival_ns, uint64_t limit,
            std::vector<TimedRecord> *released = nullptr) {
  RecordLimit none(limit);
  return take(state, datagram, arrival_ns, none, released);
}

// Uses EXPECT because ASSERT returns without a value and does not compile in a function that
// returns one.
const SourceFigures &only_source(const ReceiverState &state) {
  EXPECT_EQ(state.sources.size(), 1u);
  return state.sources.front().figures;
}

// Two good datagrams give 2 + 1 records, two bad ones give none. The bad ones still count as
// datagrams and are booked both under their source and in the state's totals.
TEST(ReceiverTake, CountsRecordsPerSensorAndFaultsByKind) {
  ReceiverState state;
  state.note_source("127.0.0.1:5000");
  const Bytes both = join(kGyro, kAccel);
  const Bytes two_gyro = join(kGyro, kGyro);
  const Bytes short_one(kGyro.begin(), kGyro.begin() + 5);
  EXPECT_EQ(take(state, both, 1000, 0), 2u);
  EXPECT_EQ(take(state, kGyro, 2000, 0), 1u);
  EXPECT_EQ(take(state, two_gyro, 3000, 0), 0u);
  EXPECT_EQ(take(state, short_one, 4000, 0), 0u);
  std::vector<TimedRecord> rest;
  // Flushes the compact records still held back; three of one timestamp are too few to tell a
  // period.
  receiver_finish(state, rest);
  EXPECT_EQ(rest.size(), 3u) << "compact records wait until a period is known";

  EXPECT_EQ(state.datagrams, 4u);
  EXPECT_EQ(state.records(), 3u);
  const SourceFigures &source = only_source(state);
  EXPECT_EQ(source.sensors[sensor_index(Sensor::gyro)].count(), 2u);
  EXPECT_EQ(source.sensors[sensor_index(Sensor::accel)].count(), 1u);
  EXPECT_EQ(source.malformed_total(), 2u);
  EXPECT_EQ(state.malformed_total(), 2u);
  EXPECT_EQ(state.malformed[fault_index(DatagramFault::duplicate_sensor)], 1u);
  EXPECT_EQ(state.malformed[fault_index(DatagramFault::bad_length)], 1u);
  // The text tells of the latest fault alone, here the five-byte datagram that came after the
  // doubled gyroscope.
  EXPECT_EQ(state.last_malformed, "5 bytes from 127.0.0.1:5000: bad_length");
  ASSERT_TRUE(source.latest[sensor_index(Sensor::accel)].has_value());
  EXPECT_EQ(source.latest[sensor_index(Sensor::accel)]->values.z, -8.0f);
}

TEST(ReceiverTake, RecordLimitStopsInsideATwoRecordDatagram) {
  ReceiverState state;
  state.note_source("127.0.0.1:5000");
  // One limit for all three calls: 2 of 3 are used up, then the second datagram gets just its
  // first record in, the gyroscope's. That makes 2 gyroscope records and 1 of the accelerometer.
  RecordLimit limit(3);
  const Bytes both = join(kGyro, kAccel);
  EXPECT_EQ(take(state, both, 0, limit), 2u);
  EXPECT_EQ(take(state, both, 0, limit), 1u);
  EXPECT_EQ(take(state, both, 0, limit), 0u);
  std::vector<TimedRecord> rest;
  receiver_finish(state, rest);
  EXPECT_EQ(state.records(), 3u);
  EXPECT_EQ(only_source(state).sensors[sensor_index(Sensor::gyro)].count(), 2u);
}

// Sequence numbers of one sensor as they arrive, and what they show.
struct SequenceCase {
  const char *name;
  std::vector<std::pair<uint32_t, int32_t>> records;  // seq, usec
  uint64_t lost, reordered, duplicated;
};

TEST(ReceiverTake, PreciseSequenceNumbersShowEveryLostRecord) {
  // Time tells a real loss from a stray record. Seq 5001 at 625125 us fits 5001 periods of 125 us,
  // so 2..5000, that is 4999 records, are lost. Seq 0x80000002 at 375 us fits nothing, so it is
  // not counted, and the stream goes on at 3.
  const SequenceCase cases[] = {
      {"contiguous", {{0, 0}, {1, 125}, {2, 250}, {3, 375}}, 0, 0, 0},
      {"two_lost", {{0, 0}, {1, 125}, {4, 500}, {5, 625}}, 2, 0, 0},
      {"late_one_is_reordered_not_lost", {{0, 0}, {2, 250}, {1, 125}, {3, 375}}, 0, 1, 0},
      {"copy", {{0, 0}, {1, 125}, {1, 125}, {2, 250}}, 0, 0, 1},
      // A new start counts from 0 at a later time; its record 0 came, 1 did not.
      {"restart", {{0, 0}, {1, 125}, {2, 250}, {0, 900000}, {2, 900250}}, 1, 0, 0},
      {"joined_mid_stream", {{5000, 0}, {5001, 125}}, 0, 0, 0},
      {"wraps_at_2_to_32", {{4294967294u, 0}, {4294967295u, 125}, {0, 250}, {2, 500}}, 1, 0, 0},
      // Record 0 of the new run did not come.
      {"restart_at_seq_1", {{0, 0}, {1, 125}, {2, 250}, {1, 900000}, {2, 900125}}, 1, 0, 0},
      // 1023 behind the newest is still known to have been counted lost; 1024
      // behind is only late.
      {"late_by_1023_and_1024", [] {
         std::vector<std::pair<uint32_t, int32_t>> r;
         for (uint32_t i = 0; i <= 2000; ++i) {
           // Leaving out 976 and 977 counts two as lost. When they come at last, 977 is 1023
           // behind 2000 and takes its loss back; 976 is 1024 behind and does not. One stays lost,
           // both are reordered.
           if (i != 976 && i != 977) r.push_back({i, static_cast<int32_t>(i * 125)});
         }
         r.push_back({977, 977 * 125});
         r.push_back({976, 976 * 125});
         return r;
       }(),
       1, 2, 0},
      // Crafted records far out of sequence, each once in a stream with nothing lost.
      {"jump_by_2_to_31", {{0, 0}, {1, 125}, {2, 250}, {0x80000002u, 375}, {3, 375}, {4, 500}}, 0,
       0, 0},
      {"jump_by_2_to_31_minus_2",
       {{0, 0}, {1, 125}, {2, 250}, {0x80000001u, 375}, {3, 375}, {4, 500}}, 0, 0, 0},
      {"stale_far_behind", [] {
         std::vector<std::pair<uint32_t, int32_t>> r;
         for (uint32_t i = 0; i < 4000; ++i) r.push_back({i, static_cast<int32_t>(i * 125)});
         // The newest is 3999, so 1000 is 2999 behind, too far back to tell that it had come
         // before: it counts as reordered, not as duplicated.
         r.push_back({1000, 1000 * 125});
         r.push_back({4000, 4000 * 125});
         return r;
       }(),
       0, 1, 0},
      {"repeated_seq_later_time", {{0, 0}, {1, 125}, {2, 250}, {1, 375}, {3, 375}, {4, 500}}, 0,
       0, 0},
      // A far jump whose time holds it: lost.
      {"long_loss", {{0, 0}, {1, 125}, {5001, 625125}, {5002, 625250}}, 4999, 0, 0},
  };
  for (const SequenceCase &c : cases) {
    SCOPED_TRACE(c.name);
    ReceiverState state;
    state.note_source("198.18.0.2:5000");
    std::vector<TimedRecord> released;
    for (const auto &[seq, usec] : c.records) {
      // The arrival time is 0 for all records, so the verdict rests on sequence numbers and the
      // records' own times.
      take(state, precise(kPreciseGyroRecordType, seq, 2592000, usec), 0, 0, &released);
    }
    ASSERT_EQ(released.size(), c.records.size()) << "precise records are released at once";
    // The time is worked out as seconds plus microseconds in a double, which keeps microseconds at
    // 30 days of uptime.
    EXPECT_EQ(released[0].t, 2592000.0 + c.records[0].second / 1e6);
    EXPECT_TRUE(released[0].precise);
    const auto accounting = state.sources.front().accounting();
    const SensorAccounting gyro = accounting[sensor_index(Sensor::gyro)];
    EXPECT_EQ(gyro.lost, c.lost);
    EXPECT_EQ(gyro.reordered, c.reordered);
    EXPECT_EQ(gyro.duplicated, c.duplicated);
    // Precise times are used as they come, so there is no correction to report.
    EXPECT_FALSE(gyro.worst_correction_s);
    // No value differs from 0 here: without sequence numbers the loss is unknown, not absent.
    const SensorAccounting accel = accounting[sensor_index(Sensor::accel)];
    EXPECT_FALSE(accel.lost) << "no precise accelerometer record: cannot tell";
  }
}

// At 2592000 s a float moves in steps of 0.25 s, which is 2000 periods of 125 us. The even times
// checked below can therefore not be read off the compact records; they are worked out for each
// source apart.
TEST(ReceiverTake, EachSourceHasItsOwnTimeline) {
  ReceiverState state;
  std::vector<TimedRecord> released;
  // Two cameras, each 8 kHz at 30 days of uptime, interleaved.
  for (int i = 0; i < 8000; ++i) {
    for (int source = 0; source < 2; ++source) {
      state.note_source(source == 0 ? "198.18.0.2:5000" : "198.18.0.3:5000");
      // The product is about 2.6e12 and needs 64 bits. The offset of 77777 us is no multiple of
      // 125, so the two cameras' samples do not fall together.
      const int64_t us = int64_t{2592000} * 1000000 + source * 77777 + i * 125;
      Bytes datagram(kMotionRecordSize);
      // x tells the sources apart: 0 or 1 deg/s.
      encode_gyro_record(static_cast<int32_t>(us / 1000000), static_cast<int32_t>(us % 1000000),
                         static_cast<int16_t>(131 * source), 0, 0, datagram.data());
      // Arrival is in nanoseconds: 125000 is one period of 125 us.
      take(state, datagram, i * 125000, 0, &released);
    }
  }
  // Releases what is still held at the end; without it fewer than the 2 x 8000 records would be
  // there.
  receiver_finish(state, released);
  ASSERT_EQ(released.size(), 16000u);
  EXPECT_EQ(state.sources.size(), 2u);
  std::map<int, std::vector<double>> by_offset;
  // x is exactly 0 or 1, so the cast to int is a clean key.
  for (const TimedRecord &r : released) by_offset[static_cast<int>(r.values.x)].push_back(r.t);
  // Every step of one source is its period; the other's records do not mix in.
  for (const auto &[source, times] : by_offset) {
    SCOPED_TRACE(source);
    for (size_t i = 1; i < times.size(); ++i) {
      // Times must rise strictly and each step stay within 5 percent of 125 us. A record filed
      // under the wrong camera would break both by the offset between them.
      ASSERT_GT(times[i], times[i - 1]) << i;
      ASSERT_NEAR(times[i] - times[i - 1], 0.000125, 0.000125 * 0.05) << i;
    }
  }
  for (const SourceState &source : state.sources) {
    const SensorAccounting gyro = source.accounting()[sensor_index(Sensor::gyro)];
    EXPECT_TRUE(gyro.worst_correction_s.has_value());
    EXPECT_FALSE(gyro.lost) << "compact records cannot tell";
    EXPECT_EQ(source.figures.sensors[sensor_index(Sensor::gyro)].count(), 8000u);
  }
  for (const TimedRecord &r : released) {
    // The pointer leads to the name kept in the source's state, so it is good while that state
    // lives.
    ASSERT_NE(r.source, nullptr);
    EXPECT_EQ(*r.source, r.values.x == 0.0f ? "198.18.0.2:5000" : "198.18.0.3:5000");
  }
}

// Interleaved datagrams of several cameras: each keeps its own figures,
// gaps and loss; a camera past the budget costs a counter only.
TEST(ReceiverSources, InterleavedSourcesKeepSeparateFiguresUpToTheBudget) {
  struct Case {
    const char *name;
    size_t budget;
    size_t kept;
    uint64_t refused;
  };
  // With room for two, all 100 datagrams of the third camera are refused.
  const Case cases[] = {{"all_kept", 8, 3, 0}, {"one_past_the_budget", 2, 2, 100}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SourceBudget budget(c.budget);
    ReceiverState state(std::nullopt, &budget);
    std::vector<TimedRecord> released;
    for (uint32_t i = 0; i < 100; ++i) {
      for (uint16_t source = 0; source < 3; ++source) {
        // Camera 1 loses every tenth record; camera 2 sends nothing but copies of seq 0.
        if (source == 1 && i % 10 == 9) continue;
        // Camera 2 repeats seq 0, so of its 100 datagrams the first is a record and 99 are
        // duplicates.
        const uint32_t seq = source == 2 ? 0 : i;
        state.note_source(source_key(0xC6120100u + source, 5000),
                          [&] { return "198.18.1." + std::to_string(source) + ":5000"; });
        take(state, precise(kPreciseGyroRecordType, seq, 100, static_cast<int32_t>(seq * 125)),
             i * 125000, 0, &released);
        // The cameras first appear in the order 0, 1, 2, so those below the budget hold a place.
        // For a refused one current() is null even after the datagram was taken.
        ASSERT_EQ(state.current() != nullptr, source < c.budget);
      }
    }
    EXPECT_EQ(state.sources.size(), c.kept);
    EXPECT_EQ(state.refused, c.refused);
    // 3 x 100 less the 10 that camera 1 skips. Refused datagrams are in this total as well, so it
    // is the same for both budgets.
    EXPECT_EQ(state.datagrams, 290u);
    const ReceiverView view = view_of(state);
    ASSERT_EQ(view.sources.size(), c.kept);
    const auto lost = [&](size_t k) {
      return view.sources[k].accounting[sensor_index(Sensor::gyro)].lost;
    };
    EXPECT_EQ(view.sources[0].name, "198.18.1.0:5000");
    EXPECT_EQ(view.sources[0].sensors[0].count(), 100u);
    EXPECT_EQ(lost(0), 0u);
    EXPECT_EQ(view.sources[1].sensors[0].count(), 90u);
    // Camera 1 skips 9, 19, ... 99, ten records. Nothing follows 99, so nine are known to be lost.
    EXPECT_EQ(lost(1), 9u) << "the last loss shows only with a later record";
    if (c.kept == 3) {
      EXPECT_EQ(view.sources[2].accounting[0].duplicated, 99u);
      EXPECT_EQ(lost(2), 0u);
    }
    for (const TimedRecord &r : released) ASSERT_NE(r.source, nullptr);
  }
}

// One budget over the states of all threads.
TEST(ReceiverSources, ThreadsShareOneBudget) {
  // The states hold a pointer to the budget, so it is declared before them and destroyed after
  // them.
  SourceBudget budget(3);
  ReceiverState a(std::nullopt, &budget);
  ReceiverState b(std::nullopt, &budget);
  // Sends one good datagram and tells whether its source got a place.
  const auto send = [](ReceiverState &state, const char *name) {
    state.note_source(name);
    take(state, kGyro, 0, 0);
    return state.current() != nullptr;
  };
  EXPECT_TRUE(send(a, "198.18.1.1:5000"));
  EXPECT_TRUE(send(b, "198.18.1.2:5000"));
  EXPECT_TRUE(send(a, "198.18.1.3:5000"));
  // b holds one source and a two, which together use up the three places, so b is refused although
  // it has few of its own.
  EXPECT_FALSE(send(b, "198.18.1.4:5000"));
  EXPECT_TRUE(a.note_source("198.18.1.1:5000")) << "a kept source stays kept";
  EXPECT_EQ(b.refused, 1u);
  EXPECT_EQ(b.sources.size(), 1u);
}

// A place is taken by a well-formed datagram only: junk from many senders
// before the camera leaves every place free, counted as malformed.
TEST(ReceiverSources, JunkTakesNoPlace) {
  SourceBudget budget(2);
  ReceiverState state(std::nullopt, &budget);
  // A single byte that happens to be a valid type, 'G'; it fails on its length.
  const Bytes junk = {0x47};
  for (uint16_t port = 1; port <= 100; ++port) {
    // Address and port together make the key, so a hundred ports are a hundred senders.
    state.note_source(source_key(0x0A000001u, port), [&] { return "10.0.0.1:" + std::to_string(port); });
    take(state, junk, port, 0);
  }
  EXPECT_TRUE(state.sources.empty());
  EXPECT_EQ(state.malformed_total(), 100u);
  // Junk counts as malformed and not as refused, since it did not ask for a place.
  EXPECT_EQ(state.refused, 0u);
  EXPECT_EQ(state.last_malformed, "1 bytes from 10.0.0.1:100: bad_length");
  state.note_source("198.18.0.2:5000");
  take(state, kGyro, 1000, 0);
  ASSERT_EQ(state.sources.size(), 1u);
  EXPECT_EQ(state.sources.front().figures.name, "198.18.0.2:5000");
}

// A silent source gives its place back at once to a waiting one, keeps its
// figures in the view and the totals, and goes on with them when it returns;
// its state is freed only two hand-overs later.
TEST(ReceiverSources, SilentSourceGivesItsPlaceBack) {
  constexpr int64_t kS = 1000000000;
  SourceBudget budget(1);
  ReceiverState state(std::nullopt, &budget);
  std::vector<TimedRecord> released;
  state.note_source("198.18.0.2:5000");
  // The last of the ten datagrams arrives at 9 ms; the silence is counted from there.
  for (int i = 0; i < 10; ++i) take(state, kGyro, i * 1000000, 0, &released);
  // Kept to watch how long the source's state lives: released records point at this same name.
  const std::string *name = &state.sources.front().figures.name;
  state.note_source("198.18.0.3:5000");
  take(state, kGyro, 2 * kS, 0);
  EXPECT_EQ(state.refused, 1u) << "the budget is taken";

  EXPECT_EQ(state.retire_silent(29 * kS, kSourceSilenceNs, released, 7), 0u);
  // The camera has been silent for 28.99 s at the call before and for 30.99 s here. The last
  // argument numbers the hand-over in which it retires, 7, and free_retired goes by that number.
  EXPECT_EQ(state.retire_silent(31 * kS, kSourceSilenceNs, released, 7), 1u);
  EXPECT_TRUE(state.sources.empty());
  EXPECT_EQ(*name, "198.18.0.2:5000") << "the retired state outlives the next hand-over";
  // No note_source is needed: the waiting source is still the one noted last, and its next good
  // datagram takes the free place.
  take(state, kGyro, 31 * kS, 0);
  ASSERT_EQ(state.sources.size(), 1u) << "the waiting source gets the place";
  // Looks the camera up by name, because its position in the view may change as it retires and
  // returns. The reference points into the view passed in.
  const auto camera = [](const ReceiverView &view) -> const SourceFigures & {
    for (const SourceFigures &s : view.sources) {
      if (s.name == "198.18.0.2:5000") return s;
    }
    ADD_FAILURE() << "the camera is not in the view";
    return view.sources.front();
  };
  ReceiverView view = view_of(state);
  ASSERT_EQ(view.sources.size(), 2u);
  EXPECT_TRUE(camera(view).retired);
  EXPECT_EQ(camera(view).datagrams, 10u);
  // The waiting source's one compact record is still held and not in this total, which is why it
  // is 10 and not 11.
  EXPECT_EQ(view.records(), 10u) << "released when it retired, counted";

  // Retired at hand-over 7, the state is kept at 8 and freed at 9, two later.
  state.free_retired(8);
  EXPECT_EQ(*name, "198.18.0.2:5000");
  state.free_retired(9);  // gone now; nothing may read it

  // The second source was last heard at 31 s and has now been silent for 31 s. The budget of one
  // has to be free before the camera can return.
  EXPECT_EQ(state.retire_silent(62 * kS, kSourceSilenceNs, released, 9), 1u);
  state.note_source("198.18.0.2:5000");
  take(state, kGyro, 62 * kS, 0);
  view = view_of(state);
  ASSERT_EQ(view.sources.size(), 2u);
  EXPECT_FALSE(camera(view).retired);
  EXPECT_EQ(camera(view).datagrams, 11u) << "a camera that comes back keeps its figures";
}

// A source retires once it has been silent the whole retirement time, not a
// nanosecond sooner.
TEST(ReceiverSources, RetiresAtExactlyTheSilenceTime) {
  constexpr int64_t kLastNs = 5000000000;
  const struct {
    int64_t silent_ns;
    size_t retired;
  } cases[] = {{kSourceSilenceNs - 1, 0}, {kSourceSilenceNs, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.silent_ns);
    ReceiverState state;
    std::vector<TimedRecord> released;
    state.note_source("198.18.0.2:5000");
    take(state, kGyro, kLastNs, 0);
    // One nanosecond short of the silence time keeps the source; exactly that time retires it, so
    // the comparison includes equality.
    EXPECT_EQ(state.retire_silent(kLastNs + c.silent_ns, kSourceSilenceNs, released, 1),
              c.retired);
    EXPECT_EQ(state.sources.size(), 1 - c.retired);
  }
}

// The summary's shape: one object per camera, shaped like the one-camera
// summary, and totals; one camera's totals are its own figures.
TEST(ReceiverSummary, JsonGivesEachSourceAndTheTotals) {
  // One camera shows that the totals equal its own figures, two show how figures are added up.
  for (const size_t cameras : {size_t{1}, size_t{2}}) {
    SCOPED_TRACE(cameras);
    ReceiverState state;
    for (uint32_t i = 0; i < 20; ++i) {
      for (uint16_t source = 0; source < cameras; ++source) {
        state.note_source(source_key(0xC6120102u + source, 5000),
                          [&] { return "198.18.1." + std::to_string(2 + source) + ":5000"; });
        // 20 datagrams with a record of each sensor give the 40 records looked for in the text.
        take(state, join(precise(kPreciseGyroRecordType, i, 100, static_cast<int32_t>(i * 125)),
                         precise(kPreciseAccelRecordType, i, 100, static_cast<int32_t>(i * 125))),
             i * 125000, 0);
      }
    }
    const std::string json = format_summary_json(view_of(state), 0);
    // Cuts out the JSON object that follows a key by counting braces from the first character
    // after it. It relies on the object starting right there and on no string inside holding a
    // brace.
    const auto object_after = [&](const std::string &key, size_t from) {
      const size_t at = json.find(key, from);
      EXPECT_NE(at, std::string::npos) << key;
      const size_t open = at + key.size();
      size_t depth = 0, end = open;
      // The depth is 0 before the opening brace is read, so the test has to come after the first
      // step.
      do {
        depth += json[end] == '{';
        depth -= json[end] == '}';
        ++end;
      } while (depth > 0 && end < json.size());
      return json.substr(open, end - open);
    };
    const size_t sources_at = json.find("\"sources\":[");
    ASSERT_NE(sources_at, std::string::npos);
    EXPECT_NE(json.find("{\"source\":\"198.18.1.2:5000\",\"address\":\"198.18.1.2\",\"port\":5000,"
                        "\"datagrams\":20,\"records\":40,"),
              std::string::npos)
        << json;
    const std::string first = object_after("\"sensors\":", sources_at);
    // The last "]," in the text ends the array of sources, so the search from there finds the
    // totals' sensors and not a camera's.
    const std::string totals = object_after("\"sensors\":", json.rfind("],"));
    EXPECT_NE(first.find("\"gyro\":{\"count\":20,"), std::string::npos) << first;
    if (cameras == 1) {
      EXPECT_EQ(totals, first);
    } else {
      EXPECT_NE(json.find("\"198.18.1.3:5000\""), std::string::npos);
      EXPECT_NE(totals.find("\"gyro\":{\"count\":40,"), std::string::npos) << totals;
      // Rates add up, 2 x 8000 Hz, while the median period stays that of one camera, 125 us.
      // Mixing the two streams before taking periods would give other values.
      EXPECT_NE(totals.find("\"rate_hz\":16000,"), std::string::npos) << totals;
      EXPECT_NE(totals.find("\"median_period_s\":0.000125,"), std::string::npos) << totals;
    }
    EXPECT_NE(json.find("\"refused\":0,"), std::string::npos);
  }
}

}  // namespace
