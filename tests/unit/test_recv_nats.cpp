// The JetStream hand-off's pure parts: subjects, the message layout, the
// batching, the bounded backlog and the read-back accounting.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tools/recv/nats/batcher.h"
#include "tools/recv/nats/message.h"
#include "tools/recv/nats/options.h"
#include "tools/recv/nats/publisher.h"
#include "tools/recv/nats/reader.h"

namespace {

// The records below point at this string instead of copying it, so it has to outlive them.
const std::string kCamera = "198.18.0.2:5000";

// The arrival is 12,345 ns after the record's own time: second 100 and 1000 microseconds give
// 100,001,012,345 ns. Tests that look at waits or first arrivals rely on this, and seq has no part
// in either time.
TimedRecord precise_record(uint32_t seq, int32_t sec, int32_t usec, char type = 'G') {
  TimedRecord r;
  r.values = {static_cast<uint8_t>(type), motion_timestamp(sec, usec), 1.5f, -2.25f, 0.0f};
  r.t = sec + usec / 1e6;
  r.precise = true;
  r.seq = seq;
  r.arrival_ns = int64_t{sec} * 1000000000 + usec * 1000 + 12345;
  r.source = &kCamera;
  return r;
}

// A record without a sequence number: precise and seq keep their defaults. The time t and the wire
// timestamp are given separately, so a test can make them differ and see that both survive.
TimedRecord compact_record(double t, float wire) {
  TimedRecord r;
  r.values = {kAccelRecordType, wire, 1.0f, 0.0f, -8.0f};
  r.t = t;
  r.arrival_ns = 77;
  r.source = &kCamera;
  return r;
}

TEST(NatsSubject, TokensAndFilters) {
  // The dots of the address become underscores, because a dot separates the tokens of a NATS
  // subject. A source without a port gets the wildcard * in its place. Port 65536 is one past the
  // 16-bit range, and the wildcards in "*.>" must not reach a subject, so those rows yield no
  // token.
  struct Case {
    const char *source;
    const char *token;
  } cases[] = {
      {"198.18.0.2:5000", "198_18_0_2.5000"},
      {"10.0.0.1:0", "10_0_0_1.0"},
      {"198.18.0.2", "198_18_0_2.*"},
      {"198.18.0.2:65536", ""},
      {"198.18.0.2:", ""},
      {"camera.local:5000", ""},
      {"*.>:5000", ""},
      {"", ""},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(nats_camera_token(c.source), c.token) << c.source;
  }
  EXPECT_EQ(nats_subject("brenmar", kCamera, Sensor::accel), "brenmar.198_18_0_2.5000.accel");
  // Port and sensor are both left open, so one filter takes in both sensors of a camera on
  // whatever port it sends from.
  EXPECT_EQ(nats_camera_filter("brenmar", "198.18.0.2"), "brenmar.198_18_0_2.*.*");
  EXPECT_EQ(nats_camera_filter("brenmar", "nonsense"), "");
}

// Another client of the stream sees this run's ids and messages; the next
// id must still be unknown to it, so it cannot be stored first.
TEST(NatsMessageId, OnlyTheKeysHolderCanTellTheNextId) {
  // The run number 0xab shows in the id as its first 16 hex digits. The 32 digits after the dash
  // depend on the key as well.
  const NatsIdKey key = NatsIdKey::draw(0xab);
  const std::string id = nats_message_id(key, kCamera, Sensor::gyro, 7);
  ASSERT_EQ(id.size(), 16u + 1 + 32);
  EXPECT_EQ(id.substr(0, 17), "00000000000000ab-");
  EXPECT_EQ(id, nats_message_id(key, kCamera, Sensor::gyro, 7));  // a retry keeps its id
  // Nothing after the run to read the batch number off.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 17), std::string::npos) << id;
  // Each entry changes one input of the id above: the batch, the sensor, the camera, then the key.
  const std::string others[] = {
      nats_message_id(key, kCamera, Sensor::gyro, 8),
      nats_message_id(key, kCamera, Sensor::accel, 7),
      nats_message_id(key, "198.18.0.3:5000", Sensor::gyro, 7),
      // Same run number, another receiver's key.
      nats_message_id(NatsIdKey::draw(0xab), kCamera, Sensor::gyro, 7),
  };
  for (const std::string &other : others) {
    // Compares the part after the dash only. The run prefix is the same in each of these ids, and
    // a whole-id comparison would say less about what differs.
    EXPECT_NE(other.substr(17), id.substr(17)) << other;
  }
}

TEST(NatsMessage, RoundTripKeepsEveryFieldExactly) {
  // A time whose last bits a float or a text form would lose.
  const TimedRecord records[] = {precise_record(4294967295u, 1700000000, 999999),
                                 precise_record(0, -5, 1), compact_record(0.1 + 0.2, 0.30000001f)};
  std::vector<uint8_t> data;
  // The third record is built as an accelerometer one and still goes under a gyroscope header. The
  // type check below thereby shows that the header decides, not the record.
  NatsBatchHeader header{Sensor::gyro, 0x0123456789abcdefu, 42, kCamera};
  // Begin writes the header and the source, the records follow, and end is given their count,
  // which is known only then.
  ASSERT_TRUE(nats_begin_message(data, header));
  for (const TimedRecord &r : records) nats_append_record(data, r);
  nats_end_message(data, 3);
  ASSERT_EQ(data.size(), kNatsHeaderSize + kCamera.size() + 3 * kNatsRecordSize);

  const auto decoded = nats_decode_message(data.data(), data.size());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->header.run, header.run);
  EXPECT_EQ(decoded->header.batch, 42u);
  EXPECT_EQ(decoded->header.source, kCamera);
  EXPECT_EQ(decoded->header.sensor, Sensor::gyro);
  ASSERT_EQ(decoded->records.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const TimedRecord &in = records[i];
    const TimedRecord &out = decoded->records[i];
    // Compares the bytes of the double, so even a change in its last bit, as in 0.1 + 0.2, would
    // show.
    EXPECT_EQ(std::memcmp(&in.t, &out.t, sizeof in.t), 0) << i;
    EXPECT_EQ(out.arrival_ns, in.arrival_ns);
    EXPECT_EQ(out.precise, in.precise);
    // A record that is not precise has no sequence number to carry and comes back with 0.
    EXPECT_EQ(out.seq, in.precise ? in.seq : 0u);
    // The message's sensor names every record's type.
    EXPECT_EQ(out.values.type, kGyroRecordType);
    EXPECT_EQ(std::memcmp(&out.values.timestamp, &in.values.timestamp, 4), 0);
    EXPECT_EQ(out.values.x, in.values.x);
    EXPECT_EQ(out.values.y, in.values.y);
    // Compares the sign by itself, because 0.0 and -0.0 are equal to == and a lost sign would go
    // unseen.
    EXPECT_EQ(std::signbit(out.values.z), std::signbit(in.values.z));
  }
}

