// --backfill's plan: the sequence sets, the holes below the live frontier,
// the range download's reply, the camera's status, and the rules that say
// which range is asked for when.
#include <gtest/gtest.h>

#include <cstring>

#include "records/motion_record.h"
#include "tools/recv/nats/backfill_plan.h"

namespace {

using Runs = std::vector<std::pair<uint64_t, uint64_t>>;

// The plan's clock counts nanoseconds; this is one second of it.
constexpr int64_t kS = 1'000'000'000;
const std::string kUuid = "0c1d2e3f-4a5b-4c6d-8e9f-a0b1c2d3e4f5";

// Rebuilds the held runs from the gaps that missing() reports, both ends inclusive. With 1..3 and
// 7..10 held and 0..30 asked, the gaps are 0..0, 4..6 and 11..30, so the walk yields 1..3, then
// 7..10, and stops at 31 with no tail.
Runs runs_of(const SeqSet &set, uint64_t lo = 0, uint64_t hi = 1000) {
  // The set's runs are what is not missing from it.
  Runs held;
  uint64_t at = lo;
  for (const auto &[a, b] : set.missing(lo, hi)) {
    // A gap that starts right at the cursor has nothing held before it. For a gap at 0 this test
    // also keeps a - 1 from wrapping round in unsigned arithmetic.
    if (a > at) held.emplace_back(at, a - 1);
    at = b + 1;
  }
  // What follows the last gap is held up to hi. A gap that reached hi leaves the cursor one past
  // it, and nothing is added.
  if (at <= hi) held.emplace_back(at, hi);
  return held;
}

// Replays add and remove steps on a fresh set and checks it from three sides: the runs seen
// through missing(), the total, and the number of intervals.
TEST(SeqSet, MergesSplitsAndCounts) {
  struct Op {
    bool add;
    uint64_t lo, hi;
  };
  struct Case {
    const char *name;
    std::vector<Op> ops;
    Runs held;
  } cases[] = {
      {"adjacent runs merge", {{true, 1, 3}, {true, 4, 6}}, {{1, 6}}},
      {"a run bridges two", {{true, 1, 2}, {true, 8, 9}, {true, 3, 7}}, {{1, 9}}},
      {"overlap covers", {{true, 5, 10}, {true, 1, 20}}, {{1, 20}}},
      {"inside adds nothing", {{true, 1, 20}, {true, 5, 6}}, {{1, 20}}},
      {"apart stay apart", {{true, 1, 2}, {true, 4, 5}}, {{1, 2}, {4, 5}}},
      {"remove splits", {{true, 1, 10}, {false, 4, 6}}, {{1, 3}, {7, 10}}},
      {"remove across runs", {{true, 1, 3}, {true, 5, 8}, {false, 2, 6}}, {{1, 1}, {7, 8}}},
      {"remove all", {{true, 1, 3}, {false, 0, 9}}, {}},
      {"empty range", {{true, 5, 4}}, {}},
  };
  for (const Case &c : cases) {
    SeqSet set;
    uint64_t expected = 0;
    // The steps run in the listed order, which matters where a remove cuts what earlier adds put
    // in.
    for (const Op &op : c.ops) op.add ? set.add(op.lo, op.hi) : set.remove(op.lo, op.hi);
    // Both ends belong to a run, hence the + 1: runs 1..3 and 7..10 hold 3 + 4 = 7 numbers.
    for (const auto &[a, b] : c.held) expected += b - a + 1;
    // 30 lies above the highest number used in the table, 20, so a run that reaches too far up
    // shows here.
    EXPECT_EQ(runs_of(set, 0, 30), c.held) << c.name;
    EXPECT_EQ(set.count(), expected) << c.name;
    // Catches neighbours left unmerged: 1..3 beside 4..6 has the same gaps and the same total as
    // 1..6, but is two intervals instead of one.
    EXPECT_EQ(set.intervals(), c.held.size()) << c.name;
  }
}

TEST(SeqSet, MissingAndCountInARange) {
  SeqSet set;
  set.add(10, 19);
  set.add(30, 39);
  EXPECT_EQ(set.missing(0, 50), (Runs{{0, 9}, {20, 29}, {40, 50}}));
  // Both ends of the range fall inside held runs, so the answer is the gap between them, with
  // nothing added at the edges.
  EXPECT_EQ(set.missing(15, 35), (Runs{{20, 29}}));
  // The third argument caps how many gaps come back, lowest first.
  EXPECT_EQ(set.missing(0, 50, 1), (Runs{{0, 9}}));
  // Runs are clipped to the range: 15..19 gives 5 and 30..35 gives 6.
  EXPECT_EQ(set.count_in(15, 35), 5u + 6u);
  EXPECT_TRUE(set.contains(30));
  EXPECT_FALSE(set.contains(29));
  // The top of the seq range is no special case.
  set.add(0xFFFFFFF0u, 0xFFFFFFFFu);
  // 0xFFFFFFFA to 0xFFFFFFFF inclusive is six numbers. A run's end plus one, if kept in 32 bits,
  // would wrap to 0 here.
  EXPECT_EQ(set.count_in(0xFFFFFFFAu, 0xFFFFFFFFu), 6u);
  EXPECT_TRUE(set.missing(0xFFFFFFF0u, 0xFFFFFFFFu).empty());
}

// Builds a range reply by hand: the magic at 0, the sensor letter at 4, the state at 5, the log's
// lowest and highest seq at 8 and 12, the record count at 16, then the records from
// kRangeReplyHeader on. Nothing is checked, so that callers can make replies the parser has to
// refuse.
std::vector<uint8_t> reply_bytes(char sensor, uint8_t state, uint32_t lowest, uint32_t highest,
                                 const std::vector<uint32_t> &seqs) {
  std::vector<uint8_t> out(kRangeReplyHeader + seqs.size() * kPreciseRecordSize);
  std::memcpy(out.data(), "BRR1", 4);
  out[4] = static_cast<uint8_t>(sensor);
  out[5] = state;
  const uint32_t n = static_cast<uint32_t>(seqs.size());
  std::memcpy(out.data() + 8, &lowest, 4);
  std::memcpy(out.data() + 12, &highest, 4);
  std::memcpy(out.data() + 16, &n, 4);
  for (size_t i = 0; i < seqs.size(); ++i) {
    // The record's usec repeats its seq, which lets a test see that the right record was decoded.
    // Any letter but 'G' yields accelerometer records, so an unknown letter is used with an empty
    // list.
    encode_sample_record(RecordFormat::precise, sensor == 'G' ? Sensor::gyro : Sensor::accel,
                         seqs[i], 100, static_cast<int32_t>(seqs[i]), 1, 2, 3,
                         out.data() + kRangeReplyHeader + i * kPreciseRecordSize);
  }
  return out;
}

TEST(RangeReply, ParsesTheLayoutAndRefusesWhatItCannotHold) {
  const auto good = reply_bytes('G', 0, 0, 41, {10, 11, 13});
  // The last two arguments are the range that was asked for. Seq 12 is absent from the reply, and
  // a gap like that is no reason to refuse it.
  const auto parsed = parse_range_reply(good.data(), good.size(), 10, 20);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->sensor, Sensor::gyro);
  EXPECT_EQ(parsed->state, LogState::recording);
  // lowest and highest describe the log, not the reply, so they may lie outside the range asked: 0
  // and 41 against 10..20.
  EXPECT_EQ(parsed->lowest, 0u);
  EXPECT_EQ(parsed->highest, 41u);
  ASSERT_EQ(parsed->records.size(), 3u);
  EXPECT_EQ(parsed->records[2].seq, 13u);
  EXPECT_EQ(parsed->records[2].usec, 13);

