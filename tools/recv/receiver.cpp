#include "tools/recv/receiver.h"

#include <arpa/inet.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "common/clock.h"
#include "common/json.h"
#include "tools/recv/io/report.h"
#include "tools/recv/io/sockets.h"

namespace {

// --from-nats --follow: how long a gap in a camera's seqs is held open for its backfill.
constexpr int64_t kFollowGapWaitNs = 30'000'000'000;

// The terminal's rows and columns; 0 where unknown.
winsize terminal_size() {
  winsize size{};
  // The call fails when standard output is no terminal; the zeros returned then mean "unknown" to
  // the callers.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return {};
  return size;
}

// The rows that text takes on a terminal of that many columns (0: unknown, one a line).
size_t wrapped_rows(const std::string &text, size_t columns) {
  size_t rows = 0;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    const size_t width = static_cast<size_t>(g_utf8_strlen(text.c_str() + from,
                                                           static_cast<gssize>(end - from)));
    // Rounds up: at 80 columns, 80 characters take 1 row and 81 take 2. An empty line still takes
    // a row, though its width is 0.
    rows += columns == 0 || width == 0 ? 1 : (width + columns - 1) / columns;
    from = end + 1;
  }
  return rows;
}

// The first line of text, cut to fit one row.
std::string first_line(const std::string &text, size_t columns) {
  std::string line = text.substr(0, text.find('\n'));
  // Keeps one column free: 80 columns leave 79 characters. The cut is found by character and
  // turned into a byte length, so that no UTF-8 sequence is split.
  if (columns > 1 && static_cast<size_t>(g_utf8_strlen(line.c_str(), -1)) > columns - 1) {
    const char *cut = g_utf8_offset_to_pointer(line.c_str(), static_cast<glong>(columns - 1));
    line.resize(static_cast<size_t>(cut - line.c_str()));
  }
  return line + "\n";
}

// Whether a source ("ADDRESS:PORT") is the one the page plots.
bool is_camera(const Receiver &r, const std::string &source) {
  const std::string &host = r.camera_host;
  if (host.empty()) return true;
  // The colon must follow the host at once, else a host ending in .1 would also match a source
  // whose address ends in .12.
  return source.size() > host.size() && source.compare(0, host.size(), host) == 0 &&
         source[host.size()] == ':';
}

}  // namespace

void stop(Receiver &r) {
  r.stopping = true;
  // Quitting only makes the loop return once the current dispatch is done, so code after a call to
  // stop still runs. r.loop is null by default and must be set by then.
  g_main_loop_quit(r.loop);
}

void update_kernel_drops(Receiver &r) {
  std::vector<int> fds;
  for (const auto &w : r.workers) fds.push_back(w->fd());
  // Set afresh from the sockets' totals, not added to, so calling it often counts nothing twice.
  r.kernel_drops = kernel_drops(fds) - r.kernel_drops_at_start;
}

