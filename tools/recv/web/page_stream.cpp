/*
 * Wraps a connection's GIOStream so that reading passes through a counting input while writing
 * goes straight to the wrapped stream. page_stream_new builds the pair and leaves the input
 * findable on the socket; page_stream_watch later finds it there and switches the limit on. From
 * then on a read adds to a running total, and a finished message moves the mark from which the
 * current one is measured. Past the limit, reads report would-block and an idle check decides
 * between a burst of whole messages and one that is too big. In the second case it closes the
 * WebSocket and further input is drained.
 */
#include "tools/recv/web/page_stream.h"

#include <algorithm>

namespace {

// The key under which a socket carries a borrowed pointer to its PageInput: set by
// page_stream_new, looked up by page_stream_watch, cleared on dispose.
constexpr const char *kInputKey = "brenmar-page-input";
constexpr gushort kCloseTooBig = 1009;

}  // namespace

G_BEGIN_DECLS
#define PAGE_TYPE_INPUT (page_input_get_type())
G_DECLARE_FINAL_TYPE(PageInput, page_input, PAGE, INPUT, GInputStream)
#define PAGE_TYPE_STREAM (page_stream_get_type())
G_DECLARE_FINAL_TYPE(PageStream, page_stream, PAGE, STREAM, GIOStream)
G_END_DECLS

struct _PageInput {
  // Must stay the first member: GObject casts between the instance and its parent by address.
  GInputStream parent_instance;
  GInputStream *base;  // the socket connection's input
  GSocket *socket;     // where this input is found for page_stream_watch
  // Null means no limit applies: before the watch starts, and again once the WebSocket object is
  // gone.
  SoupWebsocketConnection *websocket;  // weak; set by page_stream_watch
  guint64 max_bytes;
  guint64 total;  // bytes read so far
  guint64 mark;   // total at the end of the page's last whole message
  guint check;    // a pending look at a message over the limit
  bool ended;     // closed for a message too big: nothing more is handed on
};

// Owns a reference to both members. The input holds its own reference to the base input, so it
// stays usable if a caller keeps it longer than the stream.
struct _PageStream {
  GIOStream parent_instance;
  GIOStream *base;
  PageInput *input;
};

static void page_input_pollable_init(GPollableInputStreamInterface *iface);

G_DEFINE_TYPE_WITH_CODE(PageInput, page_input, G_TYPE_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM,
                                              page_input_pollable_init))
G_DEFINE_TYPE(PageStream, page_stream, G_TYPE_IO_STREAM)

namespace {

// The mark is only ever set to the current total, so the unsigned difference cannot wrap. With
// max_bytes 100 and mark 40, a total of 140 is still within the limit and 141 is over.
bool over_limit(const PageInput *self) {
  return self->websocket != nullptr && self->total - self->mark > self->max_bytes;
}

// Runs once for each scheduled check. The id is cleared first, so that a later read can schedule
// another check and dispose does not remove a source that has already ended.
gboolean on_check(gpointer data) {
  auto *self = PAGE_INPUT(data);
  self->check = 0;
  // Whole messages read meanwhile moved the mark: that was a burst, no flood.
  if (!over_limit(self)) return G_SOURCE_REMOVE;
  if (soup_websocket_connection_get_state(self->websocket) == SOUP_WEBSOCKET_STATE_OPEN) {
    // Set before the close, so that a read made from here on drains the socket instead of counting
    // toward the message.
    self->ended = true;
    soup_websocket_connection_close(self->websocket, kCloseTooBig, "message too big");
  }
  return G_SOURCE_REMOVE;
}

// Before libsoup polls the socket again: what it read has been looked at.
void schedule_check(PageInput *self) {
  // One pending check is enough, however many reads are refused meanwhile. The source holds a
  // reference, so the input outlives it.
  if (self->check != 0) return;
  self->check = g_idle_add_full(G_PRIORITY_HIGH, on_check, g_object_ref(self), g_object_unref);
}

// How much of count may be read now; 0 when the message is over the limit.
gsize allowed(PageInput *self, gsize count) {
  if (self->websocket == nullptr) return count;
  if (over_limit(self)) {
    schedule_check(self);
    return 0;
  }
  // Lets through one byte more than the limit, since a message of exactly max_bytes is allowed and
  // only the extra byte proves it too long. With a limit of 100 and 90 bytes counted, up to 11 may
  // be read.
  return std::min<guint64>(count, self->max_bytes - (self->total - self->mark) + 1);
}

// libsoup emits this signal for a whole message, continuation frames joined, so the count for the
// next one starts here.
void on_message(SoupWebsocketConnection *, gint, GBytes *, gpointer data) {
  auto *self = PAGE_INPUT(data);
  self->mark = self->total;
}

// The blocking read. After a close for size it returns 0, the end of the stream, where the
// nonblocking variant drains the socket.
gssize input_read(GInputStream *stream, void *buffer, gsize count, GCancellable *cancellable,
                  GError **error) {
  auto *self = PAGE_INPUT(stream);
  if (self->ended) return 0;
  const gsize now = allowed(self, count);
  if (now == 0) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "message over the limit");
    return -1;
  }
  const gssize n = g_input_stream_read(self->base, buffer, now, cancellable, error);
  if (n > 0) self->total += static_cast<guint64>(n);
  return n;
}

