#include "tools/recv/web/guard.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>

#include "platform/http/admission/admission.h"
#include "tools/recv/web/server.h"

namespace {

constexpr guint kBodyMs = 30 * 1000;  // from the end of a request head to the end of its reply
// A page sends acknowledgements of a few bytes; this much on the wire toward
// one message (frame headers included) is no acknowledgement.
constexpr guint64 kMaxMessageBytes = 4096;
constexpr guint kMessageWatchMs = 50;
constexpr gushort kCloseTooBig = 1009;
constexpr const char *kConnectionKey = "brenmar-admitted";
constexpr const char *kWatchKey = "brenmar-message-watch";

// Bytes the kernel has taken in on the connection so far, read or not.
guint64 bytes_received(GSocket *socket) {
  if (g_socket_is_closed(socket)) return 0;
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(g_socket_get_fd(socket), IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    return 0;
  }
  return info.tcpi_bytes_received;
}

// libsoup bounds each WebSocket frame but not a message of many continuation
// frames, which it gathers in memory. A complete message moves the mark; what
// came in since is a message still growing.
struct MessageWatch {
  SoupWebsocketConnection *connection = nullptr;  // owns this watch
  GSocket *socket = nullptr;
  guint64 mark = 0;
  guint timer = 0;
};

void stop_watch(MessageWatch *watch) {
  if (watch->timer != 0) g_source_remove(watch->timer);
  watch->timer = 0;
}

void free_watch(gpointer data) {
  auto *watch = static_cast<MessageWatch *>(data);
  stop_watch(watch);
  g_object_unref(watch->socket);
  delete watch;
}

void on_message(SoupWebsocketConnection *, gint, GBytes *, gpointer data) {
  auto *watch = static_cast<MessageWatch *>(data);
  watch->mark = bytes_received(watch->socket);
}

void on_closed(SoupWebsocketConnection *, gpointer data) {
  stop_watch(static_cast<MessageWatch *>(data));
}

gboolean on_watch(gpointer data) {
  auto *watch = static_cast<MessageWatch *>(data);
  if (soup_websocket_connection_get_state(watch->connection) != SOUP_WEBSOCKET_STATE_OPEN) {
    watch->timer = 0;
    return G_SOURCE_REMOVE;
  }
  if (bytes_received(watch->socket) - watch->mark <= kMaxMessageBytes) return G_SOURCE_CONTINUE;
  watch->timer = 0;
  soup_websocket_connection_close(watch->connection, kCloseTooBig, "message too big");
  // What the page still sends is not read: libsoup would go on gathering it
  // until the page answers the close.
  g_socket_shutdown(watch->socket, TRUE, FALSE, nullptr);
  return G_SOURCE_REMOVE;
}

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
  return soup_server_accept_iostream(static_cast<PageGuard *>(data)->server_, stream, local,
                                     remote, error);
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
  if (!web_host_allowed(host) || !web_origin_allowed(origin, host)) {
    refuse(msg, SOUP_STATUS_FORBIDDEN, "Forbidden: the page answers its own origin only\n");
  }
}

GSocket *PageGuard::websocket_opened(SoupServerMessage *msg, SoupWebsocketConnection *connection) {
  auto *c = static_cast<AdmittedConnection *>(g_object_get_data(G_OBJECT(msg), kConnectionKey));
  if (c == nullptr) return nullptr;
  admitted_set_deadline(c, 0);  // a page stays as long as it likes
  auto *watch = new MessageWatch;
  watch->connection = connection;
  watch->socket = G_SOCKET(g_object_ref(admitted_socket(c)));
  watch->mark = bytes_received(watch->socket);
  watch->timer = g_timeout_add(kMessageWatchMs, on_watch, watch);
  g_object_set_data_full(G_OBJECT(connection), kWatchKey, watch, free_watch);
  g_signal_connect(connection, "message", G_CALLBACK(on_message), watch);
  g_signal_connect(connection, "closed", G_CALLBACK(on_closed), watch);
  return watch->socket;
}
