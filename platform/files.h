// Files on the camera's storage disks, in the system calls' own call shape,
// for the recorder and the logs endpoint. Everything below a disk's folder
// is reached relative to a descriptor (the *at calls), so that no path
// string is walked through what a card's writer put there. The linux backend
// forwards to the system calls; the simulated camera can fail them (a disk
// that goes away, a slow disk) and keeps its disks in a folder of its own.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

int file_open(const char *path, int flags, int mode);
int file_openat(int dirfd, const char *name, int flags, int mode);
ssize_t file_read(int fd, void *data, size_t size);
// A read at offset that leaves the file's position as it was.
ssize_t file_pread(int fd, void *data, size_t size, uint64_t offset);
ssize_t file_write(int fd, const void *data, size_t size);
int file_fdatasync(int fd);
int file_close(int fd);
int file_fstat(int fd, struct stat *st);
int file_fstatat(int dirfd, const char *name, struct stat *st, int flags);
int file_mkdirat(int dirfd, const char *name, int mode);
// flags: 0 or AT_REMOVEDIR, as unlinkat takes them.
int file_unlinkat(int dirfd, const char *name, int flags);

// True when the disk at path can take files now: mounted (on the simulated
// camera: the folder exists) and writable.
bool file_disk_available(const char *path);

// Where the disks are mounted when no storage root was set.
const char *file_default_storage_root();

// The fdatasync calls that succeeded so far (the simulated camera counts
// them; the camera's backend answers 0).
uint32_t file_syncs();
