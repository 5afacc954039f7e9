// The clock the simulated sensors stamp their samples with: nanoseconds since
// the simulator started (on CLOCK_MONOTONIC), or a manual clock that only a
// test moves. Every sample time, and the clock base in the stats file, comes
// from here.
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
  SampleClock();  // zero is now

  // Zero again, and from then on moved only by advance.
  void use_manual();
  void advance(int64_t ns);  // no effect on the real clock

  int64_t now_ns() const;
  // What a sample made at t_ns (a now_ns() value) carries in its record.
  SampleStamp stamp(int64_t t_ns) const;

  // Where zero fell on the system clocks.
  int64_t zero_monotonic_ns() const { return zero_monotonic_ns_; }
  int64_t zero_realtime_ns() const { return zero_realtime_ns_; }

 private:
  bool manual_ = false;
  int64_t manual_ns_ = 0;
  int64_t zero_monotonic_ns_;
  int64_t zero_realtime_ns_;
};

}  // namespace camsim
