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

size_t receiver_take_datagram(ReceiverState &state, const DecodedDatagram &decoded, size_t length,
                              int64_t arrival_ns, uint64_t record_limit) {
  ++state.datagrams;
  if (decoded.fault != DatagramFault::None) {
    ++state.malformed[fault_index(decoded.fault)];
    g_autofree char *text = g_strdup_printf("%zu bytes from %s: %s", length,
                                            state.current_source.c_str(),
                                            datagram_fault_name(decoded.fault));
    state.last_malformed = text;
    return 0;
  }
  size_t taken = 0;
  for (size_t i = 0; i < decoded.count; ++i) {
    if (record_limit != 0 && state.records() >= record_limit) break;
    const MotionValues &record = decoded.records[i];
    const size_t index = sensor_index(sensor_of(record));
    state.sensors[index].add(record.timestamp, arrival_ns);
    state.latest[index] = record;
    ++taken;
  }
  return taken;
}
