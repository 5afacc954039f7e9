// The camera log reader on any bytes. The first byte chooses how the rest is
// cut into pieces; whatever the cut, the reader finds the same records, the
// same damage and the same end as when it is given everything at once.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "records/log_format.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

struct Seen : LogReader::Sink {
  std::vector<uint64_t> events;  // records, damage and ends, in order
  void header(const LogHeader &h) override { events.push_back(h.entry_index); }
  void record(const PreciseRecord &r, const BlockHeader &b) override {
    events.push_back(uint64_t{r.seq} << 32 | b.block_index);
  }
  void damaged(uint64_t offset, uint64_t bytes) override {
    check(bytes > 0);
    events.push_back(offset * 31 + bytes);
  }
  void end(const BlockHeader &b, uint64_t records, uint64_t dropped) override {
    events.push_back(b.block_index ^ records ^ dropped);
  }
};

Seen read(const uint8_t *data, size_t size, size_t piece) {
  Seen seen;
  LogReader reader(&seen);
  for (size_t at = 0; at < size; at += piece) {
    reader.feed(data + at, size - at < piece ? size - at : piece);
  }
  reader.finish();
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 97;
  const Seen whole = read(data + 1, size - 1, size);
  const Seen cut = read(data + 1, size - 1, piece);
  check(whole.events == cut.events);
  return 0;
}
