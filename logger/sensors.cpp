#include "logger/sensors.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "logger/sensors_testing.h"
#include "platform/devices.h"

namespace {

// One slot per sensor, in the table's order.
DcHandle dc_handles[kSensorCount] = {{0, -1}, {0, -1}};
static_assert(kSensorCount == 2, "a slot initialiser per sensor");
int datacache_fd = -1;
uint32_t saved_sensor_config = 0;
bool sensor_config_saved = false;
// Whether any word has been saved since start-up; until then a restore has
// nothing to write, and writing the initial 0 would clear the camera's settings.
bool sensor_config_ever_saved = false;
bool dc_cleanup_registered = false;

// The exit handler may free a slot while the sender thread still reads it.
std::atomic_ref<int> subscription_of(DcHandle *handle) {
  return std::atomic_ref<int>(handle->subscription_id);
}

void report_open_failure(const char *path) {
  int err = errno;
  fprintf(stderr, "open %s failed\n", path);
  errno = err;
  perror("open");
}

uint32_t compose_config(uint32_t word, int slot, int rate_div) {
  const uint32_t divider = static_cast<uint32_t>(rate_div) & kDividerMask;
  const SensorRow &row = kSensors[static_cast<size_t>(slot)];
  return (word & ~(kDividerMask << row.divider_shift)) | row.enable_bit |
         divider << row.divider_shift;
}

// What a set-up did to the configuration word, so that a set-up whose
// subscribe fails can take it back.
struct ConfigChange {
  bool written = false;  // the word below was replaced
  uint32_t before = 0;
  bool saved_here = false;  // this set-up saved the word
};

// Saves the word as found and switches the slot's sensor on. Failures are
// reported and leave the subscription to go ahead.
ConfigChange enable_sensor(int slot, int rate_div) {
  ConfigChange change;
  int cam_fd = dev_open(kCameraDevice, O_RDWR);
  if (cam_fd < 0) {
    report_open_failure(kCameraDevice);
    return change;
  }
  CamConfigRecord config = {kSensorConfigItem, 0};
  if (dev_ioctl(cam_fd, CAM_GET_SENSOR_CONFIG, &config) != 0) {
    perror("ioctl");
    dev_close(cam_fd);
    return change;
  }
  if (!sensor_config_saved) {
    saved_sensor_config = config.value;
    sensor_config_saved = true;
    sensor_config_ever_saved = true;
    change.saved_here = true;
  }
  const uint32_t wanted = compose_config(config.value, slot, rate_div);
  if (wanted != saved_sensor_config) {
    CamConfigRecord update = {kSensorConfigItem, wanted};
    if (dev_ioctl(cam_fd, CAM_SET_SENSOR_CONFIG, &update) != 0) {
      perror("ioctl");
    } else {
      change.written = true;
      change.before = config.value;
    }
  }
  dev_close(cam_fd);
  return change;
}

// Puts the word back as this set-up found it: no subscription came of it.
void undo_config_change(const ConfigChange &change) {
  bool undone = !change.written;
  if (change.written) {
    int cam_fd = dev_open(kCameraDevice, O_RDWR);
    if (cam_fd < 0) {
      report_open_failure(kCameraDevice);
    } else {
      CamConfigRecord config = {kSensorConfigItem, change.before};
      if (dev_ioctl(cam_fd, CAM_SET_SENSOR_CONFIG, &config) != 0) {
        perror("ioctl");
      } else {
        undone = true;
      }
      dev_close(cam_fd);
    }
  }
  // A word still changed stays saved, for a later restore to give back.
  if (undone && change.saved_here) sensor_config_saved = false;
}

// Releases the driver's subscription of the slot, leaving the word alone.
void release_subscription(DcHandle *handle) {
  int32_t id = subscription_of(handle).load(std::memory_order_relaxed);
  if (dev_ioctl(handle->fd, DC_UNSUBSCRIBE, &id) != 0) fputs("Failed to unsubscribe\n", stderr);
  subscription_of(handle).store(-1, std::memory_order_relaxed);
}

void restore_sensor_config() {
  if (!sensor_config_ever_saved) return;
  int cam_fd = dev_open(kCameraDevice, O_RDWR);
  if (cam_fd < 0) {
    report_open_failure(kCameraDevice);
    return;
  }
  CamConfigRecord config = {kSensorConfigItem, saved_sensor_config};
  if (dev_ioctl(cam_fd, CAM_SET_SENSOR_CONFIG, &config) != 0) perror("ioctl");
  sensor_config_saved = false;
  dev_close(cam_fd);
}

}  // namespace

