// The block index and the range selection on logs made in memory: ranges in
// one block, across blocks, entries and a damaged block, past either end,
// the reply's cap, time ranges, reading on from the last indexed block, and
// the parameters' texts.
#include "control/log_index.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "records/log_format.h"
#include "records/motion_record.h"

namespace {

// Every record time is counted from this second, so seq 0 of either sensor falls at exactly 1000 s
// and the time tests can use kSec * 1000000 as their base.
constexpr int32_t kSec = 1000;

// The time of gyroscope seq n (8 kHz) and of accelerometer seq n (4 kHz).
void gyro_time(uint32_t seq, int32_t *sec, int32_t *usec) {
  // Widened to 64 bits before the multiplication, since seq * 125 would wrap in 32 bits for large
  // seqs. Seq 1300 gives 162500 us, that is 1000 s and 162500 us.
  const int64_t us = int64_t{seq} * 125;
  *sec = kSec + static_cast<int32_t>(us / 1000000);
  *usec = static_cast<int32_t>(us % 1000000);
}

// The bytes depend on the sensor and seq alone, so a test can build the same record again and
// compare it with what a reply holds.
std::vector<uint8_t> record_bytes(Sensor sensor, uint32_t seq) {
  std::vector<uint8_t> out(kPreciseRecordSize);
  int32_t sec = 0, usec = 0;
  // Accelerometer records come half as often, so seq n is given the time of gyro seq 2n: accel 699
  // falls at 1398 * 125 = 174750 us, which is 699 * 250.
  gyro_time(sensor == Sensor::gyro ? seq : seq * 2, &sec, &usec);
  // The low and high halves of seq go into the payload, so neighbouring records differ in more
  // than their seq field.
  encode_precise_record(sensor_row(sensor).precise_type, seq, sec, usec,
                        static_cast<int16_t>(seq), static_cast<int16_t>(seq >> 16), 7, out.data());
  return out;
}

// Builds an entry: a header, then blocks of gyro and accel records.
class EntryMaker {
 public:
  explicit EntryMaker(uint32_t entry) {
    LogHeader h;
    h.entry_index = entry;
    bytes_.resize(kLogHeaderSize);
    encode_log_header(h, bytes_.data());
  }
  // gyro seqs [g, g + ng), accel seqs [a, a + na), gyro first.
  size_t block(uint32_t g, uint32_t ng, uint32_t a, uint32_t na) {
    // Room for the header is left first and filled last, because sealing needs the finished
    // payload. The offset is kept rather than a pointer, since appending may move the buffer; it
    // is also returned, so a test can damage the block later.
    const size_t at = bytes_.size();
    bytes_.resize(at + kBlockHeaderSize);
    for (uint32_t i = 0; i < ng; ++i) append(record_bytes(Sensor::gyro, g + i));
    for (uint32_t i = 0; i < na; ++i) append(record_bytes(Sensor::accel, a + i));
    seal_records_block(bytes_.data() + at, static_cast<uint16_t>(ng + na), blocks_++, 0, 1);
    return at;
  }
  // A block of the given gyro seqs, in that order.
  void block_of(const std::vector<uint32_t> &gyro) {
    // Takes a list where block() takes runs, so a block can hold seqs with gaps between them, as
    // the interleaving test needs.
    const size_t at = bytes_.size();
    bytes_.resize(at + kBlockHeaderSize);
    for (uint32_t seq : gyro) append(record_bytes(Sensor::gyro, seq));
    seal_records_block(bytes_.data() + at, static_cast<uint16_t>(gyro.size()), blocks_++, 0, 1);
  }
  // The end block takes the next number in the same sequence as the record blocks. An entry left
  // without this call stands for one that was never closed.
  void end() {
    const size_t at = bytes_.size();
    bytes_.resize(at + kEndBlockSize);
    encode_end_block(bytes_.data() + at, blocks_++, 0, 1, 0, 0);
  }
  // Public so that tests can flip bytes after sealing and hand the buffer to the index code.
  std::vector<uint8_t> bytes_;

