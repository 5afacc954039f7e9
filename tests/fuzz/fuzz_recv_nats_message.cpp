// The reader's decoding of a stream's message, either layout, on any bytes.
//  - A message is taken whole or refused, never in part: what it gives is
//    N records (the header's count), each with finite times and values, a
//    precise one's values those its counts make.
//  - A packed message taken gives records that pack again into a message
//    that reads back to the same records, bit for bit.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/recv/nats/message.h"
#include "tools/recv/nats/packed_message.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

bool same(const TimedRecord &a, const TimedRecord &b) {
  return std::bit_cast<uint64_t>(a.t) == std::bit_cast<uint64_t>(b.t) &&
         a.arrival_ns == b.arrival_ns && a.precise == b.precise && a.seq == b.seq &&
         a.values.type == b.values.type &&
         std::memcmp(&a.values.timestamp, &b.values.timestamp, 4) == 0 &&
         std::memcmp(&a.values.x, &b.values.x, 4) == 0 &&
         std::memcmp(&a.values.y, &b.values.y, 4) == 0 &&
         std::memcmp(&a.values.z, &b.values.z, 4) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::optional<NatsDecoded> m = nats_decode_message(data, size);
  if (!m) return 0;
  const std::optional<NatsHeaderView> view = nats_read_header(data, size);
  check(view && view->count == m->records.size() && !m->records.empty());
  for (const TimedRecord &r : m->records) {
    check(std::isfinite(r.t) && std::isfinite(r.values.timestamp) && std::isfinite(r.values.x) &&
          std::isfinite(r.values.y) && std::isfinite(r.values.z));
    check(r.values.type == sensor_row(m->header.sensor).compact_type);
    check(r.precise || r.seq == 0);
  }
  if (view->layout != NatsLayout::packed) return 0;
  NatsPacker packer;
  std::vector<uint8_t> again;
  check(packer.pack(m->header, m->records, again));
  const std::optional<NatsDecoded> back = nats_decode_message(again.data(), again.size());
  check(back && back->records.size() == m->records.size());
  for (size_t i = 0; i < m->records.size(); ++i) check(same(m->records[i], back->records[i]));
  return 0;
}
