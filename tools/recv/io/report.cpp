/*
 * Turns a snapshot of the receiver (ReceiverView) into a terminal screen, a closing text or one
 * JSON object. A source's raw statistics are first reduced to SensorFigures by sensor_figures, and
 * totals over sources then go through merge_sensor_figures, so the outputs agree on what a figure
 * means. Text grows in a GString that take() copies out and frees; JSON grows in a JsonWriter,
 * where a key must be followed by its value. Nothing is kept between calls: the page of the live
 * view follows from the refresh number passed in.
 */
#include "tools/recv/io/report.h"
#include "common/json.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <optional>
#include <string>

#include <glib.h>

namespace {

constexpr double kNsPerSecond = 1e9;
constexpr double kMicrosPerSecond = 1e6;
// Indexed by Sensor, so the order must match the enum. A larger kSensorCount would leave null
// entries here, which live_sensors would hand to %s.
constexpr std::array<const char *, kSensorCount> kUnits = {"deg/s", "g"};
// Refreshes (of 250 ms) before the live view turns to the next screen of cameras.
constexpr uint64_t kRefreshesPerPage = 12;
// Lines of the many-camera view that are not camera lines.
constexpr size_t kFixedLines = 10;

// Subtracts as integers before converting: beyond 2^53 ns, about 104 days, a double can no longer
// hold a clock reading to the nanosecond.
double elapsed_s(const ReceiverView &view, int64_t now_ns) {
  return static_cast<double>(now_ns - view.started_ns) / kNsPerSecond;
}

// Ends the life of the GString: the text is copied by length, then the struct and its buffer are
// both freed. A formatter calls it last and must not touch text afterwards.
std::string take(GString *text) {
  std::string out(text->str, text->len);
  g_string_free(text, TRUE);
  return out;
}

void append_sources(GString *text, const ReceiverView &view) {
  if (view.sources.empty()) {
    g_string_append(text, "-");
  } else if (view.sources.size() == 1) {
    g_string_append(text, view.sources.front().name.c_str());
  } else {
    g_string_append_printf(text, "%zu sources", view.sources.size());
  }
  // Independent of the branch above: the note follows whichever form the source list took, and
  // stays away while nothing was refused.
  if (view.refused > 0) {
    g_string_append_printf(text, " (and %" PRIu64 " datagrams of sources past %zu, only counted)",
                           view.refused, view.max_sources);
  }
}

// The total sums every slot, index 0 included, while the list starts at 1. The listed kinds
// therefore add up to the total only as long as slot 0 stays zero. Kinds with a zero count are
// listed too.
void append_malformed(GString *text, const std::array<uint64_t, kDatagramFaultCount> &malformed) {
  uint64_t total = 0;
  for (uint64_t n : malformed) total += n;
  g_string_append_printf(text, "%" PRIu64 " (", total);
  for (size_t i = 1; i < kDatagramFaultCount; ++i) {
    g_string_append_printf(text, "%s%s %" PRIu64, i > 1 ? ", " : "",
                           datagram_fault_name(static_cast<DatagramFault>(i)), malformed[i]);
  }
  g_string_append(text, ")");
}

// The live view's: the total, and only the kinds that occurred, so the line
// fits an 80-column terminal.
void append_malformed_brief(GString *text,
                            const std::array<uint64_t, kDatagramFaultCount> &malformed) {
  uint64_t total = 0;
  for (uint64_t n : malformed) total += n;
  g_string_append_printf(text, "%" PRIu64, total);
  // Doubles as the state of the bracket: it is " (" until a kind has been printed and ", "
  // afterwards. Counts of 3 and 1 give "4 (name 3, name 1)"; with no faults the line is just "0".
  const char *separator = " (";
  for (size_t i = 1; i < kDatagramFaultCount; ++i) {
    if (malformed[i] == 0) continue;
    g_string_append_printf(text, "%s%s %" PRIu64, separator,
                           datagram_fault_name(static_cast<DatagramFault>(i)), malformed[i]);
    separator = ", ";
  }
  // A comma here means at least one kind was printed, so a bracket is open and needs closing.
  if (*separator == ',') g_string_append_c(text, ')');
}

void trim_line(GString *text) {
  // Trailing blanks would wrap on a narrow terminal.
  while (text->len > 0 && text->str[text->len - 1] == ' ') g_string_truncate(text, text->len - 1);
  g_string_append_c(text, '\n');
}

// Live view rows: a label, then one column per sensor.
template <typename Cell>
void live_row(GString *text, const char *label, Cell cell) {
  // The label takes 16 columns and each sensor 24, so two sensors fill 64. The cell callback must
  // leave a terminated string in buf; a text over 24 characters is not cut but pushes the next
  // column to the right.
  g_string_append_printf(text, "%-16s", label);
  for (size_t i = 0; i < kSensorCount; ++i) {
    char buf[64];
    cell(i, buf, sizeof buf);
    g_string_append_printf(text, "%-24s", buf);
  }
  trim_line(text);
}


// Microseconds with one decimal, or "-" while not defined.
std::string micros(const std::optional<double> &seconds) {
  // Empty means the figure is not defined, which must stay distinct from a measured "0.0 us". For
  // example 0.00125 s becomes "1250.0 us".
  if (!seconds) return "-";
  char text[32];
  g_snprintf(text, sizeof text, "%.1f us", *seconds * kMicrosPerSecond);
  return text;
}

std::string hertz(const std::optional<double> &rate) {
  if (!rate) return "-";
  char text[32];
  g_snprintf(text, sizeof text, "%.1f Hz", *rate);
  return text;
}

// Writes one complete object as a value, so the caller must have written its key. The key names
// are the output format: renaming one breaks whoever reads the JSON.
void json_sensor(JsonWriter &json, const SensorFigures &f) {
  json.begin_object()
      .integer("count", f.count)
      .integer("compact", f.compact)
      .integer("precise", f.precise)
      .number("first_t", f.first_t)
      .number("last_t", f.last_t)
      .number("rate_hz", f.rate_hz)
      .number("receive_rate_hz", f.receive_rate_hz)
      .number("median_period_s", f.median_period_s)
      .integer("gaps", f.gaps)
      .integer("missing", f.missing)
      .integer("backwards", f.backwards)
      .integer("pauses", f.pauses)
      .integer("rate_changes", f.rate_changes)
      .integer("lost", f.lost)
      .integer("reordered", f.reordered)
      .integer("duplicated", f.duplicated)
      .number("worst_correction_s", f.worst_correction_s)
      .integer("set_aside", f.set_aside)
      .number("period_jitter_s", f.period_jitter_s)
      .number("arrival_jitter_s", f.arrival_jitter_s)
      .integer("first_arrival_ns", f.first_arrival_ns)
      .integer("last_arrival_ns", f.last_arrival_ns);
  // The whole key is left out when no latency was measured, so a reader of the JSON must not count
  // on it being there.
  if (f.latency) {
    json.key("latency_s")
        .begin_object()
        .number("min", f.latency->min_s)
        .number("mean", f.latency->mean_s())
        .number("max", f.latency->max_s)
        .end_object();
  }
  json.end_object();
}

// Like append_malformed, it totals all slots but names them from index 1. The fault names become
// keys beside "total", so they must stay distinct from it and from each other.
void json_malformed(JsonWriter &json, const std::array<uint64_t, kDatagramFaultCount> &malformed) {
  uint64_t total = 0;
  for (uint64_t n : malformed) total += n;
  json.begin_object().integer("total", total);
  for (size_t i = 1; i < kDatagramFaultCount; ++i) {
    json.integer(datagram_fault_name(static_cast<DatagramFault>(i)), malformed[i]);
  }
  json.end_object();
}

// Sensors are keyed by name rather than listed in an array, so readers do not depend on the order
// of the Sensor enum.
void json_sensors(JsonWriter &json, const std::array<SensorFigures, kSensorCount> &sensors) {
  json.begin_object();
  for (size_t i = 0; i < kSensorCount; ++i) {
    json.key(sensor_name(static_cast<Sensor>(i)));
    json_sensor(json, sensors[i]);
  }
  json.end_object();
}

// Statistics and accounting are parallel arrays: index i must mean the same sensor in both.
std::array<SensorFigures, kSensorCount> figures_of(const SourceFigures &s) {
  std::array<SensorFigures, kSensorCount> out;
  for (size_t i = 0; i < kSensorCount; ++i) out[i] = sensor_figures(s.sensors[i], s.accounting[i]);
  return out;
}

// Turns the data around: sources hold sensors, but merging needs one sensor's figures from all
// sources. With no source the merge gets an empty list and returns zero counts and undefined
// figures, so the summaries still have an entry per sensor.
std::array<SensorFigures, kSensorCount> totals_of(const ReceiverView &view) {
  std::array<SensorFigures, kSensorCount> out;
  for (size_t i = 0; i < kSensorCount; ++i) {
    std::vector<SensorFigures> each;
    each.reserve(view.sources.size());
    for (const SourceFigures &s : view.sources) {
      each.push_back(sensor_figures(s.sensors[i], s.accounting[i]));
    }
    out[i] = merge_sensor_figures(each);
  }
  return out;
}

// "198.18.0.2:5000" into address and port.
std::pair<std::string, int> split_source(const std::string &name) {
  // Splits at the last colon, so an address that contains colons itself stays whole: "a:b:5000"
  // gives "a:b" and 5000. A name without a colon is returned as the address with port 0, and atoi
  // also gives 0 when no digits follow.
  const size_t colon = name.rfind(':');
  if (colon == std::string::npos) return {name, 0};
  return {name.substr(0, colon), std::atoi(name.c_str() + colon + 1)};
}

// The one-camera view: every figure per sensor, as a table.
void live_sensors(GString *text, const std::array<SensorFigures, kSensorCount> &f,
                  const std::array<std::optional<TimedRecord>, kSensorCount> &latest,
                  const std::array<double, kSensorCount> &rates) {
  // live_row calls each lambda before it returns, which is why those below may capture locals and
  // the loop variable by reference.
  live_row(text, "", [](size_t i, char *buf, size_t size) {
    g_snprintf(buf, size, "%s (%s)", sensor_name(static_cast<Sensor>(i)), kUnits[i]);
  });
  // These are the live rates handed in by the caller, not the rate_hz in the figures.
  live_row(text, "rate Hz",
           [&](size_t i, char *buf, size_t size) { g_snprintf(buf, size, "%.1f", rates[i]); });
  live_row(text, "records", [&](size_t i, char *buf, size_t size) {
    g_snprintf(buf, size, "%" PRIu64, f[i].count);
  });
  const char *axes[] = {"t s", "x", "y", "z"};
  for (size_t axis = 0; axis < 4; ++axis) {
    live_row(text, axes[axis], [&](size_t i, char *buf, size_t size) {
      // No record has arrived from this sensor yet, so there is nothing to dereference.
      if (!latest[i]) {
        g_snprintf(buf, size, "-");
        return;
      }
      const TimedRecord &r = *latest[i];
      const double values[] = {r.t, r.values.x, r.values.y, r.values.z};
      // Time is printed plain; the axes carry an explicit sign, so the digits do not jump sideways
      // when a value changes between plus and minus.
      g_snprintf(buf, size, axis == 0 ? "%.6f" : "%+.6f", values[axis]);
    });
  }
  live_row(text, "median period", [&](size_t i, char *buf, size_t size) {
    g_snprintf(buf, size, "%s", micros(f[i].median_period_s).c_str());
  });
  live_row(text, "gaps (missing)", [&](size_t i, char *buf, size_t size) {
    g_snprintf(buf, size, "%" PRIu64 " (%" PRIu64 ")", f[i].gaps, f[i].missing);
  });
  live_row(text, "pauses", [&](size_t i, char *buf, size_t size) {
    g_snprintf(buf, size, "%" PRIu64, f[i].pauses);
  });
  live_row(text, "lost (seq)", [&](size_t i, char *buf, size_t size) {
    // Only lost is tested, yet reordered and duplicated are dereferenced with it. Whoever fills
    // SensorAccounting must set the three together.
    if (f[i].lost) {
      g_snprintf(buf, size, "%" PRIu64 " (%" PRIu64 " reord, %" PRIu64 " dup)", *f[i].lost,
                 *f[i].reordered, *f[i].duplicated);
    } else {
      g_snprintf(buf, size, "-");
    }
  });
  live_row(text, "period jitter", [&](size_t i, char *buf, size_t size) {
    g_snprintf(buf, size, "%s", micros(f[i].period_jitter_s).c_str());
  });
  live_row(text, "arrival jitter", [&](size_t i, char *buf, size_t size) {
    g_snprintf(buf, size, "%s", micros(f[i].arrival_jitter_s).c_str());
  });
}

// The "?" marks a number taken from gaps in the timestamps (missing) because no sequence count
// exists. So "12?" is an inference and "12" a count.
std::string lost_text(const SensorFigures &f) {
  if (!f.lost) return std::to_string(f.missing) + "?";
  return std::to_string(*f.lost);
}

// The many-camera view: one line per camera.
void live_cameras(GString *text, const ReceiverView &view, size_t rows, uint64_t refresh) {
  // The widths must match those of the row format in the loop below. They add up to 95 columns
  // with the spaces, and a source name over 22 characters shifts the rest of its line.
  g_string_append_printf(text, "%-22s %10s %11s %9s %11s %8s %8s %9s\n", "source", "gyro Hz",
                         "gyro recs", "accel Hz", "accel recs", "gaps", "lost", "malformed");
  const size_t n = view.sources.size();
  // Unknown (0) or very small heights show all cameras; the test also keeps the unsigned
  // subtraction from wrapping. A height of 24 gives room for 14 cameras, and fit is at least 2
  // whenever paging happens.
  const size_t fit = rows > kFixedLines + 1 ? rows - kFixedLines : n;
  size_t first = 0;
  if (fit < n) {
    // Rounds up so that a partly filled last page counts. With 30 cameras and 14 per page there
    // are 3 pages; refreshes 0-11 show the first, 12-23 start at index 14, 24-35 at 28, then it
    // wraps round.
    const size_t pages = (n + fit - 1) / fit;
    first = static_cast<size_t>(refresh / kRefreshesPerPage % pages) * fit;
  }
  // The last page may be short: starting at 28 of 30 it ends at 30, not 42.
  const size_t last = std::min(n, first + fit);
  for (size_t k = first; k < last; ++k) {
    const SourceFigures &s = view.sources[k];
    const auto f = figures_of(s);
    // Gyroscope first, accelerometer second, as in the column titles. The two may differ in kind,
    // for example "3/12?".
    const std::string lost = lost_text(f[0]) + "/" + lost_text(f[1]);
    g_string_append_printf(text,
                           "%-22s %10.1f %11" PRIu64 " %9.1f %11" PRIu64 " %8" PRIu64
                           " %8s %9" PRIu64,
                           s.name.c_str(), s.live_rate_hz[0], f[0].count, s.live_rate_hz[1],
                           f[1].count, f[0].gaps + f[1].gaps, lost.c_str(), s.malformed_total());
    trim_line(text);
  }
  // first counts from 0 and last is exclusive, so first + 1 and last are the one-based ends: 14
  // and 28 print as "15-28".
  if (fit < n) {
    g_string_append_printf(text, "(cameras %zu-%zu of %zu; the next ones follow)\n", first + 1,
                           last, n);
  }
}

}  // namespace