 private:
  void append(const std::vector<uint8_t> &b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }
  // The number the next block gets, counted from 0 within the entry and raised by each sealed
  // block and by the end block.
  uint32_t blocks_ = 0;
};

// Passes the reader's callbacks on to an IndexBuilder that writes into the caller's index, which
// must outlive the sink. The end callback forwards nothing, so what the index knows of an entry's
// end has to come through the other four calls.
struct IndexSink : LogReader::Sink {
  IndexBuilder builder;
  explicit IndexSink(EntryIndex *index) : builder(index) {}
  void header(const LogHeader &) override { builder.header(kLogHeaderSize); }
  void block(uint64_t offset, const BlockHeader &b) override { builder.block(offset, b); }
  void record(const PreciseRecord &r, const BlockHeader &) override { builder.record(r); }
  void damaged(uint64_t offset, uint64_t) override { builder.damaged(offset); }
  void end(const BlockHeader &, uint64_t, uint64_t) override {}
};

// Indexes bytes [from, to) of an entry, going on from what index holds.
void index_bytes(const std::vector<uint8_t> &bytes, EntryIndex *index, size_t from, size_t to,
                 size_t piece = 1000) {
  // Each call makes a new reader and a new builder, so the index itself is all that carries over
  // from an earlier read. The reader is told the offset it starts at, which keeps block offsets
  // relative to the entry and not to this call.
  IndexSink sink(index);
  LogReader reader(&sink, from);
  // Pieces of 1000 bytes do not line up with blocks or 19-byte records, so the reader has to join
  // data across feeds. The last piece is cut short at `to`.
  for (size_t at = from; at < to; at += piece) {
    reader.feed(bytes.data() + at, std::min(piece, to - at));
  }
  // Called once after the last piece, also when `to` cuts a block in two, as the resume test does
  // on purpose.
  reader.finish();
}

EntryIndex index_of(const std::vector<uint8_t> &bytes) {
  EntryIndex index;
  index_bytes(bytes, &index, 0, bytes.size());
  return index;
}

// A log in memory. indexes[i] describes entries[i] as it was when added; changing the bytes later
// leaves the index as it is, which the failed-read test relies on.
struct Log {
  std::vector<std::vector<uint8_t>> entries;
  std::vector<EntryIndex> indexes;
  // Bytes handed out by successful reads, added up until a test sets it back to 0.
  uint64_t read = 0;

  void add(std::vector<uint8_t> bytes) {
    entries.push_back(std::move(bytes));
    // Indexes the stored copy, because `bytes` has been moved from by now.
    indexes.push_back(index_of(entries.back()));
  }
  // The list holds pointers into `indexes`, so that vector must not grow while the range is
  // collected.
  RangeReply collect(const RangeQuery &q, size_t max = kRangeMaxRecords) {
    std::vector<const EntryIndex *> list;
    for (const EntryIndex &i : indexes) list.push_back(&i);
    const ReadAt at = [this](size_t e, uint64_t offset, uint8_t *out, size_t size) {
      // Reading past the entry's bytes is reported as a failed read and copies nothing, as a file
      // shorter than its index would behave.
      if (offset + size > entries[e].size()) return false;
      memcpy(out, entries[e].data() + offset, size);
      read += size;
      return true;
    };
    return range_collect(list, q, at, max);
  }
};

// A query by sequence number with both ends included; by_time keeps its default.
RangeQuery seqs(Sensor sensor, uint32_t from, uint32_t to) {
  RangeQuery q;
  q.sensor = sensor;
  q.from_seq = from;
  q.to_seq = to;
  return q;
}

// Decodes the reply record by record at fixed steps of kPreciseRecordSize, and fails the test if
// one does not decode.
std::vector<uint32_t> seqs_of(const RangeReply &reply) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < reply.count(); ++i) {
    PreciseRecord r;
    EXPECT_TRUE(decode_precise_record(reply.records.data() + i * kPreciseRecordSize, &r));
    out.push_back(r.seq);
  }
  return out;
}

