// The recorder on the simulated camera's disks: what reaches the log, what
// is counted as dropped, entries, the disk's limit, rotation and a disk that
// fails. The logs are read back with the log format's own reader.
#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/log.h"
#include "logger/recorder.h"
#include "platform/devices/sim/camsim.h"
#include "platform/files.h"
#include "tests/unit/log_capture.h"

namespace {

namespace fs = std::filesystem;

struct ReadBack : LogReader::Sink {
  std::vector<uint32_t> seqs;
  uint64_t dropped_in_blocks = 0;
  uint64_t end_records = 0, end_dropped = 0;
  int headers = 0, damage = 0;
  uint32_t last_block = UINT32_MAX;

  void header(const LogHeader &) override { ++headers; }
  void record(const PreciseRecord &r, const BlockHeader &b) override {
    seqs.push_back(r.seq);
    if (b.block_index != last_block) dropped_in_blocks += b.dropped;
    last_block = b.block_index;
  }
  void damaged(uint64_t, uint64_t) override { ++damage; }
  void end(const BlockHeader &b, uint64_t records, uint64_t dropped) override {
    dropped_in_blocks += b.dropped;
    end_records = records;
    end_dropped = dropped;
  }
};

class Recording : public ::testing::Test {
 protected:
  void SetUp() override {
    camsim_reset();
    camsim_set_faults("");
    char tmpl[] = "/tmp/recorder-test-XXXXXX";
    root_ = g_mkdtemp(tmpl);
    fs::create_directory(root_ + "/sd");
  }
  void TearDown() override {
    camsim_set_faults("");
    fs::remove_all(root_);
  }

  RecorderConfig config(uint8_t id) {
    RecorderConfig c;
    c.disk_path = root_ + "/sd";
    c.disk_id = "sd";
    c.write_interval_seconds = 1;
    c.wait_interval_seconds = 1;
    c.header.uuid[15] = id;
    c.header.start_time_us = 1000 + id;
    return c;
  }

  static void push(Recorder *r, uint32_t from, uint32_t count) {
    for (uint32_t seq = from; seq < from + count; ++seq) {
      recorder_push(r, Sensor::gyro, seq, MotionSample{static_cast<int32_t>(seq / 8000),
                                               static_cast<int32_t>(seq % 8000) * 125, 1, 2, 3});
    }
  }

