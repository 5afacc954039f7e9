#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "tools/recv/nats/reader.h"

void NatsReplay::take(NatsDecoded message, RecordLimit &limit,
                      std::vector<TimedRecord> &released) {
  ++messages_;
  const NatsBatchHeader &h = message.header;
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
    lane.next = h.batch;
  }
  if (h.batch < lane.next) {
    ++batch_gaps_;  // one seen already, or given up on: counted as it is
    count(message, limit, released);
    return;
  }
  if (h.batch > lane.next) {
    ++reordered_batches_;
    const size_t records = message.records.size();
    if (lane.held.emplace(h.batch, std::move(message)).second) held_records_ += records;
    if (lane.held.size() > kMaxHeldBatches) skip_gap(lane, limit, released);
    while (held_records_ > kMaxHeldRecords) {
      Lane *largest = nullptr;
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
    count(first->second, limit, released);
    lane.next = first->first + 1;
    lane.held.erase(first);
  }
}

void NatsReplay::give_up(Lane &lane, RecordLimit &limit, std::vector<TimedRecord> &released) {
  while (!lane.held.empty()) skip_gap(lane, limit, released);
}

void NatsReplay::flush(RecordLimit &limit, std::vector<TimedRecord> &released) {
  for (auto &[key, lane] : lanes_) give_up(lane, limit, released);
}

size_t NatsReplay::held() const {
  size_t n = 0;
  for (const auto &[key, lane] : lanes_) n += lane.held.size();
  return n;
}

void NatsReplay::count(const NatsDecoded &message, RecordLimit &limit,
                       std::vector<TimedRecord> &released) {
  const NatsBatchHeader &h = message.header;
  const size_t colon = h.source.find(':');
  in_addr address{};
  inet_pton(AF_INET, h.source.substr(0, colon).c_str(), &address);
  const uint16_t port =
      colon == std::string::npos ? 0 : static_cast<uint16_t>(std::atoi(h.source.c_str() + colon + 1));
  if (!state_.note_source(source_key(ntohl(address.s_addr), port), [&] { return h.source; })) {
    state_.admit_candidate();
  }
  SourceState *source = state_.current();
  if (source == nullptr) return;
  const size_t index = sensor_index(h.sensor);
  StreamTimeline &stream = source->timelines[index];
  for (const TimedRecord &record : message.records) {
    if (!limit.take()) break;
    TimedRecord r = record;
    r.source = &source->figures.name;
    if (r.precise) {
      const int64_t time_us = std::llround(r.t * 1e6);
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
}