// Both ends are included, so span(5, 5) holds one number. `to` must stay below UINT32_MAX for the
// loop to end.
std::vector<uint32_t> span(uint32_t from, uint32_t to) {
  std::vector<uint32_t> out;
  for (uint32_t s = from; s <= to; ++s) out.push_back(s);
  return out;
}

std::vector<uint32_t> join(std::vector<uint32_t> a, const std::vector<uint32_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Gyro 1000..1399 in entry 0 (blocks of 100, the third one damaged: 1200..1299
// gone), 1400..1799 in entry 1; accel half as many beside them.
class TwoEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    EntryMaker e0(0);
    std::vector<size_t> at;
    // Block b holds gyro from 1000 + 100b and accel from 500 + 50b. For b = 2 that is gyro
    // 1200..1299 and accel 600..649, the records lost below.
    for (uint32_t b = 0; b < 4; ++b) at.push_back(e0.block(1000 + b * 100, 100, 500 + b * 50, 50));
    // Changed after sealing, so the header still describes the old payload. With 19-byte records,
    // byte 40 lies in the third one, yet the whole block is lost.
    e0.bytes_[at[2] + kBlockHeaderSize + 40] ^= 0x55;  // a payload byte: its CRC fails
    EntryMaker e1(1);
    // b goes on from 4, so the seqs run on from entry 0 without a gap. Only this entry gets an end
    // block.
    for (uint32_t b = 4; b < 8; ++b) e1.block(1000 + b * 100, 100, 500 + b * 50, 50);
    e1.end();
    log_.add(e0.bytes_);
    log_.add(e1.bytes_);
    // Every block of both entries has 100 gyro and 50 accel records, so one size serves for all
    // offsets and read counts.
    block_bytes_ = kBlockHeaderSize + 150 * kPreciseRecordSize;
  }
  Log log_;
  uint64_t block_bytes_ = 0;
};

TEST_F(TwoEntries, TheIndexHoldsTheGoodBlocks) {
  ASSERT_EQ(log_.indexes[0].blocks.size(), 3u);
  ASSERT_EQ(log_.indexes[1].blocks.size(), 4u);
  EXPECT_EQ(log_.indexes[0].settled_damage, 1u);
  EXPECT_FALSE(log_.indexes[0].ended);
  EXPECT_TRUE(log_.indexes[1].ended);
  const BlockSpan &third = log_.indexes[0].blocks[2];  // the fourth block of the entry
  // The damaged block is not indexed but still takes up space, so the block at index position 2
  // starts after three blocks, not two.
  EXPECT_EQ(third.offset, kLogHeaderSize + 3 * block_bytes_);
  EXPECT_EQ(third.size(), block_bytes_);
  const SensorSpan &g = third.sensors[sensor_index(Sensor::gyro)];
  const SensorSpan &a = third.sensors[sensor_index(Sensor::accel)];
  EXPECT_EQ(std::make_pair(g.min_seq, g.max_seq), std::make_pair(1300u, 1399u));
  EXPECT_EQ(std::make_pair(a.min_seq, a.max_seq), std::make_pair(650u, 699u));
  // Gyro 1300 is 162500 us after the base and accel 699 is 174750 us after it.
  EXPECT_EQ(g.min_us, int64_t{kSec} * 1000000 + 1300 * 125);
  EXPECT_EQ(a.max_us, int64_t{kSec} * 1000000 + 699 * 250);
}