// After the close for a message too big, what the page still sends is read
// and dropped, not handed on; the connection ends when the page closes it (or
// libsoup's close times out). Closing at once with bytes unread would reset
// the connection, and the page could lose the close frame.
gssize drop_rest(PageInput *self, GError **error) {
  char dropped[16384];
  // At most 64 reads of 16 KiB, 1 MiB a call, so that a page sending without pause cannot hold the
  // main loop here.
  for (int i = 0; i < 64; ++i) {
    GError *read_error = nullptr;
    const gssize n = g_pollable_input_stream_read_nonblocking(
        G_POLLABLE_INPUT_STREAM(self->base), dropped, sizeof dropped, nullptr, &read_error);
    if (n > 0) continue;
    // An empty socket arrives here as would-block and is passed on like other errors; 0, the
    // page's own close, is returned as the end of the stream.
    if (n < 0) g_propagate_error(error, read_error);
    return n;
  }
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "dropping what the page sends");
  return -1;
}

gssize input_read_nonblocking(GPollableInputStream *stream, void *buffer, gsize count,
                              GError **error) {
  auto *self = PAGE_INPUT(stream);
  if (self->ended) return drop_rest(self, error);
  const gsize now = allowed(self, count);
  if (now == 0) {
    // Would-block and not 0, which the reader would take for the end of the connection. The check
    // scheduled by allowed() then settles the matter.
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "message over the limit");
    return -1;
  }
  const gssize n = g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(self->base),
                                                            buffer, now, nullptr, error);
  if (n > 0) self->total += static_cast<guint64>(n);
  return n;
}

gboolean input_close(GInputStream *, GCancellable *, GError **) {
  return TRUE;  // the connection is closed with the stream
}

gboolean input_can_poll(GPollableInputStream *) { return TRUE; }

gboolean input_is_readable(GPollableInputStream *stream) {
  auto *self = PAGE_INPUT(stream);
  return g_pollable_input_stream_is_readable(G_POLLABLE_INPUT_STREAM(self->base));
}

// The cancellable goes to the outer source alone. That source keeps its own reference to the base
// source, hence the unref here.
GSource *input_create_source(GPollableInputStream *stream, GCancellable *cancellable) {
  auto *self = PAGE_INPUT(stream);
  GSource *base_source =
      g_pollable_input_stream_create_source(G_POLLABLE_INPUT_STREAM(self->base), nullptr);
  GSource *source = g_pollable_source_new_full(stream, base_source, cancellable);
  g_source_unref(base_source);
  return source;
}

// Dispose can run more than once, so each field is cleared as it is released.
void input_dispose(GObject *object) {
  auto *self = PAGE_INPUT(object);
  if (self->check != 0) g_source_remove(self->check);
  self->check = 0;
  // Without this the WebSocket, when finalized later, would write null into freed memory.
  if (self->websocket != nullptr) {
    g_object_remove_weak_pointer(G_OBJECT(self->websocket),
                                 reinterpret_cast<gpointer *>(&self->websocket));
    self->websocket = nullptr;
  }
  if (self->socket != nullptr) {
    // Cleared only if the entry is still this input's own: another stream made on the same socket
    // would have replaced it.
    if (g_object_get_data(G_OBJECT(self->socket), kInputKey) == self) {
      g_object_set_data(G_OBJECT(self->socket), kInputKey, nullptr);
    }
    g_clear_object(&self->socket);
  }
  g_clear_object(&self->base);
  G_OBJECT_CLASS(page_input_parent_class)->dispose(object);
}

