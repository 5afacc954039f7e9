/*
 * Turns a stream of record times into running figures without keeping the records. Each record's
 * step from the one before is a step back, a pause or a forward step; the first two restart the
 * period estimate, while a forward step enters a window whose median then judges it as regular or
 * as a possible gap. Possible gaps wait until later steps show whether the rate changed. A
 * separate meter works out a recent rate from a small ring of count snapshots.
 */
#include "tools/recv/core/stats.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr double kNsPerSecond = 1e9;
}

// Records must come in the order they are to be compared: the step is taken from the previous
// call's time, so last_t_ and last_arrival_ns_ change only at the end. An equal time is a forward
// step of zero.
void SensorStats::add(double t, int64_t arrival_ns) {
  if (count_ == 0) {
    first_t_ = t;
    first_arrival_ns_ = arrival_ns;
  } else {
    const double step = t - last_t_;
    if (step < 0.0) {
      ++backwards_;
      restart_estimate();
    } else if (step > kPauseS) {
      ++pauses_;
      restart_estimate();
    } else {
      add_step(step);
      const double arrival_step = static_cast<double>(arrival_ns - last_arrival_ns_) / kNsPerSecond;
      ++arrival_steps_;
      // Each deviation moves the figure by a sixteenth: from 0, one of 1.6 ms gives 0.1 ms.
      arrival_jitter_s_ += (std::fabs(arrival_step - step) - arrival_jitter_s_) / 16.0;
    }
  }
  if (clock_base_ns_) {
    const double latency = static_cast<double>(arrival_ns - *clock_base_ns_) / kNsPerSecond - t;
    if (!latency_) latency_ = LatencyStats{0, latency, latency, 0.0};
    latency_->count++;
    latency_->min_s = std::min(latency_->min_s, latency);
    latency_->max_s = std::max(latency_->max_s, latency);
    latency_->sum_s += latency;
  }
  ++count_;
  last_t_ = t;
  last_arrival_ns_ = arrival_ns;
}

void SensorStats::restart_estimate() {
  // Goes first, because the waiting gaps are measured against the median cleared below.
  commit_pending();
  window_size_ = 0;
  window_next_ = 0;
  median_ = 0.0;
}

void SensorStats::add_step(double step) {
  ++forward_steps_;
  forward_span_s_ += step;

  // The sorted copy follows the ring: the step that leaves goes out of it,
  // the new one goes in where it belongs; only those between the two move.
  const auto sorted_end = sorted_.begin() + static_cast<std::ptrdiff_t>(window_size_);
  if (window_size_ == kPeriodWindow) {
    const double old = window_[window_next_];
    const auto leaving = std::lower_bound(sorted_.begin(), sorted_end, old);
    // With 1 2 3 4 sorted, 2 leaving and 3.5 coming, 3 moves down and the result is 1 3 3.5 4.
    if (step > old) {
      const auto place = std::upper_bound(leaving + 1, sorted_end, step);
      std::copy(leaving + 1, place, leaving);
      *(place - 1) = step;
    } else {
      const auto place = std::upper_bound(sorted_.begin(), leaving, step);
      std::copy_backward(place, leaving, leaving + 1);
      *place = step;
    }
  } else {
    const auto place = std::upper_bound(sorted_.begin(), sorted_end, step);
    std::copy_backward(place, sorted_end, sorted_end + 1);
    *place = step;
  }
  window_[window_next_] = step;
  window_next_ = (window_next_ + 1) % kPeriodWindow;
  if (window_size_ < kPeriodWindow) ++window_size_;
  if (window_size_ < kMinStepsForGaps) return;

  // The upper middle when the size is even: the fifth smallest of 8.
  median_ = sorted_[window_size_ / 2];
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
    pending_[pending_size_++] = step;
    if (pending_size_ < kRateChangeSteps) return;
    const auto [lo, hi] = std::minmax_element(pending_.begin(), pending_.end());
    // Steps of 30, 31 and 32 ms spread 2 ms, within a tenth of 30, so they are a new rate; 30, 50
    // and 30 ms are not.
    if (*hi - *lo <= kRateChangeSpread * *lo) {
      // The period changed: these steps are the new rate, not lost records.
      ++rate_changes_;
      pending_size_ = 0;
      window_size_ = 0;
      window_next_ = 0;
      for (double s : pending_) {
        window_[window_next_++] = s;
        ++window_size_;
      }
      std::copy(pending_.begin(), pending_.end(), sorted_.begin());
      std::sort(sorted_.begin(), sorted_.begin() + static_cast<std::ptrdiff_t>(window_size_));
      // The three steps seed the new window, and are judged again once it holds kMinStepsForGaps.
      median_ = 0.0;
      return;
    }
    // Only the oldest is settled as a gap; the other two may still begin a rate change.
    count_gap(pending_[0]);
    std::rotate(pending_.begin(), pending_.begin() + 1, pending_.end());
    --pending_size_;
    return;
  }
  commit_pending();
  ++regular_steps_;
  const double delta = step - regular_mean_;
  regular_mean_ += delta / static_cast<double>(regular_steps_);
  regular_m2_ += delta * (step - regular_mean_);
}

