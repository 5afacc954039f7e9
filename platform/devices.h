// Character devices of the camera, in the system calls' own call shape.
// The linux backend forwards to open/ioctl/close; the sim backend models
// the sensor data-cache driver and the camera control device.
#pragma once

int dev_open(const char *path, int flags);
int dev_ioctl(int fd, unsigned long request, void *arg);
int dev_close(int fd);
