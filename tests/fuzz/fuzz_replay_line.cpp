// The simulator's replay parser on any file content, split into lines as the
// simulator splits a replay file. A parsed sample, written back as
// "sec,usec,x,y,z", parses to the same sample.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/devices/sim/replay_line.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

void check_line(std::string_view line) {
  ReplaySample sample{};
  const ReplayParse parsed = parse_replay_line(line, &sample);
  check((parsed.kind == ReplayLine::malformed) == (parsed.error != nullptr));
  if (parsed.kind != ReplayLine::sample) return;
  char text[80];
  const int n = snprintf(text, sizeof text, "%u,%u,%d,%d,%d", sample.sec, sample.usec, sample.x,
                         sample.y, sample.z);
  ReplaySample again{};
  check(parse_replay_line(std::string_view(text, static_cast<size_t>(n)), &again).kind ==
        ReplayLine::sample);
  check(again.sec == sample.sec && again.usec == sample.usec && again.x == sample.x &&
        again.y == sample.y && again.z == sample.z);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view rest(reinterpret_cast<const char *>(data), size);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    check_line(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return 0;
}
