#include "tools/recv/log_files.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <glib.h>

#include "common/clock.h"
#include "common/json.h"
#include "tools/recv/io/camera_logs.h"
#include "tools/recv/io/recordings.h"
#include "tools/recv/io/report.h"
#include "tools/recv/web/camera_logs_card.h"

namespace {

constexpr size_t kChunk = 64 * 1024;
// A download gets --fetch-timeout plus its length at this rate: a camera on
// a slow link still makes it, one that trickles does not.
constexpr double kDownloadMinBytesPerS = 256.0 * 1024;
// How often, in bytes, a fetch looks at its folder's free space.
constexpr uint64_t kSpaceCheckBytes = 1 << 20;

// Where the log's records came from, for the summary's "log" object.
// given_up: this host stopped reading it (a recording limit).
enum class LogState { whole, cut, transfer_cut, given_up };

const char *state_name(LogState state) {
  switch (state) {
    case LogState::whole: return "whole";
    case LogState::cut: return "cut";
    case LogState::transfer_cut: return "transfer cut";
    case LogState::given_up: return "given up";
  }
  return "";
}

// The files of one log read back: each format's, and for a fetch the log
// itself and the summary.
struct LogPaths {
  std::array<std::string, kSinkFormatCount> formats;
  std::string raw, summary;
};

// One log read into the files and the summary of a run: a recording like a
// live one, under the same limits, its times the camera's wall clock.
class LogRun {
 public:
  // Each log gets its own record limit, so with several fetched logs the count applies to each one
  // separately. The options are kept by reference and must outlive the run.
  LogRun(const Options &o, const std::string &name) : o_(o), name_(name), limit_(o.count) {}

  bool open(const LogPaths &paths, bool new_files_only, std::string *why = nullptr) {
    if (std::all_of(paths.formats.begin(), paths.formats.end(),
                    [](const std::string &p) { return p.empty(); }) &&
        paths.raw.empty()) {
      return true;
    }
    RecordingSettings settings;
    settings.paths = paths.formats;
    settings.raw = paths.raw;
    settings.summary = paths.summary;
    settings.orientation = o_.orientation;
    settings.frame_id = o_.frame_id;
    settings.arrival_times = o_.arrival_times;
    settings.wall_clock_arrivals = true;
    settings.new_files_only = new_files_only;
    settings.max_bytes = o_.record_max_bytes;
    settings.min_free_bytes = o_.record_min_free;
    recordings_ = std::make_unique<Recordings>();
    std::string error;
    if (!recordings_->open(settings, error)) {
      g_printerr("brenmar-recv: %s\n", error.c_str());
      if (why != nullptr) *why = error;
      recordings_.reset();
      return false;
    }
    return true;
  }

  bool binary_on_stdout() const { return recordings_ && recordings_->binary_on_stdout(); }

  // False once the recording ended by itself: reading on writes nothing.
  bool feed(const uint8_t *data, size_t size) {
    if (recordings_) {
      recordings_->take_raw(data, size);
      fed_ += size;
      if (fed_ - checked_ >= kSpaceCheckBytes) {
        checked_ = fed_;
        recordings_->check_space();
      }
    }
    import_.feed(data, size);
    take_released();
    return !recordings_ || recordings_->active();
  }

  // Closes the files, the summary file last; the summary as a live run ends
  // with it, and what was read of the log.
  bool finish(std::string *summary, bool json, bool transfer_cut, std::string *why = nullptr) {
    result_ = import_.finish();
    take_released();
    bool ok = true;
    std::vector<std::string> ended;
    if (recordings_) {
      std::string error;
      if (!recordings_->finish(error)) {
        g_printerr("brenmar-recv: %s\n", error.c_str());
        if (why != nullptr) *why = error;
        ok = false;
      }
      if (!recordings_->ended().empty()) {
        if (recordings_->take_end_notice() && error.empty()) {
          g_printerr("brenmar-recv: %s\n", recordings_->ended().c_str());
        }
        if (why != nullptr) *why = recordings_->ended();
        ended.push_back(recordings_->ended());
        // The log was not read to its end.
        ok = false;
      }
    }
    const LogState state = transfer_cut    ? LogState::transfer_cut
                           : !ended.empty() ? LogState::given_up
                           : result_.whole  ? LogState::whole
                                            : LogState::cut;
    ReceiverView view = view_of(state_);
    view.listen_address = name_;
    view.recordings_ended = ended;
    const int64_t now = clock_ns(CLOCK_MONOTONIC);
    view.started_ns = now;
    if (json) {
      JsonWriter log;
      log.begin_object()
          .string_or_null("uuid", result_.uuid)
          .string_or_null("camera", result_.identity)
          .string("state", state_name(state))
          .integer("records", result_.records)
          .integer("dropped_on_camera", result_.dropped)
          .integer("damaged_blocks", result_.damaged_blocks)
          .integer("damaged_bytes", result_.damaged_bytes)
          .end_object();
      *summary = format_summary_json(view, now);
      const size_t end = summary->rfind('}');
      if (end != std::string::npos) {
        *summary = summary->substr(0, end) + ",\"log\":" + log.take() + summary->substr(end);
      }
    } else {
      *summary = format_summary_text(view, now);
    }
    const char *said = state == LogState::whole   ? "whole"
                       : state == LogState::cut   ? "cut (the recording did not close it)"
                       : state == LogState::given_up ? "given up (not read to its end)"
                                                   : "transfer cut (not all of the log came)";
    g_printerr("brenmar-recv: %s: log %s of %s: %llu records, %llu dropped on the camera, %s%s\n",
               name_.c_str(), result_.uuid.empty() ? "(no header)" : result_.uuid.c_str(),
               result_.identity.empty() ? "an unnamed camera" : result_.identity.c_str(),
               static_cast<unsigned long long>(result_.records),
               static_cast<unsigned long long>(result_.dropped), said,
               result_.damaged_blocks > 0
                   ? (", " + std::to_string(result_.damaged_blocks) + " damaged (2002)").c_str()
                   : "");
    if (recordings_) {
      std::string error;
      if (!recordings_->write_summary(*summary, error)) {
        g_printerr("brenmar-recv: %s\n", error.c_str());
        if (why != nullptr) *why = error;
        ok = false;
      }
    }
    // Not a log at all (no header was read), damage, or not all of it: the run failed.
    return ok && result_.damaged_blocks == 0 && !result_.uuid.empty() &&
           state != LogState::transfer_cut;
  }

