#include "tools/recv/core/phase_bounds.h"

#include <limits>

namespace {

// Twice the signed area of a, b, c: below zero where b lies above the line
// from a to c (a, b, c in order of x), so that b is a corner of the upper hull.
inline double orient(double ax, double ay, double bx, double by, double cx, double cy) {
  return (bx - ax) * (cy - ay) - (by - ay) * (cx - ax);
}

// A start of -inf (the record before a change) never moves the window; nor
// does a NaN, which the full pass's comparisons pass over.
inline bool inert(double y) { return !(y > -std::numeric_limits<double>::infinity()); }

// The full pass's arithmetic, term for term: a start moved on by the
// period. An end the same, negated, with the period negated: -hi + shift *
// -period is -(hi + shift * period) to the bit.
inline double moved(const double *x, const double *y, int s, double at, double period) {
  return y[s] + (at - x[s]) * period;
}

// The corner of the chain with the largest moved y, or -1. Along a hull's
// corners the sum rises, then falls; the period moves little from one change
// to the next, so the walk starts at the corner that was best last time.
inline int best_of(const uint8_t *chain, int n, int &hint, const double *x, const double *y,
                   double at, double period, double &out) {
  if (n <= 0) return -1;
  int i = hint < n ? hint : n - 1;
  double v = moved(x, y, chain[i], at, period);
  bool rose = false;
  while (i + 1 < n) {
    const double next = moved(x, y, chain[i + 1], at, period);
    if (!(next > v)) break;
    ++i;
    v = next;
    rose = true;
  }
  while (!rose && i > 0) {
    const double next = moved(x, y, chain[i - 1], at, period);
    if (!(next > v)) break;
    --i;
    v = next;
  }
  hint = i;
  out = v;
  return chain[i];
}

}  // namespace

inline void PhaseBounds::Hull::push(const double *x, const double *y, Slot s) {
  if (inert(y[s])) return;
  const double qx = x[s], qy = y[s];
  // One corner per index. A newer bound below an older one of its index is
  // not needed while that one is held, which it is as long as both are in
  // this chain (the newer chain loses no bound but all at once).
  if (back_size_ > 0 && x[back_[back_size_ - 1]] == qx) {
    if (y[back_[back_size_ - 1]] >= qy) return;
    --back_size_;
  }
  while (back_size_ >= 2) {
    const Slot m = back_[back_size_ - 1], a = back_[back_size_ - 2];
    if (orient(x[a], y[a], x[m], y[m], qx, qy) < 0) break;
    --back_size_;
  }
  back_[back_size_++] = s;
}

inline void PhaseBounds::Hull::insert_front(const double *x, const double *y, Slot s) {
  // The chain runs from the newest bound (0) to the oldest (the top); s is
  // older than all of it. The corners that stay are those up to where the
  // line from s touches the chain; the rest are covered while s is held,
  // and come back when it goes.
  Undo &u = undo_[s];
  u.top = static_cast<int16_t>(front_top_);
  u.at = 0;
  u.saved = front_[0];
  if (inert(y[s])) return;
  const double qx = x[s], qy = y[s];
  int t = front_top_;
  // One corner per index: an older bound at or below a newer one of its
  // index leaves first, so it is never needed.
  if (t >= 0 && x[front_[t]] == qx) {
    if (y[front_[t]] >= qy) return;
    --t;
  }
  while (t >= 1) {
    const Slot m = front_[t], c = front_[t - 1];
    if (orient(qx, qy, x[m], y[m], x[c], y[c]) < 0) break;
    --t;
  }
  const int pos = t + 1;
  u.at = static_cast<Slot>(pos);
  u.saved = front_[pos];
  front_[pos] = s;
  front_top_ = pos;
}

inline void PhaseBounds::Hull::pop_oldest(const PhaseBounds &b, const double *y, Slot s,
                                          size_t size) {
  if (front_count_ == 0) {
    // The older chain is spent: every bound held makes it anew, and the
    // newer chain starts empty.
    front_top_ = -1;
    for (size_t i = size; i-- > 0;) {
      insert_front(b.index_.data(), y, static_cast<Slot>(b.slot(i)));
    }
    front_count_ = size;
    back_size_ = 0;
  }
  const Undo &u = undo_[s];
  front_[u.at] = u.saved;
  front_top_ = u.top;
  --front_count_;
}

inline int PhaseBounds::Hull::best(const double *x, const double *y, double at,
                                   double period) const {
  double front = 0.0, back = 0.0;
  const int f = best_of(front_.data(), front_top_ + 1, front_hint_, x, y, at, period, front);
  const int k = best_of(back_.data(), back_size_, back_hint_, x, y, at, period, back);
  if (f < 0) return k;
  if (k < 0) return f;
  return back > front ? k : f;
}

void PhaseBounds::clear() {
  size_ = 0;
  lower_.clear();
  upper_.clear();
}

void PhaseBounds::push_back(uint64_t index, double lo, double hi) {
  if (size_ == kCapacity) drop_oldest(1);
  const auto at = static_cast<Slot>(slot(size_));
  index_[at] = static_cast<double>(index);
  lo_[at] = lo;
  hi_[at] = hi;
  neg_hi_[at] = -hi;
  ++size_;
  lower_.push(index_.data(), lo_.data(), at);
  upper_.push(index_.data(), neg_hi_.data(), at);
}

void PhaseBounds::drop_oldest(size_t n) {
  for (; n > 0 && size_ > 0; --n) {
    const auto oldest = static_cast<Slot>(first_);
    lower_.pop_oldest(*this, lo_.data(), oldest, size_);
    upper_.pop_oldest(*this, neg_hi_.data(), oldest, size_);
    first_ = (first_ + 1) & (kCapacity - 1);
    --size_;
  }
}

WireInterval PhaseBounds::meet(double at, double period) const {
  WireInterval w{-std::numeric_limits<double>::infinity(),
                 std::numeric_limits<double>::infinity()};
  const int start = lower_.best(index_.data(), lo_.data(), at, period);
  if (start >= 0) w.lo = lo_[start] + (at - index_[start]) * period;
  const int end = upper_.best(index_.data(), neg_hi_.data(), at, -period);
  if (end >= 0) w.hi = hi_[end] + (at - index_[end]) * period;
  return w;
}
