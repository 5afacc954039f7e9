/*
 * Reads a camera's log into the receiver's accounting and makes the HTTP requests that can fetch
 * one. CameraLogImport gives its bytes to a LogReader, whose findings come back through ImportSink
 * to the take_ methods; these name the source, pass each record on as a datagram of one and count
 * the damage. finish has to follow the last feed. http_get stands apart from the import: it sends
 * one plain GET and hands the body on piece by piece, checking deadline, length and cap as the
 * bytes come.
 */
#include "tools/recv/io/camera_logs.h"

#include <gio/gio.h>
#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/clock.h"

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr int64_t kNsPerUs = 1000;
// Thirty days are 2,592,000 s, or about 2.6e15 ns, which fits an int64_t. Without this cap a huge
// Content-Length at a low rate would give a number of nanoseconds that cannot be converted.
constexpr double kLongestDeadlineS = 30.0 * 24 * 3600;

// Hands the reader's findings to the import's own functions.
struct ImportSink : LogReader::Sink {
  // All four have to be set before the reader calls the sink: calling an empty std::function
  // throws.
  std::function<void(const LogHeader &)> on_header;
  std::function<void(const PreciseRecord &, const BlockHeader &)> on_record;
  std::function<void(uint64_t, uint64_t)> on_damage;
  std::function<void(uint64_t)> on_end;

  void header(const LogHeader &h) override { on_header(h); }
  void record(const PreciseRecord &r, const BlockHeader &b) override { on_record(r, b); }
  void damaged(uint64_t offset, uint64_t bytes) override { on_damage(offset, bytes); }
  void end(const BlockHeader &, uint64_t, uint64_t total_dropped) override {
    on_end(total_dropped);
  }
};

}  // namespace

// A character outside the set is replaced, not dropped, so "cam 1/a" becomes "cam_1_a" and only an
// empty identity gives the form without a camera. The ASCII test ignores the locale; each byte of
// a UTF-8 letter becomes its own '_'.
std::string log_source_name(const std::string &identity, const std::string &uuid) {
  std::string camera;
  for (const char c : identity) {
    camera += g_ascii_isalnum(c) || c == '.' || c == '_' || c == '-' ? c : '_';
  }
  return camera.empty() ? "log " + uuid : camera + " log " + uuid;
}

// sink_ is declared before reader_, so it exists when the reader takes the raw pointer and
// outlives the reader on destruction. The callbacks hold this, so the object has to stay where it
// was built.
CameraLogImport::CameraLogImport(ReceiverState &state, RecordLimit &limit,
                                 std::vector<TimedRecord> &released)
    : state_(state),
      limit_(limit),
      released_(released),
      sink_([this] {
        auto sink = std::make_unique<ImportSink>();
        sink->on_header = [this](const LogHeader &h) { take_header(h); };
        sink->on_record = [this](const PreciseRecord &r, const BlockHeader &b) {
          take_record(r, b);
        };
        sink->on_damage = [this](uint64_t offset, uint64_t bytes) { take_damage(offset, bytes); };
        sink->on_end = [this](uint64_t total_dropped) { take_end(total_dropped); };
        return sink;
      }()),
      reader_(sink_.get()) {}

void CameraLogImport::take_header(const LogHeader &h) {
  if (header_seen_) return;  // the log's next entry
  header_seen_ = true;
  result_.uuid = format_uuid(h.uuid);
  result_.identity = h.identity;
  source_name_ = log_source_name(result_.identity, result_.uuid);
  uint64_t key = 0;
  // The key is the uuid's first eight bytes, the first one highest: 01 02 ... 08 gives
  // 0x0102030405060708.
  for (size_t i = 0; i < 8; ++i) key = key << 8 | h.uuid[i];
  // The callback reads source_name_ when it is called, so the name has to be set before this line.
  have_source_ = state_.note_source(key, [this] { return source_name_; });
}

void CameraLogImport::take_record(const PreciseRecord &r, const BlockHeader &block) {
  // While note_source returns false, the next record without a header tries again. A header that
  // comes later still replaces the name and notes its own key.
  if (!header_seen_ && !have_source_) {
    // Blocks whose entry header was damaged still belong to a log.
    source_name_ = "log (no header)";
    have_source_ = state_.note_source(0, [this] { return source_name_; });
  }
  // The record goes in twice, as converted values and in its precise form, in a datagram that
  // counts one.
  DecodedDatagram d;
  d.format = RecordFormat::precise;
  d.count = 1;
  d.records[0] = precise_record_values(r);
  d.precise[0] = r;
  // The arrival is the time the camera wrote the block down.
  receiver_take_datagram(state_, d, kPreciseRecordSize, block.wall_time_us * kNsPerUs, limit_,
                         released_);
  ++result_.records;
}

void CameraLogImport::take_damage(uint64_t offset, uint64_t bytes) {
  ++result_.damaged_blocks;
  result_.damaged_bytes += bytes;
  g_printerr("brenmar-recv: %s: 2002 Log format is corrupt: %llu bytes at offset %llu skipped\n",
             result_.uuid.empty() ? "log" : result_.uuid.c_str(),
             static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(offset));
}

