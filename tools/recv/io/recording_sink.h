// One kind of recording sink: each format turns a file's records into its
// bytes, and Recordings puts them into files under one set of rules (new
// files only, {source} names, the size cap, the free-space floor). A format
// is a file of its own (sink_<name>.cpp, listed in meson.build) and a row of
// kSinkRows, from which its option, the page's recordings and a fetch's
// files follow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/recv/core/timeline.h"
#include "tools/recv/io/ros2_messages.h"

enum class SinkFormat : uint8_t { csv, gcsv, mcap };
constexpr size_t kSinkFormatCount = 3;
constexpr size_t sink_index(SinkFormat format) { return static_cast<size_t>(format); }

// What the options say to every sink.
struct SinkSettings {
  bool arrival_times = false;
  // The records' arrival_ns are UNIX times, not CLOCK_MONOTONIC ones.
  bool wall_clock_arrivals = false;
  // CLOCK_REALTIME minus CLOCK_MONOTONIC when the recording opened, for
  // sinks that give arrivals as UNIX times (0 with wall_clock_arrivals).
  int64_t monotonic_to_unix_ns = 0;
  std::string orientation = "XYZ";
  std::string frame_id = ros2::kDefaultFrameId;
};

// The bytes a sink gives for its file, in pieces that go in whole or not at
// all (a line, an MCAP chunk with its indexes): the size cap ends a recording
// at the first piece that would cross it. flush: hand them to the file
// system now, so that a file cut by a crash ends with whole pieces.
struct SinkOutput {
  std::string bytes;
  std::vector<size_t> ends;  // where each piece but the last ends
  bool flush = false;
  void end_piece() { ends.push_back(bytes.size()); }
  void clear() {
    bytes.clear();
    ends.clear();
    flush = false;
  }
};

// One file's worth of a format. Bytes come out in the order they go into
// the file, so a sink may count its own offsets.
class RecordingSink {
 public:
  virtual ~RecordingSink() = default;
  // What the file starts with.
  virtual void start(SinkOutput &) {}
  // One record of source (its ADDRESS:PORT, or "-"), with its best time.
  virtual void take(const TimedRecord &record, const std::string &source, SinkOutput &out) = 0;
  // The end of the recording: what waits, and what closes the format.
  virtual void finish(SinkOutput &) {}
};

struct SinkRow {
  SinkFormat format;
  const char *name;       // --NAME FILE, the page's and the summary's key
  const char *extension;  // the page's recordings and a fetch's files: <base><extension>
  const char *help;       // --help
  // A plain name holds the first camera only, the others' records counted
  // (a file per camera needs {source}).
  bool one_camera;
  // Written by the page's recordings and a fetch unless --record-formats says otherwise.
  bool by_default;
  // Not text: nothing may follow it in its file (the summary goes elsewhere).
  bool binary;
  // Null when this build cannot write it (a library it went without); then
  // missing says which.
  std::unique_ptr<RecordingSink> (*make)(const SinkSettings &);
  const char *missing;
};

std::unique_ptr<RecordingSink> make_csv_sink(const SinkSettings &settings);
std::unique_ptr<RecordingSink> make_gcsv_sink(const SinkSettings &settings);
#if BRENMAR_RECV_ZSTD
std::unique_ptr<RecordingSink> make_mcap_sink(const SinkSettings &settings);
#endif

constexpr SinkRow kSinkRows[] = {
    {SinkFormat::csv, "csv", ".csv",
     "Record every motion record as CSV ({source} in FILE: a file per camera)", false, true,
     false, make_csv_sink, nullptr},
    {SinkFormat::gcsv, "gcsv", ".gcsv",
     "Record a gyroflow IMU log (gcsv 1.3) of the first camera ({source}: one per camera)", true,
     true, false, make_gcsv_sink, nullptr},
#if BRENMAR_RECV_ZSTD
    {SinkFormat::mcap, "mcap", ".mcap",
     "Record ROS 2 Imu and Vector3Stamped messages of every camera as MCAP ({source}: a file per "
     "camera)",
     false, false, true, make_mcap_sink, nullptr},
#else
    {SinkFormat::mcap, "mcap", ".mcap",
     "Record ROS 2 Imu and Vector3Stamped messages of every camera as MCAP (not in this build)",
     false, false, true, nullptr, "zstd"},
#endif
};
static_assert(std::size(kSinkRows) == kSinkFormatCount);

constexpr const SinkRow &sink_row(SinkFormat format) { return kSinkRows[sink_index(format)]; }

constexpr bool sink_rows_in_order() {
  for (size_t i = 0; i < kSinkFormatCount; ++i) {
    if (sink_index(kSinkRows[i].format) != i) return false;
  }
  return true;
}
static_assert(sink_rows_in_order());

constexpr std::optional<SinkFormat> sink_of_name(std::string_view name) {
  for (const SinkRow &row : kSinkRows) {
    if (name == row.name) return row.format;
  }
  return std::nullopt;
}
