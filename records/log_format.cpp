#include "records/log_format.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();

// The CRC register is linear: run over n zero bytes, a register s becomes
// s times x^(8n) modulo the polynomial (bit-reflected, as the table). That
// turns the CRC of any stretch into two running values and one product, so
// a block the reader tries anywhere costs the same whatever its length.
constexpr uint32_t multiply_mod(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (int i = 31; i >= 0; --i) {
    product ^= b & (0u - (a >> i & 1));
    b = (b >> 1) ^ (0xEDB88320u & (0u - (b & 1)));
  }
  return product;
}

constexpr uint32_t x_to_8n(size_t n) {
  uint32_t result = 1u << 31;    // 1
  uint32_t square = 1u << 23;    // x^8
  for (; n != 0; n >>= 1) {
    if ((n & 1) != 0) result = multiply_mod(square, result);
    square = multiply_mod(square, square);
  }
  return result;
}

void put_u16(uint8_t *out, uint16_t v) {
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(v >> 8);
}
void put_u32(uint8_t *out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u64(uint8_t *out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t get_u16(const uint8_t *in) { return static_cast<uint16_t>(in[0] | in[1] << 8); }
uint32_t get_u32(const uint8_t *in) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | in[i];
  return v;
}
uint64_t get_u64(const uint8_t *in) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | in[i];
  return v;
}

// Header offsets.
constexpr size_t kHVersion = 8, kHSize = 10, kHEntry = 12, kHUuid = 16, kHStart = 32,
                 kHGyroHz = 40, kHAccelHz = 44, kHLayout = 48, kHStream = 49, kHGyroDiv = 50,
                 kHAccelDiv = 51, kHIdentity = 52, kHCrc = kLogHeaderSize - 4;
// Block offsets.
constexpr size_t kBKind = 4, kBFlags = 5, kBCount = 6, kBIndex = 8, kBDropped = 12,
                 kBPayload = 16, kBWall = 20, kBCrc = 28;

// x^(8n) for the stretches a block's CRC covers: its header before the CRC
// field, and each payload size (by record count; [0] is the end block's).
constexpr uint32_t kShiftHeader = x_to_8n(kBCrc);
constexpr std::array<uint32_t, kBlockMaxRecords + 1> kShiftPayload = [] {
  std::array<uint32_t, kBlockMaxRecords + 1> table{};
  table[0] = x_to_8n(kEndPayloadSize);
  for (size_t n = 1; n <= kBlockMaxRecords; ++n) table[n] = x_to_8n(n * kPreciseRecordSize);
  return table;
}();

void encode_block_header(uint8_t *out, const BlockHeader &b) {
  memcpy(out, kBlockMagic, sizeof kBlockMagic);
  out[kBKind] = static_cast<uint8_t>(b.kind);
  out[kBFlags] = 0;
  put_u16(out + kBCount, b.record_count);
  put_u32(out + kBIndex, b.block_index);
  put_u32(out + kBDropped, b.dropped);
  put_u32(out + kBPayload, b.payload_size);
  put_u64(out + kBWall, static_cast<uint64_t>(b.wall_time_us));
  const uint32_t crc = crc32(out + kBlockHeaderSize, b.payload_size, crc32(out, kBCrc));
  put_u32(out + kBCrc, crc);
}