void CameraLogImport::take_end(uint64_t total_dropped) {
  // Only the reader's end call sets this, so a log that stops early keeps whole false. The dropped
  // count is already a total and is therefore assigned, not added.
  result_.whole = true;
  result_.dropped = total_dropped;
}

LogReadResult CameraLogImport::finish() {
  // The reader finishes first, so that anything it still hands on is in state_ before
  // receiver_finish releases the waiting records. The result is copied last, with both steps
  // counted.
  reader_.finish();
  receiver_finish(state_, released_);
  return result_;
}

std::vector<std::string> log_list_uuids(const std::string &json) {
  std::vector<std::string> out;
  static constexpr std::string_view kKey = "\"uuid\":\"";
  // This is a text search, not a JSON parse: the key matches only without a space after the colon.
  // Each search resumes at the value just read, and a value that parse_uuid refuses is left out.
  // Duplicates are kept.
  for (size_t at = json.find(kKey); at != std::string::npos; at = json.find(kKey, at)) {
    at += kKey.size();
    const std::string uuid = json.substr(at, 36);
    uint8_t bytes[16];
    if (parse_uuid(uuid, bytes)) out.push_back(uuid);
  }
  return out;
}

std::string with_query(const std::string &url, const std::string &query) {
  const size_t q = url.find('?');
  return (q == std::string::npos ? url : url.substr(0, q)) + "?" + query;
}

namespace {

// The seconds left to a deadline, at least one (a socket's timeout is whole seconds).
guint seconds_left(int64_t deadline_ns) {
  const int64_t left = deadline_ns - clock_ns(CLOCK_MONOTONIC);
  // Rounding up keeps a wait from ending before the deadline: 1.2 s left gives 2. Zero must not
  // come out, since GSocket takes a timeout of 0 as no timeout.
  return left <= 0 ? 1 : static_cast<guint>(std::ceil(static_cast<double>(left) / 1e9));
}

std::optional<uint64_t> content_length(const std::string &head) {
  // Each name is compared just after a line break, so the status line is passed over and the name
  // cannot match inside another header's value.
  for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    constexpr std::string_view kName = "content-length:";
    if (g_ascii_strncasecmp(head.c_str() + at + 2, kName.data(), kName.size()) != 0) continue;
    const char *value = head.c_str() + at + 2 + kName.size();
    while (*value == ' ' || *value == '\t') ++value;
    // The digit test comes first because g_ascii_strtoull would also accept a sign. A value with
    // other characters right after its digits counts as no length at all.
    if (!g_ascii_isdigit(*value)) return std::nullopt;
    gchar *end = nullptr;
    const guint64 n = g_ascii_strtoull(value, &end, 10);
    if (*end != '\r' && *end != ' ' && *end != '\t') return std::nullopt;
    return n;
  }
  return std::nullopt;
}

}  // namespace

