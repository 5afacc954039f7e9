// The packed message layout: every field a reader gives back is the one the
// plain layout gives, bit for bit, and a crafted body is refused.
#include <gtest/gtest.h>
#include <zstd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "tools/recv/core/timeline.h"
#include "tools/recv/nats/batcher.h"
#include "tools/recv/nats/message.h"
#include "tools/recv/nats/packed_message.h"
#include "tools/recv/nats/publisher.h"
#include "tools/recv/nats/varint.h"

namespace {

// Runs motion records through packing and decoding and compares what comes out with what went in.
// The generators build their series through a real timeline, so the values have the form the
// receiver produces; round_trip then packs and decodes a series, and expect_same compares it
// record by record. The batcher test goes further, from batches through the backlog to the ack
// waits. The refusal test writes its own column bodies with varints and crafted, which gives it
// full control over what the decoder meets. Records made here hold the address of kCamera, so it
// must outlive them.
const std::string kCamera = "198.18.0.2:5000";

// A record as the receiver makes it of a precise datagram.
TimedRecord received(Sensor sensor, uint32_t seq, int32_t sec, int32_t usec, int16_t x, int16_t y,
                     int16_t z, int64_t arrival_ns) {
  // A fresh timeline for each record keeps earlier datagrams from influencing this one. If
  // add_precise put nothing out, at(0) would throw instead of handing back garbage.
  StreamTimeline timeline;
  std::vector<TimedRecord> out;
  timeline.add_precise({sensor_row(sensor).precise_type, seq, sec, usec, x, y, z}, arrival_ns, out);
  out.at(0).source = &kCamera;
  return out[0];
}

// The state of a simulated sender. A generator may change any field between calls to next(), which
// builds a record from the current state and only then advances it, so a change shows up in the
// very next record.
struct Stream {
  Sensor sensor = Sensor::gyro;
  uint32_t seq = 0;
  int64_t t_us = 1'700'000'000'000'000;
  int64_t period_us = 125;
  int64_t arrival_ns = 5'000'000'000;

  TimedRecord next(int16_t x, int16_t y, int16_t z) {
    // Rounds the seconds down, also below zero, so that the microseconds stay within 0 to 999999.
    // For t_us = -2000100 this gives -(3000099 / 1000000) = -3 s and 999900 us; plain division
    // would give -2 s and -100 us.
    const int64_t sec = t_us >= 0 ? t_us / 1000000 : -((999999 - t_us) / 1000000);
    const TimedRecord r = received(sensor, seq, static_cast<int32_t>(sec),
                                   static_cast<int32_t>(t_us - sec * 1000000), x, y, z, arrival_ns);
    ++seq;
    t_us += period_us;
    arrival_ns += period_us * 1000;
    return r;
  }
};

// Floating point fields are compared as integers of the same bits, since == would let 0.0 pass for
// -0.0 and would fail on equal NaNs. The index i only labels a failure. The source is not compared
// here; round_trip checks it in the header.
void expect_same(const TimedRecord &in, const TimedRecord &out, size_t i) {
  EXPECT_EQ(std::bit_cast<uint64_t>(out.t), std::bit_cast<uint64_t>(in.t)) << i;
  EXPECT_EQ(out.arrival_ns, in.arrival_ns) << i;
  EXPECT_EQ(out.precise, in.precise) << i;
  EXPECT_EQ(out.seq, in.seq) << i;
  EXPECT_EQ(out.values.type, in.values.type) << i;
  for (auto field :
       {&MotionValues::timestamp, &MotionValues::x, &MotionValues::y, &MotionValues::z}) {
    EXPECT_EQ(std::bit_cast<uint32_t>(out.values.*field), std::bit_cast<uint32_t>(in.values.*field))
        << i;
  }
}

// The regular case: constant steps of time and arrival, x running from 100 to 106 and over again,
// y its negative, and z fixed.
std::vector<TimedRecord> steady(size_t n, Sensor sensor = Sensor::gyro) {
  Stream s;
  s.sensor = sensor;
  std::vector<TimedRecord> out;
  for (size_t i = 0; i < n; ++i) {
    const auto v = static_cast<int16_t>(100 + (i % 7));
    out.push_back(s.next(v, static_cast<int16_t>(-v), 4096));
  }
  return out;
}

// The seed is fixed, so a failure repeats on the next run. Time and arrival take separate draws
// and drift apart. An arrival moves by at most 40 * 1013 = 40520 ns against a period of 125000 ns,
// so arrivals still rise from record to record.
std::vector<TimedRecord> jittery(size_t n) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> jitter(-40, 40), counts(-32768, 32767);
  Stream s;
  std::vector<TimedRecord> out;
  for (size_t i = 0; i < n; ++i) {
    s.t_us += jitter(random);
    s.arrival_ns += jitter(random) * 1013;
    out.push_back(s.next(static_cast<int16_t>(counts(random)), static_cast<int16_t>(counts(random)),
                         static_cast<int16_t>(counts(random))));
  }
  return out;
}

