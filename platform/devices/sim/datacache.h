// The sensor data-cache driver "/dev/datacache0": the gyroscope and
// accelerometer streams, each subscription's bounded FIFO, the streams'
// schedules and the replay files.
//
// Samples are made lazily: every request first produces whatever the enabled
// streams were due to produce since the previous one (advance), so no thread
// runs.
#pragma once

#include <linux/ioctl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/devices/sim/camsim.h"
#include "common/json.h"
#include "platform/devices/sim/camsim_motion.h"
#include "platform/devices/sim/camsim_settings.h"
#include "platform/devices/sim/outcome.h"
#include "platform/devices/sim/replay_line.h"
#include "platform/devices/sim/sample_clock.h"
#include "platform/devices/sim/stats.h"

namespace camsim {

// The driver's own view of its request records.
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

constexpr unsigned long kSubscribe = _IOR('+', 0, SubscribeRecord);
constexpr unsigned long kUnsubscribe = _IOR('+', 1, int32_t);
constexpr unsigned long kRead = _IOR('+', 3, ReadRecord);

struct Sample {
  SampleStamp stamp;
  CamsimAxes axes;
};

class Fifo {
 public:
  // Makes room for n new samples; returns how many samples (old or new) are lost.
  uint64_t make_room(uint64_t n);
  void push(const Sample &s);
  std::optional<Sample> pop();

 private:
  std::array<Sample, kCamsimFifoDepth> ring_{};
  size_t head_ = 0;
  size_t count_ = 0;
};

class DataCache {
 public:
  // The settings, the clock and the configuration word (the control
  // device's) are the camera's, and outlive the model.
  DataCache(const CamsimSettings &settings, const SampleClock &clock, const uint32_t &word)
      : settings_(settings), clock_(clock), word_(word) {}
  DataCache(const DataCache &) = delete;
  DataCache &operator=(const DataCache &) = delete;

  // Produces every sample that the active streams were due to produce up to now.
  void advance(int64_t now);
  // Starts, stops or re-times the streams after the word changed.
  void follow_word(int64_t now);
  // A request on descriptor fd. Reads that find nothing are counted on their
  // subscription instead of traced (*traced = false).
  Outcome request(int fd, unsigned long request, void *arg, int64_t now, JsonWriter *line,
                  bool *traced);
  // The descriptor was closed: its subscriptions end.
  void close(int fd, int64_t now);

  std::array<StreamStats, kCamsimStreams> stats() const;

 private:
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

  bool replaying(size_t stream) const;
  void update_activity(int64_t now);
  bool load_replay(size_t stream);
  Subscription *find_subscription(int fd, int32_t id);
  std::optional<Sample> next_sample(Subscription &sub);
  Outcome subscribe(int fd, const SubscribeRecord *rec, int64_t now, JsonWriter *line);
  Outcome unsubscribe(int fd, int32_t id, int64_t now, JsonWriter *line);
  Outcome read_sample(int fd, ReadRecord *rec, JsonWriter *line, bool *traced);

  const CamsimSettings &settings_;
  const SampleClock &clock_;
  const uint32_t &word_;
  std::array<Stream, kCamsimStreams> streams_;
  std::vector<Subscription> subs_;
  int next_subscription_ = 1;
};

}  // namespace camsim
