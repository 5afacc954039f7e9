// The camera's character devices, straight through to the system calls.
#include "platform/devices.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

int dev_open(const char *path, int flags) { return open(path, flags); }

int dev_ioctl(int fd, unsigned long request, void *arg) { return ioctl(fd, request, arg); }

int dev_close(int fd) { return close(fd); }