  // A log without a record of the sensor carries 0xFFFFFFFF in both bounds, which parses to no
  // value. A reply with no records is still a valid one.
  const auto none = reply_bytes('A', 2, 0xFFFFFFFFu, 0xFFFFFFFFu, {});
  const auto empty = parse_range_reply(none.data(), none.size(), 0, 5);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->state, LogState::cut);
  EXPECT_FALSE(empty->lowest);
  EXPECT_FALSE(empty->highest);

  struct Bad {
    const char *name;
    std::vector<uint8_t> bytes;
    uint32_t from, to;
  } bad[] = {
      {"outside the range asked", reply_bytes('G', 0, 0, 41, {9, 10}), 10, 20},
      {"not ascending", reply_bytes('G', 0, 0, 41, {12, 11}), 10, 20},
      {"a seq twice", reply_bytes('G', 0, 0, 41, {12, 12}), 10, 20},
      {"state unknown", reply_bytes('G', 3, 0, 41, {12}), 10, 20},
      {"no sensor", reply_bytes('Q', 0, 0, 41, {}), 10, 20},
  };
  for (const Bad &b : bad) {
    EXPECT_FALSE(parse_range_reply(b.bytes.data(), b.bytes.size(), b.from, b.to)) << b.name;
  }
  // The record inside keeps its accelerometer type, so the header letter and the record's own type
  // byte disagree.
  auto wrong_type = reply_bytes('A', 0, 0, 41, {12});
  wrong_type[4] = 'G';  // says gyroscope, holds an accelerometer record
  EXPECT_FALSE(parse_range_reply(wrong_type.data(), wrong_type.size(), 10, 20));
  auto magic = good;
  magic[3] = '2';
  EXPECT_FALSE(parse_range_reply(magic.data(), magic.size(), 10, 20));
  // The length has to match the record count: a reply one byte short is refused whole, without
  // handing out the two records that are complete.
  EXPECT_FALSE(parse_range_reply(good.data(), good.size() - 1, 10, 20));
  // Ten bytes end before the record count at offset 16.
  EXPECT_FALSE(parse_range_reply(good.data(), 10, 10, 20));
}