void SensorStats::count_gap(double step) {
  ++gaps_;
  // With a 10 ms median, a 50 ms step is 5 periods and misses 4 records.
  missing_ += static_cast<uint64_t>(std::llround(step / median_)) - 1;
}

void SensorStats::commit_pending() {
  for (size_t i = 0; i < pending_size_; ++i) count_gap(pending_[i]);
  pending_size_ = 0;
}

// Waiting steps count as gaps for now, so this figure can fall when they prove to be a rate
// change.
uint64_t SensorStats::gaps() const { return gaps_ + pending_size_; }

uint64_t SensorStats::missing() const {
  uint64_t pending = 0;
  for (size_t i = 0; i < pending_size_; ++i) {
    pending += static_cast<uint64_t>(std::llround(pending_[i] / median_)) - 1;
  }
  return missing_ + pending;
}

std::optional<double> SensorStats::median_period_s() const {
  if (window_size_ < kMinStepsForGaps) return std::nullopt;
  return median_;
}

std::optional<double> SensorStats::rate_hz() const {
  // Gap steps are in the span, so lost records lower this rate.
  if (forward_steps_ == 0 || forward_span_s_ <= 0.0) return std::nullopt;
  return static_cast<double>(forward_steps_) / forward_span_s_;
}

std::optional<double> SensorStats::receive_rate_hz() const {
  if (count_ < 2 || last_arrival_ns_ <= first_arrival_ns_) return std::nullopt;
  return static_cast<double>(count_ - 1) * kNsPerSecond /
         static_cast<double>(last_arrival_ns_ - first_arrival_ns_);
}

std::optional<double> SensorStats::period_jitter_s() const {
  if (regular_steps_ < 2) return std::nullopt;
  return std::sqrt(regular_m2_ / static_cast<double>(regular_steps_ - 1));
}

std::optional<double> SensorStats::arrival_jitter_s() const {
  if (arrival_steps_ == 0) return std::nullopt;
  return arrival_jitter_s_;
}

void RateMeter::sample(int64_t now_ns, uint64_t count) {
  ring_[next_] = {now_ns, count};
  next_ = (next_ + 1) % kSnapshots;
  if (size_ < kSnapshots) ++size_;
}

double RateMeter::rate_hz() const {
  if (size_ < 2) return 0.0;
  const Snapshot &newest = ring_[(next_ + kSnapshots - 1) % kSnapshots];
  // Until the ring is full this is slot 0; after that it is the slot written next. Counts must not
  // go down between samples, as the difference below is unsigned.
  const Snapshot &oldest = ring_[(next_ + kSnapshots - size_) % kSnapshots];
  if (newest.now_ns <= oldest.now_ns) return 0.0;
  return static_cast<double>(newest.count - oldest.count) * kNsPerSecond /
         static_cast<double>(newest.now_ns - oldest.now_ns);
}
