// The receiver on any sequence of datagrams: classification, the counters,
// the recordings (CSV, gyroflow pairing) and the summaries. Input: datagrams
// one after another, each as a length byte and that many bytes.
//  - A datagram is taken only as one or two finite records, the gyroscope's
//    first, never two of one sensor; everything else is counted malformed.
//  - Every taken gyroscope record becomes exactly one gcsv row, in order.
//  - Recorded lines fit the receiver's line buffer; the JSON summary parses.
#include <json-glib/json-glib.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/recv_datagram.h"
#include "tools/recv_format.h"
#include "tools/recv_report.h"
#include "tools/recv_state.h"

namespace {

constexpr size_t kLineSize = 256;  // the receiver's line buffer

void check(bool ok) {
  if (!ok) abort();
}

void check_decoded(const uint8_t *data, size_t length, const DecodedDatagram &d) {
  const bool right_length = length == kMotionRecordSize || length == kMotionDatagramMax;
  if (d.fault != DatagramFault::None) {
    check(d.count == 0);
    if (!right_length) check(d.fault == DatagramFault::BadLength);
    return;
  }
  check(right_length && d.count == length / kMotionRecordSize);
  for (size_t i = 0; i < d.count; ++i) {
    const MotionValues &r = d.records[i];
    check(r.type == data[i * kMotionRecordSize]);
    check(r.type == kGyroRecordType || r.type == kAccelRecordType);
    check(std::isfinite(r.timestamp) && std::isfinite(r.x) && std::isfinite(r.y) &&
          std::isfinite(r.z));
  }
  if (d.count == 2) {
    check(d.records[0].type == kGyroRecordType && d.records[1].type == kAccelRecordType);
  }
}

void check_rows(const std::vector<GcsvRow> &rows, std::vector<float> &expected_gyro_times,
                size_t *next) {
  char line[kLineSize];
  for (const GcsvRow &row : rows) {
    check(*next < expected_gyro_times.size());
    check(row.gyro.timestamp == expected_gyro_times[(*next)++]);
    if (row.has_accel) {
      for (float v : row.accel) check(std::isfinite(v));
    }
    const int n = format_gcsv_row(line, sizeof line, row);
    check(n > 0 && static_cast<size_t>(n) < sizeof line);
  }
}

void check_json(const std::string &text) {
  g_autoptr(JsonParser) parser = json_parser_new();
  check(json_parser_load_from_data(parser, text.c_str(), static_cast<gssize>(text.size()),
                                   nullptr));
  check(JSON_NODE_HOLDS_OBJECT(json_parser_get_root(parser)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ReceiverState state(int64_t{1000});
  state.listen_address = "127.0.0.1:5000";
  state.started_ns = 1000;
  state.note_source("198.18.0.2:5000");
  GcsvPairer pairer;
  std::vector<GcsvRow> rows;
  std::vector<float> gyro_times;
  size_t rows_seen = 0;
  int64_t arrival_ns = 1000;
  uint64_t malformed = 0;
  char line[kLineSize];

  size_t pos = 0;
  while (pos < size) {
    const size_t length = std::min<size_t>(data[pos], size - pos - 1);
    const uint8_t *datagram = data + pos + 1;
    pos += 1 + length;
    arrival_ns += 125000;

    const DecodedDatagram decoded = classify_datagram(datagram, length);
    check_decoded(datagram, length, decoded);
    const size_t taken = receiver_take_datagram(state, decoded, length, arrival_ns, 0);
    check(taken == decoded.count);
    if (decoded.fault != DatagramFault::None) ++malformed;
    for (size_t k = 0; k < taken; ++k) {
      const MotionValues &record = decoded.records[k];
      const int n = format_csv_record(line, sizeof line, record, arrival_ns);
      check(n > 0 && static_cast<size_t>(n) < sizeof line);
      if (record.type == kGyroRecordType) gyro_times.push_back(record.timestamp);
      pairer.add(record, rows);
      check_rows(rows, gyro_times, &rows_seen);
      rows.clear();
    }
  }
  pairer.finish(rows);
  check_rows(rows, gyro_times, &rows_seen);
  check(rows_seen == gyro_times.size());
  check(state.malformed_total() == malformed);

  check_json(format_summary_json(state, arrival_ns));
  check(!format_summary_text(state, arrival_ns).empty());
  check(!format_live_view(state, arrival_ns).empty());
  return 0;
}