// A status is usable when it has both record_format and recording, and a recording that is not
// null names its uuid. A null recording gives an empty uuid. compact comes out true just when the
// camera says it is running and the format is compact.
TEST(CameraStatus, RecordingUuidAndFormat) {
  struct Case {
    const char *json;
    bool ok;
    const char *uuid;
    bool compact;
  } cases[] = {
      {R"({"running":true,"record_format":"precise","recording":{"uuid":"0c1d2e3f-4a5b-4c6d-8e9f-a0b1c2d3e4f5","state":"recording"},"statistics":{}})",
       true, "0c1d2e3f-4a5b-4c6d-8e9f-a0b1c2d3e4f5", false},
      {R"({"running": true, "record_format": "compact", "recording": null})", true, "", true},
      // A camera at rest with the compact setting: a start may still set precise.
      {R"({"running":false,"record_format":"compact","recording":null})", true, "", false},
      {R"({"record_format":"compact","recording":null})", true, "", false},
      {R"({"record_format":"precise"})", false, "", false},
      {R"({"recording":null})", false, "", false},
      {R"({"record_format":"precise","recording":{"state":"recording"}})", false, "", false},
      {"Error: 2009 Internal error", false, "", false},
  };
  for (const Case &c : cases) {
    const auto status = parse_camera_status(c.json);
    ASSERT_EQ(status.has_value(), c.ok) << c.json;
    // A refused answer has no fields to compare, and reading through the empty optional would be
    // undefined.
    if (!status) continue;
    EXPECT_EQ(status->uuid, c.uuid) << c.json;
    EXPECT_EQ(status->compact, c.compact) << c.json;
  }
}

// A plan of one camera that records kUuid, its stream read.
struct PlanFixture {
  // Both calls are needed before next() asks for anything: the status names the log to ask, and
  // stream_scanned() says that what the stream already holds is known.
  explicit PlanFixture(double rate = 20000.0) : plan("198.18.0.2", BackfillSettings{rate}) {
    plan.note_status(kUuid, false, 0);
    plan.stream_scanned();
  }
  // Notes from..to inclusive, all arriving at the same moment. to must stay below the largest
  // uint32_t, or the loop would not end.
  void live(Sensor sensor, uint32_t from, uint32_t to, int64_t now) {
    for (uint32_t s = from; s <= to; ++s) plan.note_live(sensor, s, now);
  }
  // Makes an already parsed reply, bypassing parse_range_reply. lowest is fixed at 0, so highest
  // alone decides what the log is said to reach; an empty highest means it has no record of the
  // sensor.
  RangeReply reply(Sensor sensor, LogState state, std::optional<uint32_t> highest,
                   std::vector<uint32_t> seqs) {
    RangeReply r;
    r.sensor = sensor;
    r.state = state;
    r.lowest = 0;
    r.highest = highest;
    for (uint32_t s : seqs) {
      PreciseRecord p{sensor_row(sensor).precise_type, s, 1, static_cast<int32_t>(s), 0, 0, 0};
      r.records.push_back(p);
    }
    return r;
  }
  // The figures are indexed by sensor: 0 is the gyroscope, 1 the accelerometer.
  BackfillSensorFigures gyro() const { return plan.figures().sensors[0]; }
  BackfillPlan plan;
};

