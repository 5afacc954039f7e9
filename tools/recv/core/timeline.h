// The best time of each received record, per source and sensor.
//
// Precise records carry the driver's sec and usec: their time is exact, and
// their sequence numbers tell every lost, reordered and duplicated record.
//
// Compact records carry float32 seconds, whose step grows with the clock
// (122 us at 1024 s, 7.8 ms at one day, 0.25 s at 30 days, 128 s at 1.7e9 s).
// The reconstruction estimates the period from the points where the float
// changes, advances each record by it, and keeps every time inside the
// interval of true times that round to the float received. Where the float
// changes, the last record before and the first after bound the phase of the
// stream; the bounds of the recent changes, advanced by the period, meet in a
// window, and each change's record is put in its middle, so that the steps
// stay the period whatever the ratio of float step to period. Until two such
// changes give a period (after the first record, a restart, a pause or a
// rate change) records are held back, then placed with that period.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/motion_record.h"
#include "tools/recv/core/phase_bounds.h"

struct TimedRecord {
  MotionValues values;  // 'G' or 'A'; timestamp is the float32 time (the wire's, if compact)
  double t = 0.0;       // the best time, seconds
  bool precise = false;
  uint32_t seq = 0;  // precise records only
  int64_t arrival_ns = 0;
  // "ADDRESS:PORT" of the sender, owned by the receiver's state (which
  // outlives every record it releases); null where no source was named.
  const std::string *source = nullptr;
};

// A precise record as the receiver gives it on: its exact time, the values a
// compact record of it would carry, its sequence number.
TimedRecord timed_precise_record(const PreciseRecord &record, int64_t arrival_ns,
                                 const std::string *source = nullptr);

// The true times a compact timestamp stands for: every sec + usec / 1e6 that
// the sender's float arithmetic turns into w lies in [lo, hi].
WireInterval compact_time_interval(float w);

class CompactTimeline {
 public:
  // Records held while no period is known, at most; then the period comes
  // from the arrival times of the held records. Between two float changes
  // as many are held, past that they are advanced by the period. This is
  // most of what a sensor of a source costs: kMaxHeld * sizeof(Held), 48 KiB.
  // (A float step holds 2000 records at 8 kHz and 30 days.)
  static constexpr size_t kMaxHeld = 2048;
  // Bounds of this many float changes make the phase window.
  static constexpr size_t kPhaseBounds = PhaseBounds::kCapacity / 2;
  // The first period from the float changes is taken once it is known to
  // this share of itself.
  static constexpr double kFirstPeriodShare = 0.1;
  // A forward step of more than this much sensor time is a pause.
  static constexpr double kPauseS = 1.0;
  // Consecutive float changes that disagree with the period: a rate change.
  static constexpr int kRateChangeCrossings = 3;
  // ... disagree by more than this share of the records between them.
  static constexpr double kRateTolerance = 0.05;
  // A time that the last one and the period put elsewhere is reached over
  // the next records, each step the period give or take this share of it.
  static constexpr double kSlew = 0.3;
  // The arrivals since the anchor refine that period once they span this
  // many times kMaxHeld records.
  static constexpr uint64_t kArrivalSpanFactor = 16;
  // ... unless it is further off than this: then it is taken at once.
  static constexpr double kSlewAtMostS = 4.0;

  // Appends to out the records whose time is now known, in the order they came.
  void add(const MotionValues &record, int64_t arrival_ns, std::vector<TimedRecord> &out);
  // Places every held record with what is known now.
  void finish(std::vector<TimedRecord> &out);

  // The largest distance a record advanced by the period had to be moved to
  // stay inside its interval; none before any record was advanced.
  std::optional<double> worst_correction_s() const { return worst_correction_; }
  double period_s() const { return period_; }  // 0 while not known
  uint64_t anchors() const { return anchors_; }
  uint64_t rate_changes() const { return rate_changes_; }
  // Records the float changes showed to be missing (a loss inside one float
  // step shows only at the next change).
  uint64_t inferred_lost() const { return inferred_lost_; }
  size_t held() const { return held_.size(); }
  // Records set aside: each alone behind the run's clock or a pause ahead of
  // it, with the run going on after it. Never placed nor counted as records.
  uint64_t set_aside() const { return set_aside_; }

 private:
  // A record waiting for its time, without what every held one shares (the
  // type; the index, from the first one's): 24 bytes.
  struct Held {
    float timestamp;  // the interval is compact_time_interval(timestamp)
    float x, y, z;
    int64_t arrival_ns;
  };
  static_assert(sizeof(Held) == 24);
  void anchor(const MotionValues &record, int64_t arrival_ns, const WireInterval &in);
  bool breaks_run(float w, const WireInterval &in) const;
  // compact_time_interval(w), remembered for the last float asked about.
  WireInterval interval_of(float w) const;
  void place(const MotionValues &record, int64_t arrival_ns, std::vector<TimedRecord> &out);
  void release(std::vector<TimedRecord> &out);
  void hold(const MotionValues &record, int64_t arrival_ns, uint64_t index);
  MotionValues values_of(const Held &h) const;
  double lower_envelope_period_ns() const;  // of two held records or more
  void note_crossing(const WireInterval &in, uint64_t index, uint64_t previous_index);
  // Where the phase bounds put record `index`, advanced by `period`; none
  // without bounds. Drops the oldest bounds that disagree with the newest.
  std::optional<WireInterval> phase_window(uint64_t index, double period);
  // Appends the record at t, or as near to it as the slew allows; returns where.
  double emit(const MotionValues &v, int64_t arrival_ns, double t, uint64_t index, double period,
              std::vector<TimedRecord> &out);

