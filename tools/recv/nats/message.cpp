/*
 * Writes and reads the binary messages, and derives the subject and id each is published under. A
 * writer calls nats_begin_message on an empty buffer, appends records and finishes with
 * nats_end_message, which fills in the count left at zero. Reading goes the other way:
 * nats_read_header checks the header, then nats_decode_message reads plain records itself or hands
 * the rest to the packed decoder. nats_camera_token underlies both sides, as it builds subjects
 * and decides whether a source is acceptable.
 */
#include "tools/recv/nats/message.h"

#include "tools/recv/nats/packed_message.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include <glib.h>

namespace {

constexpr uint8_t kMagic[4] = {'B', 'R', 'N', '1'};
constexpr uint8_t kPackedMagic[4] = {'B', 'R', 'N', '2'};
constexpr uint8_t kPrecise = 'P';
constexpr uint8_t kReconstructed = 'R';

template <typename T>
void put(std::vector<uint8_t> &out, T value) {
  uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));  // the hosts we run on are little-endian
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

// Copies rather than casts, because fields follow one another without padding and may lie at
// addresses unsuited to their type.
template <typename T>
T get(const uint8_t *in) {
  T value;
  std::memcpy(&value, in, sizeof(T));
  return value;
}

uint8_t sensor_type(Sensor sensor) { return sensor_row(sensor).compact_type; }

}  // namespace

std::string nats_camera_token(const std::string &source) {
  const size_t colon = source.find(':');
  const std::string address = source.substr(0, colon);
  in_addr parsed{};
  // inet_pton takes full dotted IPv4 only, so host names and shortened addresses give the empty
  // token.
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return "";
  std::string port = "*";
  if (colon != std::string::npos) {
    guint64 n = 0;
    if (!g_ascii_string_to_unsigned(source.c_str() + colon + 1, 10, 0, 65535, &n, nullptr)) {
      return "";
    }
    // The port is printed from its number, so "05000" and "5000" lead to the same subject.
    port = std::to_string(n);
  }
  std::string token = address;
  for (char &c : token) {
    if (c == '.') c = '_';
  }
  return token + "." + port;
}

std::string nats_subject(const std::string &prefix, const std::string &source, Sensor sensor) {
  return prefix + "." + nats_camera_token(source) + "." + sensor_name(sensor);
}

// The final wildcard stands for the sensor. An address without a port already has one for the
// port, giving PREFIX.198_18_0_2.*.*.
std::string nats_camera_filter(const std::string &prefix, const std::string &source) {
  const std::string token = nats_camera_token(source);
  return token.empty() ? "" : prefix + "." + token + ".*";
}

NatsIdKey NatsIdKey::draw(uint64_t run) {
  NatsIdKey key;
  key.run = run;
  size_t filled = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on from what is filled.
  while (filled < key.secret.size()) {
    const ssize_t n = getrandom(key.secret.data() + filled, key.secret.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // No kernel source (very old kernels): GLib's generator, seeded from the clock and pid.
      for (uint8_t &b : key.secret) b = static_cast<uint8_t>(g_random_int());
      break;
    }
  }
  return key;
}

std::string nats_message_id(const NatsIdKey &key, const std::string &source, Sensor sensor,
                            uint64_t batch) {
  g_autofree gchar *what = g_strdup_printf("%s-%c-%" G_GUINT64_FORMAT, source.c_str(),
                                           sensor_type(sensor), static_cast<guint64>(batch));
  g_autofree gchar *tag =
      g_compute_hmac_for_data(G_CHECKSUM_SHA256, key.secret.data(), key.secret.size(),
                              reinterpret_cast<const guchar *>(what), std::strlen(what));
  g_autofree gchar *id = g_strdup_printf("%016" G_GINT64_MODIFIER "x-%.32s",
                                         static_cast<guint64>(key.run), tag);
  return id;
}

bool nats_begin_message(std::vector<uint8_t> &out, const NatsBatchHeader &header) {
  return nats_write_header(out, header, NatsLayout::plain);
}

bool nats_write_header(std::vector<uint8_t> &out, const NatsBatchHeader &header,
                       NatsLayout layout) {
  // The length is stored in one byte. Checking before anything is written leaves out unchanged on
  // failure.
  if (header.source.size() > 255) return false;
  const uint8_t *magic = layout == NatsLayout::packed ? kPackedMagic : kMagic;
  out.insert(out.end(), magic, magic + 4);
  put<uint8_t>(out, sensor_type(header.sensor));
  put<uint8_t>(out, static_cast<uint8_t>((header.backfilled ? kNatsFlagBackfilled : 0) |
                                         (header.log_uuid ? kNatsFlagLogUuid : 0)));
  // Holds the place of the record count at offset 6 until nats_end_message writes it.
  put<uint16_t>(out, 0);
  put<uint64_t>(out, header.run);
  put<uint64_t>(out, header.batch);
  put<uint8_t>(out, static_cast<uint8_t>(header.source.size()));
  out.insert(out.end(), header.source.begin(), header.source.end());
  if (header.log_uuid) out.insert(out.end(), header.log_uuid->begin(), header.log_uuid->end());
  return true;
}

