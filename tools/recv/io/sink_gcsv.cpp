// gcsv 1.3 (gyroflow's IMU log): a row per gyroscope record with the
// accelerometer paired onto its time. The header waits for the first row,
// whose arrival gives its timestamp line.
#include <ctime>
#include <memory>
#include <vector>

#include "tools/recv/io/formats.h"
#include "tools/recv/io/imu_pairing.h"
#include "tools/recv/io/recording_sink.h"

namespace {

constexpr size_t kLine = 320;

class GcsvSink final : public RecordingSink {
 public:
  explicit GcsvSink(const SinkSettings &settings) : settings_(settings) {}

  // The source name is ignored: records of every camera go through the one pairer. A call may add
  // no row, and then write_rows leaves the output untouched.
  void take(const TimedRecord &record, const std::string &, SinkOutput &out) override {
    pairer_.add(record, rows_);
    write_rows(out);
  }

  void finish(SinkOutput &out) override {
    pairer_.finish(rows_);
    write_rows(out);
    // Still true when no row ever came: the file then gets a header without a time, since rows_ is
    // empty.
    if (!header_written_) write_header(out);
  }

 private:
  // Must run before rows_ is cleared, as a non-empty rows_ is what lets the first arrival be used.
  void write_header(SinkOutput &out) {
    std::optional<double> unix_time_s;
    if (!rows_.empty() && pairer_.first_arrival_ns() > 0 && settings_.wall_clock_arrivals) {
      unix_time_s = static_cast<double>(pairer_.first_arrival_ns()) / 1e9;
    } else if (!rows_.empty() && pairer_.first_arrival_ns() > 0) {
      // The first row's gyroscope record arrived at a CLOCK_MONOTONIC time.
      timespec real{}, mono{};
      clock_gettime(CLOCK_REALTIME, &real);
      clock_gettime(CLOCK_MONOTONIC, &mono);
      // With the real clock at 1700000000.2 s and the monotonic one at 5000.7 s the offset is
      // 1699994999.5 s, the negative nanosecond difference borrowing from the seconds. An arrival
      // at 5000.0 s becomes 1699999999.5.
      const int64_t offset_ns = (int64_t{real.tv_sec} - mono.tv_sec) * 1000000000 +
                                (real.tv_nsec - mono.tv_nsec);
      unix_time_s = static_cast<double>(pairer_.first_arrival_ns() + offset_ns) / 1e9;
    }
    header_written_ = true;
    out.bytes += gcsv_header(settings_.orientation.c_str(), unix_time_s);
    out.end_piece();
  }

  void write_rows(SinkOutput &out) {
    if (rows_.empty()) return;
    if (!header_written_) write_header(out);
    char line[kLine];
    for (const ImuRow &row : rows_) {
      const int n = format_gcsv_row(line, sizeof line, row);
      out.bytes.append(line, static_cast<size_t>(n));
      // Called only after a whole row is appended, so a piece never ends inside a line.
      out.end_piece();
    }
    rows_.clear();
  }

  SinkSettings settings_;
  ImuPairer pairer_;
  std::vector<ImuRow> rows_;
  bool header_written_ = false;
};

}  // namespace

std::unique_ptr<RecordingSink> make_gcsv_sink(const SinkSettings &settings) {
  return std::make_unique<GcsvSink>(settings);
}
