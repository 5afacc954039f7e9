#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "records/motion_record.h"
#include "tools/recv/core/stats.h"
#include "tools/recv/core/timeline.h"

namespace {

constexpr int64_t kUsPerS = 1000000;

// One stretch of a simulated stream: n records at a period, starting at a
// time (microseconds) or right after the previous stretch.
struct Stretch {
  int64_t period_us;
  int64_t n;
  int64_t start_us = -1;  // -1: one period after the previous record
  int64_t skip_every = 0;  // drop every k-th record (a lossy link), 0: none
};

// The step between float32 values around t seconds, and the interval a
// compact time stands for (past 2^24 s the lost fraction widens it by 1 s).
double float_step(double t) {
  const auto w = static_cast<float>(t);
  return static_cast<double>(std::nextafter(w, INFINITY)) - static_cast<double>(w) +
         (t >= 16777216.0 ? 1.0 : 0.0);
}

struct Measured {
  double worst = 0.0;    // over every record
  double settled = 0.0;  // over the records past each stretch's settling time
  bool strictly_increasing = true;
  uint64_t records = 0;
  CompactTimeline timeline;
};

// Feeds the stretches as the sender makes them (float32 sec + usec / 1e6)
// and measures |t - true time|. A stretch settles after kSettleSteps float
// steps and as many periods (time for the changes that show its period), and
// stops being so one float step before the next stretch.
constexpr int kSettleSteps = 4;

Measured measure(const std::vector<Stretch> &stretches) {
  Measured m;
  // Records fed and not yet placed: their true time and whether they count as
  // settled. Placed records are checked and dropped at once, so that a long
  // stream needs no more memory than the timeline holds back.
  std::deque<std::pair<double, bool>> fed;
  std::vector<TimedRecord> out;
  uint64_t matched = 0;
  double last_t = -INFINITY;
  auto take = [&] {
    for (const TimedRecord &placed : out) {
      if (fed.empty()) {
        ADD_FAILURE() << "a record placed that was never fed";
        break;
      }
      const auto [truth, settled] = fed.front();
      fed.pop_front();
      const double err = std::fabs(placed.t - truth);
      m.worst = std::max(m.worst, err);
      if (settled) {
        m.settled = std::max(m.settled, err);
        if (placed.t <= last_t) m.strictly_increasing = false;
      }
      last_t = placed.t;
      ++matched;
    }
    out.clear();
  };
  // Where each stretch starts and ends.
  std::vector<std::pair<int64_t, int64_t>> spans;
  int64_t t_us = 0;
  for (const Stretch &s : stretches) {
    t_us = s.start_us >= 0 ? s.start_us : t_us + s.period_us;
    spans.push_back({t_us, t_us + (s.n - 1) * s.period_us});
    t_us += (s.n - 1) * s.period_us;
  }
  const int64_t first_us = spans.front().first;
  for (size_t k = 0; k < stretches.size(); ++k) {
    const Stretch &s = stretches[k];
    const auto [begin, end] = spans[k];
    for (int64_t i = 0; i < s.n; ++i) {
      if (s.skip_every != 0 && i % s.skip_every == s.skip_every - 1) continue;
      const int64_t at_us = begin + i * s.period_us;
      const double step = float_step(static_cast<double>(at_us) / kUsPerS);
      const auto margin = static_cast<int64_t>(
          kSettleSteps * (step + static_cast<double>(s.period_us) / kUsPerS) * kUsPerS);
      // The float step in which the next stretch begins holds records of both.
      const bool last = k + 1 == stretches.size();
      const auto tail = static_cast<int64_t>(step * kUsPerS) + s.period_us;
      const bool settled = at_us >= begin + margin && (last || at_us < end - tail);
      const auto sec = static_cast<int32_t>(at_us / kUsPerS);
      const auto usec = static_cast<int32_t>(at_us % kUsPerS);
      uint8_t bytes[kMotionRecordSize];
      encode_gyro_record(sec, usec, 0, 0, 0, bytes);
      MotionValues v{};
      decode_motion_record(bytes, &v);
      // Arrival on the host: the sensor time plus a varying delay.
      const int64_t arrival_ns = (at_us - first_us) * 1000 + 300000 +
                                 static_cast<int64_t>(m.records % 7) * 20000;
      fed.push_back({static_cast<double>(sec) + usec / 1e6, settled});
      ++m.records;
      m.timeline.add(v, arrival_ns, out);
      take();
    }
  }
  m.timeline.finish(out);
  take();
  EXPECT_EQ(matched, m.records);
  EXPECT_TRUE(fed.empty());
  return m;
}

struct TimelineCase {
  std::string name;
  std::vector<Stretch> stretches;
  double bound_s;          // every record: inside the float step it came with
  double settled_bound_s;  // records of a settled stretch
  int64_t anchors = -1;    // runs the timeline must see, where given
  int64_t inferred = -1;   // records it may count as lost, where given
};

void PrintTo(const TimelineCase &c, std::ostream *os) { *os << c.name; }

class Reconstruction : public testing::TestWithParam<TimelineCase> {};

TEST_P(Reconstruction, StaysWithinTheBound) {
  const TimelineCase &c = GetParam();
  const Measured m = measure(c.stretches);
  RecordProperty("worst_us", std::to_string(m.worst * 1e6));
  RecordProperty("settled_us", std::to_string(m.settled * 1e6));
  std::printf("%-28s %8llu records: worst %12.1f us, settled %9.1f us (bound %9.1f us)\n",
              c.name.c_str(), static_cast<unsigned long long>(m.records), m.worst * 1e6,
              m.settled * 1e6, c.settled_bound_s * 1e6);
  EXPECT_LE(m.worst, c.bound_s);
  EXPECT_LE(m.settled, c.settled_bound_s);
  EXPECT_TRUE(m.strictly_increasing);
  if (c.anchors >= 0) {
    EXPECT_EQ(m.timeline.anchors(), static_cast<uint64_t>(c.anchors));
  }
  if (c.inferred >= 0) {
    EXPECT_EQ(m.timeline.inferred_lost(), static_cast<uint64_t>(c.inferred));
  }
}

constexpr int64_t kDay = 86400 * kUsPerS;

// Every clock start, rate and event. Bounds, with P the period and S the
// float step at that clock:
//  - every record: S + P (held records before the first float change are
//    placed inside it; a rate change shows only after a few changes); 2S + P
//    where a float step holds more records than the timeline holds back
//    (those placed before the first change by the arrival times may be off
//    by the step, and a whole step more while the slew brings them back);
//  - settled: min(S, 2P) + 2 us, the period known from the float changes,
//    each record kept in its interval (after a rate change P is the longer
//    of the two periods; with losses see the loss rows).
std::vector<TimelineCase> cases() {
  std::vector<TimelineCase> out;
  struct Clock {
    const char *name;
    int64_t start_us;
    int64_t seconds;
  };
  const Clock clocks[] = {{"0s", 0, 4},
                          {"4096s", 4096 * kUsPerS, 4},
                          {"1day", kDay, 10},
                          {"30days", 30 * kDay, 20},
                          {"1.7e9s", 1700000000 * kUsPerS, 1200}};
  struct Rate {
    const char *name;
    int64_t period_us;
    bool events;  // also the restart, pause and rate change rows
  };
  // 4 kHz only for the accuracy figures (steady, lossy).
  const Rate rates[] = {{"8kHz", 125, true}, {"4kHz", 250, false}, {"1kHz", 1000, true},
                        {"125Hz", 8000, true}};
  for (const Clock &c : clocks) {
    for (const Rate &r : rates) {
      const int64_t p = r.period_us;
      const int64_t n = c.seconds * kUsPerS / p;
      const double step = float_step(static_cast<double>(c.start_us) / kUsPerS + c.seconds);
      const double period = static_cast<double>(p) / kUsPerS;
      const bool outgrows_hold = step / period > CompactTimeline::kMaxHeld;
      const double bound = (outgrows_hold ? 2 * step : step) + 8 * period;
      const double settled = std::min(step, 2 * 8 * period) + 2e-6;
      const double settled_same_rate = std::min(step, 2 * period) + 2e-6;
      const std::string name = std::string(c.name) + "_" + r.name;
      out.push_back({name + "_steady", {{p, n, c.start_us}}, bound, settled_same_rate, 1, 0});
      // Every 97th record lost: inside one float step a loss is invisible, and
      // shifts the records after it by a period until the next change.
      const double settled_lossy = std::min(step, 2 * period + step / 97) + 2e-6;
      out.push_back({name + "_loss", {{p, n, c.start_us, 97}}, bound, settled_lossy});
      if (!r.events) continue;
      // The clock goes back 1 ms behind the first record: a restart.
      out.push_back({name + "_restart",
                     {{p, n / 2, c.start_us}, {p, n / 2, c.start_us + 1000}},
                     bound, settled_same_rate});
      // A pause the floats prove (longer than a second and two float steps):
      // a new run, anchored again, with nothing counted as lost.
      const int64_t pause_us = 1500000 + 2 * static_cast<int64_t>(step * kUsPerS);
      const int64_t before_pause = std::min(n / 2, 2 * kUsPerS / p);
      out.push_back({name + "_pause",
                     {{p, before_pause, c.start_us},
                      {p, before_pause, c.start_us + (before_pause - 1) * p + pause_us}},
                     bound, settled_same_rate, 2, 0});
      out.push_back({name + "_rate_down", {{p, n / 2, c.start_us}, {8 * p, n / 16}}, bound,
                     settled});
      out.push_back({name + "_rate_up", {{8 * p, n / 16, c.start_us}, {p, n / 2}}, bound,
                     settled});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Streams, Reconstruction, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<TimelineCase> &info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

}  // namespace

namespace {

// A stream as the camera makes it: record k at start + floor(k * (1 + divider)
// * 1e9 / base) ns, stamped in whole microseconds, sent as float32 seconds.
struct CameraStream {
  int64_t start_ns;
  uint32_t base_hz;
  uint32_t divider;
  double period_s() const { return (1.0 + divider) / base_hz; }
  int64_t at_ns(uint64_t k) const {
    const uint64_t num = (1 + uint64_t{divider}) * 1000000000u;
    return start_ns + static_cast<int64_t>(k / base_hz * num + k % base_hz * num / base_hz);
  }
};

struct StreamRun {
  uint64_t gaps = 0;
  uint64_t missing = 0;
  uint64_t backwards = 0;
  uint64_t inferred_lost = 0;
  uint64_t odd_steps = 0;  // not within half a period of the records' spacing
};

constexpr uint64_t kBurst = 40;

// Feeds `seconds` of the stream (without record `lose`, if any) through the
// timeline and the figures.
StreamRun run_stream(const CameraStream &s, double seconds, int64_t lose = -1) {
  CompactTimeline timeline;
  SensorStats stats;
  std::vector<TimedRecord> out;
  std::deque<uint64_t> fed;  // indices of the records not yet placed
  StreamRun run;
  bool have_last = false;
  double last_t = 0.0;
  uint64_t last_k = 0;
  const double period = s.period_s();
  auto take = [&] {
    for (const TimedRecord &r : out) {
      const uint64_t k = fed.front();
      fed.pop_front();
      if (have_last) {
        const double step = (r.t - last_t) / (static_cast<double>(k - last_k) * period);
        if (step < 0.5 || step > 1.5) ++run.odd_steps;
      }
      have_last = true;
      last_t = r.t;
      last_k = k;
      stats.add(r.t, r.arrival_ns);
    }
    out.clear();
  };
  const auto n = static_cast<uint64_t>(seconds / period);
  for (uint64_t k = 0; k < n; ++k) {
    if (static_cast<int64_t>(k) == lose) continue;
    const int64_t ns = s.at_ns(k);
    MotionValues v{};
    v.type = kGyroRecordType;
    v.timestamp = motion_timestamp(static_cast<int32_t>(ns / 1000000000),
                                   static_cast<int32_t>(ns % 1000000000 / 1000));
    fed.push_back(k);
    // Records reach the host in bursts, as the camera's FIFO is read: each
    // when the last of its burst was sampled.
    const uint64_t burst_end = k / kBurst * kBurst + kBurst - 1;
    timeline.add(v, s.at_ns(burst_end) - s.start_ns + 300000, out);
    take();
  }
  timeline.finish(out);
  take();
  run.gaps = stats.gaps();
  run.missing = stats.missing();
  run.backwards = stats.backwards();
  run.inferred_lost = timeline.inferred_lost();
  return run;
}

// Clock starts just below, at and just above each power of two from 2^10 s
// (the last: a run that ends before the 32-bit seconds do), 1 day, 30 days.
std::vector<int64_t> clock_starts_s() {
  std::vector<int64_t> out;
  for (int e = 10; e <= 31; ++e) {
    const int64_t p = int64_t{1} << e;
    if (e == 31) {
      out.push_back(p - 8);
    } else {
      out.insert(out.end(), {p - 1, p, p + 1});
    }
  }
  out.push_back(86400);
  out.push_back(30 * 86400);
  return out;
}

// Every divider of both sensors.
std::vector<CameraStream> camera_rates() {
  std::vector<CameraStream> out;
  for (uint32_t d = 0; d < 8; ++d) {
    out.push_back({0, 8000, d});
    out.push_back({0, 1000, d});
  }
  return out;
}

std::string stream_name(const CameraStream &s) {
  return std::to_string(s.start_ns / 1000000000) + "s " + std::to_string(s.base_hz) + "Hz/" +
         std::to_string(s.divider + 1);
}

constexpr double kRunS = 2.5;

TEST(CompactTime, NothingLostShowsNoGapAndStepsOfThePeriod) {
  std::vector<std::string> wrong;
  for (int64_t start : clock_starts_s()) {
    for (CameraStream s : camera_rates()) {
      s.start_ns = start * 1000000000;
      const StreamRun r = run_stream(s, kRunS);
      if (r.gaps != 0 || r.missing != 0 || r.backwards != 0 || r.inferred_lost != 0 ||
          r.odd_steps != 0) {
        wrong.push_back(stream_name(s) + ": " + std::to_string(r.gaps) + " gaps, " +
                        std::to_string(r.missing) + " missing, " + std::to_string(r.backwards) +
                        " backwards, " + std::to_string(r.inferred_lost) + " inferred, " +
                        std::to_string(r.odd_steps) + " odd steps");
      }
    }
  }
  std::string all;
  for (const std::string &w : wrong) all += "\n  " + w;
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " streams:" << all;
}

// One record lost half way: never counted twice, never more than one gap, and
// counted wherever the float step is under half the period there.
TEST(CompactTime, OneLossIsCountedOnceWhereTheFloatsShowIt) {
  std::vector<std::string> wrong;
  uint64_t shown = 0;
  for (int64_t start : clock_starts_s()) {
    for (CameraStream s : camera_rates()) {
      s.start_ns = start * 1000000000;
      const auto lose = static_cast<int64_t>(kRunS / 2 / s.period_s());
      const StreamRun r = run_stream(s, kRunS, lose);
      const double at = static_cast<double>(s.at_ns(static_cast<uint64_t>(lose))) / 1e9;
      const double step = float_step(at);
      const bool visible = step < s.period_s() / 2;
      if (r.inferred_lost > 1 || r.gaps > 1 || r.missing > 1 || r.backwards != 0 ||
          (visible && r.inferred_lost != 1)) {
        wrong.push_back(stream_name(s) + ": " + std::to_string(r.inferred_lost) + " inferred, " +
                        std::to_string(r.gaps) + " gaps, " + std::to_string(r.missing) +
                        " missing, " + std::to_string(r.backwards) + " backwards");
      }
      if (visible) ++shown;
    }
  }
  EXPECT_GT(shown, 100u);  // the table does reach streams where the loss shows
  std::string all;
  for (const std::string &w : wrong) all += "\n  " + w;
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " streams:" << all;
}

}  // namespace

namespace {

// A crafted record one float step behind the stream, once a second: set
// aside each time, and the stream's own times stay as good as without it.
TEST(CompactTime, AStrayRecordBehindTheClockIsSetAside) {
  struct Case {
    const char *name;
    int64_t start_s;
    uint32_t base_hz;
    uint32_t divider;
  };
  const Case cases[] = {{"1day_8kHz", 86400, 8000, 0}, {"4096s_4kHz", 4096, 8000, 1},
                        {"30days_1kHz", 30 * 86400, 1000, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const CameraStream s{c.start_s * 1000000000, c.base_hz, c.divider};
    const double period = s.period_s();
    const auto n = static_cast<uint64_t>(10.0 / period);
    const auto per_second = static_cast<uint64_t>(1.0 / period);
    CompactTimeline timeline;
    std::vector<TimedRecord> out;
    std::deque<double> truth;
    double worst = 0.0;
    uint64_t placed = 0;
    auto take = [&] {
      for (const TimedRecord &r : out) {
        ASSERT_EQ(r.values.x, 0.0f) << "a stray record was placed";
        if (placed >= per_second) worst = std::max(worst, std::fabs(r.t - truth.front()));
        truth.pop_front();
        ++placed;
      }
      out.clear();
    };
    float last_w = 0.0f;
    for (uint64_t k = 0; k < n; ++k) {
      const int64_t ns = s.at_ns(k);
      const auto sec = static_cast<int32_t>(ns / 1000000000);
      const auto usec = static_cast<int32_t>(ns % 1000000000 / 1000);
      MotionValues v{kGyroRecordType, motion_timestamp(sec, usec), 0.0f, 0.0f, 0.0f};
      truth.push_back(sec + usec / 1e6);
      timeline.add(v, ns - s.start_ns, out);
      take();
      last_w = v.timestamp;
      if (k % per_second == per_second / 2) {
        MotionValues stray{kGyroRecordType, std::nextafter(last_w, -INFINITY), 1.0f, 0.0f, 0.0f};
        timeline.add(stray, ns - s.start_ns, out);
        take();
      }
    }
    timeline.finish(out);
    take();
    EXPECT_EQ(placed, n);
    EXPECT_EQ(timeline.set_aside(), 10u);
    EXPECT_EQ(timeline.anchors(), 1u);
    const double step = float_step(static_cast<double>(c.start_s));
    EXPECT_LE(worst, std::min(step, 2 * period) + 2e-6);
  }
}

}  // namespace

// The interval a float stands for, against the sender's own arithmetic, where
// its shape changes: below 2^24 s a float is a fraction of a step either way;
// at 2^24 s it also stands for 16777215 s and a half or more (the fraction
// rounds the sum up); past it the fraction is lost. Every true time lies in
// the interval of the float it becomes, and the interval's ends are reached
// (to the microsecond).
TEST(CompactTime, IntervalHoldsEveryTimeThatRoundsToTheFloat) {
  struct Exact {
    float w;
    double lo, hi;
  };
  constexpr double kSlack = 1e-7;
  const Exact exact[] = {
      {16777215.0f, 16777214.5 - kSlack, 16777215.5 + kSlack},  // a step of 1 s
      {16777216.0f, 16777215.5 - kSlack, 16777217.999999},
      // Steps of 2 s: 16777217 rounds to 2^24 and 16777219 up, to even.
      {16777218.0f, 16777218.0, 16777218.999999},
  };
  for (const Exact &e : exact) {
    SCOPED_TRACE(e.w);
    const WireInterval in = compact_time_interval(e.w);
    EXPECT_DOUBLE_EQ(in.lo, e.lo);
    EXPECT_DOUBLE_EQ(in.hi, e.hi);
  }

  struct Seen {
    double lo = INFINITY, hi = -INFINITY;
  };
  std::map<float, Seen> seen;
  for (int32_t sec = 16777213; sec <= 16777220; ++sec) {
    for (int32_t usec = 0; usec < kUsPerS; ++usec) {
      const double t = sec + usec / 1e6;
      const float w = motion_timestamp(sec, usec);
      const WireInterval in = compact_time_interval(w);
      if (t < in.lo || t > in.hi) {
        ADD_FAILURE() << sec << " s " << usec << " us became " << w << ", outside [" << in.lo
                      << ", " << in.hi << "]";
        return;
      }
      Seen &s = seen[w];
      s.lo = std::min(s.lo, t);
      s.hi = std::max(s.hi, t);
    }
  }
  // The floats whose times the sweep covers whole.
  for (const float w : {16777214.0f, 16777215.0f, 16777216.0f, 16777218.0f}) {
    SCOPED_TRACE(w);
    const WireInterval in = compact_time_interval(w);
    EXPECT_NEAR(in.lo, seen[w].lo, 1e-6 + 2 * kSlack);
    EXPECT_NEAR(in.hi, seen[w].hi, 1e-6 + 2 * kSlack);
  }
}
