// brenmar-recv: receives motion datagrams on UDP, shows them live, records
// them as CSV or gcsv, and ends with a summary.
#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <clocale>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <glib-unix.h>
#include <glib.h>

#include "tools/recv_datagram.h"
#include "common/clock.h"
#include "tools/recv_format.h"
#include "tools/recv_record.h"
#include "tools/recv_report.h"
#include "tools/recv_state.h"
#include "tools/recv_web.h"
#include "tools/recv_worker.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kDefaultPort = 5000;
constexpr guint kRefreshMs = 250;
// 8 << 20 is 8388608 bytes, asked for on each socket, so more threads also mean more room in
// total.
constexpr int kReceiveBuffer = 8 << 20;
constexpr int64_t kNsPerSecond = 1000000000;
// Receive threads without --threads: one per core, up to this many.
constexpr size_t kDefaultThreadsMax = 8;
constexpr size_t kThreadsMax = 256;

// Filled once by parse_options() and then copied into Receiver. Empty strings and zeros mean that
// something was not asked for, which is why the parser refuses an empty file name or a count of 0
// instead of storing it.
struct Options {
  int port = kDefaultPort;
  std::string address = "0.0.0.0";
  std::string csv_path;
  std::string gcsv_path;
  std::string orientation = "XYZ";
  std::string footer;     // shown beneath the live view
  uint64_t count = 0;     // 0: no limit
  double duration = 0.0;  // 0: no limit
  bool json = false;
  bool arrival_times = false;
  std::optional<int64_t> clock_base_ns;
  size_t threads = 0;  // 0: one per core, up to kDefaultThreadsMax
  size_t max_sources = kDefaultMaxSources;
  WebOptions web;  // web.listen empty: no page
};

// All state of one run; the main loop's callbacks reach it through their data pointer. The workers
// are handed shared when they are made, so shared is declared before them and is destroyed after
// them.
struct Receiver {
  explicit Receiver(const Options &o) : options(o), shared(o.count, o.max_sources) {}

  Options options;
  ReceiveShared shared;
  std::vector<std::unique_ptr<ReceiveWorker>> workers;
  std::string listen_address;
  int64_t started_ns = 0;
  GMainLoop *loop = nullptr;
  bool live = false;
  bool stopping = false;
  int exit_status = 0;
  std::unique_ptr<Recordings> recordings;
  // Working list of record_released(), which leaves it empty; as a member it keeps its memory from
  // one round to the next.
  std::vector<TimedRecord> released;
  RecvWebPtr web;
  std::string plotted_source;   // the page plots the first camera whose record came
  bool page_recording = false;  // the recordings were started from the page
  uint64_t refreshes = 0;
  uint64_t kernel_drops = 0;
  // Rates over the last second, per source (by key) and of all together.
  std::map<uint64_t, std::array<RateMeter, kSensorCount>> source_rates;
  std::array<RateMeter, kSensorCount> total_rates{};
};


int usage_error(const char *message) {
  g_printerr("brenmar-recv: %s\nTry 'brenmar-recv --help'.\n", message);
  return kExitUsage;
}

