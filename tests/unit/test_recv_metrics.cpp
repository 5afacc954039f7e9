// The Prometheus exposition of a receiver's view: the summary's figures under
// their names, a figure the summary leaves out left out, families whole.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "tools/recv/metrics.h"

namespace {

constexpr int64_t kSecond = 1'000'000'000;

// "name{labels}" -> value, and the families in the order of their TYPE lines.
struct Parsed {
  // Values stay as text, so the tests check the printed form too, such as "1.992".
  std::map<std::string, std::string> samples;
  std::vector<std::string> families;
};

// Reads the text back line by line. TYPE lines give families, other lines starting with # are
// skipped, and the rest are samples. A sample written twice would leave just its last value here.
Parsed parse(const std::string &text) {
  Parsed p;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("# TYPE ", 0) == 0) {
      // The name starts after the seven characters of "# TYPE " and runs to the next space, where
      // the metric's kind begins.
      p.families.push_back(line.substr(7, line.find(' ', 7) - 7));
    } else if (!line.empty() && line[0] != '#') {
      // Splits at the last space, since a label value may hold spaces of its own while the number
      // after it does not.
      const size_t space = line.rfind(' ');
      p.samples[line.substr(0, space)] = line.substr(space + 1);
    }
  }
  return p;
}

// The sample's value, or "" (and a failure) when there is none.
std::string at(const Parsed &p, const std::string &key) {
  const auto it = p.samples.find(key);
  if (it == p.samples.end()) {
    // A failure that does not stop the test, so one missing sample still lets the others be
    // checked.
    ADD_FAILURE() << "no sample " << key;
    return "";
  }
  return it->second;
}

// Fills sensor 0, the gyroscope, and leaves sensor 1 empty, so one camera shows both a sensor with
// figures and one without. Lost, reordered and duplicated are fixed at 2, 1 and 0 whatever the
// record count.
SourceFigures camera(const std::string &name, int records, bool retired) {
  SourceFigures s;
  s.name = name;
  s.datagrams = static_cast<uint64_t>(records);
  // Record i carries the time 10 s plus i ms and arrives at 5 + i ms. Four records thus arrive at
  // 5, 6, 7 and 8 ms.
  for (int i = 0; i < records; ++i) s.sensors[0].add(10.0 + i / 1000.0, (5 + i) * kSecond / 1000);
  s.accounting[0].precise = static_cast<uint64_t>(records);
  s.accounting[0].lost = 2;
  s.accounting[0].reordered = 1;
  s.accounting[0].duplicated = 0;
  s.retired = retired;
  return s;
}

