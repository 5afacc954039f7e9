#include "tools/recv/core/timeline.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double kTwoTo24 = 16777216.0;
constexpr double kNsPerSecond = 1e9;
// The float32 quotient usec / 1e6 is off by at most this much.
constexpr double kFractionSlack = 1e-7;
constexpr double kLastMicrosecond = 0.999999;

bool rounds_to(double seconds, float w) { return static_cast<float>(seconds) == w; }

}  // namespace

WireInterval compact_time_interval(float w) {
  const double wd = w;
  const double below = std::nextafter(w, -std::numeric_limits<float>::infinity());
  const double above = std::nextafter(w, std::numeric_limits<float>::infinity());
  if (std::fabs(wd) < kTwoTo24) {
    return {(wd + below) / 2 - kFractionSlack, (wd + above) / 2 + kFractionSlack};
  }
  // The sender rounds the seconds first; the fraction, below half a step, is
  // then lost. So w stands for the whole seconds that round to it, each with
  // any fraction.
  double first = std::ceil((wd + below) / 2);
  if (!rounds_to(first, w)) first += 1;
  double last = std::floor((wd + above) / 2);
  if (!rounds_to(last, w)) last -= 1;
  return {first, last + kLastMicrosecond};
}

void CompactTimeline::anchor(const MotionValues &record, int64_t arrival_ns,
                             const WireInterval &in) {
  anchored_ = true;
  index_ = 0;
  period_ = 0.0;
  have_crossing_ = false;
  disagreeing_crossings_ = 0;
  streak_lost_ = 0;
  ++anchors_;
  w_last_ = record.timestamp;
  last_interval_ = in;
  held_.push_back({record, arrival_ns, in, 0});
}

void CompactTimeline::add(const MotionValues &record, int64_t arrival_ns,
                          std::vector<TimedRecord> &out) {
  const float w = record.timestamp;
  const WireInterval in = compact_time_interval(w);
  if (anchored_) {
    // A clock that went back (a restart), or a pause the floats prove: what
    // was learnt is void.
    if (w < w_last_ || in.lo - last_interval_.hi > kPauseS) {
      release(out);
      anchored_ = false;
    }
  }
  if (!anchored_) {
    anchor(record, arrival_ns, in);
    return;
  }
  ++index_;
  const bool crossing = w != w_last_;
  if (period_ <= 0.0) {
    held_.push_back({record, arrival_ns, in, index_});
    w_last_ = w;
    last_interval_ = in;
    if (crossing) note_crossing(in, index_);
    if (period_ > 0.0 || held_.size() >= kMaxHeld) release(out);
    return;
  }

  if (!crossing && have_crossing_ && held_.size() < kMaxHeld) {
    // Placed when the float next changes, between the two changes.
    held_.push_back({record, arrival_ns, in, index_});
    w_last_ = w;
    last_interval_ = in;
    return;
  }

  // From a reference, not step by step: near 1.7e9 s each double addition of
  // the period would round the same way, a drift of 0.1 s per million records.
  auto advanced = [this](uint64_t index) {
    return ref_t_ + static_cast<double>(index - ref_index_) * period_;
  };
  if (!crossing && !held_.empty()) {
    // Too many records in one float step to wait for the next: advance them.
    for (const Held &h : held_) {
      emit(h.values, h.arrival_ns, std::clamp(advanced(h.index), h.interval.lo, h.interval.hi),
           out);
    }
    held_.clear();
  }
  double predicted = advanced(index_);
  if (crossing && have_crossing_) {
    // Records the period says fell since the last change, against those that came.
    const double expected = (in.lo - last_crossing_lo_) / period_;
    const double counted = static_cast<double>(index_ - last_crossing_index_);
    const double excess = expected - counted;
    const double uncertainty = 0.5 + std::min(1.0, (in.hi - in.lo) / period_);
    if (excess > uncertainty) {
      const auto lost = static_cast<uint64_t>(std::llround(excess));
      index_ += lost;
      inferred_lost_ += lost;
      streak_lost_ += lost;
      predicted += static_cast<double>(lost) * period_;  // index_ moved past them
    }
    // Rates change by whole dividers, an eighth or more; a few records of
    // loss over a wide float step is no rate change.
    if (std::fabs(excess) > std::max(uncertainty, kRateTolerance * counted)) {
      ++disagreeing_crossings_;
    } else {
      disagreeing_crossings_ = 0;
      streak_lost_ = 0;
    }
    if (disagreeing_crossings_ >= kRateChangeCrossings) {
      // Not losses: the period changed.
      inferred_lost_ -= streak_lost_;
      ++rate_changes_;
      release(out);
      anchored_ = false;
      anchor(record, arrival_ns, in);
      return;
    }
  }

  double t = std::clamp(predicted, in.lo, in.hi);
  if (crossing) {
    // The first record after a change fell within a period of the interval's
    // start: put it half a period in, so every change has the same phase.
    t = std::clamp(in.lo + std::min(period_, in.hi - in.lo) / 2, in.lo, in.hi);
    const double from_t = ref_t_;
    const auto from_index = static_cast<double>(ref_index_);
    const double step = (t - from_t) / (static_cast<double>(index_) - from_index);
    for (const Held &h : held_) {
      const double at = from_t + (static_cast<double>(h.index) - from_index) * step;
      emit(h.values, h.arrival_ns, std::clamp(at, h.interval.lo, h.interval.hi), out);
    }
    held_.clear();
    note_crossing(in, index_);
  }
  worst_correction_ = std::max(worst_correction_.value_or(0.0), std::fabs(t - predicted));
  if (crossing || t != predicted) {
    ref_t_ = t;
    ref_index_ = index_;
  }
  w_last_ = w;
  last_interval_ = in;
  emit(record, arrival_ns, t, out);
}

