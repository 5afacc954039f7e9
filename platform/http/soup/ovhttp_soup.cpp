// The HTTP handler interface on a host: a SoupServer on the default main
// context hands every request to the callback and sends the CGI-style reply
// it writes as the HTTP response. There is no access check in front of it
// (the camera's web server has one), so it listens on loopback by default.
//
// The host accepts connections itself and hands each to libsoup for one
// request, because libsoup alone would let any client hold the daemon: it has
// no time limit on a request, no cap on connections, keeps a whole request
// body in memory, waits for ever on some malformed requests, and GIO's
// accept loop spins when descriptors run out. The limits below are the host's.
#include "platform/http/soup/ovhttp_soup.h"
#include "common/text.h"

#include <libsoup/soup.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "app/log_escape.h"
#include "platform/http/soup/ovhttp_static.h"

namespace {

constexpr const char *kDefaultListen = "127.0.0.1:8080";
constexpr const char *kDefaultHtmlDir = BRENMAR_PACKAGE_DIR "/html";
// The package's pages are small; nothing larger is read into memory.
constexpr size_t kMaxStaticFile = 1 << 20;
constexpr guint kHeadMs = 10 * 1000;  // from accepting to the end of the request head
constexpr guint kBodyMs = 30 * 1000;  // from there to the end of the connection
constexpr gsize kMaxConnections = 64;
constexpr gsize kMaxBody = 64 * 1024;
// The request line is checked only if it ends within this many bytes.
constexpr gsize kRequestLineCheck = 8192;
// After a refusal before the body: how long what the client still sends is read and dropped.
constexpr guint kDrainMs = 2 * 1000;
constexpr guint kAcceptRetryFirstMs = 50;
constexpr guint kAcceptRetryMaxMs = 1000;
constexpr const char *kBodyKey = "ovhttp-body";
constexpr std::array<const char *, 3> kFramingHeaders{"Content-Length", "Transfer-Encoding",
                                                      "Connection"};

bool same_name(std::string_view a, const char *b) {
  return a.size() == strlen(b) && g_ascii_strncasecmp(a.data(), b, a.size()) == 0;
}

bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) return false;
  }
  return true;
}

bool has_control_character(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

bool parse_status(std::string_view value, CgiReply *out) {
  if (value.size() < 3) return false;
  guint code = 0;
  for (int i = 0; i < 3; ++i) {
    if (!g_ascii_isdigit(value[i])) return false;
    code = code * 10 + static_cast<guint>(value[i] - '0');
  }
  // 1xx is no final status: a client would wait for another response.
  if (code < 200 || code > 599) return false;
  std::string_view rest = value.substr(3);
  if (!rest.empty() && !is_blank(rest.front())) return false;
  out->status = code;
  out->reason = std::string(trim_blanks(rest));
  return true;
}

// Decodes one form component; false for a bad escape or an encoded NUL.
bool form_decode(std::string_view encoded, std::string *out) {
  std::string plus_as_blank(encoded);
  for (char &c : plus_as_blank) {
    if (c == '+') c = ' ';
  }
  g_autofree char *decoded = g_uri_unescape_segment(
      plus_as_blank.data(), plus_as_blank.data() + plus_as_blank.size(), nullptr);
  if (decoded == nullptr) return false;
  *out = decoded;
  return true;
}

bool parse_listen_address(const char *text, GSocketAddress **out, std::string *error) {
  const char *colon = strrchr(text, ':');
  if (colon == nullptr) {
    *error = "expected IPv4 ADDRESS:PORT";
    return false;
  }
  g_autofree char *host = g_strndup(text, static_cast<gsize>(colon - text));
  g_autoptr(GInetAddress) address = g_inet_address_new_from_string(host);
  if (address == nullptr || g_inet_address_get_family(address) != G_SOCKET_FAMILY_IPV4) {
    *error = "expected IPv4 ADDRESS:PORT, the address is not a dotted IPv4 address";
    return false;
  }
  const char *port_text = colon + 1;
  const size_t digits = strspn(port_text, "0123456789");
  if (digits == 0 || digits > 5 || port_text[digits] != '\0' || atoi(port_text) > 65535) {
    *error = "expected IPv4 ADDRESS:PORT, the port is not a number from 0 to 65535";
    return false;
  }
  *out = g_inet_socket_address_new(address, static_cast<guint16>(atoi(port_text)));
  return true;
}


struct Connection;

}  // namespace