// A camera that sends a few records at a time: they arrive microseconds apart.
std::vector<TimedRecord> bursts() {
  Stream s;
  std::vector<TimedRecord> out;
  int64_t burst_ns = s.arrival_ns;
  for (int i = 0; i < 400; ++i) {
    // Each group of eight starts a little over 1 ms after the one before, by an uneven amount: at
    // i = 8 the extra is 63352 % 30000 = 3352 ns.
    if (i % 8 == 0) burst_ns += 1'000'000 + (i * 7919) % 30000;
    // Overwrites the advance that next() made, so arrivals follow the bursts while record times
    // keep their even period. The offset is at most 7 * 6499 = 45493 ns, well short of the next
    // burst.
    s.arrival_ns = burst_ns + (i % 8) * (5000 + (i * 104729) % 1500);
    out.push_back(s.next(static_cast<int16_t>(i % 5), 3, -3));
  }
  return out;
}

std::vector<TimedRecord> gaps() {
  Stream s;
  std::vector<TimedRecord> out;
  for (int i = 0; i < 50; ++i) {
    // Sequence and time skip together, as when 37 records are lost: record 8 has seq 8 and record
    // 9 has seq 46, with 37 * 125 = 4625 us added to its time.
    if (i % 10 == 9) {
      s.seq += 37;
      s.t_us += 37 * s.period_us;
    }
    // Only the sequence steps back, not the time. Record 24 has seq 98 and record 25 has seq 96,
    // so the step is negative and the numbers 96 to 98 occur twice.
    if (i == 25) s.seq -= 3;  // a late one
    out.push_back(s.next(1, 2, 3));
  }
  return out;
}

std::vector<TimedRecord> wrap() {
  Stream s;
  // Six records reach 4294967295, then the unsigned increment wraps and the seventh has seq 0.
  s.seq = 4294967290u;
  std::vector<TimedRecord> out;
  for (int i = 0; i < 12; ++i) out.push_back(s.next(0, 0, 0));
  return out;
}

std::vector<TimedRecord> negative_sec() {
  Stream s;
  // The first record is -3 s and 999900 us. Steps of 99999 us bring record 20 to -120 us and
  // record 21 to 99879 us, past zero.
  s.t_us = -2'000'100;  // crosses 0 and the seconds' edges
  s.period_us = 99'999;
  // The first arrival is negative and the second positive, so the arrivals change sign too.
  s.arrival_ns = -5;
  std::vector<TimedRecord> out;
  for (int i = 0; i < 40; ++i) out.push_back(s.next(-1, 0, 1));
  return out;
}

std::vector<TimedRecord> extremes() {
  std::vector<TimedRecord> out;
  constexpr int16_t lo = std::numeric_limits<int16_t>::min(),
                    hi = std::numeric_limits<int16_t>::max();
  constexpr int32_t sec_lo = std::numeric_limits<int32_t>::min();
  constexpr int32_t sec_hi = std::numeric_limits<int32_t>::max();
  constexpr int64_t far = std::numeric_limits<int64_t>::max();
  // The lowest int64_t is written as -far - 1 because its magnitude does not fit the type. The
  // order of these records matters: going from one limit to the other gives differences wider than
  // the fields themselves, such as 65535 between counts and 2^64 - 1 between arrivals.
  out.push_back(received(Sensor::accel, 0, sec_lo, 0, lo, hi, lo, -far - 1));
  out.push_back(received(Sensor::accel, 4294967295u, sec_hi, 999999, hi, lo, hi, far));
  out.push_back(received(Sensor::accel, 1, sec_lo, 1, 0, lo, hi, 0));
  out.push_back(received(Sensor::accel, 2, 0, 0, hi, hi, lo, far));
  return out;
}

