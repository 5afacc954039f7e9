// The simulated camera: the camera control device ("/dev/cam0") holding the
// sensor configuration word, and the sensor data-cache driver
// ("/dev/datacache0") with its gyroscope and accelerometer streams.
//
// Samples are made lazily: every request first produces whatever the enabled
// streams were due to produce since the previous one, so no thread runs.
#include "platform/devices/sim/camsim.h"

#include <fcntl.h>
#include <glib.h>
#include <linux/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/devices.h"
#include "platform/devices/sim/camsim_json.h"
#include "platform/devices/sim/camsim_motion.h"
#include "platform/devices/sim/camsim_settings.h"
#include "platform/devices/sim/replay_line.h"

namespace {

// The drivers' own view of their request records.
struct ConfigRecord {
  uint32_t id;
  uint32_t value;
};
struct SubscribeRecord {
  char name[20];
  int32_t one;
  int32_t zero;
};
struct ReadRecord {
  int32_t subscription_id;
  int32_t two;
  void *data;  // 256 bytes
  uint32_t sec;
  uint32_t usec;
};

constexpr unsigned long kGetConfig = _IOR('*', 0xC3, ConfigRecord);
constexpr unsigned long kSetConfig = _IOW('*', 0xC2, ConfigRecord);
constexpr unsigned long kSubscribe = _IOR('+', 0, SubscribeRecord);
constexpr unsigned long kUnsubscribe = _IOR('+', 1, int32_t);
constexpr unsigned long kRead = _IOR('+', 3, ReadRecord);

constexpr uint32_t kConfigItem = 0x74;
constexpr int kSampleBytes = 6;  // x, y, z as little-endian 16-bit counts
constexpr size_t kMaxOpenFiles = 64;
constexpr size_t kMaxSubscriptions = 16;
constexpr int64_t kNsPerSec = 1000000000;

enum class Device { cam, datacache };
constexpr std::array<const char *, 2> kDevicePath = {"/dev/cam0", "/dev/datacache0"};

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

struct StreamInfo {
  const char *name;
  uint32_t enable_bit;
  int divider_shift;
  CamsimAxes (*motion)(int64_t t_ns);
};
constexpr std::array<StreamInfo, kCamsimStreams> kStreams = {{
    {"gyro_raw", 1u << 0, 24, camsim_gyro_at},
    {"accel_raw", 1u << 1, 27, camsim_accel_at},
}};

struct Sample {
  uint32_t sec;
  uint32_t usec;
  CamsimAxes axes;
};

class Fifo {
 public:
  // Makes room for n new samples; returns how many samples (old or new) are lost.
  uint64_t make_room(uint64_t n) {
    if (count_ + n <= kCamsimFifoDepth) return 0;
    uint64_t lost = count_ + n - kCamsimFifoDepth;
    size_t drop = lost < count_ ? lost : count_;
    head_ = (head_ + drop) % kCamsimFifoDepth;
    count_ -= drop;
    return lost;
  }
  void push(const Sample &s) {
    ring_[(head_ + count_) % kCamsimFifoDepth] = s;
    ++count_;
  }
  std::optional<Sample> pop() {
    if (count_ == 0) return std::nullopt;
    Sample s = ring_[head_];
    head_ = (head_ + 1) % kCamsimFifoDepth;
    --count_;
    return s;
  }

