/*
 * Routes log output into one process-wide list, guarded by a mutex and shared by each LogCapture;
 * the destructor takes the sink away again but leaves the list as it is.
 */
#include "tests/unit/log_capture.h"

#include <mutex>

#include "app/log.h"

namespace {

std::mutex captured_mutex;
std::vector<LoggedLine> captured;

void capture_sink(int priority, const char *line) {
  std::lock_guard lock(captured_mutex);
  captured.push_back({priority, line});
}

}  // namespace

LogCapture::LogCapture() {
  clear();
  log_set_sink(capture_sink);
}

LogCapture::~LogCapture() { log_set_sink(nullptr); }

std::vector<LoggedLine> LogCapture::lines() const {
  // Returns a copy, so callers can iterate while other threads keep logging.
  std::lock_guard lock(captured_mutex);
  return captured;
}

std::vector<std::string> LogCapture::texts() const {
  std::vector<std::string> out;
  for (const auto &line : lines()) out.push_back(line.text);
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(captured_mutex);
  captured.clear();
}
