// The CAMSIM_TRACE file: every device request appended as one JSON object
// a line.
#pragma once

#include <string>

#include "common/json.h"
#include "platform/devices/sim/outcome.h"

namespace camsim {

class Trace {
 public:
  explicit Trace(const std::string &path);  // empty: no trace
  ~Trace();
  Trace(const Trace &) = delete;
  Trace &operator=(const Trace &) = delete;

  bool on() const { return fd_ >= 0; }
  // Ends the line's object and appends it to the file.
  void write(JsonWriter &line) const;

 private:
  int fd_ = -1;
};

// Ends a trace line with what the request answered.
JsonWriter &add_result(JsonWriter &line, const Outcome &r);

}  // namespace camsim
