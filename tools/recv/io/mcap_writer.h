// An MCAP file's bytes, written in order: the magic and the header, schema
// and channel records in the data section as they come, messages in chunks
// (zstd, each followed by its message indexes), and at the end the summary
// (schemas, channels, statistics, chunk indexes), its offsets, the footer
// and the magic again, so a reader can seek. A chunk goes out whole; a file
// cut after any chunk still reads to there.
//
// Every call appends to out what goes into the file next; the writer counts
// the bytes it gave, for the offsets of the indexes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

struct ZSTD_CCtx_s;

uint32_t mcap_crc32(uint32_t crc, const void *data, size_t size);

class McapWriter {
 public:
  // A chunk closes once its messages reach this many bytes uncompressed, or
  // span this much log time, so a live recording cut by a crash loses little.
  static constexpr size_t kChunkBytes = 512 * 1024;
  static constexpr uint64_t kChunkSpanNs = 1'000'000'000;
  static constexpr int kZstdLevel = 3;

  McapWriter();
  ~McapWriter();
  McapWriter(const McapWriter &) = delete;
  McapWriter &operator=(const McapWriter &) = delete;

  void start(std::string_view profile, std::string_view library, std::string &out);
  // Ids from 1, in the order added.
  uint16_t add_schema(std::string_view name, std::string_view encoding, std::string_view data,
                      std::string &out);
  uint16_t add_channel(uint16_t schema_id, std::string_view topic,
                       std::string_view message_encoding, std::string &out);
  // True when the message closed a chunk (appended to out).
  bool add_message(uint16_t channel_id, uint64_t log_time, uint64_t publish_time,
                   const uint8_t *data, size_t size, std::string &out);
  // The open chunk, if any, with its message indexes.
  void close_chunk(std::string &out);
  // The last chunk, the end of the data section, the summary and the footer.
  void finish(std::string &out);

  uint64_t message_count() const { return message_count_; }

 private:
  struct Schema {
    uint16_t id;
    std::string name, encoding, data;
  };
  struct Channel {
    uint16_t id, schema_id;
    std::string topic, encoding;
    uint32_t sequence = 0;
    uint64_t messages = 0;
  };
  struct ChunkIndex {
    uint64_t start_time, end_time, offset, length;
    std::map<uint16_t, uint64_t> index_offsets;
    uint64_t index_length;
    uint64_t compressed_size, uncompressed_size;
    std::string compression;
  };
  // Appends to out and counts it into the file's offset and the data CRC.
  void emit(std::string &out, const std::string &bytes);

  ZSTD_CCtx_s *zstd_ = nullptr;
  uint64_t offset_ = 0;
  uint32_t data_crc_ = 0;
  std::vector<Schema> schemas_;
  std::vector<Channel> channels_;
  std::vector<ChunkIndex> chunk_indexes_;
  // The open chunk: its records, and per channel (log time, offset in it).
  std::string chunk_;
  std::map<uint16_t, std::vector<std::pair<uint64_t, uint64_t>>> chunk_messages_;
  uint64_t chunk_start_ = 0, chunk_end_ = 0;
  uint64_t message_count_ = 0;
  uint64_t first_time_ = 0, last_time_ = 0;
  std::string compressed_;
};