std::vector<uint32_t> seqs(uint32_t from, uint32_t to) {
  std::vector<uint32_t> out;
  for (uint32_t s = from; s <= to; ++s) out.push_back(s);
  return out;
}

// Follows one hole through its whole life: noticed, left to settle, asked for, applied,
// acknowledged.
TEST(BackfillPlan, AHoleIsAskedForOnceSettledAndOneRequestAtATime) {
  PlanFixture f;
  f.live(Sensor::gyro, 0, 9, 0);
  // The hole 10..19 appears when 20 arrives, at 1 s; the fill time checked below is counted from
  // there, not from record 9 at 0 s.
  f.live(Sensor::gyro, 20, 29, 1 * kS);
  EXPECT_FALSE(f.plan.next(2 * kS)) << "younger than the grace: may still come";
  EXPECT_EQ(f.gyro().pending, 10u);
  const auto request = f.plan.next(3 * kS + 1);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->sensor, Sensor::gyro);
  EXPECT_EQ(request->uuid, kUuid);
  EXPECT_EQ(request->from, 10u);
  EXPECT_EQ(request->to, 19u);
  EXPECT_FALSE(f.plan.next(4 * kS)) << "one request at a time";
  // apply() ends the outstanding request and returns the records to publish. They stay pending
  // until note_acked(), so a publish that fails does not pass for a filled hole.
  const auto got = f.plan.apply(*request, f.reply(Sensor::gyro, LogState::recording, 29,
                                                  seqs(10, 19)), 4 * kS);
  EXPECT_EQ(got.size(), 10u);
  EXPECT_EQ(f.gyro().pending, 10u) << "published, not yet in the stream";
  f.plan.note_acked(Sensor::gyro, kUuid, seqs(10, 19), 5 * kS);
  EXPECT_EQ(f.gyro().pending, 0u);
  EXPECT_EQ(f.gyro().backfilled, 10u);
  // Backfilled records are kept apart from live ones: 0..9 and 20..29 make 20.
  EXPECT_EQ(f.gyro().live, 20u);
  const BackfillFigures figures = f.plan.figures();
  EXPECT_EQ(figures.fills, 1u);
  ASSERT_TRUE(figures.fill_last_s);
  EXPECT_DOUBLE_EQ(*figures.fill_last_s, 4.0);  // from the hole's end to its acknowledgement
  EXPECT_FALSE(f.plan.next(100 * kS)) << "nothing owed";
}

TEST(BackfillPlan, ALateDatagramIsNoHole) {
  PlanFixture f;
  f.live(Sensor::gyro, 0, 9, 0);
  f.live(Sensor::gyro, 11, 20, 0);
  // Record 10 comes half a second after the hole opened, inside the grace, and closes it. It
  // counts as live: 10 + 10 + 1 = 21.
  f.plan.note_live(Sensor::gyro, 10, kS / 2);
  EXPECT_FALSE(f.plan.next(10 * kS));
  EXPECT_EQ(f.gyro().pending, 0u);
  EXPECT_EQ(f.gyro().live, 21u);
}

TEST(BackfillPlan, WaitsForTheStreamAndAsksOnlyForWhatItLacks) {
  BackfillPlan plan("198.18.0.2", BackfillSettings{});
  plan.note_live(Sensor::accel, 500, 0);  // a restarted receiver: 0..499 before it
  EXPECT_FALSE(plan.next(10 * kS)) << "no status yet";
  plan.note_status(kUuid, false, 0);
  EXPECT_FALSE(plan.next(10 * kS)) << "the stream not read yet";
  // The stream holds 0..399, and 500 came live, which leaves 400..499 to ask for.
  for (uint32_t s = 0; s < 400; ++s) plan.note_stored(Sensor::accel, s);
  plan.stream_scanned();
  const auto request = plan.next(10 * kS);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->sensor, Sensor::accel);
  EXPECT_EQ(request->from, 400u);
  EXPECT_EQ(request->to, 499u);
  EXPECT_EQ(plan.figures().sensors[1].in_stream_at_start, 400u);
  EXPECT_EQ(plan.figures().sensors[1].pending, 100u);
}

