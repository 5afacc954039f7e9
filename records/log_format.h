// The on-camera log format: one file per log entry, a fixed 128-byte header,
// then blocks of precise motion records, each block with its own CRC-32, and
// an end block once the recording closed cleanly. All integers are
// little-endian, at fixed offsets. Pure (no I/O, no allocation in the
// encoders); the host receiver reads logs with the same code. The table of
// the layout is in docs/recording.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/motion_record.h"

constexpr uint8_t kLogMagic[8] = {'B', 'R', 'E', 'N', 'M', 'L', 'O', 'G'};
constexpr uint16_t kLogVersion = 1;
constexpr size_t kLogHeaderSize = 128;
constexpr size_t kLogIdentitySize = 32;
// The records of a log are the 19-byte precise records of motion_record.h.
constexpr uint8_t kLogRecordLayoutPrecise = 1;

constexpr uint8_t kBlockMagic[4] = {'B', 'L', 'K', '1'};
constexpr size_t kBlockHeaderSize = 32;
// A block holds at most this many records (4864 bytes of payload).
constexpr size_t kBlockMaxRecords = 256;
constexpr size_t kBlockMaxPayload = kBlockMaxRecords * kPreciseRecordSize;
constexpr size_t kBlockMaxSize = kBlockHeaderSize + kBlockMaxPayload;

enum class BlockKind : uint8_t { records = 1, end = 2 };
// The end block's payload: records written and records dropped in all.
constexpr size_t kEndPayloadSize = 16;
constexpr size_t kEndBlockSize = kBlockHeaderSize + kEndPayloadSize;

struct LogHeader {
  uint32_t entry_index = 0;    // 0 for the first file of a log
  uint8_t uuid[16] = {};       // the log's id, binary
  int64_t start_time_us = 0;   // unix microseconds at the start
  uint32_t gyro_hz = 0;        // nominal rates after the divider, 0 when off
  uint32_t accel_hz = 0;
  uint8_t record_layout = kLogRecordLayoutPrecise;
  uint8_t stream_format = 0;   // RecordFormat of the stream beside it, if any
  uint8_t gyro_rate_div = 0;
  uint8_t accel_rate_div = 0;
  char identity[kLogIdentitySize + 1] = {};  // the camera's name, when known
};

struct BlockHeader {
  BlockKind kind = BlockKind::records;
  uint16_t record_count = 0;
  uint32_t block_index = 0;     // counts the log's blocks over all entries
  uint32_t dropped = 0;         // records lost to the recording since the block before
  uint32_t payload_size = 0;
  int64_t wall_time_us = 0;     // unix microseconds when the block was made
};

uint32_t crc32(const uint8_t *data, size_t size, uint32_t crc = 0);

// Writes kLogHeaderSize bytes.
void encode_log_header(const LogHeader &header, uint8_t *out);
// False when the bytes are no header of a version this code reads, or the
// header's CRC does not match.
bool decode_log_header(const uint8_t *in, LogHeader *out);
// A whole block at in (size bytes there at least): false unless its header
// is plausible, it fits in size and its CRC matches.
bool decode_block(const uint8_t *in, size_t size, BlockHeader *out);

// A records block from count precise records (kPreciseRecordSize bytes each,
// already at out + kBlockHeaderSize); writes the header and returns the
// block's size.
size_t seal_records_block(uint8_t *out, uint16_t count, uint32_t block_index, uint32_t dropped,
                          int64_t wall_time_us);
// Writes kEndBlockSize bytes.
void encode_end_block(uint8_t *out, uint32_t block_index, uint32_t dropped, int64_t wall_time_us,
                      uint64_t total_records, uint64_t total_dropped);

// 36 hex digits and dashes, lower case, in the 8-4-4-4-12 form.
bool parse_uuid(std::string_view text, uint8_t out[16]);
std::string format_uuid(const uint8_t uuid[16]);

// Reads a log entry, or the entries of a log one after the other, as a
// stream of bytes given in pieces of any size; holds at most one block (and
// the piece being read). Each whole block whose CRC matches is handed on; a
// block that fails its check is reported and skipped, and reading goes on at
// the next block that checks. Linear in its input whatever the bytes: no
// byte is searched for a magic twice, nor moved more than once, and trying a
// block anywhere costs the same at any length (a running CRC register is kept
// beside each held byte).
class LogReader {
 public:
  struct Sink {
    virtual ~Sink() = default;
    virtual void header(const LogHeader &header) = 0;
    // A whole good block at offset (of the entry), before its records.
    virtual void block(uint64_t /*offset*/, const BlockHeader & /*block*/) {}
    virtual void record(const PreciseRecord &record, const BlockHeader &block) = 0;
    // A damaged stretch of skipped bytes at offset (of the entry).
    virtual void damaged(uint64_t offset, uint64_t bytes) = 0;
    virtual void end(const BlockHeader &block, uint64_t total_records, uint64_t total_dropped) = 0;
  };

  explicit LogReader(Sink *sink) : sink_(sink) {}
  // Reading goes on in an entry at offset, where a block starts (after its
  // header): no header is looked for, offsets stay the entry's.
  LogReader(Sink *sink, uint64_t offset) : sink_(sink), offset_(offset), header_done_(offset > 0) {}
  void feed(const uint8_t *data, size_t size);
  // After the last byte: an incomplete last block is a cut, not damage.
  void finish();

  bool header_ok() const { return header_ok_; }
  bool ended() const { return ended_; }  // the end block was read
  bool cut() const { return cut_; }      // bytes of an unfinished block at the end
  uint64_t damaged_blocks() const { return damaged_blocks_; }

 private:
  // Where one magic next starts, remembered between calls: every place in
  // [from, clear) is known to hold none, and when hit, one starts at clear.
  struct MagicScan {
    uint64_t from = 0;
    uint64_t clear = 0;
    bool hit = false;
  };

  bool try_block();
  bool block_checks(size_t at, const BlockHeader &block) const;
  uint64_t find_magic(MagicScan *scan, const uint8_t *magic, size_t size, uint64_t at);
  uint64_t next_magic(uint64_t at);  // stream offset, or kNoMagic
  void skip_damaged(size_t bytes);
  void consume(size_t bytes);
  void end_damage();
  const uint8_t *held_start() const {
    return reinterpret_cast<const uint8_t *>(pending_.data()) + head_;
  }
  size_t held() const { return pending_.size() - head_; }
  uint64_t base() const { return offset_ - head_; }  // stream offset of pending_[0]

  Sink *sink_;
  std::string pending_;  // read up to head_; what is before it goes at the next feed
  // The CRC register after each byte of pending_, [0] before the first
  // (from whatever start: only differences of them are used).
  std::vector<uint32_t> running_ = std::vector<uint32_t>(1, 0);
  size_t head_ = 0;
  uint64_t offset_ = 0;  // of pending_[head_] in the entry
  MagicScan block_scan_;
  MagicScan header_scan_;
  bool header_done_ = false;
  bool header_ok_ = false;
  bool ended_ = false;
  bool cut_ = false;
  bool in_damage_ = false;
  uint64_t damage_start_ = 0;
  uint64_t damaged_blocks_ = 0;
};