TEST_F(TwoEntries, RangesReadOnlyTheBlocksTheyMeet) {
  struct Case {
    const char *what;
    Sensor sensor;
    uint32_t from, to;
    std::vector<uint32_t> expect;
    uint64_t blocks_read;
  };
  // The last column counts blocks holding the sensor's records in the range. 1050..1150 meets
  // 1000..1099 and 1100..1199, so two are read; 1210..1290 falls wholly into the gap, so none is;
  // the full accel range meets the three good blocks of entry 0 and the four of entry 1.
  const Case kCases[] = {
      {"inside one block", Sensor::gyro, 1010, 1020, span(1010, 1020), 1},
      {"a range of one", Sensor::gyro, 1150, 1150, {1150}, 1},
      {"across two blocks", Sensor::gyro, 1050, 1150, span(1050, 1150), 2},
      {"across the damaged block", Sensor::gyro, 1150, 1350,
       join(span(1150, 1199), span(1300, 1350)), 2},
      {"only the damaged block", Sensor::gyro, 1210, 1290, {}, 0},
      {"across the entries", Sensor::gyro, 1390, 1410, span(1390, 1410), 2},
      {"beyond the end", Sensor::gyro, 1790, 5000, span(1790, 1799), 1},
      {"all after the end", Sensor::gyro, 1800, 5000, {}, 0},
      {"before the start", Sensor::gyro, 0, 1005, span(1000, 1005), 1},
      {"all before the start", Sensor::gyro, 0, 999, {}, 0},
      {"the other sensor", Sensor::accel, 540, 560, span(540, 560), 2},
      {"the whole u32 range", Sensor::accel, 0, UINT32_MAX,
       join(join(span(500, 599), span(650, 699)), span(700, 899)), 7},
  };
  for (const Case &c : kCases) {
    log_.read = 0;
    const RangeReply reply = log_.collect(seqs(c.sensor, c.from, c.to));
    EXPECT_EQ(seqs_of(reply), c.expect) << c.what;
    // A block is read whole or not at all: even a range of one record costs the header and all 150
    // records. The reply's own count must agree with what the callback handed out.
    EXPECT_EQ(log_.read, c.blocks_read * block_bytes_) << c.what;
    EXPECT_EQ(reply.bytes_read, log_.read) << c.what;
    EXPECT_FALSE(reply.read_failed) << c.what;
    // The log's span of the sensor, whatever the range: the damaged block
    // is no part of it, but lies inside it.
    if (c.sensor == Sensor::gyro) {
      EXPECT_EQ(std::make_pair(reply.lowest, reply.highest), std::make_pair(1000u, 1799u));
    } else {
      EXPECT_EQ(std::make_pair(reply.lowest, reply.highest), std::make_pair(500u, 899u));
    }
  }
}

TEST_F(TwoEntries, RecordsComeAsTheLogHoldsThem) {
  // 1399 is the last gyro record of entry 0 and 1400 the first of entry 1, so the reply must join
  // them with nothing in between.
  const RangeReply reply = log_.collect(seqs(Sensor::gyro, 1399, 1400));
  ASSERT_EQ(reply.count(), 2u);
  EXPECT_EQ(std::vector<uint8_t>(reply.records.begin(), reply.records.begin() + 19),
            record_bytes(Sensor::gyro, 1399));
  EXPECT_EQ(std::vector<uint8_t>(reply.records.begin() + 19, reply.records.end()),
            record_bytes(Sensor::gyro, 1400));
}

TEST_F(TwoEntries, TimeRanges) {
  const int64_t base = int64_t{kSec} * 1000000;
  struct Case {
    const char *what;
    Sensor sensor;
    int64_t since, until;
    std::vector<uint32_t> expect;
  };
  // Both ends of a time range are included. One microsecond after record 1010 starts the range at
  // 1011, and one before 1020 ends it at 1019. Accel 600 lies in the damaged block, and the first
  // gyro record is 125000 us after `base`, so those ranges are empty.
  const Case kCases[] = {
      {"both ends on a record", Sensor::gyro, base + 1010 * 125, base + 1020 * 125,
       span(1010, 1020)},
      {"between records", Sensor::gyro, base + 1010 * 125 + 1, base + 1020 * 125 - 1,
       span(1011, 1019)},
      {"one instant", Sensor::accel, base + 600 * 250, base + 600 * 250, {}},  // damaged
      {"across the entries", Sensor::accel, base + 698 * 250, base + 701 * 250, span(698, 701)},
      {"before everything", Sensor::gyro, 0, base, {}},
  };
  for (const Case &c : kCases) {
    RangeQuery q;
    q.sensor = c.sensor;
    q.by_time = true;
    q.since_us = c.since;
    q.until_us = c.until;
    EXPECT_EQ(seqs_of(log_.collect(q)), c.expect) << c.what;
  }
}

