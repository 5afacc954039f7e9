/*
 * Packs samples into little-endian binary frames and limits how many frames may be unacknowledged.
 * FrameBuilder keeps one ring per sensor, and take() copies both into one buffer and empties them.
 * FrameFlow separately holds the sequence numbers of the frames it let through until acknowledge()
 * retires them.
 */
#include "tools/recv_frames.h"

#include <cstring>

namespace {

void put_u32(std::vector<uint8_t> &out, size_t at, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

void put_f32(std::vector<uint8_t> &out, size_t at, float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  put_u32(out, at, bits);
}

}  // namespace

FrameBuilder::FrameBuilder() {
  for (Ring &ring : rings_) ring.values.assign(kFrameSamplesMax * 4, 0.0f);
}

void FrameBuilder::add(const MotionValues &record) {
  Ring &ring = rings_[sensor_index(sensor_of(record))];
  size_t slot = 0;
  // A full ring gives up its oldest sample: the new one takes the slot at start, and start moves
  // on, so reading from start still goes from old to new.
  if (ring.size == kFrameSamplesMax) {
    slot = ring.start;
    ring.start = (ring.start + 1) % kFrameSamplesMax;
    ++overwritten_;
  } else {
    slot = (ring.start + ring.size) % kFrameSamplesMax;
    ++ring.size;
  }
  float *v = &ring.values[slot * 4];
  v[0] = record.timestamp;
  v[1] = record.x;
  v[2] = record.y;
  v[3] = record.z;
}

size_t FrameBuilder::pending() const {
  size_t total = 0;
  for (const Ring &ring : rings_) total += ring.size;
  return total;
}

std::vector<uint8_t> FrameBuilder::take(uint32_t sequence) {
  std::vector<uint8_t> out(kFrameHeaderSize + pending() * kFrameSampleSize);
  put_u32(out, 0, sequence);
  put_u32(out, 4, static_cast<uint32_t>(rings_[0].size));
  put_u32(out, 8, static_cast<uint32_t>(rings_[1].size));
  // Not reset by take(), so this counts over all frames so far.
  put_u32(out, 12, overwritten_);
  size_t at = kFrameHeaderSize;
  for (Ring &ring : rings_) {
    for (size_t k = 0; k < ring.size; ++k) {
      const float *v = &ring.values[((ring.start + k) % kFrameSamplesMax) * 4];
      for (size_t axis = 0; axis < 4; ++axis, at += 4) put_f32(out, at, v[axis]);
    }
    ring.start = 0;
    ring.size = 0;
  }
  return out;
}

bool FrameFlow::offer(uint32_t sequence, bool socket_full) {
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
    in_flight_.pop_front();
  }
}