// The hole is 10..19. What is absent up to the log's highest seq is lost, so a highest of 100 with
// 3 records got loses 7. Past the highest it depends on the state: a log still recording may yet
// write 15..19, so these 5 stay pending, while a closed log will not, and they are lost.
TEST(BackfillPlan, WhatTheLogCannotFillIsCountedExactly) {
  struct Case {
    const char *name;
    LogState state;
    std::optional<uint32_t> highest;
    std::vector<uint32_t> got;  // of the hole 10..19
    uint64_t unrecoverable, pending;
    bool asked_again;
  } cases[] = {
      {"absent below the highest", LogState::recording, 100, {10, 11, 15}, 7, 0, false},
      {"not written yet", LogState::recording, 14, {10, 11, 12, 13, 14}, 0, 5, true},
      {"a closed log's end", LogState::whole, 14, {10, 11, 12, 13, 14}, 5, 0, false},
      {"a cut log without the sensor", LogState::cut, std::nullopt, {}, 10, 0, false},
  };
  for (const Case &c : cases) {
    PlanFixture f;
    f.live(Sensor::gyro, 0, 9, 0);
    f.live(Sensor::gyro, 20, 20, 0);
    const auto request = f.plan.next(5 * kS);
    ASSERT_TRUE(request) << c.name;
    const auto got = f.plan.apply(*request, f.reply(Sensor::gyro, c.state, c.highest, c.got),
                                  5 * kS);
    // Acknowledging what came takes it out of pending, so the figure checked below is just what
    // the log may still deliver.
    f.plan.note_acked(Sensor::gyro, kUuid, c.got, 6 * kS);
    EXPECT_EQ(got.size(), c.got.size()) << c.name;
    EXPECT_EQ(f.gyro().unrecoverable, c.unrecoverable) << c.name;
    EXPECT_EQ(f.gyro().pending, c.pending) << c.name;
    const auto again = f.plan.next(60 * kS);
    EXPECT_EQ(again.has_value(), c.asked_again) << c.name;
    if (again) {
      EXPECT_EQ(again->from, 15u) << c.name;
    }
  }
}

TEST(BackfillPlan, NoLogNoInvention) {
  // The camera does not record: every hole is lost, exactly, and nothing asked.
  BackfillPlan plan("198.18.0.2", BackfillSettings{});
  plan.note_status("", false, 0);
  // 2 is followed by 10, so 3..9, seven records, are lost. No stream scan is needed for that.
  for (uint32_t s : {0u, 1u, 2u, 10u, 11u}) plan.note_live(Sensor::gyro, s, 0);
  EXPECT_FALSE(plan.next(10 * kS));
  EXPECT_EQ(plan.figures().sensors[0].unrecoverable, 7u);
  EXPECT_EQ(plan.figures().sensors[0].pending, 0u);
  EXPECT_EQ(plan.figures().fills, 0u);

  // The log went away (Log not found): the range asked for is lost.
  PlanFixture f;
  f.live(Sensor::gyro, 0, 0, 0);
  f.live(Sensor::gyro, 6, 6, 0);
  const auto request = f.plan.next(5 * kS);
  ASSERT_TRUE(request);
  // Ends the request and gives up its whole range, 1..5, instead of putting it off like a failure.
  f.plan.log_missing(*request, 5 * kS);
  EXPECT_EQ(f.gyro().unrecoverable, 5u);
  EXPECT_FALSE(f.plan.next(60 * kS));

  // Compact records: nothing is asked for at all.
  BackfillPlan compact("198.18.0.2", BackfillSettings{});
  compact.note_status(kUuid, true, 0);
  compact.stream_scanned();
  // With precise records 0..99 would be owed here. The plan reports needs_precise in place of
  // asking.
  compact.note_live(Sensor::gyro, 100, 0);
  EXPECT_FALSE(compact.next(60 * kS));
  EXPECT_TRUE(compact.figures().needs_precise);
}

