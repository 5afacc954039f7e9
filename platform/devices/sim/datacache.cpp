/*
 * Makes sensor samples up to a time the caller passes in and hands them out on request. advance
 * fills the FIFOs under the current schedules; update_activity then starts, stops or re-times
 * streams, so advance must run first with the same time, or samples due under the old schedule are
 * lost. Reads pop the subscription's own FIFO, except on a stream with a replay file, where no
 * schedule runs and all subscriptions draw from one shared position. Nothing here locks: the
 * callers in camsim.cpp hold the simulator's mutex.
 */
#include "platform/devices/sim/datacache.h"

#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace camsim {
namespace {

constexpr int kSampleBytes = 6;  // x, y, z as little-endian 16-bit counts
constexpr size_t kMaxSubscriptions = 16;

// One row per stream, in the order of base_hz and replay_path. divider_shift is the low bit of a
// three-bit field in the configuration word: bits 24 to 26 for the gyroscope, 27 to 29 for the
// accelerometer.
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
    // At 8000 Hz with divider 0, 300000 ns gives 300000 * 8000 / 10^9 = 2.4, so tick 2, which fell
    // at 250000 ns.
    return elapsed / num * den + elapsed % num * den / num;
  }
};

}  // namespace

// Drops the oldest samples first. With 500 held and n = 20, 8 are lost, all old. With 500 held and
// n = 600, 588 are lost: the 500 old ones, and 88 new ones that the caller must leave out, pushing
// just the last 512.
uint64_t Fifo::make_room(uint64_t n) {
  if (count_ + n <= kCamsimFifoDepth) return 0;
  uint64_t lost = count_ + n - kCamsimFifoDepth;
  size_t drop = lost < count_ ? lost : count_;
  head_ = (head_ + drop) % kCamsimFifoDepth;
  count_ -= drop;
  return lost;
}

// Needs space left by make_room: on a full ring the write would land on the oldest sample and
// count_ would pass the depth.
void Fifo::push(const Sample &s) {
  ring_[(head_ + count_) % kCamsimFifoDepth] = s;
  ++count_;
}

std::optional<Sample> Fifo::pop() {
  if (count_ == 0) return std::nullopt;
  Sample s = ring_[head_];
  head_ = (head_ + 1) % kCamsimFifoDepth;
  --count_;
  return s;
}

bool DataCache::replaying(size_t stream) const { return !settings_.replay_path[stream].empty(); }

void DataCache::advance(int64_t now) {
  for (size_t i = 0; i < kCamsimStreams; ++i) {
    Stream &st = streams_[i];
    // Replayed streams are never active, so they are skipped here. The time test also keeps the
    // unsigned cast below from wrapping.
    if (!st.active || now <= st.epoch_ns) continue;
    const Schedule schedule{(1 + uint64_t{st.divider}) * kNsPerSec, settings_.base_hz[i]};
    const uint64_t last = schedule.ticks_within(static_cast<uint64_t>(now - st.epoch_ns));
    if (last < st.next_tick) continue;
    const uint64_t n = last - st.next_tick + 1;
    st.produced += n;
    for (auto &sub : subs_) {
      // Each subscription adds its own losses, so one sample dropped from two FIFOs counts as two
      // overruns but was produced once.
      if (sub.stream == i) st.overruns += sub.fifo.make_room(n);
    }
    // Samples that would be dropped at once are counted but never made.
    const uint64_t first = n > kCamsimFifoDepth ? last - kCamsimFifoDepth + 1 : st.next_tick;
    for (uint64_t k = first; k <= last; ++k) {
      // Worked out from the epoch, not from the previous tick, so rounding does not add up; stamp
      // and motion both use this due time, however late the sample is made.
      const int64_t t_ns = st.epoch_ns + static_cast<int64_t>(schedule.tick_ns(k));
      const Sample sample{clock_.stamp(t_ns), kStreams[i].motion(t_ns)};
      for (auto &sub : subs_) {
        if (sub.stream == i) sub.fifo.push(sample);
      }
    }
    st.next_tick = last + 1;
  }
}

void DataCache::follow_word(int64_t now) { update_activity(now); }

// Starts, stops or re-times each stream after the word or the subscriptions changed.
void DataCache::update_activity(int64_t now) {
  for (size_t i = 0; i < kCamsimStreams; ++i) {
    Stream &st = streams_[i];
    bool subscribed = false;
    for (const auto &sub : subs_) subscribed |= sub.stream == i;
    const bool want = subscribed && !replaying(i) && (word_ & kStreams[i].enable_bit) != 0;
    // A field value of 3 divides the rate by 4: 8000 Hz becomes 2000 Hz.
    const uint32_t divider = (word_ >> kStreams[i].divider_shift) & 0x7;
    // A stream already running at this divider keeps its epoch, so a second subscriber does not
    // shift the ticks of the first. After a restart, tick 1 falls one full period after now.
    if (want && (!st.active || divider != st.divider)) {
      st.epoch_ns = now;
      st.next_tick = 1;
      st.divider = divider;
    }
    // Stopping leaves samples already queued in the FIFOs, where they can still be read.
    st.active = want;
  }
}

// Reads the stream's replay file once per reset; false (reported) when it is unusable.
bool DataCache::load_replay(size_t stream) {
  Stream &st = streams_[stream];
  // Subscribing again goes on from the current replay position instead of rewinding. A load that
  // failed is tried again by the next subscribe.
  if (st.replay_loaded) return true;
  const std::string &path = settings_.replay_path[stream];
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
  // Reached only when no line was malformed, so the stream never holds part of a file.
  st.replay = std::move(samples);
  st.replay_next = 0;
  st.replay_loaded = true;
  return true;
}

