#include "platform/http/admission/admission.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <string>

#include "platform/http/parse/http_parse.h"

namespace {

// The request line is checked only if it ends within this many bytes.
constexpr gsize kRequestLineCheck = 8192;
constexpr guint kAcceptRetryFirstMs = 50;
constexpr guint kAcceptRetryMaxMs = 1000;
constexpr int kAcceptsPerWakeUp = 16;

}  // namespace

struct Admission {
  GSocket *listener = nullptr;
  AdmissionLimits limits;
  std::string name;
  AdmissionHandOff hand_off = nullptr;
  gpointer data = nullptr;
  guint16 port = 0;
  GSource *accept_source = nullptr;
  guint accept_retry = 0;  // while accepting pauses after an error
  guint retry_ms = 0;
  gint64 last_accept_report = 0;
  guint unreported_accept_errors = 0;
  std::set<AdmittedConnection *> connections;
};

// One accepted connection, from accept until its stream is finalized (the
// stream is watched through a weak reference; the admission holds a strong
// one only until it hands the stream to the server).
struct AdmittedConnection {
  Admission *admission;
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

namespace {

using Connection = AdmittedConnection;

void destroy_watch(Connection *c) {
  if (c->watch == nullptr) return;
  g_source_destroy(c->watch);
  g_source_unref(c->watch);
  c->watch = nullptr;
}

void forget_connection(Connection *c) {
  c->admission->connections.erase(c);
  destroy_watch(c);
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
    g_socket_shutdown(c->socket, TRUE, TRUE, nullptr);
  } else {
    drop_connection(c);
  }
  return G_SOURCE_REMOVE;
}

void stop_waiting_for_line(Connection *c) {
  destroy_watch(c);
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
  Admission *admission = c->admission;
  if (!admission->hand_off(G_IO_STREAM(c->stream), local, remote, admission->data, &error)) {
    g_printerr("%s: cannot take a connection: %s\n", admission->name.c_str(),
               error != nullptr ? error->message : "refused");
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
  (void)!recv(fd, discard.data(), std::min<size_t>(received, discard.size()), MSG_DONTWAIT);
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
        const int more = static_cast<int>(n) + 1;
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
  // The watch is gone already (handed or dropped); returning removes nothing more.
  return G_SOURCE_REMOVE;
}

void take_connection(Admission *admission, GSocket *socket) {
  if (admission->connections.size() >= admission->limits.max_connections) {
    g_socket_close(socket, nullptr);
    g_object_unref(socket);
    return;
  }
  auto *c = new Connection{admission, socket, g_socket_connection_factory_create_connection(socket)};
  admission->connections.insert(c);
  g_object_weak_ref(G_OBJECT(c->stream), on_stream_finalized, c);
  admitted_set_deadline(c, admission->limits.head_ms);
  c->watch = g_socket_create_source(socket, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
  g_source_set_callback(c->watch, G_SOURCE_FUNC(on_line_readable), c, nullptr);
  g_source_attach(c->watch, nullptr);
}

void report_accept_error(Admission *admission, const char *message) {
  const gint64 now = g_get_monotonic_time();
  if (admission->last_accept_report != 0 &&
      now - admission->last_accept_report < G_USEC_PER_SEC) {
    ++admission->unreported_accept_errors;
    return;
  }
  if (admission->unreported_accept_errors > 0) {
    g_printerr("%s: cannot accept a connection: %s (and %u more times since the last report)\n",
               admission->name.c_str(), message, admission->unreported_accept_errors);
  } else {
    g_printerr("%s: cannot accept a connection: %s\n", admission->name.c_str(), message);
  }
  admission->last_accept_report = now;
  admission->unreported_accept_errors = 0;
}

void start_accepting(Admission *admission);

gboolean on_accept_retry(gpointer data) {
  auto *admission = static_cast<Admission *>(data);
  admission->accept_retry = 0;
  start_accepting(admission);
  return G_SOURCE_REMOVE;
}

gboolean on_acceptable(GSocket *, GIOCondition, gpointer data) {
  auto *admission = static_cast<Admission *>(data);
  for (int i = 0; i < kAcceptsPerWakeUp; ++i) {
    g_autoptr(GError) error = nullptr;
    GSocket *socket = g_socket_accept(admission->listener, nullptr, &error);
    if (socket != nullptr) {
      admission->retry_ms = 0;
      take_connection(admission, socket);
      continue;
    }
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) break;
    // Out of descriptors, say: the waiting connection stays queued and the
    // listener stays readable, so trying again at once would spin.
    report_accept_error(admission, error->message);
    admission->retry_ms = admission->retry_ms == 0
                              ? kAcceptRetryFirstMs
                              : std::min(admission->retry_ms * 2, kAcceptRetryMaxMs);
    g_source_destroy(admission->accept_source);
    g_source_unref(admission->accept_source);
    admission->accept_source = nullptr;
    admission->accept_retry = g_timeout_add(admission->retry_ms, on_accept_retry, admission);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void start_accepting(Admission *admission) {
  admission->accept_source = g_socket_create_source(admission->listener, G_IO_IN, nullptr);
  g_source_set_callback(admission->accept_source, G_SOURCE_FUNC(on_acceptable), admission,
                        nullptr);
  g_source_attach(admission->accept_source, nullptr);
}

bool same_address(GSocketAddress *a, GSocketAddress *b) {
  if (!G_IS_INET_SOCKET_ADDRESS(a) || !G_IS_INET_SOCKET_ADDRESS(b)) return false;
  auto *x = G_INET_SOCKET_ADDRESS(a);
  auto *y = G_INET_SOCKET_ADDRESS(b);
  return g_inet_socket_address_get_port(x) == g_inet_socket_address_get_port(y) &&
         g_inet_address_equal(g_inet_socket_address_get_address(x),
                              g_inet_socket_address_get_address(y));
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

}  // namespace

GSocket *admission_listen(GSocketAddress *address, const AdmissionLimits &limits, GError **error) {
  GSocket *listener = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM,
                                   G_SOCKET_PROTOCOL_TCP, error);
  if (listener == nullptr) return nullptr;
  g_socket_set_blocking(listener, FALSE);
  g_socket_set_listen_backlog(listener, static_cast<gint>(limits.max_connections));
  if (!g_socket_bind(listener, address, TRUE, error) || !g_socket_listen(listener, error)) {
    g_object_unref(listener);
    return nullptr;
  }
  return listener;
}

Admission *admission_new(GSocket *listener, const AdmissionLimits &limits, const char *name,
                         AdmissionHandOff hand_off, gpointer data) {
  auto *admission = new Admission;
  admission->listener = listener;
  admission->limits = limits;
  admission->name = name;
  admission->hand_off = hand_off;
  admission->data = data;
  g_autoptr(GSocketAddress) bound = g_socket_get_local_address(listener, nullptr);
  if (bound != nullptr && G_IS_INET_SOCKET_ADDRESS(bound)) {
    admission->port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  }
  start_accepting(admission);
  return admission;
}

void admission_free(Admission *admission) {
  if (admission == nullptr) return;
  if (admission->accept_source != nullptr) {
    g_source_destroy(admission->accept_source);
    g_source_unref(admission->accept_source);
  }
  if (admission->accept_retry != 0) g_source_remove(admission->accept_retry);
  g_socket_close(admission->listener, nullptr);
  g_object_unref(admission->listener);
  // Whatever the server has let go is forgotten already; the rest is ended here.
  while (!admission->connections.empty()) {
    Connection *c = *admission->connections.begin();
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
  delete admission;
}

guint16 admission_port(const Admission *admission) { return admission->port; }

gsize admission_connections(const Admission *admission) { return admission->connections.size(); }

AdmittedConnection *admission_find(Admission *admission, GSocketAddress *remote) {
  if (remote == nullptr) return nullptr;
  for (Connection *c : admission->connections) {
    if (c->remote != nullptr && same_address(c->remote, remote)) return c;
  }
  return nullptr;
}

void admitted_set_deadline(AdmittedConnection *c, guint ms) {
  if (c->deadline != 0) g_source_remove(c->deadline);
  c->deadline = ms != 0 ? g_timeout_add(ms, on_deadline, c) : 0;
}

GSocket *admitted_socket(AdmittedConnection *c) { return c->socket; }

void admitted_refuse(AdmittedConnection *c, GIOStream *stream, std::string_view reply) {
  const int fd = g_socket_get_fd(c->socket);
  (void)!send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  shutdown(fd, SHUT_WR);
  c->taken_back = stream;
  destroy_watch(c);
  c->watch = g_socket_create_source(c->socket, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
  g_source_set_callback(c->watch, G_SOURCE_FUNC(on_drain), c, nullptr);
  g_source_attach(c->watch, nullptr);
  admitted_set_deadline(c, c->admission->limits.drain_ms);
}
