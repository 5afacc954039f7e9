#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "tools/recv/io/mcap_writer.h"

namespace {

const std::string kMagic("\x89MCAP0\r\n", 8);

uint64_t u64_at(const std::string &b, size_t at) {
  uint64_t v = 0;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

TEST(Mcap, Crc32IsTheStandardOne) {
  EXPECT_EQ(mcap_crc32(0, "123456789", 9), 0xCBF43926u);
  // Running: in two parts as in one.
  EXPECT_EQ(mcap_crc32(mcap_crc32(0, "12345", 5), "6789", 4), 0xCBF43926u);
  EXPECT_EQ(mcap_crc32(0, "", 0), 0u);
}

TEST(Mcap, ChunksCloseOnTheirSpanOrSizeAndTheSummaryIsWhereTheFooterSays) {
  McapWriter w;
  std::string out;
  w.start("ros2", "test", out);
  ASSERT_EQ(out.substr(0, 8), kMagic);
  const uint16_t schema = w.add_schema("pkg/msg/T", "ros2msg", "int32 a\n", out);
  const uint16_t channel = w.add_channel(schema, "/t", "cdr", out);
  EXPECT_EQ(schema, 1);
  EXPECT_EQ(channel, 1);
  const size_t before = out.size();
  const uint8_t data[4] = {0, 1, 0, 0};
  // Out of order within the span is one chunk still.
  EXPECT_FALSE(w.add_message(channel, 5'000, 5'000, data, sizeof data, out));
  EXPECT_FALSE(w.add_message(channel, 1'000, 1'000, data, sizeof data, out));
  EXPECT_FALSE(
      w.add_message(channel, 1'000 + McapWriter::kChunkSpanNs - 1, 0, data, sizeof data, out));
  EXPECT_EQ(out.size(), before);  // nothing written while the chunk is open
  EXPECT_TRUE(w.add_message(channel, 1'000 + McapWriter::kChunkSpanNs, 0, data, sizeof data, out));
  EXPECT_EQ(out[before], 0x06);  // the chunk, then its message index
  // A big message closes its chunk by size, at once.
  std::string big(McapWriter::kChunkBytes, 'x');
  EXPECT_TRUE(w.add_message(channel, 2'000'000'000, 0, reinterpret_cast<const uint8_t *>(big.data()),
                            big.size(), out));
  w.close_chunk(out);  // nothing open: nothing written
  const size_t data_end = out.size();
  w.finish(out);
  EXPECT_EQ(w.message_count(), 5u);
  EXPECT_EQ(out[data_end], 0x0F);  // the data end record
  ASSERT_EQ(out.substr(out.size() - 8), kMagic);
  const size_t footer = out.size() - 8 - 29;
  ASSERT_EQ(out[footer], 0x02);
  const uint64_t summary_start = u64_at(out, footer + 9);
  const uint64_t offsets_start = u64_at(out, footer + 17);
  EXPECT_EQ(summary_start, data_end + 1 + 8 + 4);
  EXPECT_EQ(out[summary_start], 0x03);  // the schemas come first
  EXPECT_EQ(out[offsets_start], 0x0E);
  // The footer's CRC: the summary up to its own field.
  uint32_t crc = 0;
  std::memcpy(&crc, out.data() + footer + 25, 4);
  EXPECT_EQ(crc, mcap_crc32(0, out.data() + summary_start, footer + 25 - summary_start));
}

}  // namespace
