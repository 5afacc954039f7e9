// The on-camera log reader's speed on hostile and damaged entries beside a
// good log: each input is made in memory, then read in the list's 64 KiB
// pieces; the best of the repetitions is printed, one JSON object a line.
//   log_reader_speed [--mib-small N] [--mib-large N] [--reps N]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "records/log_format.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kPiece = 64 * 1024;
constexpr size_t kMiB = 1024 * 1024;

struct Count : LogReader::Sink {
  uint64_t records = 0, damage = 0;
  void header(const LogHeader &) override {}
  void record(const PreciseRecord &, const BlockHeader &) override { ++records; }
  void damaged(uint64_t, uint64_t) override { ++damage; }
  void end(const BlockHeader &, uint64_t, uint64_t) override {}
};

Bytes with_header() {
  Bytes b(kLogHeaderSize);
  LogHeader h;
  h.gyro_hz = 4000;
  encode_log_header(h, b.data());
  return b;
}

Bytes repeated(const uint8_t *magic, size_t size, size_t total) {
  Bytes b = with_header();
  while (b.size() < total) b.insert(b.end(), magic, magic + size);
  return b;
}

// Full blocks of records; with damaged, one byte of every payload is changed.
Bytes blocks(size_t total, bool damaged) {
  Bytes b = with_header();
  uint32_t seq = 0, index = 0;
  while (b.size() < total) {
    const size_t at = b.size();
    b.resize(at + kBlockMaxSize);
    for (size_t i = 0; i < kBlockMaxRecords; ++i, ++seq) {
      encode_precise_gyro_record(seq, static_cast<int32_t>(seq / 4000),
                                 static_cast<int32_t>(seq % 4000) * 250, 1, -2, 3,
                                 b.data() + at + kBlockHeaderSize + i * kPreciseRecordSize);
    }
    seal_records_block(b.data() + at, kBlockMaxRecords, index++, 0, seq);
    if (damaged) b[at + kBlockHeaderSize + 100] ^= 0x10;
  }
  return b;
}

// A block header every 20 bytes, each claiming a whole block and none
// checking: every place the reader tries costs it a block's CRC, unless that
// is cheap whatever the length.
Bytes dense_headers(size_t total) {
  Bytes b = with_header();
  const uint8_t unit[20] = {'B', 'L', 'K', '1', 1, 0, 0, 1, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0x13, 0, 0};
  while (b.size() < total) b.insert(b.end(), unit, unit + sizeof unit);
  return b;
}

Bytes noise(size_t total) {
  Bytes b = with_header();
  uint64_t x = 0x9E3779B97F4A7C15ull;
  while (b.size() < total) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b.push_back(static_cast<uint8_t>(x));
  }
  return b;
}

double best_seconds(const Bytes &in, int reps, Count *seen) {
  double best = 1e30;
  for (int r = 0; r < reps; ++r) {
    Count count;
    LogReader reader(&count);
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t at = 0; at < in.size(); at += kPiece) {
      reader.feed(in.data() + at, std::min(kPiece, in.size() - at));
    }
    reader.finish();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    best = std::min(best, took.count());
    *seen = count;
  }
  return best;
}

}  // namespace

int main(int argc, char **argv) {
  size_t small = 4, large = 64;
  int reps = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const long v = strtol(argv[i + 1], nullptr, 10);
    if (v < 1) return 2;
    if (arg == "--mib-small") small = static_cast<size_t>(v);
    else if (arg == "--mib-large") large = static_cast<size_t>(v);
    else if (arg == "--reps") reps = static_cast<int>(v);
    else return 2;
  }
  const struct {
    const char *name;
    Bytes bytes;
  } inputs[] = {
      {"block magic repeated", repeated(kBlockMagic, sizeof kBlockMagic, small * kMiB)},
      {"header magic repeated", repeated(kLogMagic, sizeof kLogMagic, small * kMiB)},
      {"every block damaged", blocks(large * kMiB, true)},
      {"a block header every 20 bytes", dense_headers(large * kMiB)},
      {"random bytes", noise(large * kMiB)},
      {"good log", blocks(large * kMiB, false)},
  };
  for (const auto &in : inputs) {
    Count seen;
    const double s = best_seconds(in.bytes, reps, &seen);
    printf("{\"name\": \"%s\", \"bytes\": %zu, \"seconds\": %.6f, \"records\": %llu, "
           "\"damaged\": %llu}\n",
           in.name, in.bytes.size(), s, static_cast<unsigned long long>(seen.records),
           static_cast<unsigned long long>(seen.damage));
  }
  return 0;
}
