#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "logger/motion_record.h"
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
  };
  const Rate rates[] = {{"8kHz", 125}, {"1kHz", 1000}, {"125Hz", 8000}};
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
      out.push_back({name + "_steady", {{p, n, c.start_us}}, bound, settled_same_rate});
      // Every 97th record lost: inside one float step a loss is invisible, and
      // shifts the records after it by a period until the next change.
      const double settled_lossy = std::min(step, 2 * period + step / 97) + 2e-6;
      out.push_back({name + "_loss", {{p, n, c.start_us, 97}}, bound, settled_lossy});
      // The clock goes back 1 ms behind the first record: a restart.
      out.push_back({name + "_restart",
                     {{p, n / 2, c.start_us}, {p, n / 2, c.start_us + 1000}},
                     bound, settled_same_rate});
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