  bool anchored_ = false;
  float w_last_ = 0.0f;
  WireInterval last_interval_{0.0, 0.0};
  double t_last_ = 0.0;
  bool emitted_in_run_ = false;  // t_last_ and emitted_index_ are of this run
  uint64_t emitted_index_ = 0;
  double ref_t_ = 0.0;  // the time of record ref_index_, whence records advance
  uint64_t ref_index_ = 0;
  uint64_t index_ = 0;  // records since the anchor, the inferred lost ones included
  double period_ = 0.0;
  bool float_period_ = false;  // period_ is from the float changes, not the arrivals
  int64_t anchor_arrival_ns_ = 0;

  // Float changes since the anchor: the first, and the last.
  bool have_crossing_ = false;
  WireInterval first_crossing_{0.0, 0.0};
  uint64_t first_crossing_index_ = 0;
  double last_crossing_lo_ = 0.0;
  uint64_t last_crossing_index_ = 0;
  int disagreeing_crossings_ = 0;
  uint64_t streak_lost_ = 0;  // inferred over the current run of disagreeing changes

  struct Candidate {
    MotionValues values;
    int64_t arrival_ns;
  };
  std::optional<Candidate> candidate_;  // a record that may begin a new run
  uint64_t set_aside_ = 0;
  // Never shrinks: once a sensor's longest wait is met, holding allocates nothing.
  std::vector<Held> held_;
  uint64_t held_first_index_ = 0;
  uint8_t type_ = 0;
  // What the float changes tell: the time of record index lies in [lo, hi],
  // for the last kPhaseBounds changes (two bounds each).
  PhaseBounds bounds_;
  std::optional<double> worst_correction_;
  uint64_t anchors_ = 0;
  uint64_t rate_changes_ = 0;
  uint64_t inferred_lost_ = 0;
  mutable bool memo_valid_ = false;
  mutable uint32_t memo_bits_ = 0;
  mutable WireInterval memo_in_{0.0, 0.0};
};

// Sequence accounting of precise records. A record behind the expected
// number is a late one (reordered, and no longer lost, if it is within
// kWindow of the newest), a copy of one seen (duplicated, same number and
// time), or, when it comes with a later time, the first of a new run. A
// number ahead counts the records between as lost only as far as the time
// since the newest record can hold them at the stream's period; a jump
// further than that is a new run too. So `lost` never exceeds what the
// sensor time can hold, whatever numbers a datagram carries.
class SequenceCounter {
 public:
  static constexpr uint32_t kWindow = 1024;
  // Contiguous steps whose median is the stream's period.
  static constexpr size_t kPeriodSteps = 16;
  // A jump ahead may exceed the records the time holds by this share.
  static constexpr double kJumpTolerance = 0.1;

  void add(uint32_t seq, int32_t sec, int32_t usec);

  uint64_t lost() const { return lost_; }
  uint64_t reordered() const { return reordered_; }
  uint64_t duplicated() const { return duplicated_; }
  uint64_t restarts() const { return restarts_; }

 private:
  struct Seen {
    bool valid = false;
    uint32_t seq = 0;
    int64_t time_us = 0;
  };
  void restart(uint32_t seq, int64_t time_us);
  void add_step(int64_t step_us);
  void remember(uint32_t seq, int64_t time_us);
  // Records that fit in span_us at the stream's period (1 us while none is known).
  uint64_t records_within(int64_t span_us) const;
  // Whether seq at time_us goes on a run whose next number and newest time
  // these are: ahead of it by no more than the time between holds.
  bool follows(uint32_t next, int64_t newest_time_us, uint32_t seq, int64_t time_us) const;

  // The run before the latest new one, while a record of it may still come.
  struct Run {
    uint32_t next;
    int64_t newest_time_us;
    uint64_t lost;  // lost as it was when the new run began
  };
  std::optional<Run> previous_;

  bool started_ = false;
  uint32_t next_ = 0;
  int64_t newest_time_us_ = 0;
  std::vector<Seen> window_;
  std::array<int64_t, kPeriodSteps> steps_{};  // a ring
  std::array<int64_t, kPeriodSteps> sorted_steps_{};  // the same, in order
  size_t step_count_ = 0;
  uint64_t lost_ = 0;
  uint64_t reordered_ = 0;
  uint64_t duplicated_ = 0;
  uint64_t restarts_ = 0;
};

// Everything kept for one sensor of one source.
struct StreamTimeline {
  CompactTimeline compact;
  SequenceCounter sequence;
  uint64_t compact_records = 0;
  uint64_t precise_records = 0;

  // Appends to out the records whose time is known now (a precise record at
  // once, after any compact ones still held).
  void add_compact(const MotionValues &record, int64_t arrival_ns, std::vector<TimedRecord> &out);
  void add_precise(const PreciseRecord &record, int64_t arrival_ns, std::vector<TimedRecord> &out);
  void finish(std::vector<TimedRecord> &out) { compact.finish(out); }
};
