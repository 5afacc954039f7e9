// brenmar-recv: receives motion datagrams on UDP, shows them live, records
// them as CSV or gcsv, and ends with a summary.
#include <sys/eventfd.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <glib-unix.h>
#include <glib.h>

#include "common/clock.h"
#include "tools/recv/io/report.h"
#include "tools/recv/io/sockets.h"
#include "tools/recv/options.h"
#include "tools/recv/page_recording.h"
#include "tools/recv/receiver.h"

namespace {

constexpr guint kRefreshMs = 250;

gboolean on_notify(gint fd, GIOCondition, gpointer data) {
  Receiver &r = *static_cast<Receiver *>(data);
  uint64_t count = 0;
  if (read(fd, &count, sizeof count) < 0) {
    // Nothing to read: another wakeup took it.
  }
  record_released(r);
  if (r.shared.count_reached.load()) stop(r);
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
    notice_recording_end(r);
  }
  if (r.live) draw_live_view(r);
  return G_SOURCE_CONTINUE;
}

gboolean on_deadline(gpointer data) {
  stop(*static_cast<Receiver *>(data));
  return G_SOURCE_REMOVE;
}

gboolean on_signal(gpointer data) {
  stop(*static_cast<Receiver *>(data));
  return G_SOURCE_CONTINUE;
}

// Sources that ended themselves (the deadline, a failed refresh) are gone already.
void remove_source(guint id) {
  if (id != 0 && g_main_context_find_source_by_id(nullptr, id) != nullptr) g_source_remove(id);
}

int start_web(Receiver &r) {
  r.camera_host = url_ipv4_host(r.options.web.camera_url);
  WebHooks hooks;
  hooks.stats_json = [&r] { return format_summary_json(make_view(r), clock_ns(CLOCK_MONOTONIC)); };
  hooks.live_rates = [&r] {
    std::array<double, kSensorCount> rates{};
    for (size_t i = 0; i < kSensorCount; ++i) rates[i] = r.total_rates[i].rate_hz();
    return rates;
  };
  hooks.record = [&r](RecordRequest request) { return page_record(r, request); };
  hooks.camera_seen = [&r](const std::string &address) { return camera_seen(r, address); };
  WebOptions web = r.options.web;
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

int run(Receiver &r) {
  const Options &o = r.options;
  if (!o.csv_path.empty() || !o.gcsv_path.empty()) {
    RecordingSettings settings = recording_settings(o);
    settings.csv = o.csv_path;
    settings.gcsv = o.gcsv_path;
    r.recordings = std::make_unique<Recordings>();
    std::string error;
    if (!r.recordings->open(settings, error)) {
      // A file named on the command line that exists is never written over.
      const bool taken = r.recordings->name_taken();
      g_printerr("brenmar-recv: %s\n%s", error.c_str(),
                 taken ? "Try 'brenmar-recv --help'.\n" : "");
      return taken ? kExitUsage : kExitFailure;
    }
  }
  std::vector<int> fds;
  if (!open_sockets(o.address, o.port, o.threads != 0 ? o.threads : default_threads(), fds,
                    r.listen_address, r.kernel_drops_at_start)) {
    return kExitFailure;
  }
  for (int fd : fds) {
    r.workers.push_back(std::make_unique<ReceiveWorker>(fd, r.shared, o.clock_base_ns));
  }
  if (!o.web.listen.empty()) {
    if (const int status = start_web(r); status != 0) return status;
  }

  r.live = isatty(STDOUT_FILENO) == 1;
  r.loop = g_main_loop_new(nullptr, FALSE);
  r.started_ns = clock_ns(CLOCK_MONOTONIC);
  r.shared.deliver = r.recordings != nullptr || r.web != nullptr;
  r.shared.print_malformed = !r.live;
  r.shared.notify_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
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
  if (o.duration > 0.0) {
    deadline = g_timeout_add(static_cast<guint>(std::ceil(o.duration * 1000.0)), on_deadline, &r);
  }
  for (const auto &w : r.workers) w->start();
  // Announced once the signals are handled, so a script may start sending and stopping.
  g_printerr("brenmar-recv: listening on %s\n", r.listen_address.c_str());
  if (r.live) draw_live_view(r);

  g_main_loop_run(r.loop);

  for (const auto &w : r.workers) w->stop(r.exit_status == 0);
  const int64_t end = clock_ns(CLOCK_MONOTONIC);
  remove_source(notify);
  remove_source(refresh);
  for (guint id : signals) remove_source(id);
  remove_source(deadline);
  update_kernel_drops(r);
  record_released(r);
  r.web.reset();
  g_main_loop_unref(r.loop);

  // Records still waiting for their time get the best one known now.
  for (const auto &w : r.workers) w->finish(r.released);
  for (const TimedRecord &timed : r.released) {
    if (r.recordings) r.recordings->take(timed);
  }
  if (!end_recordings(r)) r.exit_status = kExitFailure;

  if (r.live) std::fputs(kClearScreen, stdout);
  const ReceiverView view = make_view(r);
  const std::string summary =
      o.json ? format_summary_json(view, end) : format_summary_text(view, end);
  std::fputs(summary.c_str(), stdout);
  std::fflush(stdout);
  for (const auto &w : r.workers) close(w->fd());
  close(r.shared.notify_fd);
  return r.exit_status;
}

}  // namespace

int main(int argc, char **argv) {
  // Messages in the user's language and charset; numbers always with a decimal point.
  std::setlocale(LC_ALL, "");
  std::setlocale(LC_NUMERIC, "C");
  Options options;
  if (const int status = parse_options(argc, argv, options); status != 0) return status;
  signal(SIGPIPE, SIG_IGN);
  Receiver receiver(options);
  return run(receiver);
}
