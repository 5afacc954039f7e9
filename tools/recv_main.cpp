// brenmar-recv: receives motion datagrams on UDP, shows them live, records
// them as CSV or gcsv, and ends with a summary.
#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <clocale>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <glib-unix.h>
#include <glib.h>

#include "tools/recv_datagram.h"
#include "tools/recv_format.h"
#include "tools/recv_report.h"
#include "tools/recv_state.h"
#include "tools/recv_web.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kDefaultPort = 5000;
constexpr guint kRefreshMs = 250;
constexpr size_t kBatch = 64;
constexpr size_t kBatchesPerWakeup = 16;
// At the end: more than a full receive queue holds, but not without end.
constexpr size_t kDrainBatches = 2048;
// Larger than any motion datagram, so a longer one is still seen as too long.
constexpr size_t kDatagramBuffer = 64;
constexpr int kReceiveBuffer = 8 << 20;
constexpr size_t kFileBuffer = 1 << 20;
// Without a live view each malformed datagram gets a line on stderr, up to this many.
constexpr uint64_t kMalformedLines = 20;
constexpr int64_t kNsPerSecond = 1000000000;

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
  WebOptions web;  // web.listen empty: no page
};

struct OutputFile {
  std::string path;
  FILE *file = nullptr;
};

struct Receiver {
  explicit Receiver(const Options &o) : options(o), state(o.clock_base_ns) {}

  Options options;
  ReceiverState state;
  GMainLoop *loop = nullptr;
  int fd = -1;
  bool live = false;
  bool stopping = false;
  bool count_reached = false;
  int exit_status = 0;
  OutputFile csv;
  OutputFile gcsv;
  GcsvPairer pairer;
  std::vector<GcsvRow> rows;
  std::vector<TimedRecord> released;
  std::optional<sockaddr_in> last_from;
  RecvWebPtr web;
  bool page_recording = false;  // csv and gcsv were opened from the page

  std::array<mmsghdr, kBatch> messages{};
  std::array<iovec, kBatch> iovecs{};
  std::array<sockaddr_in, kBatch> senders{};
  std::array<std::array<uint8_t, kDatagramBuffer>, kBatch> buffers{};
  std::array<std::array<char, CMSG_SPACE(sizeof(timespec))>, kBatch> controls{};
};

