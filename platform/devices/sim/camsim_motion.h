// Synthetic motion of a camera on a slowly swaying mount, in raw sensor counts:
// 131 counts per deg/s on the gyroscope, 4096 counts per g on the accelerometer.
// Pure functions of the sample time, so skipped samples cost nothing.
#pragma once

#include <array>
#include <cstdint>

using CamsimAxes = std::array<int16_t, 3>;

CamsimAxes camsim_gyro_at(int64_t t_ns);
CamsimAxes camsim_accel_at(int64_t t_ns);
