/*
 * Renders a ReceiverState as a live screen, a closing text summary or a one-line JSON object. Each
 * formatter builds a GString piece by piece, hands it to small helpers that append to it, and ends
 * in take(), which yields a std::string and frees the buffer. The state is const and the current
 * time is an argument, so formatting changes no counters. Per-sensor values are found by index,
 * partly in the running statistics and partly through accounting(), which adds up the timelines
 * again on each call. An optional without a value usually becomes a dash in text and null in JSON.
 */
#include "tools/recv_report.h"

#include <cinttypes>
#include <cmath>
#include <optional>
#include <string>

#include <glib.h>

namespace {

constexpr double kNsPerSecond = 1e9;
constexpr double kMicrosPerSecond = 1e6;
// Indexed by sensor index, so the order has to follow the Sensor enum: the live view header pairs
// kUnits[i] with the name of sensor i.
constexpr std::array<const char *, kSensorCount> kUnits = {"deg/s", "g"};

// Subtracts as integers before converting, so the difference is exact: 2500000000 ns after the
// start gives 2.5.
double elapsed_s(const ReceiverState &state, int64_t now_ns) {
  return static_cast<double>(now_ns - state.started_ns) / kNsPerSecond;
}

// Consumes the GString: TRUE frees the character buffer along with the struct, so the pointer is
// dead afterwards and the copy has to come first. The copy goes by length, not up to a NUL.
std::string take(GString *text) {
  std::string out(text->str, text->len);
  g_string_free(text, TRUE);
  return out;
}

// Names the latest sender and adds how many there were: one source gives just the address, three
// add "(3 sources)". Once more_sources is set the exact number is unknown, so the text says "over
// 8", the limit of names kept.
void append_sources(GString *text, const ReceiverState &state) {
  if (state.sources.empty()) {
    g_string_append(text, "-");
    return;
  }
  g_string_append(text, state.current_source.c_str());
  if (state.more_sources) {
    g_string_append_printf(text, " (over %zu sources)", kMaxSourcesKept);
  } else if (state.sources.size() > 1) {
    g_string_append_printf(text, " (%zu sources)", state.sources.size());
  }
}

// Writes the total and then its split, in the form "7 (name 5, name 2)". The loop starts at 1
// because slot 0 belongs to DatagramFault::None and stays zero, so the listed counts add up to the
// total.
void append_malformed(GString *text, const ReceiverState &state) {
  g_string_append_printf(text, "%" PRIu64 " (", state.malformed_total());
  for (size_t i = 1; i < kDatagramFaultCount; ++i) {
    g_string_append_printf(text, "%s%s %" PRIu64, i > 1 ? ", " : "",
                           datagram_fault_name(static_cast<DatagramFault>(i)), state.malformed[i]);
  }
  g_string_append(text, ")");
}

// Live view rows: a label, then one column per sensor.
template <typename Cell>
void live_row(GString *text, const char *label, Cell cell) {
  // The width of 16 matches the hand-padded labels of the source and malformed lines, so their
  // values line up with the first sensor column.
  g_string_append_printf(text, "%-16s", label);
  for (size_t i = 0; i < kSensorCount; ++i) {
    char buf[64];
    // The callback has to leave a NUL-terminated string within the given size; g_snprintf does so
    // and cuts longer text. The padding below cuts nothing: a cell over 24 characters pushes the
    // next column to the right.
    cell(i, buf, sizeof buf);
    g_string_append_printf(text, "%-24s", buf);
  }
  // Trailing blanks would wrap on a narrow terminal.
  while (text->len > 0 && text->str[text->len - 1] == ' ') g_string_truncate(text, text->len - 1);
  g_string_append_c(text, '\n');
}

void json_string(GString *json, const std::string &value) {
  g_string_append_c(json, '"');
  // Reading as unsigned char matters: as signed char, bytes from 0x80 up would be negative and
  // fall into the control character branch.
  for (unsigned char c : value) {
    if (c == '"' || c == '\\') {
      g_string_append_printf(json, "\\%c", c);
    } else if (c < 0x20) {
      g_string_append_printf(json, "\\u%04x", c);
    } else {
      g_string_append_c(json, static_cast<char>(c));
    }
  }
  g_string_append_c(json, '"');
}

// JSON has no notation for NaN or infinity, so those become null. Nine significant digits bring a
// float back exactly; a double is rounded, e.g. 1234.56789012 to 1234.56789.
void json_number(GString *json, double value) {
  if (std::isfinite(value)) {
    g_string_append_printf(json, "%.9g", value);
  } else {
    g_string_append(json, "null");
  }
}

void json_number(GString *json, const std::optional<double> &value) {
  // The void cast gives both branches the same type, since g_string_append returns a pointer.
  value ? json_number(json, *value) : (void)g_string_append(json, "null");
}

// Keeps null apart from 0: null means no record came that could tell, 0 means there were such
// records and none was affected.
void json_count(GString *json, const std::optional<uint64_t> &value) {
  if (value) {
    g_string_append_printf(json, "%" PRIu64, *value);
  } else {
    g_string_append(json, "null");
  }
}

// Microseconds with one decimal, or "-" while not defined.
std::string micros(const std::optional<double> &seconds) {
  if (!seconds) return "-";
  char text[32];
  // A value of 0.0025 s prints as "2500.0 us".
  g_snprintf(text, sizeof text, "%.1f us", *seconds * kMicrosPerSecond);
  return text;
}

// Zero is a value and prints as "0.0 Hz"; only an empty optional gives the dash.
std::string hertz(const std::optional<double> &rate) {
  if (!rate) return "-";
  char text[32];
  g_snprintf(text, sizeof text, "%.1f Hz", *rate);
  return text;
}

// Appends one complete JSON object. Each key after the first brings its own leading comma, so
// count has to stay first and unconditional, while a part such as latency_s can be left out
// without breaking the syntax.
void json_sensor(GString *json, const SensorStats &s, const SensorAccounting &a) {
  // Before the first record there are no first and last times to report; testing the count writes
  // null instead of a misleading number.
  const bool any = s.count() > 0;
  g_string_append_printf(json, "{\"count\":%" PRIu64 ",\"compact\":%" PRIu64
                               ",\"precise\":%" PRIu64 ",\"first_t\":",
                         s.count(), a.compact, a.precise);
  any ? json_number(json, s.first_timestamp()) : (void)g_string_append(json, "null");
  g_string_append(json, ",\"last_t\":");
  any ? json_number(json, s.last_timestamp()) : (void)g_string_append(json, "null");
  g_string_append(json, ",\"rate_hz\":");
  json_number(json, s.rate_hz());
  g_string_append(json, ",\"receive_rate_hz\":");
  json_number(json, s.receive_rate_hz());
  g_string_append(json, ",\"median_period_s\":");
  json_number(json, s.median_period_s());
  g_string_append_printf(json,
                         ",\"gaps\":%" PRIu64 ",\"missing\":%" PRIu64 ",\"backwards\":%" PRIu64
                         ",\"pauses\":%" PRIu64 ",\"rate_changes\":%" PRIu64,
                         s.gaps(), s.missing(), s.backwards(), s.pauses(), s.rate_changes());
  g_string_append(json, ",\"lost\":");
  json_count(json, a.lost);
  g_string_append(json, ",\"reordered\":");
  json_count(json, a.reordered);
  g_string_append(json, ",\"duplicated\":");
  json_count(json, a.duplicated);
  g_string_append(json, ",\"worst_correction_s\":");
  json_number(json, a.worst_correction_s);
  g_string_append(json, ",\"period_jitter_s\":");
  json_number(json, s.period_jitter_s());
  g_string_append(json, ",\"arrival_jitter_s\":");
  json_number(json, s.arrival_jitter_s());
  if (any) {
    g_string_append_printf(json, ",\"first_arrival_ns\":%" PRId64 ",\"last_arrival_ns\":%" PRId64,
                           s.first_arrival_ns(), s.last_arrival_ns());
  } else {
    g_string_append(json, ",\"first_arrival_ns\":null,\"last_arrival_ns\":null");
  }
  // Latency exists only when the statistics have a clock base and at least one record. Without it
  // the key is absent rather than null, so a reader has to test for it.
  if (s.latency()) {
    g_string_append(json, ",\"latency_s\":{\"min\":");
    json_number(json, s.latency()->min_s);
    g_string_append(json, ",\"mean\":");
    json_number(json, s.latency()->mean_s());
    g_string_append(json, ",\"max\":");
    json_number(json, s.latency()->max_s);
    g_string_append_c(json, '}');
  }
  g_string_append_c(json, '}');
}

}  // namespace