struct _OvHttpHandler {
  SoupServer *server = nullptr;
  GSocket *listener = nullptr;
  GSource *accept_source = nullptr;
  guint accept_retry = 0;  // while accepting pauses after an error
  guint retry_ms = 0;
  gint64 last_accept_report = 0;
  guint unreported_accept_errors = 0;
  std::set<Connection *> connections;
  OvHttpRequestCallback callback = nullptr;
  gpointer user_data = nullptr;
  guint16 port = 0;
  std::string html_dir;  // the package's static files (OVHTTP_HTML_DIR)
};

namespace {

// One accepted connection, from accept until its stream is finalized (the
// stream is watched through a weak reference; the host holds a strong one
// only until it hands the stream to the server).
struct Connection {
  OvHttpHandler *handler;
  GSocket *socket;
  GSocketConnection *stream;
  bool handed = false;
  GSource *watch = nullptr;  // while the request line is awaited, or the rest drained
  bool low_water = false;
  gsize peeked = 0;  // bytes of the request line seen so far
  GIOStream *taken_back = nullptr;  // from the server, to answer before the body
  guint deadline = 0;
  GSocketAddress *remote = nullptr;  // once handed to the server
};

// A request body as it comes in, up to kMaxBody.
struct RequestBody {
  GByteArray *data = g_byte_array_new();
  bool too_large = false;
};

void free_request_body(gpointer data) {
  auto *body = static_cast<RequestBody *>(data);
  g_byte_array_unref(body->data);
  delete body;
}

void forget_connection(Connection *c) {
  c->handler->connections.erase(c);
  if (c->watch != nullptr) {
    g_source_destroy(c->watch);
    g_source_unref(c->watch);
  }
  if (c->deadline != 0) g_source_remove(c->deadline);
  g_object_unref(c->socket);
  g_clear_object(&c->remote);
  delete c;
}

void on_stream_finalized(gpointer data, GObject *) {
  forget_connection(static_cast<Connection *>(data));
}

// Ends a connection that the server has not taken; frees c.
void drop_connection(Connection *c) {
  GSocketConnection *stream = c->stream;
  g_io_stream_close(G_IO_STREAM(stream), nullptr, nullptr);
  g_object_unref(stream);
}

// Ends a connection taken back from the server; may free c.
void end_taken_back(Connection *c) {
  GIOStream *stream = c->taken_back;
  c->taken_back = nullptr;
  g_io_stream_close(stream, nullptr, nullptr);
  g_object_unref(stream);
}

gboolean on_deadline(gpointer data) {
  auto *c = static_cast<Connection *>(data);
  c->deadline = 0;
  if (c->taken_back != nullptr) {
    end_taken_back(c);
  } else if (c->handed) {
    // The server's pending read or write fails, and it lets the stream go.
    g_socket_shutdown(c->socket, TRUE, TRUE, nullptr);
  } else {
    drop_connection(c);
  }
  return G_SOURCE_REMOVE;
}

void set_deadline(Connection *c, guint ms) {
  if (c->deadline != 0) g_source_remove(c->deadline);
  c->deadline = g_timeout_add(ms, on_deadline, c);
}

void stop_waiting_for_line(Connection *c) {
  if (c->watch != nullptr) {
    g_source_destroy(c->watch);
    g_source_unref(c->watch);
    c->watch = nullptr;
  }
  if (c->low_water) {
    const int one = 1;
    setsockopt(g_socket_get_fd(c->socket), SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    c->low_water = false;
  }
}

void hand_to_server(Connection *c) {
  stop_waiting_for_line(c);
  // A client that reset its connection has no address left to read.
  g_autoptr(GSocketAddress) local = g_socket_get_local_address(c->socket, nullptr);
  g_autoptr(GSocketAddress) remote = g_socket_get_remote_address(c->socket, nullptr);
  if (local == nullptr || remote == nullptr) {
    drop_connection(c);
    return;
  }
  // The server may read and answer a request already buffered before it returns.
  c->handed = true;
  c->remote = G_SOCKET_ADDRESS(g_object_ref(remote));
  g_autoptr(GError) error = nullptr;
  if (!soup_server_accept_iostream(c->handler->server, G_IO_STREAM(c->stream), local, remote,
                                   &error)) {
    g_printerr("ovhttp: cannot take a connection: %s\n", error->message);
    c->handed = false;
    drop_connection(c);
    return;
  }
  g_object_unref(c->stream);  // the server holds it now
}

// An HTTP/0.9 request (a line without a version) ends at its line end;
// libsoup would wait for a blank line that never comes. Answered here.
void refuse_request_line(Connection *c, gsize received) {
  const int fd = g_socket_get_fd(c->socket);
  // Read what was only looked at, so that closing does not reset the
  // connection under the reply.
  std::array<char, kRequestLineCheck> discard;
  (void)!recv(fd, discard.data(), std::min(received, discard.size()), MSG_DONTWAIT);
  static constexpr char kReply[] =
      "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)!send(fd, kReply, sizeof kReply - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  drop_connection(c);
}

gboolean on_line_readable(GSocket *, GIOCondition condition, gpointer data) {
  auto *c = static_cast<Connection *>(data);
  std::array<char, kRequestLineCheck> peeked;
  const ssize_t n =
      recv(g_socket_get_fd(c->socket), peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR) && (condition & (G_IO_HUP | G_IO_ERR)) == 0) {
    return G_SOURCE_CONTINUE;
  }
  // Reset, or closed before a whole line came: a reset socket still shows
  // the data it held, and one closed for sending shows no more than before,
  // yet both stay readable.
  if (n <= 0 || (condition & (G_IO_HUP | G_IO_ERR)) != 0 ||
      static_cast<gsize>(n) == c->peeked) {
    drop_connection(c);
    return G_SOURCE_REMOVE;
  }
  const auto received = static_cast<gsize>(n);
  c->peeked = received;
  switch (check_request_line(std::string_view(peeked.data(), received))) {
    case RequestLine::incomplete:
      if (received < peeked.size()) {
        // Data that was only looked at stays readable: wake again once more has come.
        const int more = n + 1;
        setsockopt(g_socket_get_fd(c->socket), SOL_SOCKET, SO_RCVLOWAT, &more, sizeof more);
        c->low_water = true;
        return G_SOURCE_CONTINUE;
      }
      hand_to_server(c);  // too long to check here; libsoup reads heads of up to 64 KiB
      break;
    case RequestLine::http:
      hand_to_server(c);
      break;
    case RequestLine::not_http:
      refuse_request_line(c, received);
      break;
  }
  return G_SOURCE_REMOVE;
}

void take_connection(OvHttpHandler *handler, GSocket *socket) {
  if (handler->connections.size() >= kMaxConnections) {
    g_socket_close(socket, nullptr);
    g_object_unref(socket);
    return;
  }
  auto *c = new Connection{handler, socket, g_socket_connection_factory_create_connection(socket)};
  handler->connections.insert(c);
  g_object_weak_ref(G_OBJECT(c->stream), on_stream_finalized, c);
  set_deadline(c, kHeadMs);
  c->watch = g_socket_create_source(socket, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                          nullptr);
  g_source_set_callback(c->watch, G_SOURCE_FUNC(on_line_readable), c, nullptr);
  g_source_attach(c->watch, nullptr);
}

void report_accept_error(OvHttpHandler *handler, const char *message) {
  const gint64 now = g_get_monotonic_time();
  if (handler->last_accept_report != 0 && now - handler->last_accept_report < G_USEC_PER_SEC) {
    ++handler->unreported_accept_errors;
    return;
  }
  if (handler->unreported_accept_errors > 0) {
    g_printerr("ovhttp: cannot accept a connection: %s (and %u more times since the last report)\n",
               message, handler->unreported_accept_errors);
  } else {
    g_printerr("ovhttp: cannot accept a connection: %s\n", message);
  }
  handler->last_accept_report = now;
  handler->unreported_accept_errors = 0;
}

void start_accepting(OvHttpHandler *handler);

gboolean on_accept_retry(gpointer data) {
  auto *handler = static_cast<OvHttpHandler *>(data);
  handler->accept_retry = 0;
  start_accepting(handler);
  return G_SOURCE_REMOVE;
}

gboolean on_acceptable(GSocket *, GIOCondition, gpointer data) {
  auto *handler = static_cast<OvHttpHandler *>(data);
  for (int i = 0; i < 16; ++i) {
    g_autoptr(GError) error = nullptr;
    GSocket *socket = g_socket_accept(handler->listener, nullptr, &error);
    if (socket != nullptr) {
      handler->retry_ms = 0;
      take_connection(handler, socket);
      continue;
    }
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) break;
    // Out of descriptors, say: the waiting connection stays queued and the
    // listener stays readable, so trying again at once would spin.
    report_accept_error(handler, error->message);
    handler->retry_ms = handler->retry_ms == 0
                            ? kAcceptRetryFirstMs
                            : std::min(handler->retry_ms * 2, kAcceptRetryMaxMs);
    g_source_destroy(handler->accept_source);
    g_source_unref(handler->accept_source);
    handler->accept_source = nullptr;
    handler->accept_retry = g_timeout_add(handler->retry_ms, on_accept_retry, handler);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void start_accepting(OvHttpHandler *handler) {
  handler->accept_source = g_socket_create_source(handler->listener, G_IO_IN, nullptr);
  g_source_set_callback(handler->accept_source, G_SOURCE_FUNC(on_acceptable), handler, nullptr);
  g_source_attach(handler->accept_source, nullptr);
}

bool same_address(GSocketAddress *a, GSocketAddress *b) {
  if (!G_IS_INET_SOCKET_ADDRESS(a) || !G_IS_INET_SOCKET_ADDRESS(b)) return false;
  auto *x = G_INET_SOCKET_ADDRESS(a);
  auto *y = G_INET_SOCKET_ADDRESS(b);
  return g_inet_socket_address_get_port(x) == g_inet_socket_address_get_port(y) &&
         g_inet_address_equal(g_inet_socket_address_get_address(x),
                              g_inet_socket_address_get_address(y));
}

// The server shows no socket for a stream handed to it, only the addresses.
Connection *connection_of(OvHttpHandler *handler, SoupServerMessage *msg) {
  GSocketAddress *remote = soup_server_message_get_remote_address(msg);
  if (remote == nullptr) return nullptr;
  for (Connection *c : handler->connections) {
    if (c->remote != nullptr && same_address(c->remote, remote)) return c;
  }
  return nullptr;
}

void close_after_reply(SoupServerMessage *msg) {
  // A connection that the host accepted itself ends after one response;
  // the client is told so.
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection",
                               "close");
}

gboolean on_drain(GSocket *, GIOCondition, gpointer data) {
  auto *c = static_cast<Connection *>(data);
  std::array<char, 16384> dropped;
  for (int i = 0; i < 16; ++i) {
    const ssize_t n = recv(g_socket_get_fd(c->socket), dropped.data(), dropped.size(), MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
    g_source_unref(c->watch);
    c->watch = nullptr;
    end_taken_back(c);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

// libsoup reads the whole declared body before it sends any answer (unless
// the client asked for 100-continue), and for ever when the length is
// bogus. So the host takes the connection back and answers itself, then
// drops what the client still sends for a while: closing with unread data
// would reset the connection under the reply.
void refuse_before_body(OvHttpHandler *handler, SoupServerMessage *msg, guint status) {
  Connection *c = connection_of(handler, msg);
  GIOStream *stream = c != nullptr ? soup_server_message_steal_connection(msg) : nullptr;
  if (stream == nullptr) {  // not a connection of ours: the server reads the body first
    soup_server_message_set_status(msg, status, nullptr);
    close_after_reply(msg);
    return;
  }
  g_autofree char *reply =
      g_strdup_printf("HTTP/1.1 %u %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status,
                      soup_status_get_phrase(status));
  const int fd = g_socket_get_fd(c->socket);
  (void)!send(fd, reply, strlen(reply), MSG_DONTWAIT | MSG_NOSIGNAL);
  shutdown(fd, SHUT_WR);
  c->taken_back = stream;
  c->watch = g_socket_create_source(c->socket, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
  g_source_set_callback(c->watch, G_SOURCE_FUNC(on_drain), c, nullptr);
  g_source_attach(c->watch, nullptr);
  set_deadline(c, kDrainMs);
}

void on_body_chunk(SoupServerMessage *, GBytes *chunk, gpointer data) {
  auto *body = static_cast<RequestBody *>(data);
  gsize size = 0;
  const auto *bytes = static_cast<const guint8 *>(g_bytes_get_data(chunk, &size));
  if (body->too_large || body->data->len + size > kMaxBody) {
    body->too_large = true;  // the rest is read and dropped
    return;
  }
  g_byte_array_append(body->data, bytes, static_cast<guint>(size));
}

// Runs once the request head is in, before any of the body is read. A
// status set here is the answer: the server reads no body and the request
// handler does not run.
void on_request_head(SoupServer *, SoupServerMessage *msg, const char *, GHashTable *,
                     gpointer data) {
  auto *handler = static_cast<OvHttpHandler *>(data);
  if (Connection *c = connection_of(handler, msg)) set_deadline(c, kBodyMs);
  SoupMessageHeaders *headers = soup_server_message_get_request_headers(msg);
  const char *length = soup_message_headers_get_list(headers, "Content-Length");
  guint64 declared = 0;
  guint refusal = 0;
  if (length != nullptr && !parse_content_length(length, &declared)) {
    refusal = SOUP_STATUS_BAD_REQUEST;
  } else if (declared > kMaxBody) {
    refusal = SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE;
  }
  if (refusal != 0) {
    refuse_before_body(handler, msg, refusal);
    return;
  }
  // The body (of any length when chunked) is kept here, up to kMaxBody, not by libsoup.
  auto *body = new RequestBody;
  g_object_set_data_full(G_OBJECT(msg), kBodyKey, body, free_request_body);
  soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
  g_signal_connect(msg, "got-chunk", G_CALLBACK(on_body_chunk), body);
}

// NULL when the request has neither a query string nor a form body.
GHashTable *request_params(SoupServerMessage *msg, const char *query, const RequestBody *body) {
  SoupMessageHeaders *headers = soup_server_message_get_request_headers(msg);
  const char *type = soup_message_headers_get_content_type(headers, nullptr);
  const bool form_body = g_strcmp0(soup_server_message_get_method(msg), SOUP_METHOD_POST) == 0 &&
                         type != nullptr &&
                         g_ascii_strcasecmp(type, SOUP_FORM_MIME_TYPE_URLENCODED) == 0;
  if (query == nullptr && !form_body) return nullptr;
  GHashTable *params = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  if (query != nullptr) add_form_params(params, query);
  if (form_body && body != nullptr && body->data->len > 0) {
    add_form_params(params, std::string_view(reinterpret_cast<const char *>(body->data->data),
                                             body->data->len));
  }
  return params;
}

void respond(SoupServerMessage *msg, const CgiReply &reply) {
  SoupMessageHeaders *headers = soup_server_message_get_response_headers(msg);
  for (const auto &[name, value] : reply.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  soup_server_message_set_status(msg, reply.status,
                                 reply.reason.empty() ? nullptr : reply.reason.c_str());
  soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_COPY,
                           reply.body.data(), reply.body.size());
}

// A GET or HEAD of a file of the package's html folder, as the camera's web
// server answers it; false when the request is not one, so that it goes to
// the endpoint unchanged.
bool serve_static_file(OvHttpHandler *handler, SoupServerMessage *msg, const char *method,
                       const char *path) {
  if (path == nullptr || (g_strcmp0(method, SOUP_METHOD_GET) != 0 &&
                          g_strcmp0(method, SOUP_METHOD_HEAD) != 0)) {
    return false;
  }
  const std::string file = static_file_path(handler->html_dir, path);
  std::string contents;
  if (file.empty() || !read_static_file(file, kMaxStaticFile, &contents)) return false;
  soup_server_message_set_response(msg, static_content_type(file), SOUP_MEMORY_COPY,
                                   contents.data(), contents.size());
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  return true;
}

void on_request(SoupServer *, SoupServerMessage *msg, const char *path, GHashTable *,
                gpointer data) {
  auto *handler = static_cast<OvHttpHandler *>(data);
  close_after_reply(msg);
  const auto *body = static_cast<const RequestBody *>(g_object_get_data(G_OBJECT(msg), kBodyKey));
  if (body != nullptr && body->too_large) {
    soup_server_message_set_status(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, nullptr);
    return;
  }
  const char *method = soup_server_message_get_method(msg);
  if (serve_static_file(handler, msg, method, path)) return;
  const char *query = g_uri_get_query(soup_server_message_get_uri(msg));
  GHashTable *params = request_params(msg, query, body);
  GOutputStream *output = g_memory_output_stream_new_resizable();

  handler->callback(path, method, query, params, output, handler->user_data);

  // The callback normally closes output; a second close does nothing.
  g_output_stream_close(output, nullptr, nullptr);
  auto *memory = G_MEMORY_OUTPUT_STREAM(output);
  std::string_view written(static_cast<const char *>(g_memory_output_stream_get_data(memory)),
                           g_memory_output_stream_get_data_size(memory));
  CgiReply reply;
  std::string error;
  if (parse_cgi_reply(written, &reply, &error)) {
    respond(msg, reply);
  } else {
    g_autofree char *shown_method = log_escape(method);
    g_autofree char *shown_path = log_escape(path);
    g_warning("ovhttp: the reply to %s %s is not a CGI response (%s); answering 500",
              shown_method, shown_path, error.c_str());
    soup_server_message_set_status(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, nullptr);
  }
  g_object_unref(output);
  if (params != nullptr) g_hash_table_unref(params);
}

}  // namespace

bool parse_cgi_reply(std::string_view reply, CgiReply *out, std::string *error) {
  *out = CgiReply{};
  bool have_status = false;
  bool have_type = false;
  bool have_location = false;
  size_t pos = 0;
  for (;;) {
    const size_t end = reply.find('\n', pos);
    if (end == std::string_view::npos) {
      *error = "no empty line ends the header lines";
      return false;
    }
    std::string_view line = reply.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;

    const std::string shown(line.substr(0, 80));
    if (is_blank(line.front())) {
      *error = "folded header line '" + shown + "'";
      return false;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      *error = "header line without a colon '" + shown + "'";
      return false;
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim_blanks(line.substr(colon + 1));
    if (!is_token(name)) {
      *error = "bad header name in '" + shown + "'";
      return false;
    }
    if (has_control_character(value)) {
      *error = "control character in the header line '" + shown + "'";
      return false;
    }
    if (same_name(name, "Status")) {
      if (have_status) {
        *error = "more than one Status line";
        return false;
      }
      if (!parse_status(value, out)) {
        *error = "bad Status line '" + shown + "'";
        return false;
      }
      have_status = true;
      continue;
    }
    if (same_name(name, "Content-Type")) {
      if (have_type) {
        *error = "more than one Content-Type line";
        return false;
      }
      have_type = true;
    }
    if (same_name(name, "Location")) have_location = true;
    bool framing = false;
    for (const char *header : kFramingHeaders) framing = framing || same_name(name, header);
    if (!framing) out->headers.emplace_back(name, value);
  }
  if (!have_status && !have_type && !have_location) {
    *error = "none of Content-Type, Location and Status";
    return false;
  }
  out->body = std::string(reply.substr(pos));
  return true;
}

void add_form_params(GHashTable *params, std::string_view encoded) {
  while (!encoded.empty()) {
    const size_t amp = encoded.find('&');
    const std::string_view pair = encoded.substr(0, amp);
    encoded = amp == std::string_view::npos ? std::string_view() : encoded.substr(amp + 1);
    if (pair.empty() || pair.find('\0') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    std::string name;
    std::string value;
    if (!form_decode(pair.substr(0, eq), &name)) continue;
    if (eq != std::string_view::npos && !form_decode(pair.substr(eq + 1), &value)) continue;
    if (g_hash_table_contains(params, name.c_str())) continue;
    g_hash_table_insert(params, g_strdup(name.c_str()), g_strdup(value.c_str()));
  }
}

RequestLine check_request_line(std::string_view received) {
  // Empty lines before a request line are allowed (and skipped by libsoup).
  const size_t start = received.find_first_not_of("\r\n");
  if (start == std::string_view::npos) return RequestLine::incomplete;
  received.remove_prefix(start);
  const size_t end = received.find('\n');
  if (end == std::string_view::npos) return RequestLine::incomplete;
  std::string_view line = received.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // METHOD SP TARGET SP HTTP/...; libsoup judges the rest.
  const size_t first = line.find(' ');
  const size_t last = line.rfind(' ');
  if (first == std::string_view::npos || first == last) return RequestLine::not_http;
  return line.substr(last + 1).starts_with("HTTP/") ? RequestLine::http : RequestLine::not_http;
}

bool parse_content_length(std::string_view text, guint64 *length) {
  if (text.empty()) return false;
  guint64 value = 0;
  for (char c : text) {
    if (!g_ascii_isdigit(c)) return false;
    const auto digit = static_cast<guint64>(c - '0');
    if (value > (G_MAXUINT64 - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *length = value;
  return true;
}

guint16 ov_http_handler_port(OvHttpHandler *handler) { return handler->port; }

OvHttpHandler *ov_http_handler_new(OvHttpRequestCallback callback, gpointer user_data) {
  const char *listen = g_getenv("OVHTTP_LISTEN");
  if (listen == nullptr || *listen == '\0') listen = kDefaultListen;
  g_autoptr(GSocketAddress) address = nullptr;
  std::string why;
  if (!parse_listen_address(listen, &address, &why)) {
    g_printerr("ovhttp: OVHTTP_LISTEN '%s': %s\n", listen, why.c_str());
    return nullptr;
  }

  // Connections are accepted here and handed to the server: libsoup 3.2's
  // own listener never releases a socket it accepted, so every connection
  // would keep its descriptor open for good. The server closes a connection
  // handed to it after its first response.
  g_autoptr(GError) error = nullptr;
  GSocket *listener = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM,
                                   G_SOCKET_PROTOCOL_TCP, &error);
  if (listener != nullptr) {
    g_socket_set_blocking(listener, FALSE);
    g_socket_set_listen_backlog(listener, kMaxConnections);
  }
  if (listener == nullptr || !g_socket_bind(listener, address, TRUE, &error) ||
      !g_socket_listen(listener, &error)) {
    g_printerr("ovhttp: cannot listen on %s: %s\n", listen, error->message);
    if (listener != nullptr) g_object_unref(listener);
    return nullptr;
  }
  g_autoptr(GSocketAddress) bound = g_socket_get_local_address(listener, nullptr);

  auto *handler = new OvHttpHandler;
  handler->server = soup_server_new(nullptr, nullptr);
  handler->listener = listener;
  handler->callback = callback;
  handler->user_data = user_data;
  const char *html_dir = g_getenv("OVHTTP_HTML_DIR");
  handler->html_dir = html_dir != nullptr ? html_dir : kDefaultHtmlDir;
  handler->port = bound != nullptr ? g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound))
                                   : 0;
  soup_server_add_early_handler(handler->server, nullptr, on_request_head, handler, nullptr);
  soup_server_add_handler(handler->server, nullptr, on_request, handler, nullptr);
  start_accepting(handler);

  g_autofree char *host = g_inet_address_to_string(
      g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(address)));
  g_printerr("ovhttp: listening on http://%s:%u/\n", host, handler->port);
  return handler;
}

void ov_http_handler_free(OvHttpHandler *handler) {
  if (handler == nullptr) return;
  if (handler->accept_source != nullptr) {
    g_source_destroy(handler->accept_source);
    g_source_unref(handler->accept_source);
  }
  if (handler->accept_retry != 0) g_source_remove(handler->accept_retry);
  g_socket_close(handler->listener, nullptr);
  g_object_unref(handler->listener);
  soup_server_disconnect(handler->server);
  // Whatever the server has let go is forgotten already; the rest is ended here.
  while (!handler->connections.empty()) {
    Connection *c = *handler->connections.begin();
    g_object_weak_unref(G_OBJECT(c->stream), on_stream_finalized, c);
    if (c->taken_back != nullptr) {
      g_io_stream_close(c->taken_back, nullptr, nullptr);
      g_object_unref(c->taken_back);
    }
    if (!c->handed) {
      g_io_stream_close(G_IO_STREAM(c->stream), nullptr, nullptr);
      g_object_unref(c->stream);
    }
    forget_connection(c);
  }
  g_object_unref(handler->server);
  delete handler;
}
