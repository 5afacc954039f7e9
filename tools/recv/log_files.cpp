/*
 * Turns stored or downloaded camera logs into the same files and summary that a live run produces.
 * Log bytes go through LogRun::feed to the importer, which appends finished records to a shared
 * vector. That vector is emptied into the recordings after each piece and once more at the end. A
 * log from disk is read in chunks, while a fetched one is saved and imported in the same pass. A
 * LogRun covers one log: open comes first, then the feeds, then a single finish.
 */
#include "tools/recv/log_files.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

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
  // Each log gets its own record limit, so with several fetched logs the count applies to each one
  // separately. The options are kept by reference and must outlive the run.
  LogRun(const Options &o, const std::string &name) : o_(o), name_(name), limit_(o.count) {}

  // With neither path given there is no Recordings object and the run yields only the summary; the
  // later steps test the pointer for this.
  bool open(const std::string &csv, const std::string &gcsv) {
    if (csv.empty() && gcsv.empty()) return true;
    RecordingSettings settings;
    settings.csv = csv;
    settings.gcsv = gcsv;
    settings.orientation = o_.orientation;
    recordings_ = std::make_unique<Recordings>();
    std::string error;
    if (!recordings_->open(settings, error)) {
      g_printerr("brenmar-recv: %s\n", error.c_str());
      return false;
    }
    return true;
  }

  // Always true: the download callback returns this value, so the import never cuts short the
  // saving of the raw log.
  bool feed(const uint8_t *data, size_t size) {
    import_.feed(data, size);
    take_released();
    return true;
  }

  // Closes the files; the summary as a live run ends with it.
  bool finish(std::string *summary, bool json) {
    // Finishing the import can release further records, so they are taken over before the
    // recordings are closed.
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
    // Start and end are the same instant, so the summary is given no elapsed time for a log.
    view.started_ns = now;
    *summary = json ? format_summary_json(view, now) : format_summary_text(view, now);
    // A cut log is only reported here; by itself it does not make the run fail.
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
  // Must stay below state_, limit_ and released_: members are initialised in order of declaration,
  // and this one is built from those three.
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

// Leaves UUID.blog, .csv, .gcsv and .json in the output folder. False means that this log failed;
// the reason is already on stderr.
bool fetch_one(const Options &o, const std::string &uuid) {
  const std::string base = o.out_dir + "/" + uuid;
  const std::string log_path = base + ".blog";
  FILE *out = fopen(log_path.c_str(), "wb");
  if (out == nullptr) {
    g_printerr("brenmar-recv: cannot write %s: %s\n", log_path.c_str(), g_strerror(errno));
    return false;
  }
  LogRun run(o, log_path);
  if (!run.open(base + ".csv", base + ".gcsv")) {
    fclose(out);
    return false;
  }
  int status = 0;
  std::string refusal;
  bool write_failed = false;
  std::string error;
  const bool got = http_get(
      with_query(o.fetch_url, "cmd=download&uuid=" + uuid),
      [&](const uint8_t *data, size_t size) {
        // Relies on the status being set before the first piece of the body arrives, since it
        // decides whether the bytes are log data or an error text.
        if (status != 200) {
          refusal.append(reinterpret_cast<const char *>(data), size);
          return refusal.size() < 4096;
        }
        // A failed write is only noted, so the import and its files still get the rest of the log.
        if (fwrite(data, 1, size, out) != size) write_failed = true;
        return run.feed(data, size);
      },
      &status, error);
  // Buffered bytes may reach the disk only here, so a full disk can show up first as a failed
  // close.
  if (fclose(out) != 0) write_failed = true;
  if (!got) {
    g_printerr("brenmar-recv: %s\n", error.c_str());
    return false;
  }
  if (status != 200) {
    tell_refusal(uuid, status, refusal);
    remove(log_path.c_str());
    std::string ignored;
    // Closes the CSV and gcsv files before they are removed; the summary is thrown away.
    run.finish(&ignored, false);
    remove((base + ".csv").c_str());
    remove((base + ".gcsv").c_str());
    return false;
  }
  if (write_failed) g_printerr("brenmar-recv: writing %s failed\n", log_path.c_str());
  std::string summary;
  const bool ok = run.finish(&summary, true);
  const std::string json_path = base + ".json";
  g_autoptr(GError) err = nullptr;
  if (!g_file_set_contents(json_path.c_str(), summary.c_str(), -1, &err)) {
    g_printerr("brenmar-recv: %s\n", err->message);
    return false;
  }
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
  // fetch_one stands before the &&, so one failed log does not keep the others from being fetched.
  for (const std::string &uuid : uuids) ok = fetch_one(o, uuid) && ok;
  return ok ? 0 : kExitFailure;
}

}  // namespace

int run_camera_logs(const Options &options) {
  return options.open_path.empty() ? fetch(options) : open_file(options);
}
