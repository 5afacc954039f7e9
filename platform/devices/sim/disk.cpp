#include "platform/devices/sim/disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

#include "platform/files.h"

namespace {

// 32 bits, as 64-bit atomics need libatomic on the camera's MIPS; it stops
// counting well before it could wrap.
std::atomic<uint32_t> bytes_written{0};
std::atomic<uint32_t> syncs{0};

bool disk_gone() {
  return camsim::fault_in_force(CamsimFault::disk_gone) &&
         bytes_written.load() >= camsim::kDiskGoneAfterBytes;
}

}  // namespace

void camsim::disk_reset() {
  bytes_written.store(0);
  syncs.store(0);
}

// A gone disk takes nothing more; what it held still reads (as the list
// has always shown the cut log).
namespace {
bool writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT)) != 0; }
}  // namespace

int file_open(const char *path, int flags, int mode) {
  if (writes(flags) && disk_gone()) {
    errno = EIO;
    return -1;
  }
  return open(path, flags, mode);
}

int file_openat(int dirfd, const char *name, int flags, int mode) {
  if (writes(flags) && disk_gone()) {
    errno = EIO;
    return -1;
  }
  return openat(dirfd, name, flags, mode);
}

ssize_t file_read(int fd, void *data, size_t size) {
  if (camsim::fault_in_force(CamsimFault::disk_slow)) usleep(camsim::kDiskSlowWriteMs * 1000);
  return read(fd, data, size);
}

ssize_t file_write(int fd, const void *data, size_t size) {
  if (camsim::fault_in_force(CamsimFault::disk_slow)) usleep(camsim::kDiskSlowWriteMs * 1000);
  if (disk_gone()) {
    errno = EIO;
    return -1;
  }
  const ssize_t n = write(fd, data, size);
  if (n > 0 && bytes_written.load() < camsim::kDiskGoneAfterBytes) {
    bytes_written.fetch_add(static_cast<uint32_t>(std::min<ssize_t>(n, 1 << 30)));
  }
  return n;
}

int file_fdatasync(int fd) {
  if (disk_gone()) {
    errno = EIO;
    return -1;
  }
  const int status = fdatasync(fd);
  if (status == 0) syncs.fetch_add(1);
  return status;
}

uint32_t file_syncs() { return syncs.load(); }

int file_close(int fd) { return close(fd); }
int file_fstat(int fd, struct stat *st) { return fstat(fd, st); }
int file_fstatat(int dirfd, const char *name, struct stat *st, int flags) {
  return fstatat(dirfd, name, st, flags);
}
int file_mkdirat(int dirfd, const char *name, int mode) {
  if (disk_gone()) {
    errno = EIO;
    return -1;
  }
  return mkdirat(dirfd, name, static_cast<mode_t>(mode));
}
int file_unlinkat(int dirfd, const char *name, int flags) { return unlinkat(dirfd, name, flags); }

bool file_disk_available(const char *path) {
  if (disk_gone()) return false;
  struct stat st {};
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode) && access(path, W_OK) == 0;
}

const char *file_default_storage_root() {
  // Read once: the daemon keeps the text for its whole run.
  static const std::string *root = new std::string(camsim::storage_root());
  return root->c_str();
}
