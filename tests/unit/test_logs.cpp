// logs.cgi on a storage root of its own: the replies and their codes, the
// date filter at both midnights, entry numbers, times that are always ISO
// 8601 or null, the summary cache, and nothing on the card followed.
#include "control/logs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "records/log_format.h"
#include "logger/logging.h"
#include "records/motion_record.h"
#include "tests/unit/log_capture.h"

namespace {

namespace fs = std::filesystem;

std::string storage_root;
std::string recording_uuid;

LoggerOps fake_ops() {
  LoggerOps ops{};
  ops.get_storage_root = [] { return storage_root.c_str(); };
  ops.get_recording_uuid = [] {
    return recording_uuid.empty() ? static_cast<const char *>(nullptr) : recording_uuid.c_str();
  };
  return ops;
}

LoggerOps ops = fake_ops();

constexpr const char *kDone = "11111111-2222-4333-8444-555555555555";
constexpr const char *kOther = "22222222-2222-4333-8444-555555555555";

struct Reply {
  std::string head;
  std::string body;
};

Reply request(std::vector<std::pair<const char *, const char *>> params) {
  GHashTable *table = g_hash_table_new(g_str_hash, g_str_equal);
  for (const auto &[name, value] : params) {
    g_hash_table_insert(table, const_cast<char *>(name), const_cast<char *>(value));
  }
  GOutputStream *memory = g_memory_output_stream_new_resizable();
  GDataOutputStream *stream = g_data_output_stream_new(memory);
  logs_request(table, stream);
  g_output_stream_close(G_OUTPUT_STREAM(stream), nullptr, nullptr);
  const std::string all(static_cast<const char *>(
                            g_memory_output_stream_get_data(G_MEMORY_OUTPUT_STREAM(memory))),
                        g_memory_output_stream_get_data_size(G_MEMORY_OUTPUT_STREAM(memory)));
  g_object_unref(stream);
  g_object_unref(memory);
  g_hash_table_unref(table);
  const size_t split = all.find("\r\n\r\n");
  if (split == std::string::npos) return {all, ""};
  return {all.substr(0, split + 2), all.substr(split + 4)};
}

// An entry: the header, one block of n gyroscope records made at wall_us,
// and the end block when last.
std::string entry_bytes(const char *uuid, uint32_t index, int64_t start_us, int64_t wall_us,
                        uint16_t n, bool last) {
  LogHeader h;
  parse_uuid(uuid, h.uuid);
  h.entry_index = index;
  h.start_time_us = start_us;
  std::vector<uint8_t> bytes(kLogHeaderSize + kBlockMaxSize + kEndBlockSize);
  encode_log_header(h, bytes.data());
  size_t size = kLogHeaderSize;
  for (uint16_t i = 0; i < n; ++i) {
    encode_precise_gyro_record(i, 1, i * 125, 1, 2, 3,
                               bytes.data() + size + kBlockHeaderSize + i * kPreciseRecordSize);
  }
  size += seal_records_block(bytes.data() + size, n, index, 0, wall_us);
  if (last) {
    encode_end_block(bytes.data() + size, index + 1, 0, wall_us, n, 0);
    size += kEndBlockSize;
  }
  return std::string(reinterpret_cast<const char *>(bytes.data()), size);
}

class LogsEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = logger_ops;
    logger_ops = &ops;
    char tmpl[] = "/tmp/logs-test-XXXXXX";
    root_ = g_mkdtemp(tmpl);
    storage_root = root_ + "/storage";
    logs_ = storage_root + "/sd0/brenmar-logs";
    fs::create_directories(logs_);
    recording_uuid.clear();
  }
  void TearDown() override {
    logger_ops = saved_;
    fs::remove_all(root_);
  }

  void write(const std::string &relative, const std::string &bytes) {
    fs::create_directories(fs::path(logs_ + "/" + relative).parent_path());
    std::ofstream(logs_ + "/" + relative, std::ios::binary) << bytes;
  }

  LoggerOps *saved_ = nullptr;
  std::string root_;
  std::string logs_;
};

std::string error(int code, const char *text) {
  return "Error: " + std::to_string(code) + " " + text;
}

