// The receiver on any sequence of datagrams: classification, the counters,
// the recordings (CSV, gyroflow pairing) and the summaries. Input: datagrams
// one after another, each as a length byte and that many bytes.
//  - A datagram is taken only as one or two records of one format (finite
//    compact ones, or precise ones), the gyroscope's first, never two of one
//    sensor; everything else is counted malformed.
//  - Every taken record is released once with a finite best time, per
//    sensor in the order taken; a precise one with its exact time. The
//    compact ones the timeline set aside (far off their stream's clock) are
//    never released, and as many as it counts.
//  - Every released gyroscope record becomes exactly one gcsv row, in order.
//  - Recorded lines fit the receiver's line buffer; the JSON summary parses.
#include <json-glib/json-glib.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "tools/recv/core/datagram.h"
#include "tools/recv/io/formats.h"
#include "tools/recv/io/report.h"
#include "tools/recv/core/sources.h"

namespace {

constexpr size_t kLineSize = 256;  // the receiver's line buffer

void check(bool ok) {
  if (!ok) abort();
}

void check_decoded(const uint8_t *data, size_t length, const DecodedDatagram &d) {
  const bool compact_length = length == kMotionRecordSize || length == kMotionDatagramMax;
  const bool precise_length = length == kPreciseRecordSize || length == kPreciseDatagramMax;
  if (d.fault != DatagramFault::none) {
    check(d.count == 0);
    if (!compact_length && !precise_length) check(d.fault == DatagramFault::bad_length);
    return;
  }
  if (precise_length) {
    check(d.format == RecordFormat::precise && d.count == length / kPreciseRecordSize);
    for (size_t i = 0; i < d.count; ++i) {
      const uint8_t type = data[i * kPreciseRecordSize];
      check(type == d.precise[i].type);
      check(d.records[i].type == (type == kPreciseGyroRecordType ? kGyroRecordType
                                                                 : kAccelRecordType));
    }
    if (d.count == 2) {
      check(d.precise[0].type == kPreciseGyroRecordType &&
            d.precise[1].type == kPreciseAccelRecordType);
    }
    return;
  }
  check(compact_length && d.format == RecordFormat::compact &&
        d.count == length / kMotionRecordSize);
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

void check_rows(const std::vector<ImuRow> &rows, std::vector<double> &expected_gyro_times,
                size_t *next) {
  char line[kLineSize];
  for (const ImuRow &row : rows) {
    check(*next < expected_gyro_times.size());
    check(row.t == expected_gyro_times[(*next)++]);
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

// Released records against the ones taken: each once, and per source and
// sensor in the order taken. A record is known by its sensor and its
// datagram's arrival time, whose lowest bit names the source.
struct Taken {
  std::map<std::pair<size_t, int64_t>, TimedRecord> waiting;
  std::map<std::pair<size_t, int64_t>, int64_t> last_released;  // (source, sensor): arrival
};

void check_released(const std::vector<TimedRecord> &released, Taken &taken) {
  for (const TimedRecord &r : released) {
    check(std::isfinite(r.t));
    const size_t s = sensor_index(sensor_of(r.values));
    const auto it = taken.waiting.find({s, r.arrival_ns});
    check(it != taken.waiting.end());
    const TimedRecord &want = it->second;
    check(r.precise == want.precise && r.seq == want.seq);
    check(r.values.x == want.values.x && r.values.y == want.values.y &&
          r.values.z == want.values.z && r.values.timestamp == want.values.timestamp);
    if (r.precise) check(r.t == want.t);
    taken.waiting.erase(it);
    auto &last = taken.last_released[{s, r.arrival_ns & 1}];
    check(r.arrival_ns > last);
    last = r.arrival_ns;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ReceiverState state(int64_t{1000});
  RecordLimit no_limit;
  state.listen_address = "127.0.0.1:5000";
  state.started_ns = 1000;
  ImuPairer pairer;
  std::vector<ImuRow> rows;
  std::vector<double> gyro_times;
  std::vector<TimedRecord> released;
  Taken taken;
  size_t rows_seen = 0;
  int64_t arrival_ns = 1000;
  uint64_t malformed = 0;
  char line[kLineSize];

  auto record_released = [&] {
    check_released(released, taken);
    for (const TimedRecord &record : released) {
      const int n = format_csv_record(line, sizeof line, record, record.arrival_ns,
                                      record.source != nullptr ? record.source->c_str() : "");
      check(n > 0 && static_cast<size_t>(n) < sizeof line);
      if (record.values.type == kGyroRecordType) gyro_times.push_back(record.t);
      pairer.add(record, rows);
      check_rows(rows, gyro_times, &rows_seen);
      rows.clear();
    }
    released.clear();
  };

  size_t pos = 0;
  while (pos < size) {
    // The top bit of the length byte picks one of two sources.
    const int64_t source = data[pos] >> 7;
    state.note_source(source ? "198.18.0.3:5000" : "198.18.0.2:5000");
    const size_t length = std::min<size_t>(data[pos] & 0x7F, size - pos - 1);
    const uint8_t *datagram = data + pos + 1;
    pos += 1 + length;
    arrival_ns = (arrival_ns | 1) + 125000 + source;  // parity names the source

    const DecodedDatagram decoded = classify_datagram(datagram, length);
    check_decoded(datagram, length, decoded);
    for (size_t k = 0; k < decoded.count; ++k) {
      TimedRecord want;
      want.values = decoded.records[k];
      want.precise = decoded.format == RecordFormat::precise;
      want.seq = want.precise ? decoded.precise[k].seq : 0;
      want.t = want.precise ? precise_record_time(decoded.precise[k]) : 0.0;
      want.arrival_ns = arrival_ns;
      taken.waiting[{sensor_index(sensor_of(want.values)), arrival_ns}] = want;
    }
    const size_t count =
        receiver_take_datagram(state, decoded, length, arrival_ns, no_limit, released);
    check(count == decoded.count);
    if (decoded.fault != DatagramFault::none) ++malformed;
    record_released();
  }
  receiver_finish(state, released);
  record_released();
  pairer.finish(rows);
  check_rows(rows, gyro_times, &rows_seen);
  check(rows_seen == gyro_times.size());
  uint64_t set_aside = 0;
  for (const SourceState &source : state.sources) {
    for (const SensorAccounting &a : source.accounting()) set_aside += a.set_aside;
  }
  for (const auto &[key, record] : taken.waiting) check(!record.precise);
  check(taken.waiting.size() == set_aside);
  check(state.malformed_total() == malformed);

  const ReceiverView view = view_of(state);
  check_json(format_summary_json(view, arrival_ns));
  check(!format_summary_text(view, arrival_ns).empty());
  check(!format_live_view(view, arrival_ns, 12, 0).empty());
  return 0;
}