TEST(BackfillPlan, PacedByTheRateAndBackedOffAfterFailures) {
  PlanFixture f(1000.0);
  f.live(Sensor::gyro, 5000, 5000, 0);  // 0..4999 owed
  auto request = f.plan.next(5 * kS);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->from, 0u);
  EXPECT_EQ(request->to, 999u) << "a request holds a second of the rate";
  // The pause is set by the records received. They are not acknowledged in this test, yet the next
  // request starts at 1000: what was published is not asked for again.
  f.plan.apply(*request, f.reply(Sensor::gyro, LogState::recording, 5000, seqs(0, 999)), 5 * kS);
  EXPECT_FALSE(f.plan.next(6 * kS - 1)) << "1000 records at 1000/s: a second";
  request = f.plan.next(6 * kS);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->from, 1000u) << "picks up where it stopped";

  // Failures: asked again after 0.5, 1, 2 s, the same range.
  int64_t now = 6 * kS;
  // The first failure is at 6 s. The request returns at 6.5, 7.5 and 9.5 s, and a nanosecond
  // before each of these it is still held back.
  for (int64_t wait : {kS / 2, kS, 2 * kS}) {
    f.plan.failed(*request, "cannot connect", now);
    EXPECT_FALSE(f.plan.next(now + wait - 1));
    request = f.plan.next(now + wait);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->from, 1000u);
    now += wait;
  }
  EXPECT_EQ(f.plan.figures().failures, 3u);
  // A success ends the backoff.
  f.plan.apply(*request, f.reply(Sensor::gyro, LogState::recording, 5000, seqs(1000, 1999)), now);
  // now is 9.5 s, so this failure is at 10.5 s and a request is due at 11 s. Without the reset the
  // wait would have gone on doubling, past the half second checked.
  f.plan.failed(RangeRequest{}, "again", now + kS);
  EXPECT_TRUE(f.plan.next(now + kS + kS / 2));
}

TEST(BackfillPlan, AFullReplyIsContinuedAfterItsLastRecord) {
  // The rate is set so high that the reply's cap limits the request, not a second's worth of
  // records.
  PlanFixture f(1e7);
  f.live(Sensor::gyro, 100000, 100000, 0);
  auto request = f.plan.next(5 * kS);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->to - request->from + 1, kRangeReplyMaxRecords);
  // The camera gave its cap with holes of its own among them: 2 absent.
  std::vector<uint32_t> got;
  // Counts records, not seqs: with 7 and 8 left out, the list runs two seqs past the cap before it
  // is full.
  for (uint32_t s = 0; got.size() < kRangeReplyMaxRecords; ++s) {
    if (s != 7 && s != 8) got.push_back(s);
  }
  request->to = 99999;  // as if asked for more than the cap
  f.plan.apply(*request, f.reply(Sensor::gyro, LogState::recording, 100000, got), 5 * kS);
  // A full reply says nothing about what lies after its last record. If absence were judged up to
  // the end of the request, everything beyond that record would be lost too, as the log's highest
  // is 100000.
  EXPECT_EQ(f.gyro().unrecoverable, 2u);
  request = f.plan.next(10 * kS);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->from, got.back() + 1);
}

TEST(BackfillPlan, LiveRecordsTheBacklogDroppedAreOwedAgain) {
  PlanFixture f;
  f.live(Sensor::accel, 0, 9, 0);
  // A dropped record stops counting as live, 10 - 3 = 7, and becomes owed. Its grace runs from the
  // drop at 1 s, so 1.5 s is too early.
  for (uint32_t s = 3; s <= 5; ++s) f.plan.note_live_dropped(Sensor::accel, s, kS);
  EXPECT_FALSE(f.plan.next(kS + kS / 2));
  const auto request = f.plan.next(4 * kS);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->sensor, Sensor::accel);
  EXPECT_EQ(request->from, 3u);
  EXPECT_EQ(request->to, 5u) << "what a dropped batch held is one hole";
  EXPECT_EQ(f.plan.figures().sensors[1].live, 7u);
  EXPECT_EQ(f.plan.figures().sensors[1].pending, 3u);
}

TEST(BackfillPlan, ANewLogKeepsTheOldOnesHolesOwed) {
  PlanFixture f;
  f.live(Sensor::gyro, 0, 0, 0);
  f.live(Sensor::gyro, 5, 5, 0);
  const std::string next_uuid = "11111111-2222-4333-8444-555555555555";
  f.plan.note_status(next_uuid, false, kS);
  f.plan.stream_scanned();
  // The new log numbers from 0 again. Its records 1..3 must not fill the old log's hole 1..4,
  // which is why holes are kept by uuid.
  f.live(Sensor::gyro, 0, 3, kS);
  const auto request = f.plan.next(10 * kS);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->uuid, kUuid);
  EXPECT_EQ(request->from, 1u);
  EXPECT_EQ(request->to, 4u);
  EXPECT_EQ(f.plan.uuid(), next_uuid);
}

}  // namespace