int64_t clock_ns(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

std::string address_text(const sockaddr_in &addr) {
  char host[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(addr.sin_port));
}

int usage_error(const char *message) {
  g_printerr("brenmar-recv: %s\nTry 'brenmar-recv --help'.\n", message);
  return kExitUsage;
}

// Returns 0 with options filled, or the exit status (2 for bad usage).
int parse_options(int argc, char **argv, Options &options) {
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
  const GOptionEntry entries[] = {
      {"port", 'p', 0, G_OPTION_ARG_INT, &port, "UDP port to listen on (default 5000; 0: any free)",
       "PORT"},
      {"address", 'a', 0, G_OPTION_ARG_STRING, &address,
       "IPv4 address to listen on (default 0.0.0.0)", "ADDRESS"},
      {"csv", 0, 0, G_OPTION_ARG_FILENAME, &csv, "Record every motion record as CSV", "FILE"},
      {"gcsv", 0, 0, G_OPTION_ARG_FILENAME, &gcsv, "Record a gyroflow IMU log (gcsv 1.3)", "FILE"},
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
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  g_autoptr(GOptionContext) context = g_option_context_new("- receive brenmar motion datagrams");
  g_option_context_set_summary(
      context,
      "Listens for the motion datagrams of brenmar (compact: 17 or 34 bytes of gyroscope\n"
      "'G' and accelerometer 'A' records; precise: 19 or 38 bytes), shows them live when\n"
      "standard output is a terminal, records them, and prints a summary when it ends\n"
      "(--count, --duration, Ctrl-C). Each record gets the best time known: exact for\n"
      "precise records, reconstructed per source from the float32 times of compact ones.");
  g_option_context_add_main_entries(context, entries, nullptr);
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(context, &argc, &argv, &error)) return usage_error(error->message);
  if (argc > 1) {
    g_autofree gchar *message = g_strdup_printf("unexpected argument '%s'", argv[1]);
    return usage_error(message);
  }

  if (port < 0 || port > 65535) return usage_error("--port must be 0..65535");
  options.port = port;
  if (address != nullptr) {
    in_addr parsed{};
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
    if (!g_ascii_string_to_unsigned(count, 10, 1, G_MAXUINT64, &n, nullptr)) {
      return usage_error("--count must be a whole number of at least 1");
    }
    options.count = n;
  }
  if (duration != nullptr) {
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
  if (web != nullptr) options.web.listen = web;
  if (camera != nullptr) options.web.camera_url = camera;
  if (record_dir != nullptr) options.web.record_dir = record_dir;
  if (web == nullptr && (camera != nullptr || record_dir != nullptr)) {
    return usage_error("--camera and --record-dir belong to the page: add --web ADDRESS:PORT");
  }
  if (record_dir != nullptr && !g_file_test(record_dir, G_FILE_TEST_IS_DIR)) {
    g_autofree gchar *message = g_strdup_printf("--record-dir %s is no folder", record_dir);
    return usage_error(message);
  }
  return 0;
}

bool open_output(OutputFile &out, const std::string &path, const std::string &header) {
  out.path = path;
  out.file = std::fopen(path.c_str(), "w");
  if (out.file == nullptr) {
    g_printerr("brenmar-recv: cannot write %s: %s\n", path.c_str(), g_strerror(errno));
    return false;
  }
  std::setvbuf(out.file, nullptr, _IOFBF, kFileBuffer);
  std::fputs(header.c_str(), out.file);
  return true;
}

// Returns false when something written to the file was lost.
bool close_output(OutputFile &out) {
  if (out.file == nullptr) return true;
  const bool failed = std::ferror(out.file) != 0;
  if (std::fclose(out.file) != 0) {
    g_printerr("brenmar-recv: writing %s failed: %s\n", out.path.c_str(), g_strerror(errno));
    out.file = nullptr;
    return false;
  }
  out.file = nullptr;
  if (failed) g_printerr("brenmar-recv: writing %s failed\n", out.path.c_str());
  return !failed;
}

bool output_failed(const OutputFile &out) {
  return out.file != nullptr && std::ferror(out.file) != 0;
}

void write_gcsv_rows(Receiver &r) {
  char line[256];
  for (const GcsvRow &row : r.rows) {
    const int n = format_gcsv_row(line, sizeof line, row);
    std::fwrite(line, 1, static_cast<size_t>(n), r.gcsv.file);
  }
  r.rows.clear();
}

void record(Receiver &r, const TimedRecord &values) {
  if (r.web) recv_web_take(*r.web, values.values);
  if (r.csv.file != nullptr) {
    char line[256];
    const std::optional<int64_t> arrival =
        r.options.arrival_times ? std::optional<int64_t>(values.arrival_ns) : std::nullopt;
    const int n = format_csv_record(line, sizeof line, values, arrival);
    std::fwrite(line, 1, static_cast<size_t>(n), r.csv.file);
  }
  if (r.gcsv.file != nullptr) {
    r.pairer.add(values, r.rows);
    write_gcsv_rows(r);
  }
}

void stop(Receiver &r) {
  r.stopping = true;
  g_main_loop_quit(r.loop);
}

void update_kernel_drops(Receiver &r) {
  std::array<uint32_t, SK_MEMINFO_VARS> meminfo{};
  socklen_t length = sizeof meminfo;
  if (getsockopt(r.fd, SOL_SOCKET, SO_MEMINFO, meminfo.data(), &length) == 0 &&
      length >= sizeof(uint32_t) * (SK_MEMINFO_DROPS + 1)) {
    r.state.kernel_drops = meminfo[SK_MEMINFO_DROPS];
  }
}

void take_datagram(Receiver &r, size_t i, int64_t arrival_ns) {
  const sockaddr_in &from = r.senders[i];
  if (!r.last_from || r.last_from->sin_addr.s_addr != from.sin_addr.s_addr ||
      r.last_from->sin_port != from.sin_port) {
    r.last_from = from;
    r.state.note_source(address_text(from));
  }
  const size_t length = r.messages[i].msg_len;
  const DecodedDatagram decoded = classify_datagram(r.buffers[i].data(), length);
  r.released.clear();
  receiver_take_datagram(r.state, decoded, length, arrival_ns, r.options.count, r.released);
  if (decoded.fault != DatagramFault::None && !r.live) {
    const uint64_t malformed = r.state.malformed_total();
    if (malformed <= kMalformedLines) {
      g_printerr("brenmar-recv: malformed datagram: %s\n", r.state.last_malformed.c_str());
    }
    if (malformed == kMalformedLines) {
      g_printerr("brenmar-recv: further malformed datagrams are only counted\n");
    }
  }
  for (const TimedRecord &timed : r.released) record(r, timed);
  if (r.options.count != 0 && r.state.taken >= r.options.count) {
    r.count_reached = true;
    stop(r);
  }
}

// The kernel's receive time, on CLOCK_MONOTONIC; `now` when it gave none.
int64_t arrival_time(const msghdr &header, int64_t realtime_to_monotonic, int64_t now) {
  for (cmsghdr *c = CMSG_FIRSTHDR(&header); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr *>(&header), c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts{};
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec - realtime_to_monotonic;
    }
  }
  return now;
}

// Receives one batch and takes its datagrams; returns how many came, -1 when none.
int receive_batch(Receiver &r) {
  for (size_t i = 0; i < kBatch; ++i) {
    r.iovecs[i] = {r.buffers[i].data(), kDatagramBuffer};
    msghdr &h = r.messages[i].msg_hdr;
    h.msg_name = &r.senders[i];
    h.msg_namelen = sizeof(sockaddr_in);
    h.msg_iov = &r.iovecs[i];
    h.msg_iovlen = 1;
    h.msg_control = r.controls[i].data();
    h.msg_controllen = r.controls[i].size();
    h.msg_flags = 0;
    r.messages[i].msg_len = 0;
  }
  // MSG_TRUNC: a datagram longer than the buffer reports its real length.
  const int n = recvmmsg(r.fd, r.messages.data(), kBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      g_printerr("brenmar-recv: receive failed: %s\n", g_strerror(errno));
    }
    return -1;
  }
  const int64_t now = clock_ns(CLOCK_MONOTONIC);
  const int64_t realtime_to_monotonic = clock_ns(CLOCK_REALTIME) - now;
  for (int i = 0; i < n && !r.count_reached; ++i) {
    const size_t index = static_cast<size_t>(i);
    take_datagram(r, index, arrival_time(r.messages[index].msg_hdr, realtime_to_monotonic, now));
  }
  return n;
}

