#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "tools/recv/nats/reader.h"

void NatsReplay::take(const NatsDecoded &message, RecordLimit &limit,
                      std::vector<TimedRecord> &released) {
  ++messages_;
  const NatsBatchHeader &h = message.header;
  if (std::find(runs_seen_.begin(), runs_seen_.end(), h.run) == runs_seen_.end()) {
    runs_seen_.push_back(h.run);
    ++runs_;
  }
  auto last = std::find_if(last_.begin(), last_.end(), [&](const Last &l) {
    return l.source == h.source && l.sensor == h.sensor;
  });
  if (last == last_.end()) {
    last_.push_back({h.source, h.sensor, h.run, h.batch});
  } else {
    if (last->run == h.run && h.batch != last->batch + 1) ++batch_gaps_;
    last->run = h.run;
    last->batch = h.batch;
  }

  const size_t colon = h.source.find(':');
  in_addr address{};
  inet_pton(AF_INET, h.source.substr(0, colon).c_str(), &address);
  const uint16_t port =
      colon == std::string::npos ? 0 : static_cast<uint16_t>(std::atoi(h.source.c_str() + colon + 1));
  state_.note_source(source_key(ntohl(address.s_addr), port), [&] { return h.source; });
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
