#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <bit>
#include <cstdint>
#include <ostream>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "records/motion_record.h"
#include "tools/recv/io/formats.h"
#include "tools/recv/io/recordings.h"

#include <glib.h>

namespace {

// A compact record whose best time is its wire time.
TimedRecord gyro(float t, float x = 0, float y = 0, float z = 0) {
  TimedRecord r;
  r.values = {kGyroRecordType, t, x, y, z};
  // The float widens to double without change, so a row's t can later be compared with a float
  // literal by ==.
  r.t = t;
  return r;
}
TimedRecord accel(float t, float x = 0, float y = 0, float z = 0) {
  TimedRecord r = gyro(t, x, y, z);
  r.values.type = kAccelRecordType;
  return r;
}
// The record comes in by value and its wire time stays untouched, so t and values.timestamp can
// disagree. That is how tests show which of the two a formatter or the pairer reads.
TimedRecord at(TimedRecord r, double t) {
  r.t = t;
  return r;
}

// The returned count sets the string's length, so the result holds exactly what the formatter
// wrote. Without an arrival time the line ends at the source column.
std::string csv_line(const TimedRecord &r, std::optional<int64_t> arrival = std::nullopt) {
  char buf[256];
  const int n = format_csv_record(buf, sizeof buf, r, arrival, "198.18.1.2:5000");
  return std::string(buf, static_cast<size_t>(n));
}

// Fixes the two ways time is written: t with six decimals from the best time, t_wire in its
// shortest form from the float. A compact record leaves seq empty, a precise one leaves t_wire
// empty, and the commas stay so columns keep their places.
TEST(Csv, HeaderAndLines) {
  EXPECT_STREQ(csv_header(false), "sensor,t,x,y,z,t_wire,seq,source\n");
  EXPECT_STREQ(csv_header(true), "sensor,t,x,y,z,t_wire,seq,source,arrival_ns\n");
  EXPECT_EQ(csv_line(gyro(100.5f, 1.0f, -1.0f, 0.0f)), "gyro,100.500000,1,-1,0,100.5,,198.18.1.2:5000\n");
  EXPECT_EQ(csv_line(accel(0.25f, -8.0f, -0.0f, 7.999755859375f)),
            "accel,0.250000,-8,-0,7.99975586,0.25,,198.18.1.2:5000\n");
  EXPECT_EQ(csv_line(accel(1.0f), 123456789012345),
            "accel,1.000000,0,0,0,1,,198.18.1.2:5000,123456789012345\n");
  // A reconstructed time beside the float it came as.
  EXPECT_EQ(csv_line(at(gyro(2592000.0f), 2592000.000125)),
            "gyro,2592000.000125,0,0,0,2592000,,198.18.1.2:5000\n");
  // A precise record: exact time, no wire time, its sequence number.
  PreciseRecord p{kPreciseAccelRecordType, 4294967295u, 2147483637, 999999, 4096, 0, -32768};
  TimedRecord precise;
  // Raw 4096 becomes 1 and raw -32768 becomes -8, so one unit is 4096 counts. Seconds and
  // microseconds join in a double, where 2147483637.999999 keeps all six decimals.
  precise.values = precise_record_values(p);
  precise.t = precise_record_time(p);
  precise.precise = true;
  precise.seq = p.seq;
  EXPECT_EQ(csv_line(precise, 5), "accel,2147483637.999999,1,0,-8,,4294967295,198.18.1.2:5000,5\n");
}

TEST(Csv, EveryValueReadsBackToTheSameFloat) {
  // Values whose shortest decimal forms need all nine digits.
  const uint32_t bits[] = {0x3E242715, 0xC37A232D, 0x358637BD, 0x4B800000, 0x00000001,
                           0x7F7FFFFF, 0x3DCCCCCD};
  for (uint32_t b : bits) {
    const float value = std::bit_cast<float>(b);
    const std::string line = csv_line(gyro(value, value, value, value));
    SCOPED_TRACE(line);
    const char *p = line.c_str() + std::string("gyro,").size();
    p = std::strchr(p, ',') + 1;  // past t, which has six decimals
    for (int field = 0; field < 4; ++field) {
      char *end = nullptr;
      EXPECT_EQ(std::bit_cast<uint32_t>(std::strtof(p, &end)), b);
      // strtof stops at the comma after the number; one step further is the next field. The last
      // one read, t_wire, still has a comma after it because the empty seq column follows.
      p = end + 1;
    }
  }
}

TEST(Gcsv, Header) {
  // The searched text starts with a newline and spans three lines, so it also proves that the
  // start time sits between orientation and tscale. With no start time, as in the next check, that
  // line is left out.
  EXPECT_NE(gcsv_header("xYz", 1700000000.25)
                .find("\norientation,xYz\ntimestamp,1700000000.250\ntscale,1\n"),
            std::string::npos);
  EXPECT_EQ(gcsv_header("XYZ"),
            "GYROFLOW IMU LOG\n"
            "version,1.3\n"
            "id,brenmar\n"
            "orientation,XYZ\n"
            "tscale,1\n"
            "gscale,0.017453292519943295\n"
            "ascale,1\n"
            "t,gx,gy,gz,ax,ay,az\n");
}

TEST(Gcsv, Orientation) {
  // Each of the three axes must appear exactly once, in either case. That is why xXy fails: case
  // does not make it a different axis.
  for (const char *good : {"XYZ", "xyz", "YxZ", "zXy"}) {
    EXPECT_TRUE(valid_gcsv_orientation(good)) << good;
  }
  for (const char *bad : {"", "XY", "XYZX", "XXZ", "xXy", "ABC", "XY1"}) {
    EXPECT_FALSE(valid_gcsv_orientation(bad)) << bad;
  }
  EXPECT_FALSE(valid_gcsv_orientation(nullptr));
}

TEST(Gcsv, RowFormat) {
  char buf[256];
  ImuRow row{2592000.000125, 0, gyro(2592000.0f, 1.0f, -2.0f, 0.0078125f).values, true,
              {0.0f, 0.0f, 1.0f}};
  EXPECT_EQ(std::string(buf, format_gcsv_row(buf, sizeof buf, row)),
            "2592000.000125,1,-2,0.0078125,0,0,1\n");
  row.has_accel = false;
  EXPECT_EQ(std::string(buf, format_gcsv_row(buf, sizeof buf, row)),
            "2592000.000125,1,-2,0.0078125\n");
}

// Feeds records through a pairer and returns the rows, finish() included.
std::vector<ImuRow> pair_all(const std::vector<TimedRecord> &records, bool finish = true) {
  ImuPairer pairer;
  std::vector<ImuRow> rows;
  for (const TimedRecord &r : records) pairer.add(r, rows);
  if (finish) pairer.finish(rows);
  return rows;
}

struct PairCase {
  const char *name;
  std::vector<TimedRecord> records;
  std::vector<std::array<double, 4>> expected;  // gyro t, then accel x, y, z (NaN: none)
};

// NaN compares unequal to everything, itself included, so the test must look for it with isnan()
// before comparing accelerometer values.
constexpr double kNone = NAN;

void PrintTo(const PairCase &c, std::ostream *os) { *os << c.name; }

class Pairing : public testing::TestWithParam<PairCase> {};

TEST_P(Pairing, AccelerometerOnGyroscopeTimes) {
  const PairCase &c = GetParam();
  const std::vector<ImuRow> rows = pair_all(c.records);
  ASSERT_EQ(rows.size(), c.expected.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].t, c.expected[i][0]);
    if (std::isnan(c.expected[i][1])) {
      EXPECT_FALSE(rows[i].has_accel);
      continue;
    }
    EXPECT_TRUE(rows[i].has_accel);
    EXPECT_EQ(rows[i].accel[0], c.expected[i][1]);
    EXPECT_EQ(rows[i].accel[1], c.expected[i][2]);
    EXPECT_EQ(rows[i].accel[2], c.expected[i][3]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, Pairing,
    testing::Values(
        PairCase{"interpolated_between_neighbours",
                 {accel(1.0f, 0, 0, 1), gyro(1.25f), gyro(1.5f), accel(2.0f, 4, -4, 0)},
                 {{1.25f, 1, -1, 0.75f}, {1.5f, 2, -2, 0.5f}}},
        PairCase{"exact_times_take_the_record",
                 {accel(1.0f, 1, 2, 3), gyro(1.0f), accel(2.0f, 5, 6, 7), gyro(2.0f)},
                 {{1.0f, 1, 2, 3}, {2.0f, 5, 6, 7}}},
        // Near the first accelerometer record (its period unknown yet: the
        // camera's longest, 8 ms, held 4 times) it is held; further, nothing.
        PairCase{"before_the_first_accel_holds_it_a_few_periods",
                 {gyro(0.5f), gyro(0.995f), accel(1.0f, 0, 0, 1), accel(1.001f, 0, 0, 3)},
                 {{0.5f, kNone, kNone, kNone}, {0.995f, 0, 0, 1}}},
        // The accelerometer stopped (10 ms period): held 40 ms, then no values.
        PairCase{"after_the_last_accel_holds_it_a_few_periods",
                 {accel(1.0f, 0, 0, 1), accel(1.01f, 0, 0, 2), gyro(1.04f), gyro(1.06f),
                  gyro(3.0f)},
                 {{1.04f, 0, 0, 2}, {1.06f, kNone, kNone, kNone}, {3.0f, kNone, kNone, kNone}}},
        // A gap in the accelerometer's records is not bridged.
        PairCase{"gap_in_the_accel_records",
                 {accel(1.0f, 0, 0, 1), accel(1.01f, 0, 0, 2), gyro(1.02f), gyro(1.5f),
                  gyro(1.99f), accel(2.0f, 0, 0, 4), accel(2.01f, 0, 0, 5)},
                 {{1.02f, 0, 0, 2}, {1.5f, kNone, kNone, kNone}, {1.99f, 0, 0, 4}}},
        // An accelerometer value stands for 4 of its periods (here 1/128 s: 1/32 s)
        // and no longer: just inside, exactly at and just past the bound.
        PairCase{"after_the_last_accel_held_four_periods_exactly",
                 {accel(1.0f, 0, 0, 1), accel(1.0078125f, 0, 0, 2), accel(1.015625f, 0, 0, 3),
                  gyro(1.0458984375f), gyro(1.046875f), gyro(1.0478515625f)},
                 {{1.0458984375f, 0, 0, 3},
                  {1.046875f, 0, 0, 3},
                  {1.0478515625f, kNone, kNone, kNone}}},
        // Before the first one, with its period not known yet: 4 times 8 ms.
        PairCase{"before_the_first_accel_just_inside_and_past_four_periods",
                 {gyro(0.967f), gyro(0.969f), accel(1.0f, 0, 0, 1), accel(1.001f, 0, 0, 3)},
                 {{0.967f, kNone, kNone, kNone}, {0.969f, 0, 0, 1}}},
        // Records up to 2 hold times apart are interpolated (1.5 and 2 holds)...
        PairCase{"accel_gap_of_one_and_a_half_holds_is_interpolated",
                 {accel(1.0f, 0, 0, 0), accel(1.0078125f, 0, 0, 0), gyro(1.03125f),
                  accel(1.0546875f, 0, 0, 4)},
                 {{1.03125f, 0, 0, 2}}},
        PairCase{"accel_gap_of_two_holds_is_interpolated",
                 {accel(1.0f, 0, 0, 0), accel(1.0078125f, 0, 0, 0), gyro(1.0234375f),
                  accel(1.0703125f, 0, 0, 4)},
                 {{1.0234375f, 0, 0, 1}}},
        // ...further apart (2.5 holds), each side is held for one hold time.
        PairCase{"accel_gap_past_two_holds_holds_each_side_one_hold",
                 {accel(1.0f, 0, 0, 0), accel(1.0078125f, 0, 0, 1), gyro(1.0390625f),
                  gyro(1.046875f), gyro(1.0546875f), accel(1.0859375f, 0, 0, 5)},
                 {{1.0390625f, 0, 0, 1},
                  {1.046875f, kNone, kNone, kNone},
                  {1.0546875f, 0, 0, 5}}},
        // A gyroscope backlog: its records are older than accelerometer records already seen.
        PairCase{"late_gyro_uses_the_kept_history",
                 {accel(1.0f, 0, 0, 0), accel(2.0f, 2, 0, 0), accel(3.0f, 6, 0, 0),
                  accel(4.0f, 6, 0, 8), gyro(1.5f), gyro(2.5f), gyro(3.5f)},
                 {{1.5f, 1, 0, 0}, {2.5f, 4, 0, 0}, {3.5f, 6, 0, 4}}},
        // Rows keep the order in which the gyroscope records came.
        PairCase{"rows_in_arrival_order",
                 {accel(1.0f, 1, 0, 0), gyro(3.0f), gyro(2.5f), accel(4.0f, 4, 0, 0)},
                 {{3.0f, 3, 0, 0}, {2.5f, 2.5f, 0, 0}}},
        // The sender restarted: waiting rows are written with what the old run knew.
        PairCase{"clock_restart",
                 {accel(10.0f, 1, 0, 0), accel(10.01f, 1, 0, 0), gyro(10.02f),
                  accel(0.5f, 2, 0, 0), gyro(0.5f)},
                 {{10.02f, 1, 0, 0}, {0.5f, 2, 0, 0}}},
        // The gyroscope's restart is seen first: its new rows wait for the
        // new run's accelerometer, and a late one of the old run is left out.
        PairCase{"gyro_restart_first",
                 {accel(10.0f, 1, 0, 0), gyro(9.995f), gyro(0.2f), gyro(0.201f),
                  accel(10.005f, 9, 0, 0), accel(0.202f, 2, 0, 0), accel(0.203f, 4, 0, 0)},
                 {{9.995f, 1, 0, 0}, {0.2f, 2, 0, 0}, {0.201f, 2, 0, 0}}},
        // Reconstructed times, finer than the floats, decide the pairing.
        PairCase{"best_time_not_wire_time",
                 {at(accel(2592000.0f, 0, 0, 0), 2592000.0625), at(gyro(2592000.0f), 2592000.09375),
                  at(accel(2592000.0f, 4, 0, 0), 2592000.125)},
                 {{2592000.09375, 2, 0, 0}}}),
    [](const testing::TestParamInfo<PairCase> &info) { return info.param.name; });

TEST(ImuPairer, GyroWaitsForALaterAccelerometerRecord) {
  ImuPairer pairer;
  std::vector<ImuRow> rows;
  pairer.add(accel(1.0f), rows);
  pairer.add(gyro(1.5f), rows);
  EXPECT_TRUE(rows.empty());
  pairer.add(accel(1.25f), rows);
  EXPECT_TRUE(rows.empty());
  pairer.add(accel(2.0f), rows);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].t, 1.5);
}