TEST(NatsMessage, BackfilledMarkAndLogIdRoundTrip) {
  NatsBatchHeader header{Sensor::accel, 7, 3, kCamera};
  header.backfilled = true;
  header.log_uuid = std::array<uint8_t, 16>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::vector<uint8_t> data;
  ASSERT_TRUE(nats_begin_message(data, header));
  nats_append_record(data, precise_record(9, 100, 5));
  nats_end_message(data, 1);
  // The log id takes 16 bytes between the source name and the first record, so the records start
  // that much later than in a message without one.
  ASSERT_EQ(nats_records_offset(data.data(), data.size()), kNatsHeaderSize + kCamera.size() + 16);
  const auto decoded = nats_decode_message(data.data(), data.size());
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->header.backfilled);
  EXPECT_EQ(decoded->header.log_uuid, header.log_uuid);
  ASSERT_EQ(decoded->records.size(), 1u);
  EXPECT_EQ(decoded->records[0].seq, 9u);

  // A live message says neither.
  std::vector<uint8_t> live;
  // Gives only the first four header fields. The backfill mark and the log id stay at their
  // defaults, which the checks below expect to be false and absent.
  nats_begin_message(live, {Sensor::accel, 7, 4, kCamera});
  nats_append_record(live, precise_record(10, 100, 6));
  nats_end_message(live, 1);
  const auto plain = nats_decode_message(live.data(), live.size());
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->header.backfilled);
  EXPECT_FALSE(plain->header.log_uuid);
}

TEST(NatsMessage, RefusesWhatIsNotAWholeMessage) {
  std::vector<uint8_t> good;
  nats_begin_message(good, {Sensor::accel, 1, 1, kCamera});
  nats_append_record(good, compact_record(1.0, 1.0f));
  nats_end_message(good, 1);
  // The untouched message has to decode first. Otherwise the refusals below could come from
  // something other than the byte each case changes.
  ASSERT_TRUE(nats_decode_message(good.data(), good.size()));

  struct Case {
    const char *what;
    size_t offset;  // a byte set to value; SIZE_MAX: cut the last byte
    uint8_t value;
  } cases[] = {
      {"magic", 0, 'X'},
      {"sensor", 4, 'Z'},
      {"an unknown flag", 5, 0x80},
      {"a log id the message does not hold", 5, kNatsFlagLogUuid},
      {"no records", 6, 0},
      {"more records than bytes", 6, 2},
      {"name longer than the message", 24, 200},
      {"record kind", kNatsHeaderSize + kCamera.size() + 16, 'Q'},
      // The body's claims within the layout's bounds.
      {"a source without its port", kNatsHeaderSize + 10, ' '},
      {"a source that is no address", kNatsHeaderSize, 'x'},
      {"reconstructed with a seq", kNatsHeaderSize + kCamera.size() + 17, 1},
      {"cut short", SIZE_MAX, 0},
  };
  for (const Case &c : cases) {
    // A fresh copy for each case, so that one case's damage does not carry over into the next.
    std::vector<uint8_t> bad = good;
    if (c.offset == SIZE_MAX) {
      bad.pop_back();
    } else {
      bad[c.offset] = c.value;
    }
    EXPECT_FALSE(nats_decode_message(bad.data(), bad.size())) << c.what;
  }
  // No NaN or infinity gets through to a CSV or gcsv.
  const size_t record = kNatsHeaderSize + kCamera.size();
  // Offsets within a record: the time at 0, the kind at 16, the four-byte seq at 17, the wire time
  // at 21, then x, y and z at 25, 29 and 33.
  struct Value {
    const char *what;
    size_t offset;
    double value;
    bool is_double;
  } values[] = {
      {"time NaN", record, NAN, true},          {"time infinite", record, INFINITY, true},
      {"wire time NaN", record + 21, NAN, false}, {"x infinite", record + 25, -INFINITY, false},
      {"y NaN", record + 29, NAN, false},       {"z infinite", record + 33, INFINITY, false},
  };
  for (const Value &v : values) {
    std::vector<uint8_t> bad = good;
    // Only the time is a double. Writing eight bytes over one of the four-byte floats would spill
    // into what follows it, so the others are narrowed first; NaN and infinity survive that.
    if (v.is_double) {
      std::memcpy(bad.data() + v.offset, &v.value, sizeof v.value);
    } else {
      const float f = static_cast<float>(v.value);
      std::memcpy(bad.data() + v.offset, &f, sizeof f);
    }
    EXPECT_FALSE(nats_decode_message(bad.data(), bad.size())) << v.what;
  }
  std::vector<uint8_t> long_name;
  // A source name of 256 characters is turned down at the start, before a record is appended.
  EXPECT_FALSE(nats_begin_message(long_name, {Sensor::gyro, 1, 1, std::string(256, 'x')}));
}

