/*
 * Keeps running statistics per sensor in constant memory. add() turns neighbouring timestamps into
 * steps, add_step() puts the forward ones into a ring and takes their median, and judge() uses
 * that median to sort them into gaps and regular spacing. The getters derive rates and jitter from
 * the sums. RateMeter separately measures a recent rate from a ring of count snapshots.
 */
#include "tools/recv_stats.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr double kNsPerSecond = 1e9;
}

void SensorStats::add(float timestamp, int64_t arrival_ns) {
  if (count_ == 0) {
    first_t_ = timestamp;
    first_arrival_ns_ = arrival_ns;
  } else {
    const double step = static_cast<double>(timestamp) - static_cast<double>(last_t_);
    // last_t_ still moves to the earlier timestamp below: 1.0, 0.5, 1.5 gives one backwards step
    // and one forward step of 1.0.
    if (step < 0.0) {
      ++backwards_;
    } else {
      add_step(step);
      const double arrival_step = static_cast<double>(arrival_ns - last_arrival_ns_) / kNsPerSecond;
      // Moving average with weight 1/16: starting from 0, a deviation of 1.6 ms gives 0.1 ms.
      arrival_jitter_s_ += (std::fabs(arrival_step - step) - arrival_jitter_s_) / 16.0;
    }
  }
  if (clock_base_ns_) {
    const double latency =
        static_cast<double>(arrival_ns - *clock_base_ns_) / kNsPerSecond - timestamp;
    // Count and sum start at zero because the lines below add this first latency.
    if (!latency_) latency_ = LatencyStats{0, latency, latency, 0.0};
    latency_->count++;
    latency_->min_s = std::min(latency_->min_s, latency);
    latency_->max_s = std::max(latency_->max_s, latency);
    latency_->sum_s += latency;
  }
  ++count_;
  last_t_ = timestamp;
  last_arrival_ns_ = arrival_ns;
}

void SensorStats::add_step(double step) {
  ++forward_steps_;
  forward_span_s_ += step;

  window_[window_next_] = step;
  window_next_ = (window_next_ + 1) % kPeriodWindow;
  if (window_size_ < kPeriodWindow) ++window_size_;
  if (window_size_ < kMinStepsForGaps) return;

  median_ = window_median();
  // kMinStepsForGaps has to stay below kPeriodWindow, or the size would remain equal and each new
  // step would judge the window again.
  if (window_size_ == kMinStepsForGaps) {
    // The first steps were held back until there was a median to judge them by.
    for (size_t i = 0; i < kMinStepsForGaps; ++i) judge(window_[i]);
  } else {
    judge(step);
  }
}

void SensorStats::judge(double step) {
  // A zero median comes from timestamps too coarse to tell samples apart.
  if (median_ > 0.0 && step > kGapFactor * median_) {
    ++gaps_;
    // A step of 0.05 s judged a gap at a median of 0.01 s spans five periods, so four records are
    // missing.
    missing_ += static_cast<uint64_t>(std::llround(step / median_)) - 1;
    return;
  }
  ++regular_steps_;
  // Welford's method, so no steps need storing; delta has to use the old mean and the last factor
  // the new one. Steps 1 and 3 give mean 2 and sum of squares 2.
  const double delta = step - regular_mean_;
  regular_mean_ += delta / static_cast<double>(regular_steps_);
  regular_m2_ += delta * (step - regular_mean_);
}

double SensorStats::window_median() const {
  // nth_element reorders, so it works on a copy and the ring keeps its order. An even size takes
  // the upper middle value.
  std::array<double, kPeriodWindow> sorted = window_;
  const auto end = sorted.begin() + static_cast<std::ptrdiff_t>(window_size_);
  const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(window_size_ / 2);
  std::nth_element(sorted.begin(), middle, end);
  return *middle;
}

double SensorStats::rate_hz() const {
  if (forward_steps_ == 0 || forward_span_s_ <= 0.0) return 0.0;
  return static_cast<double>(forward_steps_) / forward_span_s_;
}

double SensorStats::receive_rate_hz() const {
  if (count_ < 2 || last_arrival_ns_ <= first_arrival_ns_) return 0.0;
  // 101 records span 100 intervals, so over one second this gives 100 Hz.
  return static_cast<double>(count_ - 1) * kNsPerSecond /
         static_cast<double>(last_arrival_ns_ - first_arrival_ns_);
}

double SensorStats::period_jitter_s() const {
  if (regular_steps_ < 2) return 0.0;
  return std::sqrt(regular_m2_ / static_cast<double>(regular_steps_ - 1));
}

void RateMeter::sample(int64_t now_ns, uint64_t count) {
  ring_[next_] = {now_ns, count};
  next_ = (next_ + 1) % kSnapshots;
  if (size_ < kSnapshots) ++size_;
}

double RateMeter::rate_hz() const {
  if (size_ < 2) return 0.0;
  // Adding kSnapshots before subtracting keeps the unsigned index from wrapping when next_ is 0.
  const Snapshot &newest = ring_[(next_ + kSnapshots - 1) % kSnapshots];
  const Snapshot &oldest = ring_[(next_ + kSnapshots - size_) % kSnapshots];
  if (newest.now_ns <= oldest.now_ns) return 0.0;
  return static_cast<double>(newest.count - oldest.count) * kNsPerSecond /
         static_cast<double>(newest.now_ns - oldest.now_ns);
}
