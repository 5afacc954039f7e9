#include "tools/recv/io/imu_pairing.h"

#include <cmath>

const ImuPairer::Timed &ImuPairer::accel_at(size_t i) const {
  return accel_[(accel_next_ + kAccelHistory - accel_size_ + i) % kAccelHistory];
}

namespace {

double as_double(float value) { return static_cast<double>(value); }

// A row is a gyroscope record with the accelerometer's values beside it;
// a new sensor has to say which part it plays.
bool leads_row(uint8_t type) {
  switch (sensor_of_compact_type(type).value_or(Sensor::accel)) {
    case Sensor::gyro:
      return true;
    case Sensor::accel:
      return false;
  }
  return false;
}

}  // namespace

void ImuPairer::add(const TimedRecord &record, std::vector<ImuRow> &rows) {
  const Timed timed{record.t, record.arrival_ns, record.values};
  if (leads_row(record.values.type)) {
    if (first_arrival_ns_ == 0) first_arrival_ns_ = record.arrival_ns;
    if (last_gyro_t_ && record.t < *last_gyro_t_ - kGyroRestartS) {
      // The gyroscope's clock started again: what waits belongs to the old
      // run, and so does every accelerometer record until that clock also
      // goes back.
      finish(rows);
      // Unless the accelerometer has gone back already.
      if (accel_size_ > 0 && accel_at(accel_size_ - 1).t > *last_gyro_t_ - kGyroRestartS) {
        old_accel_until_ = accel_at(accel_size_ - 1).t;
        accel_size_ = 0;
      }
    }
    last_gyro_t_ = record.t;
    pending_.push_back(timed);
    drain(rows);
    if (pending_.size() > kMaxPending) {
      rows.push_back(pair(pending_.front()));
      pending_.pop_front();
    }
    return;
  }
  if (old_accel_until_) {
    if (record.t >= *old_accel_until_) return;
    old_accel_until_.reset();
  } else if (accel_size_ > 0 && record.t < accel_at(accel_size_ - 1).t) {
    // The accelerometer's clock started again: what waits belongs to the old run.
    finish(rows);
    accel_size_ = 0;
  }
  if (accel_size_ > 0) {
    const double step = record.t - accel_at(accel_size_ - 1).t;
    if (accel_period_s_ <= 0.0) {
      if (step > 0.0) accel_period_s_ = step;
    } else if (step > 0.0 && step < kAccelHoldPeriods * accel_period_s_) {
      accel_period_s_ += (step - accel_period_s_) / 16;
    }
  } else {
    accel_period_s_ = 0.0;
  }
  accel_[accel_next_] = timed;
  accel_next_ = (accel_next_ + 1) % kAccelHistory;
  if (accel_size_ < kAccelHistory) ++accel_size_;
  drain(rows);
}

void ImuPairer::finish(std::vector<ImuRow> &rows) {
  for (const Timed &gyro : pending_) rows.push_back(pair(gyro));
  pending_.clear();
}

void ImuPairer::drain(std::vector<ImuRow> &rows) {
  if (accel_size_ == 0) return;
  const double newest = accel_at(accel_size_ - 1).t;
  while (!pending_.empty() && pending_.front().t <= newest) {
    rows.push_back(pair(pending_.front()));
    pending_.pop_front();
  }
}

double ImuPairer::accel_hold_s() const {
  return kAccelHoldPeriods * (accel_period_s_ > 0.0 ? accel_period_s_ : kAccelLongestPeriodS);
}

ImuRow ImuPairer::pair(const Timed &gyro) const {
  ImuRow row{gyro.t, gyro.arrival_ns, gyro.values, false, {0.0f, 0.0f, 0.0f}};
  if (accel_size_ == 0) return row;
  const double t = gyro.t;
  const double hold = accel_hold_s();
  const ImuRow none = row;
  auto held = [&](const Timed &a) {
    if (std::fabs(t - a.t) > hold) return none;  // too far: no values
    ImuRow r = none;
    r.has_accel = true;
    r.accel = {a.values.x, a.values.y, a.values.z};
    return r;
  };
  const Timed &oldest = accel_at(0);
  const Timed &newest = accel_at(accel_size_ - 1);
  if (t <= oldest.t) return held(oldest);
  if (t >= newest.t) return held(newest);
  row.has_accel = true;
  // The last kept record at or before t; the one after it is later than t.
  size_t lo = 0, hi = accel_size_ - 1;
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    if (accel_at(mid).t <= t) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  const Timed &a = accel_at(lo);
  const Timed &b = accel_at(hi);
  if (b.t - a.t > 2 * hold) {
    // A gap of the accelerometer's records: the nearer one, if near enough.
    return held(t - a.t <= b.t - t ? a : b);
  }
  if (a.t == t) {
    row.accel = {a.values.x, a.values.y, a.values.z};
    return row;
  }
  const double f = (t - a.t) / (b.t - a.t);
  auto lerp = [f](float from, float to) {
    return static_cast<float>(as_double(from) + (as_double(to) - as_double(from)) * f);
  };
  row.accel = {lerp(a.values.x, b.values.x), lerp(a.values.y, b.values.y),
               lerp(a.values.z, b.values.z)};
  return row;
}