TEST(NatsBatcher, ClosesAtTheCountOrTheAgePerCameraAndSensor) {
  // A batch closes at 3 records or at an age of 50 ms. The 9 is the run number.
  NatsBatcher batcher("brenmar", 9, 3, 50'000'000);
  std::vector<NatsBatch> out;
  const std::string other = "198.18.0.3:5000";
  // Seven records make two full batches, seq 0 to 2 and 3 to 5. Seq 6 stays behind in an open
  // third one.
  for (uint32_t i = 0; i < 7; ++i) batcher.add(precise_record(i, 100, 0), 0, out);
  TimedRecord accel = precise_record(0, 100, 0, 'A');
  batcher.add(accel, 0, out);
  accel.source = &other;
  // Added at 10 ms, not 0, so this camera's batch comes of age later than the other two open ones.
  batcher.add(accel, 10'000'000, out);
  TimedRecord unnamed = accel;
  unnamed.source = nullptr;
  batcher.add(unnamed, 0, out);  // no camera to publish it under

  ASSERT_EQ(out.size(), 2u);  // two full gyroscope batches
  EXPECT_EQ(out[0].records, 3u);
  EXPECT_EQ(out[0].subject, "brenmar.198_18_0_2.5000.gyro");
  // Batch numbers count from 1.
  EXPECT_EQ(out[0].id, nats_message_id(batcher.id_key(), kCamera, Sensor::gyro, 1));
  EXPECT_EQ(out[1].id, nats_message_id(batcher.id_key(), kCamera, Sensor::gyro, 2));
  const auto second = nats_decode_message(out[1].data.data(), out[1].data.size());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->records.front().seq, 3u);
  EXPECT_EQ(second->header.batch, 2u);

  out.clear();
  // Age runs from the time passed to add, not from the record's arrival. One nanosecond short of
  // 50 ms closes nothing; at 50 ms the two batches opened at 0 close, and the one opened at 10 ms
  // stays open.
  batcher.close_aged(49'999'999, out);
  EXPECT_TRUE(out.empty());
  batcher.close_aged(50'000'000, out);  // the gyro batch and 198.18.0.2's accel
  ASSERT_EQ(out.size(), 2u);
  out.clear();
  batcher.close_all(out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].subject, "brenmar.198_18_0_3.5000.accel");
  out.clear();
  batcher.close_all(out);
  EXPECT_TRUE(out.empty());
  batcher.add(precise_record(7, 100, 0), 0, out);
  batcher.close_all(out);
  ASSERT_EQ(out.size(), 1u);
  // The batch closed by age was number 3, so this one is 4. Neither an aged close nor close_all
  // starts the numbers again, which would give two batches of a run the same id.
  EXPECT_EQ(out[0].id, nats_message_id(batcher.id_key(), kCamera, Sensor::gyro, 4));
  EXPECT_EQ(out[0].first_arrival_ns, precise_record(7, 100, 0).arrival_ns);
}

TEST(NatsMessage, TheBodyMustNameTheSubjectItCameOn) {
  // Only the header is filled in, as the subject is checked against the source and sensor it
  // names. The prefix has to match as well, which the last row shows.
  NatsDecoded m;
  m.header = {Sensor::gyro, 1, 1, kCamera};
  struct Case {
    const char *subject;
    bool matches;
  } cases[] = {
      {"brenmar.198_18_0_2.5000.gyro", true},
      {"brenmar.198_18_0_2.5000.accel", false},   // another sensor
      {"brenmar.198_18_0_2.5001.gyro", false},    // another port
      {"brenmar.198_18_0_9.5000.gyro", false},    // a phantom camera
      {"other.198_18_0_2.5000.gyro", false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(nats_subject_matches(c.subject, "brenmar", m), c.matches) << c.subject;
  }
}

// The data is only filler of a given length. The backlog's byte limit goes by that length and its
// record figures by the count, so the two can be set apart from each other.
NatsBatch batch_of_size(size_t bytes, size_t records, const char *id) {
  NatsBatch b;
  b.data.resize(bytes);
  b.records = records;
  b.id = id;
  return b;
}

TEST(NatsBacklog, HoldsBytesUntilAcknowledgedAndCountsWhatDidNotFit) {
  // The limit is 100 bytes. Batches a and b fill it to the last byte, which is allowed, and then
  // even a single byte more is refused.
  NatsBacklog backlog(100);
  EXPECT_TRUE(backlog.push(batch_of_size(60, 6, "a")));
  EXPECT_TRUE(backlog.push(batch_of_size(40, 4, "b")));  // exactly full
  EXPECT_FALSE(backlog.push(batch_of_size(1, 1, "c")));
  auto a = backlog.pop();
  ASSERT_TRUE(a);
  // In flight still holds its bytes.
  EXPECT_FALSE(backlog.push(batch_of_size(1, 1, "d")));
  // Handing a batch back keeps its bytes counted; only an acknowledgement frees them.
  backlog.retry(std::move(*a));
  auto again = backlog.pop();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, "a");  // a retry goes first
  // The duplicate answer is no loss here, since a has been sent before and may have been stored
  // then. Its 6 records count as acknowledged, and its 60 bytes make room for e.
  backlog.acked(*again, true);
  EXPECT_TRUE(backlog.push(batch_of_size(60, 6, "e")));
  EXPECT_FALSE(backlog.idle());

  const NatsBacklogFigures f = backlog.figures();
  // Refused batches do not count as taken in: a, b and e bring 6 + 4 + 6 = 16 records, while c and
  // d are the 2 dropped. What is left, b and e, holds 40 + 60 bytes.
  EXPECT_EQ(f.batches_in, 3u);
  EXPECT_EQ(f.records_in, 16u);
  EXPECT_EQ(f.batches_dropped, 2u);
  EXPECT_EQ(f.records_dropped, 2u);
  EXPECT_EQ(f.records_acked, 6u);
  EXPECT_EQ(f.batches_duplicate, 1u);
  EXPECT_EQ(f.retries, 1u);
  EXPECT_EQ(f.queued, 2u);
  EXPECT_EQ(f.in_flight, 0u);
  EXPECT_EQ(f.held_bytes, 100u);
  for (const char *id : {"b", "e"}) {
    auto b = backlog.pop();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->id, id);
    backlog.acked(*b, false);
  }
  EXPECT_TRUE(backlog.idle());
  EXPECT_EQ(backlog.figures().held_bytes, 0u);
}