TEST_F(LogsEndpoint, CodesAndEntryNumbers) {
  // Entries 0 and 2: an entry number names the file of that number.
  write(std::string(kDone) + "/0000.blog", entry_bytes(kDone, 0, 1000000, 2000000, 3, false));
  write(std::string(kDone) + "/0002.blog", entry_bytes(kDone, 2, 1000000, 3000000, 2, true));
  write(std::string(kOther) + "/0000.blog", entry_bytes(kOther, 0, 5000000, 6000000, 1, false));
  recording_uuid = kOther;
  const std::string entry2 = entry_bytes(kDone, 2, 1000000, 3000000, 2, true);
  const std::string missing = "00000000-0000-4000-8000-000000000000";

  struct Case {
    std::vector<std::pair<const char *, const char *>> params;
    std::string status;  // the header's Status line
    std::string body;
  };
  const Case kCases[] = {
      {{{"cmd", "download"}}, "Status: 400", error(3000, "Missing UUID")},
      {{{"cmd", "delete"}, {"uuid", ""}}, "Status: 400", error(3000, "Missing UUID")},
      {{{"cmd", "download"}, {"uuid", missing.c_str()}}, "Status: 400",
       error(2000, "Log not found")},
      {{{"cmd", "download"}, {"uuid", "../sd0/brenmar-logs"}}, "Status: 400",
       error(2000, "Log not found")},
      {{{"cmd", "download"}, {"uuid", kDone}, {"entry", "1"}}, "Status: 400",
       error(2001, "Log entry not found")},
      {{{"cmd", "download"}, {"uuid", kDone}, {"entry", "x"}}, "Status: 400",
       error(2001, "Log entry not found")},
      {{{"cmd", "download"}, {"uuid", missing.c_str()}, {"entry", "x"}}, "Status: 400",
       error(2000, "Log not found")},
      {{{"cmd", "download"}, {"uuid", kDone}, {"entry", "2"}}, "Status: 200 OK", entry2},
      {{{"cmd", "download"}, {"uuid", kDone}, {"entry", "0002"}}, "Status: 200 OK", entry2},
      {{{"cmd", "delete"}, {"uuid", kOther}}, "Status: 400",
       error(3001, "Operation not allowed for this type of log")},
      {{{"date", "2026-02-29"}}, "Status: 400",
       error(3003, "Wrong date format, expected (yyyy-mm-dd)")},
      {{{"cmd", "bogus"}}, "Status: 501", ""},
  };
  LogCapture capture;
  for (const Case &c : kCases) {
    const Reply reply = request(c.params);
    const std::string what = c.params[0].second + std::string(" ") +
                             (c.params.size() > 1 ? c.params[1].second : "");
    EXPECT_NE(reply.head.find(c.status), std::string::npos) << what << ": " << reply.head;
    EXPECT_EQ(reply.body, c.body) << what;
  }
  // A download announces the length it sends.
  const Reply whole = request({{"cmd", "download"}, {"uuid", kDone}});
  EXPECT_NE(whole.head.find("Content-Length: " + std::to_string(whole.body.size())),
            std::string::npos);
  EXPECT_EQ(whole.body, entry_bytes(kDone, 0, 1000000, 2000000, 3, false) + entry2);
  EXPECT_EQ(request({{"cmd", "delete"}, {"uuid", kDone}}).head,
            "Content-Type: text/plain\r\nStatus: 200 OK\r\n");
  EXPECT_FALSE(fs::exists(logs_ + "/" + kDone));
}