// Returns a full screen that starts with the control codes clearing the previous one. The lambdas
// run once per sensor inside live_row and are not kept, so they can capture locals by reference.
std::string format_live_view(const ReceiverState &state, int64_t now_ns) {
  GString *text = g_string_new(kClearScreen);
  g_string_append_printf(text, "brenmar-recv  listening on %s  %.1f s\n",
                         state.listen_address.c_str(), elapsed_s(state, now_ns));
  g_string_append(text, "source          ");
  append_sources(text, state);
  g_string_append(text, "\n\n");

  live_row(text, "", [](size_t i, char *buf, size_t size) {
    g_snprintf(buf, size, "%s (%s)", sensor_name(static_cast<Sensor>(i)), kUnits[i]);
  });
  // This rate comes from the RateMeter and covers its recent snapshots, while the summaries use
  // the SensorStats rate over the whole run. The two can differ after a pause or a rate change.
  live_row(text, "rate Hz", [&](size_t i, char *buf, size_t size) {
    g_snprintf(buf, size, "%.1f", state.rates[i].rate_hz());
  });
  live_row(text, "records", [&](size_t i, char *buf, size_t size) {
    g_snprintf(buf, size, "%" PRIu64, state.sensors[i].count());
  });
  const char *axes[] = {"t s", "x", "y", "z"};
  for (size_t axis = 0; axis < 4; ++axis) {
    live_row(text, axes[axis], [&](size_t i, char *buf, size_t size) {
      if (!state.latest[i]) {
        g_snprintf(buf, size, "-");
        return;
      }
      const TimedRecord &r = *state.latest[i];
      // The order has to match axes, as one index picks both label and value. Time prints plain
      // and the components with a forced sign, so 0.5 becomes "+0.500000" and lines up with
      // "-0.500000".
      const double values[] = {r.t, r.values.x, r.values.y, r.values.z};
      g_snprintf(buf, size, axis == 0 ? "%.6f" : "%+.6f", values[axis]);
    });
  }
  live_row(text, "median period", [&](size_t i, char *buf, size_t size) {
    // The string from micros() lives until the end of the full expression, so its c_str() holds
    // for this call; a pointer kept in a variable would dangle.
    g_snprintf(buf, size, "%s", micros(state.sensors[i].median_period_s()).c_str());
  });
  live_row(text, "gaps (missing)", [&](size_t i, char *buf, size_t size) {
    g_snprintf(buf, size, "%" PRIu64 " (%" PRIu64 ")", state.sensors[i].gaps(),
               state.sensors[i].missing());
  });
  live_row(text, "pauses", [&](size_t i, char *buf, size_t size) {
    g_snprintf(buf, size, "%" PRIu64, state.sensors[i].pauses());
  });
  live_row(text, "lost (seq)", [&](size_t i, char *buf, size_t size) {
    const SensorAccounting a = state.accounting(static_cast<Sensor>(i));
    // accounting() fills lost, reordered and duplicated together, so testing lost is enough to
    // dereference all three. The dash means no precise record has come for this sensor.
    if (a.lost) {
      g_snprintf(buf, size, "%" PRIu64 " (%" PRIu64 " reord, %" PRIu64 " dup)", *a.lost,
                 *a.reordered, *a.duplicated);
    } else {
      g_snprintf(buf, size, "-");
    }
  });
  live_row(text, "period jitter", [&](size_t i, char *buf, size_t size) {
    g_snprintf(buf, size, "%s", micros(state.sensors[i].period_jitter_s()).c_str());
  });
  live_row(text, "arrival jitter", [&](size_t i, char *buf, size_t size) {
    g_snprintf(buf, size, "%s", micros(state.sensors[i].arrival_jitter_s()).c_str());
  });

  g_string_append(text, "\nmalformed       ");
  append_malformed(text, state);
  g_string_append_printf(text, "\nlast malformed  %s\n",
                         state.last_malformed.empty() ? "-" : state.last_malformed.c_str());
  g_string_append_printf(text, "kernel drops    %" PRIu64 "\n", state.kernel_drops);
  g_string_append(text, "\nCtrl-C stops and prints the summary\n");
  return take(text);
}