 private:
  std::array<Sample, kCamsimFifoDepth> ring_{};
  size_t head_ = 0;
  size_t count_ = 0;
};

struct Subscription {
  int id;
  int fd;
  size_t stream;
  Fifo fifo;
  uint64_t empty_reads = 0;  // reads that found nothing since the last traced one
};

struct Stream {
  // While active, sample k (k >= 1) falls at epoch + k * (1 + divider) / base_hz seconds.
  bool active = false;
  uint32_t divider = 0;
  int64_t epoch_ns = 0;
  uint64_t next_tick = 1;
  bool replay_loaded = false;
  std::vector<ReplaySample> replay;
  size_t replay_next = 0;
  uint64_t produced = 0;
  uint64_t delivered = 0;
  uint64_t overruns = 0;
};

struct OpenFile {
  int fd;
  Device dev;
};

struct Sim {
  bool loaded = false;
  CamsimSettings settings;
  uint32_t word = 0;
  bool manual_clock = false;
  int64_t manual_ns = 0;
  int64_t zero_monotonic_ns = 0;
  int64_t zero_realtime_ns = 0;
  std::array<Stream, kCamsimStreams> streams;
  std::vector<OpenFile> files;
  int next_fd = 1000;
  std::vector<Subscription> subs;
  int next_subscription = 1;
  int trace_fd = -1;
};

struct Outcome {
  int ret;
  int err;
};

// The daemon's exit handler and a still-running sender thread may use the
// devices after static destructors have started, so nothing here has one.
std::mutex sim_mutex;
static_assert(std::is_trivially_destructible_v<std::mutex>);

Sim &sim() {
  static Sim *s = new Sim();
  return *s;
}

// Reads held by the read-hang fault wait here, with sim_mutex released, so
// that the rest of the camera (the exit path above all) goes on. Only
// camsim_reset wakes them, ending each with EINTR.
std::condition_variable &hung_reads() {
  static auto *waiting = new std::condition_variable();
  return *waiting;
}
uint64_t sim_generation = 0;  // counts resets

int64_t clock_ns(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return int64_t{ts.tv_sec} * kNsPerSec + ts.tv_nsec;
}

int64_t now_ns(const Sim &s) {
  return s.manual_clock ? s.manual_ns : clock_ns(CLOCK_MONOTONIC) - s.zero_monotonic_ns;
}

bool replaying(const Sim &s, size_t stream) { return !s.settings.replay_path[stream].empty(); }

void write_stats(const Sim &s) {
  if (s.settings.stats_path.empty()) return;
  JsonFields streams;
  for (size_t i = 0; i < kCamsimStreams; ++i) {
    const Stream &st = s.streams[i];
    streams.raw(kStreams[i].name, JsonFields()
                                      .number("produced", static_cast<int64_t>(st.produced))
                                      .number("delivered", static_cast<int64_t>(st.delivered))
                                      .number("overruns", static_cast<int64_t>(st.overruns))
                                      .str());
  }
  std::string json = JsonFields()
                         .number("clock_zero_monotonic_ns", s.zero_monotonic_ns)
                         .number("clock_zero_realtime_ns", s.zero_realtime_ns)
                         .number("fifo_depth", kCamsimFifoDepth)
                         .raw("streams", streams.str())
                         .str() +
                     "\n";
  g_autoptr(GError) error = nullptr;
  if (!g_file_set_contents_full(s.settings.stats_path.c_str(), json.data(),
                                static_cast<gssize>(json.size()), G_FILE_SET_CONTENTS_CONSISTENT,
                                0644, &error)) {
    fprintf(stderr, "camsim: cannot write CAMSIM_STATS file: %s\n", error->message);
  }
}

void write_stats_at_exit() {
  std::lock_guard lock(sim_mutex);
  if (sim().loaded) write_stats(sim());
}

Sim &loaded_sim() {
  Sim &s = sim();
  if (s.loaded) return s;
  s.settings = camsim_read_settings();
  s.word = s.settings.config_word;
  s.zero_monotonic_ns = clock_ns(CLOCK_MONOTONIC);
  s.zero_realtime_ns = clock_ns(CLOCK_REALTIME);
  if (!s.settings.trace_path.empty()) {
    s.trace_fd =
        open(s.settings.trace_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (s.trace_fd < 0) {
      fprintf(stderr, "camsim: cannot open CAMSIM_TRACE file %s: %s\n",
              s.settings.trace_path.c_str(), strerror(errno));
    }
  }
  static bool exit_hook_registered = false;
  if (!exit_hook_registered) {
    atexit(write_stats_at_exit);
    exit_hook_registered = true;
  }
  s.loaded = true;
  return s;
}

void trace(const Sim &s, const JsonFields &line) {
  if (s.trace_fd < 0) return;
  std::string text = line.str() + "\n";
  // One write per line: O_APPEND keeps lines whole even across processes.
  if (write(s.trace_fd, text.data(), text.size()) < 0) {
    // A full disk must not turn into a device failure.
  }
}

Sample make_sample(size_t stream, int64_t t_ns) {
  return {static_cast<uint32_t>(t_ns / kNsPerSec), static_cast<uint32_t>(t_ns % kNsPerSec / 1000),
          kStreams[stream].motion(t_ns)};
}

// Stream schedules in exact integer steps: period = num / den nanoseconds,
// with num = (1 + divider) * 10^9 and den = the base rate in Hz. Split so
// that no product overflows 64 bits (den <= 10^6, num <= 8 * 10^9).
struct Schedule {
  uint64_t num;
  uint64_t den;

  // Offset of tick k from the epoch, floor(k * num / den).
  uint64_t tick_ns(uint64_t k) const { return k / den * num + k % den * num / den; }
  // The last tick at or before elapsed ns, floor(elapsed * den / num).
  uint64_t ticks_within(uint64_t elapsed) const {
    return elapsed / num * den + elapsed % num * den / num;
  }
};

Schedule schedule_of(const Sim &s, size_t stream) {
  return {(1 + uint64_t{s.streams[stream].divider}) * kNsPerSec, s.settings.base_hz[stream]};
}

// Produces every sample that the active streams were due to produce up to now.
void advance(Sim &s, int64_t now) {
  for (size_t i = 0; i < kCamsimStreams; ++i) {
    Stream &st = s.streams[i];
    if (!st.active || now <= st.epoch_ns) continue;
    const Schedule schedule = schedule_of(s, i);
    const uint64_t last = schedule.ticks_within(static_cast<uint64_t>(now - st.epoch_ns));
    if (last < st.next_tick) continue;
    const uint64_t n = last - st.next_tick + 1;
    st.produced += n;
    for (auto &sub : s.subs) {
      if (sub.stream == i) st.overruns += sub.fifo.make_room(n);
    }
    // Samples that would be dropped at once are counted but never made.
    const uint64_t first = n > kCamsimFifoDepth ? last - kCamsimFifoDepth + 1 : st.next_tick;
    for (uint64_t k = first; k <= last; ++k) {
      const Sample sample = make_sample(i, st.epoch_ns + static_cast<int64_t>(schedule.tick_ns(k)));
      for (auto &sub : s.subs) {
        if (sub.stream == i) sub.fifo.push(sample);
      }
    }
    st.next_tick = last + 1;
  }
}

// Starts, stops or re-times each stream after the word or the subscriptions changed.
void update_activity(Sim &s, int64_t now) {
  for (size_t i = 0; i < kCamsimStreams; ++i) {
    Stream &st = s.streams[i];
    bool subscribed = false;
    for (const auto &sub : s.subs) subscribed |= sub.stream == i;
    const bool want = subscribed && !replaying(s, i) && (s.word & kStreams[i].enable_bit) != 0;
    const uint32_t divider = (s.word >> kStreams[i].divider_shift) & 0x7;
    if (want && (!st.active || divider != st.divider)) {
      st.epoch_ns = now;
      st.next_tick = 1;
      st.divider = divider;
    }
    st.active = want;
  }
}

void set_word(Sim &s, uint32_t word, int64_t now) {
  advance(s, now);
  s.word = word;
  update_activity(s, now);
}

// Reads the stream's replay file once per reset; false (reported) when it is unusable.
bool load_replay(Sim &s, size_t stream) {
  Stream &st = s.streams[stream];
  if (st.replay_loaded) return true;
  const std::string &path = s.settings.replay_path[stream];
  g_autofree char *contents = nullptr;
  gsize length = 0;
  g_autoptr(GError) error = nullptr;
  if (!g_file_get_contents(path.c_str(), &contents, &length, &error)) {
    fprintf(stderr, "camsim: cannot read replay file: %s\n", error->message);
    return false;
  }
  std::vector<ReplaySample> samples;
  std::string_view rest(contents, length);
  for (size_t line_no = 1; !rest.empty(); ++line_no) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    ReplaySample sample{};
    ReplayParse parsed = parse_replay_line(line, &sample);
    if (parsed.kind == ReplayLine::malformed) {
      fprintf(stderr, "camsim: %s:%zu: malformed replay line (%s)\n", path.c_str(), line_no,
              parsed.error);
      return false;
    }
    if (parsed.kind == ReplayLine::sample) samples.push_back(sample);
  }
  st.replay = std::move(samples);
  st.replay_next = 0;
  st.replay_loaded = true;
  return true;
}

Subscription *find_subscription(Sim &s, int fd, int32_t id) {
  for (auto &sub : s.subs) {
    if (sub.id == id && sub.fd == fd) return &sub;
  }
  return nullptr;
}

std::optional<Sample> next_sample(Sim &s, Subscription &sub) {
  Stream &st = s.streams[sub.stream];
  if (!replaying(s, sub.stream)) return sub.fifo.pop();
  if ((s.word & kStreams[sub.stream].enable_bit) == 0 || st.replay_next >= st.replay.size()) {
    return std::nullopt;
  }
  const ReplaySample &r = st.replay[st.replay_next++];
  ++st.produced;
  return Sample{r.sec, r.usec, {r.x, r.y, r.z}};
}

Outcome cam_request(Sim &s, unsigned long request, void *arg, int64_t now, JsonFields *line) {
  if (request != kGetConfig && request != kSetConfig) return {-1, ENOTTY};
  if (arg == nullptr) return {-1, EFAULT};
  auto *rec = static_cast<ConfigRecord *>(arg);
  line->number("id", rec->id);
  if (request == kGetConfig) {
    if (s.settings.fails(CamsimFault::get_config)) return {-1, EIO};
    if (rec->id != kConfigItem) return {-1, EINVAL};
    rec->value = s.word;
    line->number("value", rec->value);
    return {0, 0};
  }
  line->number("value", rec->value);
  if (s.settings.fails(CamsimFault::set_config)) return {-1, EIO};
  if (rec->id != kConfigItem) return {-1, EINVAL};
  set_word(s, rec->value, now);
  return {0, 0};
}

Outcome subscribe(Sim &s, int fd, const SubscribeRecord *rec, int64_t now, JsonFields *line) {
  std::string_view name(rec->name, strnlen(rec->name, sizeof rec->name));
  line->text("name", name);
  if (rec->one != 1 || rec->zero != 0) return {-1, EINVAL};
  if (s.settings.fails(CamsimFault::subscribe)) return {-1, EIO};
  size_t stream = 0;
  while (stream < kCamsimStreams && name != kStreams[stream].name) ++stream;
  if (stream == kCamsimStreams) return {-1, EINVAL};
  if (replaying(s, stream) && !load_replay(s, stream)) return {-1, EINVAL};
  if (s.subs.size() >= kMaxSubscriptions) return {-1, ENOSPC};
  s.subs.push_back(Subscription{s.next_subscription++, fd, stream, Fifo(), 0});
  update_activity(s, now);
  return {s.subs.back().id, 0};
}

Outcome unsubscribe(Sim &s, int fd, int32_t id, int64_t now, JsonFields *line) {
  line->number("subscription_id", id);
  if (s.settings.fails(CamsimFault::unsubscribe)) return {-1, EIO};
  Subscription *sub = find_subscription(s, fd, id);
  if (sub == nullptr) return {-1, EINVAL};
  line->number("empty_reads", static_cast<int64_t>(sub->empty_reads));
  s.subs.erase(s.subs.begin() + (sub - s.subs.data()));
  update_activity(s, now);
  return {0, 0};
}

// A read answers at once: EAGAIN when no sample is pending. Such reads are
// counted on the subscription instead of traced (*traced = false).
Outcome read_sample(Sim &s, int fd, ReadRecord *rec, JsonFields *line, bool *traced) {
  line->number("subscription_id", rec->subscription_id);
  if (rec->two != 2) return {-1, EINVAL};
  if (rec->data == nullptr) return {-1, EFAULT};
  if (s.settings.fails(CamsimFault::read)) return {-1, EIO};
  Subscription *sub = find_subscription(s, fd, rec->subscription_id);
  if (sub == nullptr) return {-1, EINVAL};
  std::optional<Sample> sample = next_sample(s, *sub);
  if (!sample) {
    ++sub->empty_reads;
    *traced = false;
    return {-1, EAGAIN};
  }
  auto *data = static_cast<uint8_t *>(rec->data);
  for (size_t axis = 0; axis < sample->axes.size(); ++axis) {
    const auto v = static_cast<uint16_t>(sample->axes[axis]);
    data[2 * axis] = static_cast<uint8_t>(v & 0xFF);
    data[2 * axis + 1] = static_cast<uint8_t>(v >> 8);
  }
  rec->sec = sample->sec;
  rec->usec = sample->usec;
  ++s.streams[sub->stream].delivered;
  line->number("sec", rec->sec)
      .number("usec", rec->usec)
      .number("x", sample->axes[0])
      .number("y", sample->axes[1])
      .number("z", sample->axes[2])
      .number("empty_reads", static_cast<int64_t>(sub->empty_reads));
  sub->empty_reads = 0;
  return {kSampleBytes, 0};
}

Outcome datacache_request(Sim &s, int fd, unsigned long request, void *arg, int64_t now,
                          JsonFields *line, bool *traced) {
  if (request != kSubscribe && request != kUnsubscribe && request != kRead) return {-1, ENOTTY};
  if (arg == nullptr) return {-1, EFAULT};
  if (request == kSubscribe)
    return subscribe(s, fd, static_cast<SubscribeRecord *>(arg), now, line);
  if (request == kUnsubscribe) return unsubscribe(s, fd, *static_cast<int32_t *>(arg), now, line);
  return read_sample(s, fd, static_cast<ReadRecord *>(arg), line, traced);
}

OpenFile *find_file(Sim &s, int fd) {
  for (auto &f : s.files) {
    if (f.fd == fd) return &f;
  }
  return nullptr;
}

int finish(const Outcome &r) {
  if (r.ret < 0) errno = r.err;
  return r.ret;
}

JsonFields &add_result(JsonFields &line, const Outcome &r) {
  line.number("ret", r.ret);
  if (r.ret < 0) line.number("errno", r.err);
  return line;
}

}  // namespace

