#include "tools/recv/receiver.h"

#include <arpa/inet.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "common/clock.h"
#include "tools/recv/io/report.h"
#include "tools/recv/io/sockets.h"

namespace {

size_t terminal_rows() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_row;
}

// Whether a source ("ADDRESS:PORT") is the one the page plots.
bool is_camera(const Receiver &r, const std::string &source) {
  const std::string &host = r.camera_host;
  if (host.empty()) return true;
  return source.size() > host.size() && source.compare(0, host.size(), host) == 0 &&
         source[host.size()] == ':';
}

}  // namespace

void stop(Receiver &r) {
  r.stopping = true;
  g_main_loop_quit(r.loop);
}

void update_kernel_drops(Receiver &r) {
  std::vector<int> fds;
  for (const auto &w : r.workers) fds.push_back(w->fd());
  r.kernel_drops = kernel_drops(fds) - r.kernel_drops_at_start;
}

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

void record_released(Receiver &r) {
  for (const auto &w : r.workers) w->take_released(r.released);
  for (const TimedRecord &timed : r.released) {
    if (r.web && timed.source != nullptr) {
      if (r.plotted_source.empty() && is_camera(r, *timed.source)) {
        r.plotted_source = *timed.source;
      }
      if (*timed.source == r.plotted_source) recv_web_take(*r.web, timed);
    }
    if (r.recordings) r.recordings->take(timed);
  }
  r.released.clear();
}

void draw_live_view(Receiver &r) {
  std::string view = format_live_view(make_view(r), clock_ns(CLOCK_MONOTONIC), terminal_rows(),
                                      r.refreshes);
  if (!r.options.footer.empty()) view += "\n" + r.options.footer;
  if (write(STDOUT_FILENO, view.data(), view.size()) < 0) {
    // A terminal that went away: keep receiving, the summary still matters.
  }
}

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

std::string url_ipv4_host(const std::string &url) {
  g_autoptr(GUri) uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  const char *host = uri != nullptr ? g_uri_get_host(uri) : nullptr;
  in_addr address{};
  if (host == nullptr || inet_pton(AF_INET, host, &address) != 1) return "";
  return host;
}

CameraSeen camera_seen(Receiver &r, const std::string &address) {
  CameraSeen seen;
  const ReceiverView view = make_view(r);
  for (const SourceFigures &s : view.sources) {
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