// records() leaves out records still waiting for their time, so receiver_finish has to run first
// if the totals are to include them.
std::string format_summary_text(const ReceiverState &state, int64_t now_ns) {
  GString *text = g_string_new(nullptr);
  g_string_append_printf(text,
                         "brenmar-recv: %" PRIu64 " records in %" PRIu64
                         " datagrams over %.3f s on %s from ",
                         state.records(), state.datagrams, elapsed_s(state, now_ns),
                         state.listen_address.c_str());
  append_sources(text, state);
  g_string_append_c(text, '\n');
  for (size_t i = 0; i < kSensorCount; ++i) {
    const SensorStats &s = state.sensors[i];
    g_string_append_printf(text, "%-6s %" PRIu64 " records", sensor_name(static_cast<Sensor>(i)),
                           s.count());
    if (s.count() > 0) {
      const SensorAccounting a = state.accounting(static_cast<Sensor>(i));
      // The first rate goes by the records' own timestamps, the second by arrival times; they can
      // differ when records are delayed or the two clocks run at different speeds.
      g_string_append_printf(
          text,
          " at %s (received %s), t %.6f..%.6f s\n       %" PRIu64 " gaps (%" PRIu64
          " missing), %" PRIu64 " backwards, %" PRIu64 " pauses, jitter %s period / %s arrival",
          hertz(s.rate_hz()).c_str(), hertz(s.receive_rate_hz()).c_str(), s.first_timestamp(),
          s.last_timestamp(), s.gaps(), s.missing(), s.backwards(), s.pauses(),
          micros(s.period_jitter_s()).c_str(), micros(s.arrival_jitter_s()).c_str());
      if (a.lost) {
        g_string_append_printf(text,
                               "\n       sequence: %" PRIu64 " lost, %" PRIu64
                               " reordered, %" PRIu64 " duplicated",
                               *a.lost, *a.reordered, *a.duplicated);
      }
      if (a.worst_correction_s) {
        g_string_append_printf(text, "\n       compact time reconstruction: worst correction %s",
                               micros(a.worst_correction_s).c_str());
      }
    }
    if (s.latency()) {
      g_string_append_printf(text, "\n       latency %.1f/%.1f/%.1f us min/mean/max",
                             s.latency()->min_s * kMicrosPerSecond,
                             s.latency()->mean_s() * kMicrosPerSecond,
                             s.latency()->max_s * kMicrosPerSecond);
    }
    g_string_append_c(text, '\n');
  }
  g_string_append(text, "malformed ");
  append_malformed(text, state);
  g_string_append_printf(text, "\nkernel drops %" PRIu64 "\n", state.kernel_drops);
  return take(text);
}

