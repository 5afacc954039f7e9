// The index of a log's entries and logs.cgi's range download from it: per
// good block, its offset and the sequence and time span of each sensor in
// it, built while the list reads an entry and extended from the last block
// for the entry being written. A range reads only the blocks whose span
// meets it. Pure: the bytes come through a reader the caller hands in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "records/log_format.h"
#include "records/record_table.h"

// Records in one reply at most; a longer range gets its first ones.
constexpr size_t kRangeMaxRecords = 65536;
constexpr size_t kRangeHeaderSize = 24;
constexpr uint32_t kRangeNone = 0xFFFFFFFFu;  // no record of the sensor yet
constexpr uint8_t kRangeMagic[4] = {'B', 'R', 'R', '1'};

enum class LogState : uint8_t { recording = 0, whole = 1, cut = 2 };

// One sensor's records in a block: empty while min_seq > max_seq.
struct SensorSpan {
  uint32_t min_seq = UINT32_MAX;
  uint32_t max_seq = 0;
  int64_t min_us = INT64_MAX;  // the driver's sec * 10^6 + usec
  int64_t max_us = INT64_MIN;
  bool empty() const { return min_seq > max_seq; }
  void add(uint32_t seq, int64_t us);
};

struct BlockSpan {
  uint64_t offset = 0;
  uint16_t records = 0;
  std::array<SensorSpan, kSensorCount> sensors;
  uint64_t size() const { return kBlockHeaderSize + uint64_t{records} * kPreciseRecordSize; }
};

// One entry's good records blocks in file order, and where reading it may go
// on when it grows.
struct EntryIndex {
  std::vector<BlockSpan> blocks;
  uint64_t resume = 0;          // after the last good block; 0: read again from the start
  uint64_t settled_damage = 0;  // damaged stretches before resume
  bool ended = false;           // its end block was read: nothing follows
  size_t memory() const { return sizeof(EntryIndex) + blocks.capacity() * sizeof(BlockSpan); }
};

// Fills an index from what a LogReader hands on; the reader's own sink
// forwards its calls here.
class IndexBuilder {
 public:
  explicit IndexBuilder(EntryIndex *index) : index_(index), damage_(index->settled_damage) {}
  void header(uint64_t end_offset);
  void block(uint64_t offset, const BlockHeader &block);
  void record(const PreciseRecord &record);
  void damaged(uint64_t offset);

 private:
  EntryIndex *index_;
  uint64_t damage_;  // stretches seen; settled once a good block follows
};

int64_t record_us(const PreciseRecord &record);

// Whether the bytes (read at the index's last block) still are that block:
// a file that only grew may be read on from it, another may not.
bool index_tail_matches(const EntryIndex &index, const uint8_t *bytes, size_t size);

// What a range download asks: a sequence range or a time range, inclusive.
struct RangeQuery {
  Sensor sensor = Sensor::gyro;
  bool by_time = false;
  uint32_t from_seq = 0, to_seq = 0;
  int64_t since_us = 0, until_us = 0;
  bool meets(const SensorSpan &span) const;
  bool takes(const PreciseRecord &record) const;
};

// The parameters' texts: a decimal u32; a time as SEC.USEC with six decimals.
bool range_parse_seq(const char *text, uint32_t *out);
bool range_parse_time(const char *text, int64_t *us);
// sensor, from/to or since/until as the request has them; nullopt when they
// do not make a range (a bad number, a missing bound, both forms, from > to).
std::optional<RangeQuery> range_parse(const char *sensor, const char *from, const char *to,
                                      const char *since, const char *until);

// Reads size bytes at offset of entry number entry into out; false on a
// failure (a short read is one).
using ReadAt = std::function<bool(size_t entry, uint64_t offset, uint8_t *out, size_t size)>;

struct RangeReply {
  uint32_t lowest = kRangeNone;   // of the sensor in the log
  uint32_t highest = kRangeNone;
  std::vector<uint8_t> records;   // 19 bytes each, ascending by seq
  size_t count() const { return records.size() / kPreciseRecordSize; }
  uint64_t bytes_read = 0;
  bool read_failed = false;  // a block or an index could not be read
};

// One sensor's span over an entry's blocks.
SensorSpan entry_span(const EntryIndex &index, Sensor sensor);

// The index of entry number entry, loaded when a range needs it; valid until
// the next call. nullptr when it cannot be had.
using IndexOf = std::function<const EntryIndex *(size_t entry)>;

// The records of a log that the query takes, at most max, each seq once:
// spans are the entries' spans of the asked sensor (in order), and only the
// entries whose span meets the range are loaded, one at a time, lowest
// first, until no later one can give a lower seq than the max held.
RangeReply range_collect(const std::vector<SensorSpan> &spans, const IndexOf &index_of,
                         const RangeQuery &query, const ReadAt &read,
                         size_t max = kRangeMaxRecords);
// The same for entries indexed already.
RangeReply range_collect(const std::vector<const EntryIndex *> &entries, const RangeQuery &query,
                         const ReadAt &read, size_t max = kRangeMaxRecords);

// The reply's body: its header and the records.
std::string range_body(const RangeQuery &query, LogState state, const RangeReply &reply);