 private:
  // The vector is cleared even without recordings, otherwise it would grow with the whole log.
  void take_released() {
    if (recordings_) {
      for (const TimedRecord &timed : released_) recordings_->take(timed);
    }
    released_.clear();
  }

  const Options &o_;
  std::string name_;
  ReceiverState state_;
  RecordLimit limit_;
  std::vector<TimedRecord> released_;
  CameraLogImport import_{state_, limit_, released_};
  std::unique_ptr<Recordings> recordings_;
  LogReadResult result_;
  uint64_t fed_ = 0;
  uint64_t checked_ = 0;
};

int open_file(const Options &o) {
  FILE *f = fopen(o.open_path.c_str(), "rb");
  if (f == nullptr) {
    g_printerr("brenmar-recv: cannot read %s: %s\n", o.open_path.c_str(), g_strerror(errno));
    return kExitFailure;
  }
  LogRun run(o, o.open_path);
  if (!run.open({o.record_paths, "", ""}, false)) {
    fclose(f);
    return kExitFailure;
  }
  std::vector<uint8_t> chunk(kChunk);
  size_t n = 0;
  while ((n = fread(chunk.data(), 1, chunk.size(), f)) > 0 && run.feed(chunk.data(), n)) {
  }
  fclose(f);
  std::string summary;
  const bool ok = run.finish(&summary, o.json, false);
  // After an MCAP on standard output, nothing more goes there.
  fputs(summary.c_str(), run.binary_on_stdout() ? stderr : stdout);
  return ok ? 0 : kExitFailure;
}

// A refusal of logs.cgi: its body names the result code.
void tell_refusal(const std::string &what, int status, const std::string &body) {
  g_printerr("brenmar-recv: %s: HTTP %d %s\n", what.c_str(), status,
             body.empty() ? "" : body.substr(0, 200).c_str());
}

// Fetches one log into dir as <uuid>.blog, .json and a file of each format
// --record-formats names (.csv and .gcsv unless it says otherwise), every one
// a new file (none is written over, through a link or not); false with why
// in words when it could not be had whole (or was damaged). The files are
// made once the camera answers with the log.
bool fetch_one(const Options &o, const std::string &logs_url, const std::string &dir,
               const std::string &uuid, std::vector<std::string> *paths, std::string *why) {
  const std::string base = dir + "/" + uuid;
  LogPaths files{{}, base + ".blog", base + ".json"};
  for (const SinkRow &row : kSinkRows) {
    if (o.record_formats[sink_index(row.format)]) {
      files.formats[sink_index(row.format)] = base + row.extension;
    }
  }
  LogRun run(o, files.raw);
  bool opened = false;
  std::string refusal;
  std::string error;
  HttpLimits limits;
  limits.deadline_s = o.fetch_timeout_s;
  limits.min_bytes_per_s = kDownloadMinBytesPerS;
  HttpReply reply;
  const bool got = http_get(
      with_query(logs_url, "cmd=download&uuid=" + uuid), limits,
      [&](const HttpReply &head) {
        if (head.status != 200) return true;
        // The folder too is made only for a log that comes.
        if (g_mkdir_with_parents(dir.c_str(), 0777) != 0) {
          *why = "cannot make the folder " + dir + ": " + g_strerror(errno);
          g_printerr("brenmar-recv: %s\n", why->c_str());
          return false;
        }
        opened = run.open(files, true, why);
        return opened;
      },
      [&](const uint8_t *data, size_t size) {
        if (reply.status != 200) {
          refusal.append(reinterpret_cast<const char *>(data), size);
          return refusal.size() < 4096;
        }
        return run.feed(data, size);
      },
      reply, error);
  if (reply.status == 200 && !opened) return false;  // the files: said already
  if (reply.status != 200 && reply.status != 0) {
    tell_refusal(uuid, reply.status, refusal);
    const std::string line = refusal.substr(0, std::min(refusal.find('\n'), size_t{200}));
    *why = "the camera refused it: HTTP " + std::to_string(reply.status) +
           (line.empty() ? "" : " " + line);
    return false;
  }
  if (!got) {
    g_printerr("brenmar-recv: %s: %s\n", uuid.c_str(), error.c_str());
    *why = error;
    if (!opened) return false;
  }
  // What came is written all the same, and said not to be all of it.
  std::string summary;
  std::string ended;
  const bool ok = run.finish(&summary, true, !got, &ended);
  if (why->empty()) *why = ended;
  if (!ok && why->empty()) *why = "the log is damaged or holds no header (see the receiver's log)";
  // The gcsv first: what the page's "convert" offers.
  paths->clear();
  for (const SinkFormat format : {SinkFormat::gcsv, SinkFormat::csv}) {
    if (!files.formats[sink_index(format)].empty()) paths->push_back(files.formats[sink_index(format)]);
  }
  for (const SinkRow &row : kSinkRows) {
    const std::string &path = files.formats[sink_index(row.format)];
    if (!path.empty() && row.format != SinkFormat::gcsv && row.format != SinkFormat::csv) {
      paths->push_back(path);
    }
  }
  paths->push_back(files.summary);
  paths->push_back(files.raw);
  return ok && got;
}

int fetch(const Options &o) {
  std::vector<std::string> uuids;
  if (!o.fetch_uuid.empty()) {
    uuids.push_back(o.fetch_uuid);
  } else {
    std::string list;
    std::string error;
    HttpLimits limits;
    limits.deadline_s = o.fetch_timeout_s;
    limits.max_body = kLogsListMax;
    HttpReply reply;
    if (!http_get(
            with_query(o.fetch_url, "cmd=list"), limits, [](const HttpReply &) { return true; },
            [&](const uint8_t *data, size_t size) {
              list.append(reinterpret_cast<const char *>(data), size);
              return true;
            },
            reply, error)) {
      if (reply.too_long) {
        error = "the list is longer than " + std::to_string(kLogsListMax >> 20) + " MiB: given up";
      }
      g_printerr("brenmar-recv: %s\n", error.c_str());
      return kExitFailure;
    }
    if (reply.status != 200) {
      tell_refusal("the list", reply.status, list);
      return kExitFailure;
    }
    if (!o.fetch_all) {
      // The list as the camera gives it.
      fputs(list.c_str(), stdout);
      fputc('\n', stdout);
      return 0;
    }
    uuids = log_list_uuids(list);
  }
  bool ok = true;
  for (const std::string &uuid : uuids) {
    std::vector<std::string> paths;
    std::string why;
    ok = fetch_one(o, o.fetch_url, o.out_dir, uuid, &paths, &why) && ok;
  }
  return ok ? 0 : kExitFailure;
}

}  // namespace