// Both must match, so a subscription answers only on the descriptor that made it. The pointer goes
// into subs_ and holds only until an entry is added or removed.
DataCache::Subscription *DataCache::find_subscription(int fd, int32_t id) {
  for (auto &sub : subs_) {
    if (sub.id == id && sub.fd == fd) return &sub;
  }
  return nullptr;
}

std::optional<Sample> DataCache::next_sample(Subscription &sub) {
  Stream &st = streams_[sub.stream];
  if (!replaying(sub.stream)) return sub.fifo.pop();
  // Replay ignores the clock: each read takes the next sample at once. Clearing the enable bit
  // pauses it without losing the position, and the end of the file reads as no sample.
  if ((word_ & kStreams[sub.stream].enable_bit) == 0 || st.replay_next >= st.replay.size()) {
    return std::nullopt;
  }
  const ReplaySample &r = st.replay[st.replay_next++];
  ++st.produced;
  return Sample{{r.sec, r.usec}, {r.x, r.y, r.z}};
}

Outcome DataCache::subscribe(int fd, const SubscribeRecord *rec, int64_t now, JsonWriter *line) {
  // The name may fill all 20 bytes with no terminating zero, so the scan is bounded.
  std::string_view name(rec->name, strnlen(rec->name, sizeof rec->name));
  line->string("name", name);
  if (rec->one != 1 || rec->zero != 0) return {-1, EINVAL};
  if (settings_.fails(CamsimFault::subscribe)) return {-1, EIO};
  size_t stream = 0;
  while (stream < kCamsimStreams && name != kStreams[stream].name) ++stream;
  if (stream == kCamsimStreams) return {-1, EINVAL};
  if (replaying(stream) && !load_replay(stream)) return {-1, EINVAL};
  if (subs_.size() >= kMaxSubscriptions) return {-1, ENOSPC};
  subs_.push_back(Subscription{next_subscription_++, fd, stream, Fifo(), 0});
  // Must follow the push_back: a stream starts only if its subscription is already in subs_.
  update_activity(now);
  return {subs_.back().id, 0};
}

Outcome DataCache::unsubscribe(int fd, int32_t id, int64_t now, JsonWriter *line) {
  line->integer("subscription_id", id);
  if (settings_.fails(CamsimFault::unsubscribe)) return {-1, EIO};
  Subscription *sub = find_subscription(fd, id);
  if (sub == nullptr) return {-1, EINVAL};
  line->integer("empty_reads", static_cast<int64_t>(sub->empty_reads));
  subs_.erase(subs_.begin() + (sub - subs_.data()));
  // Must follow the erase, so that the stream stops when its last subscriber has gone.
  update_activity(now);
  return {0, 0};
}

// A read answers at once: EAGAIN when no sample is pending.
Outcome DataCache::read_sample(int fd, ReadRecord *rec, JsonWriter *line, bool *traced) {
  line->integer("subscription_id", rec->subscription_id);
  if (rec->two != 2) return {-1, EINVAL};
  if (rec->data == nullptr) return {-1, EFAULT};
  if (settings_.fails(CamsimFault::read)) return {-1, EIO};
  Subscription *sub = find_subscription(fd, rec->subscription_id);
  if (sub == nullptr) return {-1, EINVAL};
  std::optional<Sample> sample = next_sample(*sub);
  if (!sample) {
    // Reported as empty_reads by the next successful read or the unsubscribe.
    ++sub->empty_reads;
    *traced = false;
    return {-1, EAGAIN};
  }
  auto *data = static_cast<uint8_t *>(rec->data);
  for (size_t axis = 0; axis < sample->axes.size(); ++axis) {
    // The unsigned cast keeps the two's complement bits: -2 becomes 0xFFFE, stored as FE then FF.
    const auto v = static_cast<uint16_t>(sample->axes[axis]);
    data[2 * axis] = static_cast<uint8_t>(v & 0xFF);
    data[2 * axis + 1] = static_cast<uint8_t>(v >> 8);
  }
  rec->sec = sample->stamp.sec;
  rec->usec = sample->stamp.usec;
  ++streams_[sub->stream].delivered;
  line->integer("sec", rec->sec)
      .integer("usec", rec->usec)
      .integer("x", sample->axes[0])
      .integer("y", sample->axes[1])
      .integer("z", sample->axes[2])
      .integer("empty_reads", static_cast<int64_t>(sub->empty_reads));
  sub->empty_reads = 0;
  return {kSampleBytes, 0};
}

Outcome DataCache::request(int fd, unsigned long request, void *arg, int64_t now, JsonWriter *line,
                           bool *traced) {
  // An unknown code gets ENOTTY before arg is looked at, even when arg is null.
  if (request != kSubscribe && request != kUnsubscribe && request != kRead) return {-1, ENOTTY};
  if (arg == nullptr) return {-1, EFAULT};
  if (request == kSubscribe) return subscribe(fd, static_cast<SubscribeRecord *>(arg), now, line);
  if (request == kUnsubscribe) return unsubscribe(fd, *static_cast<int32_t *>(arg), now, line);
  return read_sample(fd, static_cast<ReadRecord *>(arg), line, traced);
}

// Subscriptions made on other descriptors stay, and keep a shared stream running on its old
// schedule.
void DataCache::close(int fd, int64_t now) {
  std::erase_if(subs_, [fd](const Subscription &sub) { return sub.fd == fd; });
  update_activity(now);
}

// The counters belong to the streams, so they outlast the subscriptions that added to them.
std::array<StreamStats, kCamsimStreams> DataCache::stats() const {
  std::array<StreamStats, kCamsimStreams> out{};
  for (size_t i = 0; i < kCamsimStreams; ++i) {
    const Stream &st = streams_[i];
    out[i] = {kStreams[i].name, st.produced, st.delivered, st.overruns};
  }
  return out;
}

}  // namespace camsim
