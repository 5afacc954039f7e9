/*
 * Puts decoded NATS messages back in order and feeds their records to the receiver's per-source
 * figures. Live messages pass two stages: take() orders batches per source and sensor by batch
 * number, then order() orders precise records by seq; backfilled ones enter at the second. What
 * cannot be placed yet waits in a lane until its gap fills, expires, or a limit forces it out.
 * Each record that leaves ends in count_one(), which updates the figures and appends to
 * `released`.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "tools/recv/nats/reader.h"

namespace {
// A seq this far below the one expected, in a message that names no log, is a
// new run of the camera's (8 s at 8 kHz), not a late record.
constexpr uint64_t kRunRestartDrop = 65536;
}  // namespace

void NatsReplay::take(NatsDecoded message, RecordLimit &limit,
                      std::vector<TimedRecord> &released) {
  ++messages_;
  const NatsBatchHeader &h = message.header;
  if (h.backfilled) {
    // Stored long after the live batches around its gap, and put in its
    // place by its seqs: no batch order to keep.
    order(message, limit, released);
    return;
  }
  // Looked up across all lanes, so a run shared by several sensors counts once.
  if (std::find(runs_seen_.begin(), runs_seen_.end(), h.run) == runs_seen_.end()) {
    runs_seen_.push_back(h.run);
    ++runs_;
  }
  const auto [it, fresh] = lanes_.try_emplace({h.source, h.sensor});
  Lane &lane = it->second;
  if (fresh || h.run != lane.run) {
    // A new run numbers its batches afresh; what the old one left waiting goes first.
    if (!fresh) give_up(lane, limit, released);
    lane.run = h.run;
    // The first batch seen sets the start: joining a run at batch 500 counts no gap for the 499
    // before it.
    lane.next = h.batch;
  }
  if (h.batch < lane.next) {
    ++batch_gaps_;  // one seen already, or given up on: counted as it is
    count(message, limit, released);
    return;
  }
  if (h.batch > lane.next) {
    ++reordered_batches_;
    // Read before the move empties the message. A second copy of a waiting batch is not inserted,
    // so it must not add to held_records_ either.
    const size_t records = message.records.size();
    if (lane.held.emplace(h.batch, std::move(message)).second) held_records_ += records;
    if (lane.held.size() > kMaxHeldBatches) skip_gap(lane, limit, released);
    while (held_records_ > kMaxHeldRecords) {
      Lane *largest = nullptr;
      // Picks the lane with the most waiting batches, not records. Each skip_gap() takes out at
      // least one batch, so the loop ends.
      for (auto &[key, other] : lanes_) {
        if (largest == nullptr || other.held.size() > largest->held.size()) largest = &other;
      }
      skip_gap(*largest, limit, released);
    }
    return;
  } else {
    count(message, limit, released);
    ++lane.next;
  }
  drain(lane, limit, released);
}

// Counts one gap however many batches are missing. With next 5 and 8, 9, 12 waiting, it releases 8
// and 9, leaves next at 10 and keeps 12.
void NatsReplay::skip_gap(Lane &lane, RecordLimit &limit, std::vector<TimedRecord> &released) {
  if (lane.held.empty()) return;
  ++batch_gaps_;
  lane.next = lane.held.begin()->first;
  drain(lane, limit, released);
}

void NatsReplay::drain(Lane &lane, RecordLimit &limit, std::vector<TimedRecord> &released) {
  while (!lane.held.empty() && lane.held.begin()->first <= lane.next) {
    auto first = lane.held.begin();
    held_records_ -= first->second.records.size();
    // count() reads the message inside the map, so the erase has to come after it.
    count(first->second, limit, released);
    lane.next = first->first + 1;
    lane.held.erase(first);
  }
}

void NatsReplay::give_up(Lane &lane, RecordLimit &limit, std::vector<TimedRecord> &released) {
  while (!lane.held.empty()) skip_gap(lane, limit, released);
}

void NatsReplay::flush_batches(RecordLimit &limit, std::vector<TimedRecord> &released) {
  for (auto &[key, lane] : lanes_) give_up(lane, limit, released);
}

void NatsReplay::flush(RecordLimit &limit, std::vector<TimedRecord> &released) {
  // Batches go first: their records may themselves open or fill seq gaps, which the loop below
  // then empties.
  flush_batches(limit, released);
  for (auto &[key, entry] : seq_lanes_) {
    auto &[header, lane] = entry;
    while (!lane.held.empty()) give_up_gap(header, lane, limit, released);
  }
}

void NatsReplay::expire(int64_t now_ns, int64_t wait_ns, RecordLimit &limit,
                        std::vector<TimedRecord> &released) {
  // Also the clock for gaps opened later by order() and drain(); it moves only when expire() is
  // called.
  now_ns_ = now_ns;
  for (auto &[key, entry] : seq_lanes_) {
    auto &[header, lane] = entry;
    // drain() stamps a following gap with now_ns, so with a wait above 0 a lane gives up one gap
    // per call at most.
    while (!lane.held.empty() && lane.gap_since_ns <= now_ns - wait_ns) {
      give_up_gap(header, lane, limit, released);
    }
  }
}

void NatsReplay::count(const NatsDecoded &message, RecordLimit &limit,
                       std::vector<TimedRecord> &released) {
  order(message, limit, released);
}

void NatsReplay::order(const NatsDecoded &message, RecordLimit &limit,
                       std::vector<TimedRecord> &released) {
  auto &[header, lane] = seq_lanes_[{message.header.source, message.header.sensor}];
  header.source = message.header.source;
  header.sensor = message.header.sensor;
  const auto &log = message.header.log_uuid;
  (message.header.backfilled ? backfilled_ : live_) += message.records.size();
  if (log && lane.log && *log != *lane.log) {
    // Another log: another run of the camera, its seqs from the start again.
    while (!lane.held.empty()) give_up_gap(header, lane, limit, released);
    // The reset comes after the held records are released; otherwise seq_held_ would go on
    // counting records that no longer exist.
    lane = SeqLane{};
  }
  if (log) lane.log = log;
  for (const TimedRecord &r : message.records) {
    // Only precise records are ordered by seq; the others pass straight through.
    if (!r.precise) {
      count_one(header, r, limit, released);
      continue;
    }
    // With next at 100000, seq 34463 restarts the lane (99999 is below next), while 34464 is
    // merely late.
    if (lane.started && !log && uint64_t{r.seq} + kRunRestartDrop < lane.next) {
      while (!lane.held.empty()) give_up_gap(header, lane, limit, released);
      lane = SeqLane{};
    }
    if (!lane.started) {
      lane.started = true;
      lane.next = r.seq;
    }
    // Checked before the late test, since a repeated record is usually below next too.
    if (lane.given.contains(r.seq) || lane.held.count(r.seq) != 0) {
      ++duplicates_;
      continue;
    }
    if (r.seq < lane.next) {
      ++late_;  // its gap was given up on
      release(header, lane, r, limit, released);
      continue;
    }
    if (r.seq == lane.next) {
      release(header, lane, r, limit, released);
      drain(header, lane, limit, released);
      continue;
    }
    // Only the first held record starts the wait; later arrivals behind the same gap do not
    // prolong it.
    if (lane.held.empty()) lane.gap_since_ns = now_ns_;
    lane.held.emplace(r.seq, r);
    ++seq_held_;
  }
  while (seq_held_ > kMaxGapRecords) {
    std::pair<NatsBatchHeader, SeqLane> *largest = nullptr;
    for (auto &[key, other] : seq_lanes_) {
      if (largest == nullptr || other.second.held.size() > largest->second.held.size()) {
        largest = &other;
      }
    }
    give_up_gap(largest->first, largest->second, limit, released);
  }
}

void NatsReplay::release(const NatsBatchHeader &header, SeqLane &lane, const TimedRecord &record,
                         RecordLimit &limit, std::vector<TimedRecord> &released) {
  lane.given.add(record.seq, record.seq);
  // A late record leaves next alone. The sum is made in 64 bits, so a 32-bit maximum seq does not
  // wrap it to 0.
  if (record.seq >= lane.next) lane.next = uint64_t{record.seq} + 1;
  count_one(header, record, limit, released);
}

void NatsReplay::drain(const NatsBatchHeader &header, SeqLane &lane, RecordLimit &limit,
                       std::vector<TimedRecord> &released) {
  const bool had_gap = !lane.held.empty();
  while (!lane.held.empty() && lane.held.begin()->first <= lane.next) {
    // A copy, because the erase destroys the map's own record before release() uses it.
    const TimedRecord r = lane.held.begin()->second;
    lane.held.erase(lane.held.begin());
    --seq_held_;
    release(header, lane, r, limit, released);
  }
  if (had_gap && !lane.held.empty()) lane.gap_since_ns = now_ns_;  // the next gap's wait
}

void NatsReplay::give_up_gap(const NatsBatchHeader &header, SeqLane &lane, RecordLimit &limit,
                             std::vector<TimedRecord> &released) {
  if (lane.held.empty()) return;
  lane.next = lane.held.begin()->first;
  drain(header, lane, limit, released);
}

// Counts waiting batches only; records held behind seq gaps are not in it.
size_t NatsReplay::held() const {
  size_t n = 0;
  for (const auto &[key, lane] : lanes_) n += lane.held.size();
  return n;
}

void NatsReplay::count_one(const NatsBatchHeader &h, const TimedRecord &record,
                           RecordLimit &limit, std::vector<TimedRecord> &released) {
  // The parsed key is kept for the last source, so a batch's records do not each parse the same
  // text.
  if (h.source != keyed_source_) {
    const size_t colon = h.source.find(':');
    in_addr address{};
    inet_pton(AF_INET, h.source.substr(0, colon).c_str(), &address);
    const uint16_t port = colon == std::string::npos
                              ? 0
                              : static_cast<uint16_t>(std::atoi(h.source.c_str() + colon + 1));
    keyed_source_ = h.source;
    source_key_ = source_key(ntohl(address.s_addr), port);
  }
  if (!state_.note_source(source_key_, [&] { return h.source; })) {
    state_.admit_candidate();
  }
  SourceState *source = state_.current();
  if (source == nullptr) return;
  const size_t index = sensor_index(h.sensor);
  StreamTimeline &stream = source->timelines[index];
  // Taken only once the source has a place, so records of a source without one use up nothing of
  // the limit.
  if (!limit.take()) return;
  TimedRecord r = record;
  // Points into the source's state: released records are good only while that state lives.
  r.source = &source->figures.name;
  if (r.precise) {
    const int64_t time_us = std::llround(r.t * 1e6);
    // Rounds down for negative times, keeping the microseconds in 0..999999: -0.25 s becomes sec
    // -1 and 750000 us.
    const int64_t sec = time_us >= 0 ? time_us / 1000000 : -((-time_us + 999999) / 1000000);
    stream.sequence.add(r.seq, static_cast<int32_t>(sec),
                        static_cast<int32_t>(time_us - sec * 1000000));
    ++stream.precise_records;
  } else {
    ++stream.compact_records;
  }
  ++state_.taken;
  source->figures.sensors[index].add(r.t, r.arrival_ns);
  source->figures.latest[index] = r;
  released.push_back(r);
}
