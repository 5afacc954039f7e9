// The page server's front: its connections come through the HTTP admission
// that the daemon's host uses (own accept loop, a connection cap, deadlines,
// no descriptor left after a client's close), every request's Host and
// Origin are checked before anything else is done with it, the WebSocket
// upgrade included, and what a page sends toward one WebSocket message is
// bounded, continuation frames counted together.
#pragma once

#include <libsoup/soup.h>

#include <memory>
#include <string>
#include <vector>

struct Admission;

// A request's Host names this host by address (or as localhost), not by a
// name that could be made to point here (DNS rebinding).
bool web_host_allowed(const char *host);
// A browser's request comes from the page itself; requests without Origin
// (not from a browser) pass.
bool web_origin_allowed(const char *origin, const char *host);

// What a WebSocket client's socket may hold unacknowledged before its
// messages are dropped instead of queued.
constexpr size_t kWebSocketQueueLimit = 256 * 1024;
// The socket cannot take a message now: not writable, or holding
// kWebSocketQueueLimit unacknowledged bytes (SIOCOUTQ). libsoup's own queue,
// which it does not show, then holds at most the last message.
bool web_socket_full(GSocket *socket);
// Lets go of a WebSocket client: its two signal handlers (0: none), the
// connection and its socket (may be null).
void web_release_client(SoupWebsocketConnection *connection, GSocket *socket, gulong on_message,
                        gulong on_closed);

class PageGuard {
 public:
  // Listens on address:port (IPv4) and hands every admitted connection to
  // server; the check of Host and Origin runs on every path, websocket_path
  // included. nullptr with the reason in error.
  static std::unique_ptr<PageGuard> start(SoupServer *server, const std::string &address, int port,
                                          const char *websocket_path, std::string &error);
  // Ends every connection still known; disconnect the server first.
  ~PageGuard();
  PageGuard(const PageGuard &) = delete;
  PageGuard &operator=(const PageGuard &) = delete;

  guint16 port() const;

  // A browser page of origin (scheme://host[:port], exactly) may connect too.
  void allow_origin(std::string origin) { origins_.push_back(std::move(origin)); }

  // For a WebSocket just opened on msg: its connection keeps no deadline,
  // and a message from the page that grows past the limit (by default a
  // page's acknowledgements' 4 KiB) closes it with 1009. The connection's
  // socket (the server shows none), or nullptr.
  GSocket *websocket_opened(SoupServerMessage *msg, SoupWebsocketConnection *connection,
                            guint64 max_message_bytes = 4096);

  // For a reply of size bytes on msg (a recording handed out): its
  // connection's deadline leaves time to send it at 1 MB/s at least.
  void allow_reply(SoupServerMessage *msg, guint64 size);

  // Closes a WebSocket just opened on msg with code and reason (at most 123
  // bytes), written as they are: libsoup 3.2 sends a protocol error (1002)
  // instead of any code it does not know, 1013 among them.
  void refuse_websocket(SoupServerMessage *msg, SoupWebsocketConnection *connection, gushort code,
                        const char *reason);

 private:
  explicit PageGuard(SoupServer *server) : server_(server) {}
  static void on_request_head(SoupServer *, SoupServerMessage *msg, const char *, GHashTable *,
                              gpointer data);
  static gboolean hand_off(GIOStream *stream, GSocketAddress *local, GSocketAddress *remote,
                           gpointer data, GError **error);

  SoupServer *server_;
  Admission *admission_ = nullptr;
  std::vector<std::string> origins_;
};
