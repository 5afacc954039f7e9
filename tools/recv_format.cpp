/*
 * Turns motion records into the lines of two recording formats and, for the gcsv log, matches
 * accelerometer values to each gyroscope record. The header goes first, then one formatted line
 * per record; for gcsv the records pass through GcsvPairer::add(), which appends finished rows to
 * the caller's vector for format_gcsv_row(). Inside the pairer gyroscope records queue in pending_
 * while accelerometer records fill a ring, and a queued record becomes a row through pair(). After
 * the last record finish() has to be called, or the rows still queued are lost.
 */
#include "tools/recv_format.h"

#include <cinttypes>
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
  return with_arrival ? "sensor,t,x,y,z,arrival_ns\n" : "sensor,t,x,y,z\n";
}

// Nine significant digits are enough to read a float back to the same value. A result of size or
// more means the line was cut.
int format_csv_record(char *buf, size_t size, const MotionValues &record,
                      std::optional<int64_t> arrival_ns) {
  const char *sensor = record.type == kGyroRecordType ? "gyro" : "accel";
  if (arrival_ns) {
    return std::snprintf(buf, size, "%s,%.9g,%.9g,%.9g,%.9g,%" PRId64 "\n", sensor,
                         as_double(record.timestamp), as_double(record.x), as_double(record.y),
                         as_double(record.z), *arrival_ns);
  }
  return std::snprintf(buf, size, "%s,%.9g,%.9g,%.9g,%.9g\n", sensor, as_double(record.timestamp),
                       as_double(record.x), as_double(record.y), as_double(record.z));
}

// Takes either case and marks each axis in seen: xYz passes, XXY fails at its second X, XY fails
// on its length.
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

std::string gcsv_header(const char *orientation) {
  std::string header = "GYROFLOW IMU LOG\nversion,1.3\n";
  header += std::string("id,") + kGcsvId + "\n";
  header += std::string("orientation,") + orientation + "\n";
  header += "tscale,1\n";
  header += std::string("gscale,") + kGcsvGyroScale + "\n";
  header += "ascale,1\n";
  header += "t,gx,gy,gz,ax,ay,az\n";
  return header;
}

int format_gcsv_row(char *buf, size_t size, const GcsvRow &row) {
  const MotionValues &g = row.gyro;
  if (!row.has_accel) {
    return std::snprintf(buf, size, "%.9g,%.9g,%.9g,%.9g,,,\n", as_double(g.timestamp),
                         as_double(g.x), as_double(g.y), as_double(g.z));
  }
  return std::snprintf(buf, size, "%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g\n", as_double(g.timestamp),
                       as_double(g.x), as_double(g.y), as_double(g.z), as_double(row.accel[0]),
                       as_double(row.accel[1]), as_double(row.accel[2]));
}

const MotionValues &GcsvPairer::accel_at(size_t i) const {
  // accel_next_ is the slot the next record will take, so the oldest lies accel_size_ slots behind
  // it. Adding kAccelHistory first keeps the unsigned sum from wrapping: with 3 kept and
  // accel_next_ at 1, index 0 is slot (1 + 256 - 3) % 256 = 254.
  return accel_[(accel_next_ + kAccelHistory - accel_size_ + i) % kAccelHistory];
}

void GcsvPairer::add(const MotionValues &record, std::vector<GcsvRow> &rows) {
  if (record.type == kGyroRecordType) {
    pending_.push_back(record);
    drain(rows);
    // What drain() left is later than any accelerometer record so far. If none comes, the oldest
    // goes out with the held value, or with none, so the queue stays bounded.
    if (pending_.size() > kMaxPending) {
      rows.push_back(pair(pending_.front()));
      pending_.pop_front();
    }
    return;
  }
  if (accel_size_ > 0 && record.timestamp < accel_at(accel_size_ - 1).timestamp) {
    // The sender's clock started again: what waits belongs to the old run.
    finish(rows);
    accel_size_ = 0;
  }
  accel_[accel_next_] = record;
  accel_next_ = (accel_next_ + 1) % kAccelHistory;
  if (accel_size_ < kAccelHistory) ++accel_size_;
  drain(rows);
}

void GcsvPairer::finish(std::vector<GcsvRow> &rows) {
  for (const MotionValues &gyro : pending_) rows.push_back(pair(gyro));
  pending_.clear();
}

void GcsvPairer::drain(std::vector<GcsvRow> &rows) {
  if (accel_size_ == 0) return;
  const float newest = accel_at(accel_size_ - 1).timestamp;
  while (!pending_.empty() && pending_.front().timestamp <= newest) {
    rows.push_back(pair(pending_.front()));
    pending_.pop_front();
  }
}

GcsvRow GcsvPairer::pair(const MotionValues &gyro) const {
  GcsvRow row{gyro, false, {0.0f, 0.0f, 0.0f}};
  if (accel_size_ == 0) return row;
  row.has_accel = true;
  const float t = gyro.timestamp;
  const MotionValues &oldest = accel_at(0);
  const MotionValues &newest = accel_at(accel_size_ - 1);
  const MotionValues *exact = nullptr;
  if (t <= oldest.timestamp) exact = &oldest;
  if (t >= newest.timestamp) exact = &newest;
  if (exact != nullptr) {
    row.accel = {exact->x, exact->y, exact->z};
    return row;
  }
  // The last kept record at or before t; the one after it is later than t.
  size_t lo = 0, hi = accel_size_ - 1;
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    if (accel_at(mid).timestamp <= t) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  const MotionValues &a = accel_at(lo);
  const MotionValues &b = accel_at(hi);
  if (a.timestamp == t) {
    row.accel = {a.x, a.y, a.z};
    return row;
  }
  // Here a is before t and b after it, so the divisor is above zero. With a at 1.0, b at 1.5 and t
  // at 1.25, f is 0.5, and values 2 and 4 give 3.
  const double f = (as_double(t) - as_double(a.timestamp)) /
                   (as_double(b.timestamp) - as_double(a.timestamp));
  auto lerp = [f](float from, float to) {
    return static_cast<float>(as_double(from) + (as_double(to) - as_double(from)) * f);
  };
  row.accel = {lerp(a.x, b.x), lerp(a.y, b.y), lerp(a.z, b.z)};
  return row;
}
