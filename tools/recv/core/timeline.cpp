#include "tools/recv/core/timeline.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace {

constexpr double kTwoTo24 = 16777216.0;
constexpr double kNsPerSecond = 1e9;
// The float32 quotient usec / 1e6 is off by at most this much.
constexpr double kFractionSlack = 1e-7;
constexpr double kLastMicrosecond = 0.999999;

bool rounds_to(double seconds, float w) { return static_cast<float>(seconds) == w; }

// The floats next below and above w: std::nextafter's, by the bits where w
// is finite and not zero (the bits of a float order as its magnitude does).
std::pair<float, float> neighbours(float w) {
  if (!std::isfinite(w) || w == 0.0f) {
    return {std::nextafter(w, -std::numeric_limits<float>::infinity()),
            std::nextafter(w, std::numeric_limits<float>::infinity())};
  }
  uint32_t bits = 0;
  std::memcpy(&bits, &w, sizeof bits);
  uint32_t toward_zero = bits - 1, away = bits + 1;
  float smaller = 0.0f, larger = 0.0f;
  std::memcpy(&smaller, &toward_zero, sizeof smaller);
  std::memcpy(&larger, &away, sizeof larger);
  return w > 0.0f ? std::pair{smaller, larger} : std::pair{larger, smaller};
}

}  // namespace

