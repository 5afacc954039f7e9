#include "tools/recv/nats/packed_message.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#if BRENMAR_HAVE_ZSTD
#include <zstd.h>
#endif

#include "tools/recv/nats/varint.h"

namespace {

constexpr int64_t kUsPerS = 1000000;

bool same_bits(float a, float b) {
  return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}
bool same_bits(double a, double b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

// The count that the sensor's scaling turns into exactly value; none when
// none does (a value no sender makes, -0.0 among them).
std::optional<int16_t> count_of(Sensor sensor, float value) {
  if (!std::isfinite(value)) return std::nullopt;
  const SensorRow &row = sensor_row(sensor);
  const double guess =
      row.scaling == Scaling::divide ? double{value} * row.factor : double{value} / row.factor;
  if (!(guess > -32770.0 && guess < 32770.0)) return std::nullopt;
  const long near = std::lround(guess);
  for (const long c : {near, near - 1, near + 1}) {
    if (c < std::numeric_limits<int16_t>::min() || c > std::numeric_limits<int16_t>::max()) {
      continue;
    }
    if (same_bits(scale_count(sensor, static_cast<int16_t>(c)), value)) {
      return static_cast<int16_t>(c);
    }
  }
  return std::nullopt;
}

}  // namespace

NatsLayout nats_default_layout() {
  return nats_packed_available() ? NatsLayout::packed : NatsLayout::plain;
}

std::optional<PreciseRecord> nats_precise_of(const TimedRecord &record) {
  const std::optional<Sensor> sensor = sensor_of_compact_type(record.values.type);
  if (!record.precise || !sensor || !std::isfinite(record.t)) return std::nullopt;
  const double sec = std::floor(record.t);
  if (sec < std::numeric_limits<int32_t>::min() || sec > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  PreciseRecord p{
      sensor_row(*sensor).precise_type, record.seq, static_cast<int32_t>(sec), 0, 0, 0, 0};
  // t - sec is exact; its micros round to usec or a neighbour.
  const long near = std::lround((record.t - sec) * 1e6);
  bool found = false;
  for (const long usec : {near, near - 1, near + 1}) {
    if (usec < 0 || usec >= kUsPerS) continue;
    p.usec = static_cast<int32_t>(usec);
    if (same_bits(precise_record_time(p), record.t)) {
      found = true;
      break;
    }
  }
  if (!found) return std::nullopt;
  const std::optional<int16_t> x = count_of(*sensor, record.values.x);
  const std::optional<int16_t> y = count_of(*sensor, record.values.y);
  const std::optional<int16_t> z = count_of(*sensor, record.values.z);
  if (!x || !y || !z) return std::nullopt;
  p.x = *x;
  p.y = *y;
  p.z = *z;
  // The wire time too must be the one the receiver makes of sec and usec.
  if (!same_bits(precise_record_values(p).timestamp, record.values.timestamp)) return std::nullopt;
  return p;
}

#if BRENMAR_HAVE_ZSTD

namespace {

// The driver's seconds are an int32: the times a body may carry.
constexpr int64_t kTimeMinUs = int64_t{std::numeric_limits<int32_t>::min()} * kUsPerS;
constexpr int64_t kTimeMaxUs = int64_t{std::numeric_limits<int32_t>::max()} * kUsPerS + 999999;
// The least a body takes: one byte for each of a record's six values, and
// the arrival column's mode.
constexpr size_t kPackedRecordMin = 6;
// A publisher's largest batch, however noisy, stays under a server's 1 MiB:
// the header with the longest source and a log id, and the frame zstd may
// make of the longest body (and the second block's header).
static_assert(kNatsHeaderSize + 255 + 16 +
                  ZSTD_COMPRESSBOUND(kNatsMaxBatchRecords * kNatsPackedRecordMax + 1) + 16 <
              (size_t{1} << 20));

int64_t time_us(const PreciseRecord &r) { return int64_t{r.sec} * kUsPerS + r.usec; }

// Wrapping arithmetic: an arrival is any int64, and so is its step.
int64_t wrapping_sub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
int64_t wrapping_add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t arrival_offset(int64_t arrival_ns, int64_t t_us) {
  return wrapping_sub(arrival_ns, static_cast<int64_t>(static_cast<uint64_t>(t_us) * 1000));
}

// What the arrival column's steps are steps of.
enum class ArrivalSteps : uint8_t { plain = 0, less_time = 1 };

int64_t arrival_value(ArrivalSteps mode, int64_t arrival_ns, int64_t t_us) {
  return mode == ArrivalSteps::less_time ? arrival_offset(arrival_ns, t_us) : arrival_ns;
}

size_t varint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Returns where the counts begin.
size_t put_body(const std::vector<PreciseRecord> &records, const std::vector<TimedRecord> &timed,
                std::vector<uint8_t> &body) {
  body.clear();
  const size_t n = records.size();
  put_varint(body, records[0].seq);
  for (size_t i = 1; i < n; ++i) {
    put_varint(body, zigzag(static_cast<int32_t>(records[i].seq - records[i - 1].seq - 1)));
  }
  put_varint(body, zigzag(time_us(records[0])));
  for (size_t i = 1; i < n; ++i) {
    put_varint(body, zigzag(time_us(records[i]) - time_us(records[i - 1])));
  }
  // Arrivals: steps of the arrival itself, or of the arrival less the
  // time, whichever is shorter. A camera that sends each record as it is
  // made arrives on its time's grid (the second leaves the jitter alone); one
  // that sends a few at a time arrives in bursts (the first is smaller).
  size_t plain_bytes = 0, offset_bytes = 0;
  for (size_t i = 1; i < n; ++i) {
    plain_bytes += varint_size(zigzag(wrapping_sub(timed[i].arrival_ns, timed[i - 1].arrival_ns)));
    offset_bytes += varint_size(
        zigzag(wrapping_sub(arrival_offset(timed[i].arrival_ns, time_us(records[i])),
                            arrival_offset(timed[i - 1].arrival_ns, time_us(records[i - 1])))));
  }
  const auto mode = offset_bytes < plain_bytes ? ArrivalSteps::less_time : ArrivalSteps::plain;
  put_varint(body, static_cast<uint64_t>(mode));
  int64_t previous = 0;
  for (size_t i = 0; i < n; ++i) {
    const int64_t value = arrival_value(mode, timed[i].arrival_ns, time_us(records[i]));
    put_varint(body, zigzag(wrapping_sub(value, previous)));
    previous = value;
  }
  const size_t counts_at = body.size();
  for (int16_t PreciseRecord::*axis : {&PreciseRecord::x, &PreciseRecord::y, &PreciseRecord::z}) {
    int32_t last = 0;
    for (const PreciseRecord &r : records) {
      put_varint(body, zigzag(int32_t{r.*axis} - last));
      last = r.*axis;
    }
  }
  return counts_at;
}

// The records of a decompressed body; empty when it is not exactly n of each column.
std::optional<std::vector<PreciseRecord>> read_body(const uint8_t *body, size_t length, size_t n,
                                                    uint8_t precise_type,
                                                    std::vector<int64_t> &arrivals) {
  VarintReader in(body, length);
  std::vector<PreciseRecord> records(n, PreciseRecord{precise_type, 0, 0, 0, 0, 0, 0});
  std::optional<uint64_t> v = in.next(32);
  if (!v) return std::nullopt;
  records[0].seq = static_cast<uint32_t>(*v);
  for (size_t i = 1; i < n; ++i) {
    if (!(v = in.next(32))) return std::nullopt;
    records[i].seq = records[i - 1].seq + 1 + static_cast<uint32_t>(unzigzag(*v));
  }
  int64_t t = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!(v = in.next())) return std::nullopt;
    int64_t next = 0;
    if (__builtin_add_overflow(t, unzigzag(*v), &next) || next < kTimeMinUs || next > kTimeMaxUs) {
      return std::nullopt;
    }
    t = next;
    // Floor division: a negative time keeps usec in [0, 10^6).
    int64_t sec = t / kUsPerS;
    int64_t usec = t % kUsPerS;
    if (usec < 0) {
      usec += kUsPerS;
      --sec;
    }
    records[i].sec = static_cast<int32_t>(sec);
    records[i].usec = static_cast<int32_t>(usec);
  }
  if (!(v = in.next(1))) return std::nullopt;
  const auto mode = static_cast<ArrivalSteps>(*v);
  arrivals.resize(n);
  int64_t value = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!(v = in.next())) return std::nullopt;
    value = wrapping_add(value, unzigzag(*v));
    arrivals[i] =
        mode == ArrivalSteps::less_time
            ? wrapping_add(value,
                           static_cast<int64_t>(static_cast<uint64_t>(time_us(records[i])) * 1000))
            : value;
  }
  for (int16_t PreciseRecord::*axis : {&PreciseRecord::x, &PreciseRecord::y, &PreciseRecord::z}) {
    int64_t count = 0;
    for (PreciseRecord &r : records) {
      if (!(v = in.next(20))) return std::nullopt;
      count += unzigzag(*v);
      if (count < std::numeric_limits<int16_t>::min() ||
          count > std::numeric_limits<int16_t>::max()) {
        return std::nullopt;
      }
      r.*axis = static_cast<int16_t>(count);
    }
  }
  if (!in.at_end()) return std::nullopt;
  return records;
}