// The header's fields, when they describe a block this code can hold.
bool plausible_block(const uint8_t *in, BlockHeader *b) {
  if (memcmp(in, kBlockMagic, sizeof kBlockMagic) != 0 || in[kBFlags] != 0) return false;
  b->kind = static_cast<BlockKind>(in[kBKind]);
  b->record_count = get_u16(in + kBCount);
  b->block_index = get_u32(in + kBIndex);
  b->dropped = get_u32(in + kBDropped);
  b->payload_size = get_u32(in + kBPayload);
  b->wall_time_us = static_cast<int64_t>(get_u64(in + kBWall));
  if (b->kind == BlockKind::records) {
    return b->record_count >= 1 && b->record_count <= kBlockMaxRecords &&
           b->payload_size == b->record_count * kPreciseRecordSize;
  }
  return b->kind == BlockKind::end && b->record_count == 0 && b->payload_size == kEndPayloadSize;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

uint32_t crc32(const uint8_t *data, size_t size, uint32_t crc) {
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) crc = kCrcTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void encode_log_header(const LogHeader &h, uint8_t *out) {
  memset(out, 0, kLogHeaderSize);
  memcpy(out, kLogMagic, sizeof kLogMagic);
  put_u16(out + kHVersion, kLogVersion);
  put_u16(out + kHSize, kLogHeaderSize);
  put_u32(out + kHEntry, h.entry_index);
  memcpy(out + kHUuid, h.uuid, sizeof h.uuid);
  put_u64(out + kHStart, static_cast<uint64_t>(h.start_time_us));
  put_u32(out + kHGyroHz, h.gyro_hz);
  put_u32(out + kHAccelHz, h.accel_hz);
  out[kHLayout] = h.record_layout;
  out[kHStream] = h.stream_format;
  out[kHGyroDiv] = h.gyro_rate_div;
  out[kHAccelDiv] = h.accel_rate_div;
  memcpy(out + kHIdentity, h.identity, strnlen(h.identity, kLogIdentitySize));
  put_u32(out + kHCrc, crc32(out, kHCrc));
}

bool decode_log_header(const uint8_t *in, LogHeader *h) {
  if (memcmp(in, kLogMagic, sizeof kLogMagic) != 0) return false;
  if (get_u16(in + kHVersion) != kLogVersion || get_u16(in + kHSize) != kLogHeaderSize) {
    return false;
  }
  if (get_u32(in + kHCrc) != crc32(in, kHCrc)) return false;
  *h = LogHeader{};
  h->entry_index = get_u32(in + kHEntry);
  memcpy(h->uuid, in + kHUuid, sizeof h->uuid);
  h->start_time_us = static_cast<int64_t>(get_u64(in + kHStart));
  h->gyro_hz = get_u32(in + kHGyroHz);
  h->accel_hz = get_u32(in + kHAccelHz);
  h->record_layout = in[kHLayout];
  h->stream_format = in[kHStream];
  h->gyro_rate_div = in[kHGyroDiv];
  h->accel_rate_div = in[kHAccelDiv];
  memcpy(h->identity, in + kHIdentity, kLogIdentitySize);
  h->identity[kLogIdentitySize] = '\0';
  return h->record_layout == kLogRecordLayoutPrecise;
}

bool decode_block(const uint8_t *in, size_t size, BlockHeader *b) {
  if (size < kBlockHeaderSize || !plausible_block(in, b)) return false;
  if (size < kBlockHeaderSize + b->payload_size) return false;
  const uint32_t crc = crc32(in + kBlockHeaderSize, b->payload_size, crc32(in, kBCrc));
  return crc == get_u32(in + kBCrc);
}

size_t seal_records_block(uint8_t *out, uint16_t count, uint32_t block_index, uint32_t dropped,
                          int64_t wall_time_us) {
  BlockHeader b;
  b.kind = BlockKind::records;
  b.record_count = count;
  b.block_index = block_index;
  b.dropped = dropped;
  b.payload_size = static_cast<uint32_t>(count * kPreciseRecordSize);
  b.wall_time_us = wall_time_us;
  encode_block_header(out, b);
  return kBlockHeaderSize + b.payload_size;
}

void encode_end_block(uint8_t *out, uint32_t block_index, uint32_t dropped, int64_t wall_time_us,
                      uint64_t total_records, uint64_t total_dropped) {
  put_u64(out + kBlockHeaderSize, total_records);
  put_u64(out + kBlockHeaderSize + 8, total_dropped);
  BlockHeader b;
  b.kind = BlockKind::end;
  b.block_index = block_index;
  b.dropped = dropped;
  b.payload_size = kEndPayloadSize;
  b.wall_time_us = wall_time_us;
  encode_block_header(out, b);
}

bool parse_uuid(std::string_view text, uint8_t out[16]) {
  if (text.size() != 36) return false;
  size_t byte = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[byte++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return byte == 16;
}

std::string format_uuid(const uint8_t uuid[16]) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[uuid[i] >> 4];
    out += kHex[uuid[i] & 0xF];
  }
  return out;
}

namespace {
constexpr uint64_t kNoMagic = UINT64_MAX;
}  // namespace