// Returns 0 with options filled, or the exit status (2 for bad usage).
int parse_options(int argc, char **argv, Options &options) {
  // GLib writes the parsed values into these locals, and they are copied into options only after
  // their checks. A string that stays null was not given, so the default in options holds; the
  // g_autofree ones are freed on every return.
  gint port = kDefaultPort;
  g_autofree gchar *address = nullptr;
  g_autofree gchar *csv = nullptr;
  g_autofree gchar *gcsv = nullptr;
  g_autofree gchar *orientation = nullptr;
  g_autofree gchar *count = nullptr;
  g_autofree gchar *clock_base = nullptr;
  g_autofree gchar *duration = nullptr;
  g_autofree gchar *footer = nullptr;
  gboolean json = FALSE;
  gboolean arrival_times = FALSE;
  g_autofree gchar *web = nullptr;
  g_autofree gchar *camera = nullptr;
  g_autofree gchar *record_dir = nullptr;
  g_autofree gchar *threads = nullptr;
  g_autofree gchar *max_sources = nullptr;
  const GOptionEntry entries[] = {
      {"port", 'p', 0, G_OPTION_ARG_INT, &port, "UDP port to listen on (default 5000; 0: any free)",
       "PORT"},
      {"address", 'a', 0, G_OPTION_ARG_STRING, &address,
       "IPv4 address to listen on (default 0.0.0.0)", "ADDRESS"},
      {"csv", 0, 0, G_OPTION_ARG_FILENAME, &csv,
       "Record every motion record as CSV ({source} in FILE: a file per camera)", "FILE"},
      {"gcsv", 0, 0, G_OPTION_ARG_FILENAME, &gcsv,
       "Record a gyroflow IMU log (gcsv 1.3) of the first camera ({source}: one per camera)",
       "FILE"},
      {"orientation", 0, 0, G_OPTION_ARG_STRING, &orientation,
       "Axis orientation written to the gcsv log (default XYZ)", "AXES"},
      {"count", 'n', 0, G_OPTION_ARG_STRING, &count, "Stop after N motion records", "N"},
      {"duration", 'd', 0, G_OPTION_ARG_STRING, &duration, "Stop after S seconds", "S"},
      {"json", 0, 0, G_OPTION_ARG_NONE, &json, "Print the summary as one JSON object", nullptr},
      {"footer", 0, 0, G_OPTION_ARG_STRING, &footer, "Text shown beneath the live view", "TEXT"},
      {"arrival-times", 0, 0, G_OPTION_ARG_NONE, &arrival_times,
       "Add each datagram's CLOCK_MONOTONIC arrival time (ns) to the CSV", nullptr},
      {"clock-base", 0, 0, G_OPTION_ARG_STRING, &clock_base,
       "CLOCK_MONOTONIC ns of the sender's timestamp zero: report latency", "NS"},
      {"web", 0, 0, G_OPTION_ARG_STRING, &web,
       "Serve the live page on ADDRESS:PORT (PORT alone: 127.0.0.1)", "ADDRESS:PORT"},
      {"camera", 0, 0, G_OPTION_ARG_STRING, &camera,
       "The camera's control.cgi URL: the page's controls are relayed there", "URL"},
      {"record-dir", 0, 0, G_OPTION_ARG_FILENAME, &record_dir,
       "Folder for CSV and gcsv recordings started from the page", "DIR"},
      {"threads", 0, 0, G_OPTION_ARG_STRING, &threads,
       "Receive threads, each on a socket of its own (default: one per core, up to 8)", "N"},
      {"max-sources", 0, 0, G_OPTION_ARG_STRING, &max_sources,
       "Cameras kept with figures of their own (default 1024); further ones are counted",
       "N"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  g_autoptr(GOptionContext) context = g_option_context_new("- receive brenmar motion datagrams");
  g_option_context_set_summary(
      context,
      "Listens for the motion datagrams of brenmar (compact: 17 or 34 bytes of gyroscope\n"
      "'G' and accelerometer 'A' records; precise: 19 or 38 bytes), shows them live when\n"
      "standard output is a terminal, records them, and prints a summary when it ends\n"
      "(--count, --duration, Ctrl-C). Each record gets the best time known: exact for\n"
      "precise records, reconstructed per source from the float32 times of compact ones.\n"
      "Every camera (sending ADDRESS:PORT) has figures, and may have files, of its own.");
  g_option_context_add_main_entries(context, entries, nullptr);
  g_autoptr(GError) error = nullptr;
  // The parse takes the options it knows out of argv, so whatever is left after the program name
  // is a stray argument. With --help GLib prints the text and ends the process here.
  if (!g_option_context_parse(context, &argc, &argv, &error)) return usage_error(error->message);
  if (argc > 1) {
    g_autofree gchar *message = g_strdup_printf("unexpected argument '%s'", argv[1]);
    return usage_error(message);
  }

  if (port < 0 || port > 65535) return usage_error("--port must be 0..65535");
  options.port = port;
  if (address != nullptr) {
    in_addr parsed{};
    // Takes dotted IPv4 only, no host names. open_sockets() converts the same string again without
    // looking at the result, so it relies on this check.
    if (inet_pton(AF_INET, address, &parsed) != 1) {
      return usage_error("--address must be an IPv4 address such as 127.0.0.1");
    }
    options.address = address;
  }
  if (csv != nullptr) {
    if (*csv == '\0') return usage_error("--csv needs a file name");
    options.csv_path = csv;
  }
  if (gcsv != nullptr) {
    if (*gcsv == '\0') return usage_error("--gcsv needs a file name");
    options.gcsv_path = gcsv;
  }
  if (orientation != nullptr) {
    if (!valid_gcsv_orientation(orientation)) {
      return usage_error("--orientation must name x, y and z once each, such as XYZ or yXz");
    }
    options.orientation = orientation;
  }
  if (count != nullptr) {
    guint64 n = 0;
    // Read as text because the count needs the full unsigned 64 bits and a lower bound. The call
    // refuses signs, trailing characters and values out of range.
    if (!g_ascii_string_to_unsigned(count, 10, 1, G_MAXUINT64, &n, nullptr)) {
      return usage_error("--count must be a whole number of at least 1");
    }
    options.count = n;
  }
  if (duration != nullptr) {
    // end shows where the number stopped: "1.5s" leaves an "s" and is refused, as is text with no
    // number at all. The longest duration is 4294967295 ms, about 49.7 days.
    gchar *end = nullptr;
    const double seconds = g_ascii_strtod(duration, &end);
    // The main loop's timer counts milliseconds in 32 bits.
    if (end == duration || *end != '\0' || !std::isfinite(seconds) || seconds <= 0.0 ||
        seconds * 1000.0 > G_MAXUINT) {
      return usage_error("--duration must be a number of seconds above 0");
    }
    options.duration = seconds;
  }
  if (clock_base != nullptr) {
    gint64 base = 0;
    if (!g_ascii_string_to_signed(clock_base, 10, G_MININT64, G_MAXINT64, &base, nullptr)) {
      return usage_error("--clock-base must be a whole number of nanoseconds");
    }
    options.clock_base_ns = base;
  }
  if (footer != nullptr) {
    options.footer = footer;
    if (!options.footer.empty() && options.footer.back() != '\n') options.footer += '\n';
  }
  options.json = json;
  options.arrival_times = arrival_times;
  if (threads != nullptr) {
    guint64 n = 0;
    if (!g_ascii_string_to_unsigned(threads, 10, 1, kThreadsMax, &n, nullptr)) {
      return usage_error("--threads must be a whole number from 1 to 256");
    }
    options.threads = n;
  }
  if (max_sources != nullptr) {
    guint64 n = 0;
    if (!g_ascii_string_to_unsigned(max_sources, 10, 1, 1 << 20, &n, nullptr)) {
      return usage_error("--max-sources must be a whole number from 1 to 1048576");
    }
    options.max_sources = n;
  }
  if (web != nullptr) options.web.listen = web;
  if (camera != nullptr) options.web.camera_url = camera;
  if (record_dir != nullptr) options.web.record_dir = record_dir;
  if (web == nullptr && (camera != nullptr || record_dir != nullptr)) {
    return usage_error("--camera and --record-dir belong to the page: add --web ADDRESS:PORT");
  }
  // Checked at the start because files in this folder are first opened when the page asks for a
  // recording, which may be long after.
  if (record_dir != nullptr && !g_file_test(record_dir, G_FILE_TEST_IS_DIR)) {
    g_autofree gchar *message = g_strdup_printf("--record-dir %s is no folder", record_dir);
    return usage_error(message);
  }
  return 0;
}

// Only asks the loop to end; run() does the teardown once g_main_loop_run() has returned. A second
// call before then, such as from another signal, changes nothing.
void stop(Receiver &r) {
  r.stopping = true;
  g_main_loop_quit(r.loop);
}

// Datagrams the sockets had to drop because their queues were full.
void update_kernel_drops(Receiver &r) {
  uint64_t drops = 0;
  for (const auto &w : r.workers) {
    std::array<uint32_t, SK_MEMINFO_VARS> meminfo{};
    socklen_t length = sizeof meminfo;
    // The kernel counts drops from the creation of the socket, so the new sum replaces the old
    // figure instead of adding to it. The length check covers a kernel that fills in fewer fields,
    // and a socket without the figure adds nothing. The sockets must still be open.
    if (getsockopt(w->fd(), SOL_SOCKET, SO_MEMINFO, meminfo.data(), &length) == 0 &&
        length >= sizeof(uint32_t) * (SK_MEMINFO_DROPS + 1)) {
      drops += meminfo[SK_MEMINFO_DROPS];
    }
  }
  r.kernel_drops = drops;
}

// Builds a new snapshot from the workers at each call, then adds what the main thread keeps
// itself: rates, drops and the recordings' sources. Rates are matched by key, so a source that
// came after the last sample_rates() has no meter yet and keeps the view's initial rates.
ReceiverView make_view(Receiver &r) {
  ReceiverView view;
  for (const auto &w : r.workers) w->add_to(view);
  view.sort_sources();
  view.listen_address = r.listen_address;
  view.started_ns = r.started_ns;
  view.threads = r.workers.size();
  view.max_sources = r.options.max_sources;
  view.kernel_drops = r.kernel_drops;
  for (SourceFigures &s : view.sources) {
    const auto it = r.source_rates.find(s.key);
    if (it == r.source_rates.end()) continue;
    for (size_t i = 0; i < kSensorCount; ++i) s.live_rate_hz[i] = it->second[i].rate_hz();
  }
  for (size_t i = 0; i < kSensorCount; ++i) view.live_rate_hz[i] = r.total_rates[i].rate_hz();
  view.plotted_source = r.web ? r.plotted_source : "";
  if (r.recordings) {
    view.gcsv_source = r.recordings->gcsv_source();
    view.gcsv_left_out = r.recordings->gcsv_left_out();
  }
  return view;
}

// The released records, to the files and the page: off the receive threads.
void record_released(Receiver &r) {
  for (const auto &w : r.workers) w->take_released(r.released);
  for (const TimedRecord &timed : r.released) {
    if (r.web && timed.source != nullptr) {
      // The first record with a source fixes the plotted camera for the rest of the run. Records
      // of the other cameras still go to the recordings below.
      if (r.plotted_source.empty()) r.plotted_source = *timed.source;
      if (*timed.source == r.plotted_source) recv_web_take(*r.web, timed);
    }
    if (r.recordings) r.recordings->take(timed);
  }
  r.released.clear();
}

gboolean on_notify(gint fd, GIOCondition, gpointer data) {
  Receiver &r = *static_cast<Receiver *>(data);
  uint64_t count = 0;
  // Reading sets the eventfd's counter back to zero, so one call can answer several wakeups.
  // Without it the descriptor would stay readable and the loop would call this function again
  // without pause.
  if (read(fd, &count, sizeof count) < 0) {
    // Nothing to read: another wakeup took it.
  }
  record_released(r);
  // Tested after the released records were passed on, so those that reached the count are not held
  // back by the stop.
  if (r.shared.count_reached.load()) stop(r);
  return G_SOURCE_CONTINUE;
}

// Returns 0 when the height cannot be read, for example when standard output is not a terminal.
size_t terminal_rows() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_row;
}

void draw_live_view(Receiver &r) {
  // The picture goes to the descriptor in one write() past stdio's buffer, so it shows at once and
  // nothing of it is left to mix with the summary. The footer ends with a newline because
  // parse_options() adds a missing one.
  std::string view = format_live_view(make_view(r), clock_ns(CLOCK_MONOTONIC), terminal_rows(),
                                      r.refreshes);
  if (!r.options.footer.empty()) view += "\n" + r.options.footer;
  if (write(STDOUT_FILENO, view.data(), view.size()) < 0) {
    // A terminal that went away: keep receiving, the summary still matters.
  }
}

// Feeds the running record counts to the meters, all with the same time, and the meters make rates
// of them. The totals are summed from the same view: two cameras at 100 and 150 gyroscope records
// give the total meter 250. Meters are made on first sight of a key and kept for the whole run.
void sample_rates(Receiver &r) {
  const int64_t now = clock_ns(CLOCK_MONOTONIC);
  const ReceiverView view = make_view(r);
  std::array<uint64_t, kSensorCount> totals{};
  for (const SourceFigures &s : view.sources) {
    auto &rates = r.source_rates[s.key];
    for (size_t i = 0; i < kSensorCount; ++i) {
      rates[i].sample(now, s.sensors[i].count());
      totals[i] += s.sensors[i].count();
    }
  }
  for (size_t i = 0; i < kSensorCount; ++i) r.total_rates[i].sample(now, totals[i]);
}

// The order matters: records are passed on first, so a write that fails is noticed in this same
// round, and rates and drops are brought up to date before the view is drawn from them. A failed
// recording ends the whole program with status 1, also when it was started from the page.
gboolean on_refresh(gpointer data) {
  Receiver &r = *static_cast<Receiver *>(data);
  ++r.refreshes;
  record_released(r);
  sample_rates(r);
  update_kernel_drops(r);
  if (r.recordings && r.recordings->failed()) {
    // Closing the files names the failure.
    r.exit_status = kExitFailure;
    stop(r);
    return G_SOURCE_REMOVE;
  }
  if (r.live) draw_live_view(r);
  return G_SOURCE_CONTINUE;
}

gboolean on_deadline(gpointer data) {
  stop(*static_cast<Receiver *>(data));
  return G_SOURCE_REMOVE;
}

// Stays attached until run() removes it, so a further Ctrl-C before then only asks again and does
// not kill the process before the files are closed.
gboolean on_signal(gpointer data) {
  stop(*static_cast<Receiver *>(data));
  return G_SOURCE_CONTINUE;
}

// Sources that ended themselves (the deadline, a failed refresh) are gone already.
void remove_source(guint id) {
  // g_source_remove() logs a critical message for an id that is gone, hence the lookup first. An
  // id of 0 means the source was never added, as with the deadline when there is no --duration.
  if (id != 0 && g_main_context_find_source_by_id(nullptr, id) != nullptr) g_source_remove(id);
}

size_t default_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  size_t cores = 1;
  // Counts the cores this process may run on, not those of the machine, so a limit set with
  // taskset is respected. 16 allowed cores give 8 threads and 2 give 2; if the call fails, one
  // thread is used.
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<size_t>(CPU_COUNT(&set));
  return std::clamp<size_t>(cores, 1, kDefaultThreadsMax);
}