namespace {

TEST(BackfillPlan, WhatCameBeforeTheRecordingWasKnownIsThatLogs) {
  // The first answer said "not recording"; the camera then started its run
  // and the next answer names the log: the records between are of that log.
  BackfillPlan plan("198.18.0.2", BackfillSettings{});
  plan.note_status("", false, 0);
  for (uint32_t s = 0; s < 100; ++s) plan.note_live(Sensor::gyro, s, 0);
  // An empty uuid followed by a name puts the first hundred records under that name. Had they been
  // left out, 0..99 would be owed.
  plan.note_status(kUuid, false, kS);
  plan.stream_scanned();
  for (uint32_t s = 100; s < 200; ++s) plan.note_live(Sensor::gyro, s, kS);
  EXPECT_FALSE(plan.next(60 * kS)) << "nothing owed: 0..199 came live";
  EXPECT_EQ(plan.figures().sensors[0].live, 200u);
  EXPECT_EQ(plan.figures().sensors[0].pending, 0u);
}

TEST(BackfillPlan, ASequenceRestartIsANewRunNotALateDatagram) {
  PlanFixture f;
  // The run is long, so that the fall from 99999 to 0 cannot pass for datagrams out of order.
  f.live(Sensor::gyro, 0, 99999, 0);
  f.live(Sensor::gyro, 0, 9, kS);  // the camera stopped and started again
  f.live(Sensor::gyro, 20, 29, kS);
  // The hole 10..19 has settled by now, but asking the old log for it would fetch the old run's
  // records with the same numbers.
  EXPECT_FALSE(f.plan.next(10 * kS)) << "the new run's log is not known yet";
  const std::string next_uuid = "11111111-2222-4333-8444-555555555555";
  f.plan.note_status(next_uuid, false, 2 * kS);
  f.plan.stream_scanned();
  const auto request = f.plan.next(10 * kS);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->uuid, next_uuid);
  EXPECT_EQ(request->from, 10u);
  EXPECT_EQ(request->to, 19u);
  // The live figure adds up both runs and does not restart with the new log.
  EXPECT_EQ(f.gyro().live, 100000u + 20u);
}

}  // namespace

namespace {

TEST(BackfillPlan, RecordsAfterTheRecordingEndedStayItsLogs) {
  // status.cgi says "not recording" once the run stopped; datagrams of the
  // run released after that are still of its log, not a run never recorded.
  PlanFixture f;
  f.live(Sensor::gyro, 0, 999, 0);
  // An empty uuid after a known one leaves the known log in charge, unlike a plan that has had no
  // log at all, where such a hole is lost.
  f.plan.note_status("", false, kS);
  f.live(Sensor::gyro, 1000, 1009, kS);
  f.live(Sensor::gyro, 1020, 1029, kS);
  const auto request = f.plan.next(10 * kS);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->uuid, kUuid);
  EXPECT_EQ(request->from, 1010u);
  EXPECT_EQ(f.gyro().unrecoverable, 0u);
}

}  // namespace

namespace {

TEST(BackfillPlan, ACameraReachableAgainEndsTheBackoff) {
  // A cut link fails requests for a while; once its status answers again the
  // hole is asked for at once, not after the longest backoff.
  PlanFixture f;
  f.live(Sensor::gyro, 0, 0, 0);
  f.live(Sensor::gyro, 9, 9, 0);
  int64_t now = 5 * kS;
  // The failures come at 5, 65, ... 305 s. Sixty seconds is enough for each backoff here to run
  // out, so each round gets its request.
  for (int i = 0; i < 6; ++i) {
    auto request = f.plan.next(now + 60 * kS * i);
    ASSERT_TRUE(request);
    f.plan.failed(*request, "cannot connect", now + 60 * kS * i);
  }
  // One nanosecond after the sixth failure at 305 s.
  now += 5 * 60 * kS + 1;
  EXPECT_FALSE(f.plan.next(now)) << "backing off";
  f.plan.note_error("status.cgi: cannot connect");
  EXPECT_FALSE(f.plan.next(now)) << "a failed status puts nothing off, nor brings it on";
  f.plan.note_reachable(now);
  EXPECT_TRUE(f.plan.next(now));
  // Six failed requests and the one status error.
  EXPECT_EQ(f.plan.figures().failures, 7u);
}

}  // namespace
