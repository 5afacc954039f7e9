// The phase window kept from hulls against the window the plain way: every
// bound moved on and intersected, over many generated streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "records/motion_record.h"
#include "tools/recv/core/phase_bounds.h"
#include "tools/recv/core/timeline.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kSlack = 1e-7;  // as the timeline's "before" bound takes it

WireInterval full_intersection(const PhaseBounds &b, double at, double period) {
  WireInterval w{-kInf, kInf};
  for (size_t i = 0; i < b.size(); ++i) {
    const double shift = (at - b.index(i)) * period;
    w.lo = std::max(w.lo, b.lo(i) + shift);
    w.hi = std::min(w.hi, b.hi(i) + shift);
  }
  return w;
}

// Compares one query. An end is the full pass's to the bit, or else the
// moved end of another bound that ties with it to within the rounding of the
// sum; either way the hull's end is never past the full pass's.
struct Checker {
  uint64_t queries = 0;
  uint64_t ties = 0;  // ends that differ in the last bits
  bool failed = false;

  void check(const PhaseBounds &b, double at, double period, const std::string &where) {
    ++queries;
    const WireInterval want = full_intersection(b, at, period);
    const WireInterval got = b.meet(at, period);
    double scale = 0.0;
    for (size_t i = 0; i < b.size(); ++i) {
      const double shift = (at - b.index(i)) * period;
      scale = std::max(scale, std::fabs(b.hi(i)) + std::fabs(shift));
      if (std::isfinite(b.lo(i))) scale = std::max(scale, std::fabs(b.lo(i)) + std::fabs(shift));
    }
    const double tie = 8 * DBL_EPSILON * scale;
    end(got.lo, want.lo, want.lo - got.lo, tie, "start", where);
    end(got.hi, want.hi, got.hi - want.hi, tie, "end", where);
  }

  void end(double got, double want, double short_by, double tie, const char *which,
           const std::string &where) {
    if (got == want) return;
    if (short_by >= 0 && short_by <= tie) {
      ++ties;
      return;
    }
    if (!failed) {
      ADD_FAILURE() << where << ": the window's " << which << " is " << got << ", the full pass's "
                    << want << " (apart by " << want - got << ", ties within " << tie << ")";
    }
    failed = true;
  }
};

// What the timeline does with a window whose bounds disagree: the newest
// that meet are kept, the rest dropped.
void drop_disagreeing(PhaseBounds &b, double at, double period) {
  double lo = -kInf, hi = kInf;
  size_t kept = 0;
  for (size_t i = b.size(); i-- > 0;) {
    const double shift = (at - b.index(i)) * period;
    const double l = std::max(lo, b.lo(i) + shift), h = std::min(hi, b.hi(i) + shift);
    if (l > h) break;
    lo = l;
    hi = h;
    ++kept;
  }
  b.drop_oldest(b.size() - kept);
}

// A compact stream as the sender makes it, fed into the bounds as the
// timeline feeds them at every float change, the window asked as the
// timeline asks it (at the change's record, with the period so far, before
// and after the change's bounds; at the run's first change; with the period
// a little off) and now and then the clock jumps.
struct StreamCase {
  const char *name;
  double start_s;
  double records_per_step;  // the float step over the period
};

void run_stream(const StreamCase &c, uint64_t seed, Checker &checker) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const auto w0 = static_cast<float>(c.start_s);
  const double step = static_cast<double>(std::nextafter(w0, INFINITY)) - w0;
  const double period_ns = std::max(1000.0, step / c.records_per_step * 1e9);
  auto t_ns = static_cast<int64_t>(c.start_s * 1e9);
  PhaseBounds bounds;
  bool have_first = false;
  double first_lo = 0.0;
  uint64_t first_index = 0, index = 0;
  float w_last = std::nanf("");
  const std::string where = std::string(c.name) + " seed " + std::to_string(seed);
  for (int crossings = 0; crossings < 1500;) {
    const double roll = unit(rng);
    if (roll < 0.002) {
      // A restart behind the clock, or a pause: the run starts over.
      t_ns += roll < 0.001 ? -static_cast<int64_t>(2e9 + step * 1e9) : static_cast<int64_t>(3e9);
      t_ns = std::max<int64_t>(t_ns, 0);
      bounds.clear();
      have_first = false;
      w_last = std::nanf("");
    } else if (roll < 0.004) {
      // A jump within the run (a clock step, a loss the floats cannot show):
      // the old bounds disagree with the new.
      t_ns += static_cast<int64_t>(period_ns * (1 + 20 * unit(rng)));
    } else if (roll < 0.03) {
      index += 1 + static_cast<uint64_t>(3 * unit(rng));  // records lost
    }
    t_ns += static_cast<int64_t>(period_ns);
    const auto sec = static_cast<int32_t>(t_ns / 1000000000);
    const auto usec = static_cast<int32_t>(t_ns / 1000 % 1000000);
    const float w = motion_timestamp(sec, usec);
    const uint64_t previous = index++;
    if (w == w_last) continue;
    const bool first_of_run = std::isnan(w_last);
    w_last = w;
    if (first_of_run) continue;  // the anchor: no change to bound it
    ++crossings;
    const WireInterval in = compact_time_interval(w);
    double period = have_first && index > first_index
                        ? (in.lo - first_lo) / static_cast<double>(index - first_index)
                        : period_ns / 1e9;
    const auto at = static_cast<double>(index);
    checker.check(bounds, at, period, where);
    if (bounds.size() + 2 > PhaseBounds::kCapacity) bounds.drop_oldest(2);
    bounds.push_back(previous, -kInf, in.lo + 2 * kSlack);
    bounds.push_back(index, in.lo, in.hi);
    if (!have_first) {
      have_first = true;
      first_lo = in.lo;
      first_index = index;
    } else {
      period = (in.lo - first_lo) / static_cast<double>(index - first_index);
    }
    checker.check(bounds, at, period, where);
    checker.check(bounds, at, period * (1 + (unit(rng) - 0.5) * 1e-3), where);
    checker.check(bounds, static_cast<double>(first_index), period, where);
    const WireInterval got = bounds.meet(at, period);
    if (got.lo > got.hi) drop_disagreeing(bounds, at, period);
    if (checker.failed) return;
  }
}