TEST(Metrics, TheSummarysFiguresPerCameraAndSensor) {
  ReceiverView view;
  // One source is live and one retired, which is why the sources and retired_sources figures below
  // are 1 each, not 2.
  view.sources = {camera("198.18.0.2:5000", 4, false), camera("198.18.0.3:5000", 2, true)};
  view.datagrams = 6;
  view.malformed[1] = 3;
  view.kernel_drops = 5;
  view.refused = 7;
  // The age is taken from this moment: 2 s less the first camera's last arrival at 0.008 s gives
  // the 1.992 expected below.
  const int64_t now = 2 * kSecond;
  const Parsed p = parse(format_metrics({view, now, std::nullopt, 1, nullptr}));
  const std::string gyro = "{camera=\"198.18.0.2:5000\",sensor=\"gyro\"}";
  const std::string accel = "{camera=\"198.18.0.2:5000\",sensor=\"accel\"}";
  EXPECT_EQ(at(p, "brenmar_recv_records_total" + gyro), "4");
  EXPECT_EQ(at(p, "brenmar_recv_records_total" + accel), "0");
  EXPECT_EQ(at(p, "brenmar_recv_lost_records_total" + gyro), "2");
  EXPECT_EQ(at(p, "brenmar_recv_reordered_records_total" + gyro), "1");
  // No precise accelerometer record: no sequence figures, no age, as in the summary.
  EXPECT_EQ(p.samples.count("brenmar_recv_lost_records_total" + accel), 0u);
  // Looks in the map directly, because at() would report the absence that is wanted here as a
  // failure.
  EXPECT_EQ(p.samples.count("brenmar_recv_newest_record_age_seconds" + accel), 0u);
  // The newest arrival was at 8 ms.
  EXPECT_EQ(at(p, "brenmar_recv_newest_record_age_seconds" + gyro), "1.992");
  // A retired camera keeps its own samples, so its counts do not vanish from the page.
  EXPECT_EQ(at(p, "brenmar_recv_records_total{camera=\"198.18.0.3:5000\",sensor=\"gyro\"}"),
            "2");
  const std::map<std::string, std::string> receiver = {
      {"brenmar_recv_datagrams_total", "6"},       {"brenmar_recv_malformed_datagrams_total", "3"},
      {"brenmar_recv_kernel_dropped_datagrams_total", "5"},
      {"brenmar_recv_refused_datagrams_total", "7"}, {"brenmar_recv_sources", "1"},
      {"brenmar_recv_retired_sources", "1"},        {"brenmar_recv_recordings_ended_total", "1"},
  };
  for (const auto &[name, value] : receiver) EXPECT_EQ(at(p, name), value);
  // Neither a page nor NATS: none of their metrics.
  for (const auto &[name, value] : p.samples) {
    EXPECT_EQ(name.find("page_clients"), std::string::npos);
    EXPECT_EQ(name.find("nats"), std::string::npos);
  }
  // Each family once, each sample under a family announced before it.
  const std::set<std::string> families(p.families.begin(), p.families.end());
  // The set drops repeats, so equal sizes mean that no family was announced twice.
  EXPECT_EQ(families.size(), p.families.size());
  for (const auto &[name, value] : p.samples) {
    // Cuts the labels off; a name without any has no brace and is taken whole. A histogram's
    // samples would not pass this, as they add suffixes such as _bucket to the family name, but
    // this view has none.
    EXPECT_TRUE(families.count(name.substr(0, name.find('{')))) << name;
  }
}

TEST(Metrics, LabelValuesAreEscaped) {
  ReceiverView view;
  // The name holds the three characters that need escaping in a label: a quote, a backslash and a
  // line break.
  view.sources = {camera("a\"b\\c\nd", 1, false)};
  const std::string text = format_metrics({view, 0, std::nullopt, 0, nullptr});
  // Searches the raw text, because parse() splits at line breaks and an unescaped one would cut
  // the sample in two.
  EXPECT_NE(text.find("camera=\"a\\\"b\\\\c\\nd\""), std::string::npos) << text;
}

TEST(Metrics, NatsFiguresAndTheAcknowledgementHistogram) {
  ReceiverView view;
  NatsPublishFigures nats;
  nats.backlog.records_in = 100;
  nats.backlog.records_acked = 90;
  nats.backlog.records_dropped = 4;
  nats.backlog.retries = 3;
  nats.backlog.held_bytes = 2048;
  LatencyHistogram h;
  h.add(2'000'000, 60);    // 2 ms
  h.add(300'000'000, 30);  // 300 ms
  // The figures hold cumulative counts, one for each edge, so they are read off the histogram here
  // instead of being copied bucket by bucket.
  for (size_t i = 0; i < kNatsLatencyEdges.size(); ++i) {
    nats.latency_at_most[i] = h.count_at_most(kNatsLatencyEdges[i]);
  }
  nats.latency_count = h.count();
  nats.latency_sum_s = h.sum_s();
  const Parsed p = parse(format_metrics({view, 0, size_t{2}, 0, &nats}));
  EXPECT_EQ(at(p, "brenmar_recv_page_clients"), "2");
  EXPECT_EQ(at(p, "brenmar_recv_nats_published_records_total"), "100");
  EXPECT_EQ(at(p, "brenmar_recv_nats_acknowledged_records_total"), "90");
  EXPECT_EQ(at(p, "brenmar_recv_nats_dropped_records_total"), "4");
  EXPECT_EQ(at(p, "brenmar_recv_nats_retries_total"), "3");
  EXPECT_EQ(at(p, "brenmar_recv_nats_backlog_bytes"), "2048");
  const std::string bucket = "brenmar_recv_nats_ack_latency_seconds_bucket";
  // The 60 waits of 2 ms have passed the 1 ms edge and first count at 2.5 ms. The 30 of 300 ms
  // join at 0.5 s, and each bucket includes those below it: 0, 60, 60, 90, 90.
  EXPECT_EQ(at(p, bucket + "{le=\"0.001\"}"), "0");
  EXPECT_EQ(at(p, bucket + "{le=\"0.0025\"}"), "60");
  EXPECT_EQ(at(p, bucket + "{le=\"0.25\"}"), "60");
  EXPECT_EQ(at(p, bucket + "{le=\"0.5\"}"), "90");
  EXPECT_EQ(at(p, bucket + "{le=\"+Inf\"}"), "90");
  EXPECT_EQ(at(p, "brenmar_recv_nats_ack_latency_seconds_count"), "90");
  EXPECT_NEAR(std::stod(at(p, "brenmar_recv_nats_ack_latency_seconds_sum")),
              60 * 0.002 + 30 * 0.3, 1e-9);
}

