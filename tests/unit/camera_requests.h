// The device requests: what each code built by logger/sensors.h must decode
// to, and the code itself on the camera and on a 64-bit host. One table for
// every test that checks or names them.
#pragma once

#include <linux/ioctl.h>

#include <cstddef>

#include "logger/sensors.h"

struct CameraRequest {
  const char *name;  // as the simulator's trace names it
  unsigned long code;
  unsigned direction;  // _IOC_READ or _IOC_WRITE
  unsigned type;
  unsigned number;
  size_t record_size;         // on the target built for: DcReadRecord holds a pointer
  unsigned long camera_code;  // 32-bit MIPS LE
  unsigned long lp64_code;    // x86-64 and AArch64
};

inline constexpr CameraRequest kCameraRequests[] = {
    {"CAM_GET_SENSOR_CONFIG", CAM_GET_SENSOR_CONFIG, _IOC_READ, '*', 0xC3, 8, 0x40082AC3,
     0x80082AC3},
    {"CAM_SET_SENSOR_CONFIG", CAM_SET_SENSOR_CONFIG, _IOC_WRITE, '*', 0xC2, 8, 0x80082AC2,
     0x40082AC2},
    {"DC_SUBSCRIBE", DC_SUBSCRIBE, _IOC_READ, '+', 0, 28, 0x401C2B00, 0x801C2B00},
    {"DC_UNSUBSCRIBE", DC_UNSUBSCRIBE, _IOC_READ, '+', 1, 4, 0x40042B01, 0x80042B01},
    // 20 bytes with the camera's 32-bit pointer, 24 on a 64-bit host.
    {"DC_READ", DC_READ, _IOC_READ, '+', 3, 16 + sizeof(void *), 0x40142B03, 0x80182B03},
};
