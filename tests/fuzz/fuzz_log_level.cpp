// The log-level file parser on any file content: binary junk, NUL bytes,
// lines far over the 255-character limit. The level always ends in 0..4.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "app/log.h"

namespace {

int file_fd = -1;
char file_path[64];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  file_fd = memfd_create("log_level.txt", 0);
  if (file_fd < 0) abort();
  snprintf(file_path, sizeof file_path, "/proc/self/fd/%d", file_fd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (ftruncate(file_fd, 0) != 0 || pwrite(file_fd, data, size, 0) != static_cast<ssize_t>(size)) {
    abort();
  }
  log_reset_level();
  configured_log_level = -1;
  read_log_level_file_at(file_path);
  // A file that names no level leaves the level as it was.
  const bool in_range = configured_log_level >= 0 && configured_log_level <= 4;
  if (log_level_file_found() ? !in_range : configured_log_level != -1) abort();
  return 0;
}
