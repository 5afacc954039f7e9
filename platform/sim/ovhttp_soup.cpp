// The HTTP handler interface on a host: a SoupServer on the default main
// context hands every request to the callback and sends the CGI-style reply
// it writes as the HTTP response. There is no access check in front of it
// (the camera's web server has one), so it listens on loopback by default.
#include "platform/sim/ovhttp_soup.h"

#include <libsoup/soup.h>

#include <array>
#include <cstdlib>
#include <cstring>

// Allocated with g_new0 and released with g_free, so no constructor or destructor runs: members
// must stay plain C types. Both callbacks, on_request and on_incoming, receive this struct as
// their data.
struct _OvHttpHandler {
  SoupServer *server;
  GSocketService *service;
  OvHttpRequestCallback callback;
  gpointer user_data;
  // The port actually bound, which differs from the requested one when that was 0.
  guint16 port;
};

namespace {

constexpr const char *kDefaultListen = "127.0.0.1:8080";
// Header names that parse_cgi_reply checks like the others but leaves out of the reply; on_request
// sets Connection itself.
constexpr std::array<const char *, 3> kFramingHeaders{"Content-Length", "Transfer-Encoding",
                                                      "Connection"};

// The lengths are compared first, so "Content" does not match "Content-Type"; the view needs no
// terminating NUL. Case is ignored for ASCII letters, whatever the locale.
bool same_name(std::string_view a, const char *b) {
  return a.size() == strlen(b) && g_ascii_strncasecmp(a.data(), b, a.size()) == 0;
}

bool is_token(std::string_view name) {
  if (name.empty()) return false;
  // Read as unsigned, bytes from 0x80 up fall in the refused range instead of turning negative.
  // NUL is refused before strchr, which would otherwise find it as the string's terminator.
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) return false;
  }
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Strips blanks and tabs only. A second CR before the LF therefore stays in the value, and
// has_control_character refuses the line.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

bool has_control_character(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

// Writes to out only on success. "404 Not Found" builds 4, 40, 404 and leaves the reason "Not
// Found"; "204" leaves it empty. "2000" fails, since the text after the three digits must start
// with a blank or tab.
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
  out->reason = std::string(trim(rest));
  return true;
}

// Decodes one form component; false for a bad escape or an encoded NUL.
bool form_decode(std::string_view encoded, std::string *out) {
  // Plus signs are replaced before the escapes are decoded, so an encoded plus survives: "a+b%2Bc"
  // becomes "a b+c". The other order would turn it into a blank.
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

// On success the caller owns *out; on failure only *error is set. The split is at the last colon,
// so "::1:8080" yields the host "::1" and is refused as IPv6. Host names are refused too, as
// nothing is looked up.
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
  // At most five digits keeps atoi within 99999, so it cannot overflow before the range check.
  // Text after the digits, as in "80a", fails on the NUL test. Port 0 passes and lets the system
  // choose one.
  const size_t digits = strspn(port_text, "0123456789");
  if (digits == 0 || digits > 5 || port_text[digits] != '\0' || atoi(port_text) > 65535) {
    *error = "expected IPv4 ADDRESS:PORT, the port is not a number from 0 to 65535";
    return false;
  }
  *out = g_inet_socket_address_new(address, static_cast<guint16>(atoi(port_text)));
  return true;
}

// NULL when the request has neither a query string nor a form body.
GHashTable *request_params(SoupServerMessage *msg, const char *query) {
  SoupMessageHeaders *headers = soup_server_message_get_request_headers(msg);
  // The type comes back without its parameters, so a form type followed by "; charset=utf-8" still
  // matches.
  const char *type = soup_message_headers_get_content_type(headers, nullptr);
  const bool form_body = g_strcmp0(soup_server_message_get_method(msg), SOUP_METHOD_POST) == 0 &&
                         type != nullptr &&
                         g_ascii_strcasecmp(type, SOUP_FORM_MIME_TYPE_URLENCODED) == 0;
  if (query == nullptr && !form_body) return nullptr;
  GHashTable *params = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  // The query goes in before the body, and the first occurrence wins: "?a=1" with the body "a=2"
  // gives a=1.
  if (query != nullptr) add_form_params(params, query);
  if (form_body) {
    g_autoptr(GBytes) body = soup_message_body_flatten(soup_server_message_get_request_body(msg));
    gsize size = 0;
    const auto *data = static_cast<const char *>(g_bytes_get_data(body, &size));
    // With an empty body the table stays as it is, so an empty form POST without a query gives the
    // callback an empty table, not NULL.
    if (size > 0) add_form_params(params, std::string_view(data, size));
  }
  return params;
}

// Headers are appended, not replaced, so a name the callback repeats is sent each time. The body
// is copied because reply is a local of on_request, while the server sends after that handler
// returns.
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

// The callback runs to its end inside this handler, so a slow one holds up the main context and
// other requests with it. Its output is collected in memory and parsed before anything of the
// response is set, which is why a malformed reply can still become a plain 500.
void on_request(SoupServer *, SoupServerMessage *msg, const char *path, GHashTable *,
                gpointer data) {
  auto *handler = static_cast<OvHttpHandler *>(data);
  const char *method = soup_server_message_get_method(msg);
  const char *query = g_uri_get_query(soup_server_message_get_uri(msg));
  GHashTable *params = request_params(msg, query);
  GOutputStream *output = g_memory_output_stream_new_resizable();

  handler->callback(path, method, query, params, output, handler->user_data);

  // The callback normally closes output; a second close does nothing.
  g_output_stream_close(output, nullptr, nullptr);
  auto *memory = G_MEMORY_OUTPUT_STREAM(output);
  // The view points into the stream's buffer, so output must live until parsing is done; reply
  // holds copies. A callback that wrote nothing gives an empty view, which fails to parse and is
  // answered 500.
  std::string_view written(static_cast<const char *>(g_memory_output_stream_get_data(memory)),
                           g_memory_output_stream_get_data_size(memory));
  CgiReply reply;
  std::string error;
  if (parse_cgi_reply(written, &reply, &error)) {
    respond(msg, reply);
  } else {
    g_warning("ovhttp: the reply to %s %s is not a CGI response (%s); answering 500", method,
              path, error.c_str());
    soup_server_message_set_status(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, nullptr);
  }
  // A connection that the host accepted itself ends after one response
  // (see ov_http_handler_new); the client is told so.
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection",
                               "close");
  g_object_unref(output);
  if (params != nullptr) g_hash_table_unref(params);
}