TEST(ImuPairer, WithoutAccelerometerRowsHaveNoAccelerometerValues) {
  ImuPairer pairer;
  std::vector<ImuRow> rows;
  for (size_t i = 0; i < ImuPairer::kMaxPending; ++i) {
    pairer.add(gyro(static_cast<float>(i)), rows);
  }
  EXPECT_TRUE(rows.empty());
  // Past the bound the oldest row goes out instead of waiting without end.
  pairer.add(gyro(1e6f), rows);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].t, 0.0);
  EXPECT_FALSE(rows[0].has_accel);
  pairer.finish(rows);
  EXPECT_EQ(rows.size(), ImuPairer::kMaxPending + 1);
  EXPECT_EQ(rows.back().t, 1e6);
}

// Both sensors (8 kHz, 1 kHz) for a second, a stop, then a start with the
// accelerometer off: the camera's clock goes on, so no restart shows; every
// row of the second run has four fields, none holds the last accelerometer value.
TEST(ImuPairer, AStartWithoutTheAccelerometerGivesRowsOfFourFields) {
  ImuPairer pairer;
  std::vector<ImuRow> rows;
  const double start = 86400.0;
  for (int i = 0; i < 8000; ++i) {
    const double t = start + i * 125e-6;
    pairer.add(at(gyro(static_cast<float>(t), 1), t), rows);
    if (i % 8 == 0) pairer.add(at(accel(static_cast<float>(t), 0, 0, 1), t), rows);
  }
  const double restart = start + 3.0;
  for (int i = 0; i < 8000; ++i) {
    const double t = restart + i * 125e-6;
    pairer.add(at(gyro(static_cast<float>(t), 2), t), rows);
  }
  pairer.finish(rows);
  ASSERT_EQ(rows.size(), 16000u);
  size_t with_accel = 0;
  for (const ImuRow &row : rows) {
    char buf[256];
    const std::string line(buf, static_cast<size_t>(format_gcsv_row(buf, sizeof buf, row)));
    const auto fields = std::count(line.begin(), line.end(), ',') + 1;
    if (row.gyro.x == 2.0f) {
      ASSERT_EQ(fields, 4) << line;
    } else if (fields == 7) {
      ++with_accel;
    }
  }
  // The first run's rows have the accelerometer, up to its last few periods.
  EXPECT_GE(with_accel, 7990u);
}