// Joins two origins: SensorStats supplies what follows from timestamps and arrivals,
// SensorAccounting the record forms, sequence counts and time corrections. A new figure must be
// added here, in merge_sensor_figures and in the outputs that should show it.
SensorFigures sensor_figures(const SensorStats &s, const SensorAccounting &a) {
  SensorFigures f;
  f.count = s.count();
  f.compact = a.compact;
  f.precise = a.precise;
  // Without a record there is no first or last one, so these four stay empty instead of showing a
  // misleading zero.
  if (s.count() > 0) {
    f.first_t = s.first_timestamp();
    f.last_t = s.last_timestamp();
    f.first_arrival_ns = s.first_arrival_ns();
    f.last_arrival_ns = s.last_arrival_ns();
  }
  f.rate_hz = s.rate_hz();
  f.receive_rate_hz = s.receive_rate_hz();
  f.median_period_s = s.median_period_s();
  f.gaps = s.gaps();
  f.missing = s.missing();
  f.backwards = s.backwards();
  f.pauses = s.pauses();
  f.rate_changes = s.rate_changes();
  f.lost = a.lost;
  f.reordered = a.reordered;
  f.duplicated = a.duplicated;
  f.worst_correction_s = a.worst_correction_s;
  f.set_aside = a.set_aside;
  f.period_jitter_s = s.period_jitter_s();
  f.arrival_jitter_s = s.arrival_jitter_s();
  f.latency = s.latency();
  return f;
}