TEST(Metrics, BackfillFiguresPerCameraAndSensorAndTheFillHistogram) {
  ReceiverView view;
  NatsPublishFigures nats;
  BackfillFigures f;
  f.camera = "198.18.0.2";
  // In order: live, backfilled, pending and unrecoverable records. The fifth number has no check
  // below.
  f.sensors[0] = {1000, 200, 5, 7, 0};
  f.sensors[1] = {500, 100, 0, 3, 0};
  f.requests = 4;
  f.failures = 1;
  // Two fills of 3 s and one of 100 s, so the count is 0 at the 2.5 s edge, 2 from 5 s up to 60 s,
  // and 3 at 300 s.
  f.fill_latency.add(3 * kSecond, 2);
  f.fill_latency.add(100 * kSecond, 1);
  const std::vector<BackfillFigures> backfill{f};
  const Parsed p = parse(format_metrics({view, 0, std::nullopt, 0, &nats, nullptr, &backfill}));
  // Backfill is labelled by the address alone, without the port that the view's sources carry.
  const std::string gyro = "{camera=\"198.18.0.2\",sensor=\"gyro\"}";
  const std::string accel = "{camera=\"198.18.0.2\",sensor=\"accel\"}";
  EXPECT_EQ(at(p, "brenmar_recv_backfill_live_records_total" + gyro), "1000");
  EXPECT_EQ(at(p, "brenmar_recv_backfill_backfilled_records_total" + gyro), "200");
  EXPECT_EQ(at(p, "brenmar_recv_backfill_pending_records" + gyro), "5");
  EXPECT_EQ(at(p, "brenmar_recv_backfill_unrecoverable_records_total" + gyro), "7");
  EXPECT_EQ(at(p, "brenmar_recv_backfill_unrecoverable_records_total" + accel), "3");
  EXPECT_EQ(at(p, "brenmar_recv_backfill_requests_total{camera=\"198.18.0.2\"}"), "4");
  EXPECT_EQ(at(p, "brenmar_recv_backfill_failures_total{camera=\"198.18.0.2\"}"), "1");
  const std::string bucket = "brenmar_recv_backfill_fill_seconds_bucket{camera=\"198.18.0.2\",le=";
  EXPECT_EQ(at(p, bucket + "\"2.5\"}"), "0");
  EXPECT_EQ(at(p, bucket + "\"5\"}"), "2");
  EXPECT_EQ(at(p, bucket + "\"60\"}"), "2");
  EXPECT_EQ(at(p, bucket + "\"300\"}"), "3");
  EXPECT_EQ(at(p, bucket + "\"+Inf\"}"), "3");
  // Without --backfill there is none of it.
  const Parsed without = parse(format_metrics({view, 0, std::nullopt, 0, &nats}));
  EXPECT_EQ(without.samples.count("brenmar_recv_backfill_requests_total{camera=\"198.18.0.2\"}"),
            0u);
}

}  // namespace