void LogReader::feed(const uint8_t *data, size_t size) {
  // What was read goes once it is at least as long as what is left, so each
  // byte is moved at most once.
  if (head_ > 0 && head_ >= held()) {
    pending_.erase(0, head_);
    running_.erase(running_.begin(), running_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  pending_.append(reinterpret_cast<const char *>(data), size);
  const size_t had = running_.size();
  running_.resize(had + size);
  uint32_t reg = running_[had - 1];
  for (size_t i = 0; i < size; ++i) {
    reg = kCrcTable[(reg ^ data[i]) & 0xFF] ^ (reg >> 8);
    running_[had + i] = reg;
  }
  if (!header_done_) {
    if (pending_.size() < kLogHeaderSize) return;
    header_done_ = true;
    LogHeader h;
    header_ok_ = decode_log_header(held_start(), &h);
    if (header_ok_) {
      sink_->header(h);
      consume(kLogHeaderSize);
    }
    // A bad header is damage like any other; blocks after it still read.
  }
  while (try_block()) {
  }
}

uint64_t LogReader::find_magic(MagicScan *scan, const uint8_t *magic, size_t size, uint64_t at) {
  if (at < scan->from || at > scan->clear) {
    *scan = MagicScan{at, at, false};  // nothing known about the bytes from at on
  } else if (scan->hit) {
    return scan->clear;
  } else {
    at = scan->clear;  // [at, clear) holds none
  }
  const size_t found = pending_.find(reinterpret_cast<const char *>(magic), at - base(), size);
  if (found != std::string::npos) {
    scan->clear = base() + found;
    scan->hit = true;
    return scan->clear;
  }
  // A magic may still begin in the last size - 1 bytes.
  const uint64_t whole = pending_.size() >= size ? base() + pending_.size() - (size - 1) : 0;
  scan->clear = std::max(at, whole);
  scan->hit = false;
  return kNoMagic;
}

// A block's CRC, over its header before the field and its payload, from the
// running registers: the register over bytes [a, b) started from s is
// run[b] ^ (run[a] ^ s) * x^(8(b - a)).
bool LogReader::block_checks(size_t at, const BlockHeader &b) const {
  const uint32_t *run = running_.data() + at;
  const uint32_t header = run[kBCrc] ^ multiply_mod(kShiftHeader, run[0] ^ 0xFFFFFFFFu);
  const uint32_t shift = kShiftPayload[b.kind == BlockKind::end ? 0 : b.record_count];
  const uint32_t reg = run[kBlockHeaderSize + b.payload_size] ^
                       multiply_mod(shift, run[kBlockHeaderSize] ^ header);
  const auto *in = reinterpret_cast<const uint8_t *>(pending_.data()) + at;
  return ~reg == get_u32(in + kBCrc);
}

// The next place at or after at where a block or an entry header could start.
uint64_t LogReader::next_magic(uint64_t at) {
  return std::min(find_magic(&block_scan_, kBlockMagic, sizeof kBlockMagic, at),
                  find_magic(&header_scan_, kLogMagic, sizeof kLogMagic, at));
}

// One step at the front: a whole good block handed on, or damage skipped up
// to the next magic. False when more bytes are needed.
bool LogReader::try_block() {
  if (ended_ || held() < kBlockHeaderSize) return false;
  const uint8_t *in = held_start();
  // The next entry of the same log, when entries are read one after the other.
  if (memcmp(in, kLogMagic, sizeof kLogMagic) == 0) {
    if (held() < kLogHeaderSize) return false;
    LogHeader h;
    if (decode_log_header(in, &h)) {
      end_damage();
      sink_->header(h);
      consume(kLogHeaderSize);
      return true;
    }
  }
  BlockHeader b;
  if (!plausible_block(in, &b)) {
    // Skip to the next place a block or an entry header could start; what
    // could be the start of either stays until more bytes come.
    const uint64_t next = next_magic(offset_ + 1);
    skip_damaged(next == kNoMagic ? held() - (sizeof kLogMagic - 1) : next - offset_);
    return true;
  }
  const size_t size = kBlockHeaderSize + b.payload_size;
  if (held() < size) return false;
  if (!block_checks(head_, b)) {
    skip_damaged(1);
    return true;
  }
  end_damage();
  sink_->block(offset_, b);
  if (b.kind == BlockKind::records) {
    for (size_t i = 0; i < b.record_count; ++i) {
      PreciseRecord r;
      if (decode_precise_record(in + kBlockHeaderSize + i * kPreciseRecordSize, &r)) {
        sink_->record(r, b);
      }
    }
  } else {
    ended_ = true;
    sink_->end(b, get_u64(in + kBlockHeaderSize), get_u64(in + kBlockHeaderSize + 8));
  }
  consume(size);
  return true;
}

void LogReader::consume(size_t bytes) {
  head_ += bytes;
  offset_ += bytes;
}

void LogReader::end_damage() {
  if (!in_damage_) return;
  sink_->damaged(damage_start_, offset_ - damage_start_);
  ++damaged_blocks_;
  in_damage_ = false;
}

void LogReader::skip_damaged(size_t bytes) {
  if (!in_damage_) {
    in_damage_ = true;
    damage_start_ = offset_;
  }
  consume(bytes);
}

void LogReader::finish() {
  if (!header_done_) {
    // Shorter than a header: nothing of it can be read.
    header_done_ = true;
    cut_ = true;
    return;
  }
  // What is left is an unfinished block, unless a whole good block follows
  // it, which makes it damage.
  while (!ended_ && held() > 0) {
    const size_t before = held();
    uint64_t next = offset_ + 1;
    bool found = false;
    for (;;) {
      next = next_magic(next);
      if (next == kNoMagic) break;
      BlockHeader b;
      LogHeader h;
      const auto *at = reinterpret_cast<const uint8_t *>(pending_.data()) + (next - base());
      const size_t left = pending_.size() - (next - base());
      if (left >= kLogHeaderSize && decode_log_header(at, &h)) {
        found = true;
        break;
      }
      if (left >= kBlockHeaderSize && plausible_block(at, &b) &&
          left >= kBlockHeaderSize + b.payload_size && block_checks(next - base(), b)) {
        found = true;
        break;
      }
      ++next;
    }
    if (!found) break;
    skip_damaged(next - offset_);
    while (try_block()) {
    }
    if (held() >= before) break;
  }
  if (!ended_ && held() > 0) {
    if (in_damage_) {
      // Damage that runs to the end: reported as such, and the log is cut.
      sink_->damaged(damage_start_, offset_ + held() - damage_start_);
      ++damaged_blocks_;
      in_damage_ = false;
    }
    cut_ = true;
  } else if (in_damage_) {
    sink_->damaged(damage_start_, offset_ - damage_start_);
    ++damaged_blocks_;
    in_damage_ = false;
  }
  if (!ended_) cut_ = true;
  pending_.clear();
  running_.assign(1, 0);
  head_ = 0;
}
