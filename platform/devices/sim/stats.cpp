#include "platform/devices/sim/stats.h"

#include <glib.h>

#include <cstdio>

#include "platform/devices/sim/camsim.h"
#include "platform/devices/sim/camsim_json.h"

namespace camsim {

void write_stats(const std::string &path, const SampleClock &clock,
                 const std::array<StreamStats, kCamsimStreams> &streams) {
  if (path.empty()) return;
  JsonFields fields;
  for (const StreamStats &st : streams) {
    fields.raw(st.name, JsonFields()
                            .number("produced", static_cast<int64_t>(st.produced))
                            .number("delivered", static_cast<int64_t>(st.delivered))
                            .number("overruns", static_cast<int64_t>(st.overruns))
                            .str());
  }
  std::string json = JsonFields()
                         .number("clock_zero_monotonic_ns", clock.zero_monotonic_ns())
                         .number("clock_zero_realtime_ns", clock.zero_realtime_ns())
                         .number("clock_start_ns", clock.start_ns())
                         .number("fifo_depth", kCamsimFifoDepth)
                         .raw("streams", fields.str())
                         .str() +
                     "\n";
  g_autoptr(GError) error = nullptr;
  if (!g_file_set_contents_full(path.c_str(), json.data(), static_cast<gssize>(json.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0644, &error)) {
    fprintf(stderr, "camsim: cannot write CAMSIM_STATS file: %s\n", error->message);
  }
}

}  // namespace camsim
