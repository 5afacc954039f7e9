/*
 * Takes decoded datagrams into the running totals and sums them up on request. note_source has to
 * name the sender first, because receiver_take_datagram picks the timelines and words the fault
 * text by current_source. Records pass through a timeline per source and sensor, which may hold
 * them back until their time is known; the released ones are then counted in statistics shared by
 * all sources. receiver_finish flushes the timelines at the end.
 */
#include "tools/recv_state.h"

#include <algorithm>

#include <glib.h>

uint64_t ReceiverState::malformed_total() const {
  uint64_t total = 0;
  for (uint64_t n : malformed) total += n;
  return total;
}

uint64_t ReceiverState::records() const {
  uint64_t total = 0;
  for (const SensorStats &s : sensors) total += s.count();
  return total;
}

void ReceiverState::note_source(const std::string &source) {
  current_source = source;
  if (std::find(sources.begin(), sources.end(), source) != sources.end()) return;
  if (sources.size() < kMaxSourcesKept) {
    sources.push_back(source);
  } else {
    more_sources = true;
  }
}

// The reference points into a std::map, so later insertions leave it valid. With 64 entries
// present, the 65th address gets the shared entry, and so does each new one after it.
SourceTimelines &ReceiverState::current_timelines() {
  auto it = timelines.find(current_source);
  if (it != timelines.end()) return it->second;
  const bool own = timelines.size() < kMaxSourceTimelines;
  return timelines[own ? current_source : std::string()];
}

SensorAccounting ReceiverState::accounting(Sensor sensor) const {
  SensorAccounting a;
  for (const auto &[source, streams] : timelines) {
    const StreamTimeline &s = streams[sensor_index(sensor)];
    a.compact += s.compact_records;
    a.precise += s.precise_records;
    // Skipping streams without precise records leaves the optionals empty for compact-only
    // traffic. Sources that lost 2 and 3 records give 5, whereas the worst correction is a
    // maximum, not a sum.
    if (s.precise_records > 0) {
      a.lost = a.lost.value_or(0) + s.sequence.lost();
      a.reordered = a.reordered.value_or(0) + s.sequence.reordered();
      a.duplicated = a.duplicated.value_or(0) + s.sequence.duplicated();
    }
    if (const auto worst = s.compact.worst_correction_s()) {
      a.worst_correction_s = std::max(a.worst_correction_s.value_or(0.0), *worst);
    }
  }
  return a;
}

namespace {

// Counts the records from `from` on in released.
void count_released(ReceiverState &state, const std::vector<TimedRecord> &released, size_t from) {
  for (size_t i = from; i < released.size(); ++i) {
    const TimedRecord &r = released[i];
    const size_t index = sensor_index(sensor_of(r.values));
    state.sensors[index].add(r.t, r.arrival_ns);
    state.latest[index] = r;
  }
}

}  // namespace

void receiver_finish(ReceiverState &state, std::vector<TimedRecord> &released) {
  // Only records appended after this point are counted, so earlier ones still in the vector are
  // not counted twice.
  const size_t from = released.size();
  for (auto &[source, streams] : state.timelines) {
    for (StreamTimeline &s : streams) s.finish(released);
  }
  count_released(state, released, from);
}

size_t receiver_take_datagram(ReceiverState &state, const DecodedDatagram &decoded, size_t length,
                              int64_t arrival_ns, uint64_t record_limit,
                              std::vector<TimedRecord> &released) {
  ++state.datagrams;
  if (decoded.fault != DatagramFault::None) {
    ++state.malformed[fault_index(decoded.fault)];
    g_autofree char *text = g_strdup_printf("%zu bytes from %s: %s", length,
                                            state.current_source.c_str(),
                                            datagram_fault_name(decoded.fault));
    state.last_malformed = text;
    // Returning here keeps a malformed datagram from creating a timeline entry for its sender.
    return 0;
  }
  const size_t from = released.size();
  SourceTimelines &streams = state.current_timelines();
  size_t taken = 0;
  for (size_t i = 0; i < decoded.count; ++i) {
    // The limit goes by taken because records() lags behind while records wait. With a limit of
    // 100 and 98 taken, a datagram of 5 yields 2.
    if (record_limit != 0 && state.taken >= record_limit) break;
    const MotionValues &record = decoded.records[i];
    StreamTimeline &stream = streams[sensor_index(sensor_of(record))];
    if (decoded.format == RecordFormat::Precise) {
      stream.add_precise(decoded.precise[i], arrival_ns, released);
    } else {
      stream.add_compact(record, arrival_ns, released);
    }
    ++state.taken;
    ++taken;
  }
  count_released(state, released, from);
  return taken;
}
