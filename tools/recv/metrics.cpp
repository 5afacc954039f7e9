/*
 * Turns a snapshot of the receiver's figures into the Prometheus text format. format_metrics works
 * out each camera's sensor figures once, then writes one metric family after another through an
 * Exposition, which gathers the text until take() hands it over. The format wants all samples of a
 * family together under its header, so the loops go over metrics on the outside and over cameras
 * and sensors inside. Per-sensor metrics come from tables, so a new one is a new row. A figure
 * that is not known is left out rather than written as 0.
 */
#include "tools/recv/metrics.h"

#include <array>
#include <charconv>
#include <cinttypes>
#include <functional>

#include <glib.h>

#include "tools/recv/io/report.h"

namespace {

// Put in front by family() and sample(), so the names passed to them, and those in the tables, go
// without it.
constexpr const char *kPrefix = "brenmar_recv_";
constexpr double kNsPerSecond = 1e9;

enum class Kind { counter, gauge };

// Knows only the two kinds the tables use. Histograms pass their type to family() as plain text.
const char *kind_name(Kind kind) { return kind == Kind::counter ? "counter" : "gauge"; }

// One figure of a camera's sensor; none where the summary has none.
struct SensorMetric {
  // Without the prefix, which Exposition adds.
  const char *name;
  Kind kind;
  const char *help;
  // A plain function pointer, so the table can be constexpr and its lambdas must capture nothing.
  // All that a figure may need is passed in; an empty result means no sample for that sensor.
  std::optional<double> (*value)(const SensorFigures &f, const SourceFigures &s, size_t sensor,
                                 int64_t now_ns);
};

// For counts that always exist: 0 is written as 0. Samples are doubles, which hold whole numbers
// exactly up to 2^53.
std::optional<double> whole(uint64_t n) { return static_cast<double>(n); }
// For counts that may be unknown: an empty one stays empty, so that it is not mistaken for a
// measured 0.
std::optional<double> whole(const std::optional<uint64_t> &n) {
  return n ? std::optional<double>(static_cast<double>(*n)) : std::nullopt;
}

// Rows are written in this order, each as a family with up to one sample per camera and sensor.
// Changing a name here breaks the queries that use it.
constexpr SensorMetric kSensorMetrics[] = {
    {"records_total", Kind::counter, "Motion records received.",
     [](const SensorFigures &f, const SourceFigures &, size_t, int64_t) { return whole(f.count); }},
    {"missing_records_total", Kind::counter,
     "Records missing in the gaps of the record times (one period or more).",
     [](const SensorFigures &f, const SourceFigures &, size_t, int64_t) {
       return whole(f.missing);
     }},
    {"lost_records_total", Kind::counter,
     "Precise records never received, by their sequence numbers.",
     [](const SensorFigures &f, const SourceFigures &, size_t, int64_t) { return whole(f.lost); }},
    {"reordered_records_total", Kind::counter, "Precise records received out of order.",
     [](const SensorFigures &f, const SourceFigures &, size_t, int64_t) {
       return whole(f.reordered);
     }},
    {"duplicated_records_total", Kind::counter, "Precise records received more than once.",
     [](const SensorFigures &f, const SourceFigures &, size_t, int64_t) {
       return whole(f.duplicated);
     }},
    {"set_aside_records_total", Kind::counter,
     "Compact records far off the stream's clock, never placed.",
     [](const SensorFigures &f, const SourceFigures &, size_t, int64_t) {
       return whole(f.set_aside);
     }},
    {"gaps_total", Kind::counter, "Gaps in the record times.",
     [](const SensorFigures &f, const SourceFigures &, size_t, int64_t) { return whole(f.gaps); }},
    {"pauses_total", Kind::counter, "Pauses of the stream (a stop and a start again).",
     [](const SensorFigures &f, const SourceFigures &, size_t, int64_t) {
       return whole(f.pauses);
     }},
    {"rate_hertz", Kind::gauge, "The sensor's rate by its record times.",
     [](const SensorFigures &f, const SourceFigures &, size_t, int64_t) { return f.rate_hz; }},
    {"live_rate_hertz", Kind::gauge, "Records per second received over about the last second.",
     [](const SensorFigures &, const SourceFigures &s, size_t i, int64_t) {
       // Live rates are kept with the camera, not in SensorFigures, which is why the value
       // functions also get the source and the sensor's index.
       return std::optional<double>(s.live_rate_hz[i]);
     }},
    {"newest_record_age_seconds", Kind::gauge, "Time since the newest record arrived.",
     [](const SensorFigures &f, const SourceFigures &, size_t, int64_t now_ns) {
       // Before the first record there is no age to give, and 0 would look like a record that has
       // just arrived.
       if (!f.last_arrival_ns) return std::optional<double>();
       // Both times are in nanoseconds and must come from the same clock: an arrival at
       // 12000000000 seen at 12500000000 gives 0.5 s.
       return std::optional<double>(static_cast<double>(now_ns - *f.last_arrival_ns) /
                                    kNsPerSecond);
     }},
};

// A label value with \, " and newlines escaped.
std::string label_value(const std::string &text) {
  // Needed for names that come from outside, as a bare quote would end the label early. The name
  // cam"1 comes out as cam\"1.
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      // Becomes a backslash and the letter n, because a real newline would end the sample in the
      // middle of its label.
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The shortest text that reads back as value, never in the locale's form.
std::string number(double value) {
  // The longest shortest-form double takes 24 characters, so 64 always suffice and the result
  // needs no check for overflow.
  char text[64];
  // Picks fixed or exponent form, whichever is shorter: 0.5 gives 0.5 and 1000000 gives 1e+06.
  // Prometheus reads both.
  const auto result = std::to_chars(text, text + sizeof text, value);
  // to_chars writes no terminating zero, so the end comes from result.ptr.
  return std::string(text, result.ptr);
}

// Collects the text in a GString that it owns and frees, so it is passed on by reference. Call
// family() once for each name, then sample() for all of its samples before the next family. After
// take() the buffer is gone and no other writing method may be called.
class Exposition {
 public:
  // Writes the HELP and TYPE lines. The help text goes in unescaped, so it must hold no newline or
  // backslash.
  void family(const char *name, const char *type, const char *help) {
    g_string_append_printf(text_, "# HELP %s%s %s\n# TYPE %s%s %s\n", kPrefix, name, help, kPrefix,
                           name, type);
  }
  // The labels come complete with their braces and already escaped, or empty for none. A name of
  // sources with no labels and a value of 3 gives the line brenmar_recv_sources 3.
  void sample(const char *name, const std::string &labels, double value) {
    g_string_append_printf(text_, "%s%s%s %s\n", kPrefix, name, labels.c_str(),
                           number(value).c_str());
  }
  // For a family with just one sample and no labels.
  void single(const char *name, Kind kind, const char *help, double value) {
    family(name, kind_name(kind), help);
    sample(name, "", value);
  }
  std::string take() {
    std::string out(text_->str, text_->len);
    g_string_free(text_, TRUE);
    // Tells the destructor that the buffer was already freed.
    text_ = nullptr;
    return out;
  }
  ~Exposition() {
    // Frees the buffer when the object goes away without take(), for instance when an exception
    // passes through.
    if (text_ != nullptr) g_string_free(text_, TRUE);
  }

 private:
  GString *text_ = g_string_new(nullptr);
};

// Writes the publisher's figures without camera labels, since they cover the whole stream. The
// latency histogram is put together by hand, because its samples carry the suffixes _bucket, _sum
// and _count under one header that has none.
void nats_metrics(Exposition &out, const NatsPublishFigures &f) {
  const NatsBacklogFigures &b = f.backlog;
  const auto count = [](uint64_t n) { return static_cast<double>(n); };
  out.single("nats_published_records_total", Kind::counter,
             "Records taken in for the NATS stream.", count(b.records_in));
  out.single("nats_acknowledged_records_total", Kind::counter,
             "Records the stream acknowledged as stored.", count(b.records_acked));
  out.single("nats_retries_total", Kind::counter,
             "Messages sent again after a failure or a missing acknowledgement.",
             count(b.retries));
  out.single("nats_dropped_records_total", Kind::counter,
             "Records dropped because the backlog was full.", count(b.records_dropped));
  out.single("nats_backlog_bytes", Kind::gauge,
             "Bytes held for the stream: waiting or sent and not acknowledged.",
             count(b.held_bytes));
  out.single("nats_backlog_limit_bytes", Kind::gauge, "The backlog's size (--nats-backlog).",
             count(b.max_bytes));
  out.single("nats_connected", Kind::gauge, "1 while connected to the NATS cluster.",
             f.connected ? 1 : 0);
  const char *latency = "nats_ack_latency_seconds";
  out.family(latency, "histogram",
             "From a record's arrival to the stream's acknowledgement of its message.");
  const std::string bucket = std::string(latency) + "_bucket";
  // Prometheus buckets are cumulative: each counts all values up to its edge. Nothing is added up
  // here, so latency_at_most must already be so. With edges 0.1 and 0.5, latencies of 0.05, 0.2
  // and 2 give 1 and 2, and the +Inf bucket below gives 3.
  for (size_t i = 0; i < kNatsLatencyEdges.size(); ++i) {
    out.sample(bucket.c_str(), "{le=\"" + number(kNatsLatencyEdges[i]) + "\"}",
               count(f.latency_at_most[i]));
  }
  // The format requires this last bucket, and it must equal _count, so both are written from
  // latency_count.
  out.sample(bucket.c_str(), "{le=\"+Inf\"}", count(f.latency_count));
  out.sample((std::string(latency) + "_sum").c_str(), "", f.latency_sum_s);
  out.sample((std::string(latency) + "_count").c_str(), "", count(f.latency_count));
}

// Writes the figures of each camera being backfilled. With no cameras the headers are still
// written, but no samples follow them.
void backfill_metrics(Exposition &out, const std::vector<BackfillFigures> &cameras) {
  const auto count = [](uint64_t n) { return static_cast<double>(n); };
  struct PerSensor {
    const char *name;
    Kind kind;
    const char *help;
    // A pointer to a member, so one loop can read a different counter for each row.
    uint64_t BackfillSensorFigures::*value;
  };
  static constexpr PerSensor kPerSensor[] = {
      {"backfill_live_records_total", Kind::counter,
       "Records of the camera's log received live.", &BackfillSensorFigures::live},
      {"backfill_backfilled_records_total", Kind::counter,
       "Records read from the camera's log and stored in the stream.",
       &BackfillSensorFigures::backfilled},
      {"backfill_pending_records", Kind::gauge,
       "Records below the live frontier neither in the stream nor lost for good.",
       &BackfillSensorFigures::pending},
      {"backfill_unrecoverable_records_total", Kind::counter,
       "Records missing from the stream that the camera's log cannot give.",
       &BackfillSensorFigures::unrecoverable},
  };
  // The metric is the outer loop to keep a family's samples together; going camera by camera would
  // scatter them.
  for (const PerSensor &m : kPerSensor) {
    out.family(m.name, kind_name(m.kind), m.help);
    for (const BackfillFigures &f : cameras) {
      for (size_t i = 0; i < kSensorCount; ++i) {
        out.sample(m.name,
                   "{camera=\"" + label_value(f.camera) + "\",sensor=\"" +
                       sensor_name(static_cast<Sensor>(i)) + "\"}",
                   count(f.sensors[i].*m.value));
      }
    }
  }
  // Requests and failures are counted per camera, not per sensor, so they carry only the camera
  // label.
  const char *requests = "backfill_requests_total";
  out.family(requests, "counter", "Range requests to the camera's logs.cgi.");
  for (const BackfillFigures &f : cameras) {
    out.sample(requests, "{camera=\"" + label_value(f.camera) + "\"}", count(f.requests));
  }
  const char *failures = "backfill_failures_total";
  out.family(failures, "counter",
             "Requests to the camera (status, range) or reads of the stream that failed.");
  for (const BackfillFigures &f : cameras) {
    out.sample(failures, "{camera=\"" + label_value(f.camera) + "\"}", count(f.failures));
  }
  const char *fill = "backfill_fill_seconds";
  out.family(fill, "histogram", "From a gap's end (the record after it) to its fill in the stream.");
  const std::string bucket = std::string(fill) + "_bucket";
  for (const BackfillFigures &f : cameras) {
    // Left without braces, because the buckets add an le label after it while _sum and _count
    // close it as it is.
    const std::string camera = "camera=\"" + label_value(f.camera) + "\"";
    // count_at_most(edge) gives the cumulative count directly, so the edges must be in rising
    // order only for the reader's sake.
    for (double edge : kBackfillFillEdges) {
      out.sample(bucket.c_str(), "{" + camera + ",le=\"" + number(edge) + "\"}",
                 count(f.fill_latency.count_at_most(edge)));
    }
    out.sample(bucket.c_str(), "{" + camera + ",le=\"+Inf\"}", count(f.fill_latency.count()));
    out.sample((std::string(fill) + "_sum").c_str(), "{" + camera + "}", f.fill_latency.sum_s());
    out.sample((std::string(fill) + "_count").c_str(), "{" + camera + "}",
               count(f.fill_latency.count()));
  }
}

}  // namespace

// Reads only the snapshot it is given and keeps nothing between calls. Optional parts of the
// input, such as the page, Foxglove, NATS and backfill, add their families only when present.
std::string format_metrics(const MetricsInput &in) {
  const ReceiverView &view = in.view;
  Exposition out;
  // The summary's figures of each camera, once.
  std::vector<std::array<SensorFigures, kSensorCount>> figures;
  // Entries are added in the order of view.sources, so the same index k finds a camera in both
  // lists below.
  figures.reserve(view.sources.size());
  for (const SourceFigures &s : view.sources) {
    auto &f = figures.emplace_back();
    for (size_t i = 0; i < kSensorCount; ++i) f[i] = sensor_figures(s.sensors[i], s.accounting[i]);
  }
  for (const SensorMetric &m : kSensorMetrics) {
    out.family(m.name, kind_name(m.kind), m.help);
    for (size_t k = 0; k < view.sources.size(); ++k) {
      const SourceFigures &s = view.sources[k];
      for (size_t i = 0; i < kSensorCount; ++i) {
        const std::optional<double> value = m.value(figures[k][i], s, i, in.now_ns);
        // Leaves out this one sample; the family's header and the other sensors' samples stay.
        if (!value) continue;
        out.sample(m.name,
                   "{camera=\"" + label_value(s.name) + "\",sensor=\"" +
                       sensor_name(static_cast<Sensor>(i)) + "\"}",
                   *value);
      }
    }
  }
  size_t retired = 0;
  // Retired cameras remain in view.sources with their figures, so they are counted apart: 5 kept
  // with 2 retired give sources 3 and retired_sources 2.
  for (const SourceFigures &s : view.sources) retired += s.retired ? 1 : 0;
  const auto count = [](uint64_t n) { return static_cast<double>(n); };
  out.single("datagrams_total", Kind::counter, "Datagrams received, malformed ones included.",
             count(view.datagrams));
  out.single("malformed_datagrams_total", Kind::counter, "Datagrams that were no motion datagram.",
             count(view.malformed_total()));
  out.single("kernel_dropped_datagrams_total", Kind::counter,
             "Datagrams the kernel dropped on the receive sockets (full buffers).",
             count(view.kernel_drops));
  out.single("sources", Kind::gauge, "Cameras kept with figures of their own, sending.",
             count(view.sources.size() - retired));
  out.single("retired_sources", Kind::gauge,
             "Cameras gone silent: their place given back, their figures kept.", count(retired));
  out.single("forgotten_sources_total", Kind::counter,
             "Silent cameras whose figures were let go to make room.",
             count(view.forgotten_sources));
  out.single("refused_datagrams_total", Kind::counter,
             "Datagrams of cameras past --max-sources, only counted.", count(view.refused));
  out.single("max_sources", Kind::gauge, "Cameras kept at most (--max-sources).",
             count(view.max_sources));
  out.single("recordings_ended_total", Kind::counter,
             "Recordings that ended by themselves (a failed write, a size or space limit).",
             count(in.recordings_ended));
  // Tells a page that nobody has open, written as 0, from a run without a count of page clients,
  // which writes no family at all.
  if (in.page_clients) {
    out.single("page_clients", Kind::gauge, "Live pages connected.", count(*in.page_clients));
  }
  if (in.foxglove != nullptr) {
    const FoxgloveFigures &f = *in.foxglove;
    out.single("foxglove_clients", Kind::gauge, "Foxglove clients connected.",
               count(f.clients.size()));
    out.single("foxglove_channels", Kind::gauge, "Foxglove channels advertised.",
               count(f.channels));
    out.single("foxglove_frames_sent_total", Kind::counter,
               "Messages sent to Foxglove clients, one per subscribed client.",
               count(f.frames_sent));
    out.single("foxglove_frames_dropped_total", Kind::counter,
               "Messages left out for a Foxglove client whose connection took no more.",
               count(f.frames_dropped));
    out.single("foxglove_clients_closed_slow_total", Kind::counter,
               "Foxglove clients closed because their connection stayed full.",
               count(f.clients_closed_slow));
  }
  if (in.nats != nullptr) nats_metrics(out, *in.nats);
  if (in.backfill != nullptr) backfill_metrics(out, *in.backfill);
  // Must be the last use of out, since take() gives up its buffer.
  return out.take();
}
