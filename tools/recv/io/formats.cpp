#include "tools/recv/io/formats.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <glib.h>

namespace {

constexpr const char *kGcsvId = "brenmar";
// Gyroscope values are in deg/s; the log states the factor to rad/s.
constexpr const char *kGcsvGyroScale = "0.017453292519943295";

double as_double(float value) { return static_cast<double>(value); }

}  // namespace

const char *csv_header(bool with_arrival) {
  return with_arrival ? "sensor,t,x,y,z,t_wire,seq,source,arrival_ns\n"
                      : "sensor,t,x,y,z,t_wire,seq,source\n";
}

int format_csv_record(char *buf, size_t size, const TimedRecord &record,
                      std::optional<int64_t> arrival_ns, const char *source) {
  const MotionValues &v = record.values;
  const char *sensor = sensor_name(sensor_of_compact_type(v.type).value_or(Sensor::accel));
  char wire[32] = "";
  char seq[16] = "";
  if (record.precise) {
    std::snprintf(seq, sizeof seq, "%" PRIu32, record.seq);
  } else {
    std::snprintf(wire, sizeof wire, "%.9g", as_double(v.timestamp));
  }
  char arrival[32] = "";
  if (arrival_ns) std::snprintf(arrival, sizeof arrival, ",%" PRId64, *arrival_ns);
  return std::snprintf(buf, size, "%s,%.6f,%.9g,%.9g,%.9g,%s,%s,%s%s\n", sensor, record.t,
                       as_double(v.x), as_double(v.y), as_double(v.z), wire, seq, source, arrival);
}

bool valid_gcsv_orientation(const char *orientation) {
  if (orientation == nullptr || std::strlen(orientation) != 3) return false;
  bool seen[3] = {false, false, false};
  for (size_t i = 0; i < 3; ++i) {
    const char axis = g_ascii_tolower(orientation[i]);
    if (axis < 'x' || axis > 'z' || seen[axis - 'x']) return false;
    seen[axis - 'x'] = true;
  }
  return true;
}

std::string gcsv_header(const char *orientation, std::optional<double> unix_time_s) {
  std::string header = "GYROFLOW IMU LOG\nversion,1.3\n";
  header += std::string("id,") + kGcsvId + "\n";
  header += std::string("orientation,") + orientation + "\n";
  if (unix_time_s) {
    char line[64];
    // Milliseconds: what a stabiliser needs, and the same in every process
    // that writes it from the same arrival time.
    std::snprintf(line, sizeof line, "timestamp,%.3f\n", *unix_time_s);
    header += line;
  }
  header += "tscale,1\n";
  header += std::string("gscale,") + kGcsvGyroScale + "\n";
  header += "ascale,1\n";
  header += "t,gx,gy,gz,ax,ay,az\n";
  return header;
}

int format_gcsv_row(char *buf, size_t size, const GcsvRow &row) {
  const MotionValues &g = row.gyro;
  if (!row.has_accel) {
    return std::snprintf(buf, size, "%.6f,%.9g,%.9g,%.9g\n", row.t, as_double(g.x),
                         as_double(g.y), as_double(g.z));
  }
  return std::snprintf(buf, size, "%.6f,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g\n", row.t, as_double(g.x),
                       as_double(g.y), as_double(g.z), as_double(row.accel[0]),
                       as_double(row.accel[1]), as_double(row.accel[2]));
}

const GcsvPairer::Timed &GcsvPairer::accel_at(size_t i) const {
  return accel_[(accel_next_ + kAccelHistory - accel_size_ + i) % kAccelHistory];
}

namespace {

// A gcsv row is a gyroscope record with the accelerometer's values beside it;
// a new sensor has to say which part it plays.
bool leads_gcsv_row(uint8_t type) {
  switch (sensor_of_compact_type(type).value_or(Sensor::accel)) {
    case Sensor::gyro:
      return true;
    case Sensor::accel:
      return false;
  }
  return false;
}

}  // namespace

void GcsvPairer::add(const TimedRecord &record, std::vector<GcsvRow> &rows) {
  const Timed timed{record.t, record.values};
  if (leads_gcsv_row(record.values.type)) {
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

void GcsvPairer::finish(std::vector<GcsvRow> &rows) {
  for (const Timed &gyro : pending_) rows.push_back(pair(gyro));
  pending_.clear();
}

void GcsvPairer::drain(std::vector<GcsvRow> &rows) {
  if (accel_size_ == 0) return;
  const double newest = accel_at(accel_size_ - 1).t;
  while (!pending_.empty() && pending_.front().t <= newest) {
    rows.push_back(pair(pending_.front()));
    pending_.pop_front();
  }
}

double GcsvPairer::accel_hold_s() const {
  return kAccelHoldPeriods * (accel_period_s_ > 0.0 ? accel_period_s_ : kAccelLongestPeriodS);
}

GcsvRow GcsvPairer::pair(const Timed &gyro) const {
  GcsvRow row{gyro.t, gyro.values, false, {0.0f, 0.0f, 0.0f}};
  if (accel_size_ == 0) return row;
  const double t = gyro.t;
  const double hold = accel_hold_s();
  const GcsvRow none = row;
  auto held = [&](const Timed &a) {
    if (std::fabs(t - a.t) > hold) return none;  // too far: no values
    GcsvRow r = none;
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