ReceiverView make_view(Receiver &r) {
  ReceiverView view;
  for (const auto &w : r.workers) w->add_to(view);
  if (r.replay) view.add(r.replay->state());
  // Sorted only once the workers and the replay have all added their sources.
  view.sort_sources();
  view.listen_address = r.listen_address;
  view.started_ns = r.started_ns;
  view.threads = r.workers.size();
  view.max_sources = r.options.max_sources;
  view.kernel_drops = r.kernel_drops;
  for (SourceFigures &s : view.sources) {
    // Looks up without inserting: a source that sample_rates has not met yet keeps the rate it
    // came with and gets no meters here.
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
  view.recordings_ended = r.recordings_ended;
  return view;
}

void record_released(Receiver &r) {
  for (const auto &w : r.workers) w->take_released(r.released);
  if (r.nats_reader) {
    // Read first: caught up then means every message up to the last was taken below.
    const bool caught_up = r.nats_reader->caught_up();
    const int64_t now = clock_ns(CLOCK_MONOTONIC);
    r.replay->set_now(now);
    r.nats_reader->take(r.read_back);
    for (NatsDecoded &message : r.read_back) {
      r.replay->take(std::move(message), r.shared.limit, r.released);
    }
    r.read_back.clear();
    // Caught up: a batch still missing is not coming; a backfill may yet, for a while.
    if (caught_up) {
      r.replay->flush_batches(r.shared.limit, r.released);
      r.replay->expire(now, kFollowGapWaitNs, r.shared.limit, r.released);
    }
  }
  const int64_t now = r.nats ? clock_ns(CLOCK_MONOTONIC) : 0;
  if (r.backfill) r.backfill->take(r.released, now);
  for (const TimedRecord &timed : r.released) {
    if (r.nats) r.nats->take(timed, now);
    if (r.web && timed.source != nullptr) {
      if (r.plotted_source.empty() && is_camera(r, *timed.source)) {
        r.plotted_source = *timed.source;
      }
      if (*timed.source == r.plotted_source) recv_web_take(*r.web, timed);
    }
    if (r.foxglove) r.foxglove->take(timed);
    if (r.recordings) r.recordings->take(timed);
  }
  r.released.clear();
}

// The figures come first: the footer is shown whole beneath them when the
// terminal has room for it, else only its first line, else not at all. The
// screen never scrolls (the cursor ends on its last row at most).
void draw_live_view(Receiver &r) {
  const winsize size = terminal_size();
  const std::string &footer = r.options.footer;
  // The many-camera view leaves a row for the footer's first line.
  const size_t rows_for_view = footer.empty() || size.ws_row < 4 ? size.ws_row : size.ws_row - 1;
  std::string view = format_live_view(make_view(r), clock_ns(CLOCK_MONOTONIC), rows_for_view,
                                      r.refreshes);
  if (!footer.empty()) {
    const size_t used = wrapped_rows(view, size.ws_col);
    // The 1 is the line break before the footer, and the strict comparison leaves the last row to
    // the cursor. With 24 rows and a view of 18, a footer of 4 rows fits (23 < 24); one of 5 is
    // cut to its first line. With a view of 23 rows nothing is added. An unknown height gets the
    // whole footer.
    if (size.ws_row == 0 || used + 1 + wrapped_rows(footer, size.ws_col) < size.ws_row) {
      view += "\n" + footer;
    } else if (used + 1 < size.ws_row) {
      view += first_line(footer, size.ws_col);
    }
  }
  if (write(STDOUT_FILENO, view.data(), view.size()) < 0) {
    // A terminal that went away: keep receiving, the summary still matters.
  }
}

void sample_rates(Receiver &r) {
  const int64_t now = clock_ns(CLOCK_MONOTONIC);
  const ReceiverView view = make_view(r);
  std::array<uint64_t, kSensorCount> totals{};
  for (const SourceFigures &s : view.sources) {
    // Creates the meters when a source is first seen; entries are not removed here.
    auto &rates = r.source_rates[s.key];
    for (size_t i = 0; i < kSensorCount; ++i) {
      // The meters are given running counts, not differences. Sources and totals use the same view
      // and the same time, so their rates cover the same span.
      rates[i].sample(now, s.sensors[i].count());
      totals[i] += s.sensors[i].count();
    }
  }
  for (size_t i = 0; i < kSensorCount; ++i) r.total_rates[i].sample(now, totals[i]);
}

std::string summary_json(Receiver &r, int64_t now_ns) {
  std::string json = format_summary_json(make_view(r), now_ns);
  if (r.foxglove) {
    json = summary_add_member(json, "foxglove", foxglove_figures_json(r.foxglove->figures()));
  }
  if (r.foxglove_final) {
    json = summary_add_member(json, "foxglove", foxglove_figures_json(*r.foxglove_final));
  }
  if (r.nats) {
    json = nats_add_to_summary(json, r.nats->figures_json());
    if (r.backfill) json = summary_add_member(json, "backfill", r.backfill->figures_json());
    return json;
  }
  if (r.replay) {
    JsonWriter read;
    read.begin_object()
        .integer("messages", r.replay->messages())
        .integer("runs", r.replay->runs())
        .integer("batch_gaps", r.replay->batch_gaps())
        .integer("live", r.replay->live())
        .integer("backfilled", r.replay->backfilled())
        .integer("duplicates", r.replay->duplicates())
        .integer("late", r.replay->late())
        .integer("malformed", r.nats_reader ? r.nats_reader->malformed() : r.read_malformed)
        .end_object();
    return nats_add_to_summary(json, read.take());
  }
  return json;
}

std::string url_ipv4_host(const std::string &url) {
  g_autoptr(GUri) uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  const char *host = uri != nullptr ? g_uri_get_host(uri) : nullptr;
  in_addr address{};
  // A failed parse, a host name and an IPv6 address all end here with "". The host belongs to uri,
  // and is copied into the returned string before uri is freed.
  if (host == nullptr || inet_pton(AF_INET, host, &address) != 1) return "";
  return host;
}

CameraSeen camera_seen(Receiver &r, const std::string &address) {
  CameraSeen seen;
  const ReceiverView view = make_view(r);
  for (const SourceFigures &s : view.sources) {
    // Cutting at the last colon drops the port, so sources that share an address but not a port
    // are added up: two at 1000 Hz give 2000.
    const bool match = address.empty() ? s.name == r.plotted_source
                                       : s.name.substr(0, s.name.rfind(':')) == address;
    if (!match) continue;
    seen.known = true;
    for (size_t i = 0; i < kSensorCount; ++i) {
      seen.records[i] += s.sensors[i].count();
      seen.rates_hz[i] += s.live_rate_hz[i];
    }
  }
  return seen;
}