GInputStream *stream_get_input(GIOStream *stream) {
  return G_INPUT_STREAM(PAGE_STREAM(stream)->input);
}

GOutputStream *stream_get_output(GIOStream *stream) {
  return g_io_stream_get_output_stream(PAGE_STREAM(stream)->base);
}

gboolean stream_close(GIOStream *stream, GCancellable *cancellable, GError **error) {
  return g_io_stream_close(PAGE_STREAM(stream)->base, cancellable, error);
}

// Closing a socket does not block: no thread, as GSocketConnection does it.
void stream_close_async(GIOStream *stream, int, GCancellable *cancellable,
                        GAsyncReadyCallback callback, gpointer data) {
  GTask *task = g_task_new(stream, cancellable, callback, data);
  GError *error = nullptr;
  if (stream_close(stream, cancellable, &error)) {
    g_task_return_boolean(task, TRUE);
  } else {
    // The task takes ownership of error, so it is not freed here.
    g_task_return_error(task, error);
  }
  g_object_unref(task);
}

gboolean stream_close_finish(GIOStream *, GAsyncResult *result, GError **error) {
  return g_task_propagate_boolean(G_TASK(result), error);
}

void stream_dispose(GObject *object) {
  auto *self = PAGE_STREAM(object);
  g_clear_object(&self->input);
  g_clear_object(&self->base);
  G_OBJECT_CLASS(page_stream_parent_class)->dispose(object);
}

}  // namespace

static void page_input_class_init(PageInputClass *klass) {
  G_OBJECT_CLASS(klass)->dispose = input_dispose;
  G_INPUT_STREAM_CLASS(klass)->read_fn = input_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = input_close;
}

static void page_input_init(PageInput *) {}

static void page_input_pollable_init(GPollableInputStreamInterface *iface) {
  iface->can_poll = input_can_poll;
  iface->is_readable = input_is_readable;
  iface->create_source = input_create_source;
  iface->read_nonblocking = input_read_nonblocking;
}

static void page_stream_class_init(PageStreamClass *klass) {
  G_OBJECT_CLASS(klass)->dispose = stream_dispose;
  GIOStreamClass *io = G_IO_STREAM_CLASS(klass);
  io->get_input_stream = stream_get_input;
  io->get_output_stream = stream_get_output;
  io->close_fn = stream_close;
  io->close_async = stream_close_async;
  io->close_finish = stream_close_finish;
}

static void page_stream_init(PageStream *) {}

GIOStream *page_stream_new(GIOStream *connection) {
  auto *input = PAGE_INPUT(g_object_new(PAGE_TYPE_INPUT, nullptr));
  input->base = G_INPUT_STREAM(g_object_ref(g_io_stream_get_input_stream(connection)));
  // Another kind of connection is passed through as well, but page_stream_watch has no socket by
  // which to find it.
  if (G_IS_SOCKET_CONNECTION(connection)) {
    input->socket =
        G_SOCKET(g_object_ref(g_socket_connection_get_socket(G_SOCKET_CONNECTION(connection))));
    g_object_set_data(G_OBJECT(input->socket), kInputKey, input);
  }
  auto *stream = PAGE_STREAM(g_object_new(PAGE_TYPE_STREAM, nullptr));
  stream->base = G_IO_STREAM(g_object_ref(connection));
  // The reference from g_object_new passes to the stream, which drops it in stream_dispose.
  stream->input = input;
  return G_IO_STREAM(stream);
}

void page_stream_watch(GSocket *socket, SoupWebsocketConnection *websocket, guint64 max_bytes) {
  auto *input = static_cast<PageInput *>(g_object_get_data(G_OBJECT(socket), kInputKey));
  // A socket without a PageInput, or one already watched, is left as it is.
  if (input == nullptr || input->websocket != nullptr) return;
  input->websocket = websocket;
  g_object_add_weak_pointer(G_OBJECT(websocket), reinterpret_cast<gpointer *>(&input->websocket));
  input->max_bytes = max_bytes;
  // The bytes of the HTTP handshake read so far do not count toward the first message.
  input->mark = input->total;
  // Connected as an object, so that the handler goes when the input does.
  g_signal_connect_object(websocket, "message", G_CALLBACK(on_message), input,
                          static_cast<GConnectFlags>(0));
}
