// The two NATS message layouts on the same records: bytes per record and
// the CPU of publishing (the batcher, closing each message) and of reading
// (decoding), for a steady camera at 8 + 1 kHz and a noisy one. Prints one
// JSON line a case.
//
//   nats_layout [--seconds S] [--batch N] [--reps R] [--arrival-jitter-ns NS]
//
// Steady: the simulated camera's motion (its counts, as camsim makes them),
// the driver's time on a 125 us and 1 ms grid, each record arriving 180 us
// after its time with the kernel's jitter (uniform, +-NS, 15 us unless told). Noisy: counts
// uniform over 16 bits, the driver's time and the arrivals jittering by
// +-40 us and +-1 ms. A batch closes at N records (the receiver's default
// 1024) or 50 ms, as the receiver's do.
#include <time.h>
#include <zstd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/devices/sim/camsim_motion.h"
#include "tools/recv/core/timeline.h"
#include "tools/recv/nats/batcher.h"
#include "tools/recv/nats/message.h"
#include "tools/recv/nats/packed_message.h"
#include "tools/recv/nats/varint.h"

namespace {

const std::string kCamera = "198.18.1.2:5000";

int64_t cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

struct Records {
  std::vector<TimedRecord> gyro, accel;
  // In the order the receiver hands them over, with the main loop's clock.
  std::vector<std::pair<const TimedRecord *, int64_t>> order;
};

TimedRecord make(Sensor sensor, uint32_t seq, int64_t t_us, CamsimAxes c, int64_t arrival_ns) {
  StreamTimeline timeline;
  std::vector<TimedRecord> out;
  const int64_t sec = t_us / 1000000;
  timeline.add_precise({sensor_row(sensor).precise_type, seq, static_cast<int32_t>(sec),
                        static_cast<int32_t>(t_us - sec * 1000000), c[0], c[1], c[2]},
                       arrival_ns, out);
  out[0].source = &kCamera;
  return out[0];
}

Records generate(bool noisy, double seconds, int64_t arrival_jitter_ns) {
  std::mt19937_64 random(noisy ? 2 : 1);
  std::uniform_int_distribution<int> count(-32768, 32767);
  std::uniform_int_distribution<int64_t> t_jitter(noisy ? -40 : 0, noisy ? 40 : 0);
  const int64_t jitter = noisy ? 1000000 : arrival_jitter_ns;
  std::uniform_int_distribution<int64_t> a_jitter(-jitter, jitter);
  Records r;
  const int64_t start_us = 1'797'789'600'000'000;
  const auto n = static_cast<uint32_t>(seconds * 8000);
  r.gyro.reserve(n);
  r.accel.reserve(n / 8 + 1);
  for (uint32_t i = 0; i < n; ++i) {
    const int64_t t_us = start_us + int64_t{i} * 125 + t_jitter(random);
    const int64_t sim_ns = (t_us - start_us) * 1000;
    auto axes = [&](CamsimAxes steady) {
      return noisy ? CamsimAxes{static_cast<int16_t>(count(random)),
                                static_cast<int16_t>(count(random)),
                                static_cast<int16_t>(count(random))}
                   : steady;
    };
    const int64_t arrival = 3'000'000'000 + (t_us - start_us) * 1000 + 180'000 + a_jitter(random);
    r.gyro.push_back(make(Sensor::gyro, 1000 + i, t_us, axes(camsim_gyro_at(sim_ns)), arrival));
    if (i % 8 == 0) {
      r.accel.push_back(
          make(Sensor::accel, 5 + i / 8, t_us, axes(camsim_accel_at(sim_ns)), arrival));
    }
  }
  size_t a = 0;
  for (size_t i = 0; i < r.gyro.size(); ++i) {
    r.order.push_back({&r.gyro[i], r.gyro[i].arrival_ns});
    if (i % 8 == 0) r.order.push_back({&r.accel[a++], r.gyro[i].arrival_ns});
  }
  return r;
}

struct Result {
  size_t records = 0, messages = 0, bytes = 0;
  int64_t publish_ns = 0, read_ns = 0;
};

Result run(const Records &records, NatsLayout layout, size_t batch, int reps) {
  Result best;
  for (int rep = 0; rep < reps; ++rep) {
    Result r;
    std::vector<NatsBatch> out;
    out.reserve(records.order.size() / 16);
    NatsBatcher batcher("brenmar", 1, batch, 50'000'000, layout);
    const int64_t t0 = cpu_ns();
    for (const auto &[record, now] : records.order) {
      batcher.add(*record, now, out);
      batcher.close_aged(now, out);
    }
    batcher.close_all(out);
    const int64_t t1 = cpu_ns();
    size_t decoded = 0;
    for (const NatsBatch &b : out) {
      const auto m = nats_decode_message(b.data.data(), b.data.size());
      if (!m) {
        std::fprintf(stderr, "nats_layout: a message did not decode\n");
        std::exit(1);
      }
      decoded += m->records.size();
    }
    const int64_t t2 = cpu_ns();
    for (const NatsBatch &b : out) r.bytes += b.data.size();
    r.records = decoded;
    r.messages = out.size();
    r.publish_ns = t1 - t0;
    r.read_ns = t2 - t1;
    if (decoded != records.order.size()) {
      std::fprintf(stderr, "nats_layout: %zu records in, %zu out\n", records.order.size(), decoded);
      std::exit(1);
    }
    if (rep == 0 || r.publish_ns + r.read_ns < best.publish_ns + best.read_ns) best = r;
  }
  return best;
}

// What zstd makes of the same columns at fixed width (u32 seq steps, i32 time
// steps, i64 arrival steps, i16 count steps) at a level: the alternative to
// the varints, for the record.
size_t fixed_width_bytes(const std::vector<TimedRecord> &records, size_t batch, int level) {
  size_t total = 0;
  for (size_t at = 0; at < records.size(); at += batch) {
    const size_t n = std::min(batch, records.size() - at);
    std::vector<uint8_t> body;
    auto put = [&body](auto v) {
      uint8_t b[sizeof v];
      std::memcpy(b, &v, sizeof v);
      body.insert(body.end(), b, b + sizeof v);
    };
    std::vector<PreciseRecord> p;
    for (size_t i = 0; i < n; ++i) p.push_back(*nats_precise_of(records[at + i]));
    auto us = [](const PreciseRecord &r) { return int64_t{r.sec} * 1000000 + r.usec; };
    for (size_t i = 0; i < n; ++i) put(static_cast<uint32_t>(p[i].seq - (i ? p[i - 1].seq : 0)));
    for (size_t i = 0; i < n; ++i) put(static_cast<int32_t>(us(p[i]) - (i ? us(p[i - 1]) : 0)));
    int64_t last = 0;
    for (size_t i = 0; i < n; ++i) {
      const int64_t o = records[at + i].arrival_ns - us(p[i]) * 1000;
      put(static_cast<int64_t>(o - last));
      last = o;
    }
    for (int16_t PreciseRecord::*axis : {&PreciseRecord::x, &PreciseRecord::y, &PreciseRecord::z}) {
      for (size_t i = 0; i < n; ++i) {
        put(static_cast<int16_t>(p[i].*axis - (i ? p[i - 1].*axis : 0)));
      }
    }
    std::vector<uint8_t> packed(ZSTD_compressBound(body.size()));
    total += ZSTD_compress(packed.data(), packed.size(), body.data(), body.size(), level);
  }
  return total;
}

// The packed layout's frames at another level, on whole batches of records.
size_t varint_bytes(const std::vector<TimedRecord> &records, size_t batch, int level) {
  NatsPacker packer(level);
  size_t total = 0;
  std::vector<uint8_t> out;
  for (size_t at = 0; at < records.size(); at += batch) {
    const std::vector<TimedRecord> part(records.begin() + at,
                                        records.begin() + std::min(records.size(), at + batch));
    const Sensor sensor = sensor_of_compact_type(part[0].values.type).value_or(Sensor::gyro);
    if (!packer.pack({sensor, 1, 1, kCamera}, part, out)) std::exit(1);
    total += out.size();
  }
  return total;
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = 20.0;
  size_t batch = 1024;
  int reps = 3;
  int64_t arrival_jitter_ns = 15000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const char *v = argv[i + 1];
    if (a == "--seconds") {
      seconds = std::atof(v);
    } else if (a == "--batch") {
      batch = static_cast<size_t>(std::atoi(v));
    } else if (a == "--reps") {
      reps = std::atoi(v);
    } else if (a == "--arrival-jitter-ns") {
      arrival_jitter_ns = std::atoll(v);
    } else {
      std::fprintf(stderr, "nats_layout: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  for (const bool noisy : {false, true}) {
    const Records records = generate(noisy, seconds, arrival_jitter_ns);
    const char *name = noisy ? "noisy" : "steady";
    for (const NatsLayout layout : {NatsLayout::plain, NatsLayout::packed}) {
      const Result r = run(records, layout, batch, reps);
      std::printf(
          "{\"case\": \"%s\", \"layout\": \"%s\", \"records\": %zu, \"messages\": %zu, "
          "\"bytes\": %zu, \"publish_cpu_ns\": %" PRId64 ", \"read_cpu_ns\": %" PRId64 "}\n",
          name, layout == NatsLayout::packed ? "packed" : "plain", r.records, r.messages, r.bytes,
          r.publish_ns, r.read_ns);
    }
    // The choices behind the layout, on the gyroscope's records in whole batches.
    for (const int level : {1, 3, 6, 9, 19}) {
      std::printf(
          "{\"case\": \"%s\", \"choice\": \"level\", \"level\": %d, \"records\": %zu, "
          "\"varint_bytes\": %zu, \"fixed_width_bytes\": %zu}\n",
          name, level, records.gyro.size(), varint_bytes(records.gyro, batch, level),
          fixed_width_bytes(records.gyro, batch, level));
    }
  }
  return 0;
}
