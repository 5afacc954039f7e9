// Files on the camera's storage disks, in the system calls' own call shape,
// for the recorder. The linux backend forwards to the system calls; the
// simulated camera can fail them (a disk that goes away, a slow disk) and
// keeps its disks in a folder of its own.
#pragma once

#include <sys/types.h>

#include <cstddef>

int file_open(const char *path, int flags, int mode);
ssize_t file_write(int fd, const void *data, size_t size);
int file_fdatasync(int fd);
int file_close(int fd);
int file_mkdir(const char *path, int mode);
int file_unlink(const char *path);
int file_rmdir(const char *path);

// True when the disk at path can take files now: mounted (on the simulated
// camera: the folder exists) and writable.
bool file_disk_available(const char *path);

// Where the disks are mounted when no storage root was set.
const char *file_default_storage_root();
