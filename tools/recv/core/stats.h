// Per-sensor statistics of a received stream, on the best time of each
// record: counts, the sensor-clock rate, gaps, pauses, jitter and, given the
// sender's clock base, latency. A figure that is not defined yet is empty.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

// A gap is a timestamp step over this many median periods.
constexpr double kGapFactor = 2.0;
// Steps kept for the running median period.
constexpr size_t kPeriodWindow = 64;
// Steps needed before any step is judged; earlier ones are judged then.
constexpr size_t kMinStepsForGaps = 8;
// A forward step longer than this is a pause (a stop, a stalled sender),
// counted on its own; like a step back it restarts the period estimate.
constexpr double kPauseS = 1.0;
// This many gap steps in a row, alike within kRateChangeSpread: the rate
// went down; they restart the period estimate instead of counting as gaps.
constexpr size_t kRateChangeSteps = 3;
constexpr double kRateChangeSpread = 0.1;

struct LatencyStats {
  uint64_t count = 0;
  double min_s = 0.0;
  double max_s = 0.0;
  double sum_s = 0.0;
  double mean_s() const { return count ? sum_s / static_cast<double>(count) : 0.0; }
};

class SensorStats {
 public:
  // clock_base_ns: CLOCK_MONOTONIC time of the sender's timestamp zero.
  explicit SensorStats(std::optional<int64_t> clock_base_ns = std::nullopt)
      : clock_base_ns_(clock_base_ns) {}

  void add(double t, int64_t arrival_ns);

  uint64_t count() const { return count_; }
  double first_timestamp() const { return first_t_; }
  double last_timestamp() const { return last_t_; }
  int64_t first_arrival_ns() const { return first_arrival_ns_; }
  int64_t last_arrival_ns() const { return last_arrival_ns_; }

  // Records per second of sensor time over the forward steps that are no pauses.
  std::optional<double> rate_hz() const;
  // Records per second of arrival time.
  std::optional<double> receive_rate_hz() const;
  // Median of the recent steps since the estimate last restarted.
  std::optional<double> median_period_s() const;
  uint64_t gaps() const;
  // Records the gaps stand for: a step of k median periods misses k - 1.
  uint64_t missing() const;
  // Steps to an earlier time (the sender restarted its clock, or reordering).
  uint64_t backwards() const { return backwards_; }
  uint64_t pauses() const { return pauses_; }
  uint64_t rate_changes() const { return rate_changes_; }
  // Standard deviation of the steps that are not gaps.
  std::optional<double> period_jitter_s() const;
  // Interarrival jitter as RTP defines it: the smoothed mean deviation of
  // the arrival spacing from the timestamp spacing.
  std::optional<double> arrival_jitter_s() const;
  const std::optional<LatencyStats> &latency() const { return latency_; }

 private:
  void add_step(double step);
  void judge(double step);
  void count_gap(double step);
  void commit_pending();
  void restart_estimate();

  std::optional<int64_t> clock_base_ns_;
  uint64_t count_ = 0;
  double first_t_ = 0.0;
  double last_t_ = 0.0;
  int64_t first_arrival_ns_ = 0;
  int64_t last_arrival_ns_ = 0;

  uint64_t forward_steps_ = 0;
  double forward_span_s_ = 0.0;
  uint64_t backwards_ = 0;

  std::array<double, kPeriodWindow> window_{};  // the last steps, a ring
  std::array<double, kPeriodWindow> sorted_{};  // the same, in order: the median at once
  size_t window_size_ = 0;
  size_t window_next_ = 0;
  double median_ = 0.0;
  uint64_t gaps_ = 0;
  uint64_t missing_ = 0;
  uint64_t pauses_ = 0;
  uint64_t rate_changes_ = 0;
  // Gap steps not counted yet: the start of a rate change, or gaps.
  std::array<double, kRateChangeSteps> pending_{};
  size_t pending_size_ = 0;

  // Welford's running variance over the steps that are not gaps.
  uint64_t regular_steps_ = 0;
  double regular_mean_ = 0.0;
  double regular_m2_ = 0.0;

  uint64_t arrival_steps_ = 0;
  double arrival_jitter_s_ = 0.0;
  std::optional<LatencyStats> latency_;
};

// The rate over about the last second, from snapshots taken at each refresh.
class RateMeter {
 public:
  void sample(int64_t now_ns, uint64_t count);
  double rate_hz() const;  // 0 before two snapshots

 private:
  static constexpr size_t kSnapshots = 5;
  struct Snapshot {
    int64_t now_ns;
    uint64_t count;
  };
  std::array<Snapshot, kSnapshots> ring_{};
  size_t size_ = 0;
  size_t next_ = 0;
};
