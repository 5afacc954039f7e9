/*
 * Checks the bytes of the binary log format, and its reader on whole, cut, damaged and joined
 * logs. build_entry makes an entry in memory and keeps the offset of each block, so a test can
 * change a chosen byte and work out which records are lost and where the damage starts and stops.
 * read_in_pieces feeds the bytes to a LogReader and then finishes it, while the reader reports to
 * a Collect whose totals are compared. Piece sizes vary because the outcome must not depend on how
 * the bytes are split.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "records/log_format.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Puts the value together low byte first, whatever the byte order of the host. The caller must
// leave four bytes from the offset on, as the indexing is unchecked.
uint32_t u32_at(const Bytes &b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
         uint32_t{b[at + 3]} << 24;
}

// The uuid runs from A0 to AF and the start time has eight different bytes, so a swapped or
// shifted byte shows up in the comparison.
LogHeader sample_header() {
  LogHeader h;
  h.entry_index = 2;
  for (uint8_t i = 0; i < 16; ++i) h.uuid[i] = static_cast<uint8_t>(0xA0 + i);
  h.start_time_us = 0x0102030405060708;
  h.gyro_hz = 4000;
  h.accel_hz = 1000;
  h.stream_format = 1;
  h.gyro_rate_div = 1;
  h.accel_rate_div = 0;
  strcpy(h.identity, "cam-7");
  return h;
}

// A log entry: the header, then blocks of n records each, then an end block.
struct Built {
  Bytes bytes;
  // Offsets from the start of the entry, the end block's included when there is one. That last
  // offset is also where the final records block stops, which the damage tests use to get its
  // length.
  std::vector<size_t> block_offsets;
  uint32_t records = 0;
};

// Numbers records from 0 across all blocks, so a sequence number tells its block. With blocks of
// 10, record 23 is in block 2.
Built build_entry(const std::vector<uint16_t> &blocks, bool with_end) {
  Built out;
  out.bytes.resize(kLogHeaderSize);
  encode_log_header(sample_header(), out.bytes.data());
  uint32_t seq = 0;
  uint32_t index = 0;
  for (uint16_t count : blocks) {
    const size_t at = out.bytes.size();
    out.block_offsets.push_back(at);
    out.bytes.resize(at + kBlockHeaderSize + count * kPreciseRecordSize);
    for (uint16_t i = 0; i < count; ++i, ++seq) {
      // The fraction goes up by 1000 per record and carries into the first part after 1000
      // records: record 1500 gets 101 and 500000.
      encode_precise_gyro_record(seq, 100 + static_cast<int32_t>(seq / 1000),
                                 static_cast<int32_t>(seq % 1000) * 1000, 1, -2, 3,
                                 out.bytes.data() + at + kBlockHeaderSize + i * kPreciseRecordSize);
    }
    // Only the second block reports a loss. The end block below states a total of 5 regardless, so
    // the two agree only in entries of two blocks or more.
    const uint32_t dropped = index == 1 ? 5 : 0;
    // Sealing comes after the records are written because the CRC it stores covers them.
    seal_records_block(out.bytes.data() + at, count, index, dropped, 1000 + index);
    ++index;
  }
  out.records = seq;
  if (with_end) {
    const size_t at = out.bytes.size();
    out.block_offsets.push_back(at);
    out.bytes.resize(at + kEndBlockSize);
    encode_end_block(out.bytes.data() + at, index, 0, 9999, seq, 5);
  }
  return out;
}

struct Collect : LogReader::Sink {
  int headers = 0;
  LogHeader last_header;
  std::vector<uint32_t> seqs;
  std::vector<std::pair<uint64_t, uint64_t>> damage;
  int ends = 0;
  uint64_t end_records = 0, end_dropped = 0;
  uint64_t dropped_in_blocks = 0;
  // No real block has this index here, so block 0 counts as new when its first record arrives.
  uint32_t last_block = UINT32_MAX;

  void header(const LogHeader &h) override {
    ++headers;
    last_header = h;
  }
  void record(const PreciseRecord &r, const BlockHeader &b) override {
    seqs.push_back(r.seq);
    // The block header comes along with every record, so its loss is added only when the index
    // changes. Otherwise a block of 3 records with 5 dropped would count 15.
    if (b.block_index != last_block) dropped_in_blocks += b.dropped;
    last_block = b.block_index;
  }
  void damaged(uint64_t offset, uint64_t bytes) override { damage.emplace_back(offset, bytes); }
  void end(const BlockHeader &, uint64_t records, uint64_t dropped) override {
    ++ends;
    end_records = records;
    end_dropped = dropped;
  }
};

// The last piece may be shorter. finish() has to follow the last feed(): only then does the reader
// know that a block it waits for will not be completed. A piece of 0 would loop forever.
void read_in_pieces(const Bytes &bytes, size_t piece, LogReader *reader) {
  for (size_t at = 0; at < bytes.size(); at += piece) {
    reader->feed(bytes.data() + at, std::min(piece, bytes.size() - at));
  }
  reader->finish();
}

TEST(LogFormat, Crc32CheckValue) {
  const char *text = "123456789";
  EXPECT_EQ(crc32(reinterpret_cast<const uint8_t *>(text), 9), 0xCBF43926u);
  // In two pieces, the running value carries over.
  EXPECT_EQ(crc32(reinterpret_cast<const uint8_t *>(text) + 4, 5,
                  crc32(reinterpret_cast<const uint8_t *>(text), 4)),
            0xCBF43926u);
}

TEST(LogFormat, HeaderBytes) {
  Bytes b(kLogHeaderSize);
  encode_log_header(sample_header(), b.data());
  const Bytes magic_version = {'B', 'R', 'E', 'N', 'M', 'L', 'O', 'G', 1, 0, 128, 0, 2, 0, 0, 0};
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 16), magic_version);
  EXPECT_EQ(b[16], 0xA0);
  EXPECT_EQ(b[31], 0xAF);
  const Bytes start = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(Bytes(b.begin() + 32, b.begin() + 40), start);
  EXPECT_EQ(u32_at(b, 40), 4000u);
  EXPECT_EQ(u32_at(b, 44), 1000u);
  const Bytes layout = {1, 1, 1, 0, 'c', 'a', 'm', '-', '7', 0};
  // The identity starts at offset 52 with its closing NUL at 57; from there up to the CRC at 124
  // the bytes must be zero, not leftovers.
  EXPECT_EQ(Bytes(b.begin() + 48, b.begin() + 58), layout);
  for (size_t i = 58; i < 124; ++i) EXPECT_EQ(b[i], 0) << "offset " << i;
  EXPECT_EQ(u32_at(b, 124), crc32(b.data(), 124));

  LogHeader back;
  ASSERT_TRUE(decode_log_header(b.data(), &back));
  EXPECT_EQ(back.entry_index, 2u);
  EXPECT_EQ(back.start_time_us, 0x0102030405060708);
  EXPECT_STREQ(back.identity, "cam-7");
  EXPECT_EQ(format_uuid(back.uuid), "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");

  b[40] ^= 1;  // any changed byte fails the check
  EXPECT_FALSE(decode_log_header(b.data(), &back));
}

TEST(LogFormat, BlockBytes) {
  Bytes b(kBlockHeaderSize + kPreciseRecordSize);
  encode_precise_accel_record(7, 100, 500000, 4096, 0, -32768, b.data() + kBlockHeaderSize);
  EXPECT_EQ(seal_records_block(b.data(), 1, 3, 2, 0x1122334455667788), b.size());
  // After the magic come kind 1, count 1, block index 3, dropped 2 and payload length 19, then the
  // time in eight bytes. Numbers are stored low byte first.
  const Bytes head = {'B', 'L', 'K', '1', 1, 0, 1, 0, 3, 0, 0, 0, 2, 0, 0, 0, 19, 0, 0, 0,
                      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 28), head);
  // The CRC covers the header before it and the payload.
  Bytes covered(b.begin(), b.begin() + 28);
  // Skips bytes 28 to 31, where the CRC itself is stored.
  covered.insert(covered.end(), b.begin() + 32, b.end());
  EXPECT_EQ(u32_at(b, 28), crc32(covered.data(), covered.size()));
  // A record takes 19 bytes: one leading byte, three 4-byte numbers and three 2-byte axes. 500000
  // is 0x7A120, stored as 20 A1 07 00, and -32768 ends as 00 80.
  const Bytes record = {0xE1, 7, 0, 0, 0, 100, 0, 0, 0, 0x20, 0xA1, 0x07, 0, 0, 0x10, 0, 0, 0, 0x80};
  EXPECT_EQ(Bytes(b.begin() + 32, b.end()), record);

  Bytes end(kEndBlockSize);
  encode_end_block(end.data(), 4, 0, 5, 300, 2);
  EXPECT_EQ(end[4], 2);  // kind: end
  EXPECT_EQ(u32_at(end, 16), kEndPayloadSize);
  EXPECT_EQ(u32_at(end, 32), 300u);
  EXPECT_EQ(u32_at(end, 40), 2u);
}

TEST(LogFormat, WholeLogReadsBackInAnyPieces) {
  const Built log = build_entry({256, 3, 100}, true);
  // Single bytes split every field, 7 cuts headers and records at shifting places, and the last
  // size hands over the log in one call.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, log.bytes.size()}) {
    SCOPED_TRACE(piece);
    Collect sink;
    LogReader reader(&sink);
    read_in_pieces(log.bytes, piece, &reader);
    EXPECT_EQ(sink.headers, 1);
    EXPECT_EQ(sink.seqs.size(), log.records);
    for (size_t i = 0; i < sink.seqs.size(); ++i) ASSERT_EQ(sink.seqs[i], i);
    EXPECT_TRUE(reader.ended());
    EXPECT_FALSE(reader.cut());
    EXPECT_TRUE(sink.damage.empty());
    EXPECT_EQ(sink.end_records, log.records);
    EXPECT_EQ(sink.end_dropped, 5u);
    EXPECT_EQ(sink.dropped_in_blocks, 5u);
  }
}

// Every size a block can have checks (each has its own step of the CRC).
TEST(LogFormat, BlocksOfEveryRecordCountCheck) {
  std::vector<uint16_t> counts;
  // The counter is 16 bits wide, so kBlockMaxRecords must stay below 65535 for the loop to end.
  // Payloads grow in steps of 19, an odd number, so their lengths leave every remainder when
  // divided by 4, 8 or 16.
  for (uint16_t n = 1; n <= kBlockMaxRecords; ++n) counts.push_back(n);
  const Built log = build_entry(counts, true);
  for (size_t piece : {size_t{333}, log.bytes.size()}) {
    SCOPED_TRACE(piece);
    Collect sink;
    LogReader reader(&sink);
    read_in_pieces(log.bytes, piece, &reader);
    EXPECT_EQ(sink.seqs.size(), log.records);
    EXPECT_TRUE(sink.damage.empty());
    EXPECT_TRUE(reader.ended());
  }
}

// A log cut anywhere reads back to its last whole block, and is no damage.
TEST(LogFormat, CutLogReadsToItsLastWholeBlock) {
  // Each block is 32 + 10 * 19 = 222 bytes. One missing byte costs the whole third block, since
  // its CRC can't be checked, which leaves 20 records. Stopping exactly between blocks is still a
  // cut: what counts is the absent end block.
  const Built log = build_entry({10, 10, 10}, false);
  const size_t third = log.block_offsets[2];
  struct Case {
    size_t length;
    size_t records;
  } cases[] = {
      {log.bytes.size(), 30},  // no end block: the writer never closed it
      {log.bytes.size() - 1, 20},
      {third + kBlockHeaderSize, 20},
      {third + 3, 20},
      {third, 20},
      {kLogHeaderSize + 5, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    Collect sink;
    LogReader reader(&sink);
    read_in_pieces(Bytes(log.bytes.begin(), log.bytes.begin() + c.length), 64, &reader);
    EXPECT_EQ(sink.seqs.size(), c.records);
    EXPECT_TRUE(reader.cut());
    EXPECT_FALSE(reader.ended());
    EXPECT_TRUE(sink.damage.empty());
  }
}

TEST(LogFormat, DamagedBlockIsFoundAndTheRestReads) {
  const Built log = build_entry({10, 10, 10, 10}, true);
  struct Case {
    const char *name;
    size_t at;  // the byte that is changed
    // First and last sequence number of the block that is lost. One changed byte costs all ten
    // records, as the CRC is kept per block and not per record.
    std::vector<uint32_t> lost;
  } cases[] = {
      {"payload", log.block_offsets[1] + kBlockHeaderSize + 40, {10, 19}},
      {"length field", log.block_offsets[2] + 16, {20, 29}},
      {"magic", log.block_offsets[0], {0, 9}},
      {"crc field", log.block_offsets[3] + 28, {30, 39}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = log.bytes;
    // In the length field this turns 190 (0xBE) into 254 (0xFE), so the reader can't rely on the
    // stated length to find the next block.
    bytes[c.at] ^= 0x40;
    Collect sink;
    LogReader reader(&sink);
    read_in_pieces(bytes, 13, &reader);
    ASSERT_EQ(sink.damage.size(), 1u);
    // Ten records to a block, so the first lost number gives the index: 20 / 10 is block 2. The
    // stretch must run from that block's offset exactly to the next one.
    const size_t block = c.lost[0] / 10;
    EXPECT_EQ(sink.damage[0].first, log.block_offsets[block]);
    EXPECT_EQ(sink.damage[0].second, log.block_offsets[block + 1] - log.block_offsets[block]);
    EXPECT_EQ(reader.damaged_blocks(), 1u);
    EXPECT_EQ(sink.seqs.size(), 30u);
    for (uint32_t s : sink.seqs) EXPECT_TRUE(s < c.lost[0] || s > c.lost[1]) << s;
    EXPECT_TRUE(reader.ended());
  }
}

TEST(LogFormat, DamagedHeaderLeavesTheBlocksReadable) {
  Built log = build_entry({10, 10}, true);
  // Breaks the magic of the entry header. Blocks carry their own count, length and CRC, so all 20
  // records are still read, and the damage covers just the header.
  log.bytes[3] = 'X';
  Collect sink;
  LogReader reader(&sink);
  read_in_pieces(log.bytes, 4096, &reader);
  EXPECT_FALSE(reader.header_ok());
  EXPECT_EQ(sink.headers, 0);
  ASSERT_EQ(sink.damage.size(), 1u);
  EXPECT_EQ(sink.damage[0], std::make_pair(uint64_t{0}, uint64_t{kLogHeaderSize}));
  EXPECT_EQ(sink.seqs.size(), 20u);
}

// A log's entries read one after the other: each header is found, also the
// one after a damaged stretch that reaches up to it.
TEST(LogFormat, EntriesReadOneAfterTheOther) {
  // Has no end block, so the second header follows straight after a records block. ended() is then
  // true thanks to the second entry alone.
  const Built first = build_entry({10}, false);
  Built second = build_entry({5}, true);
  for (bool damage_first_header : {false, true}) {
    SCOPED_TRACE(damage_first_header);
    Bytes bytes = first.bytes;
    if (damage_first_header) bytes[20] ^= 1;
    bytes.insert(bytes.end(), second.bytes.begin(), second.bytes.end());
    for (size_t piece : {size_t{17}, bytes.size()}) {
      Collect sink;
      LogReader reader(&sink);
      read_in_pieces(bytes, piece, &reader);
      EXPECT_EQ(sink.headers, damage_first_header ? 1 : 2);
      EXPECT_EQ(sink.seqs.size(), 15u);
      EXPECT_EQ(sink.damage.size(), damage_first_header ? 1u : 0u);
      EXPECT_TRUE(reader.ended());
    }
  }
}

// A block header that claims a whole block of records (its CRC left stale):
// the reader waits for bytes that never come, and at the end looks again
// from the byte after it.
void claim_full_block(Bytes *bytes, size_t block) {
  // Count and length are changed together, low byte first, so that they agree with each other and
  // the header looks plausible until the payload is there to check.
  const uint16_t count = kBlockMaxRecords;
  const uint32_t payload = kBlockMaxPayload;
  (*bytes)[block + 6] = static_cast<uint8_t>(count);
  (*bytes)[block + 7] = static_cast<uint8_t>(count >> 8);
  for (int i = 0; i < 4; ++i) (*bytes)[block + 16 + i] = static_cast<uint8_t>(payload >> (8 * i));
}

Bytes joined(const Bytes &a, const Bytes &b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// After damage, reading goes on at whichever comes first of a block and an
// entry header, and only at one that checks: a block's CRC covers its header
// and its payload. Both ways damage is found: a block that fails its check
// while bytes still come, and one still waited for when they end.
TEST(LogFormat, ResyncOnEitherMagicAtTheFirstPlaceThatChecks) {
  const Built one = build_entry({10, 10}, false);
  const Built two = build_entry({5}, true);
  const Built three = build_entry({10, 10, 10}, true);
  // Where the second entry's header lands once the two are joined, and so where the damaged
  // stretch has to stop.
  const size_t next_entry = one.bytes.size();

  Bytes to_header = joined(one.bytes, two.bytes);  // the first entry's last block fails
  // Flips a bit inside the block's first record. Count and length stay right, so the block is
  // complete and fails its CRC during feed().
  to_header[one.block_offsets[1] + kBlockHeaderSize + 7] ^= 0x01;
  Bytes waiting_then_header = joined(one.bytes, two.bytes);
  // The claimed payload is longer than what is left, so the second entry is taken for part of it.
  // Its header and 5 records can come out only once finish() has given up on the block.
  claim_full_block(&waiting_then_header, one.block_offsets[1]);
  Bytes waiting_then_block = three.bytes;
  claim_full_block(&waiting_then_block, three.block_offsets[1]);
  // The second block's CRC over its header alone: damage too.
  Bytes header_only_crc = three.bytes;
  // Block 0 is given up at the end, and the search then meets block 1, whose CRC matches its 28
  // header bytes but not its payload. Accepting it would deliver 20 records; the right answer is
  // 10, with one stretch over both blocks.
  claim_full_block(&header_only_crc, three.block_offsets[0]);
  const size_t forged = three.block_offsets[1];
  const uint32_t crc = crc32(header_only_crc.data() + forged, 28);
  for (int i = 0; i < 4; ++i) {
    header_only_crc[forged + 28 + i] = static_cast<uint8_t>(crc >> (8 * i));
  }

  struct Case {
    const char *name;
    // A reference, so the buffers above must outlive the table; the size in each row is read
    // through it as well.
    const Bytes &bytes;
    int headers;
    size_t records;
    std::pair<uint64_t, uint64_t> damage;
  } cases[] = {
      {"bad block, then an entry header", to_header, 2, 15,
       {one.block_offsets[1], next_entry - one.block_offsets[1]}},
      {"waited-for block, then an entry header", waiting_then_header, 2, 15,
       {one.block_offsets[1], next_entry - one.block_offsets[1]}},
      {"waited-for block, then a block", waiting_then_block, 1, 20,
       {three.block_offsets[1], three.block_offsets[2] - three.block_offsets[1]}},
      {"waited-for block, then a block whose CRC covers its header only", header_only_crc, 1, 10,
       {three.block_offsets[0], three.block_offsets[2] - three.block_offsets[0]}},
  };
  for (const Case &c : cases) {
    for (size_t piece : {size_t{1}, size_t{64}, c.bytes.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      Collect sink;
      LogReader reader(&sink);
      read_in_pieces(c.bytes, piece, &reader);
      EXPECT_EQ(sink.headers, c.headers);
      EXPECT_EQ(sink.seqs.size(), c.records);
      // One stretch however many false starts lie inside it: the reader must join them before it
      // reports.
      ASSERT_EQ(sink.damage.size(), 1u);
      EXPECT_EQ(sink.damage[0], c.damage);
      EXPECT_TRUE(reader.ended());
      EXPECT_FALSE(reader.cut());
    }
  }
}

// Runs of either magic are damage read at the speed of any other bytes
// (bench/ measures it); what follows them still reads.
TEST(LogFormat, RepeatedMagicsAreOneDamagedStretch) {
  const Built log = build_entry({10}, true);
  for (const auto &magic : {Bytes(kBlockMagic, kBlockMagic + 4), Bytes(kLogMagic, kLogMagic + 8)}) {
    SCOPED_TRACE(std::string(magic.begin(), magic.end()));
    Bytes bytes(log.bytes.begin(), log.bytes.begin() + kLogHeaderSize);
    while (bytes.size() < 256 * 1024) bytes.insert(bytes.end(), magic.begin(), magic.end());
    // Taken from the real size, as the last magic added could go past the limit. The whole run has
    // to come back as a single stretch, ending where the intact blocks begin.
    const size_t run = bytes.size() - kLogHeaderSize;
    bytes.insert(bytes.end(), log.bytes.begin() + kLogHeaderSize, log.bytes.end());
    Collect sink;
    LogReader reader(&sink);
    read_in_pieces(bytes, 4096, &reader);
    EXPECT_EQ(sink.seqs.size(), 10u);
    ASSERT_EQ(sink.damage.size(), 1u);
    EXPECT_EQ(sink.damage[0], std::make_pair(uint64_t{kLogHeaderSize}, uint64_t{run}));
    EXPECT_TRUE(reader.ended());
  }
}

// Accepts just the spelling that format_uuid writes, so one id has one text. Upper case is refused
// although the value is the same, as are a missing or extra character, a digit in a hyphen's place
// and a letter beyond f.
TEST(LogFormat, UuidText) {
  uint8_t id[16];
  ASSERT_TRUE(parse_uuid("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", id));
  EXPECT_EQ(format_uuid(id), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  for (const char *bad : {"", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0x",
                          "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "../../../../etc/passwd-xxxxxxxxxxxxxx",
                          "0f1e2d3c04b5a-6978-8796-a5b4c3d2e1f0", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1g0"}) {
    EXPECT_FALSE(parse_uuid(bad, id)) << bad;
  }
}

}  // namespace
