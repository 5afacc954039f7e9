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

// Each format's files, and all of them for the downloads.
void take_paths(const Recordings &recordings, RecordState &state) {
  state.paths.clear();
  state.files.clear();
  for (const SinkRow &row : kSinkRows) {
    const std::vector<std::string> paths = recordings.paths(row.format);
    state.files.emplace_back(row.name, joined(paths));
    state.paths.insert(state.paths.end(), paths.begin(), paths.end());
  }
}

}  // namespace

std::string joined(const std::vector<std::string> &names) {
  std::string out;
  for (const std::string &n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

RecordingSettings recording_settings(const Options &options) {
  RecordingSettings settings;
  settings.arrival_times = options.arrival_times;
  settings.orientation = options.orientation;
  settings.frame_id = options.frame_id;
  settings.max_bytes = options.record_max_bytes;
  settings.min_free_bytes = options.record_min_free;
  return settings;
}

void notice_recording_end(Receiver &r) {
  if (!r.recordings || !r.recordings->take_end_notice()) return;
  g_printerr("brenmar-recv: %s\n", r.recordings->ended().c_str());
  r.recordings_ended.push_back(r.recordings->ended());
  if (r.page_recording) {
    // The page may start the next one; its state tells why this one ended.
    r.page_recording = false;
  } else if (r.recordings->lost()) {
    r.recording_lost = true;
  }
}

bool end_recordings(Receiver &r) {
  if (!r.recordings) return !r.recording_lost;
  notice_recording_end(r);
  bool ok = true;
  if (r.recordings->active()) {
    std::string error;
    ok = r.recordings->finish(error);
    // The last rows may meet the size cap or a failed write: told as an end.
    if (!ok && r.recordings->ended().empty()) g_printerr("brenmar-recv: %s\n", error.c_str());
    notice_recording_end(r);
  }
  tell_left_out(*r.recordings);
  return ok && !r.recording_lost;
}

// Recording started and stopped from the page, into --record-dir.
RecordState page_record(Receiver &r, RecordRequest request) {
  // A recording that ended since the last refresh is told as the page's or not.
  notice_recording_end(r);
  RecordState state;
  state.available = !r.options.web.record_dir.empty();
  for (const SinkRow &row : kSinkRows) state.files.emplace_back(row.name, "");
  const auto now = [&] {
    state.active = r.recordings && r.recordings->active();
    // A recording that ended by itself keeps its files and why, until the next.
    const bool ended = r.recordings && !state.active && !r.recordings->ended().empty();
    if (state.active || ended) take_paths(*r.recordings, state);
    if (ended && state.error.empty()) state.error = r.recordings->ended();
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
    const std::string base = r.options.web.record_dir + "/brenmar-" + stamp;
    // What the threads released so far belongs to no recording.
    record_released(r);
    RecordingSettings settings = recording_settings(r.options);
    // A taken name (another recording of the same second, or anything
    // planted there) gets the next free number, the same for both files.
    for (const SinkRow &row : kSinkRows) {
      if (r.options.record_formats[sink_index(row.format)]) {
        settings.path(row.format) = base + row.extension;
      }
    }
    settings.number_taken_names = true;
    auto recordings = std::make_unique<Recordings>();
    std::string error;
    if (!recordings->open(settings, error)) {
      state.error = error;
      state.active = r.recordings && r.recordings->active();
      return state;
    }
    r.recordings = std::move(recordings);
    r.page_recording = true;
    return now();
  }
  if (!r.page_recording) {
    // One that ended by itself answers with why (now() fills it in).
    if (r.recordings && !r.recordings->active() && !r.recordings->ended().empty()) return now();
    state.error = r.recordings && r.recordings->active()
                      ? "the recording named on the command line runs to the end"
                      : "not recording";
    return now();
  }
  record_released(r);
  take_paths(*r.recordings, state);
  std::string error;
  const bool written = r.recordings->finish(error);
  r.page_recording = false;
  if (!written) state.error = error;
  state.active = false;
  return state;
}
