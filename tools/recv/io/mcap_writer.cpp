/*
 * Builds an MCAP file as pieces of bytes appended to the caller's strings, which have to be
 * written out in call order. start comes first, then schemas, the channels that use them and
 * messages; finish comes once, at the end. Messages gather in chunk_ until close_chunk compresses
 * them and writes them with their indexes. emit keeps the file offset and the data CRC in step
 * with what was given out, and finish builds the summary from the schemas, channels and chunk
 * indexes kept on the way.
 */
#include "tools/recv/io/mcap_writer.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "records/log_format.h"

namespace {

constexpr char kMagic[] = {'\x89', 'M', 'C', 'A', 'P', '0', '\r', '\n'};

enum class Op : uint8_t {
  header = 0x01,
  footer = 0x02,
  schema = 0x03,
  channel = 0x04,
  message = 0x05,
  chunk = 0x06,
  message_index = 0x07,
  chunk_index = 0x08,
  statistics = 0x0B,
  summary_offset = 0x0E,
  data_end = 0x0F,
};


// Little-endian fields, as every MCAP record has them.
void u8(std::string &out, uint8_t v) { out.push_back(static_cast<char>(v)); }
template <typename T>
void le(std::string &out, T v) {
  // Shifting gives the low byte first on any host: 0x0102 as uint16_t comes out as 02 01.
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void str(std::string &out, std::string_view s) {
  le<uint32_t>(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}
// opcode, length, content
void record(std::string &out, Op op, const std::string &content) {
  u8(out, static_cast<uint8_t>(op));
  le<uint64_t>(out, content.size());
  out += content;
}

}  // namespace

// MCAP's CRC is the one the camera's log blocks carry.
uint32_t mcap_crc32(uint32_t crc, const void *data, size_t size) {
  // crc is the result so far, 0 to begin with, so data can be summed in pieces. Note that crc32
  // takes it last.
  return crc32(static_cast<const uint8_t *>(data), size, crc);
}

McapWriter::McapWriter() : zstd_(ZSTD_createCCtx()) {}

McapWriter::~McapWriter() { ZSTD_freeCCtx(zstd_); }

// Everything ahead of the data end record has to pass through here. Bytes added to out directly
// would make the later offsets and the data CRC wrong. The caller may empty out between calls,
// since offset_ counts on its own.
void McapWriter::emit(std::string &out, const std::string &bytes) {
  out += bytes;
  offset_ += bytes.size();
  data_crc_ = mcap_crc32(data_crc_, bytes.data(), bytes.size());
}

void McapWriter::start(std::string_view profile, std::string_view library, std::string &out) {
  // The magic goes through emit with the header, because the data CRC runs from the file's first
  // byte.
  std::string bytes(kMagic, sizeof kMagic);
  std::string header;
  str(header, profile);
  str(header, library);
  record(bytes, Op::header, header);
  emit(out, bytes);
}

namespace {

std::string schema_content(uint16_t id, std::string_view name, std::string_view encoding,
                           std::string_view data) {
  std::string c;
  le<uint16_t>(c, id);
  str(c, name);
  str(c, encoding);
  str(c, data);
  return c;
}

std::string channel_content(uint16_t id, uint16_t schema_id, std::string_view topic,
                            std::string_view encoding) {
  std::string c;
  le<uint16_t>(c, id);
  le<uint16_t>(c, schema_id);
  str(c, topic);
  str(c, encoding);
  le<uint32_t>(c, 0);  // no metadata
  return c;
}

}  // namespace

uint16_t McapWriter::add_schema(std::string_view name, std::string_view encoding,
                                std::string_view data, std::string &out) {
  // Ids start at 1, as MCAP keeps schema id 0 for channels without a schema.
  const auto id = static_cast<uint16_t>(schemas_.size() + 1);
  // A copy is kept because finish writes the schema again in the summary.
  schemas_.push_back({id, std::string(name), std::string(encoding), std::string(data)});
  std::string bytes;
  record(bytes, Op::schema, schema_content(id, name, encoding, data));
  emit(out, bytes);
  return id;
}

uint16_t McapWriter::add_channel(uint16_t schema_id, std::string_view topic,
                                 std::string_view message_encoding, std::string &out) {
  const auto id = static_cast<uint16_t>(channels_.size() + 1);
  Channel channel;
  channel.id = id;
  channel.schema_id = schema_id;
  channel.topic = topic;
  channel.encoding = message_encoding;
  channels_.push_back(channel);
  std::string bytes;
  record(bytes, Op::channel, channel_content(id, schema_id, topic, message_encoding));
  // Written at once, while an open chunk is still in memory. The channel therefore stands in the
  // file ahead of the chunk that holds its messages.
  emit(out, bytes);
  return id;
}

// Returns true when this message closed a chunk, that is, when out received bytes; otherwise the
// message only waits in chunk_.
bool McapWriter::add_message(uint16_t channel_id, uint64_t log_time, uint64_t publish_time,
                             const uint8_t *data, size_t size, std::string &out) {
  // Ids are positions plus one. at() throws for an id that add_channel never gave, 0 included.
  Channel &channel = channels_.at(channel_id - 1);
  if (chunk_.empty()) {
    chunk_start_ = log_time;
    chunk_end_ = log_time;
  }
  // Messages may come out of time order, so the chunk's range and the file's range are widened at
  // both ends.
  chunk_start_ = std::min(chunk_start_, log_time);
  chunk_end_ = std::max(chunk_end_, log_time);
  first_time_ = message_count_ == 0 ? log_time : std::min(first_time_, log_time);
  last_time_ = message_count_ == 0 ? log_time : std::max(last_time_, log_time);
  // The size before the append is where this message's record starts in the uncompressed chunk,
  // which is what the message index has to hold. It must be taken before the opcode is added.
  chunk_messages_[channel_id].emplace_back(log_time, chunk_.size());
  u8(chunk_, static_cast<uint8_t>(Op::message));
  // Channel id, sequence and two times take 22 bytes, so a message of 10 bytes gives a length of
  // 32.
  le<uint64_t>(chunk_, 2 + 4 + 8 + 8 + size);
  le<uint16_t>(chunk_, channel_id);
  le<uint32_t>(chunk_, channel.sequence++);
  le<uint64_t>(chunk_, log_time);
  le<uint64_t>(chunk_, publish_time);
  chunk_.append(reinterpret_cast<const char *>(data), size);
  ++channel.messages;
  ++message_count_;
  // Either limit closes the chunk, its size or the time it spans. The size is tested after the
  // append, so a chunk can exceed kChunkBytes by part of its last message.
  if (chunk_.size() < kChunkBytes && chunk_end_ - chunk_start_ < kChunkSpanNs) return false;
  close_chunk(out);
  return true;
}

void McapWriter::close_chunk(std::string &out) {
  // An empty chunk writes nothing, so finish can call this whether or not messages are waiting.
  if (chunk_.empty()) return;
  compressed_.resize(ZSTD_compressBound(chunk_.size()));
  const size_t packed = ZSTD_compressCCtx(zstd_, compressed_.data(), compressed_.size(),
                                          chunk_.data(), chunk_.size(), kZstdLevel);
  std::string content;
  le<uint64_t>(content, chunk_start_);
  le<uint64_t>(content, chunk_end_);
  le<uint64_t>(content, chunk_.size());
  if (ZSTD_isError(packed)) {
    // Not expected with a bound-sized buffer; stored as it is, it still reads.
    le<uint32_t>(content, mcap_crc32(0, chunk_.data(), chunk_.size()));
    str(content, "");
    le<uint64_t>(content, chunk_.size());
    content += chunk_;
  } else {
    // The CRC is that of the uncompressed messages, in both branches, so a reader checks it after
    // unpacking.
    le<uint32_t>(content, mcap_crc32(0, chunk_.data(), chunk_.size()));
    str(content, "zstd");
    le<uint64_t>(content, packed);
    content.append(compressed_.data(), packed);
  }
  ChunkIndex index;
  index.start_time = chunk_start_;
  index.end_time = chunk_end_;
  // offset_ has not moved yet, so it is the chunk record's own start. It has to be read before
  // emit below.
  index.offset = offset_;
  index.uncompressed_size = chunk_.size();
  index.compressed_size = ZSTD_isError(packed) ? chunk_.size() : packed;
  index.compression = ZSTD_isError(packed) ? "" : "zstd";
  std::string bytes;
  record(bytes, Op::chunk, content);
  // Taken before the message indexes are added, so it covers the chunk record alone, opcode and
  // length field included.
  index.length = bytes.size();
  const size_t indexes_from = bytes.size();
  for (auto &[channel_id, entries] : chunk_messages_) {
    // The index is ordered by log time, though the messages stay in the chunk as they came. The
    // stable sort keeps messages of equal time in that order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    // An offset in the file, not in the chunk: the chunk's start plus what stands before this
    // index record.
    index.index_offsets[channel_id] = offset_ + bytes.size();
    std::string c;
    le<uint16_t>(c, channel_id);
    // The array's size is given in bytes, 16 for each time and offset pair: three messages give
    // 48.
    le<uint32_t>(c, static_cast<uint32_t>(entries.size() * 16));
    for (const auto &[time, at] : entries) {
      le<uint64_t>(c, time);
      le<uint64_t>(c, at);
    }
    record(bytes, Op::message_index, c);
  }
  index.index_length = bytes.size() - indexes_from;
  chunk_indexes_.push_back(std::move(index));
  emit(out, bytes);
  chunk_.clear();
  chunk_messages_.clear();
}

void McapWriter::finish(std::string &out) {
  close_chunk(out);
  std::string bytes;
  {
    // The last chunk is already in data_crc_ by now. From here on bytes is built without emit, so
    // positions are offset_ plus the size of bytes.
    std::string c;
    le<uint32_t>(c, data_crc_);
    record(bytes, Op::data_end, c);
  }
  // The summary starts after the data end record of 13 bytes: with offset_ at 1000 it starts at
  // 1013.
  const uint64_t summary_start = offset_ + bytes.size();
  struct Group {
    Op op;
    uint64_t start, length;
  };
  std::vector<Group> groups;
  auto group = [&](Op op, auto &&write) {
    const size_t from = bytes.size();
    write();
    // A group that wrote nothing, such as the chunk indexes of a file without messages, gets no
    // summary offset record.
    if (bytes.size() > from) groups.push_back({op, offset_ + from, bytes.size() - from});
  };
  group(Op::schema, [&] {
    for (const Schema &s : schemas_) {
      record(bytes, Op::schema, schema_content(s.id, s.name, s.encoding, s.data));
    }
  });
  group(Op::channel, [&] {
    for (const Channel &ch : channels_) {
      record(bytes, Op::channel, channel_content(ch.id, ch.schema_id, ch.topic, ch.encoding));
    }
  });
  group(Op::statistics, [&] {
    std::string c;
    le<uint64_t>(c, message_count_);
    le<uint16_t>(c, static_cast<uint16_t>(schemas_.size()));
    le<uint32_t>(c, static_cast<uint32_t>(channels_.size()));
    le<uint32_t>(c, 0);  // attachments
    le<uint32_t>(c, 0);  // metadata
    le<uint32_t>(c, static_cast<uint32_t>(chunk_indexes_.size()));
    le<uint64_t>(c, first_time_);
    le<uint64_t>(c, last_time_);
    std::string counts;
    for (const Channel &ch : channels_) {
      le<uint16_t>(counts, ch.id);
      le<uint64_t>(counts, ch.messages);
    }
    // The counts are collected apart because their size in bytes has to stand ahead of them.
    le<uint32_t>(c, static_cast<uint32_t>(counts.size()));
    c += counts;
    record(bytes, Op::statistics, c);
  });
  group(Op::chunk_index, [&] {
    for (const ChunkIndex &ci : chunk_indexes_) {
      std::string c;
      le<uint64_t>(c, ci.start_time);
      le<uint64_t>(c, ci.end_time);
      le<uint64_t>(c, ci.offset);
      le<uint64_t>(c, ci.length);
      // Ten bytes an entry: a channel id of two and an offset of eight.
      le<uint32_t>(c, static_cast<uint32_t>(ci.index_offsets.size() * 10));
      for (const auto &[channel_id, at] : ci.index_offsets) {
        le<uint16_t>(c, channel_id);
        le<uint64_t>(c, at);
      }
      le<uint64_t>(c, ci.index_length);
      str(c, ci.compression);
      le<uint64_t>(c, ci.compressed_size);
      le<uint64_t>(c, ci.uncompressed_size);
      record(bytes, Op::chunk_index, c);
    }
  });
  const uint64_t summary_offset_start = offset_ + bytes.size();
  for (const Group &g : groups) {
    std::string c;
    u8(c, static_cast<uint8_t>(g.op));
    le<uint64_t>(c, g.start);
    le<uint64_t>(c, g.length);
    record(bytes, Op::summary_offset, c);
  }
  // The footer's CRC covers the summary up to its own field.
  std::string footer;
  // Built by hand instead of with record, because the CRC includes the footer's opcode, length and
  // two offsets but not the CRC field. The stated length of 20 does count those last four bytes.
  u8(footer, static_cast<uint8_t>(Op::footer));
  le<uint64_t>(footer, 8 + 8 + 4);
  le<uint64_t>(footer, summary_start);
  le<uint64_t>(footer, summary_offset_start);
  // Leaves the data end record at the front of bytes out of the summary's CRC.
  const size_t summary_from = summary_start - offset_;
  uint32_t crc = mcap_crc32(0, bytes.data() + summary_from, bytes.size() - summary_from);
  crc = mcap_crc32(crc, footer.data(), footer.size());
  le<uint32_t>(footer, crc);
  bytes += footer;
  // The magic closes the file as it opened it, and no CRC covers this second one.
  bytes.append(kMagic, sizeof kMagic);
  out += bytes;
  offset_ += bytes.size();
}