// A log spans from its start to its last block: it touches a day when any
// instant of that span is in it. 2026-03-02 begins at 1772409600.
TEST(LogsDateFilter, BothMidnights) {
  int64_t midnight = 0;
  ASSERT_TRUE(logs_parse_date("2026-03-02", &midnight));
  ASSERT_EQ(midnight, 1772409600);
  const int64_t day_us = midnight * G_USEC_PER_SEC;
  const int64_t next_us = day_us + int64_t{86400} * G_USEC_PER_SEC;
  struct Case {
    const char *what;
    int64_t first_us, last_us;
    bool touches;
  };
  const Case kCases[] = {
      {"begins the day before, runs into the day", day_us - 3600000000, day_us + 1, true},
      {"ends exactly at the midnight that begins the day", day_us - 10, day_us, true},
      {"ends just before the day", day_us - 10, day_us - 1, false},
      {"inside the day", day_us + 5, next_us - 5, true},
      {"starts exactly at the next midnight", next_us, next_us + 10, false},
      {"starts just before the next midnight", next_us - 1, next_us + 10, true},
      {"spans the whole day and more", day_us - 1, next_us + 1, true},
  };
  for (const Case &c : kCases) {
    LogSummary log;
    log.first_us = c.first_us;
    log.last_us = c.last_us;
    EXPECT_EQ(logs_touch_day(log, midnight), c.touches) << c.what;
  }
  for (const char *bad : {"2026-02-29", "2026-13-01", "0000-01-01", "2026-3-02", "2026/03/02",
                          "2026-03-02x", ""}) {
    EXPECT_FALSE(logs_parse_date(bad, &midnight)) << bad;
  }
  EXPECT_TRUE(logs_parse_date("2024-02-29", &midnight));
}

TEST(LogsIsoTime, AlwaysAValidTimeOrNone) {
  struct Case {
    int64_t us;
    const char *text;
  };
  const Case kCases[] = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {1772409600123456, "2026-03-02T00:00:00.123456Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
      {-1500000, "1969-12-31T23:59:58.500000Z"},
      {INT64_MIN, ""},
      {INT64_MAX, ""},
      {int64_t{253402300800} * G_USEC_PER_SEC, ""},  // year 10000
  };
  for (const Case &c : kCases) EXPECT_EQ(logs_iso_time(c.us), c.text) << c.us;
}

// The list shows real logs only, a time it cannot write as null, and reads
// an entry again only when it changed.
TEST_F(LogsEndpoint, ListsRealLogsAndReadsAnEntryOnce) {
  write(std::string(kDone) + "/0000.blog", entry_bytes(kDone, 0, 1000000, 2000000, 3, true));
  write(std::string(kOther) + "/0000.blog",
        entry_bytes(kOther, 0, INT64_MIN + 1, INT64_MAX, 1, false));
  // Not logs: a file named like one, a link to a folder, a folder holding one.
  const std::string outside = root_ + "/outside";
  fs::create_directory(outside);
  std::ofstream(outside + "/0000.blog") << entry_bytes(kDone, 0, 1, 2, 1, true);
  std::ofstream(logs_ + "/33333333-0000-4000-8000-000000000003") << "a file";
  fs::create_directory_symlink(outside, logs_ + "/44444444-0000-4000-8000-000000000004");
  fs::create_directories(logs_ + "/55555555-0000-4000-8000-000000000005/sub");
  fs::create_directory(logs_ + "/66666666-0000-4000-8000-000000000006");
  fs::create_symlink(outside + "/0000.blog",
                     logs_ + "/66666666-0000-4000-8000-000000000006/0000.blog");

  LogCapture capture;
  const uint32_t before = logs_entries_read();
  const Reply first = request({});
  EXPECT_EQ(first.head, "Content-Type: application/json\r\nStatus: 200 OK\r\n");
  const std::vector<LogSummary> logs = logs_scan(storage_root.c_str(), nullptr);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].uuid, kOther);
  EXPECT_EQ(logs[1].uuid, kDone);
  EXPECT_TRUE(logs[1].whole);
  EXPECT_NE(first.body.find("\"first\":null,\"last\":null"), std::string::npos) << first.body;
  EXPECT_NE(first.body.find("\"first\":\"1970-01-01T00:00:01.000000Z\""), std::string::npos);
  EXPECT_EQ(first.body.find("33333333-0000-4000-8000-000000000003"), std::string::npos);
  EXPECT_EQ(first.body.find("44444444-0000-4000-8000-000000000004"), std::string::npos);
  EXPECT_EQ(first.body.find("55555555-0000-4000-8000-000000000005"), std::string::npos);
  EXPECT_EQ(first.body.find("66666666-0000-4000-8000-000000000006"), std::string::npos);
  EXPECT_EQ(logs_entries_read() - before, 2u);

  // Nothing changed: nothing read again. One entry grows: that one only.
  EXPECT_EQ(request({}).body, first.body);
  EXPECT_EQ(logs_entries_read() - before, 2u);
  write(std::string(kDone) + "/0001.blog", entry_bytes(kDone, 1, 1000000, 9000000, 1, true));
  request({});
  EXPECT_EQ(logs_entries_read() - before, 3u);

  // Never served or deleted through a link.
  for (const char *uuid : {"44444444-0000-4000-8000-000000000004",
                           "66666666-0000-4000-8000-000000000006"}) {
    EXPECT_EQ(request({{"cmd", "download"}, {"uuid", uuid}}).body, error(2000, "Log not found"));
    EXPECT_EQ(request({{"cmd", "delete"}, {"uuid", uuid}}).body, error(2000, "Log not found"));
  }
  EXPECT_TRUE(fs::exists(outside + "/0000.blog"));
}

