/*
 * Runs a WebSocket server that advertises channels to its clients and sends each published message
 * to those subscribed. A connection passes on_request, then on_websocket, which makes its Client
 * and sends the server's description and the channels known so far. Its text messages are parsed
 * and applied by handle, which keeps the subscription maps that publish reads. A full socket costs
 * that client the frame, and a timer closes clients that take nothing for too long. Clients leave
 * through drop_client, which moves their counts into the totals. There are no locks: calls and
 * callbacks must share one thread.
 */
#include <json-glib/json-glib.h>
#include <libsoup/soup.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <map>

#include "common/clock.h"
#include "common/json.h"
#include "tools/recv/web/foxglove.h"
#include "tools/recv/web/guard.h"
#include "tools/recv/web/server.h"

namespace {

constexpr const char *kSubprotocol = "foxglove.websocket.v1";
constexpr const char *kPath = "/";
constexpr size_t kMaxClients = 32;
constexpr gushort kCloseTryAgainLater = 1013;
// A client that took none of the messages offered for this long is closed.
constexpr int64_t kStallNs = int64_t{5} * 1000 * 1000 * 1000;
// Four looks a second, so a stall is acted on at most about a quarter of a second late when the
// loop is idle.
constexpr guint kCheckMs = 250;
// A client's subscribe for every channel of --max-sources cameras (about 40
// bytes each) fits; a message that grows past this closes it with 1009.
constexpr guint64 kMaxClientMessageBytes = 256 * 1024;

// The values are sent as they stand in the status message's "level", so they must not be
// renumbered.
enum class StatusLevel { info = 0, warning = 1, error = 2 };

// Takes only a JSON integer within 32 bits, and writes out only then. 4294967296 is refused rather
// than wrapped to 0, which could be another subscription's id.
bool member_u32(JsonObject *object, const char *name, uint32_t &out) {
  JsonNode *node = json_object_get_member(object, name);
  if (node == nullptr || json_node_get_value_type(node) != G_TYPE_INT64) return false;
  const gint64 value = json_node_get_int(node);
  if (value < 0 || value > G_MAXUINT32) return false;
  out = static_cast<uint32_t>(value);
  return true;
}

// A missing member and one of another type both give nullptr, so the caller has one case to
// refuse.
JsonArray *member_array(JsonObject *object, const char *name) {
  JsonNode *node = json_object_get_member(object, name);
  return node != nullptr && JSON_NODE_HOLDS_ARRAY(node) ? json_node_get_array(node) : nullptr;
}

}  // namespace

// The op starts as malformed and is changed only once the whole message has been read, so an early
// return reports a malformed one. A single bad entry therefore voids its list: entries read before
// it may still be in the result, but handle does not look at them.
FoxgloveRequest foxglove_parse_request(const char *text, size_t size) {
  FoxgloveRequest request;
  g_autoptr(JsonParser) parser = json_parser_new_immutable();
  if (!json_parser_load_from_data(parser, text, static_cast<gssize>(size), nullptr)) return request;
  JsonNode *root = json_parser_get_root(parser);
  if (root == nullptr || !JSON_NODE_HOLDS_OBJECT(root)) return request;
  JsonObject *object = json_node_get_object(root);
  JsonNode *op = json_object_get_member(object, "op");
  if (op == nullptr || json_node_get_value_type(op) != G_TYPE_STRING) return request;
  // Copied into the request, because the parser that owns the string is freed on return.
  request.name = json_node_get_string(op);
  if (request.name == "subscribe") {
    JsonArray *list = member_array(object, "subscriptions");
    if (list == nullptr) return request;
    for (guint i = 0; i < json_array_get_length(list); ++i) {
      JsonNode *item = json_array_get_element(list, i);
      FoxgloveSubscription s;
      if (!JSON_NODE_HOLDS_OBJECT(item) ||
          !member_u32(json_node_get_object(item), "id", s.id) ||
          !member_u32(json_node_get_object(item), "channelId", s.channel)) {
        return request;
      }
      request.subscribe.push_back(s);
    }
    request.op = FoxgloveOp::subscribe;
  } else if (request.name == "unsubscribe") {
    JsonArray *list = member_array(object, "subscriptionIds");
    if (list == nullptr) return request;
    for (guint i = 0; i < json_array_get_length(list); ++i) {
      JsonNode *item = json_array_get_element(list, i);
      if (!JSON_NODE_HOLDS_VALUE(item) || json_node_get_value_type(item) != G_TYPE_INT64 ||
          json_node_get_int(item) < 0 || json_node_get_int(item) > G_MAXUINT32) {
        return request;
      }
      request.unsubscribe.push_back(static_cast<uint32_t>(json_node_get_int(item)));
    }
    request.op = FoxgloveOp::unsubscribe;
  } else {
    // Not an error of form: the name is kept so that handle can quote it in its answer.
    request.op = FoxgloveOp::unknown;
  }
  return request;
}