std::string format_summary_json(const ReceiverState &state, int64_t now_ns) {
  GString *json = g_string_new("{\"listen\":");
  json_string(json, state.listen_address);
  g_string_append(json, ",\"elapsed_s\":");
  json_number(json, elapsed_s(state, now_ns));
  g_string_append_printf(json, ",\"datagrams\":%" PRIu64 ",\"records\":%" PRIu64,
                         state.datagrams, state.records());
  g_string_append_printf(json, ",\"malformed\":{\"total\":%" PRIu64, state.malformed_total());
  // Each fault is written, zeros too, so the set of keys does not depend on the data.
  for (size_t i = 1; i < kDatagramFaultCount; ++i) {
    g_string_append_printf(json, ",\"%s\":%" PRIu64,
                           datagram_fault_name(static_cast<DatagramFault>(i)), state.malformed[i]);
  }
  g_string_append_printf(json, "},\"kernel_drops\":%" PRIu64 ",\"sources\":[", state.kernel_drops);
  for (size_t i = 0; i < state.sources.size(); ++i) {
    if (i > 0) g_string_append_c(json, ',');
    json_string(json, state.sources[i]);
  }
  // The list holds only the kept names, so more_sources tells a reader whether it is complete.
  g_string_append_printf(json, "],\"more_sources\":%s,\"sensors\":{",
                         state.more_sources ? "true" : "false");
  for (size_t i = 0; i < kSensorCount; ++i) {
    g_string_append_printf(json, "%s\"%s\":", i > 0 ? "," : "",
                           sensor_name(static_cast<Sensor>(i)));
    json_sensor(json, state.sensors[i], state.accounting(static_cast<Sensor>(i)));
  }
  // Closes the sensors object and then the outer one.
  g_string_append(json, "}}\n");
  return take(json);
}