WireInterval compact_time_interval(float w) {
  const double wd = w;
  const auto [below_f, above_f] = neighbours(w);
  const double below = below_f;
  const double above = above_f;
  if (std::fabs(wd) < kTwoTo24) {
    return {(wd + below) / 2 - kFractionSlack, (wd + above) / 2 + kFractionSlack};
  }
  if (wd == kTwoTo24) {
    // 2^24 is also 16777215 and a fraction of a half or more, rounded up.
    return {(wd + below) / 2 - kFractionSlack, wd + 1 + kLastMicrosecond};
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

WireInterval CompactTimeline::interval_of(float w) const {
  // A float stands for many records in a row: the last one's interval again.
  uint32_t bits = 0;
  std::memcpy(&bits, &w, sizeof bits);
  if (!memo_valid_ || bits != memo_bits_) {
    memo_in_ = compact_time_interval(w);
    memo_bits_ = bits;
    memo_valid_ = true;
  }
  return memo_in_;
}

void CompactTimeline::anchor(const MotionValues &record, int64_t arrival_ns,
                             const WireInterval &in) {
  anchored_ = true;
  index_ = 0;
  period_ = 0.0;
  have_crossing_ = false;
  disagreeing_crossings_ = 0;
  streak_lost_ = 0;
  bounds_.clear();
  emitted_in_run_ = false;
  float_period_ = false;
  anchor_arrival_ns_ = arrival_ns;
  ++anchors_;
  w_last_ = record.timestamp;
  last_interval_ = in;
  hold(record, arrival_ns, 0);
}

bool CompactTimeline::breaks_run(float w, const WireInterval &in) const {
  return w < w_last_ || in.lo - last_interval_.hi > kPauseS;
}

void CompactTimeline::add(const MotionValues &record, int64_t arrival_ns,
                          std::vector<TimedRecord> &out) {
  const float w = record.timestamp;
  const WireInterval in = interval_of(w);
  if (!anchored_) {
    place(record, arrival_ns, out);
    return;
  }
  // A record that would end the run (its clock went back, or a pause) waits
  // for the next: if that one goes on with the run, the first was a stray
  // (a crafted or misrouted record), set aside and never placed; if it goes
  // on from the first, a new run began there.
  const bool breaks = breaks_run(w, in);
  if (candidate_) {
    if (!breaks) {
      ++set_aside_;
      candidate_.reset();
      place(record, arrival_ns, out);
      return;
    }
    const float cw = candidate_->values.timestamp;
    if (w >= cw && in.lo - interval_of(cw).hi <= kPauseS) {
      const Candidate first = *candidate_;
      candidate_.reset();
      release(out);
      anchored_ = false;
      place(first.values, first.arrival_ns, out);
      place(record, arrival_ns, out);
      return;
    }
    ++set_aside_;
    candidate_ = Candidate{record, arrival_ns};
    return;
  }
  if (breaks) {
    candidate_ = Candidate{record, arrival_ns};
    return;
  }
  place(record, arrival_ns, out);
}

void CompactTimeline::place(const MotionValues &record, int64_t arrival_ns,
                            std::vector<TimedRecord> &out) {
  const float w = record.timestamp;
  const WireInterval in = interval_of(w);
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
  const uint64_t previous_index = index_;
  ++index_;
  const bool crossing = w != w_last_;
  if (period_ <= 0.0) {
    hold(record, arrival_ns, index_);
    w_last_ = w;
    last_interval_ = in;
    if (crossing) note_crossing(in, index_, previous_index);
    if (period_ > 0.0) {
      // Each change's record came within a period of its interval's start,
      // or within the interval: wait until that is a tenth of a period over
      // the records between the first change and this one.
      const double first_u = std::min(first_crossing_.hi - first_crossing_.lo, period_);
      const double last_u = std::min(in.hi - in.lo, period_);
      const auto between = static_cast<double>(index_ - first_crossing_index_);
      if (first_u + last_u > kFirstPeriodShare * period_ * between) {
        period_ = 0.0;
        float_period_ = false;
      }
    }
    if (period_ > 0.0 || held_.size() >= kMaxHeld) release(out);
    return;
  }

  if (!float_period_ && arrival_ns > anchor_arrival_ns_ &&
      index_ >= kArrivalSpanFactor * kMaxHeld) {
    // Until the floats give one, the period from the arrivals since the
    // anchor, once they span so many more records than the held ones that
    // a burst's delay at either end matters less than it did there.
    period_ = static_cast<double>(arrival_ns - anchor_arrival_ns_) / kNsPerSecond /
              static_cast<double>(index_);
  }

  if (!crossing && have_crossing_ && held_.size() < kMaxHeld) {
    // Placed when the float next changes, between the two changes.
    hold(record, arrival_ns, index_);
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
    for (size_t i = 0; i < held_.size(); ++i) {
      const Held &h = held_[i];
      const uint64_t index = held_first_index_ + i;
      const WireInterval hi = interval_of(h.timestamp);
      emit(values_of(h), h.arrival_ns, std::clamp(advanced(index), hi.lo, hi.hi), index, period_,
           out);
    }
    held_.clear();
  }
  double predicted = advanced(index_);
  // A record that comes half a period or more after the latest time the
  // recent changes leave for it: records between were lost, in one float
  // step or over several. Where the window is narrower than a period this
  // counts them exactly; else the float changes estimate them below.
  std::optional<uint64_t> window_lost;
  if (crossing && float_period_ && disagreeing_crossings_ == 0 && !bounds_.empty()) {
    const std::optional<WireInterval> window = phase_window(index_, period_);
    const auto spanned = static_cast<double>(last_crossing_index_ - first_crossing_index_);
    if (window && window->hi - window->lo < period_ && spanned > 0.0 && !bounds_.empty()) {
      // The period is off by up to a period over the records it spans: the
      // window drifts by as much over the records since its oldest bound.
      const double drift =
          (static_cast<double>(index_) - bounds_.index(0)) * period_ / spanned;
      const double late = std::max(0.0, std::floor((in.lo - window->hi - drift) / period_ + 0.5));
      if (in.hi >= window->lo + late * period_) window_lost = static_cast<uint64_t>(late);
    }
  }
  // Only a period from the floats can tell records missing: one from the
  // arrivals is off by the network's bursts.
  if (crossing && have_crossing_ && float_period_) {
    // Records the period says fell since the last change, against those that came.
    const double expected = (in.lo - last_crossing_lo_) / period_;
    const double counted = static_cast<double>(index_ - last_crossing_index_);
    const double excess = expected - counted;
    // Each change's record came up to a period after its interval's start,
    // and the period, from the changes so far, is off by up to two periods
    // (one at each end) over the records it spans: as many records either way.
    const auto spanned = static_cast<double>(last_crossing_index_ - first_crossing_index_);
    const double uncertainty = 0.5 + std::min(1.0, (in.hi - in.lo) / period_) +
                               (spanned > 0.0 ? std::min(2.0, 2 * counted / spanned) : 2.0);
    uint64_t lost = 0;
    if (window_lost) {
      lost = *window_lost;
    } else if (excess > uncertainty) {
      lost = static_cast<uint64_t>(std::llround(excess));
    }
    if (lost > 0) {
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
    // The middle of the window the recent changes leave for this record: a
    // phase that holds from change to change, so the steps stay the period.
    note_crossing(in, index_, previous_index);
    const std::optional<WireInterval> window = phase_window(index_, period_);
    const WireInterval at = window.value_or(in);
    t = std::clamp((at.lo + at.hi) / 2, in.lo, in.hi);
    const double from_t = ref_t_;
    const auto from_index = static_cast<double>(ref_index_);
    const double step = (t - from_t) / (static_cast<double>(index_) - from_index);
    for (size_t i = 0; i < held_.size(); ++i) {
      const Held &h = held_[i];
      const uint64_t index = held_first_index_ + i;
      const double placed = from_t + (static_cast<double>(index) - from_index) * step;
      const WireInterval hi = interval_of(h.timestamp);
      emit(values_of(h), h.arrival_ns, std::clamp(placed, hi.lo, hi.hi), index, period_, out);
    }
    held_.clear();
  }
  worst_correction_ = std::max(worst_correction_.value_or(0.0), std::fabs(t - predicted));
  w_last_ = w;
  last_interval_ = in;
  // The line goes on from where this record belongs, even where the slew has
  // not reached it yet.
  emit(record, arrival_ns, t, index_, period_, out);
  if (crossing || t != predicted) {
    ref_t_ = t;
    ref_index_ = index_;
  }
}

void CompactTimeline::note_crossing(const WireInterval &in, uint64_t index,
                                   uint64_t previous_index) {
  // The record before the change was at most at the change, the one after at least.
  if (bounds_.size() + 2 > PhaseBounds::kCapacity) bounds_.drop_oldest(2);
  bounds_.push_back(previous_index, -std::numeric_limits<double>::infinity(),
                    in.lo + 2 * kFractionSlack);
  bounds_.push_back(index, in.lo, in.hi);
  if (!have_crossing_) {
    have_crossing_ = true;
    first_crossing_ = in;
    first_crossing_index_ = index;
  } else if (index > first_crossing_index_) {
    period_ = (in.lo - first_crossing_.lo) / static_cast<double>(index - first_crossing_index_);
    float_period_ = true;
  }
  last_crossing_lo_ = in.lo;
  last_crossing_index_ = index;
}

std::optional<WireInterval> CompactTimeline::phase_window(uint64_t index, double period) {
  if (bounds_.empty() || period <= 0.0) return std::nullopt;
  const auto at = static_cast<double>(index);
  // Mostly every bound agrees: then the window is their intersection, in
  // one pass. Else the newest that agree are kept, the rest dropped.
  const WireInterval all = bounds_.meet(at, period);
  if (all.lo <= all.hi) return all;
  // From the newest back: the oldest bounds are the first to disagree when
  // the period is a little off, or a loss inside a float step went unseen.
  WireInterval w{-std::numeric_limits<double>::infinity(),
                 std::numeric_limits<double>::infinity()};
  size_t kept = 0;
  for (size_t i = bounds_.size(); i-- > 0;) {
    const double shift = (at - bounds_.index(i)) * period;
    const double lo = std::max(w.lo, bounds_.lo(i) + shift);
    const double hi = std::min(w.hi, bounds_.hi(i) + shift);
    if (lo > hi) break;
    w = {lo, hi};
    ++kept;
  }
  bounds_.drop_oldest(bounds_.size() - kept);
  return w;
}

void CompactTimeline::release(std::vector<TimedRecord> &out) {
  if (held_.empty()) return;
  double period = period_;
  const Held &front = held_.front();
  const Held &back = held_.back();
  const uint64_t front_index = held_first_index_;
  const uint64_t back_index = held_first_index_ + held_.size() - 1;
  if (period <= 0.0 && back_index > front_index && back.arrival_ns > front.arrival_ns) {
    // No period from the floats yet: the arrival times give one, from the
    // records that came with the least delay (records come in bursts).
    period = lower_envelope_period_ns() / kNsPerSecond;
  }
  double base = 0.0;
  uint64_t base_index = 0;
  if (have_crossing_) {
    // The first record after a change fell within a period of its interval's
    // start; the later changes narrow that down.
    const WireInterval &c = first_crossing_;
    base_index = first_crossing_index_;
    const std::optional<WireInterval> window = phase_window(base_index, period);
    base = window ? (window->lo + window->hi) / 2 : c.lo + std::min(period, c.hi - c.lo) / 2;
  } else {
    // No change seen: the held records, centred on their float.
    const WireInterval fi = interval_of(front.timestamp);
    base = (fi.lo + fi.hi) / 2 -
           static_cast<double>(back_index - front_index) * period / 2;
    base_index = front_index;
  }
  for (size_t i = 0; i < held_.size(); ++i) {
    const Held &h = held_[i];
    const uint64_t index = held_first_index_ + i;
    const double offset = (static_cast<double>(index) - static_cast<double>(base_index)) * period;
    const WireInterval hi = interval_of(h.timestamp);
    emit(values_of(h), h.arrival_ns, std::clamp(base + offset, hi.lo, hi.hi), index, period, out);
  }
  ref_t_ = t_last_;
  ref_index_ = held_first_index_ + held_.size() - 1;
  held_.clear();
  if (period_ <= 0.0) period_ = period;
}

void CompactTimeline::finish(std::vector<TimedRecord> &out) {
  release(out);
  if (candidate_) {
    // Nothing came after it to tell: a run of its own.
    const Candidate last = *candidate_;
    candidate_.reset();
    anchored_ = false;
    place(last.values, last.arrival_ns, out);
    release(out);
  }
}

double CompactTimeline::lower_envelope_period_ns() const {
  // The lower convex hull of (position, arrival) over the held records; the
  // slope of its edge over the middle position. A burst delays the records
  // before its last; the hull runs under them.
  std::vector<size_t> hull;
  auto cross = [this](size_t o, size_t a, size_t b) {
    const double oa_x = static_cast<double>(a - o);
    const double ob_x = static_cast<double>(b - o);
    const auto oa_y = static_cast<double>(held_[a].arrival_ns - held_[o].arrival_ns);
    const auto ob_y = static_cast<double>(held_[b].arrival_ns - held_[o].arrival_ns);
    return oa_x * ob_y - oa_y * ob_x;
  };
  for (size_t i = 0; i < held_.size(); ++i) {
    while (hull.size() >= 2 && cross(hull[hull.size() - 2], hull.back(), i) <= 0) hull.pop_back();
    hull.push_back(i);
  }
  const size_t middle = held_.size() / 2;
  for (size_t e = 1; e < hull.size(); ++e) {
    if (hull[e] >= middle) {
      return static_cast<double>(held_[hull[e]].arrival_ns - held_[hull[e - 1]].arrival_ns) /
             static_cast<double>(hull[e] - hull[e - 1]);
    }
  }
  return static_cast<double>(held_.back().arrival_ns - held_.front().arrival_ns) /
         static_cast<double>(held_.size() - 1);
}

void CompactTimeline::hold(const MotionValues &record, int64_t arrival_ns, uint64_t index) {
  // Held records are consecutive: a loss is counted only where the float
  // changes, after those held before it are placed.
  if (held_.empty()) held_first_index_ = index;
  type_ = record.type;
  held_.push_back({record.timestamp, record.x, record.y, record.z, arrival_ns});
}

MotionValues CompactTimeline::values_of(const Held &h) const {
  return MotionValues{type_, h.timestamp, h.x, h.y, h.z};
}

double CompactTimeline::emit(const MotionValues &v, int64_t arrival_ns, double t, uint64_t index,
                             double period, std::vector<TimedRecord> &out) {
  if (emitted_in_run_ && period > 0.0 && index > emitted_index_ && disagreeing_crossings_ == 0) {
    // A time that disagrees with the last one and the period (a guess made
    // before the floats could tell, proved wrong) is reached over the next
    // records, so that no step is a false gap or goes back; one further off
    // than kSlewAtMostS (only past 2^26 s, where a float step holds more
    // records than are held) is taken at once, a step the figures count as
    // a pause or a step back, never as a gap.
    const double span = static_cast<double>(index - emitted_index_) * period;
    if (std::fabs(t - (t_last_ + span)) <= kSlewAtMostS) {
      t = std::clamp(t, t_last_ + span * (1 - kSlew), t_last_ + span * (1 + kSlew));
    }
    // Where a float step is shorter than the period its interval says more
    // than the slew: a record stays in it.
    const WireInterval in = interval_of(v.timestamp);
    if (in.hi - in.lo < period) t = std::clamp(t, in.lo, in.hi);
  }
  emitted_in_run_ = true;
  emitted_index_ = index;
  t_last_ = t;
  TimedRecord r;
  r.values = v;
  r.t = t;
  r.arrival_ns = arrival_ns;
  out.push_back(r);
  return t;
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

void SequenceCounter::add_step(int64_t step_us) {
  // The sorted copy follows the ring: the step that leaves goes out of it.
  const size_t n = std::min(step_count_, kPeriodSteps);
  auto end = sorted_steps_.begin() + static_cast<std::ptrdiff_t>(n);
  int64_t &slot = steps_[step_count_ % kPeriodSteps];
  if (n == kPeriodSteps) {
    const auto leaving = std::lower_bound(sorted_steps_.begin(), end, slot);
    end = std::copy(leaving + 1, end, leaving);
  }
  const auto place = std::upper_bound(sorted_steps_.begin(), end, step_us);
  std::copy_backward(place, end, end + 1);
  *place = step_us;
  slot = step_us;
  ++step_count_;
}

uint64_t SequenceCounter::records_within(int64_t span_us) const {
  if (span_us <= 0) return 0;
  int64_t period_us = 1;
  if (step_count_ > 0) {
    const size_t n = std::min(step_count_, kPeriodSteps);
    period_us = std::max<int64_t>(1, sorted_steps_[n / 2]);
  }
  return static_cast<uint64_t>(std::llround(static_cast<double>(span_us) / period_us));
}

void SequenceCounter::add(uint32_t seq, int32_t sec, int32_t usec) {
  const int64_t time_us = int64_t{sec} * 1000000 + usec;
  if (!started_) {
    // Joined a running stream: what came before was not ours to lose.
    restart(seq, time_us);
    return;
  }
  const int64_t span_us = time_us - newest_time_us_;
  if (follows(next_, newest_time_us_, seq, time_us)) {
    const uint32_t ahead = seq - next_;
    if (ahead == 0) add_step(span_us);
    lost_ += ahead;
    next_ = seq + 1;
    newest_time_us_ = time_us;
    remember(seq, time_us);
    return;
  }
  if (previous_ && follows(previous_->next, previous_->newest_time_us, seq, time_us)) {
    // The run before the last new one goes on: that one was a stray record
    // (or a few), numbered far off. What it added to lost is taken back.
    const uint32_t ahead = seq - previous_->next;
    lost_ = previous_->lost + ahead;
    next_ = seq + 1;
    newest_time_us_ = time_us;
    previous_.reset();
    remember(seq, time_us);
    return;
  }
  const uint32_t ahead = seq - next_;
  if (ahead < 0x80000000u && span_us > 0) {
    // Further ahead than the time holds: numbered anew.
  } else {
    const uint32_t behind = next_ - 1 - seq;
    const Seen &slot = window_[seq % kWindow];
    const bool seen = behind < kWindow && slot.valid && slot.seq == seq;
    if (seen && slot.time_us == time_us) {
      ++duplicated_;
      return;
    }
    if (span_us <= 0) {
      // Earlier than the newest: a late record. Within the window and not
      // seen, it was counted lost; further back, there is no telling.
      ++reordered_;
      if (behind < kWindow && !seen) {
        if (lost_ > 0) --lost_;
        remember(seq, time_us);
      }
      return;
    }
  }
  // A new run, numbered from 0 at a later time: its records before this one
  // are lost, as many as the time since the newest record holds.
  ++restarts_;
  previous_ = Run{next_, newest_time_us_, lost_};
  lost_ += std::min<uint64_t>(seq, records_within(span_us));
  restart(seq, time_us);
}

bool SequenceCounter::follows(uint32_t next, int64_t newest_time_us, uint32_t seq,
                              int64_t time_us) const {
  const uint32_t ahead = seq - next;
  const int64_t span_us = time_us - newest_time_us;
  if (ahead >= 0x80000000u || span_us <= 0) return false;
  const uint64_t fit = records_within(span_us);  // this record included
  return static_cast<double>(ahead) + 1 <= static_cast<double>(fit) * (1 + kJumpTolerance) + 1;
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
  out.push_back(timed_precise_record(record, arrival_ns));
}

TimedRecord timed_precise_record(const PreciseRecord &record, int64_t arrival_ns,
                                 const std::string *source) {
  TimedRecord r;
  r.values = precise_record_values(record);
  r.t = precise_record_time(record);
  r.precise = true;
  r.seq = record.seq;
  r.arrival_ns = arrival_ns;
  r.source = source;
  return r;
}
