#include "tools/recv/page_recording.h"

#include <memory>

#include <glib.h>

namespace {

// Says once which cameras a plain-named gcsv left out.
void tell_left_out(const Recordings &recordings) {
  const auto left_out = recordings.gcsv_left_out();
  if (left_out.empty()) return;
  std::string list;
  for (const auto &[source, records] : left_out) {
    list += (list.empty() ? "" : ", ") + source + " (" + std::to_string(records) + " records)";
  }
  g_printerr("brenmar-recv: %s holds %s only; left out: %s (a gcsv name with {source} writes "
             "one per camera)\n",
             joined(recordings.gcsv_paths()).c_str(), recordings.gcsv_source().c_str(),
             list.c_str());
}

}  // namespace

std::string joined(const std::vector<std::string> &names) {
  std::string out;
  for (const std::string &n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

bool end_recordings(Receiver &r) {
  if (!r.recordings) return true;
  std::string error;
  const bool ok = r.recordings->finish(error);
  if (!ok) g_printerr("brenmar-recv: %s\n", error.c_str());
  tell_left_out(*r.recordings);
  return ok;
}

// Recording started and stopped from the page, into --record-dir.
RecordState page_record(Receiver &r, RecordRequest request) {
  RecordState state;
  state.available = !r.options.web.record_dir.empty();
  const auto now = [&] {
    state.active = r.recordings && r.recordings->active();
    state.csv = state.active ? joined(r.recordings->csv_paths()) : "";
    state.gcsv = state.active ? joined(r.recordings->gcsv_paths()) : "";
    if (state.active) {
      state.paths = r.recordings->csv_paths();
      for (const std::string &path : r.recordings->gcsv_paths()) state.paths.push_back(path);
    }
    return state;
  };
  if (!state.available || request == RecordRequest::query) return now();
  if (request == RecordRequest::start) {
    if (r.recordings && r.recordings->active()) {
      state.error = "already recording";
      return now();
    }
    g_autoptr(GDateTime) time = g_date_time_new_now_local();
    g_autofree gchar *stamp = g_date_time_format(time, "%Y%m%d-%H%M%S");
    std::string base = r.options.web.record_dir + "/brenmar-" + stamp;
    for (int n = 2; g_file_test((base + ".csv").c_str(), G_FILE_TEST_EXISTS) ||
                    g_file_test((base + ".gcsv").c_str(), G_FILE_TEST_EXISTS);
         ++n) {
      base = r.options.web.record_dir + "/brenmar-" + stamp + "-" + std::to_string(n);
    }
    // What the threads released so far belongs to no recording.
    record_released(r);
    RecordingSettings settings;
    settings.csv = base + ".csv";
    settings.gcsv = base + ".gcsv";
    settings.arrival_times = r.options.arrival_times;
    settings.orientation = r.options.orientation;
    auto recordings = std::make_unique<Recordings>();
    std::string error;
    if (!recordings->open(settings, error)) {
      // The reason of the failed open, not what closing the other file says.
      std::string closing;
      recordings->finish(closing);
      state.error = error;
      return now();
    }
    r.recordings = std::move(recordings);
    r.page_recording = true;
    return now();
  }
  if (!r.page_recording) {
    state.error = r.recordings && r.recordings->active()
                      ? "the recording named on the command line runs to the end"
                      : "not recording";
    return now();
  }
  record_released(r);
  state.csv = joined(r.recordings->csv_paths());
  state.gcsv = joined(r.recordings->gcsv_paths());
  std::string error;
  const bool written = r.recordings->finish(error);
  r.page_recording = false;
  if (!written) state.error = error;
  state.active = false;
  return state;
}