// A duplicate answer to a message never sent before means another client
// stored its own under the id: those records are not in the stream.
TEST(NatsBacklog, ADuplicateOfAFirstSendingIsALoss) {
  NatsBacklog backlog(1000);
  for (const char *id : {"taken", "retried", "fresh"}) {
    ASSERT_TRUE(backlog.push(batch_of_size(10, 5, id)));
  }
  // All three are out before an answer comes, so each is on its first sending when the first
  // duplicate is reported.
  auto taken = backlog.pop();
  auto retried = backlog.pop();
  auto fresh = backlog.pop();
  ASSERT_TRUE(taken && retried && fresh);
  backlog.acked(*taken, true);
  backlog.retry(std::move(*retried));  // its answer went missing; it may be stored
  auto again = backlog.pop();
  ASSERT_TRUE(again);
  // The same duplicate answer as for the first batch, but after a retry, so it counts as
  // acknowledged and not as preempted.
  backlog.acked(*again, true);
  backlog.acked(*fresh, false);

  const NatsBacklogFigures f = backlog.figures();
  EXPECT_EQ(f.batches_preempted, 1u);
  EXPECT_EQ(f.records_preempted, 5u);
  EXPECT_EQ(f.records_acked, 10u);
  EXPECT_EQ(f.batches_duplicate, 1u);
  EXPECT_TRUE(backlog.idle());
  EXPECT_EQ(f.held_bytes, 0u);
  NatsPublishFigures figures;
  figures.backlog = f;
  const std::string json = nats_figures_json(figures, "S");
  EXPECT_NE(json.find("\"records_preempted\":5"), std::string::npos) << json;
  // Of the 15 records taken in, 10 were acknowledged and 5 preempted, which leaves none
  // unacknowledged.
  EXPECT_NE(json.find("\"records_unacked\":0"), std::string::npos) << json;
}

TEST(NatsBacklog, RetriesKeepTheOrderInWhichBatchesCameIn) {
  // Batches fail in the order they were sent (no responders while a leader
  // is elected); the next attempt must send them in that order again, before
  // anything that came in after them.
  NatsBacklog backlog(1000);
  for (const char *id : {"a", "b", "c", "d"}) backlog.push(batch_of_size(10, 1, id));
  std::vector<NatsBatch> flying;
  // Batches a, b and c are in flight while d still waits, and e then comes in behind d.
  for (int i = 0; i < 3; ++i) flying.push_back(*backlog.pop());
  backlog.push(batch_of_size(10, 1, "e"));
  for (NatsBatch &b : flying) {
    NatsBatch handed_back = b;  // as the library gives it back: no ticket
    // With the ticket cleared, the backlog has to know the batch's place by itself. Simply putting
    // each retry at the front would send c, b, a.
    handed_back.ticket = 0;
    backlog.retry(std::move(handed_back));
  }
  std::string order;
  // Ends when nothing is left to pop. Each batch is acknowledged on the way, or the backlog would
  // not be idle afterwards.
  while (auto b = backlog.pop()) {
    order += b->id;
    backlog.acked(*b, false);
  }
  EXPECT_EQ(order, "abcde");
  EXPECT_TRUE(backlog.idle());
}

