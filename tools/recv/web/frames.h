// The stream as the live page gets it: one frame per refresh with the samples
// taken since the previous one, and the rule that decides, per page, whether
// the next frame goes out or is dropped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "records/motion_record.h"
#include "tools/recv/core/datagram.h"
#include "tools/recv/core/timeline.h"

// Samples kept per sensor between two frames (half a second at 8 kHz); when
// the main loop falls behind further, the oldest give way and are counted.
constexpr size_t kFrameSamplesMax = 4096;
constexpr size_t kFrameHeaderSize = 24;
constexpr size_t kFrameSampleSize = 16;

class FrameBuilder {
 public:
  FrameBuilder();

  // Takes the record at its best time.
  void add(const TimedRecord &record);
  size_t pending() const;
  // The frame of every sample added since the last take, which it then forgets.
  // Little-endian: u32 sequence, u32 gyro count, u32 accel count, u32 samples
  // overwritten so far, f64 base (the earliest time in the frame, seconds);
  // then the gyroscope samples, then the accelerometer samples, each f32
  // t - base, x, y, z. The offsets keep microseconds on a clock of any age.
  // With arrivals, it is also given each taken sample's arrival time, in the
  // frame's order (its capacity is kept, so that no take allocates there).
  std::vector<uint8_t> take(uint32_t sequence, std::vector<int64_t> *arrivals = nullptr);

 private:
  struct Ring {
    std::vector<double> times;  // kFrameSamplesMax
    std::vector<float> values;  // kFrameSamplesMax * 3
    std::vector<int64_t> arrivals;  // kFrameSamplesMax, ns
    size_t start = 0;
    size_t size = 0;
  };
  std::array<Ring, kSensorCount> rings_;
  uint32_t overwritten_ = 0;
};

struct FlowLimits {
  // Frames a page may hold unacknowledged: a page whose script stalls stops
  // acknowledging and so stops being sent to.
  size_t max_in_flight = 8;
};

// One page's share of the stream. Frames carry a rising sequence number and
// the page acknowledges each one it has taken in.
class FrameFlow {
 public:
  explicit FrameFlow(FlowLimits limits = {}) : limits_(limits) {}

  // Whether the frame goes out to this page; counts it as sent or dropped.
  // socket_full: the page's connection takes no more now (it stopped reading).
  bool offer(uint32_t sequence, bool socket_full);
  // The page has taken in every frame up to sequence.
  void acknowledge(uint32_t sequence);
  uint64_t sent() const { return sent_; }
  uint64_t dropped() const { return dropped_; }
  size_t in_flight() const { return in_flight_.size(); }

 private:
  FlowLimits limits_;
  std::deque<uint32_t> in_flight_;
  uint64_t sent_ = 0;
  uint64_t dropped_ = 0;
};

// How long samples waited, from their arrival to their frame leaving for the
// pages: counted in steps of kStepNs up to kSteps * kStepNs (one second),
// longer waits apart. The steps are allocated once; add() never allocates.
class LatencyHistogram {
 public:
  static constexpr int64_t kStepNs = 10000;
  static constexpr size_t kSteps = 100000;

  LatencyHistogram();
  void add(int64_t ns);  // a negative wait counts as none
  uint64_t count() const { return count_; }
  uint64_t over() const { return over_; }  // waits beyond the last step
  int64_t max_ns() const { return max_ns_; }
  // The wait that p percent of the samples did not exceed, to the step above
  // (and never above the longest wait seen); none while nothing was added.
  std::optional<int64_t> percentile_ns(double p) const;

 private:
  std::vector<uint64_t> steps_;
  uint64_t count_ = 0;
  uint64_t over_ = 0;
  int64_t max_ns_ = 0;
};
