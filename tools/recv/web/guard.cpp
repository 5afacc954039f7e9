#include "tools/recv/web/guard.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/http/admission/admission.h"
#include "tools/recv/web/page_stream.h"

bool web_host_allowed(const char *host) {
  if (host == nullptr) return false;
  const std::string text(host);
  // The whole of it is the name and an optional port: nothing may follow an
  // allowed name (localhost.evil.example, 127.0.0.1:80.evil.example).
  const bool bracketed = !text.empty() && text.front() == '[';
  const size_t end = bracketed ? text.find(']') : text.rfind(':');
  if (bracketed && end == std::string::npos) return false;
  const std::string name = bracketed ? text.substr(1, end - 1) : text.substr(0, end);
  const size_t port_at = bracketed ? end + 1 : end;
  if (port_at < text.size()) {
    const std::string port = text.substr(port_at);
    if (port.size() < 2 || port.size() > 6 || port[0] != ':' ||
        port.find_first_not_of("0123456789", 1) != std::string::npos) {
      return false;
    }
  }
  if (bracketed) {
    in6_addr parsed{};
    return inet_pton(AF_INET6, name.c_str(), &parsed) == 1;
  }
  in_addr parsed{};
  return name == "localhost" || inet_pton(AF_INET, name.c_str(), &parsed) == 1;
}

bool web_origin_allowed(const char *origin, const char *host) {
  if (origin == nullptr) return true;
  return host != nullptr && g_strcmp0(origin, (std::string("http://") + host).c_str()) == 0;
}

namespace {

constexpr guint kBodyMs = 30 * 1000;  // from the end of a request head to the end of its reply
// libsoup ends a connection at once, without the close frame reaching the
// page, for a frame longer than its limit; frames up to this size are left to
// the watch, which closes with 1009.
constexpr guint64 kMaxFrameBytes = 64 * 1024;
constexpr const char *kConnectionKey = "brenmar-admitted";

void refuse(SoupServerMessage *msg, guint status, const char *text) {
  SoupMessageHeaders *headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(headers, "Connection", "close");
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_COPY, text,
                                   strlen(text));
}

}  // namespace

std::unique_ptr<PageGuard> PageGuard::start(SoupServer *server, const std::string &address,
                                            int port, const char *websocket_path,
                                            std::string &error) {
  g_autoptr(GInetAddress) inet = g_inet_address_new_from_string(address.c_str());
  if (inet == nullptr) {
    error = "'" + address + "' is no IPv4 address";
    return nullptr;
  }
  g_autoptr(GSocketAddress) local = g_inet_socket_address_new(inet, static_cast<guint16>(port));
  const AdmissionLimits limits;
  g_autoptr(GError) listen_error = nullptr;
  GSocket *listener = admission_listen(local, limits, &listen_error);
  if (listener == nullptr) {
    error = listen_error->message;
    return nullptr;
  }
  std::unique_ptr<PageGuard> guard(new PageGuard(server));
  // An early handler runs only for the paths it is registered on: the
  // WebSocket's path has one of its own.
  soup_server_add_early_handler(server, nullptr, on_request_head, guard.get(), nullptr);
  soup_server_add_early_handler(server, websocket_path, on_request_head, guard.get(), nullptr);
  guard->admission_ = admission_new(listener, limits, "brenmar-recv: page", hand_off, guard.get());
  return guard;
}

PageGuard::~PageGuard() { admission_free(admission_); }

guint16 PageGuard::port() const { return admission_port(admission_); }

gboolean PageGuard::hand_off(GIOStream *stream, GSocketAddress *local, GSocketAddress *remote,
                             gpointer data, GError **error) {
  GIOStream *page = page_stream_new(stream);
  const gboolean taken = soup_server_accept_iostream(static_cast<PageGuard *>(data)->server_,
                                                     page, local, remote, error);
  g_object_unref(page);
  return taken;
}

