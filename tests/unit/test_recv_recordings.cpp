// The recording files: always new files inside their folder, and a recording
// that ends by itself (a failed write, its size cap, the free-space floor).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "logger/motion_record.h"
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
    settings.csv = in(c.csv);
    if (*c.gcsv != '\0') settings.gcsv = in(c.gcsv);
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
  settings.csv = "/dev/null";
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
  settings.csv = "/dev/full";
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
  settings.csv = in("cam-{source}.csv");
  settings.gcsv = in("run.gcsv");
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
    settings.csv = in(csv);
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

}  // namespace