// The addresses are passed along because the server gets a bare stream. A failure is only logged
// and the service goes on accepting; TRUE stops further handlers of the signal.
gboolean on_incoming(GSocketService *, GSocketConnection *connection, GObject *,
                     gpointer data) {
  auto *handler = static_cast<OvHttpHandler *>(data);
  g_autoptr(GSocketAddress) local = g_socket_connection_get_local_address(connection, nullptr);
  g_autoptr(GSocketAddress) remote = g_socket_connection_get_remote_address(connection, nullptr);
  g_autoptr(GError) error = nullptr;
  if (!soup_server_accept_iostream(handler->server, G_IO_STREAM(connection), local, remote,
                                   &error)) {
    g_printerr("ovhttp: cannot take a connection: %s\n", error->message);
  }
  return TRUE;
}

}  // namespace

// Resets *out first but fills it while reading, so after false it may hold part of a reply. For
// "Content-Type: text/plain", CR LF, CR LF, "hi", the first LF is at 25, the second line starts at
// 26 and is empty without its CR, and the body starts at 28.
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

    // Error messages quote at most 80 bytes of the line, so a huge line cannot flood the log.
    const std::string shown(line.substr(0, 80));
    if (is_blank(line.front())) {
      *error = "folded header line '" + shown + "'";
      return false;
    }
    // The first colon splits the line, so later ones stay in the value: "Location: /a:b" gives
    // "/a:b".
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      *error = "header line without a colon '" + shown + "'";
      return false;
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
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
      // Status is kept out of the headers, since respond sends it as the response's status.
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
    // A dropped framing header does not count towards the required three: a reply with only
    // Content-Length is refused below.
    if (!framing) out->headers.emplace_back(name, value);
  }
  if (!have_status && !have_type && !have_location) {
    *error = "none of Content-Type, Location and Status";
    return false;
  }
  // When the empty line ends the text, pos equals its size and substr gives an empty body.
  out->body = std::string(reply.substr(pos));
  return true;
}

// "a=1&b&a=2&c=%zz" adds a=1 and an empty b, ignores the second a and drops c.
void add_form_params(GHashTable *params, std::string_view encoded) {
  while (!encoded.empty()) {
    const size_t amp = encoded.find('&');
    const std::string_view pair = encoded.substr(0, amp);
    // Moves on before any of the checks below, so each continue still makes progress.
    encoded = amp == std::string_view::npos ? std::string_view() : encoded.substr(amp + 1);
    // A raw NUL would cut the name or value short once it is handled as a C string. Empty pairs,
    // as in "a&&b", are skipped.
    if (pair.empty() || pair.find('\0') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    std::string name;
    std::string value;
    // Without "=" the whole pair is the name; with several, the first one splits, so "a=b=c" has
    // the value "b=c".
    if (!form_decode(pair.substr(0, eq), &name)) continue;
    if (eq != std::string_view::npos && !form_decode(pair.substr(eq + 1), &value)) continue;
    // Compared after decoding, so "%61" and "a" are the same name. The check is needed because an
    // insert would replace the earlier value.
    if (g_hash_table_contains(params, name.c_str())) continue;
    g_hash_table_insert(params, g_strdup(name.c_str()), g_strdup(value.c_str()));
  }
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
  GSocketService *service = g_socket_service_new();
  // Receives the address really bound; address itself still says 0 when the system chose the port.
  g_autoptr(GSocketAddress) bound = nullptr;
  g_autoptr(GError) error = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_TCP, nullptr, &bound, &error)) {
    g_printerr("ovhttp: cannot listen on %s: %s\n", listen, error->message);
    g_object_unref(service);
    return nullptr;
  }

  auto *handler = g_new0(OvHttpHandler, 1);
  handler->server = soup_server_new(nullptr, nullptr);
  handler->service = service;
  handler->callback = callback;
  handler->user_data = user_data;
  handler->port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  // A null path makes on_request the handler for every path.
  soup_server_add_handler(handler->server, nullptr, on_request, handler, nullptr);
  // Connections are dispatched by the main context, so none reaches on_incoming before this
  // function returns and the caller runs the loop.
  g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), handler);
  g_socket_service_start(service);

  g_autofree char *host = g_inet_address_to_string(
      g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(address)));
  g_printerr("ovhttp: listening on http://%s:%u/\n", host, handler->port);
  return handler;
}

// Accepting stops first, so no new connection reaches the server while it disconnects. The handler
// is freed last because the callbacks use it.
void ov_http_handler_free(OvHttpHandler *handler) {
  if (handler == nullptr) return;
  g_socket_service_stop(handler->service);
  g_socket_listener_close(G_SOCKET_LISTENER(handler->service));
  g_object_unref(handler->service);
  soup_server_disconnect(handler->server);
  g_object_unref(handler->server);
  g_free(handler);
}