std::vector<TimedRecord> round_trip(const std::vector<TimedRecord> &records,
                                    const NatsBatchHeader &header,
                                    std::vector<uint8_t> *kept = nullptr) {
  NatsPacker packer;
  std::vector<uint8_t> message;
  EXPECT_TRUE(packer.pack(header, records, message));
  EXPECT_EQ(std::memcmp(message.data(), "BRN2", 4), 0);
  const auto decoded = nats_decode_message(message.data(), message.size());
  // Kept before the decode result is looked at, so the caller has the bytes even when decoding
  // fails.
  if (kept) *kept = message;
  if (!decoded) {
    // This failure does not stop the test by itself; the empty result makes the caller's size
    // check fail.
    ADD_FAILURE() << "not decoded";
    return {};
  }
  EXPECT_EQ(decoded->header.run, header.run);
  EXPECT_EQ(decoded->header.batch, header.batch);
  EXPECT_EQ(decoded->header.source, header.source);
  EXPECT_EQ(decoded->header.sensor, header.sensor);
  EXPECT_EQ(decoded->header.backfilled, header.backfilled);
  EXPECT_EQ(decoded->header.log_uuid, header.log_uuid);
  return decoded->records;
}

TEST(NatsPacked, RoundTripsEveryFieldBitForBit) {
  ASSERT_TRUE(nats_packed_available());
  // The sensor goes into the header and has to match the records, because the packer refuses a
  // batch of another sensor.
  struct Case {
    const char *what;
    std::vector<TimedRecord> records;
    Sensor sensor = Sensor::gyro;
  } cases[] = {
      {"steady", steady(1024)},
      {"steady accelerometer", steady(1024, Sensor::accel), Sensor::accel},
      {"jittery, noisy", jittery(1024)},
      {"arriving in bursts", bursts()},
      {"sequence gaps and a late one", gaps()},
      {"sequence wrap at 2^32", wrap()},
      {"negative seconds", negative_sec()},
      {"extreme counts, times and arrivals", extremes(), Sensor::accel},
      {"one record", steady(1)},
      {"the largest batch, noisy", jittery(kNatsMaxBatchRecords)},
      {"the most a message counts", steady(kNatsMaxRecords)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    NatsBatchHeader header{c.sensor, 0xfedcba9876543210u, 77, kCamera};
    header.backfilled = true;
    header.log_uuid = std::array<uint8_t, 16>{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    std::vector<uint8_t> message;
    const std::vector<TimedRecord> out = round_trip(c.records, header, &message);
    ASSERT_EQ(out.size(), c.records.size());
    for (size_t i = 0; i < out.size(); ++i) expect_same(c.records[i], out[i], i);
    // A publisher's batch stays under a server's 1 MiB however noisy.
    if (c.records.size() <= kNatsMaxBatchRecords) {
      EXPECT_LT(message.size(), size_t{1} << 20);
    }
  }
  // Without the log id and the mark, the header reads back as plain.
  const auto out = round_trip(steady(3), {Sensor::gyro, 1, 2, kCamera});
  EXPECT_EQ(out.size(), 3u);
}

TEST(NatsPacked, TakesOnlyRecordsItGivesBackExactly) {
  const TimedRecord good = received(Sensor::gyro, 5, 100, 250, 131, -262, 7, 1);
  // The unchanged record must be accepted first; otherwise the refusals below would not show that
  // the single change caused them.
  ASSERT_TRUE(nats_precise_of(good));
  EXPECT_EQ(nats_precise_of(good)->x, 131);
  EXPECT_EQ(nats_precise_of(good)->usec, 250);
  // Each change touches one field of a copy of the good record. 40000 / 131 would need the count
  // 40000, above the 32767 of an int16_t, and 3e9 s is above the 2147483647 s of an int32_t.
  // Negative zero is refused since the integer count 0 has no sign to carry.
  struct Case {
    const char *what;
    void (*change)(TimedRecord &);
  } cases[] = {
      {"reconstructed", [](TimedRecord &r) { r.precise = false; }},
      {"a value no count makes", [](TimedRecord &r) { r.values.x = 1.2345f; }},
      {"negative zero", [](TimedRecord &r) { r.values.z = -0.0f; }},
      {"past the counts", [](TimedRecord &r) { r.values.y = 40000.0f / 131.0f; }},
      {"NaN", [](TimedRecord &r) { r.values.y = NAN; }},
      {"a time between microseconds", [](TimedRecord &r) { r.t += 1e-7; }},
      {"a time past the driver's seconds", [](TimedRecord &r) { r.t = 3e9; }},
      {"a wire time of another time", [](TimedRecord &r) { r.values.timestamp += 1.0f; }},
      {"no sensor", [](TimedRecord &r) { r.values.type = 'Q'; }},
  };
  for (const Case &c : cases) {
    TimedRecord r = good;
    c.change(r);
    EXPECT_FALSE(nats_precise_of(r)) << c.what;
    NatsPacker packer;
    // Filled beforehand to show that a refused pack leaves the caller's buffer as it was.
    std::vector<uint8_t> out = {1, 2, 3};
    // The good record comes first, so one unfit record later in the batch must be enough to refuse
    // all of it.
    EXPECT_FALSE(packer.pack({Sensor::gyro, 1, 1, kCamera}, {good, r}, out)) << c.what;
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3})) << c.what;
  }
  NatsPacker packer;
  std::vector<uint8_t> out;
  EXPECT_FALSE(packer.pack({Sensor::accel, 1, 1, kCamera}, {good}, out));  // another sensor's
  EXPECT_FALSE(packer.pack({Sensor::gyro, 1, 1, kCamera}, {}, out));
}

