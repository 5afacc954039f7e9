// The clock the simulated sensors stamp their samples with: it shows
// CAMSIM_CLOCK_START when the simulator starts and runs on CLOCK_MONOTONIC,
// or as a manual clock that only a test moves. Every sample time, and the
// clock base in the stats file, comes from here.
#pragma once

#include <cstdint>

namespace camsim {

constexpr int64_t kNsPerSec = 1000000000;

// The time fields of a read record.
struct SampleStamp {
  uint32_t sec;
  uint32_t usec;
};

class SampleClock {
 public:
  explicit SampleClock(int64_t start_ns);  // shows start_ns now

  // Back at the start, and from then on moved only by advance.
  void use_manual();
  void advance(int64_t ns);  // no effect on the real clock

  int64_t now_ns() const;
  // What a sample made at t_ns (a now_ns() value) carries in its record.
  SampleStamp stamp(int64_t t_ns) const;

  int64_t start_ns() const { return start_ns_; }
  // When the clock showed (or would have shown) 0, on the system clocks.
  int64_t zero_monotonic_ns() const { return zero_monotonic_ns_; }
  int64_t zero_realtime_ns() const { return zero_realtime_ns_; }

 private:
  int64_t start_ns_;
  bool manual_ = false;
  int64_t manual_ns_ = 0;
  int64_t zero_monotonic_ns_;
  int64_t zero_realtime_ns_;
};

}  // namespace camsim
