// The bounds that the recent float changes put on a compact stream's phase,
// and the window they leave for a record.
//
// Each bound says that the time of record index[i] lies in [lo[i], hi[i]].
// Moved on by a period to record `at`, they meet in
//   [max lo[i] + (at - index[i]) * period,  min hi[i] + (at - index[i]) * period].
// The period changes at every float change, so no bound can be set aside for
// good as a plain running maximum would. But the largest of
// lo[i] - index[i] * period is always taken at a corner of the upper convex
// hull of the points (index, lo) (the smallest end at one of the lower hull
// of (index, hi)), whatever the period: a hull per side is kept as bounds come
// and go, and a window asks only the corners near the last one's best. A
// stream's hulls have a few corners (4 on average), so a change costs about
// the same however many bounds are held: each bound goes into a hull's newer
// chain once and into its older chain once, and a window walks two or three
// corners per chain. (Bounds on a convex curve, which a crafted stream could
// send, make every bound a corner: then as much as a pass over all of them.)
// The window's ends are the moved bounds of the corners, with the full pass's
// arithmetic: the same to the bit, but where two bounds tie to within the
// rounding of that sum (a few ulp) and the hull kept the other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// An interval of true times, seconds.
struct WireInterval {
  double lo;
  double hi;
};

class PhaseBounds {
 public:
  static constexpr size_t kCapacity = 128;
  static_assert((kCapacity & (kCapacity - 1)) == 0 && kCapacity <= 256);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear();
  // Indices come in order (equal ones allowed). Full: the oldest goes.
  void push_back(uint64_t index, double lo, double hi);
  void drop_oldest(size_t n);
  double index(size_t i) const { return index_[slot(i)]; }  // i from the oldest
  double lo(size_t i) const { return lo_[slot(i)]; }
  double hi(size_t i) const { return hi_[slot(i)]; }
  // The intersection of every bound moved on by `period` to record `at`
  // (empty: lo > hi; no bounds: the whole line). Not for two threads at once.
  WireInterval meet(double at, double period) const;

 private:
  using Slot = uint8_t;
  size_t slot(size_t i) const { return (first_ + i) & (kCapacity - 1); }

  // The upper hull of the points (index, y) over the bounds in the ring, y
  // the start of a bound (the window's start is the largest) or the end
  // negated (its end the smallest), as a queue of two stacks: the newer
  // bounds in a chain built left to right (a bound that a newer one covers
  // never comes back), the older ones in a chain built right to left whose
  // every step can be undone, so that the oldest leaves by undoing the step
  // it came in with. When the older chain runs out, it is built again from
  // every bound held.
  class Hull {
   public:
    void clear() {
      back_size_ = 0;
      front_top_ = -1;
      front_count_ = 0;
    }
    void push(const double *x, const double *y, Slot s);
    // The oldest bound (slot s) leaves; `size` bounds were held with it.
    void pop_oldest(const PhaseBounds &b, const double *y, Slot s, size_t size);
    // The corner of largest y + (at - x) * period of either chain, or -1
    // for none; ties go to the older chain.
    int best(const double *x, const double *y, double at, double period) const;

   private:
    void insert_front(const double *x, const double *y, Slot s);

    struct Undo {
      int16_t top;  // the chain's top before
      Slot at;      // where the bound went
      Slot saved;   // what it covered there
    };
    std::array<Slot, kCapacity> back_{};  // oldest to newest
    int back_size_ = 0;
    std::array<Slot, kCapacity> front_{};  // newest at 0, the top the oldest
    int front_top_ = -1;
    size_t front_count_ = 0;  // bounds in the older part, corners or not
    std::array<Undo, kCapacity> undo_{};  // by slot
    // Where each chain's best corner was at the last window.
    mutable int front_hint_ = 0;
    mutable int back_hint_ = 0;
  };

  std::array<double, kCapacity> index_{};
  std::array<double, kCapacity> lo_{};
  std::array<double, kCapacity> hi_{};
  std::array<double, kCapacity> neg_hi_{};  // -hi: the end as the upper hull takes it
  size_t first_ = 0;
  size_t size_ = 0;
  Hull lower_;  // over (index, lo): the window's start
  Hull upper_;  // over (index, -hi): its end
};