TEST(ImuPairer, AccelerometerRecordsAloneGiveNoRows) {
  EXPECT_TRUE(pair_all({accel(1.0f), accel(2.0f)}).empty());
}


std::string read_text(const std::string &path) {
  g_autofree gchar *text = nullptr;
  // A missing file comes back as text naming its path, so the comparison that follows fails with a
  // message showing which file was absent.
  if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr)) return "<missing " + path + ">";
  return text;
}

// Two cameras interleaved, as a fleet's records reach the writer.
std::vector<TimedRecord> two_cameras(const std::string &a, const std::string &b) {
  // The records keep pointers to a and b, so the caller's strings must outlive the returned
  // vector. x is 1 for the first camera and 2 for the second, which makes a line that lands in the
  // wrong file visible.
  std::vector<TimedRecord> out;
  for (int i = 0; i < 4; ++i) {
    for (const std::string *source : {&a, &b}) {
      const float x = source == &a ? 1.0f : 2.0f;
      TimedRecord g = gyro(10.0f + static_cast<float>(i), x);
      TimedRecord acc = accel(10.0f + static_cast<float>(i), x);
      g.source = acc.source = source;
      out.push_back(g);
      out.push_back(acc);
    }
  }
  return out;
}

TEST(Recordings, FileNamesWithTheSourcePlaceholder) {
  EXPECT_EQ(source_path("run-{source}.gcsv", "198.18.1.2:5000"), "run-198.18.1.2:5000.gcsv");
  EXPECT_EQ(source_path("{source}/{source}.csv", "a:1"), "a:1/a:1.csv");
  EXPECT_EQ(source_path("run.csv", "a:1"), "run.csv");
}

