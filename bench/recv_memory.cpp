// What hostile sources can make the receiver hold: each source sends one
// precise record per sensor (its sequence window), then compact records
// whose float time changes once and then never again, so that the records
// after the change wait for the next one, which never comes. Prints the heap the sources took, as JSON, from glibc's
// allocator figures.
#include <malloc.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "records/motion_record.h"
#include "tools/recv/core/datagram.h"
#include "tools/recv/core/sources.h"

namespace {

size_t heap_in_use() { return mallinfo2().uordblks; }

void take(ReceiverState &state, const uint8_t *data, size_t length, int64_t arrival_ns,
          RecordLimit &limit, std::vector<TimedRecord> &released) {
  const DecodedDatagram decoded = classify_datagram(data, length);
  receiver_take_datagram(state, decoded, length, arrival_ns, limit, released);
  released.clear();
}

}  // namespace

int main(int argc, char **argv) {
  const size_t sources = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : kDefaultMaxSources;
  const size_t per_source = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10000;
  ReceiverState state;
  RecordLimit limit;
  std::vector<TimedRecord> released;
  released.reserve(2 * per_source + 16);
  const size_t before = heap_in_use();
  size_t peak = before;
  size_t most_held = 0;
  for (size_t s = 0; s < sources; ++s) {
    const auto address = static_cast<uint32_t>(0xC6120000u + s);  // 198.18.x.y
    state.note_source(source_key(address, 5000), [s] { return "198.18.0." + std::to_string(s); });
    uint8_t precise[2 * kPreciseRecordSize];
    encode_precise_record(kPreciseGyroRecordType, 7, 2592000, 0, 1, 2, 3, precise);
    encode_precise_record(kPreciseAccelRecordType, 7, 2592000, 0, 1, 2, 3,
                          precise + kPreciseRecordSize);
    take(state, precise, sizeof precise, 0, limit, released);
    uint8_t compact[2 * kMotionRecordSize];
    for (size_t i = 0; i < per_source; ++i) {
      // 1.7e9 s, then one float step (128 s) on.
      const int32_t sec = i == 0 ? 1700000000 : 1700000128;
      encode_gyro_record(sec, 0, 1, 2, 3, compact);
      encode_accel_record(sec, 0, 1, 2, 3, compact + kMotionRecordSize);
      take(state, compact, sizeof compact, static_cast<int64_t>(i) * 125000, limit, released);
    }
    for (const StreamTimeline &t : state.sources.back().timelines) {
      if (t.compact.held() > most_held) most_held = t.compact.held();
    }
    const size_t now = heap_in_use();
    if (now > peak) peak = now;
  }
  const size_t after = heap_in_use();
  std::printf("{\"sources\":%zu,\"records_per_sensor\":%zu,\"heap_bytes\":%zu,"
              "\"peak_heap_bytes\":%zu,\"per_source_bytes\":%zu,\"most_held\":%zu}\n",
              sources, per_source, after - before, peak - before,
              sources ? (after - before) / sources : 0, most_held);
  return 0;
}