TEST_F(TwoEntries, AFailedReadIsSaid) {
  // The index still lists four blocks here, so the read of the first one fails the bound check in
  // collect().
  log_.entries[1].resize(kLogHeaderSize);  // shorter than its index says
  const RangeReply reply = log_.collect(seqs(Sensor::gyro, 1000, 1799));
  EXPECT_TRUE(reply.read_failed);
}

// A reply holds the first 65536 of a longer range, and reads little beyond
// them: the client asks again from after the last it got.
TEST(RangeCap, TheFirstRecordsOfALongRange) {
  Log log;
  EntryMaker e(0);
  // 76800 records, 11264 more than the cap. The cap of 65536 falls exactly on the end of the 256th
  // block.
  const uint32_t total = 300 * 256;
  for (uint32_t b = 0; b < 300; ++b) e.block(b * 256, 256, 0, 0);
  log.add(e.bytes_);
  const RangeReply reply = log.collect(seqs(Sensor::gyro, 0, UINT32_MAX));
  ASSERT_EQ(reply.count(), kRangeMaxRecords);
  EXPECT_EQ(seqs_of(reply), span(0, kRangeMaxRecords - 1));
  EXPECT_EQ(std::make_pair(reply.lowest, reply.highest), std::make_pair(0u, total - 1));
  // Allows 16 blocks beyond the cap: 69632 * 19 = 1323008 bytes. Reading the whole log would take
  // more than 76800 * 19 = 1459200, so the bound tells the two apart.
  EXPECT_LT(log.read, (kRangeMaxRecords + 256 * 16) * kPreciseRecordSize);
  const RangeReply next = log.collect(seqs(Sensor::gyro, kRangeMaxRecords, UINT32_MAX));
  EXPECT_EQ(seqs_of(next), span(kRangeMaxRecords, total - 1));
  // The cap holds for blocks out of order too, and each seq comes once.
  Log shuffled;
  EntryMaker s(0);
  // Block 0 is there twice and block 3 comes first. From 50 with a cap of 120, the reply must take
  // 50 records of block 0 and 70 of block 1, ending at 169, though block 3 is met earlier in the
  // entry.
  for (uint32_t b : {3u, 0u, 2u, 1u, 0u}) s.block(b * 100, 100, 0, 0);
  shuffled.add(s.bytes_);
  EXPECT_EQ(seqs_of(shuffled.collect(seqs(Sensor::gyro, 50, 1000), 120)), span(50, 169));
  EXPECT_EQ(seqs_of(shuffled.collect(seqs(Sensor::gyro, 0, 1000))), span(0, 399));
  // Blocks whose spans interleave: the cap is met in the first, but the
  // second starts below the highest held and gives lower ones.
  Log interleaved;
  EntryMaker i(0);
  std::vector<uint32_t> even, odd;
  for (uint32_t n = 0; n < 100; ++n) {
    even.push_back(2 * n);
    odd.push_back(2 * n + 1);
  }
  // The first block alone fills the cap of 100 with 0, 2, ... 198. The lowest hundred are 0..99,
  // half of them from the last block, so a full reply may not end the search while a later block
  // starts below its highest seq.
  i.block_of(even);
  i.block(5000, 100, 0, 0);  // outside the range: the two are read apart
  i.block_of(odd);
  interleaved.add(i.bytes_);
  EXPECT_EQ(seqs_of(interleaved.collect(seqs(Sensor::gyro, 0, 1000), 100)), span(0, 99));
}