// Before the body is read and before any handler: a status set here is the answer.
void PageGuard::on_request_head(SoupServer *, SoupServerMessage *msg, const char *, GHashTable *,
                                gpointer data) {
  auto *guard = static_cast<PageGuard *>(data);
  AdmittedConnection *c =
      admission_find(guard->admission_, soup_server_message_get_remote_address(msg));
  if (c != nullptr) {
    admitted_set_deadline(c, kBodyMs);
    g_object_set_data(G_OBJECT(msg), kConnectionKey, c);
  }
  SoupMessageHeaders *headers = soup_server_message_get_request_headers(msg);
  const char *host = soup_message_headers_get_one(headers, "Host");
  const char *origin = soup_message_headers_get_one(headers, "Origin");
  const bool origin_allowed =
      web_origin_allowed(origin, host) ||
      std::find(guard->origins_.begin(), guard->origins_.end(), origin) != guard->origins_.end();
  if (!web_host_allowed(host) || !origin_allowed) {
    refuse(msg, SOUP_STATUS_FORBIDDEN, "Forbidden: the page answers its own origin only\n");
  }
}

GSocket *PageGuard::websocket_opened(SoupServerMessage *msg, SoupWebsocketConnection *connection,
                                     guint64 max_message_bytes) {
  auto *c = static_cast<AdmittedConnection *>(g_object_get_data(G_OBJECT(msg), kConnectionKey));
  if (c == nullptr) return nullptr;
  admitted_set_deadline(c, 0);  // a page stays as long as it likes
  // A message in one frame up to twice the limit is left to the watch too.
  soup_websocket_connection_set_max_incoming_payload_size(
      connection, std::max(kMaxFrameBytes, 2 * max_message_bytes));
  GSocket *socket = admitted_socket(c);
  page_stream_watch(socket, connection, max_message_bytes);
  return socket;
}

void PageGuard::allow_reply(SoupServerMessage *msg, guint64 size) {
  auto *c = static_cast<AdmittedConnection *>(g_object_get_data(G_OBJECT(msg), kConnectionKey));
  constexpr guint64 kMinBytesPerMs = 1000;
  const guint64 ms = kBodyMs + size / kMinBytesPerMs;
  if (c != nullptr) admitted_set_deadline(c, static_cast<guint>(std::min<guint64>(ms, G_MAXUINT)));
}

void PageGuard::refuse_websocket(SoupServerMessage *msg, SoupWebsocketConnection *connection,
                                 gushort code, const char *reason) {
  auto *c = static_cast<AdmittedConnection *>(g_object_get_data(G_OBJECT(msg), kConnectionKey));
  const size_t length = std::min<size_t>(strlen(reason), 123);
  if (c == nullptr) {
    soup_websocket_connection_close(connection, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, reason);
    return;
  }
  // A close frame from the server: FIN and opcode 8, unmasked, the code then the reason.
  std::string frame{'\x88', static_cast<char>(2 + length), static_cast<char>(code >> 8),
                    static_cast<char>(code & 0xff)};
  frame.append(reason, length);
  GSocket *socket = admitted_socket(c);
  (void)!send(g_socket_get_fd(socket), frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  // libsoup reads the end of the stream and lets the connection go.
  g_socket_shutdown(socket, TRUE, TRUE, nullptr);
}

bool web_socket_full(GSocket *socket) {
  if (socket == nullptr) return false;
  if ((g_socket_condition_check(socket, G_IO_OUT) & G_IO_OUT) == 0) return true;
  int queued = 0;
  return ioctl(g_socket_get_fd(socket), SIOCOUTQ, &queued) == 0 &&
         static_cast<size_t>(queued) >= kWebSocketQueueLimit;
}

void web_release_client(SoupWebsocketConnection *connection, GSocket *socket, gulong on_message,
                        gulong on_closed) {
  if (on_message != 0) g_signal_handler_disconnect(connection, on_message);
  if (on_closed != 0 && g_signal_handler_is_connected(connection, on_closed)) {
    g_signal_handler_disconnect(connection, on_closed);
  }
  g_object_unref(connection);
  if (socket != nullptr) g_object_unref(socket);
}
