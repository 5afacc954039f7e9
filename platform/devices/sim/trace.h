// The CAMSIM_TRACE file: every device request appended as one JSON object
// a line.
#pragma once

#include <string>

#include "platform/devices/sim/camsim_json.h"
#include "platform/devices/sim/outcome.h"

namespace camsim {

class Trace {
 public:
  explicit Trace(const std::string &path);  // empty: no trace
  ~Trace();
  Trace(const Trace &) = delete;
  Trace &operator=(const Trace &) = delete;

  bool on() const { return fd_ >= 0; }
  void write(const JsonFields &line) const;

 private:
  int fd_ = -1;
};

// Ends a trace line with what the request answered.
JsonFields &add_result(JsonFields &line, const Outcome &r);

}  // namespace camsim