SensorFigures merge_sensor_figures(const std::vector<SensorFigures> &each) {
  // One source is returned untouched. An empty list falls through the loop and yields default
  // figures.
  if (each.size() == 1) return each.front();
  SensorFigures m;
  // An empty value is skipped and the first defined one is taken as it is, so "not defined" never
  // counts as zero. Adding lost of empty, 3 and 4 gives 7; if all are empty the result stays
  // empty.
  const auto combine = [](auto &into, const auto &value, auto op) {
    if (value) into = into ? op(*into, *value) : *value;
  };
  const auto add = [](auto a, auto b) { return a + b; };
  const auto low = [](auto a, auto b) { return std::min(a, b); };
  const auto high = [](auto a, auto b) { return std::max(a, b); };
  for (const SensorFigures &f : each) {
    m.count += f.count;
    m.compact += f.compact;
    m.precise += f.precise;
    m.gaps += f.gaps;
    m.missing += f.missing;
    m.backwards += f.backwards;
    m.pauses += f.pauses;
    m.rate_changes += f.rate_changes;
    m.set_aside += f.set_aside;
    combine(m.first_t, f.first_t, low);
    combine(m.last_t, f.last_t, high);
    combine(m.first_arrival_ns, f.first_arrival_ns, low);
    combine(m.last_arrival_ns, f.last_arrival_ns, high);
    // Rates add because the sources send side by side: 200.0 and 199.5 Hz make 399.5 Hz in total.
    combine(m.rate_hz, f.rate_hz, add);
    combine(m.receive_rate_hz, f.receive_rate_hz, add);
    combine(m.median_period_s, f.median_period_s, high);
    combine(m.lost, f.lost, add);
    combine(m.reordered, f.reordered, add);
    combine(m.duplicated, f.duplicated, add);
    combine(m.worst_correction_s, f.worst_correction_s, high);
    combine(m.period_jitter_s, f.period_jitter_s, high);
    combine(m.arrival_jitter_s, f.arrival_jitter_s, high);
    if (f.latency) {
      if (!m.latency) {
        m.latency = f.latency;
      } else {
        // Sum and count are merged, not the means, so that busy sources weigh more. Sums of 0.1 s
        // over 100 and 0.6 s over 300 records give 0.7 / 400 = 1.75 ms, where averaging the two
        // means would give 1.5 ms.
        m.latency->count += f.latency->count;
        m.latency->sum_s += f.latency->sum_s;
        m.latency->min_s = std::min(m.latency->min_s, f.latency->min_s);
        m.latency->max_s = std::max(m.latency->max_s, f.latency->max_s);
      }
    }
  }
  return m;
}