TEST(NatsPacked, BatcherPacksPreciseBatchesAndKeepsArrivalsBeside) {
  NatsBatcher batcher("brenmar", 9, 4, 50'000'000, NatsLayout::packed);
  std::vector<NatsBatch> out;
  const std::vector<TimedRecord> records = jittery(4);
  for (const TimedRecord &r : records) batcher.add(r, 0, out);
  // A compact stream's batch (a reconstructed record) stays plain.
  TimedRecord reconstructed = records[0];
  reconstructed.precise = false;
  reconstructed.seq = 0;
  batcher.add(reconstructed, 0, out);
  // The four jittery records filled and closed their batch; the lone reconstructed one is still
  // open and comes out only through this call.
  batcher.close_all(out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(std::memcmp(out[0].data.data(), "BRN2", 4), 0);
  EXPECT_EQ(std::memcmp(out[1].data.data(), "BRN1", 4), 0);
  const auto packed = nats_decode_message(out[0].data.data(), out[0].data.size());
  ASSERT_TRUE(packed);
  ASSERT_EQ(packed->records.size(), 4u);
  for (size_t i = 0; i < 4; ++i) expect_same(records[i], packed->records[i], i);
  const auto plain = nats_decode_message(out[1].data.data(), out[1].data.size());
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->records.at(0).precise);
  // Numbering runs on across the layouts: the plain batch follows the packed one as number 2.
  EXPECT_EQ(plain->header.batch, 2u);

  // A stream that turns compact within a batch: the batch goes plain, every
  // record in its place.
  {
    NatsBatcher mixed("brenmar", 9, 4, 50'000'000, NatsLayout::packed);
    std::vector<NatsBatch> closed;
    // Two precise records are already in the batch when the reconstructed one arrives. The fourth
    // fills it, so it closes without close_all, and expect_same also checks that each record keeps
    // its own precise mark.
    const std::vector<TimedRecord> in = {records[0], records[1], reconstructed, records[3]};
    for (const TimedRecord &r : in) mixed.add(r, 0, closed);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(std::memcmp(closed[0].data.data(), "BRN1", 4), 0);
    const auto back = nats_decode_message(closed[0].data.data(), closed[0].data.size());
    ASSERT_TRUE(back);
    ASSERT_EQ(back->records.size(), 4u);
    for (size_t i = 0; i < 4; ++i) expect_same(in[i], back->records[i], i);
  }

  // The ack waits come from the arrivals kept beside, through the backlog.
  NatsBacklog backlog(1 << 20);
  ASSERT_TRUE(backlog.push(std::move(out[0])));
  std::optional<NatsBatch> flying = backlog.pop();
  ASSERT_TRUE(flying);
  // Neither the record count nor the arrivals are set here, so acked() has to recover them from
  // what the backlog kept under this id.
  NatsBatch handed_back;  // as the library gives it back: subject, id, bytes
  handed_back.id = flying->id;
  handed_back.data = flying->data;
  const NatsBatch flown = backlog.acked(handed_back, false);
  EXPECT_EQ(flown.records, 4u);
  EXPECT_EQ(backlog.figures().records_acked, 4u);
  EXPECT_EQ(backlog.figures().held_bytes, 0u);
  LatencyHistogram h;
  int64_t oldest = records[0].arrival_ns;
  for (const TimedRecord &r : records) oldest = std::min(oldest, r.arrival_ns);
  const int64_t now = records[3].arrival_ns + 1'000'000;
  // The return value is the longest wait, that of the oldest arrival, while the histogram takes
  // one wait per record. The newest record has waited exactly 1 ms.
  EXPECT_EQ(nats_add_ack_waits(flown, now, h), now - oldest);
  EXPECT_EQ(h.count(), 4u);
}