// A FIFO where an entry belongs is not a log's: the list does not wait for a
// writer that never comes.
TEST_F(LogsEndpoint, AFifoIsNoEntry) {
  fs::create_directory(logs_ + "/" + kDone);
  ASSERT_EQ(mkfifo((logs_ + "/" + kDone + "/0000.blog").c_str(), 0644), 0);
  EXPECT_EQ(request({}).body, "{\"logs\":[]}");
  EXPECT_EQ(request({{"cmd", "download"}, {"uuid", kDone}}).body, error(2000, "Log not found"));
}

// Blocks first..last - 1 of a log: 256 gyroscope records each, seq 256 per
// block on; the entry's header before block 0.
std::string gyro_blocks(const char *uuid, uint32_t first, uint32_t last) {
  std::string out;
  if (first == 0) {
    LogHeader h;
    parse_uuid(uuid, h.uuid);
    uint8_t head[kLogHeaderSize];
    encode_log_header(h, head);
    out.append(reinterpret_cast<const char *>(head), sizeof head);
  }
  std::vector<uint8_t> block(kBlockMaxSize);
  for (uint32_t b = first; b < last; ++b) {
    for (uint32_t i = 0; i < 256; ++i) {
      const uint32_t seq = b * 256 + i;
      encode_precise_gyro_record(seq, 7, static_cast<int32_t>(seq), 1, 2, 3,
                                 block.data() + kBlockHeaderSize + i * kPreciseRecordSize);
    }
    seal_records_block(block.data(), 256, b, 0, 1);
    out.append(reinterpret_cast<const char *>(block.data()), block.size());
  }
  return out;
}

std::string records_of(const std::string &entry, uint32_t from, uint32_t to) {
  std::string out;
  for (uint32_t seq = from; seq <= to; ++seq) {
    const size_t block = seq / 256;
    out += entry.substr(kLogHeaderSize + block * kBlockMaxSize + kBlockHeaderSize +
                            (seq % 256) * kPreciseRecordSize,
                        kPreciseRecordSize);
  }
  return out;
}