std::string format_live_view(const ReceiverView &view, int64_t now_ns, size_t rows,
                             uint64_t refresh) {
  GString *text = g_string_new(kClearScreen);
  g_string_append_printf(text, "brenmar-recv  listening on %s  %.1f s\n",
                         view.listen_address.c_str(), elapsed_s(view, now_ns));
  g_string_append(text, "source          ");
  append_sources(text, view);
  g_string_append(text, "\n\n");
  // No source yet also takes the table, filled with defaults, so the layout is already there
  // before the first datagram is counted.
  if (view.sources.size() <= 1) {
    std::array<SensorFigures, kSensorCount> f{};
    std::array<std::optional<TimedRecord>, kSensorCount> latest{};
    if (!view.sources.empty()) {
      f = figures_of(view.sources.front());
      latest = view.sources.front().latest;
    }
    live_sensors(text, f, latest, view.live_rate_hz);
  } else {
    live_cameras(text, view, rows, refresh);
  }

  // Both views end with a newline, so the leading one here makes a blank line. The labels are
  // padded by hand to live_row's 16 columns.
  g_string_append(text, "\nmalformed       ");
  append_malformed_brief(text, view.malformed);
  g_string_append_printf(text, "\nlast malformed  %s\n",
                         view.last_malformed.empty() ? "-" : view.last_malformed.c_str());
  g_string_append_printf(text, "kernel drops    %" PRIu64 "\n", view.kernel_drops);
  g_string_append(text, "\nCtrl-C stops and prints the summary\n");
  return take(text);
}