namespace {

// One connected client. Its address is the user data of both signal handlers, so it must not move
// while they are connected. The two maps mirror each other and change together; a client has at
// most one subscription for a channel.
struct Client {
  FoxgloveServer *server = nullptr;
  uint32_t id = 0;
  SoupWebsocketConnection *connection = nullptr;
  GSocket *socket = nullptr;
  std::map<uint32_t, uint32_t> by_channel;       // channel -> subscription
  std::map<uint32_t, uint32_t> by_subscription;  // subscription -> channel
  uint64_t sent = 0;
  uint64_t dropped = 0;
  // Since when every message offered was dropped (0: it took one since the
  // last look), and the counts at that look.
  int64_t stalled_since_ns = 0;
  uint64_t sent_seen = 0;
  uint64_t dropped_seen = 0;
  gulong on_message = 0;
  gulong on_closed = 0;
};

bool socket_full(const Client &client) { return web_socket_full(client.socket); }

// A connection that is closing stays in clients_ until its "closed" signal arrives, so the senders
// of frames and advertisements ask this first.
bool open(const Client &client) {
  return soup_websocket_connection_get_state(client.connection) == SOUP_WEBSOCKET_STATE_OPEN;
}

void send_status(const Client &client, StatusLevel level, const std::string &message) {
  JsonWriter json;
  json.begin_object()
      .string("op", "status")
      .integer("level", static_cast<int>(level))
      .string("message", message)
      .end_object();
  soup_websocket_connection_send_text(client.connection, json.str().c_str());
}

}  // namespace

// Owns the libsoup server, the channels and the clients. The object must stay at one address once
// started, since its pointer is given to libsoup and to the timer.
class FoxgloveServer {
 public:
  explicit FoxgloveServer(const FoxgloveOptions &options) : options_(options) {}
  ~FoxgloveServer();

  bool start(std::string &url, std::string &error);
  std::vector<uint32_t> advertise(const std::vector<FoxgloveChannelSpec> &channels);
  bool wanted(uint32_t channel) const;
  void publish(uint32_t channel, uint64_t time_ns, const uint8_t *payload, size_t size);
  FoxgloveFigures figures() const;

 private:
  static void on_request(SoupServer *, SoupServerMessage *msg, const char *, GHashTable *,
                         gpointer);
  static void on_websocket(SoupServer *, SoupServerMessage *msg, const char *,
                           SoupWebsocketConnection *connection, gpointer data);
  static void on_client_message(SoupWebsocketConnection *, gint type, GBytes *message,
                                gpointer data);
  static void on_client_closed(SoupWebsocketConnection *, gpointer data);
  static gboolean on_check(gpointer data);

  void handle(Client &client, const FoxgloveRequest &request);
  std::string advertise_json(const std::map<uint32_t, FoxgloveChannelSpec> &channels) const;
  void drop_client(Client *client);

