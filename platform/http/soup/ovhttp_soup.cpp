// The HTTP handler interface on a host: a SoupServer on the default main
// context hands every request to the callback and sends the CGI-style reply
// it writes as the HTTP response. There is no access check in front of it
// (the camera's web server has one), so it listens on loopback by default.
//
// Connections come through the admission (platform/http/admission), one
// request each; the limits on the request itself are the host's: the body
// is kept here up to 64 KiB, not by libsoup, and a request that cannot be
// taken is refused before its body is read.
#include "platform/http/soup/ovhttp_soup.h"

#include <libsoup/soup.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "app/log_escape.h"
#include "platform/http/admission/admission.h"
#include "platform/http/parse/http_parse.h"
#include "platform/http/soup/ovhttp_static.h"

namespace {

constexpr const char *kDefaultListen = "127.0.0.1:8080";
constexpr const char *kDefaultHtmlDir = BRENMAR_PACKAGE_DIR "/html";
// The package's pages are small; nothing larger is read into memory.
constexpr size_t kMaxStaticFile = 1 << 20;
constexpr guint kBodyMs = 30 * 1000;  // from the end of the request head to the end of the connection
constexpr gsize kMaxBody = 64 * 1024;
constexpr const char *kBodyKey = "ovhttp-body";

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

}  // namespace

struct _OvHttpHandler {
  SoupServer *server = nullptr;
  Admission *admission = nullptr;
  OvHttpRequestCallback callback = nullptr;
  gpointer user_data = nullptr;
  std::string html_dir;  // the package's static files (OVHTTP_HTML_DIR)
};

namespace {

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

gboolean hand_to_server(GIOStream *stream, GSocketAddress *local, GSocketAddress *remote,
                        gpointer data, GError **error) {
  return soup_server_accept_iostream(static_cast<OvHttpHandler *>(data)->server, stream, local,
                                     remote, error);
}

// The server shows no socket for a stream handed to it, only the addresses.
AdmittedConnection *connection_of(OvHttpHandler *handler, SoupServerMessage *msg) {
  return admission_find(handler->admission, soup_server_message_get_remote_address(msg));
}

void close_after_reply(SoupServerMessage *msg) {
  // A connection that the host accepted itself ends after one response;
  // the client is told so.
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection",
                               "close");
}

// libsoup reads the whole declared body before it sends any answer (unless
// the client asked for 100-continue), and for ever when the length is
// bogus. So the host takes the connection back and the admission answers.
void refuse_before_body(OvHttpHandler *handler, SoupServerMessage *msg, guint status) {
  AdmittedConnection *c = connection_of(handler, msg);
  GIOStream *stream = c != nullptr ? soup_server_message_steal_connection(msg) : nullptr;
  if (stream == nullptr) {  // not a connection of ours: the server reads the body first
    soup_server_message_set_status(msg, status, nullptr);
    close_after_reply(msg);
    return;
  }
  g_autofree char *reply =
      g_strdup_printf("HTTP/1.1 %u %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status,
                      soup_status_get_phrase(status));
  admitted_refuse(c, stream, reply);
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
  if (AdmittedConnection *c = connection_of(handler, msg)) admitted_set_deadline(c, kBodyMs);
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

// A reply whose body is shorter than the length it announced (a read that
// failed after the head was written). libsoup would frame the bytes there
// are as a whole body; the host takes the connection back and sends the
// head with the announced length and the bytes there are, then closes: the
// client sees a cut transfer.
struct CutReply {
  GIOStream *stream;
  std::string bytes;
};

void cut_reply_sent(GObject *source, GAsyncResult *result, gpointer data) {
  auto *cut = static_cast<CutReply *>(data);
  g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, nullptr);
  g_io_stream_close(cut->stream, nullptr, nullptr);
  g_object_unref(cut->stream);
  delete cut;
}

