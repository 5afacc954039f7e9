/*
 * Computes each reading from the sample time alone: sine curves for the motion, hashed noise on
 * top, then rounding to 16-bit counts. No state is kept, so a given time yields the same sample in
 * whatever order samples are made. The two sensors agree on tilt: the gyroscope's x rate is the
 * time derivative of the angle that the accelerometer's gravity vector follows.
 */
#include "platform/devices/sim/camsim_motion.h"

#include <cmath>

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kGyroCountsPerDps = 131.0;
constexpr double kAccelCountsPerG = 4096.0;
constexpr double kDegree = kTwoPi / 360.0;

// Tilt about x: 4 degrees over a 9 s period; pan about y and roll about z as rates.
constexpr double kTiltDeg = 4.0, kTiltPeriod = 9.0;
constexpr double kPanDps = 15.0, kPanPeriod = 23.0;
constexpr double kRollDps = 1.5, kRollPeriod = 5.3;

uint64_t mix(uint64_t v) {  // splitmix64 finaliser
  v += 0x9E3779B97F4A7C15ull;
  v = (v ^ (v >> 30)) * 0xBF58476D1CE4E5B9ull;
  v = (v ^ (v >> 27)) * 0x94D049BB133111EBull;
  return v ^ (v >> 31);
}

// Triangular noise in (-amplitude, amplitude), fixed for a given time and channel.
double noise(int64_t t_ns, unsigned channel, double amplitude) {
  // The factor 8 leaves room for channels 0 to 7, so neighbouring times never share a hash input.
  uint64_t h = mix(static_cast<uint64_t>(t_ns) * 8 + channel);
  double a = static_cast<double>(h & 0xFFFFFFFFu) / 4294967296.0;
  double b = static_cast<double>(h >> 32) / 4294967296.0;
  return (a + b - 1.0) * amplitude;
}

int16_t counts(double v) {
  double r = std::nearbyint(v);
  // Clamped before the cast, since converting an out-of-range double to int16_t is undefined.
  if (r > 32767.0) return 32767;
  if (r < -32768.0) return -32768;
  return static_cast<int16_t>(r);
}

double seconds(int64_t t_ns) { return static_cast<double>(t_ns) * 1e-9; }

}  // namespace

CamsimAxes camsim_gyro_at(int64_t t_ns) {
  double t = seconds(t_ns);
  // Derivative of the tilt angle: the peak is 4 * 2 pi / 9, about 2.79 deg/s or 366 counts.
  double w_tilt = kTiltDeg * (kTwoPi / kTiltPeriod) * std::cos(kTwoPi * t / kTiltPeriod);
  double w_pan = kPanDps * std::sin(kTwoPi * t / kPanPeriod);
  double w_roll = kRollDps * std::sin(kTwoPi * t / kRollPeriod);
  return {counts(w_tilt * kGyroCountsPerDps + noise(t_ns, 0, 4.0)),
          counts(w_pan * kGyroCountsPerDps + noise(t_ns, 1, 4.0)),
          counts(w_roll * kGyroCountsPerDps + noise(t_ns, 2, 4.0))};
}

CamsimAxes camsim_accel_at(int64_t t_ns) {
  double tilt = kTiltDeg * kDegree * std::sin(kTwoPi * seconds(t_ns) / kTiltPeriod);
  // Level, this is about (0, 0, 4096) before noise; at the full 4 degrees y is about -286.
  return {counts(noise(t_ns, 3, 12.0)),
          counts(-kAccelCountsPerG * std::sin(tilt) + noise(t_ns, 4, 12.0)),
          counts(kAccelCountsPerG * std::cos(tilt) + noise(t_ns, 5, 12.0))};
}