struct DecompressContext {
  DecompressContext() : ctx(ZSTD_createDCtx()) {}
  ~DecompressContext() { ZSTD_freeDCtx(ctx); }
  DecompressContext(const DecompressContext &) = delete;
  DecompressContext &operator=(const DecompressContext &) = delete;
  ZSTD_DCtx *ctx;
};

}  // namespace

struct NatsPacker::Context {
  Context() : ctx(ZSTD_createCCtx()) {}
  ~Context() { ZSTD_freeCCtx(ctx); }
  ZSTD_CCtx *ctx;
};

bool nats_packed_available() { return true; }

NatsPacker::NatsPacker(int level) : context_(std::make_unique<Context>()), level_(level) {}
NatsPacker::~NatsPacker() = default;

bool NatsPacker::pack(const NatsBatchHeader &header, const std::vector<TimedRecord> &records,
                      std::vector<uint8_t> &out) {
  if (records.empty() || records.size() > kNatsMaxRecords || context_->ctx == nullptr) {
    return false;
  }
  precise_.clear();
  for (const TimedRecord &r : records) {
    std::optional<PreciseRecord> p = nats_precise_of(r);
    if (!p || sensor_of_compact_type(r.values.type) != header.sensor) return false;
    precise_.push_back(*p);
  }
  const size_t counts_at = put_body(precise_, records, body_);
  std::vector<uint8_t> message;
  if (!nats_write_header(message, header, NatsLayout::packed)) return false;
  const uint16_t n = static_cast<uint16_t>(records.size());
  std::memcpy(message.data() + 6, &n, sizeof n);
  const size_t at = message.size();
  message.resize(at + ZSTD_compressBound(body_.size()) + 16);
  // The counts in a block of their own: the arrivals' nearly uniform bytes
  // would otherwise share, and spoil, the counts' code.
  ZSTD_CCtx *ctx = context_->ctx;
  if (ZSTD_isError(ZSTD_CCtx_reset(ctx, ZSTD_reset_session_only)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, level_)) ||
      ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(ctx, body_.size()))) {
    return false;
  }
  ZSTD_outBuffer to{message.data() + at, message.size() - at, 0};
  const size_t cuts[] = {counts_at, body_.size()};
  size_t from = 0;
  for (const size_t cut : cuts) {
    ZSTD_inBuffer in{body_.data() + from, cut - from, 0};
    const ZSTD_EndDirective how = cut == body_.size() ? ZSTD_e_end : ZSTD_e_flush;
    size_t left = 0;
    do {
      left = ZSTD_compressStream2(ctx, &to, &in, how);
      if (ZSTD_isError(left) || (left != 0 && to.pos == to.size)) return false;
    } while (left != 0);
    from = cut;
  }
  const size_t packed = to.pos;
  message.resize(at + packed);
  out = std::move(message);
  return true;
}