// A packed message of the header and a body made here, compressed as given.
std::vector<uint8_t> crafted(size_t n, const std::vector<uint8_t> &body, bool with_size = true) {
  std::vector<uint8_t> message;
  nats_write_header(message, {Sensor::gyro, 1, 1, kCamera}, NatsLayout::packed);
  const auto count = static_cast<uint16_t>(n);
  // The record count sits at bytes 6 and 7 of the header. It is written independently of the body,
  // so a test can claim a number the columns do not hold.
  std::memcpy(message.data() + 6, &count, 2);
  const size_t at = message.size();
  // Makes room for the worst case of the compressor; the resize after compression cuts the message
  // back to the bytes really written.
  message.resize(at + ZSTD_compressBound(body.size()));
  size_t size = 0;
  if (with_size) {
    size = ZSTD_compress(message.data() + at, message.size() - at, body.data(), body.size(), 3);
  } else {
    // A streamed frame does not declare its size.
    ZSTD_CCtx *ctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_contentSizeFlag, 0);
    size = ZSTD_compress2(ctx, message.data() + at, message.size() - at, body.data(), body.size());
    ZSTD_freeCCtx(ctx);
  }
  message.resize(at + size);
  return message;
}

// Signed columns must be passed through zigzag by the caller, which is why 1, 2, 3 also appear
// below as 2, 4, 6 and one second as 2000000.
std::vector<uint8_t> varints(std::initializer_list<uint64_t> values) {
  std::vector<uint8_t> out;
  for (uint64_t v : values) put_varint(out, v);
  return out;
}

