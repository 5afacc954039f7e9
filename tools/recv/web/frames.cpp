/*
 * Packs samples into binary frames, limits the frames each page has outstanding, and measures
 * waits. FrameBuilder keeps one ring per sensor, which add fills and take empties into a single
 * frame. FrameFlow then decides page by page whether that frame goes out, and acknowledgements
 * make room for more. LatencyHistogram turns waits into percentiles without keeping the single
 * values.
 */
#include "tools/recv/web/frames.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

void put_u32(std::vector<uint8_t> &out, size_t at, uint32_t value) {
  // Shifting fixes the byte order whatever the host's: 0x01020304 is written as 04 03 02 01. The
  // caller has already sized out.
  for (size_t i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

void put_f32(std::vector<uint8_t> &out, size_t at, float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  put_u32(out, at, bits);
}

void put_f64(std::vector<uint8_t> &out, size_t at, double value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  for (size_t i = 0; i < 8; ++i) out[at + i] = static_cast<uint8_t>(bits >> (8 * i));
}

}  // namespace

FrameBuilder::FrameBuilder() {
  // Sized once at full length, so add can write by index and never allocates.
  for (Ring &ring : rings_) {
    ring.times.assign(kFrameSamplesMax, 0.0);
    ring.values.assign(kFrameSamplesMax * 3, 0.0f);
    ring.arrivals.assign(kFrameSamplesMax, 0);
  }
}

void FrameBuilder::add(const TimedRecord &record) {
  Ring &ring = rings_[sensor_index(sensor_of(record.values))];
  size_t slot = 0;
  if (ring.size == kFrameSamplesMax) {
    // In a full ring the oldest sample's slot is reused and start moves to the next oldest,
    // wrapping from 4095 to 0.
    slot = ring.start;
    ring.start = (ring.start + 1) % kFrameSamplesMax;
    ++overwritten_;
  } else {
    slot = (ring.start + ring.size) % kFrameSamplesMax;
    ++ring.size;
  }
  ring.times[slot] = record.t;
  ring.arrivals[slot] = record.arrival_ns;
  float *v = &ring.values[slot * 3];
  v[0] = record.values.x;
  v[1] = record.values.y;
  v[2] = record.values.z;
}

size_t FrameBuilder::pending() const {
  size_t total = 0;
  for (const Ring &ring : rings_) total += ring.size;
  return total;
}

std::vector<uint8_t> FrameBuilder::take(uint32_t sequence, std::vector<int64_t> *arrivals) {
  if (arrivals != nullptr) arrivals->clear();
  // Sized before the rings are emptied: 100 samples make 24 + 100 * 16 = 1624 bytes.
  std::vector<uint8_t> out(kFrameHeaderSize + pending() * kFrameSampleSize);
  put_u32(out, 0, sequence);
  put_u32(out, 4, static_cast<uint32_t>(rings_[0].size));
  put_u32(out, 8, static_cast<uint32_t>(rings_[1].size));
  // A running total that take does not reset, unlike the rings.
  put_u32(out, 12, overwritten_);
  double base = 0.0;
  bool have_base = false;
  for (const Ring &ring : rings_) {
    for (size_t k = 0; k < ring.size; ++k) {
      const double t = ring.times[(ring.start + k) % kFrameSamplesMax];
      // Every sample is compared, since neither the order of arrival nor that of the rings
      // promises rising times. An empty frame has base 0.
      if (!have_base || t < base) base = t;
      have_base = true;
    }
  }
  put_f64(out, 16, base);
  size_t at = kFrameHeaderSize;
  for (Ring &ring : rings_) {
    for (size_t k = 0; k < ring.size; ++k, at += kFrameSampleSize) {
      const size_t slot = (ring.start + k) % kFrameSamplesMax;
      if (arrivals != nullptr) arrivals->push_back(ring.arrivals[slot]);
      // Subtracted as double, then narrowed: near 100000 s a float alone moves in steps of about 8
      // ms.
      put_f32(out, at, static_cast<float>(ring.times[slot] - base));
      for (size_t axis = 0; axis < 3; ++axis) put_f32(out, at + 4 + 4 * axis, ring.values[slot * 3 + axis]);
    }
    ring.start = 0;
    ring.size = 0;
  }
  return out;
}

bool FrameFlow::offer(uint32_t sequence, bool socket_full) {
  // With the default limit of 8, a ninth unacknowledged frame is dropped. A dropped frame is not
  // queued, so no acknowledgement is awaited for it.
  if (socket_full || in_flight_.size() >= limits_.max_in_flight) {
    ++dropped_;
    return false;
  }
  in_flight_.push_back(sequence);
  ++sent_;
  return true;
}

void FrameFlow::acknowledge(uint32_t sequence) {
  // Sequence numbers wrap after 2^32 frames (about seven years at 20 a second).
  while (!in_flight_.empty() && static_cast<int32_t>(sequence - in_flight_.front()) >= 0) {
    // The signed difference survives the wrap: acknowledging 1 with 0xFFFFFFFF in front gives 2
    // and removes it. A late, older number gives a negative difference and removes nothing.
    in_flight_.pop_front();
  }
}

LatencyHistogram::LatencyHistogram() : steps_(kSteps, 0) {}

void LatencyHistogram::add(int64_t ns) {
  ns = std::max<int64_t>(ns, 0);
  ++count_;
  max_ns_ = std::max(max_ns_, ns);
  // A wait of exactly k steps belongs to step k - 1, whose upper edge it is.
  const int64_t step = ns == 0 ? 0 : (ns - 1) / kStepNs;
  // With steps of 10000 ns, a wait of 10000 falls in step 0 and one of 10001 in step 1.
  if (step >= static_cast<int64_t>(kSteps)) {
    ++over_;
  } else {
    ++steps_[static_cast<size_t>(step)];
  }
}

std::optional<int64_t> LatencyHistogram::percentile_ns(double p) const {
  if (count_ == 0) return std::nullopt;
  // The rank of the sample sought, 1-based: the smallest with p percent at or below it.
  const double wanted = std::ceil(std::clamp(p, 0.0, 100.0) / 100.0 * static_cast<double>(count_));
  // The median of 5 samples has rank 3 (2.5 rounded up). For p = 0 the rank is raised to 1, the
  // shortest wait's step.
  const uint64_t rank = std::max<uint64_t>(1, static_cast<uint64_t>(wanted));
  uint64_t seen = 0;
  for (size_t i = 0; i < kSteps; ++i) {
    seen += steps_[i];
    // Capped by the longest wait: if all waits were 12000 ns, the step's edge is 20000 but 12000
    // is returned.
    if (seen >= rank) return std::min(static_cast<int64_t>(i + 1) * kStepNs, max_ns_);
  }
  return max_ns_;  // among the waits beyond the last step
}
