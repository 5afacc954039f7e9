// The recording files: always new files inside their folder, and a recording
// that ends by itself (a failed write, its size cap, the free-space floor).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "records/log_format.h"
#include "records/motion_record.h"
#include "tools/recv/io/camera_logs.h"
#include "tools/recv/io/recordings.h"

#include <glib.h>

namespace {

const std::string kCamera = "198.18.1.2:5000";

TimedRecord gyro(double t) {
  TimedRecord r;
  r.values = {kGyroRecordType, static_cast<float>(t), 1, 2, 3};
  r.t = t;
  r.source = &kCamera;
  return r;
}

TimedRecord accel(double t) {
  TimedRecord r = gyro(t);
  r.values.type = kAccelRecordType;
  return r;
}

std::string read_text(const std::string &path) {
  g_autofree gchar *text = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(path.c_str(), &text, &size, nullptr)) return "(unreadable)";
  return std::string(text, size);
}

bool exists(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// A scratch folder with a recording folder in it, and "outside" beside it,
// where nothing may ever be written.
class RecordingFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    g_autofree gchar *top = g_dir_make_tmp("recordings-XXXXXX", nullptr);
    ASSERT_NE(top, nullptr);
    top_ = top;
    dir_ = top_ + "/rec";
    outside_ = top_ + "/outside";
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(outside_.c_str(), 0700), 0);
  }
  void TearDown() override {
    g_autofree gchar *rm = g_strdup_printf("rm -rf '%s'", top_.c_str());
    ASSERT_EQ(system(rm), 0);
  }
  std::string in(const std::string &name) const { return dir_ + "/" + name; }
  void link(const std::string &target, const std::string &name) const {
    ASSERT_EQ(symlink(target.c_str(), in(name).c_str()), 0);
  }
  void plant(const std::string &name) const {
    ASSERT_TRUE(g_file_set_contents(in(name).c_str(), "planted\n", -1, nullptr));
  }
  // Outside holds its one file as it was, and no planted file was changed.
  void expect_untouched(const std::vector<std::string> &planted) const {
    g_autoptr(GDir) outside = g_dir_open(outside_.c_str(), 0, nullptr);
    ASSERT_NE(outside, nullptr);
    std::vector<std::string> names;
    for (const char *name; (name = g_dir_read_name(outside)) != nullptr;) names.emplace_back(name);
    EXPECT_EQ(names, std::vector<std::string>{"file"}) << "written outside the folder";
    EXPECT_EQ(read_text(outside_ + "/file"), "planted\n");
    for (const std::string &name : planted) EXPECT_EQ(read_text(in(name)), "planted\n") << name;
  }
  static void record_some(Recordings &r, int n = 4) {
    for (int i = 0; i < n; ++i) {
      r.take(gyro(10 + i / 1024.0));
      r.take(accel(10 + i / 1024.0));
    }
  }

  std::string top_, dir_, outside_;
};

TEST(RecordingNames, NumberedBeforeTheExtension) {
  const struct {
    const char *path;
    int n;
    const char *numbered;
  } cases[] = {
      {"dir/run.csv", 1, "dir/run.csv"},
      {"dir/run.csv", 2, "dir/run-2.csv"},
      {"dir/run.1.gcsv", 3, "dir/run.1-3.gcsv"},
      {"dir.d/run", 2, "dir.d/run-2"},
      {"dir/.csv", 2, "dir/.csv-2"},
      {"run", 12, "run-12"},
  };
  for (const auto &c : cases) EXPECT_EQ(numbered_path(c.path, c.n), c.numbered) << c.path;
}