// Returns a bound non-blocking socket that the caller has to close, or -1 with errno telling why.
// The options are set before bind(), which SO_REUSEPORT needs: every socket of the group must have
// it when it binds.
int bind_socket(const sockaddr_in &local, bool reuse_port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  if (reuse_port) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  // A deep receive queue rides out pauses (a slow disk, a busy machine).
  const int size = kReceiveBuffer;
  // The forced size passes the system's limit for receive buffers but needs a privilege. Without
  // it the plain request is made, which the kernel cuts to that limit; a smaller queue is no
  // reason to fail.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  // The kernel stamps each datagram as it arrives, so the time it waits in the queue can be told
  // apart from its arrival.
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  if (bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
    // close() may change errno, and the caller's message is made from it.
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// One socket per thread, all on one address and port. A probe without
// SO_REUSEPORT takes the port first, so that a port in use is refused and no
// other program can join the group unseen; with --port 0 it picks the port.
int open_sockets(Receiver &r, size_t threads) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(r.options.port));
  inet_pton(AF_INET, r.options.address.c_str(), &local.sin_addr);
  const auto fail = [&](const char *what) {
    g_printerr("brenmar-recv: %s %s: %s\n", what, address_text(local).c_str(), g_strerror(errno));
    return kExitFailure;
  };
  const int probe = bind_socket(local, false);
  if (probe < 0) return fail("cannot listen on");
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  // Gives the port really taken, which with --port 0 is known only after the bind.
  getsockname(probe, reinterpret_cast<sockaddr *>(&bound), &length);
  std::vector<int> fds;
  if (threads == 1) {
    fds.push_back(probe);
  } else {
    // The probe has to be closed first: it lacks SO_REUSEPORT, so while it is open the others
    // could not bind to its port. They bind to bound and not to local, or with --port 0 each
    // thread would get a port of its own.
    close(probe);
    for (size_t i = 0; i < threads; ++i) {
      const int fd = bind_socket(bound, true);
      if (fd < 0) {
        for (int f : fds) close(f);
        return fail("cannot listen on");
      }
      fds.push_back(fd);
    }
  }
  r.listen_address = address_text(bound);
  // The workers use these descriptors, and run() closes them at the very end, after the last
  // reading of the drop counters.
  for (int fd : fds) {
    r.workers.push_back(std::make_unique<ReceiveWorker>(fd, r.shared, r.options.clock_base_ns));
  }
  return 0;
}

