// The simulated camera behind platform/devices.h: the descriptor table, the
// one lock that every request takes, and the dispatch of each request to
// its device model, the camera control device (cam0.h) or the sensor
// data-cache driver (datacache.h). Both share the configuration word and
// the sample clock (sample_clock.h); the trace (trace.h) and the stats file
// (stats.h) record what they did.
#include "platform/devices/sim/camsim.h"

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/devices.h"
#include "platform/devices/sim/cam0.h"
#include "common/json.h"
#include "platform/devices/sim/camsim_settings.h"
#include "platform/devices/sim/datacache.h"
#include "platform/devices/sim/disk.h"
#include "platform/devices/sim/in_force.h"
#include "platform/devices/sim/sample_clock.h"
#include "platform/devices/sim/stats.h"
#include "platform/devices/sim/trace.h"

namespace camsim {
namespace {

constexpr size_t kMaxOpenFiles = 64;

enum class Device { cam0, datacache };
constexpr std::array<const char *, 2> kDevicePath = {"/dev/cam0", "/dev/datacache0"};
constexpr std::array<CamsimFault, 2> kOpenFault = {CamsimFault::open_cam0,
                                                   CamsimFault::open_datacache0};

const char *request_name(unsigned long request) {
  switch (request) {
    case kGetConfig:
      return "CAM_GET_SENSOR_CONFIG";
    case kSetConfig:
      return "CAM_SET_SENSOR_CONFIG";
    case kSubscribe:
      return "DC_SUBSCRIBE";
    case kUnsubscribe:
      return "DC_UNSUBSCRIBE";
    case kRead:
      return "DC_READ";
    default:
      return "unknown";
  }
}

struct OpenFile {
  int fd;
  Device dev;
};

// One run of the simulated camera, from its first request after a reset.
struct Camera {
  explicit Camera(CamsimSettings read)
      : settings(std::move(read)), word(settings.config_word), trace(settings.trace_path) {}
  Camera(const Camera &) = delete;
  Camera &operator=(const Camera &) = delete;

  CamsimSettings settings;
  SampleClock clock{settings.clock_start_ns};
  uint32_t word;  // the sensor configuration word the control device holds
  Trace trace;
  DataCache datacache{settings, clock, word};
  std::vector<OpenFile> files;
  int next_fd = 1000;
};

// The daemon's exit handler and a still-running sender thread may use the
// devices after static destructors have started, so nothing here has one.
std::mutex sim_mutex;
static_assert(std::is_trivially_destructible_v<std::mutex>);

std::optional<Camera> &camera_slot() {
  static auto *slot = new std::optional<Camera>();
  return *slot;
}

// Reads held by the read-hang fault wait here, with sim_mutex released, so
// that the rest of the camera (the exit path above all) goes on. Only
// camsim_reset wakes them, ending each with EINTR.
std::condition_variable &hung_reads() {
  static auto *waiting = new std::condition_variable();
  return *waiting;
}
uint64_t sim_generation = 0;  // counts resets

void write_camera_stats(const Camera &c) {
  write_stats(c.settings.stats_path, c.clock, c.datacache.stats());
}

void write_stats_at_exit() {
  std::lock_guard lock(sim_mutex);
  if (camera_slot()) write_camera_stats(*camera_slot());
}

// The camera, made from the CAMSIM_* settings on the first request after a reset.
Camera &camera() {
  std::optional<Camera> &slot = camera_slot();
  if (slot) return *slot;
  slot.emplace(camsim_read_settings());
  settings_in_force(slot->settings);
  static bool exit_hook_registered = false;
  if (!exit_hook_registered) {
    atexit(write_stats_at_exit);
    exit_hook_registered = true;
  }
  return *slot;
}

OpenFile *find_file(Camera &c, int fd) {
  for (auto &f : c.files) {
    if (f.fd == fd) return &f;
  }
  return nullptr;
}

int finish(const Outcome &r) {
  if (r.ret < 0) errno = r.err;
  return r.ret;
}

}  // namespace
}  // namespace camsim

using namespace camsim;