namespace {

// Each figure line after the first starts with its own newline and indent, and the closing newline
// comes last. Optional lines can so be left out without leaving blank ones.
void text_sensors(GString *text, const std::array<SensorFigures, kSensorCount> &sensors,
                  const char *indent) {
  for (size_t i = 0; i < kSensorCount; ++i) {
    const SensorFigures &s = sensors[i];
    g_string_append_printf(text, "%s%-6s %" PRIu64 " records", indent,
                           sensor_name(static_cast<Sensor>(i)), s.count);
    // Guards the dereferences of first_t and last_t: sensor_figures sets them whenever count is
    // above zero, and merging keeps them.
    if (s.count > 0) {
      g_string_append_printf(
          text,
          " at %s (received %s), t %.6f..%.6f s\n%s       %" PRIu64 " gaps (%" PRIu64
          " missing), %" PRIu64 " backwards, %" PRIu64 " pauses, jitter %s period / %s arrival",
          hertz(s.rate_hz).c_str(), hertz(s.receive_rate_hz).c_str(), *s.first_t, *s.last_t,
          indent, s.gaps, s.missing, s.backwards, s.pauses, micros(s.period_jitter_s).c_str(),
          micros(s.arrival_jitter_s).c_str());
      if (s.lost) {
        g_string_append_printf(text,
                               "\n%s       sequence: %" PRIu64 " lost, %" PRIu64
                               " reordered, %" PRIu64 " duplicated",
                               indent, *s.lost, *s.reordered, *s.duplicated);
      }
      if (s.worst_correction_s) {
        g_string_append_printf(text, "\n%s       compact time reconstruction: worst correction %s",
                               indent, micros(s.worst_correction_s).c_str());
        // Set-aside records are mentioned only beside a worst correction; without one the count
        // does not appear in the text.
        if (s.set_aside > 0) {
          g_string_append_printf(text, ", %" PRIu64 " set aside (far off the clock)",
                                 s.set_aside);
        }
      }
    }
    if (s.latency) {
      g_string_append_printf(text, "\n%s       latency %.1f/%.1f/%.1f us min/mean/max", indent,
                             s.latency->min_s * kMicrosPerSecond,
                             s.latency->mean_s() * kMicrosPerSecond,
                             s.latency->max_s * kMicrosPerSecond);
    }
    g_string_append_c(text, '\n');
  }
}

}  // namespace

