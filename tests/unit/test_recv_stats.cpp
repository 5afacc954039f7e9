/*
 * Checks the figures kept for a sensor's stream: gaps, pauses, rate changes, rates, jitter and
 * latency. Each record is added as a sensor timestamp in seconds with an arrival time in
 * nanoseconds, and the two clocks are varied separately to show which figure rests on which. Most
 * streams are written in sample periods by small builders and scaled in feed(), so expected counts
 * can be worked out by hand. The last test covers the meter that turns snapshots of a running
 * total into a rate.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "tools/recv/core/stats.h"

namespace {

// A power of two, so whole multiples carry no rounding and a step of exactly two periods stays
// exactly two.
constexpr double kPeriod = 1.0 / 1024;  // exact in float
constexpr int64_t kNs = 1000000000;

// Feeds timestamps (in periods) that arrive exactly on time.
SensorStats feed(const std::vector<double> &periods) {
  SensorStats s;
  for (double p : periods) {
    const double t = p * kPeriod;
    // The cast drops the fraction: one period is 976562.5 ns and arrives at 976562, less than a
    // nanosecond early.
    s.add(t, static_cast<int64_t>(t * kNs));
  }
  return s;
}

// Makes n timestamps, hence n - 1 steps: steady(3, 10) is 10, 11, 12.
std::vector<double> steady(int n, double start = 0) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) out.push_back(start + i);
  return out;
}

// The jump is the distance between the two runs, so jump - 1 records are missing: with_jump(50, 3,
// 50) goes from 49 to 52 and lacks 50 and 51. `before` must be at least 1, since back() needs an
// element.
std::vector<double> with_jump(int before, double jump, int after) {
  std::vector<double> out = steady(before);
  const double last = out.back() + jump;
  for (int i = 0; i < after; ++i) out.push_back(last + i);
  return out;
}

struct GapCase {
  const char *name;
  std::vector<double> periods;
  uint64_t gaps, missing, backwards;
  uint64_t pauses = 0, rate_changes = 0;
};

// GoogleTest finds this by argument type and prints the name in place of the raw contents.
void PrintTo(const GapCase &c, std::ostream *os) { *os << c.name; }

class Gaps : public testing::TestWithParam<GapCase> {};

TEST_P(Gaps, StepsOverTwiceTheMedianPeriod) {
  const GapCase &c = GetParam();
  const SensorStats s = feed(c.periods);
  EXPECT_EQ(s.gaps(), c.gaps);
  EXPECT_EQ(s.missing(), c.missing);
  EXPECT_EQ(s.backwards(), c.backwards);
  EXPECT_EQ(s.pauses(), c.pauses);
  EXPECT_EQ(s.rate_changes(), c.rate_changes);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, Gaps,
    testing::Values(GapCase{"steady", steady(200), 0, 0, 0},
                    GapCase{"exactly_twice_is_no_gap", with_jump(50, 2, 50), 0, 0, 0},
                    GapCase{"three_periods", with_jump(50, 3, 50), 1, 2, 0},
                    GapCase{"ten_periods", with_jump(50, 10, 50), 1, 9, 0},
                    // Judged once the first steps give a median.
                    GapCase{"gap_among_first_steps", with_jump(2, 5, 50), 1, 4, 0},
                    GapCase{"two_gaps", [] {
                              auto p = with_jump(30, 4, 30);
                              // The jump of 4 lacks 3 records and this one of 3 lacks 2, five in
                              // all.
                              const double last = p.back() + 3;
                              for (int i = 0; i < 30; ++i) p.push_back(last + i);
                              return p;
                            }(),
                            2, 5, 0},
                    GapCase{"clock_restart", [] {
                              // The clock falls from 1049 to 0, which counts as one step backwards
                              // and neither as a gap nor as a pause.
                              auto p = steady(50, 1000);
                              for (double q : steady(50)) p.push_back(q);
                              return p;
                            }(),
                            0, 0, 1},
                    // Timestamps too coarse to tell samples apart: most steps are 0.
                    GapCase{"coarse_timestamps", [] {
                              std::vector<double> p;
                              // Integer division gives 0, 0, 0, 0, 4, 4 and so on: 75 steps of 0
                              // and 24 of 4, so the median step is 0 and must not turn every
                              // advance into a gap.
                              for (int i = 0; i < 100; ++i) p.push_back((i / 4) * 4.0);
                              return p;
                            }(),
                            0, 0, 0},
                    // A stop and a start 5 s later: a pause, not 5000 missing records.
                    GapCase{"pause", with_jump(50, 5 * 1024, 50), 0, 0, 0, 1, 0},
                    // Two pauses and a loss after each restart of the estimate.
                    GapCase{"loss_after_pause", [] {
                              auto p = with_jump(50, 2048, 50);
                              // The 2048 periods before are 2 s and count as a pause with nothing
                              // missing; this step of 4 is then a gap lacking 3.
                              const double last = p.back() + 4;
                              for (int i = 0; i < 30; ++i) p.push_back(last + i);
                              return p;
                            }(),
                            1, 3, 0, 1, 0},
                    // The period grows eightfold: a rate change, not 7 missing per step.
                    GapCase{"rate_down", [] {
                              auto p = steady(100);
                              // Starts at 107, eight periods after 99, so all 100 new steps have
                              // the same size. That sameness sets this apart from the uneven gaps
                              // below.
                              for (int i = 1; i <= 100; ++i) p.push_back(99 + 8.0 * i);
                              return p;
                            }(),
                            0, 0, 0, 0, 1},
                    // Gaps of different sizes in a row stay gaps.
                    GapCase{"uneven_gaps_in_a_row", [] {
                              auto p = steady(50);
                              // Lacks 2, 4 and 8 records, 14 in all.
                              for (double jump : {3.0, 5.0, 9.0}) p.push_back(p.back() + jump);
                              for (int i = 1; i <= 50; ++i) p.push_back(p.back() + 1);
                              return p;
                            }(),
                            3, 14, 0, 0, 0}),
    [](const testing::TestParamInfo<GapCase> &info) { return info.param.name; });

TEST(SensorStats, RateAndMedianFromSensorTime) {
  const SensorStats s = feed(with_jump(100, 3, 100));
  EXPECT_EQ(s.count(), 200u);
  EXPECT_DOUBLE_EQ(s.median_period_s().value(), kPeriod);
  // 199 steps over 201 periods of sensor time.
  EXPECT_NEAR(s.rate_hz().value(), 199.0 / (201 * kPeriod), 1e-6);
  EXPECT_EQ(s.first_timestamp(), 0.0);
  EXPECT_EQ(s.last_timestamp(), 201 * kPeriod);
}

// Each run has 100 forward steps over 100 periods. Counting the fall from 5100 to 0 would spoil
// the time span; without it 200 steps over 200 periods give 1024 Hz.
TEST(SensorStats, RateIgnoresTheStepBackOfARestart) {
  std::vector<double> p = steady(101, 5000);
  for (double q : steady(101)) p.push_back(q);
  const SensorStats s = feed(p);
  EXPECT_NEAR(s.rate_hz().value(), 1024.0, 1e-6);
}

TEST(SensorStats, NothingDefinedBeforeTwoRecords) {
  const SensorStats s = feed({7});
  EXPECT_EQ(s.count(), 1u);
  EXPECT_FALSE(s.rate_hz());
  EXPECT_FALSE(s.receive_rate_hz());
  EXPECT_FALSE(s.median_period_s());
  EXPECT_FALSE(s.period_jitter_s());
  EXPECT_FALSE(s.arrival_jitter_s());
}

TEST(SensorStats, PeriodJitterIsTheSpreadOfRegularSteps) {
  std::vector<double> p{0};
  // Steps alternate between 0.75 and 1.25 periods, each 0.25 from their mean of 1, and both stay
  // under twice the median, so none is a gap.
  for (int i = 0; i < 400; ++i) p.push_back(p.back() + (i % 2 ? 1.25 : 0.75));
  const SensorStats s = feed(p);
  EXPECT_EQ(s.gaps(), 0u);
  EXPECT_NEAR(s.period_jitter_s().value(), 0.25 * kPeriod, 0.01 * kPeriod);
  EXPECT_NEAR(feed(steady(400)).period_jitter_s().value(), 0.0, 1e-12);
}

TEST(SensorStats, ArrivalJitterAndLatency) {
  const int64_t base = 5 * kNs;
  // The base is the arrival clock's reading at sensor time 0. Latency needs it, and a SensorStats
  // built without one reports none, as the last check shows.
  SensorStats steady_delay(base), alternating(base);
  for (int i = 0; i < 2000; ++i) {
    const double t = i * kPeriod;
    const int64_t on_time = base + static_cast<int64_t>(t * kNs);
    // A constant 2 ms delay shows up as latency but leaves the spacing of arrivals even, so the
    // jitter stays 0.
    steady_delay.add(t, on_time + 2000000);
    alternating.add(t, on_time + (i % 2 ? 1000000 : 0));
  }
  EXPECT_NEAR(steady_delay.arrival_jitter_s().value(), 0.0, 1e-9);
  ASSERT_TRUE(steady_delay.latency().has_value());
  EXPECT_NEAR(steady_delay.latency()->min_s, 0.002, 1e-6);
  EXPECT_NEAR(steady_delay.latency()->max_s, 0.002, 1e-6);
  EXPECT_NEAR(steady_delay.latency()->mean_s(), 0.002, 1e-6);
  EXPECT_EQ(steady_delay.latency()->count, 2000u);

  // Every spacing is off by 1 ms.
  EXPECT_NEAR(alternating.arrival_jitter_s().value(), 0.001, 1e-6);
  EXPECT_NEAR(alternating.latency()->min_s, 0.0, 1e-6);
  EXPECT_NEAR(alternating.latency()->max_s, 0.001, 1e-6);
  EXPECT_FALSE(feed(steady(10)).latency().has_value());
}

TEST(SensorStats, ReceiveRateFromArrivalTimes) {
  SensorStats s;
  // Arrivals are 2 ms apart while sensor time advances by 1/1024 s, so the two rates must differ.
  for (int i = 0; i < 101; ++i) s.add(i * kPeriod, i * (kNs / 500));
  EXPECT_NEAR(s.receive_rate_hz().value(), 500.0, 1e-9);
  EXPECT_NEAR(s.rate_hz().value(), 1024.0, 1e-6);
}

TEST(RateMeter, RateOverTheLastSnapshots) {
  RateMeter meter;
  EXPECT_EQ(meter.rate_hz(), 0.0);
  const int64_t tick = kNs / 4;
  // Five snapshots span four ticks, one second, in which the total grows from 0 to 8000.
  for (int i = 0; i < 5; ++i) meter.sample(i * tick, 2000u * static_cast<uint64_t>(i));
  EXPECT_NEAR(meter.rate_hz(), 8000.0, 1e-9);
  // The stream stops at 8000 records: once the window holds only that, the rate is 0.
  for (int i = 5; i < 8; ++i) meter.sample(i * tick, 8000);
  EXPECT_NEAR(meter.rate_hz(), 2000.0, 1e-9);
  meter.sample(8 * tick, 8000);
  EXPECT_EQ(meter.rate_hz(), 0.0);
}

}  // namespace