int dev_open(const char *path, int flags) {
  std::lock_guard lock(sim_mutex);
  Sim &s = loaded_sim();
  std::string_view p = path != nullptr ? path : "";
  Outcome r{-1, ENOENT};
  for (size_t d = 0; d < kDevicePath.size(); ++d) {
    if (p != kDevicePath[d]) continue;
    const auto dev = static_cast<Device>(d);
    const CamsimFault fault =
        dev == Device::cam ? CamsimFault::open_cam0 : CamsimFault::open_datacache0;
    if (s.settings.fails(fault)) {
      r = {-1, ENODEV};
    } else if (s.files.size() >= kMaxOpenFiles) {
      r = {-1, EMFILE};
    } else {
      s.files.push_back({s.next_fd++, dev});
      r = {s.files.back().fd, 0};
    }
  }
  JsonFields line(s.trace_fd >= 0);
  line.text("dev", p).text("req", "open").number("flags", flags);
  trace(s, add_result(line, r));
  return finish(r);
}

int dev_close(int fd) {
  std::lock_guard lock(sim_mutex);
  Sim &s = loaded_sim();
  const int64_t now = now_ns(s);
  advance(s, now);
  OpenFile *file = find_file(s, fd);
  Outcome r{-1, EBADF};
  const char *dev = "unknown";
  if (file != nullptr) {
    dev = kDevicePath[static_cast<size_t>(file->dev)];
    if (file->dev == Device::datacache) {
      std::erase_if(s.subs, [fd](const Subscription &sub) { return sub.fd == fd; });
      update_activity(s, now);
    }
    s.files.erase(s.files.begin() + (file - s.files.data()));
    r = {0, 0};
  }
  JsonFields line(s.trace_fd >= 0);
  line.text("dev", dev).text("req", "close").number("fd", fd);
  trace(s, add_result(line, r));
  return finish(r);
}

