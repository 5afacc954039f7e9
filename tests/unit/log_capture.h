// Captures what the daemon hands to syslog, for assertions.
#pragma once

#include <string>
#include <vector>

struct LoggedLine {
  int priority;
  std::string text;
  bool operator==(const LoggedLine &) const = default;
};

class LogCapture {
 public:
  LogCapture();   // installs the sink and clears earlier lines
  ~LogCapture();  // restores syslog
  std::vector<LoggedLine> lines() const;
  std::vector<std::string> texts() const;
  void clear();
};
