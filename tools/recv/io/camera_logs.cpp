/*
 * Reads a camera log into the receiver's accounting as one source, and fetches logs over plain
 * HTTP. Bytes given to feed come back from the reader as header, record, damaged and end calls;
 * each record goes on to the receiver as a datagram of its own, while the other calls fill in the
 * result. finish must come after the last piece, as it drains the reader and then the receiver.
 * The HTTP and list helpers share no state with the import.
 */
#include "tools/recv/io/camera_logs.h"

#include <gio/gio.h>
#include <glib.h>

#include <cstring>

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr int64_t kNsPerUs = 1000;

}  // namespace

// The three references are kept, so what they refer to must outlive the import.
CameraLogImport::CameraLogImport(ReceiverState &state, RecordLimit &limit,
                                 std::vector<TimedRecord> &released)
    : state_(state), limit_(limit), released_(released), reader_(this) {}

void CameraLogImport::header(const LogHeader &h) {
  // Only the first header names the source; a later entry's header must not rename it halfway
  // through the log.
  if (!result_.uuid.empty()) return;  // the log's next entry
  result_.uuid = format_uuid(h.uuid);
  result_.identity = h.identity;
  source_name_ = "log " + result_.uuid;
  uint64_t key = 0;
  // The key is the uuid's first eight bytes, the first one highest: 12 34 56 78 9a bc de f0 gives
  // 0x123456789abcdef0.
  for (size_t i = 0; i < 8; ++i) key = key << 8 | h.uuid[i];
  have_source_ = state_.note_source(key, [this] { return source_name_; });
}

void CameraLogImport::record(const PreciseRecord &r, const BlockHeader &block) {
  if (!have_source_) {
    // Blocks whose entry header was damaged still belong to a log.
    source_name_ = "log (no header)";
    // Key 0 stands for every log without a header. The result's uuid stays empty here, so a header
    // read later still registers its own source.
    have_source_ = state_.note_source(0, [this] { return source_name_; });
  }
  // Only slot 0 is filled, to match the count of 1. Records of one block share its wall time as
  // their arrival, so arrivals step from block to block.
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

void CameraLogImport::damaged(uint64_t offset, uint64_t bytes) {
  ++result_.damaged_blocks;
  result_.damaged_bytes += bytes;
  g_printerr("brenmar-recv: %s: 2002 Log format is corrupt: %llu bytes at offset %llu skipped\n",
             result_.uuid.empty() ? "log" : result_.uuid.c_str(),
             static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(offset));
}

void CameraLogImport::end(const BlockHeader &, uint64_t, uint64_t total_dropped) {
  result_.whole = true;
  // The argument is a running total, so it is assigned, not added.
  result_.dropped = total_dropped;
}

LogReadResult CameraLogImport::finish() {
  // The reader goes first, so that a record it still delivers reaches the state before the waiting
  // ones are released.
  reader_.finish();
  receiver_finish(state_, released_);
  return result_;
}

std::vector<std::string> log_list_uuids(const std::string &json) {
  std::vector<std::string> out;
  static constexpr std::string_view kKey = "\"uuid\":\"";
  // Matches the key only without a space after the colon. Each search resumes at the value just
  // read, so a value that does not parse is passed over and the scan goes on.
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
  // "/logs?a=1" with "b=2" gives "/logs?b=2"; a url without a query gets one.
  return (q == std::string::npos ? url : url.substr(0, q)) + "?" + query;
}

// True means that a reply came, even one with an error status, so callers must check *status too.
// False can also follow a read error after body has taken some pieces.
bool http_get(const std::string &url,
              const std::function<bool(const uint8_t *, size_t)> &body, int *status,
              std::string &error) {
  g_autoptr(GError) err = nullptr;
  g_autoptr(GUri) uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, &err);
  if (uri == nullptr || g_strcmp0(g_uri_get_scheme(uri), "http") != 0 ||
      g_uri_get_host(uri) == nullptr) {
    // err is null when the url parsed but has another scheme or no host, so the message is built
    // from the url alone.
    error = "not an http:// URL: " + url;
    return false;
  }
  // GLib gives -1 for a url without a port.
  const int port = g_uri_get_port(uri) > 0 ? g_uri_get_port(uri) : 80;
  g_autoptr(GSocketClient) client = g_socket_client_new();
  // Seconds; a peer that stalls makes the call in progress fail instead of blocking for good.
  g_socket_client_set_timeout(client, 30);
  g_autoptr(GSocketConnection) conn =
      g_socket_client_connect_to_host(client, g_uri_get_host(uri), static_cast<guint16>(port),
                                      nullptr, &err);
  if (conn == nullptr) {
    error = std::string("cannot connect to ") + g_uri_get_host(uri) + ": " + err->message;
    return false;
  }
  std::string target = *g_uri_get_path(uri) != '\0' ? g_uri_get_path(uri) : "/";
  if (g_uri_get_query(uri) != nullptr) target += std::string("?") + g_uri_get_query(uri);
  // HTTP/1.0 with a closed connection keeps the reply free of chunked coding: the body is the raw
  // bytes up to the close, which the read of 0 below marks.
  const std::string request = "GET " + target + " HTTP/1.0\r\nHost: " + g_uri_get_host(uri) +
                              "\r\nConnection: close\r\n\r\n";
  GOutputStream *out = g_io_stream_get_output_stream(G_IO_STREAM(conn));
  if (!g_output_stream_write_all(out, request.data(), request.size(), nullptr, nullptr, &err)) {
    error = std::string("cannot send the request: ") + err->message;
    return false;
  }
  GInputStream *in = g_io_stream_get_input_stream(G_IO_STREAM(conn));
  std::string head;
  std::vector<uint8_t> chunk(kChunk);
  bool in_body = false;
  for (;;) {
    const gssize n = g_input_stream_read(in, chunk.data(), chunk.size(), nullptr, &err);
    if (n < 0) {
      error = std::string("reading the reply: ") + err->message;
      return false;
    }
    if (n == 0) break;
    if (in_body) {
      // body returning false is the caller's way to stop early, and counts as success.
      if (!body(chunk.data(), static_cast<size_t>(n))) return true;
      continue;
    }
    head.append(reinterpret_cast<const char *>(chunk.data()), static_cast<size_t>(n));
    // Searches all of head, as the blank line may be split between two reads.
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
    *status = atoi(head.c_str() + head.find(' ') + 1);
    in_body = true;
    // The read that ends the header lines may already hold body bytes: with 150 bytes in head and
    // end at 120, the body starts at 124 and rest is 26.
    const size_t rest = head.size() - (end + 4);
    if (rest > 0 && !body(reinterpret_cast<const uint8_t *>(head.data()) + end + 4, rest)) {
      return true;
    }
  }
  if (!in_body) {
    error = "the reply ended before its header lines did";
    return false;
  }
  return true;
}