int dev_open(const char *path, int flags) {
  std::lock_guard lock(sim_mutex);
  Camera &c = camera();
  std::string_view p = path != nullptr ? path : "";
  Outcome r{-1, ENOENT};
  for (size_t d = 0; d < kDevicePath.size(); ++d) {
    if (p != kDevicePath[d]) continue;
    if (c.settings.fails(kOpenFault[d])) {
      r = {-1, ENODEV};
    } else if (c.files.size() >= kMaxOpenFiles) {
      r = {-1, EMFILE};
    } else {
      c.files.push_back({c.next_fd++, static_cast<Device>(d)});
      r = {c.files.back().fd, 0};
    }
  }
  JsonWriter line(c.trace.on());
  line.begin_object().string("dev", p).string("req", "open").integer("flags", flags);
  c.trace.write(add_result(line, r));
  return finish(r);
}

int dev_close(int fd) {
  std::lock_guard lock(sim_mutex);
  Camera &c = camera();
  const int64_t now = c.clock.now_ns();
  c.datacache.advance(now);
  OpenFile *file = find_file(c, fd);
  Outcome r{-1, EBADF};
  const char *dev = "unknown";
  if (file != nullptr) {
    dev = kDevicePath[static_cast<size_t>(file->dev)];
    if (file->dev == Device::datacache) c.datacache.close(fd, now);
    c.files.erase(c.files.begin() + (file - c.files.data()));
    r = {0, 0};
  }
  JsonWriter line(c.trace.on());
  line.begin_object().string("dev", dev).string("req", "close").integer("fd", fd);
  c.trace.write(add_result(line, r));
  return finish(r);
}

int dev_ioctl(int fd, unsigned long request, void *arg) {
  std::unique_lock lock(sim_mutex);
  Camera &c = camera();
  const int64_t now = c.clock.now_ns();
  c.datacache.advance(now);
  const OpenFile *file = find_file(c, fd);
  JsonWriter line(c.trace.on());
  line.begin_object()
      .string("dev", file != nullptr ? kDevicePath[static_cast<size_t>(file->dev)] : "unknown")
      .string("req", request_name(request))
      .integer("code", static_cast<int64_t>(request))
      .integer("fd", fd);
  bool traced = true;
  Outcome r{-1, EBADF};
  const bool datacache = file != nullptr && file->dev == Device::datacache;
  if (datacache && request == kRead && c.settings.fails(CamsimFault::read_hang)) {
    if (arg != nullptr) {
      line.integer("subscription_id", static_cast<ReadRecord *>(arg)->subscription_id);
    }
    c.trace.write(line.integer("blocked", 1));
    const uint64_t generation = sim_generation;
    hung_reads().wait(lock, [generation] { return sim_generation != generation; });
    return finish({-1, EINTR});
  }
  if (file != nullptr && file->dev == Device::cam0) {
    const uint32_t before = c.word;
    r = cam0_request(request, arg, c.settings, &c.word, &line);
    if (c.word != before) c.datacache.follow_word(now);
  } else if (datacache) {
    r = c.datacache.request(fd, request, arg, now, &line, &traced);
  }
  if (traced) c.trace.write(add_result(line, r));
  if (datacache && request == kUnsubscribe) write_camera_stats(c);
  return finish(r);
}

void camsim_reset() {
  std::lock_guard lock(sim_mutex);
  camera_slot().reset();
  forget_settings_in_force();
  disk_reset();
  ++sim_generation;
  hung_reads().notify_all();
}

uint32_t camsim_config_word() {
  std::lock_guard lock(sim_mutex);
  return camera().word;
}

void camsim_set_config_word(uint32_t word) {
  std::lock_guard lock(sim_mutex);
  Camera &c = camera();
  const int64_t now = c.clock.now_ns();
  c.datacache.advance(now);
  c.word = word;
  c.datacache.follow_word(now);
}

void camsim_set_faults(const char *list) {
  std::lock_guard lock(sim_mutex);
  Camera &c = camera();
  c.settings.faults = camsim_parse_faults(list);
  settings_in_force(c.settings);
}

void camsim_use_manual_clock() {
  std::lock_guard lock(sim_mutex);
  camera().clock.use_manual();
}

void camsim_advance_clock(int64_t ns) {
  std::lock_guard lock(sim_mutex);
  camera().clock.advance(ns);
}