size_t nats_records_offset(const uint8_t *data, size_t length) {
  if (length < kNatsHeaderSize) return 0;
  return kNatsHeaderSize + data[24] + ((data[5] & kNatsFlagLogUuid) ? 16 : 0);
}

void nats_append_record(std::vector<uint8_t> &out, const TimedRecord &record) {
  put<double>(out, record.t);
  put<int64_t>(out, record.arrival_ns);
  put<uint8_t>(out, record.precise ? kPrecise : kReconstructed);
  // A reconstructed record gets 0 whatever its seq holds, because the decoder refuses any other
  // value there.
  put<uint32_t>(out, record.precise ? record.seq : 0);
  put<float>(out, record.values.timestamp);
  put<float>(out, record.values.x);
  put<float>(out, record.values.y);
  put<float>(out, record.values.z);
}

// The offset counts from the start of the buffer, so the message must begin at its first byte. The
// count must not exceed 65535, or its upper bits are cut off.
void nats_end_message(std::vector<uint8_t> &out, size_t records) {
  const uint16_t n = static_cast<uint16_t>(records);
  std::memcpy(out.data() + 6, &n, sizeof n);
}

std::optional<NatsHeaderView> nats_read_header(const uint8_t *data, size_t length) {
  if (length < kNatsHeaderSize) return std::nullopt;
  NatsHeaderView view;
  if (std::memcmp(data, kMagic, 4) == 0) {
    view.layout = NatsLayout::plain;
  } else if (std::memcmp(data, kPackedMagic, 4) == 0) {
    view.layout = NatsLayout::packed;
  } else {
    return std::nullopt;
  }
  const std::optional<Sensor> sensor = sensor_of_compact_type(data[4]);
  const uint8_t flags = data[5];
  // Unknown flag bits are refused rather than ignored: a flag can add bytes ahead of the records,
  // as the log uuid does.
  if (!sensor || (flags & ~(kNatsFlagBackfilled | kNatsFlagLogUuid)) != 0) return std::nullopt;
  view.count = get<uint16_t>(data + 6);
  const size_t name_length = data[24];
  view.records_at = nats_records_offset(data, length);
  // This has to come before the name and uuid are read, since it proves that both lie within data.
  if (view.count == 0 || length < view.records_at) return std::nullopt;
  const std::string source(reinterpret_cast<const char *>(data + kNatsHeaderSize), name_length);
  // The token function also accepts an address without a port, so the colon is required
  // separately.
  if (source.find(':') == std::string::npos || nats_camera_token(source).empty()) {
    return std::nullopt;
  }
  view.header.sensor = *sensor;
  view.header.run = get<uint64_t>(data + 8);
  view.header.batch = get<uint64_t>(data + 16);
  view.header.source = source;
  view.header.backfilled = (flags & kNatsFlagBackfilled) != 0;
  if (flags & kNatsFlagLogUuid) {
    view.header.log_uuid.emplace();
    std::memcpy(view.header.log_uuid->data(), data + kNatsHeaderSize + name_length, 16);
  }
  return view;
}

std::optional<NatsDecoded> nats_decode_message(const uint8_t *data, size_t length) {
  std::optional<NatsHeaderView> view = nats_read_header(data, length);
  if (!view) return std::nullopt;
  if (view->layout == NatsLayout::packed) {
    return nats_decode_packed(*view, data + view->records_at, length - view->records_at);
  }
  const size_t count = view->count;
  // The length must match exactly, which also bounds the loop below: two records after a 15-byte
  // source make 40 + 2 * 37 = 114 bytes, and one byte more or less is refused.
  if (length != view->records_at + count * kNatsRecordSize) return std::nullopt;
  const uint8_t type = data[4];
  NatsDecoded out;
  // Only the header is moved out; records_at is still read from view afterwards.
  out.header = std::move(view->header);
  out.records.reserve(count);
  const uint8_t *p = data + view->records_at;
  for (size_t i = 0; i < count; ++i, p += kNatsRecordSize) {
    const uint8_t kind = p[16];
    if (kind != kPrecise && kind != kReconstructed) return std::nullopt;
    TimedRecord r;
    r.t = get<double>(p);
    r.arrival_ns = get<int64_t>(p + 8);
    r.precise = kind == kPrecise;
    r.seq = get<uint32_t>(p + 17);
    r.values.type = type;
    r.values.timestamp = get<float>(p + 21);
    r.values.x = get<float>(p + 25);
    r.values.y = get<float>(p + 29);
    r.values.z = get<float>(p + 33);
    // One bad record rejects the whole message, so a caller gets either all of its records or
    // none.
    if (!std::isfinite(r.t) || !std::isfinite(r.values.timestamp) ||
        !std::isfinite(r.values.x) || !std::isfinite(r.values.y) ||
        !std::isfinite(r.values.z) || (!r.precise && r.seq != 0)) {
      return std::nullopt;
    }
    out.records.push_back(r);
  }
  return out;
}

// Rebuilds the subject from the body and compares it whole, so a body naming port 5000 fails on
// the subject of port 5001.
bool nats_subject_matches(const std::string &subject, const std::string &prefix,
                          const NatsDecoded &message) {
  return subject == nats_subject(prefix, message.header.source, message.header.sensor);
}
