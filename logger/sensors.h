// Subscriptions to the camera's sensor data-cache driver, and the sensor
// configuration word on the camera control device.
#pragma once

#include <linux/ioctl.h>

#include <cstddef>
#include <cstdint>

#include "records/record_table.h"

struct DcHandle {
  int fd;
  int subscription_id;  // -1: the slot holds no subscription
};

// One raw sample as handed to the sender: 14 bytes, no gaps.
struct __attribute__((packed)) MotionSample {
  int32_t sec;
  int32_t usec;
  int16_t x;
  int16_t y;
  int16_t z;
};
static_assert(sizeof(MotionSample) == 14);

// Driver records: 32-bit words in native byte order.
struct CamConfigRecord {
  uint32_t id;
  uint32_t value;
};

constexpr size_t kDcNameSize = 20;
struct DcSubscribeRecord {
  char name[kDcNameSize];
  int32_t one;   // always 1
  int32_t zero;  // always 0
};

constexpr size_t kDcSampleBufferSize = 256;
struct DcReadRecord {
  int32_t subscription_id;
  int32_t two;  // always 2
  void *data;   // kDcSampleBufferSize bytes written by the driver
  uint32_t sec;
  uint32_t usec;
};

static_assert(sizeof(CamConfigRecord) == 8);
static_assert(sizeof(DcSubscribeRecord) == 28);

constexpr uint32_t kSensorConfigItem = 0x74;

constexpr unsigned long CAM_GET_SENSOR_CONFIG = _IOR('*', 0xC3, CamConfigRecord);
constexpr unsigned long CAM_SET_SENSOR_CONFIG = _IOW('*', 0xC2, CamConfigRecord);
constexpr unsigned long DC_SUBSCRIBE = _IOR('+', 0, DcSubscribeRecord);
constexpr unsigned long DC_UNSUBSCRIBE = _IOR('+', 1, int32_t);
constexpr unsigned long DC_READ = _IOR('+', 3, DcReadRecord);

constexpr const char *kDataCacheDevice = "/dev/datacache0";
constexpr const char *kCameraDevice = "/dev/cam0";

// A sensor's rate divider in the configuration word: three bits at its row's
// divider_shift, beside its enable bit (record_table.h).
constexpr uint32_t kDividerMask = 0x7;

// Switches the stream's sensor on and subscribes; the stream's slot, or null
// when the name is unknown, the data-cache device cannot be opened or the
// subscribe is refused (the word is then put back as the set-up found it and
// the slot stays free). A slot still holding a subscription is released first.
DcHandle *eis_dc_setup(const char *name, int rate_div);
void unsubscribe_and_close(DcHandle *handle);
// 14 when a sample was delivered, else the read request's negative result.
int dc_read_sample(DcHandle *handle, MotionSample *sample);
void dc_cleanup_at_exit();
