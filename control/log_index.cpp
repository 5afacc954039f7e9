/*
 * Indexes a log entry's blocks by each sensor's sequence and time span, and answers range requests
 * from that index. IndexBuilder takes a reader's calls in file order, a block before its records,
 * and fills an EntryIndex from which a later read can go on. range_parse turns request texts into
 * a query; range_collect picks entries and then blocks by span, and a Collector reads, filters and
 * orders their records. range_body puts the result behind a fixed header. Spans only narrow the
 * search: blocks are decoded and records tested again before they are taken.
 */
#include "control/log_index.h"

#include <algorithm>
#include <cstring>

#include "records/motion_record.h"

namespace {

// Blocks next to each other on the card are read in one call up to this.
constexpr size_t kRunMaxBytes = 64 * 1024;

// Low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void put_u32(uint8_t *out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool digits(const char *begin, const char *end) {
  if (begin == end) return false;
  for (const char *c = begin; c != end; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

// Checks neither digits nor overflow: callers run digits() first and pass ten characters at most,
// so 9999999999 is the largest result.
uint64_t decimal(const char *begin, const char *end) {
  uint64_t v = 0;
  for (const char *c = begin; c != end; ++c) v = v * 10 + static_cast<uint64_t>(*c - '0');
  return v;
}

// The record's bytes are kept as read, so the reply carries them without encoding them again.
struct Taken {
  uint32_t seq;
  std::array<uint8_t, kPreciseRecordSize> bytes;
};

// Ascending by seq, each seq once (a card may hold one twice), at most max.
void settle(std::vector<Taken> *taken, size_t max) {
  // The stable sort puts equal seqs side by side in the order they were taken, so unique keeps the
  // first one taken.
  std::stable_sort(taken->begin(), taken->end(),
                   [](const Taken &a, const Taken &b) { return a.seq < b.seq; });
  taken->erase(std::unique(taken->begin(), taken->end(),
                           [](const Taken &a, const Taken &b) { return a.seq == b.seq; }),
               taken->end());
  // Cut only after the duplicates are gone, or they would use up places within max.
  if (taken->size() > max) taken->resize(max);
}

struct Candidate {
  size_t entry;
  const BlockSpan *block;
  uint32_t min_seq;  // of the asked sensor in the block
};

}  // namespace

// The empty span's bounds are reversed extremes, so the first record sets both ends without a
// special case.
void SensorSpan::add(uint32_t seq, int64_t us) {
  min_seq = std::min(min_seq, seq);
  max_seq = std::max(max_seq, seq);
  min_us = std::min(min_us, us);
  max_us = std::max(max_us, us);
}

// Widened before multiplying, since seconds times a million soon outgrows 32 bits: sec 12, usec
// 345678 gives 12345678.
int64_t record_us(const PreciseRecord &r) {
  return int64_t{r.sec} * 1000000 + int64_t{r.usec};
}

void IndexBuilder::header(uint64_t end_offset) {
  if (index_->blocks.empty() && index_->resume < end_offset) index_->resume = end_offset;
}

void IndexBuilder::block(uint64_t offset, const BlockHeader &b) {
  index_->resume = offset + kBlockHeaderSize + b.payload_size;
  // Damage is settled only by a good block after it. Stretches past the last good block lie beyond
  // resume, so a continued read meets them again and would count them twice if they were settled
  // already.
  index_->settled_damage = damage_;
  // An end block moves resume but gets no span, so the last element of blocks is a records block,
  // as index_tail_matches needs.
  if (b.kind == BlockKind::end) {
    index_->ended = true;
    return;
  }
  BlockSpan span;
  span.offset = offset;
  span.records = b.record_count;
  index_->blocks.push_back(span);
}

// Counts towards the block added last, so block() must come first. A record of an unknown type
// widens no span, though the block's record count, which gives its size, still includes it.
void IndexBuilder::record(const PreciseRecord &r) {
  if (index_->blocks.empty()) return;
  const auto sensor = sensor_of_precise_type(r.type);
  if (!sensor) return;
  index_->blocks.back().sensors[sensor_index(*sensor)].add(r.seq, record_us(r));
}

void IndexBuilder::damaged(uint64_t) { ++damage_; }

// Rebuilds the block's spans with a fresh IndexBuilder and compares them with the stored ones.
// Equal kind and count alone would let a different block of the same length pass.
bool index_tail_matches(const EntryIndex &index, const uint8_t *bytes, size_t size) {
  if (index.blocks.empty()) return false;
  const BlockSpan &last = index.blocks.back();
  BlockHeader b;
  if (!decode_block(bytes, size, &b) || b.kind != BlockKind::records ||
      b.record_count != last.records) {
    return false;
  }
  EntryIndex again;
  IndexBuilder builder(&again);
  builder.block(last.offset, b);
  for (size_t i = 0; i < b.record_count; ++i) {
    PreciseRecord r;
    if (decode_precise_record(bytes + kBlockHeaderSize + i * kPreciseRecordSize, &r)) {
      builder.record(r);
    }
  }
  for (size_t s = 0; s < kSensorCount; ++s) {
    const SensorSpan &a = again.blocks.back().sensors[s];
    const SensorSpan &w = last.sensors[s];
    if (a.min_seq != w.min_seq || a.max_seq != w.max_seq || a.min_us != w.min_us ||
        a.max_us != w.max_us) {
      return false;
    }
  }
  return true;
}

// Both ends are inclusive: a span of 100 to 200 meets a range of 200 to 300. Meeting does not
// promise a match, as the seqs in a span may have gaps.
bool RangeQuery::meets(const SensorSpan &span) const {
  if (span.empty()) return false;
  if (by_time) return span.min_us <= until_us && span.max_us >= since_us;
  return span.min_seq <= to_seq && span.max_seq >= from_seq;
}

bool RangeQuery::takes(const PreciseRecord &r) const {
  // An unknown type gives nullopt, which differs from every sensor, so such a record is refused
  // here too.
  if (sensor_of_precise_type(r.type) != sensor) return false;
  if (by_time) {
    const int64_t us = record_us(r);
    return us >= since_us && us <= until_us;
  }
  return r.seq >= from_seq && r.seq <= to_seq;
}

bool range_parse_seq(const char *text, uint32_t *out) {
  if (text == nullptr) return false;
  const char *end = text + strlen(text);
  // Ten digits hold the largest u32, 4294967295; 4294967296 is as long and falls to the check
  // below. Leading zeros count towards the length.
  if (end - text > 10 || !digits(text, end)) return false;
  const uint64_t v = decimal(text, end);
  if (v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool range_parse_time(const char *text, int64_t *us) {
  if (text == nullptr) return false;
  const char *dot = strchr(text, '.');
  if (dot == nullptr || dot - text > 10 || !digits(text, dot)) return false;
  const char *end = dot + 1 + strlen(dot + 1);
  // Exactly six decimals, because the digits are read as whole microseconds: "12.000345" gives
  // 12000345, while "12.5" would be taken for 5 microseconds.
  if (end - (dot + 1) != 6 || !digits(dot + 1, end)) return false;
  const uint64_t sec = decimal(text, dot);
  if (sec > INT32_MAX) return false;
  *us = static_cast<int64_t>(sec) * 1000000 + static_cast<int64_t>(decimal(dot + 1, end));
  return true;
}

std::optional<RangeQuery> range_parse(const char *sensor, const char *from, const char *to,
                                      const char *since, const char *until) {
  RangeQuery q;
  const auto named = sensor != nullptr ? sensor_of_name(sensor) : std::nullopt;
  if (!named) return std::nullopt;
  q.sensor = *named;
  const bool by_seq = from != nullptr || to != nullptr;
  const bool by_time = since != nullptr || until != nullptr;
  // Equal means both forms or neither. A form with one bound missing gets past this and fails in
  // its parser, which refuses null.
  if (by_seq == by_time) return std::nullopt;
  q.by_time = by_time;
  if (by_seq) {
    if (!range_parse_seq(from, &q.from_seq) || !range_parse_seq(to, &q.to_seq) ||
        q.from_seq > q.to_seq) {
      return std::nullopt;
    }
  } else if (!range_parse_time(since, &q.since_us) || !range_parse_time(until, &q.until_us) ||
             q.since_us > q.until_us) {
    return std::nullopt;
  }
  return q;
}

SensorSpan entry_span(const EntryIndex &index, Sensor sensor) {
  SensorSpan out;
  for (const BlockSpan &block : index.blocks) {
    const SensorSpan &span = block.sensors[sensor_index(sensor)];
    if (span.empty()) continue;
    out.min_seq = std::min(out.min_seq, span.min_seq);
    out.max_seq = std::max(out.max_seq, span.max_seq);
    out.min_us = std::min(out.min_us, span.min_us);
    out.max_us = std::max(out.max_us, span.max_us);
  }
  return out;
}

namespace {

// The records taken so far, and whether blocks from a seq on may still give
// one of the first max.
class Collector {
 public:
  Collector(const RangeQuery &query, size_t max) : query_(query), max_(max) {}

  // Lowest seqs first: once max are held and the next block starts above
  // the highest of them, no block can give a lower one.
  bool full_below(uint32_t min_seq) {
    // A cheap test before sorting. taken_ may still hold duplicates, so the size is tested again
    // after settling: with max 3, the seqs 5, 5, 6 shrink to two and more blocks are needed.
    if (taken_.size() < max_) return false;
    settle(&taken_, max_);
    // With max 2 and seqs 4 and 7 held, a block starting at 6 may still displace the 7; one
    // starting at 8 cannot.
    return taken_.size() >= max_ && min_seq > taken_.back().seq;
  }

  // The blocks of entry that meet the query; false when a read failed.
  bool read_entry(size_t entry, const EntryIndex &index, const ReadAt &read, RangeReply *reply) {
    const size_t s = sensor_index(query_.sensor);
    std::vector<Candidate> candidates;
    for (const BlockSpan &block : index.blocks) {
      if (query_.meets(block.sensors[s])) {
        candidates.push_back({entry, &block, block.sensors[s].min_seq});
      }
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate &a, const Candidate &b) { return a.min_seq < b.min_seq; });
    size_t k = 0;
    while (k < candidates.size() && max_ > 0 && !full_below(candidates[k].min_seq)) {
      // A run of blocks that lie one after the other.
      size_t end = k + 1;
      // The first block is taken whatever its size; the limit only stops further ones from joining
      // the run.
      uint64_t bytes = candidates[k].block->size();
      // Neighbours must follow each other both in seq order and in the file, so a gap, such as a
      // block that does not meet the query, ends the run.
      while (end < candidates.size() &&
             candidates[end].block->offset ==
                 candidates[end - 1].block->offset + candidates[end - 1].block->size() &&
             bytes + candidates[end].block->size() <= kRunMaxBytes) {
        bytes += candidates[end].block->size();
        ++end;
      }
      run_.resize(static_cast<size_t>(bytes));
      reply->bytes_read += bytes;
      if (!read(entry, candidates[k].block->offset, run_.data(), run_.size())) return false;
      size_t at = 0;
      for (size_t i = k; i < end; ++i) {
        take_block(run_.data() + at, run_.size() - at, *candidates[i].block);
        // Steps by the indexed size, not the header just read, so a block that changed does not
        // shift those after it.
        at += static_cast<size_t>(candidates[i].block->size());
      }
      k = end;
    }
    return true;
  }

  std::vector<uint8_t> records() {
    // Blocks read since the last full_below have left taken_ unsorted and perhaps above max.
    settle(&taken_, max_);
    std::vector<uint8_t> out(taken_.size() * kPreciseRecordSize);
    for (size_t i = 0; i < taken_.size(); ++i) {
      memcpy(out.data() + i * kPreciseRecordSize, taken_[i].bytes.data(), kPreciseRecordSize);
    }
    return out;
  }

 private:
  void take_block(const uint8_t *in, size_t size, const BlockSpan &span) {
    BlockHeader b;
    // The card may have changed since it was indexed: only a block that
    // still checks is taken.
    if (!decode_block(in, size, &b) || b.kind != BlockKind::records ||
        b.record_count != span.records) {
      return;
    }
    // The count equals the indexed one that sized the read, so the loop stays within this block's
    // bytes.
    for (size_t r = 0; r < b.record_count; ++r) {
      const uint8_t *at = in + kBlockHeaderSize + r * kPreciseRecordSize;
      PreciseRecord record;
      if (!decode_precise_record(at, &record) || !query_.takes(record)) continue;
      Taken t{record.seq, {}};
      memcpy(t.bytes.data(), at, kPreciseRecordSize);
      taken_.push_back(t);
    }
  }

  // Held by reference: the query must outlive the collector.
  const RangeQuery &query_;
  size_t max_;
  std::vector<Taken> taken_;
  std::vector<uint8_t> run_;
};

}  // namespace

RangeReply range_collect(const std::vector<SensorSpan> &spans, const IndexOf &index_of,
                         const RangeQuery &query, const ReadAt &read, size_t max) {
  RangeReply reply;
  std::vector<size_t> met;
  bool any = false;
  for (size_t e = 0; e < spans.size(); ++e) {
    const SensorSpan &span = spans[e];
    if (span.empty()) continue;
    // The bounds start as kRangeNone, the largest u32, so a plain max would never leave it; the
    // first span found replaces both. Spans outside the range count as well.
    reply.lowest = any ? std::min(reply.lowest, span.min_seq) : span.min_seq;
    reply.highest = any ? std::max(reply.highest, span.max_seq) : span.max_seq;
    any = true;
    if (query.meets(span)) met.push_back(e);
  }
  // In order of lowest seq, so that once one entry cannot add anything, the loop below can stop
  // for all later ones.
  std::stable_sort(met.begin(), met.end(),
                   [&](size_t a, size_t b) { return spans[a].min_seq < spans[b].min_seq; });
  Collector collector(query, max);
  for (size_t e : met) {
    if (collector.full_below(spans[e].min_seq)) break;
    const EntryIndex *index = index_of(e);
    if (index == nullptr) {
      reply.read_failed = true;
      break;
    }
    // An entry being written may have grown since its span was taken.
    const SensorSpan now = entry_span(*index, query.sensor);
    if (!now.empty()) {
      reply.lowest = std::min(reply.lowest, now.min_seq);
      reply.highest = std::max(reply.highest, now.max_seq);
    }
    if (!collector.read_entry(e, *index, read, &reply)) {
      reply.read_failed = true;
      break;
    }
  }
  // After a failed read this still holds what was taken before it, so callers must look at
  // read_failed.
  reply.records = collector.records();
  return reply;
}

RangeReply range_collect(const std::vector<const EntryIndex *> &entries, const RangeQuery &query,
                         const ReadAt &read, size_t max) {
  std::vector<SensorSpan> spans;
  // Each pointer is dereferenced, so none may be null.
  for (const EntryIndex *index : entries) spans.push_back(entry_span(*index, query.sensor));
  return range_collect(
      spans, [&](size_t e) { return entries[e]; }, query, read, max);
}

std::string range_body(const RangeQuery &query, LogState state, const RangeReply &reply) {
  // Zeroed first, so bytes 6, 7 and 20 to 23, which nothing below sets, go out as zeros.
  uint8_t head[kRangeHeaderSize] = {};
  memcpy(head, kRangeMagic, sizeof kRangeMagic);
  head[4] = sensor_row(query.sensor).compact_type;
  head[5] = static_cast<uint8_t>(state);
  put_u32(head + 8, reply.lowest);
  put_u32(head + 12, reply.highest);
  put_u32(head + 16, static_cast<uint32_t>(reply.count()));
  std::string body(reinterpret_cast<const char *>(head), sizeof head);
  // Appended by length, since records may contain zero bytes. Two records give 24 + 2 * 19 = 62
  // bytes.
  body.append(reinterpret_cast<const char *>(reply.records.data()), reply.records.size());
  return body;
}