TEST(NatsPacked, RefusesACraftedBody) {
  // One record: seq 7, time 1 s, arrival 0 (mode 0: steps of the arrival), counts 1, 2, 3.
  const std::vector<uint8_t> one =
      varints({7, zigzag(1000000), 0, 0, zigzag(1), zigzag(2), zigzag(3)});
  // Shows that the handmade column order is one the decoder accepts, so the variants below are
  // refused for their change. Both temporaries live to the end of the expression and hold the same
  // bytes.
  ASSERT_TRUE(nats_decode_message(crafted(1, one).data(), crafted(1, one).size()));
  std::vector<uint8_t> good;
  NatsPacker packer;
  ASSERT_TRUE(packer.pack({Sensor::gyro, 1, 1, kCamera}, steady(8), good));
  ASSERT_TRUE(nats_decode_message(good.data(), good.size()));
  // Where the compressed frame starts: behind the fixed header and the source name. All messages
  // here use kCamera, so the offset fits each of them.
  const size_t body_at = kNatsHeaderSize + kCamera.size();

  std::vector<uint8_t> overlong = one;
  // 0x87 holds 7 in its low seven bits and has the continuation bit set; the two inserted bytes
  // add only zero bits.
  overlong[0] = 0x87;
  overlong.insert(overlong.begin() + 1, {0x80, 0x00});  // 7 in three bytes is fine ...
  // Seven bits a byte make ten bytes enough for 64 bits, so an eleventh can never be needed.
  std::vector<uint8_t> eleven(11, 0xff);                // ... a varint of eleven is not
  eleven.back() = 0x01;
  // This comes to 2147483648 s, one second more than an int32_t holds, while the microseconds
  // still fit an int64_t.
  const std::vector<uint8_t> big_time = varints(
      {7, zigzag(int64_t{std::numeric_limits<int32_t>::max()} * 1000000 + 1000000), 0, 0, 2, 4, 6});
  std::vector<uint8_t> with_eleven = eleven;
  for (size_t i = 1; i < one.size(); ++i) with_eleven.push_back(one[i]);
  std::vector<uint8_t> big_body(40, 0);  // one record and the mode cannot take 40 bytes
  std::vector<uint8_t> two_frames = good;
  const std::vector<uint8_t> second = crafted(1, one);
  // Skips the second message's header, so a complete, valid frame follows directly on the first
  // one.
  two_frames.insert(two_frames.end(), second.begin() + body_at, second.end());
  std::vector<uint8_t> trailing = good;
  trailing.push_back(0);
  const std::vector<uint8_t> cut(good.begin(), good.end() - 1);
  std::vector<uint8_t> flipped = good;
  flipped[body_at + 8] ^= 0x40;
  std::vector<uint8_t> lying_count = good;
  // Byte 6 is the low byte of the count that crafted also writes.
  lying_count[6] = 9;  // the frame holds 8
  // A skippable frame (magic 0x184D2A50, 4 bytes of its own): no records in it.
  std::vector<uint8_t> skippable(good.begin(), good.begin() + body_at);
  skippable.insert(skippable.end(), {0x50, 0x2a, 0x4d, 0x18, 0x04, 0x00, 0x00, 0x00, 1, 2, 3, 4});

  // Columns come in the order seq, time, arrival mode, arrival, x, y, z, with N entries in each
  // except the single mode. The first entry of a count column is the value and later ones are
  // steps: 32767 followed by a step of 1 gives 32768, which no int16_t holds although both entries
  // do.
  struct Case {
    const char *what;
    std::vector<uint8_t> message;
  } cases[] = {
      {"a column ends early", crafted(1, varints({7, 2000000, 0, 0, 2, 4}))},
      {"a byte after the columns", crafted(1, varints({7, 2000000, 0, 0, 2, 4, 6, 0}))},
      {"an arrival mode of no kind", crafted(1, varints({7, 2000000, 2, 0, 2, 4, 6}))},
      {"N says two, the body holds one", crafted(2, one)},
      {"a seq past 32 bits", crafted(1, varints({uint64_t{1} << 32, 2000000, 0, 0, 2, 4, 6}))},
      {"a seq step past 32 bits",
       crafted(2, varints({7, uint64_t{1} << 33, 2000000, 0, 0, 0, 0, 2, 0, 4, 0, 6, 0}))},
      {"a count past 16 bits", crafted(1, varints({7, 2000000, 0, 0, zigzag(32768), 4, 6}))},
      {"a count step past 16 bits",
       crafted(2, varints({7, 0, 2000000, 0, 0, 0, 0, zigzag(32767), zigzag(1), 4, 0, 6, 0}))},
      {"a time past the driver's seconds", crafted(1, big_time)},
      {"a varint of eleven bytes", crafted(1, with_eleven)},
      {"more than N records can take", crafted(1, big_body)},
      {"a frame that does not say its size", crafted(1, one, false)},
      {"two frames", two_frames},
      {"a byte after the frame", trailing},
      {"a frame cut short", cut},
      {"a damaged frame", flipped},
      {"a count the frame does not hold", lying_count},
      {"a skippable frame alone", skippable},
      {"no frame at all", std::vector<uint8_t>(good.begin(), good.begin() + body_at)},
  };
  EXPECT_TRUE(nats_decode_message(crafted(1, overlong).data(), crafted(1, overlong).size()));
  for (const Case &c : cases) {
    EXPECT_FALSE(nats_decode_message(c.message.data(), c.message.size())) << c.what;
  }
}

}  // namespace