  FoxgloveOptions options_;
  SoupServer *server_ = nullptr;
  std::unique_ptr<PageGuard> guard_;
  // Channels are only added, so an id once given out stays valid for the life of the server.
  std::map<uint32_t, FoxgloveChannelSpec> channels_;
  // Must equal the number of clients that have the channel in by_channel. handle and drop_client
  // keep it so; a count too low would make publish skip clients that are subscribed.
  std::map<uint32_t, size_t> subscribers_;  // channel -> clients subscribed
  uint32_t next_channel_ = 1;
  uint32_t next_client_ = 1;
  // A list, because its elements keep their address as others come and go.
  std::list<Client> clients_;
  // The counts of clients that have left, so that the totals in figures do not fall when one goes.
  uint64_t gone_sent_ = 0;
  uint64_t gone_dropped_ = 0;
  uint64_t closed_slow_ = 0;
  std::vector<uint8_t> frame_;  // the message frame being sent, reused
  guint check_timer_ = 0;
  std::string session_;
};

// Also runs after a start that failed, so it allows for a missing timer or server. The timer goes
// first, so that on_check cannot run on a deleted object.
FoxgloveServer::~FoxgloveServer() {
  if (check_timer_ != 0) g_source_remove(check_timer_);
  while (!clients_.empty()) {
    Client &client = clients_.front();
    // Disconnected before the close, or on_client_closed could drop the client while this loop
    // still uses it.
    g_signal_handler_disconnect(client.connection, client.on_closed);
    client.on_closed = 0;
    if (open(client)) {
      soup_websocket_connection_close(client.connection, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
    }
    drop_client(&client);
  }
  if (server_ != nullptr) {
    soup_server_disconnect(server_);
    // The guard was started on server_, so it goes before the reference to the server is given up.
    guard_.reset();
    g_object_unref(server_);
  }
}

// On false, error holds the reason and the object is only fit to be destroyed. The timer is
// started last, when nothing can fail any more.
bool FoxgloveServer::start(std::string &url, std::string &error) {
  std::string address;
  int port = 0;
  std::string reason;
  if (!web_listen_address(options_.listen, address, port, reason)) {
    error = "cannot serve Foxglove on " + options_.listen + ": " + reason;
    return false;
  }
  server_ = soup_server_new("server-header", "brenmar-recv", nullptr);
  // A null path means "/", the same place as the WebSocket handler below, so both see the same
  // requests.
  soup_server_add_handler(server_, nullptr, on_request, this, nullptr);
  const char *protocols[] = {kSubprotocol, nullptr};
  soup_server_add_websocket_handler(server_, kPath, nullptr, const_cast<char **>(protocols),
                                    on_websocket, this, nullptr);
  guard_ = PageGuard::start(server_, address, port, kPath, reason);
  if (!guard_) {
    error = "cannot serve Foxglove on " + address + ":" + std::to_string(port) + ": " + reason;
    return false;
  }
  for (const std::string &origin : options_.origins) guard_->allow_origin(origin);
  // The port comes from the guard, not from the one asked for.
  url = "ws://" + address + ":" + std::to_string(guard_->port()) + "/";
  session_ = std::to_string(clock_ns(CLOCK_REALTIME));
  check_timer_ = g_timeout_add(kCheckMs, on_check, this);
  return true;
}

namespace {

// SOUP_MEMORY_STATIC means that the text is not copied: pass only string literals or other text
// that lives as long as the program.
void refuse(SoupServerMessage *msg, guint status, const char *text) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_STATIC, text,
                                   strlen(text));
}

}  // namespace

// Before the handshake (libsoup's WebSocket handler comes after this one and
// answers a GET that is no handshake with 400): only a client that speaks the
// protocol gets in; libsoup would let one in that offers no subprotocol.
void FoxgloveServer::on_request(SoupServer *, SoupServerMessage *msg, const char *, GHashTable *,
                                gpointer) {
  // Comparing pointers is enough, because libsoup interns method names.
  if (soup_server_message_get_method(msg) != SOUP_METHOD_GET) {
    return refuse(msg, SOUP_STATUS_METHOD_NOT_ALLOWED,
                  "GET only: this port speaks the Foxglove WebSocket protocol\n");
  }
  SoupMessageHeaders *headers = soup_server_message_get_request_headers(msg);
  // Returning without a status leaves the request to the WebSocket handler.
  if (!soup_message_headers_header_contains(headers, "Sec-WebSocket-Protocol", kSubprotocol)) {
    return refuse(msg, SOUP_STATUS_BAD_REQUEST,
                  "this port speaks the Foxglove WebSocket protocol: connect with the "
                  "subprotocol foxglove.websocket.v1\n");
  }
}