std::optional<NatsDecoded> nats_decode_packed(const NatsHeaderView &view, const uint8_t *body,
                                              size_t length) {
  thread_local DecompressContext d;
  if (d.ctx == nullptr || view.count == 0 || view.count > kNatsMaxRecords) return std::nullopt;
  // One frame, the whole rest of the message, declaring a size N records can take.
  if (ZSTD_findFrameCompressedSize(body, length) != length) return std::nullopt;
  const unsigned long long size = ZSTD_getFrameContentSize(body, length);
  if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR ||
      size < view.count * kPackedRecordMin + 1 || size > view.count * kNatsPackedRecordMax + 1) {
    return std::nullopt;
  }
  thread_local std::vector<uint8_t> plain;
  plain.resize(static_cast<size_t>(size));
  const size_t got = ZSTD_decompressDCtx(d.ctx, plain.data(), plain.size(), body, length);
  if (ZSTD_isError(got) || got != plain.size()) return std::nullopt;
  std::vector<int64_t> arrivals;
  std::optional<std::vector<PreciseRecord>> records =
      read_body(plain.data(), plain.size(), view.count, sensor_row(view.header.sensor).precise_type,
                arrivals);
  if (!records) return std::nullopt;
  NatsDecoded out;
  out.header = view.header;
  out.records.reserve(view.count);
  for (size_t i = 0; i < view.count; ++i) {
    out.records.push_back(timed_precise_record((*records)[i], arrivals[i]));
  }
  return out;
}

#else

struct NatsPacker::Context {};

bool nats_packed_available() { return false; }

NatsPacker::NatsPacker(int level) : level_(level) {}
NatsPacker::~NatsPacker() = default;

bool NatsPacker::pack(const NatsBatchHeader &, const std::vector<TimedRecord> &,
                      std::vector<uint8_t> &) {
  (void)level_;
  return false;
}

std::optional<NatsDecoded> nats_decode_packed(const NatsHeaderView &, const uint8_t *, size_t) {
  return std::nullopt;
}

#endif