std::string u32_bytes(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

std::string range_head(char sensor, uint8_t state, uint32_t lowest, uint32_t highest,
                       uint32_t count) {
  return std::string("BRR1") + sensor + static_cast<char>(state) + std::string(2, '\0') +
         u32_bytes(lowest) + u32_bytes(highest) + u32_bytes(count) + std::string(4, '\0');
}

TEST_F(LogsEndpoint, RecordsCodesAndReply) {
  const std::string entry = gyro_blocks(kDone, 0, 4);
  write(std::string(kDone) + "/0000.blog", entry);
  const std::string missing = "00000000-0000-4000-8000-000000000000";
  const std::string bad_range = error(3003, "Wrong date format, expected (yyyy-mm-dd)");
  struct Case {
    std::vector<std::pair<const char *, const char *>> params;
    std::string body;
  };
  const Case kCases[] = {
      {{{"sensor", "gyro"}, {"from", "0"}, {"to", "1"}}, error(3000, "Missing UUID")},
      {{{"uuid", missing.c_str()}, {"sensor", "gyro"}, {"from", "0"}, {"to", "1"}},
       error(2000, "Log not found")},
      {{{"uuid", "not-a-uuid"}, {"sensor", "gyro"}, {"from", "0"}, {"to", "1"}},
       error(2000, "Log not found")},
      {{{"uuid", kDone}, {"from", "0"}, {"to", "1"}}, bad_range},
      {{{"uuid", kDone}, {"sensor", "mag"}, {"from", "0"}, {"to", "1"}}, bad_range},
      {{{"uuid", kDone}, {"sensor", "gyro"}, {"from", "2"}, {"to", "1"}}, bad_range},
      {{{"uuid", kDone}, {"sensor", "gyro"}, {"from", "1e3"}, {"to", "2000"}}, bad_range},
      {{{"uuid", kDone}, {"sensor", "gyro"}, {"since", "7.000000"}}, bad_range},
  };
  for (const Case &c : kCases) {
    std::vector<std::pair<const char *, const char *>> params = {{"cmd", "records"}};
    params.insert(params.end(), c.params.begin(), c.params.end());
    const Reply reply = request(params);
    EXPECT_NE(reply.head.find("Status: 400"), std::string::npos) << c.body;
    EXPECT_EQ(reply.body, c.body);
  }

  // A cut log (no end block), by seq and by time; a range that meets nothing.
  const Reply cut = request({{"cmd", "records"}, {"uuid", kDone}, {"sensor", "gyro"},
                             {"from", "250"}, {"to", "260"}});
  EXPECT_EQ(cut.head,
            "Content-Type: application/octet-stream\r\nContent-Length: " +
                std::to_string(24 + 11 * 19) + "\r\nStatus: 200 OK\r\n");
  EXPECT_EQ(cut.body, range_head('G', 2, 0, 1023, 11) + records_of(entry, 250, 260));
  const Reply timed = request({{"cmd", "records"}, {"uuid", kDone}, {"sensor", "gyro"},
                               {"since", "7.000250"}, {"until", "7.000260"}});
  EXPECT_EQ(timed.body, cut.body);
  EXPECT_EQ(request({{"cmd", "records"}, {"uuid", kDone}, {"sensor", "accel"}, {"from", "0"},
                     {"to", "4294967295"}})
                .body,
            range_head('A', 2, 0xFFFFFFFFu, 0xFFFFFFFFu, 0));

  // Recording, then whole once the end block came and it is no longer recorded.
  recording_uuid = kDone;
  EXPECT_EQ(request({{"cmd", "records"}, {"uuid", kDone}, {"sensor", "gyro"}, {"from", "1023"},
                     {"to", "5000"}})
                .body,
            range_head('G', 0, 0, 1023, 1) + records_of(entry, 1023, 1023));
  recording_uuid.clear();
  std::vector<uint8_t> end(kEndBlockSize);
  encode_end_block(end.data(), 4, 0, 1, 1024, 0);
  write(std::string(kDone) + "/0000.blog",
        entry + std::string(reinterpret_cast<const char *>(end.data()), end.size()));
  EXPECT_EQ(request({{"cmd", "records"}, {"uuid", kDone}, {"sensor", "gyro"}, {"from", "0"},
                     {"to", "0"}})
                .body,
            range_head('G', 1, 0, 1023, 1) + records_of(entry, 0, 0));
}

// A range reads the blocks it meets, not the log; an entry that grows is
// read on from its last indexed block, and a list after it reads nothing.
TEST_F(LogsEndpoint, RangesReadTheIndexNotTheLog) {
  const std::string path = logs_ + "/" + kDone + "/0000.blog";
  const std::string all = gyro_blocks(kDone, 0, 400);  // 1.9 MB
  // Written up to the middle of block 300, as a recorder leaves it.
  const size_t part = kLogHeaderSize + 300 * kBlockMaxSize + 1000;
  write(std::string(kDone) + "/0000.blog", all.substr(0, part));
  recording_uuid = kDone;
  const auto range = [&](const char *from, const char *to) {
    return request({{"cmd", "records"}, {"uuid", kDone}, {"sensor", "gyro"}, {"from", from},
                    {"to", to}});
  };
  const uint32_t reads = logs_entries_read();
  uint32_t bytes = logs_card_bytes_read();
  EXPECT_EQ(range("76790", "76810").body,
            range_head('G', 0, 0, 76799, 10) + records_of(all, 76790, 76799));
  EXPECT_EQ(logs_entries_read() - reads, 1u);  // indexed once
  EXPECT_EQ(logs_card_bytes_read() - bytes, part + kBlockMaxSize);
  bytes = logs_card_bytes_read();
  EXPECT_EQ(range("1000", "1001").body,
            range_head('G', 0, 0, 76799, 2) + records_of(all, 1000, 1001));
  EXPECT_EQ(logs_card_bytes_read() - bytes, kBlockMaxSize);

  {
    std::ofstream grow(path, std::ios::binary | std::ios::app);
    grow << all.substr(part);
  }
  bytes = logs_card_bytes_read();
  EXPECT_EQ(range("76790", "76810").body,
            range_head('G', 0, 0, 102399, 21) + records_of(all, 76790, 76810));
  // The last indexed block, to see it is still there, the rest from the
  // block after it on (the bytes of block 300 already held are read again),
  // and the two blocks the range meets.
  EXPECT_EQ(logs_card_bytes_read() - bytes, all.size() - (part - 1000) + 3 * kBlockMaxSize);
  EXPECT_EQ(logs_entries_read() - reads, 2u);
  bytes = logs_card_bytes_read();
  const Reply list = request({});
  EXPECT_NE(list.body.find("\"gyro_records\":102400"), std::string::npos) << list.body;
  EXPECT_EQ(logs_card_bytes_read() - bytes, 0u);
  EXPECT_EQ(logs_entries_read() - reads, 2u);

  // Rewritten in place, longer, with its last indexed block changed: read
  // whole again, not on from where the index stopped.
  std::string other = all + gyro_blocks(kDone, 400, 401);
  other[kLogHeaderSize + 399 * kBlockMaxSize + kBlockHeaderSize + 5] ^= 1;
  write(std::string(kDone) + "/0000.blog", other);
  bytes = logs_card_bytes_read();
  EXPECT_EQ(range("102390", "102410").body,
            range_head('G', 0, 0, 102655, 11) + records_of(other, 102400, 102410));
  EXPECT_EQ(logs_entries_read() - reads, 3u);
  EXPECT_EQ(logs_card_bytes_read() - bytes, kBlockMaxSize + other.size() + kBlockMaxSize);
}

// An entry of n blocks of one gyroscope record each: an index of n rows.
std::string one_record_blocks(const char *uuid, uint32_t n) {
  std::string out = gyro_blocks(uuid, 0, 0);
  uint8_t block[kBlockHeaderSize + kPreciseRecordSize];
  for (uint32_t b = 0; b < n; ++b) {
    encode_precise_gyro_record(b, 7, 0, 1, 2, 3, block + kBlockHeaderSize);
    seal_records_block(block, 1, b, 0, 1);
    out.append(reinterpret_cast<const char *>(block), sizeof block);
  }
  return out;
}

// The indexes' memory is bounded apart from the summaries: past the bound
// the least recently used index goes, its summary stays, and a range of that
// log reads it again.
TEST_F(LogsEndpoint, IndexesBeyondTheirBoundAreReadAgain) {
  const uint32_t blocks = kLogsIndexBytes / 64 * 3 / 5;  // two do not fit
  write(std::string(kDone) + "/0000.blog", one_record_blocks(kDone, blocks));
  write(std::string(kOther) + "/0000.blog", one_record_blocks(kOther, blocks));
  request({});  // indexes both; the first one read loses its index
  const uint32_t reads = logs_entries_read();
  const auto last = [&](const char *uuid) {
    const std::string top = std::to_string(blocks - 1);
    return request({{"cmd", "records"}, {"uuid", uuid}, {"sensor", "gyro"}, {"from", top.c_str()},
                    {"to", top.c_str()}})
        .body.size();
  };
  request({});
  EXPECT_EQ(logs_entries_read() - reads, 0u);  // a list needs no index
  // The list reads the logs in the order of their names.
  const char *dropped = kDone;
  const char *kept = kOther;
  EXPECT_EQ(last(kept), 24u + 19u);
  EXPECT_EQ(logs_entries_read() - reads, 0u);
  EXPECT_EQ(last(dropped), 24u + 19u);
  EXPECT_EQ(logs_entries_read() - reads, 1u);
  EXPECT_EQ(last(dropped), 24u + 19u);
  EXPECT_EQ(logs_entries_read() - reads, 1u);
}

}  // namespace