namespace {

struct FetchJob {
  const Options *options;
  std::string logs_url;
  std::string dir;
  std::string uuid;
  std::function<void(const LogFetch &)> done;
  LogFetch result;
};

void fetch_in_thread(GTask *task, gpointer, gpointer data, GCancellable *) {
  auto *job = static_cast<FetchJob *>(data);
  job->result.ok = fetch_one(*job->options, job->logs_url, job->dir, job->uuid,
                             &job->result.paths, &job->result.error);
  g_task_return_boolean(task, TRUE);
}

void fetch_done(GObject *, GAsyncResult *result, gpointer) {
  auto *job = static_cast<FetchJob *>(g_task_get_task_data(G_TASK(result)));
  job->done(job->result);
}

}  // namespace

void fetch_camera_log_async(const Options &options, const std::string &logs_url,
                            const std::string &dir, const std::string &uuid,
                            std::function<void(const LogFetch &)> done) {
  auto *job = new FetchJob{&options, logs_url, dir, uuid, std::move(done), {}};
  GTask *task = g_task_new(nullptr, nullptr, fetch_done, nullptr);
  g_task_set_task_data(task, job, [](gpointer data) { delete static_cast<FetchJob *>(data); });
  g_task_run_in_thread(task, fetch_in_thread);
  g_object_unref(task);
}

int run_camera_logs(const Options &options) {
  return options.open_path.empty() ? fetch(options) : open_file(options);
}