void CompactTimeline::note_crossing(const WireInterval &in, uint64_t index) {
  if (!have_crossing_) {
    have_crossing_ = true;
    first_crossing_ = in;
    first_crossing_index_ = index;
  } else if (index > first_crossing_index_) {
    period_ = (in.lo - first_crossing_.lo) / static_cast<double>(index - first_crossing_index_);
  }
  last_crossing_lo_ = in.lo;
  last_crossing_index_ = index;
}

void CompactTimeline::release(std::vector<TimedRecord> &out) {
  if (held_.empty()) return;
  double period = period_;
  const Held &front = held_.front();
  const Held &back = held_.back();
  if (period <= 0.0 && back.index > front.index && back.arrival_ns > front.arrival_ns) {
    // No period from the floats yet: the arrival times give one.
    period = static_cast<double>(back.arrival_ns - front.arrival_ns) / kNsPerSecond /
             static_cast<double>(back.index - front.index);
  }
  double base = 0.0;
  uint64_t base_index = 0;
  if (have_crossing_) {
    // The first record after a change fell within a period of its interval's start.
    const WireInterval &c = first_crossing_;
    base = c.lo + std::min(period, c.hi - c.lo) / 2;
    base_index = first_crossing_index_;
  } else {
    // No change seen: the held records, centred on their float.
    base = (front.interval.lo + front.interval.hi) / 2 -
           static_cast<double>(back.index - front.index) * period / 2;
    base_index = front.index;
  }
  for (const Held &h : held_) {
    const double offset = (static_cast<double>(h.index) - static_cast<double>(base_index)) * period;
    emit(h.values, h.arrival_ns, std::clamp(base + offset, h.interval.lo, h.interval.hi), out);
  }
  ref_t_ = t_last_;
  ref_index_ = held_.back().index;
  held_.clear();
  if (period_ <= 0.0) period_ = period;
}

void CompactTimeline::finish(std::vector<TimedRecord> &out) { release(out); }

void CompactTimeline::emit(const MotionValues &v, int64_t arrival_ns, double t,
                           std::vector<TimedRecord> &out) {
  t_last_ = t;
  TimedRecord r;
  r.values = v;
  r.t = t;
  r.arrival_ns = arrival_ns;
  out.push_back(r);
}

void SequenceCounter::remember(uint32_t seq, int64_t time_us) {
  window_[seq % kWindow] = {true, seq, time_us};
}

void SequenceCounter::restart(uint32_t seq, int64_t time_us) {
  started_ = true;
  window_.assign(kWindow, Seen{});
  next_ = seq + 1;
  newest_time_us_ = time_us;
  remember(seq, time_us);
}

void SequenceCounter::add(uint32_t seq, int32_t sec, int32_t usec) {
  const int64_t time_us = int64_t{sec} * 1000000 + usec;
  if (!started_) {
    // Joined a running stream: what came before was not ours to lose.
    restart(seq, time_us);
    return;
  }
  const uint32_t ahead = seq - next_;
  if (ahead < 0x80000000u) {
    lost_ += ahead;
    next_ = seq + 1;
    newest_time_us_ = std::max(newest_time_us_, time_us);
    remember(seq, time_us);
    return;
  }
  const uint32_t behind = next_ - 1 - seq;
  if (behind < kWindow) {
    const Seen &slot = window_[seq % kWindow];
    if (slot.valid && slot.seq == seq) {
      if (slot.time_us == time_us) {
        ++duplicated_;
        return;
      }
    } else if (time_us <= newest_time_us_) {
      ++reordered_;
      if (lost_ > 0) --lost_;
      remember(seq, time_us);
      return;
    }
  }
  // A new start counts from 0 again: the records before this one are lost.
  ++restarts_;
  lost_ += seq;
  restart(seq, time_us);
}

void StreamTimeline::add_compact(const MotionValues &record, int64_t arrival_ns,
                                 std::vector<TimedRecord> &out) {
  ++compact_records;
  compact.add(record, arrival_ns, out);
}

void StreamTimeline::add_precise(const PreciseRecord &record, int64_t arrival_ns,
                                 std::vector<TimedRecord> &out) {
  compact.finish(out);
  ++precise_records;
  sequence.add(record.seq, record.sec, record.usec);
  TimedRecord r;
  r.values = precise_record_values(record);
  r.t = precise_record_time(record);
  r.precise = true;
  r.seq = record.seq;
  r.arrival_ns = arrival_ns;
  out.push_back(r);
}
