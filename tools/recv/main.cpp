// brenmar-recv: receives motion datagrams on UDP, shows them live, records
// them as CSV or gcsv, and ends with a summary.
#include <sys/eventfd.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <glib-unix.h>
#include <glib.h>

#include "common/clock.h"
#include "common/glib_numbers.h"
#include "tools/recv/io/report.h"
#include "tools/recv/io/sockets.h"
#include "tools/recv/log_files.h"
#include "tools/recv/metrics.h"
#include "tools/recv/options.h"
#include "tools/recv/page_recording.h"
#include "tools/recv/receiver.h"
#include "tools/recv/service_notify.h"
#include "tools/recv/web/metrics_server.h"

namespace {

// Milliseconds between two runs of on_refresh, so rates, kernel drops, free space and the live
// view are brought up to date four times a second.
constexpr guint kRefreshMs = 250;
// How often the batches bound for NATS are checked for their age.
constexpr guint kNatsTickMs = 10;

// --from-nats: everything stored was read (unless --follow), or --count was reached.
bool read_back_done(const Receiver &r) {
  // Without a NATS reader there is nothing to read back, so a UDP run is never ended through this
  // check.
  if (!r.nats_reader) return false;
  // The limit ends the run even with --follow. Being caught up ends it only without --follow,
  // where no later message is waited for.
  return r.shared.limit.reached() || (!r.options.nats.follow && r.nats_reader->caught_up());
}

// Uses r.nats unchecked, because run() adds this timer only when a publisher was started. Released
// records are handed on first, so the publisher's tick comes after them and judges ages by the
// time of this tick.
gboolean on_nats_tick(gpointer data) {
  Receiver &r = *static_cast<Receiver *>(data);
  record_released(r);
  if (r.backfill) r.backfill->tick();
  r.nats->tick(clock_ns(CLOCK_MONOTONIC));
  return G_SOURCE_CONTINUE;
}

// Builds the text summary's NATS line from one snapshot of the figures, so its numbers belong
// together. The count not acknowledged is what was taken in less what was acknowledged or
// preempted: 1000 in, 990 acknowledged and 4 preempted leave 6. The subtraction is unsigned, so
// both parts must also be counted in records_in.
std::string nats_summary_line(const NatsPublisher &nats, const std::string &stream) {
  const NatsPublishFigures f = nats.figures();
  const NatsBacklogFigures &b = f.backlog;
  // Seconds become milliseconds, so 0.0042 gives "4.2 ms"; a percentile that is not known gives
  // "-". Both branches return heap strings, which lets g_autofree release either one.
  const auto ms = [](const std::optional<double> &s) {
    return s ? g_strdup_printf("%.1f ms", *s * 1e3) : g_strdup("-");
  };
  g_autofree gchar *p50 = ms(f.latency_p50_s);
  g_autofree gchar *p99 = ms(f.latency_p99_s);
  g_autofree gchar *line = g_strdup_printf(
      "nats: %" G_GUINT64_FORMAT " records acknowledged by stream %s, %" G_GUINT64_FORMAT
      " dropped (backlog full), %" G_GUINT64_FORMAT
      " lost (another publisher took their ids), %" G_GUINT64_FORMAT
      " not acknowledged; %" G_GUINT64_FORMAT " retries; arrival to acknowledgement p50 %s, "
      "p99 %s\n",
      b.records_acked, stream.c_str(), b.records_dropped, b.records_preempted,
      b.records_in - b.records_acked - b.records_preempted, b.retries, p50, p99);
  // The std::string returned is built from line before g_autofree releases it.
  return line;
}

// Runs on the main loop when the eventfd is written to. One read takes the whole count and sets it
// back to zero, so several wakeups may be served by a single call, and the code below must not
// count them.
gboolean on_notify(gint fd, GIOCondition, gpointer data) {
  Receiver &r = *static_cast<Receiver *>(data);
  uint64_t count = 0;
  // The read is needed even though its value is unused: the descriptor would otherwise stay
  // readable and the loop would call this again at once, without end. It cannot block, as run()
  // opens the eventfd with EFD_NONBLOCK.
  if (read(fd, &count, sizeof count) < 0) {
    // Nothing to read: another wakeup took it.
  }
  record_released(r);
  // Checked after record_released, so the records that reached the count are handed on before the
  // loop is told to stop.
  if (r.shared.count_reached.load() || read_back_done(r)) stop(r);
  return G_SOURCE_CONTINUE;
}

gboolean on_refresh(gpointer data) {
  Receiver &r = *static_cast<Receiver *>(data);
  ++r.refreshes;
  record_released(r);
  sample_rates(r);
  update_kernel_drops(r);
  if (r.recordings) {
    // A full folder or a failed write ends that recording, never the run.
    r.recordings->check_space();
    // Comes after check_space, so that a recording ended by that check can be noticed in the same
    // refresh.
    notice_recording_end(r);
  }
  // on_notify makes the same check; repeating it here means the end of a read-back is found within
  // about 250 ms even if no wakeup follows it.
  if (read_back_done(r)) stop(r);
  if (r.live) draw_live_view(r);
  return G_SOURCE_CONTINUE;
}

// Fires once. Returning G_SOURCE_REMOVE destroys the source, which is why its id in run() may be
// stale by the time remove_source gets it.
gboolean on_deadline(gpointer data) {
  stop(*static_cast<Receiver *>(data));
  return G_SOURCE_REMOVE;
}

// The source stays installed, so a second Ctrl-C while the loop runs comes here again instead of
// taking the default action, which would kill the process before its summary.
gboolean on_signal(gpointer data) {
  stop(*static_cast<Receiver *>(data));
  return G_SOURCE_CONTINUE;
}

// Sources that ended themselves (the deadline, a failed refresh) are gone already.
void remove_source(guint id) {
  // An id of 0 stands for a source that was never added, such as the deadline without a duration.
  // The lookup comes first because g_source_remove logs a critical message for an id it cannot
  // find.
  if (id != 0 && g_main_context_find_source_by_id(nullptr, id) != nullptr) g_source_remove(id);
}

// Starts the live page and gives it hooks that reach back into the receiver. They hold r by
// reference, so r must outlive the server; run() resets r.web while r is still whole. Returns 0,
// or an exit status after printing the reason.
int start_web(Receiver &r) {
  r.camera_host = url_ipv4_host(r.options.web.camera_url);
  WebHooks hooks;
  // The clock is read at each call, not when the hook is made, so the page gets figures up to the
  // moment it asks.
  hooks.stats_json = [&r] { return summary_json(r, clock_ns(CLOCK_MONOTONIC)); };
  hooks.live_rates = [&r] {
    std::array<double, kSensorCount> rates{};
    for (size_t i = 0; i < kSensorCount; ++i) rates[i] = r.total_rates[i].rate_hz();
    return rates;
  };
  hooks.record = [&r](RecordRequest request) { return page_record(r, request); };
  hooks.metrics = [&r] { return receiver_metrics(r); };
  hooks.camera_seen = [&r](const std::string &address) { return camera_seen(r, address); };
  hooks.fetch_log = [&r](const std::string &logs_url, const std::string &uuid,
                         std::function<void(const PageLogFetch &)> done) {
    // The page's callback is moved into the inner one, since the fetch may end after this hook has
    // returned. Of the result only ok, paths and error are passed on.
    fetch_camera_log_async(r.options, logs_url, r.options.web.record_dir, uuid,
                           [done = std::move(done)](const LogFetch &fetched) {
                             done({fetched.ok, fetched.paths, fetched.error});
                           });
  };
  // A copy, because the listen address is added to it; r.options stays as it was parsed.
  WebOptions web = r.options.web;
  // run() must have set listen_address before this call, from the sockets or from the NATS stream
  // and camera.
  web.datagram_listen = r.listen_address;
  std::string url;
  std::string error;
  r.web = recv_web_start(web, std::move(hooks), url, error);
  if (!r.web) {
    g_printerr("brenmar-recv: %s\n", error.c_str());
    return kExitFailure;
  }
  g_printerr("brenmar-recv: live page on %s\n", url.c_str());
  return 0;
}

// Works like start_web, except that the server is moved into a FoxgloveFeed, which owns it from
// then on. On failure r.foxglove stays null, and null is how the rest of the run tells that there
// is none.
int start_foxglove(Receiver &r) {
  std::string url;
  std::string error;
  FoxgloveServerPtr server = foxglove_start(r.options.foxglove, url, error);
  if (!server) {
    g_printerr("brenmar-recv: %s\n", error.c_str());
    return kExitFailure;
  }
  r.foxglove = std::make_unique<FoxgloveFeed>(std::move(server), r.options.frame_id);
  g_printerr("brenmar-recv: Foxglove on %s\n", url.c_str());
  return 0;
}

// The files named on the command line: opened last, once everything else
// of the run is in place, so that a run that cannot start leaves none.
int open_recordings(Receiver &r) {
  const Options &o = r.options;
  // With every path empty, r.recordings stays null and the run goes on without files.
  if (std::all_of(o.record_paths.begin(), o.record_paths.end(),
                  [](const std::string &p) { return p.empty(); })) {
    return 0;
  }
  RecordingSettings settings = recording_settings(o);
  settings.paths = o.record_paths;
  r.recordings = std::make_unique<Recordings>();
  std::string error;
  if (r.recordings->open(settings, error)) {
    // Binary records on stdout would be spoiled by text, so the summary then goes to stderr.
    r.summary_to_stderr = r.recordings->binary_on_stdout();
    return 0;
  }
  // A file named on the command line that exists is never written over.
  const bool taken = r.recordings->name_taken();
  g_printerr("brenmar-recv: %s\n%s", error.c_str(), taken ? "Try 'brenmar-recv --help'.\n" : "");
  // Dropped only after name_taken was read from it.
  r.recordings.reset();
  // A name already taken is a mistake in the command and gives the usage status; other failures to
  // open give the general one.
  return taken ? kExitUsage : kExitFailure;
}

// Sets up input, publisher, servers and files in turn, giving up at the first that fails, then
// runs the main loop. Afterwards it unwinds in a fixed order: producers stop, leftover records are
// handed on, recordings and NATS finish, and the summary comes last so that it counts all of this.
int run(Receiver &r) {
  const Options &o = r.options;
  // Wakes the main loop from elsewhere: the NATS reader is given the descriptor, and the workers
  // reach it through r.shared.
  r.shared.notify_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (o.nats.read) {
    std::string error;
    r.replay = std::make_unique<NatsReplay>(o.clock_base_ns);
    r.nats_reader = NatsReader::start(o.nats.reader, r.shared.notify_fd, error);
    if (!r.nats_reader) {
      g_printerr("brenmar-recv: %s\n", error.c_str());
      return kExitFailure;
    }
    r.listen_address = o.nats.reader.stream + " " + o.nats.reader.camera;
  } else {
    std::vector<int> fds;
    // A thread count of 0 asks for default_threads(). Each socket opened gets one worker below.
    if (!open_sockets(o.address, o.port, o.threads != 0 ? o.threads : default_threads(), fds,
                      r.listen_address, r.kernel_drops_at_start)) {
      return kExitFailure;
    }
    for (int fd : fds) {
      r.workers.push_back(std::make_unique<ReceiveWorker>(fd, r.shared, o.clock_base_ns));
    }
  }
  if (o.nats.publish) {
    std::string error;
    // g_random_int gives 32 bits, so two draws make up the 64-bit id.
    const uint64_t run_id = (uint64_t{g_random_int()} << 32) | g_random_int();
    r.nats = NatsPublisher::start(o.nats.publisher, run_id, error);
    if (!r.nats) {
      g_printerr("brenmar-recv: %s\n", error.c_str());
      return kExitFailure;
    }
    // Backfill is given the publisher, so it exists only when records are published, and it is
    // stopped before the publisher finishes.
    if (o.backfill) r.backfill = std::make_unique<Backfill>(o, *r.nats);
  }
  if (!o.web.listen.empty()) {
    if (const int status = start_web(r); status != 0) return status;
  }
  if (!o.foxglove.listen.empty()) {
    if (const int status = start_foxglove(r); status != 0) return status;
  }
  MetricsServerPtr metrics;
  if (!o.metrics_listen.empty()) {
    std::string url;
    std::string error;
    metrics = metrics_server_start(o.metrics_listen, [&r] { return receiver_metrics(r); }, url,
                                   error);
    if (!metrics) {
      g_printerr("brenmar-recv: %s\n", error.c_str());
      return kExitFailure;
    }
    g_printerr("brenmar-recv: metrics on %s\n", url.c_str());
  }
  if (const int status = open_recordings(r); status != 0) return status;

  r.live = isatty(STDOUT_FILENO) == 1;
  r.loop = g_main_loop_new(nullptr, FALSE);
  r.started_ns = clock_ns(CLOCK_MONOTONIC);
  // Set, like print_malformed, before any worker starts, so the threads find settings that no
  // longer change here. It is true when at least one consumer of records exists.
  r.shared.deliver =
      r.recordings != nullptr || r.web != nullptr || r.nats != nullptr || r.foxglove != nullptr;
  r.shared.print_malformed = !r.live;
  for (const auto &w : r.workers) {
    w->state().listen_address = r.listen_address;
    w->state().started_ns = r.started_ns;
  }

  const guint notify = g_unix_fd_add(r.shared.notify_fd, G_IO_IN, on_notify, &r);
  const guint refresh = g_timeout_add(kRefreshMs, on_refresh, &r);
  const guint signals[] = {
      g_unix_signal_add(SIGINT, on_signal, &r),
      g_unix_signal_add(SIGTERM, on_signal, &r),
      g_unix_signal_add(SIGHUP, on_signal, &r),
  };
  guint deadline = 0;
  // A duration of 0 means no deadline. Rounding up keeps a tiny one from becoming a zero timeout:
  // 0.0004 s is 0.4 ms and becomes 1 ms, while 2.5 s is 2500 ms.
  if (o.duration > 0.0) {
    deadline = g_timeout_add(static_cast<guint>(std::ceil(o.duration * 1000.0)), on_deadline, &r);
  }
  const guint nats_tick = r.nats ? g_timeout_add(kNatsTickMs, on_nats_tick, &r) : 0;
  // Started only now, when the wakeup source, the shared settings and each worker's state are in
  // place.
  for (const auto &w : r.workers) w->start();
  // Announced once the signals are handled, so a script may start sending and stopping.
  if (r.nats_reader) {
    g_printerr("brenmar-recv: reading %s from NATS\n", r.listen_address.c_str());
  } else {
    g_printerr("brenmar-recv: listening on %s\n", r.listen_address.c_str());
  }
  // Draws the first view at once instead of after the first refresh period.
  if (r.live) draw_live_view(r);
  ServiceNotifier service([&r] { return service_status_text(make_view(r)); });
  service.ready();

  g_main_loop_run(r.loop);
  service.stopping();

  for (const auto &w : r.workers) w->stop(r.exit_status == 0);
  // Taken once, before the draining below, so the time spent waiting for NATS does not count as
  // part of the run in the summary.
  const int64_t end = clock_ns(CLOCK_MONOTONIC);
  remove_source(notify);
  remove_source(refresh);
  for (guint id : signals) remove_source(id);
  remove_source(deadline);
  remove_source(nats_tick);
  // A last reading while the sockets are still open; they are closed at the very end.
  update_kernel_drops(r);
  record_released(r);
  r.web.reset();
  // Copied out first, because the feed that holds the figures is destroyed on the next line.
  if (r.foxglove) r.foxglove_final = r.foxglove->figures();
  r.foxglove.reset();
  metrics.reset();
  g_main_loop_unref(r.loop);

  // Records still waiting for their time get the best one known now.
  for (const auto &w : r.workers) w->finish(r.released);
  // A run has either workers or a replay, so only one of them adds to r.released here.
  if (r.replay) r.replay->flush(r.shared.limit, r.released);
  // The live page and Foxglove are already gone, so these last records go only to the recordings
  // and to NATS.
  for (const TimedRecord &timed : r.released) {
    if (r.recordings) r.recordings->take(timed);
    if (r.nats) r.nats->take(timed, end);
  }
  if (!end_recordings(r)) r.exit_status = kExitFailure;
  // The reader ends before the summary, so that nothing more comes in.
  if (r.nats_reader) {
    // Kept in r because the reader is destroyed before the summary is made.
    r.read_malformed = r.nats_reader->malformed();
    if (const std::string error = r.nats_reader->error(); !error.empty()) {
      g_printerr("brenmar-recv: %s\n", error.c_str());
      r.exit_status = kExitFailure;
    }
    // Nothing read is no answer: a wrong camera, stream or --since looks the same.
    if (r.replay->state().taken == 0 && r.exit_status == 0) {
      g_printerr("brenmar-recv: no records of %s in stream %s%s\n",
                 o.nats.reader.camera.c_str(), o.nats.reader.stream.c_str(),
                 o.nats.reader.since_unix_ns ? " since the time given" : "");
      r.exit_status = kExitFailure;
    }
  }
  r.nats_reader.reset();
  // No more reads of the cameras; what was read is still handed over.
  if (r.backfill) r.backfill->stop();
  if (r.nats && !r.nats->finish(o.nats.linger_ms)) {
    const NatsBacklogFigures b = r.nats->figures().backlog;
    g_printerr("brenmar-recv: the NATS stream did not acknowledge %" G_GUINT64_FORMAT
               " records within %" G_GINT64_FORMAT " s\n",
               b.records_in - b.records_acked - b.records_preempted, static_cast<gint64>(o.nats.linger_ms / 1000));
  }

  if (r.live) std::fputs(kClearScreen, stdout);
  std::string summary = o.json ? summary_json(r, end) : format_summary_text(make_view(r), end);
  // The extra lines are plain text and are added only without --json, so the JSON output stays a
  // single document.
  if (!o.json && r.nats) summary += nats_summary_line(*r.nats, o.nats.publisher.stream);
  if (!o.json && r.backfill) summary += r.backfill->summary_lines();
  if (!o.json && r.replay) {
    g_autofree gchar *line = g_strdup_printf(
        "nats: %" G_GUINT64_FORMAT " messages read, %" G_GUINT64_FORMAT " records live and %"
        G_GUINT64_FORMAT " backfilled, %" G_GUINT64_FORMAT " duplicates dropped, %"
        G_GUINT64_FORMAT " late, %" G_GUINT64_FORMAT " batch gaps\n",
        r.replay->messages(), r.replay->live(), r.replay->backfilled(), r.replay->duplicates(),
        r.replay->late(), r.replay->batch_gaps());
    summary += line;
  }
  FILE *summary_to = r.summary_to_stderr ? stderr : stdout;
  std::fputs(summary.c_str(), summary_to);
  std::fflush(summary_to);
  // Closed last, when the workers are stopped and the reader, which held the eventfd, is gone.
  for (const auto &w : r.workers) close(w->fd());
  close(r.shared.notify_fd);
  return r.exit_status;
}

}  // namespace

int main(int argc, char **argv) {
  // Messages in the user's language and charset; numbers always with a decimal point.
  std::setlocale(LC_ALL, "");
  // Must follow the LC_ALL call, which sets LC_NUMERIC too and would undo it.
  std::setlocale(LC_NUMERIC, "C");
  glib_number_parsers_ready();  // before the first thread (NATS, backfill, the workers)
  Options options;
  if (const int status = parse_options(argc, argv, options); status != 0) return status;
  // Writing to a pipe or connection closed at the other end then fails with an error instead of
  // killing the process.
  signal(SIGPIPE, SIG_IGN);
  // Work on logs ends here, before a Receiver exists, so it opens no sockets and starts no
  // servers.
  if (!options.open_path.empty() || !options.fetch_url.empty()) return run_camera_logs(options);
  Receiver receiver(options);
  return run(receiver);
}
