/*
 * Keeps time as an offset from the system clocks, or as a plain counter once use_manual is called.
 */
#include "platform/devices/sim/sample_clock.h"
#include "common/clock.h"

#include <ctime>

namespace camsim {
namespace {

int64_t system_ns(clockid_t id) { return clock_ns(id); }

}  // namespace

// With a start of 5 s and CLOCK_MONOTONIC at 100 s, the zero point is 95 s, so now_ns begins at 5
// s.
SampleClock::SampleClock(int64_t start_ns)
    : start_ns_(start_ns),
      zero_monotonic_ns_(system_ns(CLOCK_MONOTONIC) - start_ns),
      zero_realtime_ns_(system_ns(CLOCK_REALTIME) - start_ns) {}

void SampleClock::use_manual() {
  zero_monotonic_ns_ = system_ns(CLOCK_MONOTONIC) - start_ns_;
  zero_realtime_ns_ = system_ns(CLOCK_REALTIME) - start_ns_;
  manual_ns_ = start_ns_;
  manual_ = true;
}

void SampleClock::advance(int64_t ns) {
  if (manual_) manual_ns_ += ns;
}

int64_t SampleClock::now_ns() const {
  return manual_ ? manual_ns_ : system_ns(CLOCK_MONOTONIC) - zero_monotonic_ns_;
}

SampleStamp SampleClock::stamp(int64_t t_ns) const {
  // 1500000000 ns gives sec 1 and usec 500000.
  return {static_cast<uint32_t>(t_ns / kNsPerSec), static_cast<uint32_t>(t_ns % kNsPerSec / 1000)};
}

}  // namespace camsim