// Backfilled batches wait behind every live one, come back to their own
// queue when they fail, and never take the live backlog's bytes.
TEST(NatsBacklog, BackfilledBatchesGoAfterLiveOnesAndAreNeverDropped) {
  NatsBacklog backlog(100);
  ASSERT_TRUE(backlog.push(batch_of_size(40, 4, "live-1")));
  // Unlike push, the call has no result to check, because a backfilled batch is not refused for
  // size.
  backlog.push_backfill(batch_of_size(500, 50, "fill-1"));  // more than the live backlog holds
  backlog.push_backfill(batch_of_size(500, 50, "fill-2"));
  // 40 + 60 bytes exactly fill the live limit. It fits because the 1000 backfilled bytes are not
  // charged to it.
  ASSERT_TRUE(backlog.push(batch_of_size(60, 6, "live-2")));  // the live bytes are all free
  // The second live batch came in after both backfilled ones and still goes out before them.
  auto first = backlog.pop();
  auto second = backlog.pop();
  auto third = backlog.pop();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->id + " " + second->id + " " + third->id, "live-1 live-2 fill-1");
  // The result tells the caller which kind of batch was acknowledged.
  EXPECT_FALSE(backlog.acked(*first, false).backfill);
  EXPECT_FALSE(backlog.acked(*second, false).backfill);
  NatsBatch handed_back = *third;  // as the library gives it back: no ticket, no kind
  handed_back.ticket = 0;
  // The mark is cleared along with the ticket, so the backlog must remember for itself that this
  // batch was backfilled. If it trusted the mark, the retry would go into the live queue.
  handed_back.backfill = false;
  backlog.retry(std::move(handed_back));
  ASSERT_TRUE(backlog.push(batch_of_size(10, 1, "live-3")));
  // This batch is popped but not acknowledged, so it stays in flight to the end of the test.
  EXPECT_EQ(backlog.pop()->id, "live-3") << "a live batch still goes before a backfill retry";
  auto retried = backlog.pop();
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->id, "fill-1") << "the retry before the backfill after it";
  EXPECT_TRUE(backlog.acked(*retried, true).backfill) << "a resend the window dropped: stored";
  const NatsBacklogFigures f = backlog.figures();
  // Both backfilled batches were taken in and one was acknowledged, which leaves 500 bytes and one
  // batch queued. The live figures count 4 + 6 + 1 = 11 records.
  EXPECT_EQ(f.backfill_batches_in, 2u);
  EXPECT_EQ(f.backfill_records_acked, 50u);
  EXPECT_EQ(f.backfill_bytes, 500u);
  EXPECT_EQ(f.backfill_queued, 1u);
  EXPECT_EQ(f.records_in, 11u) << "live figures hold live records only";
  EXPECT_EQ(f.batches_preempted, 0u);
  // The batch fill-2 is still queued and live-3 is still in flight.
  EXPECT_FALSE(backlog.idle());
}

TEST(NatsBatcher, LiveBatchesNameTheCameraLogOnceKnown) {
  // A batch closes at two records, so the first pair is encoded before the log id is set and the
  // second pair after it.
  NatsBatcher batcher("brenmar", 9, 2, 50'000'000);
  std::vector<NatsBatch> out;
  batcher.add(precise_record(0, 100, 0), 0, out);
  batcher.add(precise_record(1, 100, 0), 0, out);
  std::array<uint8_t, 16> uuid{};
  uuid.fill(0xab);
  batcher.set_log_uuid(kCamera, uuid);
  batcher.add(precise_record(2, 100, 0), 0, out);
  batcher.add(precise_record(3, 100, 0), 0, out);
  // Clearing the id takes it off later batches as well. The fifth record is alone in its batch,
  // which close_all has to close.
  batcher.set_log_uuid(kCamera, std::nullopt);
  batcher.add(precise_record(4, 100, 0), 0, out);
  batcher.close_all(out);
  ASSERT_EQ(out.size(), 3u);
  std::vector<bool> named;
  for (const NatsBatch &b : out) {
    const auto m = nats_decode_message(b.data.data(), b.data.size());
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->header.backfilled);
    named.push_back(m->header.log_uuid.has_value());
    if (m->header.log_uuid) {
      EXPECT_EQ(*m->header.log_uuid, uuid);
    }
  }
  EXPECT_EQ(named, (std::vector<bool>{false, true, false}));
}

TEST(NatsUrls, SplitsAndCompletes) {
  EXPECT_EQ(nats_split_urls("127.0.0.1:4222,nats://h:1"),
            (std::vector<std::string>{"nats://127.0.0.1:4222", "nats://h:1"}));
  // One empty piece spoils the whole list, so the good addresses beside it are not used either.
  EXPECT_TRUE(nats_split_urls("a,,b").empty());
  EXPECT_TRUE(nats_split_urls("").empty());
}