// Serves both cases: every channel for a client that connects, only the new ones for clients
// already there.
std::string FoxgloveServer::advertise_json(
    const std::map<uint32_t, FoxgloveChannelSpec> &channels) const {
  JsonWriter json;
  json.begin_object().string("op", "advertise").key("channels").begin_array();
  for (const auto &[id, c] : channels) {
    json.begin_object()
        .integer("id", id)
        .string("topic", c.topic)
        .string("encoding", c.encoding)
        .string("schemaName", c.schema_name)
        .string("schema", c.schema)
        .string("schemaEncoding", c.schema_encoding)
        .end_object();
  }
  json.end_array().end_object();
  return json.take();
}

void FoxgloveServer::on_websocket(SoupServer *, SoupServerMessage *msg, const char *,
                                  SoupWebsocketConnection *connection, gpointer data) {
  FoxgloveServer &self = *static_cast<FoxgloveServer *>(data);
  // Checked before a Client is made, so a refused connection leaves nothing behind to clean up.
  if (self.clients_.size() >= kMaxClients) {
    self.guard_->refuse_websocket(msg, connection, kCloseTryAgainLater, "too many clients");
    return;
  }
  Client &client = self.clients_.emplace_back();
  client.server = &self;
  client.id = self.next_client_++;
  // A reference of our own keeps the connection alive until drop_client hands it to
  // web_release_client.
  client.connection = SOUP_WEBSOCKET_CONNECTION(g_object_ref(connection));
  GSocket *socket = self.guard_->websocket_opened(msg, connection, kMaxClientMessageBytes);
  client.socket = socket != nullptr ? G_SOCKET(g_object_ref(socket)) : nullptr;
  client.on_message =
      g_signal_connect(connection, "message", G_CALLBACK(on_client_message), &client);
  client.on_closed = g_signal_connect(connection, "closed", G_CALLBACK(on_client_closed), &client);
  // The protocol wants serverInfo as the first message, ahead of any advertise. The empty
  // capabilities say that no optional feature is on offer, and sessionId is the same for every
  // client of this run.
  JsonWriter info;
  info.begin_object()
      .string("op", "serverInfo")
      .string("name", "brenmar-recv")
      .key("capabilities")
      .begin_array()
      .end_array()
      .key("supportedEncodings")
      .begin_array()
      .end_array()
      .key("metadata")
      .begin_object()
      .end_object()
      .string("sessionId", self.session_)
      .end_object();
  soup_websocket_connection_send_text(connection, info.str().c_str());
  if (!self.channels_.empty()) {
    soup_websocket_connection_send_text(connection, self.advertise_json(self.channels_).c_str());
  }
}

// Binary messages are how a client would publish data. One is answered with an error status, and
// the connection stays open.
void FoxgloveServer::on_client_message(SoupWebsocketConnection *, gint type, GBytes *message,
                                       gpointer data) {
  Client &client = *static_cast<Client *>(data);
  if (type != SOUP_WEBSOCKET_DATA_TEXT) {
    send_status(client, StatusLevel::error, "this server takes no client messages");
    return;
  }
  gsize size = 0;
  const auto *text = static_cast<const char *>(g_bytes_get_data(message, &size));
  // An empty message can come with a null pointer; the empty string put in its place parses as
  // malformed.
  client.server->handle(client, foxglove_parse_request(text != nullptr ? text : "", size));
}

