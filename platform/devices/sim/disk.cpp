#include "platform/devices/sim/disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

#include <glib.h>

#include "platform/files.h"

namespace {

// 32 bits, as 64-bit atomics need libatomic on the camera's MIPS; it stops
// counting well before it could wrap.
std::atomic<uint32_t> bytes_written{0};
std::atomic<uint32_t> syncs{0};

// The count grows without the fault too, so a fault that comes into force after 262144 bytes takes
// the disk away at once.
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
  const uint64_t cut = camsim::disk_read_cut();
  if (cut != 0) {
    // A card that fails to read past a place: what is before it still reads.
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && static_cast<uint64_t>(at) >= cut) {
      errno = EIO;
      return -1;
    }
    if (at >= 0) size = static_cast<size_t>(std::min<uint64_t>(size, cut - static_cast<uint64_t>(at)));
  }
  return read(fd, data, size);
}

ssize_t file_pread(int fd, void *data, size_t size, uint64_t offset) {
  if (camsim::fault_in_force(CamsimFault::disk_slow)) usleep(camsim::kDiskSlowWriteMs * 1000);
  const uint64_t cut = camsim::disk_read_cut();
  if (cut != 0) {
    if (offset >= cut) {
      errno = EIO;
      return -1;
    }
    size = static_cast<size_t>(std::min<uint64_t>(size, cut - offset));
  }
  return pread(fd, data, size, static_cast<off_t>(offset));
}

ssize_t file_write(int fd, const void *data, size_t size) {
  if (camsim::fault_in_force(CamsimFault::disk_slow)) usleep(camsim::kDiskSlowWriteMs * 1000);
  if (disk_gone()) {
    errno = EIO;
    return -1;
  }
  // The fault is checked before writing, so the write that crosses the limit still succeeds: at
  // 262143 bytes, 4096 more go through and the next call fails.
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
namespace {
// The name of the folder dirfd is open on, as /proc shows it.
std::string folder_name(int dirfd) {
  g_autofree char *link = g_strdup_printf("/proc/self/fd/%d", dirfd);
  g_autofree char *target = g_file_read_link(link, nullptr);
  if (target == nullptr) return "";
  g_autofree char *base = g_path_get_basename(target);
  return base;
}
}  // namespace

int file_unlinkat(int dirfd, const char *name, int flags) {
  const std::string refused = camsim::undeletable_name();
  if (!refused.empty() && (refused == name || folder_name(dirfd) == refused)) {
    errno = EPERM;
    return -1;
  }
  return unlinkat(dirfd, name, flags);
}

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