  std::vector<fs::path> logs() const {
    std::vector<fs::path> out;
    const fs::path folder = root_ + "/sd/" + kLogsFolder;
    if (!fs::exists(folder)) return out;
    for (const auto &e : fs::directory_iterator(folder)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::vector<fs::path> entries(const fs::path &log) {
    std::vector<fs::path> out;
    for (const auto &e : fs::directory_iterator(log)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Every entry of the log, one after the other.
  static LogReader read(const fs::path &log, ReadBack *sink) {
    LogReader reader(sink);
    for (const fs::path &entry : entries(log)) {
      std::ifstream in(entry, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      reader.feed(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    }
    reader.finish();
    return reader;
  }

  static uint64_t folder_size(const fs::path &log) {
    uint64_t total = 0;
    for (const fs::path &entry : entries(log)) total += fs::file_size(entry);
    return total;
  }

  static bool logged(const LogCapture &capture, const std::string &text) {
    for (const std::string &line : capture.texts()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::string root_;
};

// The disk takes 200 ms a write, so the ring is full long before the writer
// comes back: every record is either in the log or counted, in the blocks
// and in the end block alike.
TEST_F(Recording, EveryRecordIsInTheLogOrCountedAsDropped) {
  camsim_set_faults("disk-slow");
  RunCounters counters{};
  RecorderConfig c = config(1);
  c.counters = &counters;
  int err = 0;
  Recorder *r = recorder_start(c, &err);
  ASSERT_NE(r, nullptr) << err;
  constexpr uint32_t kPushed = 3 * kRecorderRingSlots;
  push(r, 0, kPushed);
  // The first writes (200 ms each) make room again.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  push(r, kPushed, 100);
  recorder_stop(r);

  ASSERT_EQ(logs().size(), 1u);
  ReadBack back;
  const LogReader reader = read(logs()[0], &back);
  EXPECT_TRUE(reader.ended());
  EXPECT_EQ(back.damage, 0);
  EXPECT_GT(back.end_dropped, 0u);
  EXPECT_EQ(back.seqs.size() + back.end_dropped, kPushed + 100);
  EXPECT_EQ(back.end_records, back.seqs.size());
  EXPECT_EQ(back.dropped_in_blocks, back.end_dropped);
  EXPECT_TRUE(std::is_sorted(back.seqs.begin(), back.seqs.end()));
  EXPECT_EQ(back.seqs.back(), kPushed + 99);  // the records after the overflow came through
  EXPECT_EQ(counters.recorded_records.load(), back.seqs.size());
  EXPECT_EQ(counters.recording_drops.load(), back.end_dropped);
}

// Entries follow one another; at the disk's limit the log is closed whole
// and nothing further is recorded (the log itself counts no drops).
TEST_F(Recording, AtTheLimitTheLogClosesWholeWithinIt) {
  RecorderConfig c = config(1);
  c.entry_bytes = 40 * 1024;
  c.limit_bytes = 150 * 1024;
  LogCapture capture;
  int err = 0;
  Recorder *r = recorder_start(c, &err);
  ASSERT_NE(r, nullptr);
  for (uint32_t step = 0; step < 20; ++step) {
    push(r, step * 1000, 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  recorder_stop(r);

  ASSERT_EQ(logs().size(), 1u);
  EXPECT_GE(entries(logs()[0]).size(), 3u);
  EXPECT_LE(folder_size(logs()[0]), c.limit_bytes);
  ReadBack back;
  const LogReader reader = read(logs()[0], &back);
  EXPECT_TRUE(reader.ended());
  EXPECT_EQ(back.damage, 0);
  EXPECT_EQ(back.headers, static_cast<int>(entries(logs()[0]).size()));
  EXPECT_EQ(back.end_dropped, 0u);
  ASSERT_FALSE(back.seqs.empty());
  EXPECT_LT(back.seqs.size(), 20000u);
  for (size_t i = 0; i < back.seqs.size(); ++i) ASSERT_EQ(back.seqs[i], i);
  EXPECT_TRUE(logged(capture, "4001 The maximum storage size was reached"));
}

TEST_F(Recording, RotationDeletesTheOldestOtherLog) {
  int err = 0;
  for (uint8_t id : {1, 2}) {
    Recorder *r = recorder_start(config(id), &err);
    ASSERT_NE(r, nullptr);
    push(r, 0, 2000);
    recorder_stop(r);
  }
  ASSERT_EQ(logs().size(), 2u);
  const uint64_t one_log = folder_size(logs()[0]);

  RecorderConfig c = config(3);
  c.rotate = true;
  c.limit_bytes = 3 * one_log + 8 * 1024;  // room for two logs and some blocks more
  LogCapture capture;
  Recorder *r = recorder_start(c, &err);
  ASSERT_NE(r, nullptr);
  for (int step = 0; step < 4; ++step) {
    push(r, step * 1000, 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  recorder_stop(r);

  // The first log (id 1, the earliest start) made room; the second stays.
  std::vector<std::string> left;
  for (const fs::path &log : logs()) left.push_back(log.filename().string().substr(34));
  EXPECT_EQ(left, (std::vector<std::string>{"02", "03"}));
  EXPECT_TRUE(logged(capture, "deleting the oldest log"));
  EXPECT_FALSE(logged(capture, "4001"));
  ReadBack back;
  EXPECT_TRUE(read(logs()[1], &back).ended());
  EXPECT_EQ(back.seqs.size(), 4000u);
}

// A disk that goes away: 5000, the recording ends, and the log reads back
// to its last whole block.
TEST_F(Recording, AFileErrorEndsTheRecordingCleanly) {
  camsim_set_faults("disk-gone");
  LogCapture capture;
  int err = 0;
  Recorder *r = recorder_start(config(1), &err);
  ASSERT_NE(r, nullptr);
  for (uint32_t step = 0; step < 30; ++step) {
    push(r, step * 1000, 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_FALSE(recorder_counts(r).recording);
  EXPECT_TRUE(recorder_counts(r).ended);
  recorder_stop(r);
  EXPECT_TRUE(logged(capture, "5000 File IO error"));
  ReadBack back;
  const LogReader reader = read(logs()[0], &back);
  EXPECT_FALSE(reader.ended());
  EXPECT_EQ(back.damage, 0);
  EXPECT_GT(back.seqs.size(), 0u);
  EXPECT_LT(back.seqs.size(), 30000u);
  for (size_t i = 0; i < back.seqs.size(); ++i) ASSERT_EQ(back.seqs[i], i);
}

// A brenmar-logs that is no real folder makes the disk unusable, as one
// that is not there: 4000 once, and every sample read is counted as lost.
// A log folder that cannot be made is 2003. Nothing outside is touched.
TEST_F(Recording, ADiskThatCannotTakeTheLogIsReported) {
  struct Case {
    const char *what;
    const char *logged;
    void (*prepare)(const std::string &disk, const std::string &outside);
  };
  static constexpr Case kCases[] = {
      {"brenmar-logs is a file", "4000 Disk is not available",
       [](const std::string &disk, const std::string &) {
         std::ofstream(disk + "/" + kLogsFolder) << "a file where the logs' folder belongs";
       }},
      {"brenmar-logs is a link", "4000 Disk is not available",
       [](const std::string &disk, const std::string &outside) {
         fs::create_directory_symlink(outside, disk + "/" + kLogsFolder);
       }},
      {"the log's folder is taken by a file", "2003 Failed to create log or log entry",
       [](const std::string &disk, const std::string &) {
         fs::create_directory(disk + "/" + kLogsFolder);
         std::ofstream(disk + "/" + kLogsFolder + "/00000000-0000-0000-0000-000000000001")
             << "not a log";
       }},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_ + "/sd");
    fs::create_directory(root_ + "/sd");
    const std::string outside = root_ + "/outside";
    fs::remove_all(outside);
    fs::create_directory(outside);
    std::ofstream(outside + "/keep") << "kept";
    c.prepare(root_ + "/sd", outside);

    LogCapture capture;
    int err = 0;
    Recorder *r = recorder_start(config(1), &err);
    ASSERT_NE(r, nullptr);
    push(r, 0, 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(recorder_counts(r).recording);
    push(r, 100, 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(recorder_counts(r).dropped, 200u);
    recorder_stop(r);
    EXPECT_TRUE(logged(capture, c.logged));
    EXPECT_EQ(capture.texts().size(), 1u);
    EXPECT_FALSE(logged(capture, "5000"));
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  }
}

// At the write interval what is buffered is written and synced, though the
// buffer is far from full: a second's interval over about three seconds.
TEST_F(Recording, TheWriteIntervalSyncsTheEntry) {
  RecorderConfig c = config(1);
  c.write_interval_seconds = 1;
  int err = 0;
  Recorder *r = recorder_start(c, &err);
  ASSERT_NE(r, nullptr);
  const uint32_t before = file_syncs();
  for (uint32_t step = 0; step < 28; ++step) {
    push(r, step * 10, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const uint32_t synced = file_syncs() - before;
  // While recording, a sync at most every interval: 2 or 3 over 2.8 s.
  EXPECT_GE(synced, 2u);
  EXPECT_LE(synced, 4u);
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_GT(folder_size(logs()[0]), kLogHeaderSize);
  recorder_stop(r);
}

// The limit keeps room for the header of an entry begun at the close: the
// first 32 KiB go into entry 0, the rest is buffered a record a block up to
// the limit, and the close begins entry 1 for it.
TEST_F(Recording, TheLimitKeepsRoomForTheNextEntrysHeader) {
  RecorderConfig c = config(1);
  c.write_interval_seconds = 60;
  c.entry_bytes = 16 * 1024;
  c.limit_bytes = 37000;
  int err = 0;
  Recorder *r = recorder_start(c, &err);
  ASSERT_NE(r, nullptr);
  uint32_t seq = 1800;
  push(r, 0, seq);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!recorder_counts(r).ended && std::chrono::steady_clock::now() < deadline) {
    // One record a block: the last block that fits ends close to the limit.
    if (recorder_counts(r).records == seq) push(r, seq++, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(recorder_counts(r).ended);
  recorder_stop(r);
  ASSERT_EQ(logs().size(), 1u);
  ASSERT_EQ(entries(logs()[0]).size(), 2u);
  EXPECT_LE(folder_size(logs()[0]), c.limit_bytes);
  ReadBack back;
  EXPECT_TRUE(read(logs()[0], &back).ended());
}

// Rotation deletes a log whose first header does not read before any that
// does; it never deletes through a link or what is not a log, and with
// nothing left that it may delete it stops at the limit (4001) at once.
TEST_F(Recording, RotationTakesTheUnreadableFirstAndNeverTheForeign) {
  const std::string logs_folder = root_ + "/sd/" + kLogsFolder;
  int err = 0;
  {
    Recorder *r = recorder_start(config(1), &err);  // a readable log, started at 1001
    ASSERT_NE(r, nullptr);
    push(r, 0, 4000);
    recorder_stop(r);
  }
  const uint64_t one_log = folder_size(logs()[0]);
  const std::string unreadable = logs_folder + "/00000000-0000-0000-0000-000000000002";
  fs::create_directory(unreadable);
  std::ofstream(unreadable + "/0000.blog") << std::string(one_log, 'x');
  // Foreign: a file named like a log, a link to a folder outside, a log
  // folder holding a folder.
  const std::string outside = root_ + "/outside";
  fs::create_directory(outside);
  for (const char *name : {"a", "b"}) std::ofstream(outside + "/" + name) << std::string(4096, 'o');
  std::ofstream(logs_folder + "/00000000-0000-0000-0000-0000000000f1") << std::string(4096, 'f');
  fs::create_directory_symlink(outside, logs_folder + "/00000000-0000-0000-0000-0000000000f2");
  fs::create_directories(logs_folder + "/00000000-0000-0000-0000-0000000000f3/sub");

  RecorderConfig c = config(3);
  c.rotate = true;
  c.limit_bytes = 2 * one_log + 3 * one_log / 2;  // room for one more log and a half
  LogCapture capture;
  Recorder *r = recorder_start(c, &err);
  ASSERT_NE(r, nullptr);
  for (int step = 0; step < 6; ++step) {  // one log and a half: past the limit
    push(r, step * 1000, 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_FALSE(recorder_counts(r).ended);
  std::vector<std::string> left;
  for (const fs::path &log : logs()) left.push_back(log.filename().string().substr(34));
  EXPECT_EQ(left, (std::vector<std::string>{"01", "03", "f1", "f2", "f3"}));

  // Then the readable one goes, then only foreign things are left: 4001.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (uint32_t seq = 6000; !recorder_counts(r).ended; seq += 1000) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    push(r, seq, 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  recorder_stop(r);
  left.clear();
  for (const fs::path &log : logs()) left.push_back(log.filename().string().substr(34));
  EXPECT_EQ(left, (std::vector<std::string>{"03", "f1", "f2", "f3"}));
  EXPECT_TRUE(fs::exists(outside + "/a"));
  EXPECT_TRUE(fs::exists(outside + "/b"));
  EXPECT_TRUE(fs::exists(logs_folder + "/00000000-0000-0000-0000-0000000000f3/sub"));
  EXPECT_TRUE(logged(capture, "4001 The maximum storage size was reached"));
  EXPECT_LT(capture.texts().size(), 10u);
  EXPECT_LE(folder_size(logs()[0]), c.limit_bytes);
}

TEST(RecorderDiskId, OnlyPlainNames) {
  for (const char *good : {"sd0", "SD_DISK", "usb-1.2", "a"}) EXPECT_TRUE(recorder_disk_id_valid(good)) << good;
  for (const char *bad : {"", ".", "..", "../etc", "a/b", "sd 0", "sd\n"}) {
    EXPECT_FALSE(recorder_disk_id_valid(bad)) << bad;
  }
  EXPECT_FALSE(recorder_disk_id_valid(nullptr));
}

}  // namespace