std::string joined(const std::vector<std::string> &names) {
  std::string out;
  for (const std::string &n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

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

// Ends the recordings; false when something written was lost.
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
    // Two starts within one second get the same stamp. If either file exists, both names move on
    // to -2, then -3, so the pair shares one base name and earlier recordings are not overwritten.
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
    // The new object becomes r.recordings only once it is open, so a failed start leaves the
    // earlier state as it was and the page can try again.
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
  // Only a recording started from the page can be stopped from it. page_recording stays false for
  // one given by --csv or --gcsv, so such a request ends here with the reason.
  if (!r.page_recording) {
    state.error = r.recordings && r.recordings->active()
                      ? "the recording named on the command line runs to the end"
                      : "not recording";
    return now();
  }
  // What was released before the stop still belongs in the files, so it is written first. The
  // paths are read before finish() closes the recording.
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

int start_web(Receiver &r) {
  // The hooks hold a reference to r and build their answers when they are called, so the page sees
  // current figures. r must outlive the page; run() resets r.web while r is still there.
  WebHooks hooks;
  hooks.stats_json = [&r] { return format_summary_json(make_view(r), clock_ns(CLOCK_MONOTONIC)); };
  hooks.live_rates = [&r] {
    std::array<double, kSensorCount> rates{};
    for (size_t i = 0; i < kSensorCount; ++i) rates[i] = r.total_rates[i].rate_hz();
    return rates;
  };
  hooks.record = [&r](RecordRequest request) { return page_record(r, request); };
  std::string url;
  std::string error;
  r.web = recv_web_start(r.options.web, std::move(hooks), url, error);
  if (!r.web) {
    g_printerr("brenmar-recv: %s\n", error.c_str());
    return kExitFailure;
  }
  g_printerr("brenmar-recv: live page on %s\n", url.c_str());
  return 0;
}

// Runs in three stages: open everything that can fail, run the main loop while the workers
// receive, then tear down in an order that loses no record. It returns the exit status, which is 1
// if setup or a recording failed, even when a summary was printed.
int run(Receiver &r) {
  const Options &o = r.options;
  // Files are opened before the sockets, so a path that cannot be written ends the program before
  // it takes the port.
  if (!o.csv_path.empty() || !o.gcsv_path.empty()) {
    RecordingSettings settings;
    settings.csv = o.csv_path;
    settings.gcsv = o.gcsv_path;
    settings.arrival_times = o.arrival_times;
    settings.orientation = o.orientation;
    r.recordings = std::make_unique<Recordings>();
    std::string error;
    if (!r.recordings->open(settings, error)) {
      g_printerr("brenmar-recv: %s\n", error.c_str());
      return kExitFailure;
    }
  }
  if (const int status = open_sockets(r, o.threads != 0 ? o.threads : default_threads());
      status != 0) {
    return status;
  }
  if (!o.web.listen.empty()) {
    if (const int status = start_web(r); status != 0) return status;
  }

  r.live = isatty(STDOUT_FILENO) == 1;
  r.loop = g_main_loop_new(nullptr, FALSE);
  r.started_ns = clock_ns(CLOCK_MONOTONIC);
  // The fields of shared and of the worker states are set before any worker starts, so no thread
  // can find them half filled. deliver is true from the start when there is a page, since a
  // recording may begin later from there.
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
    // Rounded up, so a very short duration still gets a timer above zero: 0.0004 s becomes 1 ms,
    // while 1.5 s is exactly 1500.
    deadline = g_timeout_add(static_cast<guint>(std::ceil(o.duration * 1000.0)), on_deadline, &r);
  }
  for (const auto &w : r.workers) w->start();
  // Announced once the signals are handled, so a script may start sending and stopping.
  g_printerr("brenmar-recv: listening on %s\n", r.listen_address.c_str());
  // Shows the view at once, not only after the first refresh 250 ms later.
  if (r.live) draw_live_view(r);

  g_main_loop_run(r.loop);

  for (const auto &w : r.workers) w->stop(r.exit_status == 0);
  // Taken once the workers have stopped and before the files are finished, so slow closing does
  // not lengthen the run that the summary reports.
  const int64_t end = clock_ns(CLOCK_MONOTONIC);
  remove_source(notify);
  remove_source(refresh);
  for (guint id : signals) remove_source(id);
  remove_source(deadline);
  update_kernel_drops(r);
  // Passes on what was released up to the stop, while the page is still there to get its share. It
  // also leaves r.released empty for the workers' finish() below.
  record_released(r);
  // The page goes before the loop is released. Records that finish() settles after this point go
  // to the recordings alone.
  r.web.reset();
  g_main_loop_unref(r.loop);

  // Records still waiting for their time get the best one known now.
  for (const auto &w : r.workers) w->finish(r.released);
  for (const TimedRecord &timed : r.released) {
    if (r.recordings) r.recordings->take(timed);
  }
  // Comes after the last take(), as nothing may be written once the files are finished. Lost data
  // turns the exit status to 1, but the summary is still printed.
  if (!end_recordings(r)) r.exit_status = kExitFailure;

  if (r.live) std::fputs(kClearScreen, stdout);
  // Built anew after the teardown, from workers and recordings that are still kept in r; end, not
  // the present time, closes the period it covers.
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
  // Has to follow the LC_ALL call, which sets LC_NUMERIC too. In a locale with a decimal comma the
  // CSV fields would otherwise be split in two.
  std::setlocale(LC_NUMERIC, "C");
  Options options;
  if (const int status = parse_options(argc, argv, options); status != 0) return status;
  // Writing to a closed pipe or connection then fails with an error instead of ending the process,
  // so the recordings can still be finished.
  signal(SIGPIPE, SIG_IGN);
  Receiver receiver(options);
  return run(receiver);
}