// A range loads the indexes of the entries it meets only, one at a time,
// lowest first, and no more once the reply is full.
TEST(RangeEntries, OnlyTheEntriesMetAreLoaded) {
  Log log;
  for (uint32_t e = 0; e < 4; ++e) {
    EntryMaker m(e);
    // Four blocks of 256 give each entry 1024 gyro seqs: entry 2 holds 2048..3071. No accel
    // records are written, which gives the empty span checked below.
    for (uint32_t b = 0; b < 4; ++b) m.block((e * 4 + b) * 256, 256, 0, 0);
    log.add(m.bytes_);
  }
  std::vector<SensorSpan> spans;
  for (const EntryIndex &i : log.indexes) spans.push_back(entry_span(i, Sensor::gyro));
  EXPECT_EQ(spans[2].min_seq, 2048u);
  EXPECT_EQ(spans[2].max_seq, 3071u);
  EXPECT_TRUE(entry_span(log.indexes[0], Sensor::accel).empty());
  struct Case {
    uint32_t from, to;
    size_t max;
    std::vector<size_t> loaded;
    size_t count;
  };
  // 1000..2100 touches entries 0, 1 and 2. With a cap of 1500, entry 0 gives 1024 records and
  // entry 1 the other 476, so entries 2 and 3 are not loaded. 5000 lies beyond the last seq, 4095,
  // so nothing is.
  const Case kCases[] = {
      {2100, 2200, kRangeMaxRecords, {2}, 101},
      {1000, 2100, kRangeMaxRecords, {0, 1, 2}, 1101},
      {0, UINT32_MAX, 1500, {0, 1}, 1500},
      {5000, 6000, kRangeMaxRecords, {}, 0},
  };
  for (const Case &c : kCases) {
    std::vector<size_t> loaded;
    const IndexOf index_of = [&](size_t e) {
      loaded.push_back(e);
      return &log.indexes[e];
    };
    const ReadAt read = [&](size_t e, uint64_t offset, uint8_t *out, size_t size) {
      memcpy(out, log.entries[e].data() + offset, size);
      return true;
    };
    const RangeReply reply = range_collect(spans, index_of, seqs(Sensor::gyro, c.from, c.to),
                                           read, c.max);
    EXPECT_EQ(loaded, c.loaded) << c.from;
    EXPECT_EQ(reply.count(), c.count) << c.from;
    // The log's limits come from the spans, so they are given in full even when no index was
    // loaded.
    EXPECT_EQ(std::make_pair(reply.lowest, reply.highest), std::make_pair(0u, 4095u));
  }
  // An index that cannot be had is a failure, not a shorter reply.
  const RangeReply failed = range_collect(
      spans, [](size_t) { return static_cast<const EntryIndex *>(nullptr); },
      seqs(Sensor::gyro, 0, 10), [](size_t, uint64_t, uint8_t *, size_t) { return true; });
  // The read callback here reports success, so the flag can only come from the null index.
  EXPECT_TRUE(failed.read_failed);
}

// Reading an entry on from the last indexed block gives the index a whole
// read gives, wherever the earlier read stopped (inside a block, after
// damage) and whether the end block came since.
TEST(IndexResume, ExtendedAsAWholeReadWouldBuildIt) {
  EntryMaker e(0);
  for (uint32_t b = 0; b < 6; ++b) e.block(b * 100, 100, b * 50, 50);
  // Ten records of each sensor, so the payload is exactly 20 records long; one of the cuts below
  // uses that to stop 10 bytes past this block.
  const size_t damaged = e.block(600, 10, 300, 10);
  e.bytes_[damaged + kBlockHeaderSize + 3] ^= 1;
  e.block(610, 100, 310, 50);
  e.end();
  const EntryIndex whole = index_of(e.bytes_);
  const size_t end_block = e.bytes_.size() - kEndBlockSize;
  // The cuts fall inside the first block, on the boundary after the header, within the damaged
  // block, just past it, and at and after the start of the end block.
  for (size_t cut : {size_t{100}, kLogHeaderSize, kLogHeaderSize + 1000, damaged + 10,
                     damaged + 100,
                     damaged + kBlockHeaderSize + 20 * kPreciseRecordSize + 10, end_block,
                     end_block + 10}) {
    EntryIndex index;
    index_bytes(e.bytes_, &index, 0, cut);
    // The resume point may lie before the cut, never after it. The bytes between the two are read
    // again by the next call, and the checks below see that this adds no block twice and counts
    // the damage once.
    ASSERT_LE(index.resume, cut) << cut;
    index_bytes(e.bytes_, &index, index.resume, e.bytes_.size());
    ASSERT_EQ(index.blocks.size(), whole.blocks.size()) << cut;
    for (size_t i = 0; i < whole.blocks.size(); ++i) {
      EXPECT_EQ(index.blocks[i].offset, whole.blocks[i].offset) << cut;
      EXPECT_EQ(index.blocks[i].sensors[0].max_seq, whole.blocks[i].sensors[0].max_seq) << cut;
    }
    EXPECT_EQ(index.settled_damage, 1u) << cut;
    EXPECT_TRUE(index.ended) << cut;
    EXPECT_EQ(index.resume, e.bytes_.size()) << cut;
  }
}