bool send_cut_reply(SoupServerMessage *msg, const CgiReply &reply) {
  GIOStream *stream = soup_server_message_steal_connection(msg);
  if (stream == nullptr) return false;
  const char *reason = reply.reason.empty() ? soup_status_get_phrase(reply.status)
                                            : reply.reason.c_str();
  auto *cut = new CutReply{stream, {}};
  g_autofree char *status_line = g_strdup_printf("HTTP/1.1 %u %s\r\n", reply.status, reason);
  cut->bytes = status_line;
  for (const auto &[name, value] : reply.headers) cut->bytes += name + ": " + value + "\r\n";
  g_autofree char *framing = g_strdup_printf(
      "Content-Length: %" G_GUINT64_FORMAT "\r\nConnection: close\r\n\r\n", *reply.content_length);
  cut->bytes += framing;
  cut->bytes += reply.body;
  g_output_stream_write_all_async(g_io_stream_get_output_stream(stream), cut->bytes.data(),
                                  cut->bytes.size(), G_PRIORITY_DEFAULT, nullptr, cut_reply_sent,
                                  cut);
  return true;
}

bool cut_short(const CgiReply &reply) {
  return reply.content_length && *reply.content_length > reply.body.size();
}

// A GET or HEAD of a file of the package's html folder, as the camera's web
// server answers it; false when the request is not one, so that it goes to
// the endpoint unchanged. A path that ends in "control.cgi" is always the
// endpoint's, whatever the folder holds.
bool serve_static_file(OvHttpHandler *handler, SoupServerMessage *msg, const char *method,
                       const char *path) {
  if (path == nullptr || g_str_has_suffix(path, "control.cgi") || handler->html_dir.empty() ||
      (g_strcmp0(method, SOUP_METHOD_GET) != 0 && g_strcmp0(method, SOUP_METHOD_HEAD) != 0)) {
    return false;
  }
  const std::string name = static_file_name(path);
  std::string contents;
  if (name.empty() || !read_static_file(handler->html_dir, name, kMaxStaticFile, &contents)) {
    return false;
  }
  soup_server_message_set_response(msg, static_content_type(name), SOUP_MEMORY_COPY,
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
    if (!cut_short(reply) || !send_cut_reply(msg, reply)) respond(msg, reply);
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

guint16 ov_http_handler_port(OvHttpHandler *handler) { return admission_port(handler->admission); }

OvHttpHandler *ov_http_handler_new(OvHttpRequestCallback callback, gpointer user_data) {
  const char *listen = g_getenv("OVHTTP_LISTEN");
  if (listen == nullptr || *listen == '\0') listen = kDefaultListen;
  g_autoptr(GSocketAddress) address = nullptr;
  std::string why;
  if (!parse_listen_address(listen, &address, &why)) {
    g_printerr("ovhttp: OVHTTP_LISTEN '%s': %s\n", listen, why.c_str());
    return nullptr;
  }
  const AdmissionLimits limits;
  g_autoptr(GError) error = nullptr;
  GSocket *listener = admission_listen(address, limits, &error);
  if (listener == nullptr) {
    g_printerr("ovhttp: cannot listen on %s: %s\n", listen, error->message);
    return nullptr;
  }

  auto *handler = new OvHttpHandler;
  handler->server = soup_server_new(nullptr, nullptr);
  handler->callback = callback;
  handler->user_data = user_data;
  const char *html_dir = g_getenv("OVHTTP_HTML_DIR");
  handler->html_dir = html_dir != nullptr ? html_dir : kDefaultHtmlDir;
  soup_server_add_early_handler(handler->server, nullptr, on_request_head, handler, nullptr);
  soup_server_add_handler(handler->server, nullptr, on_request, handler, nullptr);
  handler->admission = admission_new(listener, limits, "ovhttp", hand_to_server, handler);

  g_autofree char *host = g_inet_address_to_string(
      g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(address)));
  g_printerr("ovhttp: listening on http://%s:%u/\n", host, ov_http_handler_port(handler));
  return handler;
}

void ov_http_handler_free(OvHttpHandler *handler) {
  if (handler == nullptr) return;
  soup_server_disconnect(handler->server);
  admission_free(handler->admission);
  g_object_unref(handler->server);
  delete handler;
}