int dev_ioctl(int fd, unsigned long request, void *arg) {
  std::unique_lock lock(sim_mutex);
  Sim &s = loaded_sim();
  const int64_t now = now_ns(s);
  advance(s, now);
  const OpenFile *file = find_file(s, fd);
  JsonFields line(s.trace_fd >= 0);
  line.text("dev", file != nullptr ? kDevicePath[static_cast<size_t>(file->dev)] : "unknown")
      .text("req", request_name(request))
      .number("code", static_cast<int64_t>(request))
      .number("fd", fd);
  bool traced = true;
  Outcome r{-1, EBADF};
  if (file != nullptr && file->dev == Device::datacache && request == kRead &&
      s.settings.fails(CamsimFault::read_hang)) {
    if (arg != nullptr) {
      line.number("subscription_id", static_cast<ReadRecord *>(arg)->subscription_id);
    }
    trace(s, line.number("blocked", 1));
    const uint64_t generation = sim_generation;
    hung_reads().wait(lock, [generation] { return sim_generation != generation; });
    return finish({-1, EINTR});
  }
  if (file != nullptr && file->dev == Device::cam) {
    r = cam_request(s, request, arg, now, &line);
  } else if (file != nullptr) {
    r = datacache_request(s, fd, request, arg, now, &line, &traced);
  }
  if (traced) trace(s, add_result(line, r));
  if (file != nullptr && file->dev == Device::datacache && request == kUnsubscribe) write_stats(s);
  return finish(r);
}

void camsim_reset() {
  std::lock_guard lock(sim_mutex);
  Sim &s = sim();
  if (s.trace_fd >= 0) close(s.trace_fd);
  s = Sim();
  ++sim_generation;
  hung_reads().notify_all();
}

uint32_t camsim_config_word() {
  std::lock_guard lock(sim_mutex);
  return loaded_sim().word;
}

void camsim_set_config_word(uint32_t word) {
  std::lock_guard lock(sim_mutex);
  Sim &s = loaded_sim();
  set_word(s, word, now_ns(s));
}

void camsim_set_faults(const char *list) {
  std::lock_guard lock(sim_mutex);
  loaded_sim().settings.faults = camsim_parse_faults(list);
}

void camsim_use_manual_clock() {
  std::lock_guard lock(sim_mutex);
  Sim &s = loaded_sim();
  s.zero_monotonic_ns = clock_ns(CLOCK_MONOTONIC);
  s.zero_realtime_ns = clock_ns(CLOCK_REALTIME);
  s.manual_ns = 0;
  s.manual_clock = true;
}

void camsim_advance_clock(int64_t ns) {
  std::lock_guard lock(sim_mutex);
  Sim &s = loaded_sim();
  if (s.manual_clock) s.manual_ns += ns;
}