std::string format_summary_text(const ReceiverView &view, int64_t now_ns) {
  GString *text = g_string_new(nullptr);
  g_string_append_printf(text,
                         "brenmar-recv: %" PRIu64 " records in %" PRIu64
                         " datagrams over %.3f s on %s from ",
                         view.records(), view.datagrams, elapsed_s(view, now_ns),
                         view.listen_address.c_str());
  append_sources(text, view);
  g_string_append_c(text, '\n');
  text_sensors(text, totals_of(view), "");
  // With a single source the totals above already are its figures, so a section of its own would
  // only repeat them.
  if (view.sources.size() > 1) {
    for (const SourceFigures &s : view.sources) {
      g_string_append_printf(text, "source %s: %" PRIu64 " datagrams, %" PRIu64 " malformed\n",
                             s.name.c_str(), s.datagrams, s.malformed_total());
      text_sensors(text, figures_of(s), "  ");
    }
  }
  g_string_append(text, "malformed ");
  append_malformed(text, view.malformed);
  g_string_append_printf(text, "\nkernel drops %" PRIu64 "\n", view.kernel_drops);
  for (const std::string &ended : view.recordings_ended) {
    g_string_append_printf(text, "%s\n", ended.c_str());
  }
  return take(text);
}

// The helpers each write one value, so the chain stops after a key and resumes once the helper
// returns. Every begin needs its end in the same nesting order, or the output is no longer valid
// JSON.
std::string format_summary_json(const ReceiverView &view, int64_t now_ns) {
  JsonWriter json;
  json.begin_object()
      .string("listen", view.listen_address)
      .number("elapsed_s", elapsed_s(view, now_ns))
      .integer("threads", view.threads)
      .key("per_thread")
      .begin_array();
  for (const ThreadFigures &t : view.per_thread) {
    json.begin_object()
        .integer("datagrams", t.datagrams)
        .integer("sources", t.sources)
        .end_object();
  }
  json.end_array()
      .integer("datagrams", view.datagrams)
      .integer("records", view.records())
      .key("malformed");
  json_malformed(json, view.malformed);
  json.integer("kernel_drops", view.kernel_drops)
      .integer("max_sources", view.max_sources)
      .integer("refused", view.refused)
      .boolean("more_sources", view.refused > 0)
      .integer("forgotten_sources", view.forgotten_sources)
      .key("sources")
      .begin_array();
  // One entry per source, with the name both whole and split, so readers need not parse it.
  for (const SourceFigures &s : view.sources) {
    const auto [address, port] = split_source(s.name);
    json.begin_object()
        .string("source", s.name)
        .string("address", address)
        .integer("port", port)
        .integer("datagrams", s.datagrams)
        .integer("records", s.records())
        .key("malformed");
    json_malformed(json, s.malformed);
    json.boolean("retired", s.retired).key("thread").integer(s.thread).key("sensors");
    json_sensors(json, figures_of(s));
    json.end_object();
  }
  json.end_array();
  // The gcsv object appears when a source was chosen or records were left out; left_out uses
  // source names as keys and record counts as values.
  if (!view.gcsv_source.empty() || !view.gcsv_left_out.empty()) {
    json.key("gcsv").begin_object().string_or_null("source", view.gcsv_source);
    json.key("left_out").begin_object();
    for (const auto &[source, records] : view.gcsv_left_out) json.integer(source, records);
    json.end_object().end_object();
  }
  // This key and plotted_source are omitted when empty, unlike "sources", which is then an empty
  // array.
  if (!view.recordings_ended.empty()) {
    json.key("recordings_ended").begin_array();
    for (const std::string &ended : view.recordings_ended) json.string(ended);
    json.end_array();
  }
  if (!view.plotted_source.empty()) json.string("plotted_source", view.plotted_source);
  json.key("sensors");
  json_sensors(json, totals_of(view));
  return json.end_object().take() + "\n";
}
