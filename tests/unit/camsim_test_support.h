// A clean simulated camera per test: a private folder for the trace and
// stats files, CAMSIM_* settings chosen by the test, and readers for both files.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// One line of the trace file: its numbers and its texts by field name.
struct TraceLine {
  std::map<std::string, int64_t> numbers;
  std::map<std::string, std::string> texts;

  bool has(const std::string &key) const { return numbers.count(key) + texts.count(key) > 0; }
  int64_t num(const std::string &key) const;      // fails the test if missing
  std::string str(const std::string &key) const;  // likewise
};

struct StreamStats {
  int64_t produced = -1;
  int64_t delivered = -1;
  int64_t overruns = -1;
};

struct SimStats {
  int64_t clock_zero_monotonic_ns = -1;
  int64_t clock_zero_realtime_ns = -1;
  int64_t fifo_depth = -1;
  StreamStats gyro, accel;
};

class SimEnvironment {
 public:
  using Settings = std::vector<std::pair<const char *, std::string>>;

  SimEnvironment();   // a new private folder; no simulator settings
  ~SimEnvironment();  // clears every CAMSIM_* setting, resets the sim, removes the folder

  // Replaces every CAMSIM_* setting by these (CAMSIM_TRACE and CAMSIM_STATS
  // point into the folder unless given) and resets the simulator.
  void start(const Settings &settings = {});

  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  std::string write_file(const std::string &name, const std::string &contents) const;

  // Every line of the trace file; a line that is not a JSON object fails the test.
  std::vector<TraceLine> trace() const;
  void clear_trace() const;
  SimStats stats() const;  // fails the test when the file is missing or malformed

 private:
  std::string dir_;
};

// Every line of a trace file; a line that is not a JSON object fails the test.
std::vector<TraceLine> read_trace_file(const std::string &path);

// Request code of a trace line's request name, for comparing with "code".
unsigned long request_code(const std::string &req);