TEST(RangeParse, Parameters) {
  struct Case {
    const char *sensor, *from, *to, *since, *until;
    bool ok;
  };
  // Either a seq pair or a time pair is wanted, complete and not mixed. Seqs are plain decimal
  // digits up to 4294967295, leading zeros allowed; times need exactly six digits after the point
  // and seconds up to 2147483647. Equal ends are a range of one, reversed ends are refused.
  const Case kCases[] = {
      {"gyro", "0", "4294967295", nullptr, nullptr, true},
      {"accel", "7", "7", nullptr, nullptr, true},
      {"gyro", "0007", "10", nullptr, nullptr, true},
      {"gyro", "8", "7", nullptr, nullptr, false},
      {"gyro", "0", "4294967296", nullptr, nullptr, false},
      {"gyro", "-1", "5", nullptr, nullptr, false},
      {"gyro", "1 ", "5", nullptr, nullptr, false},
      {"gyro", "", "5", nullptr, nullptr, false},
      {"gyro", "0x10", "20", nullptr, nullptr, false},
      {"gyro", "1", nullptr, nullptr, nullptr, false},
      {"gyro", nullptr, nullptr, nullptr, nullptr, false},
      {"gyro", "1", "2", "1.000000", "2.000000", false},
      {"Gyro", "1", "2", nullptr, nullptr, false},
      {nullptr, "1", "2", nullptr, nullptr, false},
      {"mag", "1", "2", nullptr, nullptr, false},
      {"gyro", nullptr, nullptr, "1700000000.000125", "1700000000.000125", true},
      {"gyro", nullptr, nullptr, "0.000000", "2147483647.999999", true},
      {"gyro", nullptr, nullptr, "2.000000", "1.999999", false},
      {"gyro", nullptr, nullptr, "1.5", "2.000000", false},
      {"gyro", nullptr, nullptr, "1.0000000", "2.000000", false},
      {"gyro", nullptr, nullptr, "2147483648.000000", "2147483648.000000", false},
      {"gyro", nullptr, nullptr, ".000000", "1.000000", false},
      {"gyro", nullptr, nullptr, "-1.000000", "1.000000", false},
      {"gyro", nullptr, nullptr, "1.000000", nullptr, false},
  };
  for (const Case &c : kCases) {
    const auto q = range_parse(c.sensor, c.from, c.to, c.since, c.until);
    // Null parameters are shown as "-", since a null char pointer cannot be streamed as text.
    EXPECT_EQ(q.has_value(), c.ok) << (c.from ? c.from : "-") << " " << (c.since ? c.since : "-");
  }
  // Only `until` is wrong here, with seven digits after the point; the same query with six is
  // accepted next.
  const auto q = range_parse("accel", nullptr, nullptr, "1700000000.000125", "1700000001.5000000");
  EXPECT_FALSE(q.has_value());
  const auto t = range_parse("accel", nullptr, nullptr, "1700000000.000125", "1700000001.500000");
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->by_time);
  EXPECT_EQ(t->sensor, Sensor::accel);
  EXPECT_EQ(t->since_us, int64_t{1700000000} * 1000000 + 125);
  EXPECT_EQ(t->until_us, int64_t{1700000001} * 1000000 + 500000);
}

}  // namespace
