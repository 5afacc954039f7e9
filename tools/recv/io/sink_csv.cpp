// CSV: a header, then a line per record, of every camera.
#include <memory>

#include "tools/recv/io/formats.h"
#include "tools/recv/io/recording_sink.h"

namespace {

// Has to hold the longest line format_csv_record makes, source name included, since the returned
// count is appended as the line's length.
constexpr size_t kLine = 320;

class CsvSink final : public RecordingSink {
 public:
  explicit CsvSink(const SinkSettings &settings) : arrival_times_(settings.arrival_times) {}

  void start(SinkOutput &out) override { out.bytes += csv_header(arrival_times_); }

  void take(const TimedRecord &record, const std::string &source, SinkOutput &out) override {
    char line[kLine];
    const int n = format_csv_record(
        line, sizeof line, record,
        arrival_times_ ? std::optional<int64_t>(record.arrival_ns) : std::nullopt, source.c_str());
    out.bytes.append(line, static_cast<size_t>(n));
  }

 private:
  // Set once at construction because the header and the lines must agree: with it false, each
  // record passes nullopt for its arrival time.
  bool arrival_times_;
};

}  // namespace

std::unique_ptr<RecordingSink> make_csv_sink(const SinkSettings &settings) {
  return std::make_unique<CsvSink>(settings);
}
