// Cost of one motion record, compact and precise: the daemon's encoders and
// the receiver's decoders, beside a plain 17-byte copy measured in the same run.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "records/motion_record.h"
#include "tools/recv/core/datagram.h"

namespace {

// Times encoding, decoding and datagram checking of motion records, with a plain memory copy as
// the baseline. One table of generated raw samples feeds the encoder loops directly, and the same
// table is encoded once per format into ready datagrams for the copy, decode and classify loops.
// Each benchmark fetches its table before its timed loop, so building it on first use stays out of
// the result. The loops then cycle through the entries by index modulo the table size.
constexpr size_t kSamples = 1024;  // a power of two, cycled through

struct RawSample {
  int32_t sec;
  int32_t usec;
  int16_t x;
  int16_t y;
  int16_t z;
};

// Plausible, varying input, so no call is folded into a constant.
const std::array<RawSample, kSamples> &samples() {
  // Built on the first call and shared by reference afterwards; nothing modifies it later, so each
  // benchmark sees the same samples in every run.
  static const std::array<RawSample, kSamples> table = [] {
    std::array<RawSample, kSamples> t{};
    uint32_t seed = 12345;
    for (size_t i = 0; i < kSamples; ++i) {
      // Unsigned arithmetic wraps modulo 2^32 by definition, and the fixed seed makes the sequence
      // repeatable.
      seed = seed * 1103515245u + 12345u;
      const auto noise = static_cast<int16_t>(seed >> 16);
      // Eight samples share a second, 125 microseconds apart: i = 9 gives sec 1, usec 125. The
      // remainder of noise lies in -63..63, so z stays within 4033..4159 while x spans the whole
      // int16_t range.
      t[i] = {static_cast<int32_t>(i / 8), static_cast<int32_t>(i % 8 * 125), noise,
              static_cast<int16_t>(noise / 3), static_cast<int16_t>(4096 + noise % 64)};
    }
    return t;
  }();
  return table;
}

// A datagram as the sender makes it when every sensor delivered: one record
// each, in the table's order (34 bytes compact, 38 precise).
static_assert(kSensorCount <= kMaxRecordsPerDatagram);
template <RecordFormat format>
using FullDatagram = std::array<uint8_t, kSensorCount * record_size(format)>;

template <RecordFormat format>
const std::array<FullDatagram<format>, kSamples> &full_datagrams() {
  // Each format instantiates its own static table, so compact and precise datagrams never share
  // storage.
  static const auto table = [] {
    std::array<FullDatagram<format>, kSamples> t{};
    for (size_t i = 0; i < kSamples; ++i) {
      const RawSample &s = samples()[i];
      const auto seq = static_cast<uint32_t>(i);
      size_t at = 0;
      for (const SensorRow &row : kSensors) {
        // The encoder's return value moves the write position on: with 17-byte compact records the
        // second one starts at 17 and at ends at 34, exactly filling the array.
        at += encode_sample_record(format, row.sensor, seq, s.sec, s.usec, s.x, s.y, s.z,
                                   t[i].data() + at);
      }
    }
    return t;
  }();
  return table;
}

const auto &datagrams() { return full_datagrams<RecordFormat::compact>(); }
const auto &precise_datagrams() { return full_datagrams<RecordFormat::precise>(); }

void BM_CopyRecord(benchmark::State &state) {
  const auto &in = datagrams();
  uint8_t out[kMotionRecordSize];
  size_t i = 0;
  for (auto _ : state) {
    // Copies just the first record of the datagram, so the amount matches one encode or decode
    // call.
    std::memcpy(out, in[i++ % kSamples].data(), kMotionRecordSize);
    benchmark::DoNotOptimize(out);
    // Together with DoNotOptimize this makes the compiler really store the bytes; otherwise it
    // could drop a copy whose result is never read.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CopyRecord);

void BM_EncodeGyro(benchmark::State &state) {
  const auto &in = samples();
  uint8_t out[kMotionRecordSize];
  size_t i = 0;
  for (auto _ : state) {
    const RawSample &s = in[i++ % kSamples];
    encode_gyro_record(s.sec, s.usec, s.x, s.y, s.z, out);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EncodeGyro);

void BM_EncodeAccel(benchmark::State &state) {
  const auto &in = samples();
  uint8_t out[kMotionRecordSize];
  size_t i = 0;
  for (auto _ : state) {
    const RawSample &s = in[i++ % kSamples];
    encode_accel_record(s.sec, s.usec, s.x, s.y, s.z, out);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EncodeAccel);

void BM_DecodeRecord(benchmark::State &state) {
  const auto &in = datagrams();
  MotionValues out{};
  size_t i = 0;
  for (auto _ : state) {
    // Decodes the first record only. The return value and the decoded values are both kept alive,
    // so neither part of the work can be removed.
    benchmark::DoNotOptimize(decode_motion_record(in[i++ % kSamples].data(), &out));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DecodeRecord);

// The receiver's whole check of one datagram: length, types, order, finiteness.
void BM_ClassifyDatagram(benchmark::State &state) {
  const auto &in = datagrams();
  size_t i = 0;
  for (auto _ : state) {
    DecodedDatagram d = classify_datagram(in[i++ % kSamples].data(), in[0].size());
    benchmark::DoNotOptimize(d);
  }
  // One iteration handles a whole datagram, so divide its time by this counter before comparing it
  // with the single-record benchmarks.
  state.counters["records_per_item"] = kSensorCount;
}
BENCHMARK(BM_ClassifyDatagram);

void BM_EncodePreciseGyro(benchmark::State &state) {
  const auto &in = samples();
  uint8_t out[kPreciseRecordSize];
  uint32_t seq = 0;
  for (auto _ : state) {
    const RawSample &s = in[seq % kSamples];
    // seq is both table index and record number. It may wrap at 2^32 without a jump in the index,
    // because 1024 divides 2^32.
    encode_precise_gyro_record(seq++, s.sec, s.usec, s.x, s.y, s.z, out);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EncodePreciseGyro);

void BM_EncodePreciseAccel(benchmark::State &state) {
  const auto &in = samples();
  uint8_t out[kPreciseRecordSize];
  uint32_t seq = 0;
  for (auto _ : state) {
    const RawSample &s = in[seq % kSamples];
    encode_precise_accel_record(seq++, s.sec, s.usec, s.x, s.y, s.z, out);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EncodePreciseAccel);

// The raw fields, then the scaled values and the double time the receiver uses.
void BM_DecodePreciseRecord(benchmark::State &state) {
  const auto &in = precise_datagrams();
  PreciseRecord out{};
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(decode_precise_record(in[i++ % kSamples].data(), &out));
    // Scaling and time conversion are inside the timed loop, so this figure covers more than
    // unpacking the fields.
    MotionValues values = precise_record_values(out);
    double t = precise_record_time(out);
    benchmark::DoNotOptimize(values);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_DecodePreciseRecord);

void BM_ClassifyPreciseDatagram(benchmark::State &state) {
  const auto &in = precise_datagrams();
  size_t i = 0;
  for (auto _ : state) {
    DecodedDatagram d = classify_datagram(in[i++ % kSamples].data(), in[0].size());
    benchmark::DoNotOptimize(d);
  }
  state.counters["records_per_item"] = kSensorCount;
}
BENCHMARK(BM_ClassifyPreciseDatagram);

}  // namespace

// Supplies main, which runs what the BENCHMARK lines registered during static initialisation; a
// function without such a line would never run.
BENCHMARK_MAIN();
