// The CAMSIM_STATS file: per-stream counters and the sample clock's base.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/devices/sim/camsim_settings.h"
#include "platform/devices/sim/sample_clock.h"

namespace camsim {

struct StreamStats {
  const char *name;
  uint64_t produced;
  uint64_t delivered;
  uint64_t overruns;
};

// Replaces the file at path whole (empty path: no file); a failure is
// reported on standard error.
void write_stats(const std::string &path, const SampleClock &clock,
                 const std::array<StreamStats, kCamsimStreams> &streams);

}  // namespace camsim