// Entries of a list are judged one by one, so some can take effect while others are answered with
// a status. With channels 5 and 6 advertised, a request for id 1 on channel 5 and id 1 on channel
// 6 keeps the first and reports subscription 1 as taken.
void FoxgloveServer::handle(Client &client, const FoxgloveRequest &request) {
  switch (request.op) {
    case FoxgloveOp::malformed:
      send_status(client, StatusLevel::error, "malformed message");
      return;
    case FoxgloveOp::unknown:
      send_status(client, StatusLevel::error, "unsupported op: " + request.name.substr(0, 64));
      return;
    case FoxgloveOp::subscribe:
      for (const FoxgloveSubscription &s : request.subscribe) {
        if (channels_.count(s.channel) == 0) {
          send_status(client, StatusLevel::warning,
                      "no channel " + std::to_string(s.channel) + " to subscribe to");
        } else if (client.by_subscription.count(s.id) != 0) {
          send_status(client, StatusLevel::error,
                      "subscription " + std::to_string(s.id) + " is taken");
        } else if (client.by_channel.count(s.channel) != 0) {
          send_status(client, StatusLevel::warning,
                      "channel " + std::to_string(s.channel) + " is subscribed already");
        } else {
          // Both maps and the count change together, and drop_client relies on it when it undoes
          // them.
          client.by_channel[s.channel] = s.id;
          client.by_subscription[s.id] = s.channel;
          ++subscribers_[s.channel];
        }
      }
      return;
    case FoxgloveOp::unsubscribe:
      for (const uint32_t id : request.unsubscribe) {
        const auto it = client.by_subscription.find(id);
        if (it == client.by_subscription.end()) {
          send_status(client, StatusLevel::warning, "no subscription " + std::to_string(id));
          continue;
        }
        // The channel is read through the iterator, so the entry in by_subscription is erased
        // last. A count that falls to 0 stays in the map, which wanted allows for.
        --subscribers_[it->second];
        client.by_channel.erase(it->second);
        client.by_subscription.erase(it);
      }
      return;
  }
}

void FoxgloveServer::on_client_closed(SoupWebsocketConnection *, gpointer data) {
  Client &client = *static_cast<Client *>(data);
  client.server->drop_client(&client);
}

// The one way out of clients_. The pointer is dangling once this returns, so callers must not
// touch the client afterwards.
void FoxgloveServer::drop_client(Client *client) {
  for (const auto &[channel, id] : client->by_channel) --subscribers_[channel];
  gone_sent_ += client->sent;
  gone_dropped_ += client->dropped;
  web_release_client(client->connection, client->socket, client->on_message, client->on_closed);
  // Matched by address, as the caller's pointer is the element itself.
  clients_.remove_if([client](const Client &c) { return &c == client; });
}

// A client that took none of the messages offered to it for kStallNs has
// stopped reading: it is closed, so that it holds no slot and no socket
// buffer for nothing. One that reads slower than the stream takes some of
// them and stays, its share dropped and counted.
gboolean FoxgloveServer::on_check(gpointer data) {
  FoxgloveServer &self = *static_cast<FoxgloveServer *>(data);
  const int64_t now = clock_ns(CLOCK_MONOTONIC);
  // Collected first and dropped after the loop, since drop_client erases from the list being
  // walked.
  std::vector<Client *> stalled;
  for (Client &client : self.clients_) {
    // Compares the counts with those of the last look, then stores the new ones. If every look
    // finds only drops, the first starts the clock and one at least 5 s later closes the client:
    // with looks 250 ms apart, about the twentieth after it.
    const bool took = client.sent != client.sent_seen;
    const bool offered = took || client.dropped != client.dropped_seen;
    client.sent_seen = client.sent;
    client.dropped_seen = client.dropped;
    // One frame taken is enough to start afresh. A connection already closing is left to its
    // "closed" signal.
    if (took || !open(client)) {
      client.stalled_since_ns = 0;
    } else if (offered && client.stalled_since_ns == 0) {
      client.stalled_since_ns = now;
    } else if (offered && now - client.stalled_since_ns >= kStallNs) {
      stalled.push_back(&client);
    }
  }
  for (Client *client : stalled) {
    ++self.closed_slow_;
    soup_websocket_connection_close(client->connection, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION,
                                    "too slow: took nothing for 5 s");
    // Its close frame cannot get through a full connection: the socket goes now.
    if (client->socket != nullptr) g_socket_shutdown(client->socket, TRUE, TRUE, nullptr);
    // Dropped here rather than on "closed", so that its slot is free at once.
    self.drop_client(client);
  }
  // Keeps the timer running, and check_timer_ valid for the destructor.
  return G_SOURCE_CONTINUE;
}

