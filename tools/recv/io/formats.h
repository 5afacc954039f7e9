// Recording formats: plain CSV (one line per record) and the gyroflow IMU
// log (gcsv 1.3), whose rows carry accelerometer values paired onto the
// gyroscope times. Both use each record's best time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/motion_record.h"
#include "tools/recv/io/imu_pairing.h"
#include "tools/recv/core/timeline.h"

// sensor,t,x,y,z,t_wire,seq,source[,arrival_ns]: t the best time (%.6f),
// t_wire the compact record's float32 time (%.9g; empty for precise records),
// seq the precise record's sequence number (empty for compact records),
// source the sender's ADDRESS:PORT.
const char *csv_header(bool with_arrival);
// One line with its newline into buf; returns the length (snprintf's result).
int format_csv_record(char *buf, size_t size, const TimedRecord &record,
                      std::optional<int64_t> arrival_ns, const char *source);

// Three axis letters, each of x, y, z once, upper case for +, lower for -.
bool valid_gcsv_orientation(const char *orientation);
// unix_time_s: the optional timestamp line, the UNIX time of the first row
// by the receiver's clock (when its gyroscope record arrived).
std::string gcsv_header(const char *orientation,
                        std::optional<double> unix_time_s = std::nullopt);

// t,gx,gy,gz,ax,ay,az; a row without accelerometer values is t,gx,gy,gz
// (a gcsv reader takes any row of seven fields as an accelerometer sample,
// an empty field as 0).
int format_gcsv_row(char *buf, size_t size, const ImuRow &row);