bool http_get(const std::string &url, const HttpLimits &limits,
              const std::function<bool(const HttpReply &)> &head_seen,
              const std::function<bool(const uint8_t *, size_t)> &body, HttpReply &reply,
              std::string &error) {
  reply = HttpReply{};
  const int64_t started = clock_ns(CLOCK_MONOTONIC);
  // Worked out anew at each call, because reply changes during the transfer. With deadline_s 30
  // and a rate of 1,000,000, a Content-Length of 60,000,000 gives 90 s; without a length the
  // deadline moves on as body bytes come.
  const auto deadline = [&] {
    double seconds = limits.deadline_s;
    if (limits.min_bytes_per_s > 0.0) {
      const uint64_t bytes = reply.length ? *reply.length : reply.body_bytes;
      seconds += static_cast<double>(bytes) / limits.min_bytes_per_s;
    }
    // A length the camera made up still gives a deadline that can be counted.
    return started + static_cast<int64_t>(std::min(seconds, kLongestDeadlineS) * 1e9);
  };
  // However far the deadline, no read waits longer than deadline_s for a byte.
  const guint idle_s =
      static_cast<guint>(std::ceil(std::min(limits.deadline_s, kLongestDeadlineS)));
  const auto read_timeout = [&] { return std::min(seconds_left(deadline()), idle_s); };
  char seconds_text[32];
  g_snprintf(seconds_text, sizeof seconds_text, "%g", limits.deadline_s);
  g_autoptr(GError) err = nullptr;
  g_autoptr(GUri) uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, &err);
  // err is set only when parsing failed, not for another scheme or a missing host, so the message
  // is built from url instead.
  if (uri == nullptr || g_strcmp0(g_uri_get_scheme(uri), "http") != 0 ||
      g_uri_get_host(uri) == nullptr) {
    error = "not an http:// URL: " + url;
    return false;
  }
  // GLib gives -1 when the URL names no port.
  const int port = g_uri_get_port(uri) > 0 ? g_uri_get_port(uri) : 80;
  g_autoptr(GSocketClient) client = g_socket_client_new();
  g_socket_client_set_timeout(client, read_timeout());
  g_autoptr(GSocketConnection) conn =
      g_socket_client_connect_to_host(client, g_uri_get_host(uri), static_cast<guint16>(port),
                                      nullptr, &err);
  if (conn == nullptr) {
    error = std::string("cannot connect to ") + g_uri_get_host(uri) + ": " + err->message;
    return false;
  }
  GSocket *socket = g_socket_connection_get_socket(conn);
  std::string target = *g_uri_get_path(uri) != '\0' ? g_uri_get_path(uri) : "/";
  if (g_uri_get_query(uri) != nullptr) target += std::string("?") + g_uri_get_query(uri);
  // With HTTP/1.0 the reply should not come in chunked coding, so the bytes after the header lines
  // can go to body as they are. Without a length, the closing of the connection marks the end.
  const std::string request = "GET " + target + " HTTP/1.0\r\nHost: " + g_uri_get_host(uri) +
                              "\r\nConnection: close\r\n\r\n";
  GOutputStream *out = g_io_stream_get_output_stream(G_IO_STREAM(conn));
  g_socket_set_timeout(socket, read_timeout());
  if (!g_output_stream_write_all(out, request.data(), request.size(), nullptr, nullptr, &err)) {
    error = std::string("cannot send the request: ") + err->message;
    return false;
  }
  GInputStream *in = g_io_stream_get_input_stream(G_IO_STREAM(conn));
  const auto too_late = [&] {
    error = std::string("no whole reply within ") + seconds_text + " s" +
            (limits.min_bytes_per_s > 0.0 ? " and its length's time" : "") + " (--fetch-timeout)";
    return false;
  };
  // Hands on body bytes within the length and the cap; false: stop reading.
  const auto take = [&](const uint8_t *data, size_t size) {
    if (reply.length && reply.body_bytes + size > *reply.length) {
      size = static_cast<size_t>(*reply.length - reply.body_bytes);
    }
    if (limits.max_body != 0 && reply.body_bytes + size > limits.max_body) {
      reply.too_long = true;
      return false;
    }
    reply.body_bytes += size;
    if (size > 0 && !body(data, size)) {
      reply.stopped = true;
      return false;
    }
    return !reply.length || reply.body_bytes < *reply.length;
  };
  std::string head;
  std::vector<uint8_t> chunk(kChunk);
  bool in_body = false;
  for (;;) {
    // The socket's timeout bounds a single read only. A reply that trickles in would never trip
    // it, so the total time is checked before each read.
    if (clock_ns(CLOCK_MONOTONIC) >= deadline()) return too_late();
    g_socket_set_timeout(socket, read_timeout());
    g_clear_error(&err);
    const gssize n = g_input_stream_read(in, chunk.data(), chunk.size(), nullptr, &err);
    if (n < 0) {
      if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) return too_late();
      error = std::string("reading the reply: ") + err->message;
      return false;
    }
    if (n == 0) break;
    if (in_body) {
      if (!take(chunk.data(), static_cast<size_t>(n))) break;
      continue;
    }
    head.append(reinterpret_cast<const char *>(chunk.data()), static_cast<size_t>(n));
    // The whole head is searched after each read, so an end mark split between two reads is still
    // found.
    const size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (head.size() > 65536) {
        error = "the reply's header lines do not end";
        return false;
      }
      continue;
    }
    // "HTTP/1.x NNN ..."
    if (head.compare(0, 5, "HTTP/") != 0 || head.size() < 12) {
      error = "not an HTTP reply";
      return false;
    }
    // In "HTTP/1.1 200 OK" the first space is at 8, so the number is read from position 9.
    reply.status = atoi(head.c_str() + head.find(' ') + 1);
    // The last header line keeps its line break, which content_length needs to see after the
    // digits.
    reply.length = content_length(head.substr(0, end + 2));
    in_body = true;
    if (!head_seen(reply)) {
      reply.stopped = true;
      return true;
    }
    // The read that completes the head may already carry body bytes. take is called even with
    // none, so that a Content-Length of 0 ends the loop here instead of waiting for another read.
    const size_t rest = head.size() - (end + 4);
    if (!take(reinterpret_cast<const uint8_t *>(head.data()) + end + 4, rest)) break;
  }
  if (!in_body) {
    error = "the reply ended before its header lines did";
    return false;
  }
  // This comes before the length test, because a body stopped by its callback is usually short of
  // its length and yet no failure.
  if (reply.stopped) return true;
  if (reply.too_long) {
    error = "the reply is longer than " + std::to_string(limits.max_body) + " bytes";
    return false;
  }
  if (reply.length && reply.body_bytes < *reply.length) {
    reply.cut = true;
    error = "transfer cut: " + std::to_string(reply.body_bytes) + " of " +
            std::to_string(*reply.length) + " bytes came";
    return false;
  }
  return true;
}