// Where each camera's records go, for plain names and {source} patterns.
TEST(Recordings, EachCameraKeepsItsOwnLinesAndAPlainGcsvHoldsTheFirstOnly) {
  struct Case {
    const char *name;
    const char *csv;
    const char *gcsv;
    bool csv_per_source;
    bool gcsv_per_source;
  };
  const Case cases[] = {
      {"plain_names", "run.csv", "run.gcsv", false, false},
      {"patterns", "run-{source}.csv", "run-{source}.gcsv", true, true},
  };
  const std::string a = "198.18.1.2:5000";
  const std::string b = "198.18.1.3:5000";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_autofree gchar *dir = g_dir_make_tmp("recordings-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    const std::string base = std::string(dir) + "/";
    RecordingSettings settings;
    settings.path(SinkFormat::csv) = base + c.csv;
    settings.path(SinkFormat::gcsv) = base + c.gcsv;
    Recordings recordings;
    std::string error;
    ASSERT_TRUE(recordings.open(settings, error)) << error;
    for (const TimedRecord &r : two_cameras(a, b)) recordings.take(r);
    ASSERT_TRUE(recordings.finish(error)) << error;

    // Lines of one camera, from the CSV (the source column) and the gcsv.
    const auto csv_lines_of = [&](const std::string &source) {
      const std::string path = c.csv_per_source ? source_path(settings.path(SinkFormat::csv), source) : settings.path(SinkFormat::csv);
      std::vector<std::string> lines;
      gchar **split = g_strsplit(read_text(path).c_str(), "\n", -1);
      EXPECT_STREQ(split[0], "sensor,t,x,y,z,t_wire,seq,source");
      for (gchar **l = split + 1; *l != nullptr; ++l) {
        if (g_str_has_suffix(*l, ("," + source).c_str())) lines.emplace_back(*l);
      }
      g_strfreev(split);
      return lines;
    };
    const std::vector<std::string> of_a = csv_lines_of(a);
    ASSERT_EQ(of_a.size(), 8u);
    EXPECT_EQ(of_a[0], "gyro,10.000000,1,0,0,10,,198.18.1.2:5000");
    EXPECT_EQ(of_a[1], "accel,10.000000,1,0,0,10,,198.18.1.2:5000");
    const std::vector<std::string> of_b = csv_lines_of(b);
    ASSERT_EQ(of_b.size(), 8u);
    EXPECT_EQ(of_b[7], "accel,13.000000,2,0,0,13,,198.18.1.3:5000");

    const std::string gcsv_a = read_text(c.gcsv_per_source ? source_path(settings.path(SinkFormat::gcsv), a)
                                                           : settings.path(SinkFormat::gcsv));
    EXPECT_NE(gcsv_a.find("\n10.000000,1,0,0,1,0,0\n"), std::string::npos) << gcsv_a;
    EXPECT_EQ(gcsv_a.find(",2,0,0"), std::string::npos) << "no row of the other camera";
    if (c.gcsv_per_source) {
      const std::string gcsv_b = read_text(source_path(settings.path(SinkFormat::gcsv), b));
      EXPECT_EQ(gcsv_b.rfind("GYROFLOW IMU LOG\n", 0), 0u);
      EXPECT_NE(gcsv_b.find("\n13.000000,2,0,0,2,0,0\n"), std::string::npos) << gcsv_b;
      EXPECT_TRUE(recordings.gcsv_left_out().empty());
    } else {
      EXPECT_EQ(recordings.gcsv_source(), a);
      EXPECT_EQ(recordings.gcsv_left_out(),
                (std::vector<std::pair<std::string, uint64_t>>{{b, 8}}));
      EXPECT_EQ(recordings.gcsv_paths(), std::vector<std::string>{settings.path(SinkFormat::gcsv)});
    }
    g_autofree gchar *rm = g_strdup_printf("rm -rf '%s'", dir);
    ASSERT_EQ(system(rm), 0);
  }
}

TEST(Recordings, AFileThatCannotBeOpenedIsAFailure) {
  RecordingSettings settings;
  settings.path(SinkFormat::csv) = "/nonexistent-folder/run-{source}.csv";
  Recordings recordings;
  std::string error;
  ASSERT_TRUE(recordings.open(settings, error)) << "a pattern opens at each camera's first record";
  const std::string a = "198.18.1.2:5000";
  TimedRecord g = gyro(1.0f);
  g.source = &a;
  recordings.take(g);
  EXPECT_FALSE(recordings.active());
  EXPECT_TRUE(recordings.lost());
  EXPECT_FALSE(recordings.finish(error));
  EXPECT_NE(error.find("/nonexistent-folder/run-198.18.1.2:5000.csv"), std::string::npos) << error;
}

}  // namespace
