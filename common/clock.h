// The one reading of a system clock in nanoseconds, for the host-side
// programs and the benchmarks' reference loops.
#pragma once

#include <cstdint>
#include <ctime>

inline int64_t clock_ns(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}