// The first call with two specs returns 1 and 2. The channels are stored as well as sent, so a
// client that connects later gets them from on_websocket.
std::vector<uint32_t> FoxgloveServer::advertise(const std::vector<FoxgloveChannelSpec> &channels) {
  std::vector<uint32_t> ids;
  std::map<uint32_t, FoxgloveChannelSpec> added;
  for (const FoxgloveChannelSpec &channel : channels) {
    ids.push_back(next_channel_++);
    channels_[ids.back()] = channel;
    added[ids.back()] = channel;
  }
  const std::string json = advertise_json(added);
  for (Client &client : clients_) {
    if (open(client)) soup_websocket_connection_send_text(client.connection, json.c_str());
  }
  return ids;
}

// Looks up the kept count instead of walking the clients, so it is cheap to ask before each
// message. A channel that was never subscribed to has no entry at all.
bool FoxgloveServer::wanted(uint32_t channel) const {
  const auto it = subscribers_.find(channel);
  return it != subscribers_.end() && it->second > 0;
}

// Builds the frame once and sends it to each subscriber in turn. A 100-byte payload makes a
// 113-byte frame.
void FoxgloveServer::publish(uint32_t channel, uint64_t time_ns, const uint8_t *payload,
                             size_t size) {
  if (!wanted(channel)) return;
  // One buffer for every frame: libsoup copies what it queues.
  frame_.resize(kFoxgloveFrameHeader);
  // The payload must follow the space left for the header; resize above cut off the previous
  // message but kept the memory.
  frame_.insert(frame_.end(), payload, payload + size);
  for (Client &client : clients_) {
    const auto it = client.by_channel.find(channel);
    // A client that is closing counts the frame neither as sent nor as dropped, so it does not
    // look stalled.
    if (it == client.by_channel.end() || !open(client)) continue;
    // Asked for each client, so one full connection does not hold back the others.
    if (socket_full(client)) {
      ++client.dropped;
      continue;
    }
    // Only the header is rewritten, because each client chose its own subscription id for the
    // channel.
    foxglove_frame_header(frame_.data(), it->second, time_ns);
    soup_websocket_connection_send_binary(client.connection, frame_.data(), frame_.size());
    // Counts frames handed to libsoup, not frames known to have arrived.
    ++client.sent;
  }
}

// Totals are those of clients gone plus those connected: 100 sent by the gone and 30 and 20 by two
// still here give 150.
FoxgloveFigures FoxgloveServer::figures() const {
  FoxgloveFigures f;
  f.channels = channels_.size();
  f.frames_sent = gone_sent_;
  f.frames_dropped = gone_dropped_;
  f.clients_closed_slow = closed_slow_;
  for (const Client &client : clients_) {
    f.clients.push_back({client.id, client.by_channel.size(), client.sent, client.dropped});
    f.frames_sent += client.sent;
    f.frames_dropped += client.dropped;
  }
  return f;
}

// Defined here because delete needs the complete class, which the header only declares.
void FoxgloveServerDeleter::operator()(FoxgloveServer *server) const { delete server; }

FoxgloveServerPtr foxglove_start(const FoxgloveOptions &options, std::string &url,
                                 std::string &error) {
  FoxgloveServerPtr server(new FoxgloveServer(options));
  // On failure the pointer's deleter cleans up whatever start had set up.
  if (!server->start(url, error)) return nullptr;
  return server;
}

std::vector<uint32_t> foxglove_advertise(FoxgloveServer &server,
                                         const std::vector<FoxgloveChannelSpec> &channels) {
  return server.advertise(channels);
}

bool foxglove_wanted(const FoxgloveServer &server, uint32_t channel) {
  return server.wanted(channel);
}

void foxglove_publish(FoxgloveServer &server, uint32_t channel, uint64_t time_ns,
                      const uint8_t *payload, size_t size) {
  server.publish(channel, time_ns, payload, size);
}

FoxgloveFigures foxglove_figures(const FoxgloveServer &server) { return server.figures(); }
