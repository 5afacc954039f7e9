#include "tools/recv/log_files.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <glib.h>

#include "common/clock.h"
#include "tools/recv/io/camera_logs.h"
#include "tools/recv/io/recordings.h"
#include "tools/recv/io/report.h"

namespace {

constexpr size_t kChunk = 64 * 1024;

// One log read into the files and the summary of a run.
class LogRun {
 public:
  LogRun(const Options &o, const std::string &name) : o_(o), name_(name), limit_(o.count) {}

  bool open(const std::string &csv, const std::string &gcsv, std::string *why = nullptr) {
    if (csv.empty() && gcsv.empty()) return true;
    RecordingSettings settings;
    settings.csv = csv;
    settings.gcsv = gcsv;
    settings.orientation = o_.orientation;
    recordings_ = std::make_unique<Recordings>();
    std::string error;
    if (!recordings_->open(settings, error)) {
      g_printerr("brenmar-recv: %s\n", error.c_str());
      if (why != nullptr) *why = error;
      return false;
    }
    return true;
  }

  bool feed(const uint8_t *data, size_t size) {
    import_.feed(data, size);
    take_released();
    return true;
  }

  // Closes the files; the summary as a live run ends with it.
  bool finish(std::string *summary, bool json) {
    result_ = import_.finish();
    take_released();
    bool ok = true;
    if (recordings_) {
      std::string error;
      if (!recordings_->finish(error)) {
        g_printerr("brenmar-recv: %s\n", error.c_str());
        ok = false;
      }
    }
    ReceiverView view = view_of(state_);
    view.listen_address = name_;
    const int64_t now = clock_ns(CLOCK_MONOTONIC);
    view.started_ns = now;
    *summary = json ? format_summary_json(view, now) : format_summary_text(view, now);
    g_printerr("brenmar-recv: %s: log %s of %s: %llu records, %llu dropped on the camera, %s%s\n",
               name_.c_str(), result_.uuid.empty() ? "(no header)" : result_.uuid.c_str(),
               result_.identity.empty() ? "an unnamed camera" : result_.identity.c_str(),
               static_cast<unsigned long long>(result_.records),
               static_cast<unsigned long long>(result_.dropped),
               result_.whole ? "whole" : "cut (the recording did not close it)",
               result_.damaged_blocks > 0
                   ? (", " + std::to_string(result_.damaged_blocks) + " damaged (2002)").c_str()
                   : "");
    // Not a log at all (no header was read), or damage: the run failed.
    return ok && result_.damaged_blocks == 0 && !result_.uuid.empty();
  }

 private:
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
};

int open_file(const Options &o) {
  FILE *f = fopen(o.open_path.c_str(), "rb");
  if (f == nullptr) {
    g_printerr("brenmar-recv: cannot read %s: %s\n", o.open_path.c_str(), g_strerror(errno));
    return kExitFailure;
  }
  LogRun run(o, o.open_path);
  if (!run.open(o.csv_path, o.gcsv_path)) {
    fclose(f);
    return kExitFailure;
  }
  std::vector<uint8_t> chunk(kChunk);
  size_t n = 0;
  while ((n = fread(chunk.data(), 1, chunk.size(), f)) > 0) run.feed(chunk.data(), n);
  fclose(f);
  std::string summary;
  const bool ok = run.finish(&summary, o.json);
  fputs(summary.c_str(), stdout);
  return ok ? 0 : kExitFailure;
}

// A refusal of logs.cgi: its body names the result code.
void tell_refusal(const std::string &what, int status, const std::string &body) {
  g_printerr("brenmar-recv: %s: HTTP %d %s\n", what.c_str(), status,
             body.empty() ? "" : body.substr(0, 200).c_str());
}

// Fetches one log into dir as <uuid>.blog, .csv, .gcsv and .json; false
// with why in words when it could not be had (or was damaged).
bool fetch_one(const Options &o, const std::string &logs_url, const std::string &dir,
               const std::string &uuid, std::vector<std::string> *paths, std::string *why) {
  const std::string base = dir + "/" + uuid;
  const std::string log_path = base + ".blog";
  // The CSV and gcsv are never written over: when they are there already,
  // the log beside them is left as it is too.
  LogRun run(o, log_path);
  if (!run.open(base + ".csv", base + ".gcsv", why)) return false;
  FILE *out = fopen(log_path.c_str(), "wb");
  if (out == nullptr) {
    *why = "cannot write " + log_path + ": " + g_strerror(errno);
    g_printerr("brenmar-recv: %s\n", why->c_str());
    std::string ignored;
    run.finish(&ignored, false);
    remove((base + ".csv").c_str());
    remove((base + ".gcsv").c_str());
    return false;
  }
  int status = 0;
  std::string refusal;
  bool write_failed = false;
  std::string error;
  const bool got = http_get(
      with_query(logs_url, "cmd=download&uuid=" + uuid),
      [&](const uint8_t *data, size_t size) {
        if (status != 200) {
          refusal.append(reinterpret_cast<const char *>(data), size);
          return refusal.size() < 4096;
        }
        if (fwrite(data, 1, size, out) != size) write_failed = true;
        return run.feed(data, size);
      },
      &status, error);
  if (fclose(out) != 0) write_failed = true;
  if (!got || status != 200) {
    if (!got) {
      g_printerr("brenmar-recv: %s\n", error.c_str());
      *why = error;
    } else {
      tell_refusal(uuid, status, refusal);
      const std::string line = refusal.substr(0, std::min(refusal.find('\n'), size_t{200}));
      *why = "the camera refused it: HTTP " + std::to_string(status) +
             (line.empty() ? "" : " " + line);
    }
    std::string ignored;
    run.finish(&ignored, false);
    remove(log_path.c_str());
    remove((base + ".csv").c_str());
    remove((base + ".gcsv").c_str());
    return false;
  }
  if (write_failed) {
    *why = "writing " + log_path + " failed";
    g_printerr("brenmar-recv: %s\n", why->c_str());
  }
  std::string summary;
  const bool ok = run.finish(&summary, true);
  if (!ok && why->empty()) *why = "the log is damaged or holds no header (see the receiver's log)";
  const std::string json_path = base + ".json";
  g_autoptr(GError) err = nullptr;
  if (!g_file_set_contents(json_path.c_str(), summary.c_str(), -1, &err)) {
    *why = err->message;
    g_printerr("brenmar-recv: %s\n", err->message);
    return false;
  }
  *paths = {base + ".gcsv", base + ".csv", json_path, log_path};
  return ok && !write_failed;
}

int fetch(const Options &o) {
  std::vector<std::string> uuids;
  if (!o.fetch_uuid.empty()) {
    uuids.push_back(o.fetch_uuid);
  } else {
    int status = 0;
    std::string list;
    std::string error;
    if (!http_get(with_query(o.fetch_url, "cmd=list"),
                  [&](const uint8_t *data, size_t size) {
                    list.append(reinterpret_cast<const char *>(data), size);
                    return true;
                  },
                  &status, error)) {
      g_printerr("brenmar-recv: %s\n", error.c_str());
      return kExitFailure;
    }
    if (status != 200) {
      tell_refusal("the list", status, list);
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
