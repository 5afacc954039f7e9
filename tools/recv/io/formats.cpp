/*
 * Turns single records and paired rows into the text of two recording formats, CSV and gcsv.
 * Nothing is kept between calls: the row functions fill the caller's buffer, the header functions
 * return the text that belongs ahead of the rows. valid_gcsv_orientation has to pass before
 * gcsv_header, which copies the letters unchecked.
 */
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

// A result of size or more means that the line was cut. source is written without quotes, so it
// must hold no comma or line break; log_source_name sees to that for logs.
int format_csv_record(char *buf, size_t size, const TimedRecord &record,
                      std::optional<int64_t> arrival_ns, const char *source) {
  const MotionValues &v = record.values;
  const char *sensor = sensor_name(sensor_of_compact_type(v.type).value_or(Sensor::accel));
  // The field that does not apply stays empty but keeps its commas, so the columns do not shift.
  // Nine significant digits bring a float32 back exactly.
  char wire[32] = "";
  char seq[16] = "";
  if (record.precise) {
    std::snprintf(seq, sizeof seq, "%" PRIu32, record.seq);
  } else {
    std::snprintf(wire, sizeof wire, "%.9g", as_double(v.timestamp));
  }
  // The text brings its own comma, so without an arrival the column is gone altogether. This has
  // to agree with the with_arrival given to csv_header.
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
    // The range test stands before the lookup, since axis - 'x' is the index into seen. "Xyz"
    // passes; "xXz" fails at its second letter, because case does not make another axis.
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

int format_gcsv_row(char *buf, size_t size, const ImuRow &row) {
  const MotionValues &g = row.gyro;
  // The row ends after the gyroscope values; zeros in accel would otherwise read as a measurement.
  if (!row.has_accel) {
    return std::snprintf(buf, size, "%.6f,%.9g,%.9g,%.9g\n", row.t, as_double(g.x),
                         as_double(g.y), as_double(g.z));
  }
  return std::snprintf(buf, size, "%.6f,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g\n", row.t, as_double(g.x),
                       as_double(g.y), as_double(g.z), as_double(row.accel[0]),
                       as_double(row.accel[1]), as_double(row.accel[2]));
}