DcHandle *eis_dc_setup(const char *name, int rate_div) {
  int slot = -1;
  for (size_t i = 0; i < kSensorCount; ++i) {
    if (name != nullptr && strcmp(name, kSensors[i].stream) == 0) slot = static_cast<int>(i);
  }
  if (slot < 0) {
    fprintf(stderr, "unsupported dc name %s\n", name != nullptr ? name : "(null)");
    return nullptr;
  }

  if (datacache_fd < 0) {
    datacache_fd = dev_open(kDataCacheDevice, O_RDWR);
    if (datacache_fd < 0) {
      report_open_failure(kDataCacheDevice);
      return nullptr;
    }
  }

  DcSubscribeRecord request = {};
  memcpy(request.name, name, strnlen(name, sizeof request.name));
  request.one = 1;
  request.zero = 0;

  DcHandle *handle = &dc_handles[slot];
  const int held = subscription_of(handle).load(std::memory_order_relaxed);
  if (held != -1) {
    // Overwriting the id would leave the driver's subscription orphaned.
    fprintf(stderr, "%s: %s still held subscription %d; releasing it\n", "eis_dc_setup", name,
            held);
    release_subscription(handle);
  }

  const ConfigChange change = enable_sensor(slot, rate_div);

  if (!dc_cleanup_registered) {
    atexit(dc_cleanup_at_exit);
    dc_cleanup_registered = true;
  }

  const int id = dev_ioctl(datacache_fd, DC_SUBSCRIBE, &request);
  if (id < 0) {
    const int err = errno;
    fprintf(stderr, "subscribe %s failed\n", name);
    errno = err;
    perror("ioctl");
    undo_config_change(change);
    return nullptr;
  }
  subscription_of(handle).store(id, std::memory_order_relaxed);
  handle->fd = datacache_fd;

  return handle;
}

void unsubscribe_and_close(DcHandle *handle) {
  if (handle == nullptr) {
    fprintf(stderr, "%s: NULL handle\n", "unsubscribe_and_close");
    return;
  }
  puts("unsubscribe_and_close");
  fflush(stdout);

  restore_sensor_config();

  release_subscription(handle);
}

int dc_read_sample(DcHandle *handle, MotionSample *sample) {
  unsigned char data[kDcSampleBufferSize] = {};
  DcReadRecord request = {subscription_of(handle).load(std::memory_order_relaxed), 2, data, 0, 0};
  int ret = dev_ioctl(datacache_fd, DC_READ, &request);
  if (ret < 0) return ret;
  sample->sec = static_cast<int32_t>(request.sec);
  sample->usec = static_cast<int32_t>(request.usec);
  memcpy(reinterpret_cast<unsigned char *>(sample) + offsetof(MotionSample, x), data, 6);
  return sizeof(MotionSample);
}

void dc_cleanup_at_exit() {
  for (DcHandle &handle : dc_handles) {
    if (subscription_of(&handle).load(std::memory_order_relaxed) != -1) {
      unsubscribe_and_close(&handle);
    }
  }
  // A failed set-up that could not put the word back left no subscription
  // to release: the camera still gets its word back.
  if (sensor_config_saved) restore_sensor_config();
}

void sensors_reset_for_testing() {
  for (DcHandle &handle : dc_handles) handle = {0, -1};
  datacache_fd = -1;
  saved_sensor_config = 0;
  sensor_config_saved = false;
  sensor_config_ever_saved = false;
}