gboolean on_readable(gint, GIOCondition, gpointer data) {
  Receiver &r = *static_cast<Receiver *>(data);
  // A bounded share per wakeup, so the refresh and the signals still get their turn.
  for (size_t round = 0; round < kBatchesPerWakeup && !r.stopping; ++round) {
    if (receive_batch(r) < static_cast<int>(kBatch)) break;
  }
  return G_SOURCE_CONTINUE;
}

// What had arrived when a signal or the deadline ended the run still belongs to it.
void drain_queue(Receiver &r) {
  for (size_t round = 0; round < kDrainBatches && !r.count_reached; ++round) {
    if (receive_batch(r) < static_cast<int>(kBatch)) break;
  }
}

void draw_live_view(Receiver &r) {
  std::string view = format_live_view(r.state, clock_ns(CLOCK_MONOTONIC));
  if (!r.options.footer.empty()) view += "\n" + r.options.footer;
  if (write(STDOUT_FILENO, view.data(), view.size()) < 0) {
    // A terminal that went away: keep receiving, the summary still matters.
  }
}

gboolean on_refresh(gpointer data) {
  Receiver &r = *static_cast<Receiver *>(data);
  const int64_t now = clock_ns(CLOCK_MONOTONIC);
  for (size_t i = 0; i < kSensorCount; ++i) {
    r.state.rates[i].sample(now, r.state.sensors[i].count());
  }
  update_kernel_drops(r);
  if (output_failed(r.csv) || output_failed(r.gcsv)) {
    // Closing the file names the failure.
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

gboolean on_signal(gpointer data) {
  stop(*static_cast<Receiver *>(data));
  return G_SOURCE_CONTINUE;
}

// Sources that ended themselves (the deadline, a failed refresh) are gone already.
void remove_source(guint id) {
  if (id != 0 && g_main_context_find_source_by_id(nullptr, id) != nullptr) g_source_remove(id);
}

int open_socket(Receiver &r) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(r.options.port));
  inet_pton(AF_INET, r.options.address.c_str(), &local.sin_addr);

  r.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (r.fd < 0) {
    g_printerr("brenmar-recv: cannot open a UDP socket: %s\n", g_strerror(errno));
    return kExitFailure;
  }
  // A deep receive queue rides out pauses (a slow disk, a busy machine).
  const int size = kReceiveBuffer;
  if (setsockopt(r.fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(r.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  const int on = 1;
  setsockopt(r.fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  if (bind(r.fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
    g_printerr("brenmar-recv: cannot listen on %s: %s\n", address_text(local).c_str(),
               g_strerror(errno));
    return kExitFailure;
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  getsockname(r.fd, reinterpret_cast<sockaddr *>(&bound), &length);
  r.state.listen_address = address_text(bound);
  return 0;
}

// Recording started and stopped from the page, into --record-dir.
RecordState page_record(Receiver &r, RecordRequest request) {
  RecordState state;
  state.available = !r.options.web.record_dir.empty();
  const auto now = [&] {
    state.active = r.csv.file != nullptr || r.gcsv.file != nullptr;
    state.csv = r.csv.file != nullptr ? r.csv.path : "";
    state.gcsv = r.gcsv.file != nullptr ? r.gcsv.path : "";
    return state;
  };
  if (!state.available || request == RecordRequest::Query) return now();
  if (request == RecordRequest::Start) {
    if (r.csv.file != nullptr || r.gcsv.file != nullptr) {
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
    r.pairer = GcsvPairer{};
    r.rows.clear();
    if (!open_output(r.csv, base + ".csv", csv_header(r.options.arrival_times)) ||
        !open_output(r.gcsv, base + ".gcsv", gcsv_header(r.options.orientation.c_str()))) {
      close_output(r.csv);
      state.error = "cannot write " + base + ".csv / .gcsv: " + g_strerror(errno);
      return now();
    }
    r.page_recording = true;
    return now();
  }
  if (!r.page_recording) {
    state.error = r.csv.file != nullptr || r.gcsv.file != nullptr
                      ? "the recording named on the command line runs to the end"
                      : "not recording";
    return now();
  }
  r.pairer.finish(r.rows);
  write_gcsv_rows(r);
  state.csv = r.csv.path;
  state.gcsv = r.gcsv.path;
  const bool written = close_output(r.csv) & close_output(r.gcsv);
  r.page_recording = false;
  if (!written) state.error = "writing " + state.csv + " or " + state.gcsv + " failed";
  state.active = false;
  return state;
}

int start_web(Receiver &r) {
  WebHooks hooks;
  hooks.stats_json = [&r] { return format_summary_json(r.state, clock_ns(CLOCK_MONOTONIC)); };
  hooks.live_rates = [&r] {
    std::array<double, kSensorCount> rates{};
    for (size_t i = 0; i < kSensorCount; ++i) rates[i] = r.state.rates[i].rate_hz();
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

int run(Receiver &r) {
  const Options &o = r.options;
  if (!o.csv_path.empty() && !open_output(r.csv, o.csv_path, csv_header(o.arrival_times))) {
    return kExitFailure;
  }
  if (!o.gcsv_path.empty() &&
      !open_output(r.gcsv, o.gcsv_path, gcsv_header(o.orientation.c_str()))) {
    return kExitFailure;
  }
  if (const int status = open_socket(r); status != 0) return status;
  if (!o.web.listen.empty()) {
    if (const int status = start_web(r); status != 0) return status;
  }

  r.live = isatty(STDOUT_FILENO) == 1;
  r.loop = g_main_loop_new(nullptr, FALSE);
  r.state.started_ns = clock_ns(CLOCK_MONOTONIC);

  const guint readable = g_unix_fd_add(r.fd, G_IO_IN, on_readable, &r);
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
  // Announced once the signals are handled, so a script may start sending and stopping.
  g_printerr("brenmar-recv: listening on %s\n", r.state.listen_address.c_str());
  if (r.live) draw_live_view(r);

  g_main_loop_run(r.loop);

  if (r.exit_status == 0) drain_queue(r);
  const int64_t end = clock_ns(CLOCK_MONOTONIC);
  remove_source(readable);
  remove_source(refresh);
  for (guint id : signals) remove_source(id);
  remove_source(deadline);
  r.web.reset();
  g_main_loop_unref(r.loop);
  update_kernel_drops(r);
  close(r.fd);

  // Records still waiting for their time get the best one known now.
  r.released.clear();
  receiver_finish(r.state, r.released);
  for (const TimedRecord &timed : r.released) record(r, timed);
  if (r.gcsv.file != nullptr) {
    r.pairer.finish(r.rows);
    write_gcsv_rows(r);
  }
  if (!close_output(r.csv)) r.exit_status = kExitFailure;
  if (!close_output(r.gcsv)) r.exit_status = kExitFailure;

  if (r.live) std::fputs(kClearScreen, stdout);
  const std::string summary =
      o.json ? format_summary_json(r.state, end) : format_summary_text(r.state, end);
  std::fputs(summary.c_str(), stdout);
  std::fflush(stdout);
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
