// Replay files for the simulated camera: each stream delivers exactly the
// given samples, one per read, and then nothing, so sender runs are exact.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "logger/sensors.h"
#include "platform/devices/sim/camsim.h"

class SimReplay {
 public:
  SimReplay() {
    g_autoptr(GError) error = nullptr;
    char *dir = g_dir_make_tmp("brenmar-replay-XXXXXX", &error);
    EXPECT_NE(dir, nullptr) << (error ? error->message : "");
    dir_ = dir ? dir : "";
    g_free(dir);
  }
  ~SimReplay() {
    unsetenv("CAMSIM_GYRO_REPLAY");
    unsetenv("CAMSIM_ACCEL_REPLAY");
    for (const auto &path : files_) remove(path.c_str());
    if (!dir_.empty()) remove(dir_.c_str());
    camsim_reset();
  }

  // Points both streams at these samples and resets the simulator.
  void use(const std::vector<MotionSample> &gyro, const std::vector<MotionSample> &accel) {
    setenv("CAMSIM_GYRO_REPLAY", write("gyro.csv", gyro).c_str(), 1);
    setenv("CAMSIM_ACCEL_REPLAY", write("accel.csv", accel).c_str(), 1);
    camsim_reset();
  }

 private:
  std::string write(const char *name, const std::vector<MotionSample> &samples) {
    std::string path = dir_ + "/" + name;
    FILE *file = fopen(path.c_str(), "w");
    EXPECT_NE(file, nullptr) << path;
    if (file == nullptr) return path;
    for (const MotionSample &s : samples) {
      fprintf(file, "%d,%d,%d,%d,%d\n", s.sec, s.usec, s.x, s.y, s.z);
    }
    fclose(file);
    files_.push_back(path);
    return path;
  }

  std::string dir_;
  std::vector<std::string> files_;
};

// n distinct samples of one stream, told apart by base.
inline std::vector<MotionSample> make_samples(int n, int base) {
  std::vector<MotionSample> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({100 + i, 250000 * i, static_cast<int16_t>(base + i),
                   static_cast<int16_t>(-base - i), static_cast<int16_t>(131 * i)});
  }
  return out;
}
