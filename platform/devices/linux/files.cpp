// The camera's storage disks, straight through to the system calls.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>

int file_open(const char *path, int flags, int mode) { return open(path, flags, mode); }
int file_openat(int dirfd, const char *name, int flags, int mode) {
  return openat(dirfd, name, flags, mode);
}
ssize_t file_read(int fd, void *data, size_t size) { return read(fd, data, size); }
ssize_t file_pread(int fd, void *data, size_t size, uint64_t offset) {
  return pread(fd, data, size, static_cast<off_t>(offset));
}
ssize_t file_write(int fd, const void *data, size_t size) { return write(fd, data, size); }
int file_fdatasync(int fd) { return fdatasync(fd); }
int file_close(int fd) { return close(fd); }
int file_fstat(int fd, struct stat *st) { return fstat(fd, st); }
int file_fstatat(int dirfd, const char *name, struct stat *st, int flags) {
  return fstatat(dirfd, name, st, flags);
}
int file_mkdirat(int dirfd, const char *name, int mode) {
  return mkdirat(dirfd, name, static_cast<mode_t>(mode));
}
int file_unlinkat(int dirfd, const char *name, int flags) { return unlinkat(dirfd, name, flags); }
uint32_t file_syncs() { return 0; }

// A disk is a mount point: its folder is on another device than the folder
// that holds it. An empty mount point is only a folder of the root file system.
bool file_disk_available(const char *path) {
  struct stat self {};
  struct stat parent {};
  if (stat(path, &self) != 0 || !S_ISDIR(self.st_mode)) return false;
  const std::string up = std::string(path) + "/..";
  if (stat(up.c_str(), &parent) != 0 || parent.st_dev == self.st_dev) return false;
  struct statvfs fs {};
  if (statvfs(path, &fs) != 0 || (fs.f_flag & ST_RDONLY) != 0) return false;
  return access(path, W_OK) == 0;
}

const char *file_default_storage_root() { return "/var/spool/storage"; }
