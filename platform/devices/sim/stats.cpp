/*
 * Builds the counters and clock base as one JSON text in memory, then puts it in place with a
 * single GLib call.
 */
#include "platform/devices/sim/stats.h"

#include <glib.h>

#include <cstdio>

#include "platform/devices/sim/camsim.h"
#include "common/json.h"

namespace camsim {

void write_stats(const std::string &path, const SampleClock &clock,
                 const std::array<StreamStats, kCamsimStreams> &streams) {
  if (path.empty()) return;
  JsonWriter json;
  json.begin_object()
      .integer("clock_zero_monotonic_ns", clock.zero_monotonic_ns())
      .integer("clock_zero_realtime_ns", clock.zero_realtime_ns())
      .integer("clock_start_ns", clock.start_ns())
      .integer("fifo_depth", kCamsimFifoDepth)
      .key("streams")
      .begin_object();
  for (const StreamStats &st : streams) {
    json.key(st.name)
        .begin_object()
        .integer("produced", st.produced)
        .integer("delivered", st.delivered)
        .integer("overruns", st.overruns)
        .end_object();
  }
  // The first end_object closes "streams", the second the outer object; both must come before
  // take.
  const std::string text = json.end_object().end_object().take() + "\n";
  g_autoptr(GError) error = nullptr;
  // The consistent flag makes GLib write a temporary file and rename it over the old one, so a
  // reader finds the old text or the new, not a part.
  if (!g_file_set_contents_full(path.c_str(), text.data(), static_cast<gssize>(text.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0644, &error)) {
    fprintf(stderr, "camsim: cannot write CAMSIM_STATS file: %s\n", error->message);
  }
}

}  // namespace camsim