// What is in the way of a recording's name, and where its records then go.
TEST_F(RecordingFiles, ATakenNameIsNeverWrittenThrough) {
  struct Case {
    const char *name;
    bool numbered;              // the page's recordings
    // Names in the folder that link outside: to nothing, or to outside/file with "=".
    std::vector<const char *> links;
    std::vector<const char *> planted;  // regular files already there
    const char *csv;
    const char *gcsv;
    // Where the records go; empty: refused (a name named on the command line).
    const char *csv_written;
    const char *gcsv_written;
  };
  const Case cases[] = {
      {"dangling_link_numbered", true, {"brenmar-1.csv"}, {}, "brenmar-1.csv", "brenmar-1.gcsv",
       "brenmar-1-2.csv", "brenmar-1-2.gcsv"},
      {"existing_file_numbered", true, {}, {"brenmar-1.csv"}, "brenmar-1.csv", "brenmar-1.gcsv",
       "brenmar-1-2.csv", "brenmar-1-2.gcsv"},
      // Both files of a recording carry one number, though only the second was taken.
      {"second_name_taken", true, {"brenmar-1.gcsv"}, {"brenmar-1-2.csv"}, "brenmar-1.csv",
       "brenmar-1.gcsv", "brenmar-1-3.csv", "brenmar-1-3.gcsv"},
      {"named_existing_file", false, {}, {"run.csv"}, "run.csv", "", "", ""},
      {"named_dangling_link", false, {"run.csv"}, {}, "run.csv", "", "", ""},
      {"named_gcsv_link_to_a_file", false, {"=run.gcsv"}, {}, "run.csv", "run.gcsv", "", ""},
      {"source_pattern_link", false, {"cam-198.18.1.2:5000.csv"}, {}, "cam-{source}.csv", "",
       "cam-198.18.1.2:5000-2.csv", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_TRUE(g_file_set_contents((outside_ + "/file").c_str(), "planted\n", -1, nullptr));
    for (const char *name : c.links) {
      if (*name == '=') {
        link(outside_ + "/file", name + 1);
      } else {
        link(outside_ + "/" + name, name);
      }
    }
    for (const char *name : c.planted) plant(name);

    RecordingSettings settings;
    settings.path(SinkFormat::csv) = in(c.csv);
    if (*c.gcsv != '\0') settings.path(SinkFormat::gcsv) = in(c.gcsv);
    settings.number_taken_names = c.numbered;
    Recordings recordings;
    std::string error;
    const bool opened = recordings.open(settings, error);
    if (*c.csv_written == '\0') {
      EXPECT_FALSE(opened);
      EXPECT_TRUE(recordings.name_taken());
      EXPECT_NE(error.find(" exists"), std::string::npos) << error;
      if (c.planted.empty()) {
        EXPECT_FALSE(exists(in(c.csv)) && *c.gcsv != '\0')
            << "the csv made by this start is given back";
      }
    } else {
      ASSERT_TRUE(opened) << error;
      record_some(recordings);
      ASSERT_TRUE(recordings.finish(error)) << error;
      const std::string csv = read_text(in(c.csv_written));
      EXPECT_EQ(csv.rfind("sensor,", 0), 0u) << csv;
      EXPECT_NE(csv.find("gyro,10.000000,1,2,3,10,,198.18.1.2:5000\n"), std::string::npos) << csv;
      EXPECT_EQ(recordings.csv_paths(), std::vector<std::string>{in(c.csv_written)});
      if (*c.gcsv_written != '\0') {
        EXPECT_EQ(read_text(in(c.gcsv_written)).rfind("GYROFLOW IMU LOG\n", 0), 0u);
        EXPECT_EQ(recordings.gcsv_paths(), std::vector<std::string>{in(c.gcsv_written)});
      }
    }
    expect_untouched({c.planted.begin(), c.planted.end()});
  }
}

// No floor either: a device's folder (/dev, a small tmpfs in a container) is not filled.
TEST_F(RecordingFiles, ANamedDeviceIsWrittenAsItIs) {
  RecordingSettings settings;
  settings.path(SinkFormat::csv) = "/dev/null";
  settings.min_free_bytes = uint64_t{1} << 62;
  Recordings recordings;
  std::string error;
  ASSERT_TRUE(recordings.open(settings, error)) << error;
  record_some(recordings);
  EXPECT_TRUE(recordings.finish(error)) << error;
}

// A full disk: the recording ends, says why, and takes no more records.
TEST_F(RecordingFiles, AFailedWriteEndsTheRecording) {
  RecordingSettings settings;
  settings.path(SinkFormat::csv) = "/dev/full";
  Recordings recordings;
  std::string error;
  ASSERT_TRUE(recordings.open(settings, error)) << error;
  // Enough records to fill the file's buffer several times over.
  for (int i = 0; i < 100000 && recordings.active(); ++i) recordings.take(gyro(i / 1000.0));
  EXPECT_FALSE(recordings.active());
  EXPECT_TRUE(recordings.lost());
  EXPECT_NE(recordings.ended().find("writing /dev/full failed: No space left on device"),
            std::string::npos)
      << recordings.ended();
  EXPECT_TRUE(recordings.take_end_notice());
  EXPECT_FALSE(recordings.take_end_notice()) << "the end is told once";
  recordings.take(gyro(200.0));
  EXPECT_FALSE(recordings.finish(error));
  EXPECT_EQ(error, recordings.ended());
}

// The cap counts every file of the recording; it ends on whole lines, cleanly.
TEST_F(RecordingFiles, TheSizeCapEndsTheRecordingOnWholeLines) {
  RecordingSettings settings;
  settings.path(SinkFormat::csv) = in("cam-{source}.csv");
  settings.path(SinkFormat::gcsv) = in("run.gcsv");
  settings.max_bytes = 8192;
  Recordings recordings;
  std::string error;
  ASSERT_TRUE(recordings.open(settings, error)) << error;
  int taken = 0;
  for (; taken < 10000 && recordings.active(); ++taken) {
    recordings.take(gyro(10 + taken / 1024.0));
    recordings.take(accel(10 + taken / 1024.0));
  }
  EXPECT_LT(taken, 10000);
  EXPECT_FALSE(recordings.active());
  EXPECT_FALSE(recordings.lost());
  EXPECT_NE(recordings.ended().find("size cap of 8.0 KiB (--record-max-bytes)"), std::string::npos)
      << recordings.ended();
  EXPECT_TRUE(recordings.finish(error)) << error;
  const std::string csv = read_text(in("cam-198.18.1.2:5000.csv"));
  const std::string gcsv = read_text(in("run.gcsv"));
  EXPECT_LE(csv.size() + gcsv.size(), 8192u);
  EXPECT_GT(csv.size() + gcsv.size(), 8192u - 200) << "the cap, not an early end";
  EXPECT_EQ(csv.back(), '\n');
  EXPECT_EQ(gcsv.back(), '\n');
}

TEST_F(RecordingFiles, AFolderBelowTheFloorStartsNoRecording) {
  for (const char *csv : {"run.csv", "run-{source}.csv"}) {
    SCOPED_TRACE(csv);
    RecordingSettings settings;
    settings.path(SinkFormat::csv) = in(csv);
    settings.min_free_bytes = uint64_t{1} << 62;
    Recordings recordings;
    std::string error;
    EXPECT_FALSE(recordings.open(settings, error));
    EXPECT_NE(error.find("free, less than the floor of 4.0 EiB (--record-min-free)"),
              std::string::npos)
        << error;
    EXPECT_FALSE(recordings.active());
    EXPECT_FALSE(exists(in("run.csv")));
  }
}

// A camera's log as it was written down: a header naming the camera, then
// blocks whose wall time is known.
std::vector<uint8_t> camera_log(const char *identity, bool damaged_header) {
  LogHeader h;
  EXPECT_TRUE(parse_uuid("5e1f0c2a-7b3d-4e8f-9a10-2b3c4d5e6f70", h.uuid));
  h.start_time_us = 1799068747150000;
  g_strlcpy(h.identity, identity, sizeof h.identity);
  std::vector<uint8_t> log(kLogHeaderSize);
  encode_log_header(h, log.data());
  if (damaged_header) log[60] ^= 0xFF;
  for (uint32_t block = 0; block < 2; ++block) {
    std::vector<uint8_t> b(kBlockMaxSize);
    constexpr uint16_t kCount = 20;
    for (uint16_t k = 0; k < kCount; ++k) {
      const uint32_t seq = block * kCount + k;
      const int32_t us = 5000000 + static_cast<int32_t>(seq) * 1000;
      encode_precise_record(k % 2 == 0 ? kPreciseGyroRecordType : kPreciseAccelRecordType,
                            seq / 2, us / 1000000, us % 1000000, 10, -20, 30,
                            b.data() + kBlockHeaderSize + k * kPreciseRecordSize);
    }
    // 2027-01-04 13:19:07.150 UTC, then 20 ms later.
    const size_t size = seal_records_block(b.data(), kCount, block, 0,
                                           1799068747150000 + block * 20000);
    log.insert(log.end(), b.begin(), b.begin() + static_cast<ptrdiff_t>(size));
  }
  return log;
}

// Read back, a log's times are the camera's wall clock, and its source the
// camera the header names, given safe for a CSV field and a file name.
TEST_F(RecordingFiles, ALogReadBackKeepsItsWallClockAndItsCamera) {
  const struct {
    const char *identity;
    bool damaged_header;
    const char *source;
  } cases[] = {
      {"cam-7", false, "cam-7 log 5e1f0c2a-7b3d-4e8f-9a10-2b3c4d5e6f70"},
      {"", false, "log 5e1f0c2a-7b3d-4e8f-9a10-2b3c4d5e6f70"},
      {"../a,b\n\"c", false, ".._a_b__c log 5e1f0c2a-7b3d-4e8f-9a10-2b3c4d5e6f70"},
      {"cam-7", true, "log (no header)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.source);
    TearDown();
    SetUp();
    RecordingSettings settings;
    settings.path(SinkFormat::csv) = in("log.csv");
    settings.path(SinkFormat::gcsv) = in("log.gcsv");
    settings.wall_clock_arrivals = true;
    Recordings recordings;
    std::string error;
    ASSERT_TRUE(recordings.open(settings, error)) << error;
    ReceiverState state;
    RecordLimit limit(0);
    std::vector<TimedRecord> released;
    CameraLogImport import(state, limit, released);
    const std::vector<uint8_t> log = camera_log(c.identity, c.damaged_header);
    // In uneven pieces, as a download comes.
    for (size_t at = 0; at < log.size(); at += 97) {
      import.feed(log.data() + at, std::min<size_t>(97, log.size() - at));
    }
    const LogReadResult result = import.finish();
    for (const TimedRecord &r : released) recordings.take(r);
    ASSERT_TRUE(recordings.finish(error)) << error;
    EXPECT_EQ(result.records, 40u);
    const std::string csv = read_text(in("log.csv"));
    EXPECT_NE(csv.find("gyro,5.000000,"), std::string::npos) << csv;
    size_t rows = 0;
    for (size_t at = csv.find('\n'); at + 1 < csv.size(); at = csv.find('\n', at + 1)) {
      const size_t end = csv.find('\n', at + 1);
      EXPECT_TRUE(csv.compare(end - strlen(c.source), strlen(c.source), c.source) == 0)
          << csv.substr(at + 1, end - at - 1);
      ++rows;
    }
    EXPECT_EQ(rows, 40u);
    const std::string gcsv = read_text(in("log.gcsv"));
    EXPECT_NE(gcsv.find("\ntimestamp,1799068747.150\n"), std::string::npos) << gcsv.substr(0, 120);
  }
}

// A log fetched with its CSV and gcsv: the log's bytes under the same cap,
// and the summary written at the end, whatever ended the recording.
TEST_F(RecordingFiles, TheRawFileCountsToTheCapAndTheSummaryComesLast) {
  RecordingSettings settings;
  settings.path(SinkFormat::csv) = in("u.csv");
  settings.raw = in("u.blog");
  settings.summary = in("u.json");
  settings.new_files_only = true;
  settings.max_bytes = 4096;
  Recordings recordings;
  std::string error;
  ASSERT_TRUE(recordings.open(settings, error)) << error;
  const std::vector<uint8_t> piece(1000, 0xAB);
  int pieces = 0;
  for (; pieces < 100 && recordings.active(); ++pieces) {
    recordings.take_raw(piece.data(), piece.size());
    record_some(recordings, 1);
  }
  EXPECT_LT(pieces, 5);
  EXPECT_NE(recordings.ended().find("size cap of 4.0 KiB"), std::string::npos)
      << recordings.ended();
  EXPECT_TRUE(recordings.finish(error)) << error;
  EXPECT_LE(read_text(in("u.blog")).size() + read_text(in("u.csv")).size(), 4096u);
  EXPECT_EQ(read_text(in("u.blog")).size() % piece.size(), 0u) << "whole pieces only";
  ASSERT_TRUE(recordings.write_summary("{\"ok\":false}\n", error)) << error;
  EXPECT_EQ(read_text(in("u.json")), "{\"ok\":false}\n");
}

// With new files only, any name in the way refuses the lot, a link to a
// device included, and nothing of it is left behind.
TEST_F(RecordingFiles, NewFilesOnlyRefuseEveryNameInTheWay) {
  for (const char *taken : {"u.csv", "u.gcsv", "u.blog", "u.json"}) {
    SCOPED_TRACE(taken);
    TearDown();
    SetUp();
    ASSERT_TRUE(g_file_set_contents((outside_ + "/file").c_str(), "planted\n", -1, nullptr));
    link(std::string(taken) == "u.json" ? "/dev/null" : outside_ + "/file", taken);
    RecordingSettings settings;
    settings.path(SinkFormat::csv) = in("u.csv");
    settings.path(SinkFormat::gcsv) = in("u.gcsv");
    settings.raw = in("u.blog");
    settings.summary = in("u.json");
    settings.new_files_only = true;
    Recordings recordings;
    std::string error;
    EXPECT_FALSE(recordings.open(settings, error));
    EXPECT_TRUE(recordings.name_taken());
    EXPECT_NE(error.find(std::string(taken) + " exists"), std::string::npos) << error;
    for (const char *name : {"u.csv", "u.gcsv", "u.blog", "u.json"}) {
      EXPECT_EQ(exists(in(name)), std::string(name) == taken) << name;
    }
    expect_untouched({});
  }
}

}  // namespace