TEST(NatsSince, UnixSecondsOrIso8601WithAZone) {
  constexpr int64_t k18h = int64_t{1797789600} * 1000000000;  // 2026-12-20T18:00:00Z
  // Fractions of a second count in both forms: .25 adds 250,000,000 ns. An offset is taken off, so
  // 19:00:00.5 at +01:00 is half a second past 18:00 UTC.
  struct Case {
    const char *text;
    std::optional<int64_t> ns;
  } cases[] = {
      {"1797789600", k18h},
      {"1797789600.25", k18h + 250000000},
      {"2026-12-20T18:00:00Z", k18h},
      {"2026-12-20T19:00:00.5+01:00", k18h + 500000000},
      {"2026-12-20T18:00:00", std::nullopt},  // no zone: whose 18:00?
      {"-1", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case &c : cases) EXPECT_EQ(nats_parse_since(c.text), c.ns) << c.text;
}

TEST(LatencyHistogram, QuantilesWithinABucket) {
  LatencyHistogram h;
  // An empty histogram has no quantile to give, not a quantile of zero.
  EXPECT_FALSE(h.quantile_s(0.5));
  h.add(1'000'000, 98);     // 1 ms
  h.add(200'000'000, 2);    // 200 ms
  const double p50 = *h.quantile_s(0.5);
  // With 98 of the 100 waits at 1 ms, the 99th falls among the two at 200 ms. The answer may lie
  // up to 3 % above the true wait but not below it.
  const double p99 = *h.quantile_s(0.99);
  EXPECT_GE(p50, 0.001);
  EXPECT_LT(p50, 0.001 * 1.03);
  EXPECT_GE(p99, 0.2);
  EXPECT_LT(p99, 0.2 * 1.03);
  EXPECT_EQ(h.count(), 100u);
  // The metrics' cumulative buckets: never a wait counted under an edge it passed.
  EXPECT_EQ(h.count_at_most(0.0009), 0u);
  EXPECT_EQ(h.count_at_most(0.0025), 98u);
  EXPECT_EQ(h.count_at_most(0.1), 98u);
  EXPECT_EQ(h.count_at_most(0.25), 100u);
  EXPECT_NEAR(h.sum_s(), 98 * 0.001 + 2 * 0.2, 1e-9);
}

// A message's acknowledgement latency runs from each record's arrival, so its
// first record's wait is the longest: never from the newest record alone.
TEST(LatencyHistogram, AckWaitsRunFromEachRecordsArrivalTheFirstTheLongest) {
  // The batch may hold 16 records, so these three stay together until close_all.
  NatsBatcher batcher("brenmar", 9, 16, 50'000'000);
  std::vector<NatsBatch> out;
  // The records arrive 1 ms apart, as the third argument is in microseconds.
  for (uint32_t i = 0; i < 3; ++i) batcher.add(precise_record(i, 100, i * 1000), 0, out);
  batcher.close_all(out);
  ASSERT_EQ(out.size(), 1u);
  const int64_t first = precise_record(0, 100, 0).arrival_ns;
  EXPECT_EQ(out[0].first_arrival_ns, first);

  LatencyHistogram h;
  const int64_t now = first + 10'000'000;  // waits of 10, 9 and 8 ms
  // Adds one wait for each record of the batch and returns the longest of them, here the first
  // record's 10 ms.
  EXPECT_EQ(nats_add_ack_waits(out[0], now, h), 10'000'000);
  EXPECT_EQ(h.count(), 3u);
  const double p50 = *h.quantile_s(0.5);
  EXPECT_GE(p50, 0.009);
  EXPECT_LT(p50, 0.009 * 1.03);
  EXPECT_GE(*h.quantile_s(1.0), 0.010);
}

// Builds a decoded message directly, without encoding it. The header is a live gyroscope one that
// names no camera log.
NatsDecoded message_of(uint64_t run, uint64_t batch, std::vector<TimedRecord> records) {
  NatsDecoded m;
  m.header = {Sensor::gyro, run, batch, kCamera};
  m.records = std::move(records);
  return m;
}

TEST(NatsReplay, CountsAsALiveRunAndShowsARestartsGap) {
  NatsReplay replay;
  RecordLimit limit;
  std::vector<TimedRecord> released;
  // Run 1: seq 0..9 at 1 kHz, batches 1 and 2; run 2 (a restarted receiver)
  // joins at seq 20, 10 ms later: ten records missing.
  std::vector<TimedRecord> first, second, third;
  for (uint32_t i = 0; i < 5; ++i) first.push_back(precise_record(i, 100, i * 1000));
  for (uint32_t i = 5; i < 10; ++i) second.push_back(precise_record(i, 100, i * 1000));
  for (uint32_t i = 20; i < 25; ++i) third.push_back(precise_record(i, 100, i * 1000));
  replay.take(message_of(1, 1, first), limit, released);
  replay.take(message_of(1, 2, second), limit, released);
  replay.take(message_of(2, 1, third), limit, released);
  // The gap is held open for a backfill while the read goes on.
  EXPECT_EQ(released.size(), 10u);
  // The five records of run 2 start at seq 20 while the last one given was 9, so they wait for 10
  // to 19.
  EXPECT_EQ(replay.held_in_gaps(), 5u);
  // Gives up on what is still missing and releases the five held records.
  replay.flush(limit, released);

  ASSERT_EQ(released.size(), 15u);
  ASSERT_NE(released[0].source, nullptr);
  EXPECT_EQ(*released[0].source, kCamera);
  EXPECT_EQ(released[14].t, 100.024);
  // The figures come from the same kind of view that a live receiver is shown by.
  const ReceiverView view = view_of(replay.state());
  ASSERT_EQ(view.sources.size(), 1u);
  const SourceFigures &s = view.sources[0];
  EXPECT_EQ(s.sensors[0].count(), 15u);
  EXPECT_EQ(s.accounting[0].precise, 15u);
  // Seq 20 after seq 9 leaves 10 to 19 unseen: ten records in a single gap.
  EXPECT_EQ(s.accounting[0].lost, 10u);
  EXPECT_EQ(s.accounting[0].duplicated, 0u);
  EXPECT_EQ(s.sensors[0].gaps(), 1u);
  EXPECT_EQ(replay.runs(), 2u);
  // Batch numbers belong to a run. Run 2 starting at 1 is therefore no gap, even though records
  // are missing between the runs.
  EXPECT_EQ(replay.batch_gaps(), 0u);
  EXPECT_EQ(replay.messages(), 3u);
}

TEST(NatsReplay, TheRecordLimitHoldsAcrossHeldBatches) {
  NatsReplay replay;
  // The limit is one object passed to each call, so it counts records over the takes and the flush
  // together.
  RecordLimit limit(3);
  std::vector<TimedRecord> released;
  replay.take(message_of(1, 1, {precise_record(0, 1, 0)}), limit, released);
  replay.take(message_of(1, 3, {precise_record(1, 1, 1000), precise_record(2, 1, 2000),
                                precise_record(3, 1, 3000)}),
              limit, released);
  EXPECT_EQ(released.size(), 1u);  // batch 3 waits for 2
  replay.flush(limit, released);
  EXPECT_EQ(replay.batch_gaps(), 1u);
  // The flush gives up on batch 2 and could release the three held records, but one is already out
  // and the limit of 3 leaves room for two.
  EXPECT_EQ(released.size(), 3u);
  EXPECT_TRUE(limit.reached());
}

TEST(NatsReplay, PutsBatchesBackInOrderAndGivesUpOnMissingOnes) {
  // Batch numbers in the order they arrive and in the order they must come out. For 1, 3, 4, 2 the
  // first goes straight through, 3 and 4 wait, and 2 lets all three go. Where 2 does not come and
  // there is no flush, 3 is still held at the end. The second copy of batch 1 adds its ten records
  // to the duplicates.
  struct Case {
    const char *what;
    std::vector<uint64_t> batches;  // as the stream holds them
    bool flush;                     // the reader caught up at the end
    std::vector<uint64_t> counted;  // batch order the records came out in
    uint64_t gaps;
    size_t held;  // batches still waiting
    uint64_t duplicates;  // records dropped as given already
  } cases[] = {
      {"in order", {1, 2, 3}, false, {1, 2, 3}, 0, 0, 0},
      {"a retry came last", {1, 3, 4, 2}, false, {1, 2, 3, 4}, 0, 0, 0},
      {"two retries reversed", {1, 4, 3, 2}, false, {1, 2, 3, 4}, 0, 0, 0},
      {"dropped from the backlog", {1, 2, 4, 5}, true, {1, 2, 4, 5}, 1, 0, 0},
      {"held until caught up", {1, 3}, false, {1}, 0, 1, 0},
      {"a copy of one dropped", {1, 2, 1, 3}, false, {1, 2, 3}, 1, 0, 10},
  };
  for (const Case &c : cases) {
    NatsReplay replay;
    RecordLimit limit;
    std::vector<TimedRecord> released;
    for (uint64_t b : c.batches) {
      // Batch b carries seq 10b .. 10b+9.
      std::vector<TimedRecord> records;
      for (uint32_t i = 0; i < 10; ++i) {
        // Batch 1 carries seq 10 to 19 and batch 2 seq 20 to 29, so neighbouring batches leave no
        // gap in the seqs.
        const uint32_t seq = static_cast<uint32_t>(b * 10 + i);
        records.push_back(precise_record(seq, 10, static_cast<int32_t>(seq) * 1000));
      }
      replay.take(message_of(7, b, records), limit, released);
    }
    if (c.flush) replay.flush(limit, released);
    std::vector<uint64_t> counted;
    // Looks at every tenth record and divides its seq by ten to get the batch back, which works as
    // long as batches come out whole.
    for (size_t i = 0; i < released.size(); i += 10) counted.push_back(released[i].seq / 10);
    EXPECT_EQ(counted, c.counted) << c.what;
    EXPECT_EQ(replay.batch_gaps(), c.gaps) << c.what;
    EXPECT_EQ(replay.held(), c.held) << c.what;
    EXPECT_EQ(replay.duplicates(), c.duplicates) << c.what;
  }
}

// Compact records below: the batch order alone, no seqs to hold gaps for.
TEST(NatsReplay, HoldsAtMostABoundedNumberOfBatches) {
  NatsReplay replay;
  RecordLimit limit;
  std::vector<TimedRecord> released;
  replay.take(message_of(1, 1, {compact_record(1.0, 1.0f)}), limit, released);
  // Batch 2 never comes.
  for (uint64_t b = 3; b < 3 + NatsReplay::kMaxHeldBatches; ++b) {
    replay.take(message_of(1, b, {compact_record(static_cast<double>(b), 1.0f)}), limit,
                released);
  }
  EXPECT_EQ(released.size(), 1u);
  EXPECT_EQ(replay.held(), NatsReplay::kMaxHeldBatches);
  // One more than the bound makes the replay give up on batch 2. Everything waiting goes out at
  // once: batch 1, the held ones and this one, or 2 more than the bound.
  replay.take(message_of(1, 3 + NatsReplay::kMaxHeldBatches, {compact_record(999.0, 1.0f)}),
              limit, released);
  EXPECT_EQ(replay.held(), 0u);
  EXPECT_EQ(released.size(), 2 + NatsReplay::kMaxHeldBatches);
  EXPECT_EQ(replay.batch_gaps(), 1u);
}

// Few messages of many records each, on many lanes: the hold is bounded in
// records, not only in messages per lane.
TEST(NatsReplay, HoldsAtMostABoundedNumberOfRecordsOverAllLanes) {
  NatsReplay replay;
  RecordLimit limit;
  std::vector<TimedRecord> released;
  // The largest count 16 bits can hold, so that a few messages bring very many records.
  constexpr size_t kPerMessage = 65535;
  const std::vector<TimedRecord> big(kPerMessage, compact_record(5.0, 5.0f));
  size_t sent = 0;
  // Eight ports make eight lanes with four big messages each, about 2.1 million records in all. No
  // lane has more than four messages waiting.
  for (uint16_t port = 5000; port < 5008; ++port) {
    const std::string source = "198.18.0.2:" + std::to_string(port);
    NatsDecoded first = message_of(1, 1, {compact_record(1.0, 1.0f)});
    // Only the header is given the new source; the records still point at the shared name.
    first.header.source = source;
    replay.take(std::move(first), limit, released);
    ++sent;
    for (uint64_t b = 3; b < 7; ++b) {  // batch 2 of every lane never comes
      NatsDecoded m = message_of(1, b, big);
      m.header.source = source;
      replay.take(std::move(m), limit, released);
      sent += kPerMessage;
      // Checked after each big message and not just at the end, so going over the bound for a
      // moment would show as well.
      EXPECT_LE(replay.held_records(), NatsReplay::kMaxHeldRecords);
    }
  }
  // Before the flush, a gap can have been given up only because the bound was reached, so this
  // proves that the test got that far.
  EXPECT_GT(replay.batch_gaps(), 0u);
  replay.flush(limit, released);
  EXPECT_EQ(released.size(), sent);  // given up on the gaps, nothing dropped
  EXPECT_EQ(replay.held_records(), 0u);
}

// A message with the seqs from through to, both included, 100 microseconds apart. The time follows
// from the seq alone, so a live record and its backfilled copy are the same record.
NatsDecoded logged(uint64_t run, uint64_t batch, uint32_t from, uint32_t to, bool backfilled,
                   uint8_t log = 1) {
  std::vector<TimedRecord> records;
  for (uint32_t s = from; s <= to; ++s) records.push_back(precise_record(s, 100, s * 100));
  NatsDecoded m = message_of(run, batch, records);
  m.header.backfilled = backfilled;
  // The optional needs a value before fill can write through it.
  m.header.log_uuid.emplace();
  m.header.log_uuid->fill(log);
  return m;
}

// Live and backfilled records together: each once, in the order of their
// seqs, whatever order the stream holds them in.
TEST(NatsReplay, MergesBackfilledRecordsIntoTheirPlaceOnce) {
  // One message of the stream, in the order logged() takes its arguments. The backfill uses run 9,
  // so its batch numbers are apart from the live run's.
  struct Message {
    uint64_t run, batch;
    uint32_t from, to;
    bool backfilled;
    uint8_t log;
  };
  // In the third case the stream gives 0 to 2 and holds 5. The fill of 2 to 4 repeats 2, which is
  // one duplicate, and closes the gap; its resend repeats three more, making 4. In the last case
  // the seqs 0 and 1 come again under another log id and are new records, not duplicates.
  struct Case {
    const char *what;
    std::vector<Message> stream;
    std::vector<uint32_t> given;  // seqs, in the order given
    uint64_t duplicates, late;
  } cases[] = {
      {"a cut filled later", {{1, 1, 0, 2, false, 1}, {1, 2, 6, 8, false, 1},
                               {9, 1, 3, 5, true, 1}},
       {0, 1, 2, 3, 4, 5, 6, 7, 8}, 0, 0},
      {"a fill in two parts, the later first",
       {{1, 1, 0, 1, false, 1}, {1, 2, 6, 6, false, 1}, {9, 1, 4, 5, true, 1},
        {9, 2, 2, 3, true, 1}},
       {0, 1, 2, 3, 4, 5, 6}, 0, 0},
      {"a resend of a backfill and a live record backfilled again",
       {{1, 1, 0, 2, false, 1}, {1, 2, 5, 5, false, 1}, {9, 1, 2, 4, true, 1},
        {9, 1, 2, 4, true, 1}},
       {0, 1, 2, 3, 4, 5}, 4, 0},
      {"another log starts the seqs again",
       {{1, 1, 0, 2, false, 1}, {1, 2, 0, 1, false, 2}}, {0, 1, 2, 0, 1}, 0, 0},
  };
  for (const Case &c : cases) {
    NatsReplay replay;
    RecordLimit limit;
    std::vector<TimedRecord> released;
    for (const Message &m : c.stream) {
      replay.take(logged(m.run, m.batch, m.from, m.to, m.backfilled, m.log), limit, released);
    }
    replay.flush(limit, released);
    std::vector<uint32_t> given;
    for (const TimedRecord &r : released) given.push_back(r.seq);
    EXPECT_EQ(given, c.given) << c.what;
    EXPECT_EQ(replay.duplicates(), c.duplicates) << c.what;
    EXPECT_EQ(replay.late(), c.late) << c.what;
    // Exact times: as the records carried them.
    for (const TimedRecord &r : released) EXPECT_EQ(r.t, 100 + r.seq * 100 / 1e6) << c.what;
  }
}

TEST(NatsReplay, AGapHeldTooLongIsGivenUpAndItsFillComesLate) {
  NatsReplay replay;
  RecordLimit limit;
  std::vector<TimedRecord> released;
  // Sets the replay's clock to 0 before the first message. The take calls carry no time, so a hold
  // is dated by the latest expire.
  replay.expire(0, 30'000'000'000, limit, released);
  replay.take(logged(1, 1, 0, 1, false), limit, released);
  replay.take(logged(1, 2, 4, 5, false), limit, released);
  // The gap at seq 2 and 3 is 10 s old here, under the 30 s allowed.
  replay.expire(10'000'000'000, 30'000'000'000, limit, released);
  EXPECT_EQ(released.size(), 2u) << "held open for its backfill";
  // At 31 s the wait is over, and the held seqs 4 and 5 go out without 2 and 3.
  replay.expire(31'000'000'000, 30'000'000'000, limit, released);
  EXPECT_EQ(released.size(), 4u) << "given up";
  // The fill is still given, though its place has passed: 2 and 3 come out after 5 and count both
  // as backfilled and as late, not as duplicates.
  replay.take(logged(9, 1, 2, 3, true), limit, released);
  ASSERT_EQ(released.size(), 6u);
  EXPECT_EQ(released[4].seq, 2u);
  EXPECT_EQ(replay.late(), 2u);
  EXPECT_EQ(replay.backfilled(), 2u);
  EXPECT_EQ(replay.held_in_gaps(), 0u);
}

}  // namespace
