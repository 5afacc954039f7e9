#include "platform/devices/sim/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace camsim {

Trace::Trace(const std::string &path) {
  if (path.empty()) return;
  fd_ = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    fprintf(stderr, "camsim: cannot open CAMSIM_TRACE file %s: %s\n", path.c_str(),
            strerror(errno));
  }
}

Trace::~Trace() {
  if (fd_ >= 0) close(fd_);
}

void Trace::write(JsonWriter &line) const {
  if (fd_ < 0) return;
  std::string text = line.end_object().take() + "\n";
  // One write per line: O_APPEND keeps lines whole even across processes.
  if (::write(fd_, text.data(), text.size()) < 0) {
    // A full disk must not turn into a device failure.
  }
}

JsonWriter &add_result(JsonWriter &line, const Outcome &r) {
  line.integer("ret", r.ret);
  if (r.ret < 0) line.integer("errno", r.err);
  return line;
}

}  // namespace camsim