TEST(PhaseBounds, MeetsAsTheFullIntersectionOverGeneratedStreams) {
  const StreamCase cases[] = {
      {"half a second", 0.5, 0.06},  // every record its own float
      {"1000 s", 1000.0, 0.5},
      {"1000 s, 2 records a step", 1000.0, 2.0},
      {"just below 4096 s", 4095.9, 1.3},
      {"1 day", 86400.0, 3.0},
      {"30 days", 30 * 86400.0, 17.0},
      // Across 2^24 s, where a float's interval takes on the lost fraction,
      // and from 2^24 s itself, which also stands for the second below.
      {"across 2^24 s", 16777216.0 - 40, 1.3},
      {"from 2^24 s", 16777216.0, 2.5},
      {"1.7e9 s", 1.7e9, 5.0},
  };
  Checker checker;
  for (const StreamCase &c : cases) {
    for (uint64_t seed = 1; seed <= 6; ++seed) {
      run_stream(c, seed, checker);
      if (checker.failed) return;
    }
  }
  std::printf("%llu windows, %llu ends a tie apart\n",
              static_cast<unsigned long long>(checker.queries),
              static_cast<unsigned long long>(checker.ties));
  EXPECT_GT(checker.queries, 200000u);
  // Ties within the rounding are the rare exception.
  EXPECT_LE(checker.ties, checker.queries / 1000);
}

// Bounds of no stream: any values, repeated indices, starts of -inf, whole
// runs on a convex curve (every bound a corner), drops of any count, and
// windows asked for records before the bounds, with periods of either sign.
TEST(PhaseBounds, MeetsAsTheFullIntersectionForAnyBounds) {
  Checker checker;
  for (uint64_t seed = 1; seed <= 40 && !checker.failed; ++seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    PhaseBounds bounds;
    uint64_t index = 1000;
    const std::string where = "seed " + std::to_string(seed);
    for (int op = 0; op < 3000 && !checker.failed; ++op) {
      const double roll = unit(rng);
      if (roll < 0.01) {
        bounds.clear();
      } else if (roll < 0.06) {
        bounds.drop_oldest(static_cast<size_t>(unit(rng) * 8));
      } else {
        index += static_cast<uint64_t>(unit(rng) * 3);  // 0: the same index again
        const auto x = static_cast<double>(index);
        // On a parabola (every point a corner of both hulls), or scattered.
        const bool curve = (op / 200) % 2 == 1;
        const double lo = curve ? -1e-6 * (x - 1100) * (x - 1100) : unit(rng) * 10;
        const double hi = curve ? 1e-6 * (x - 1100) * (x - 1100) + 20 : 10 + unit(rng) * 10;
        bounds.push_back(index, unit(rng) < 0.3 ? -kInf : lo, hi);
      }
      const double period = (unit(rng) - 0.3) * 0.01;
      const double at = static_cast<double>(index) - unit(rng) * 300;
      checker.check(bounds, at, period, where);
    }
  }
  EXPECT_FALSE(checker.failed);
}

TEST(PhaseBounds, EmptyAndFullRing) {
  PhaseBounds bounds;
  const WireInterval none = bounds.meet(10.0, 0.001);
  EXPECT_EQ(none.lo, -kInf);
  EXPECT_EQ(none.hi, kInf);
  // Past its capacity the ring lets the oldest go: the window is the newest's.
  for (uint64_t i = 0; i < PhaseBounds::kCapacity + 5; ++i) {
    bounds.push_back(i, i < 5 ? 100.0 : 0.0, i < 5 ? 100.5 : 1.0);
  }
  EXPECT_EQ(bounds.size(), PhaseBounds::kCapacity);
  EXPECT_EQ(bounds.index(0), 5.0);
  const WireInterval w = bounds.meet(200.0, 0.0);
  EXPECT_EQ(w.lo, 0.0);
  EXPECT_EQ(w.hi, 1.0);
  bounds.clear();
  EXPECT_TRUE(bounds.empty());
  EXPECT_EQ(bounds.meet(1.0, 1.0).lo, -kInf);
}

}  // namespace
