/*
 * Runs a small libsoup web server that shows live sensor records in a browser. recv_web_take puts
 * records into a frame builder; a 50 ms timer empties it into one numbered binary frame, offered
 * to each open WebSocket, and a 250 ms timer sends a JSON status. Plain requests go through
 * handle, which serves the page's files, answers with JSON built on the spot, or pauses the
 * request until a camera relay has its reply. Callbacks that can outlive the server test a shared
 * flag before they touch it. State is shared without locks, so every call belongs on the main
 * loop's thread.
 */
#include "tools/recv/web/server.h"
#include "common/clock.h"
#include "common/json.h"

#include <arpa/inet.h>

#include <cinttypes>
#include <ctime>
#include <list>
#include <map>

#include <libsoup/soup.h>

extern "C" {
#include "recv_web_resources.h"  // generated: the page's files
}
#include "control/control_settings.h"
#include "tools/recv/web/camera_logs_card.h"
#include "tools/recv/web/downloads.h"
#include "tools/recv/web/frames.h"
#include "tools/recv/web/guard.h"
#include "tools/recv/web/relay.h"

namespace {

// Both periods also go out in config_json, so the page learns them from there: 50 ms makes at most
// 20 frames a second, 250 ms four statuses.
constexpr guint kFrameMs = 50;
constexpr guint kStatusMs = 250;
constexpr const char *kResourcePrefix = "/org/brenmar/recv/";
constexpr size_t kMaxClients = 32;
constexpr gushort kCloseTryAgainLater = 1013;

// One fixed file of the page: path is compared whole with the request's path, resource is the name
// below kResourcePrefix.
struct Asset {
  const char *path;
  const char *resource;
  const char *type;
};
// A file must be listed here as well as built into the resources, or handle answers 404. The page
// itself is listed only as "/", so a request for "/index.html" is not found.
constexpr Asset kAssets[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/page.js", "page.js", "text/javascript; charset=utf-8"},
    {"/page.css", "page.css", "text/css; charset=utf-8"},
    {"/uplot.js", "uplot.js", "text/javascript; charset=utf-8"},
    {"/uplot.css", "uplot.css", "text/css; charset=utf-8"},
};

// Nanoseconds as microseconds, for a wait that may not be there.
std::optional<double> micros(std::optional<int64_t> ns) {
  // An absent wait stays absent instead of turning into 0, which would read as a real and perfect
  // figure; 1500 ns becomes 1.5.
  if (!ns) return std::nullopt;
  return static_cast<double>(*ns) / 1e3;
}

// Looks up "index.html" as "/org/brenmar/recv/index.html". The caller owns the returned reference
// and must expect nullptr, which is how start notices a page built without its files.
GBytes *resource(const char *name) {
  g_autofree char *path = g_strconcat(kResourcePrefix, name, nullptr);
  return g_resource_lookup_data(recv_web_get_resource(), path, G_RESOURCE_LOOKUP_FLAGS_NONE,
                                nullptr);
}

// Shared end of the replies built from a string. The body is copied (SOUP_MEMORY_COPY), so callers
// may pass a temporary that dies before libsoup has written it out.
void reply(SoupServerMessage *msg, unsigned status, const char *type, const std::string &body) {
  SoupMessageHeaders *headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, type, SOUP_MEMORY_COPY, body.data(), body.size());
}

void reply_json(SoupServerMessage *msg, unsigned status, const std::string &json) {
  reply(msg, status, "application/json", json);
}

void reply_text(SoupServerMessage *msg, unsigned status, const std::string &text) {
  reply(msg, status, "text/plain; charset=utf-8", text + "\n");
}

// Decodes a URL-encoded body into a map; an empty body gives an empty map. A name holds one value,
// so a repeated field doesn't come through twice.
std::map<std::string, std::string> form_fields(SoupServerMessage *msg) {
  std::map<std::string, std::string> fields;
  g_autoptr(GBytes) body = soup_message_body_flatten(soup_server_message_get_request_body(msg));
  gsize size = 0;
  const auto *data = static_cast<const char *>(g_bytes_get_data(body, &size));
  if (data == nullptr || size == 0) return fields;
  // soup_form_decode needs a terminated string, which the raw body bytes are not.
  const std::string text(data, size);
  GHashTable *table = soup_form_decode(text.c_str());
  GHashTableIter iter;
  gpointer key = nullptr;
  gpointer value = nullptr;
  g_hash_table_iter_init(&iter, table);
  while (g_hash_table_iter_next(&iter, &key, &value)) {
    // Copies key and value, since the table's own strings go with the unref below.
    fields[static_cast<const char *>(key)] = static_cast<const char *>(value);
  }
  g_hash_table_unref(table);
  return fields;
}

// A page's request held while the camera answers; the page may go away meanwhile.
struct Waiting {
  // Carries a reference of its own, so the message outlives a page that disconnects; the camera's
  // reply callback gives it back.
  SoupServerMessage *msg = nullptr;
  // The "disconnected" handler gets a bare pointer to this struct, so it must be disconnected
  // before the last shared_ptr to the struct goes.
  gulong on_gone = 0;
  bool gone = false;
};

// One connected page. Its signal handlers hold the address of this struct, so it must not move
// while they are connected; that is why clients_ is a std::list and not a vector.
struct Client {
  RecvWeb *web = nullptr;
  uint32_t id = 0;
  SoupWebsocketConnection *connection = nullptr;
  // A reference of its own, or nullptr when the guard had no socket to give.
  GSocket *socket = nullptr;
  // Decides frame by frame whether this page gets the next one, from its acknowledgements and
  // whether its socket is full.
  FrameFlow flow;
  gulong on_message = 0;
  gulong on_closed = 0;
};

// Whether the page's connection takes no more now (guard.h).
bool socket_full(const Client &client) { return web_socket_full(client.socket); }

}  // namespace

// Owns the server, its timers, the relays and the connected pages. After construction start must
// succeed before anything is served; the destructor also copes with a start that failed halfway,
// so it checks what exists.
class RecvWeb {
 public:
  RecvWeb(const WebOptions &options, WebHooks hooks) : options_(options), hooks_(std::move(hooks)) {
    // Reserved once, so that filling it up to this size for a frame needs no new allocation.
    arrivals_.reserve(kSensorCount * kFrameSamplesMax);
  }
  ~RecvWeb();

  bool start(std::string &url, std::string &error);
  // Only adds to the builder; sending is left to on_frame, so a burst of records costs no socket
  // work here.
  void take(const TimedRecord &record) { builder_.add(record); }
  size_t pages() const { return clients_.size(); }

 private:
  static void on_request(SoupServer *, SoupServerMessage *msg, const char *path, GHashTable *,
                         gpointer data);
  static void on_websocket(SoupServer *, SoupServerMessage *msg, const char *,
                           SoupWebsocketConnection *connection, gpointer data);
  static void on_client_message(SoupWebsocketConnection *, gint type, GBytes *message,
                                gpointer data);
  static void on_client_closed(SoupWebsocketConnection *, gpointer data);
  static gboolean on_frame(gpointer data);
  static gboolean on_status(gpointer data);

  void handle(SoupServerMessage *msg, const std::string &path);
  void relay(SoupServerMessage *msg);
  void logs_list(SoupServerMessage *msg);
  void camera_status(SoupServerMessage *msg);
  void relay_get(SoupServerMessage *msg, CameraRelay &relay, const std::string &query,
                 const char *what);
  void logs_fetch(SoupServerMessage *msg, bool post);
  void record_request(SoupServerMessage *msg);
  void download(SoupServerMessage *msg, const std::string &name);
  void watch_camera();
  std::string config_json() const;
  std::string status_json() const;
  std::string latency_json() const;
  std::string pages_json() const;
  std::string stats_json() const;
  static std::string record_json(const RecordState &state);
  void drop_client(Client *client);

  WebOptions options_;
  WebHooks hooks_;
  SoupServer *server_ = nullptr;
  std::unique_ptr<PageGuard> guard_;  // its connections, Host and Origin
  // Stays null without a camera URL, and handle then answers 404 before relay can use it.
  std::unique_ptr<CameraRelay> relay_;
  std::unique_ptr<CameraRelay> logs_relay_;  // the camera's logs.cgi, beside control.cgi
  // Empty when no such address could be derived from the camera URL; logs_relay_ is then null too.
  // The same holds for status_url_ and status_relay_.
  std::string logs_url_;
  std::unique_ptr<CameraRelay> status_relay_;  // the camera's status.cgi, read-only
  std::string status_url_;
  // The last log fetch the page asked for: running, or how it ended.
  std::string fetch_uuid_;
  // Set when a fetch is handed to the hook and cleared by its done callback; while it is set a
  // second POST is refused.
  bool fetch_running_ = false;
  // The finished answer for later GETs. It belongs to fetch_uuid_ only while fetch_running_ is
  // false, since a new fetch leaves the old text here until it ends.
  std::string fetch_json_;
  std::string camera_address_;   // the --camera host's IPv4 address, or ""
  std::string receiver_address_;  // the address the camera should send to, or ""
  CameraWatch watch_;
  RecordingList recordings_;
  // Cleared as the server goes, for the replies of the camera that come later.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  FrameBuilder builder_;
  std::vector<int64_t> arrivals_;  // of the samples in the frame going out
  LatencyHistogram latency_;       // their waits until their frame left
  // Number of the last frame built, also counted when no page was there to get it; pages send it
  // back in their "ack".
  uint32_t sequence_ = 0;
  // Counts up for each accepted page and isn't handed back on disconnect, so a page that
  // reconnects shows up under a new id.
  uint32_t next_client_ = 1;
  std::list<Client> clients_;
  guint frame_timer_ = 0;
  guint status_timer_ = 0;
};

bool web_listen_address(const std::string &text, std::string &address, int &port,
                        std::string &reason) {
  const size_t colon = text.rfind(':');
  const std::string host = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
  const std::string port_text = colon == std::string::npos ? text : text.substr(colon + 1);
  guint64 value = 0;
  // Unlike atoi this refuses signs, spaces, trailing characters and values over 65535, so "80a" is
  // an error and not port 80.
  if (!g_ascii_string_to_unsigned(port_text.c_str(), 10, 0, 65535, &value, nullptr)) {
    reason = "'" + port_text + "' is no port (0..65535)";
    return false;
  }
  in_addr parsed{};
  if (inet_pton(AF_INET, host.c_str(), &parsed) != 1) {
    reason = "'" + host + "' is no IPv4 address";
    return false;
  }
  address = host;
  port = static_cast<int>(value);
  return true;
}

RecvWeb::~RecvWeb() {
  *alive_ = false;
  // The ids are still 0 if start failed before it set the timers, and 0 is no valid id for
  // g_source_remove. Both timers hold this object's bare pointer, so they have to go before it
  // does.
  if (frame_timer_ != 0) g_source_remove(frame_timer_);
  if (status_timer_ != 0) g_source_remove(status_timer_);
  while (!clients_.empty()) {
    Client &client = clients_.front();
    // Without this, closing could call on_client_closed, which would erase the client that this
    // loop still uses and drops itself below.
    g_signal_handler_disconnect(client.connection, client.on_closed);
    if (soup_websocket_connection_get_state(client.connection) == SOUP_WEBSOCKET_STATE_OPEN) {
      soup_websocket_connection_close(client.connection, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
    }
    drop_client(&client);
  }
  if (server_ != nullptr) {
    soup_server_disconnect(server_);
    // The guard was started on this server, so it goes while the server still exists and before
    // the last reference is dropped.
    guard_.reset();
    g_object_unref(server_);
  }
}

// Checks the page's files and the camera URL before it opens a port, so a bad setup fails with
// nothing listening. On false, error says why, url is untouched, and the destructor clears up what
// was already made.
bool RecvWeb::start(std::string &url, std::string &error) {
  // The lookup yields nullptr for a file that was left out of the build; failing here tells the
  // user at once, where the page would otherwise load without its plots.
  for (const char *needed : {"index.html", "uplot.js", "uplot.css"}) {
    g_autoptr(GBytes) bytes = resource(needed);
    if (bytes == nullptr) {
      error = std::string("the page was built without ") + needed +
              " (web/node_modules is missing: run scripts/install-deps, then "
              "meson setup --reconfigure BUILD and rebuild)";
      return false;
    }
  }
  if (!options_.camera_url.empty()) {
    std::string reason;
    if (!relay_url_valid(options_.camera_url, reason)) {
      error = "--camera " + options_.camera_url + ": " + reason;
      return false;
    }
    relay_ = std::make_unique<CameraRelay>(options_.camera_url);
    camera_address_ = camera_address_of(options_.camera_url);
    logs_url_ = logs_url_for(options_.camera_url);
    // The log list gets a relay of its own with its own reply limit, and its own busy state, so a
    // slow list doesn't block the controls.
    if (!logs_url_.empty()) logs_relay_ = std::make_unique<CameraRelay>(logs_url_, kLogsListMax);
    status_url_ = status_url_for(options_.camera_url);
    if (!status_url_.empty()) status_relay_ = std::make_unique<CameraRelay>(status_url_);
  }
  receiver_address_ = receiver_address_for(options_.datagram_listen, camera_address_);
  const size_t port_at = options_.datagram_listen.rfind(':');
  const int datagram_port =
      port_at == std::string::npos ? 0 : std::atoi(options_.datagram_listen.c_str() + port_at + 1);
  watch_ = CameraWatch({receiver_address_, datagram_port});
  std::string address;
  int port = 0;
  std::string reason;
  if (!web_listen_address(options_.listen, address, port, reason)) {
    error = "cannot serve the page on " + options_.listen + ": " + reason;
    return false;
  }
  server_ = soup_server_new("server-header", "brenmar-recv", nullptr);
  // A null path makes this the default handler for every path, and handle does the routing itself.
  // The handlers are in place before PageGuard::start is given the address and port.
  soup_server_add_handler(server_, nullptr, on_request, this, nullptr);
  soup_server_add_websocket_handler(server_, "/stream", nullptr, nullptr, on_websocket, this,
                                    nullptr);
  guard_ = PageGuard::start(server_, address, port, "/stream", reason);
  if (!guard_) {
    error = "cannot serve the page on " + address + ":" + std::to_string(port) + ": " + reason;
    return false;
  }
  // Asked of the guard because the port in the options may be 0; the URL must name the one really
  // bound.
  const guint16 bound_port = guard_->port();
  url = "http://" + address + ":" + std::to_string(bound_port) + "/";
  // Started last, because the callbacks use clients_, builder_ and watch_ as set up above.
  frame_timer_ = g_timeout_add(kFrameMs, on_frame, this);
  status_timer_ = g_timeout_add(kStatusMs, on_status, this);
  return true;
}

// libsoup takes a plain function, so the object comes back through the data pointer that start
// registered.
void RecvWeb::on_request(SoupServer *, SoupServerMessage *msg, const char *path, GHashTable *,
                         gpointer data) {
  static_cast<RecvWeb *>(data)->handle(msg, path);
}

// Picks the answer by exact path, apart from the "/recordings/" prefix, and ends in 404. For
// features that can be switched off, the 404 saying how to start them comes before the check of
// the method, so a page learns the real reason first.
void RecvWeb::handle(SoupServerMessage *msg, const std::string &path) {
  // Host and Origin were checked with the request's head (PageGuard).
  const char *method = soup_server_message_get_method(msg);
  // Comparing pointers works because libsoup interns method names, so equal names share one
  // address. HEAD takes the same way as GET.
  const bool get = method == SOUP_METHOD_GET || method == SOUP_METHOD_HEAD;
  const bool post = method == SOUP_METHOD_POST;
  if (path == "/stream") {
    if (!get) reply_text(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "GET only");
    // Otherwise the WebSocket handshake follows; a request without one gets 400 there.
    return;
  }
  for (const Asset &asset : kAssets) {
    if (path != asset.path) continue;
    if (!get) return reply_text(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "GET only");
    g_autoptr(GBytes) bytes = resource(asset.resource);
    if (bytes == nullptr) return reply_text(msg, SOUP_STATUS_NOT_FOUND, "Not found");
    gsize size = 0;
    const auto *body = static_cast<const char *>(g_bytes_get_data(bytes, &size));
    SoupMessageHeaders *out = soup_server_message_get_response_headers(msg);
    if (path == "/") {
      // Scripts and styles from the page's own origin only; no framing by other sites.
      soup_message_headers_replace(out, "Content-Security-Policy",
                                   "default-src 'self'; img-src 'self' data:; "
                                   "frame-ancestors 'none'");
    }
    // The string holds a copy of the bytes, since the reference in bytes ends with this scope.
    return reply(msg, SOUP_STATUS_OK, asset.type, std::string(body, size));
  }
  if (path == "/stats.json") {
    if (!get) return reply_text(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "GET only");
    return reply_json(msg, SOUP_STATUS_OK, stats_json());
  }
  // Without a metrics hook the path falls through to the final 404, as if it did not exist.
  if (path == "/metrics" && hooks_.metrics) {
    if (!get) return reply_text(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "GET only");
    return reply(msg, SOUP_STATUS_OK, "text/plain; version=0.0.4; charset=utf-8", hooks_.metrics());
  }
  if (path == "/config.json") {
    if (!get) return reply_text(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "GET only");
    return reply_json(msg, SOUP_STATUS_OK, config_json());
  }
  // The control.cgi parameters, for the page's forms.
  if (path == "/settings.json") {
    if (!get) return reply_text(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "GET only");
    return reply_json(msg, SOUP_STATUS_OK, control_parameters_json());
  }
  if (path == "/camera/control") {
    if (!relay_) return reply_text(msg, SOUP_STATUS_NOT_FOUND, "No camera: start with --camera URL");
    if (!post) return reply_text(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "POST only");
    return relay(msg);
  }
  if (path == "/camera/status") {
    if (!status_relay_) {
      return reply_text(msg, SOUP_STATUS_NOT_FOUND,
                        "No camera status: start with --camera http://HOST/.../control.cgi");
    }
    if (!get) return reply_text(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "GET only");
    return camera_status(msg);
  }
  if (path == "/camera/logs" || path == "/camera/logs/fetch") {
    if (!logs_relay_) {
      return reply_text(msg, SOUP_STATUS_NOT_FOUND,
                        "No camera logs: start with --camera http://HOST/.../control.cgi");
    }
    if (path == "/camera/logs/fetch") return logs_fetch(msg, post);
    if (!get) return reply_text(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "GET only");
    return logs_list(msg);
  }
  if (path.rfind("/recordings/", 0) == 0) {
    if (!get) return reply_text(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "GET only");
    // sizeof counts the terminating zero, so 13 - 1 = 12 characters are cut: "/recordings/run.csv"
    // leaves "run.csv".
    return download(msg, path.substr(sizeof "/recordings/" - 1));
  }
  if (path == "/record") {
    if (options_.record_dir.empty()) {
      return reply_text(msg, SOUP_STATUS_NOT_FOUND, "No recording: start with --record-dir DIR");
    }
    if (!post) return reply_text(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "POST only");
    return record_request(msg);
  }
  reply_text(msg, SOUP_STATUS_NOT_FOUND, "Not found");
}

namespace {

// The relay's answer to the page: what was forwarded, the camera's reply (cut
// past its limit), the result code's text, or why nothing was forwarded.
std::string relay_json(const std::string &forwarded, const RelayReply &answer) {
  JsonWriter json;
  json.begin_object()
      .string_or_null("forwarded", forwarded)
      .integer("status", answer.status)
      .string("body", answer.body)
      .boolean("cut", answer.cut)
      .string_or_null("text", relay_result_text(answer.body))
      .string_or_null("error", answer.error)
      .end_object();
  return json.take();
}

}  // namespace

// Forwards the page's form to the camera and answers when the camera has. Bad forms (400) and a
// busy relay (409) are answered at once; only a request that is really sent gets paused, as each
// pause needs its unpause in the callback.
void RecvWeb::relay(SoupServerMessage *msg) {
  g_autoptr(GBytes) request = soup_message_body_flatten(soup_server_message_get_request_body(msg));
  gsize size = 0;
  // May be nullptr for an empty body, which a std::string must not be built from; hence the ""
  // below.
  const auto *data = static_cast<const char *>(g_bytes_get_data(request, &size));
  std::string form;
  RelayReply refusal;
  if (!relay_form(std::string(data != nullptr ? data : "", size), form, refusal.error)) {
    return reply_json(msg, SOUP_STATUS_BAD_REQUEST, relay_json("", refusal));
  }
  if (relay_->busy()) {
    refusal.error = "busy: the camera has not answered the previous request yet";
    return reply_json(msg, SOUP_STATUS_CONFLICT, relay_json("", refusal));
  }
  // The page's request waits, the main loop does not.
  soup_server_message_pause(msg);
  auto waiting = std::make_shared<Waiting>();
  // The reference keeps the message valid until the callback, even if the page disconnects and
  // libsoup lets go of its own.
  waiting->msg = SOUP_SERVER_MESSAGE(g_object_ref(msg));
  waiting->on_gone = g_signal_connect_swapped(msg, "disconnected", G_CALLBACK(+[](gpointer data) {
    static_cast<Waiting *>(data)->gone = true;
  }), waiting.get());
  // Brings the watch up to date first, so that streaming below tells how things stood just before
  // the command and not at the last status tick.
  watch_camera();
  const int64_t sent_ns = clock_ns(CLOCK_MONOTONIC);
  // The callback runs later, so all it needs is captured by value now: the decoded fields, the
  // send time and whether the camera was streaming. The copy of alive_ lets it find out whether
  // this still exists.
  relay_->send(form, [this, alive = alive_, waiting, form, fields = form_fields(msg), sent_ns,
                      streaming = watch_.streaming(sent_ns)](const RelayReply &answer) {
    // alive has to be tested first, as watch_ belongs to an object that may be gone. Only a
    // command the camera answered with 200 is noted.
    if (*alive && answer.status == SOUP_STATUS_OK) watch_.command(sent_ns, streaming, fields);
    SoupServerMessage *waiting_msg = waiting->msg;
    g_signal_handler_disconnect(waiting_msg, waiting->on_gone);
    if (!waiting->gone) {
      // The page gets 200 whenever the camera answered, even with an error of its own, whose code
      // then stands in the JSON's "status". A status of 0 means no answer came, which becomes 502.
      reply_json(waiting_msg, answer.status != 0 ? SOUP_STATUS_OK : SOUP_STATUS_BAD_GATEWAY,
                 relay_json(form, answer));
      soup_server_message_unpause(waiting_msg);
    }
    // Returns the reference taken above, on every path, also when the page has gone and nothing
    // was sent.
    g_object_unref(waiting_msg);
  });
}

// handle has already ruled out a null logs_relay_, so it may be dereferenced here; camera_status
// relies on the same check for its relay.
void RecvWeb::logs_list(SoupServerMessage *msg) { relay_get(msg, *logs_relay_, "cmd=list", "list"); }

// What the camera holds (its status.cgi), relayed as the list is: the body
// as it came, at most the relay's reply limit.
void RecvWeb::camera_status(SoupServerMessage *msg) {
  relay_get(msg, *status_relay_, "", "status");
}

// GETs query from the camera through relay and answers msg with what came
// back once it has; while an earlier one is on its way, 409 at once.
void RecvWeb::relay_get(SoupServerMessage *msg, CameraRelay &relay, const std::string &query,
                        const char *what) {
  // Each relay carries one request at a time, so a second page asking meanwhile is told to try
  // again instead of being queued.
  if (relay.busy()) {
    RelayReply refusal;
    refusal.error = std::string("busy: the camera has not answered the previous ") + what +
                    " request yet";
    return reply_json(msg, SOUP_STATUS_CONFLICT, relay_json("", refusal));
  }
  soup_server_message_pause(msg);
  auto waiting = std::make_shared<Waiting>();
  waiting->msg = SOUP_SERVER_MESSAGE(g_object_ref(msg));
  waiting->on_gone = g_signal_connect_swapped(msg, "disconnected", G_CALLBACK(+[](gpointer data) {
    static_cast<Waiting *>(data)->gone = true;
  }), waiting.get());
  relay.get(query, [this, alive = alive_, waiting, query](const RelayReply &answer) {
    SoupServerMessage *waiting_msg = waiting->msg;
    g_signal_handler_disconnect(waiting_msg, waiting->on_gone);
    if (!waiting->gone) {
      // Built before the reply because the guard below needs its size as well.
      const std::string json = relay_json(query, answer);
      reply_json(waiting_msg, answer.status != 0 ? SOUP_STATUS_OK : SOUP_STATUS_BAD_GATEWAY, json);
      // The guard is told the size before unpausing, which lets the reply go out. It belongs to
      // this object, so it is left alone once alive is false.
      if (*alive) guard_->allow_reply(waiting_msg, json.size());
      soup_server_message_unpause(waiting_msg);
    }
    g_object_unref(waiting_msg);
  });
}

// POST uuid=U starts a fetch of that log into the recording folder; GET tells
// how the last one stands. The page asks again until it has ended.
void RecvWeb::logs_fetch(SoupServerMessage *msg, bool post) {
  // Three cases: nothing fetched yet gives a null uuid, a running fetch gets an answer built
  // afresh, and a finished one its stored result.
  if (!post) {
    if (fetch_uuid_.empty()) return reply_json(msg, SOUP_STATUS_OK, "{\"uuid\":null}");
    // While running: not ok, no error yet.
    return reply_json(msg, SOUP_STATUS_OK,
                      fetch_running_ ? log_fetch_json(fetch_uuid_, false, {}, "") : fetch_json_);
  }
  const auto fields = form_fields(msg);
  const auto given = fields.find("uuid");
  std::string uuid;
  if (given == fields.end() || !page_log_uuid(given->second, uuid)) {
    // What the page sent is quoted back in the error, cut to 64 characters so that a huge field
    // doesn't make a huge reply.
    const std::string shown = given == fields.end() ? "" : given->second.substr(0, 64);
    return reply_json(msg, SOUP_STATUS_BAD_REQUEST,
                      log_fetch_json(shown, false, {},
                                     "not a log uuid (8-4-4-4-12 hex digits): \"" + shown + "\""));
  }
  if (options_.record_dir.empty() || !hooks_.fetch_log) {
    return reply_json(msg, SOUP_STATUS_CONFLICT,
                      log_fetch_json(uuid, false, {},
                                     "converting a log needs a folder: start with --record-dir DIR"));
  }
  if (fetch_running_) {
    return reply_json(msg, SOUP_STATUS_CONFLICT,
                      log_fetch_json(uuid, false, {},
                                     "busy: the log " + fetch_uuid_ + " is still being fetched"));
  }
  // Set before the hook is called: if it ran its callback at once, setting the flag afterwards
  // would leave it on for good and refuse every later fetch.
  fetch_running_ = true;
  fetch_uuid_ = uuid;
  hooks_.fetch_log(logs_url_, uuid, [this, alive = alive_, uuid](const PageLogFetch &result) {
    // A fetch can end after the server has gone; nothing of this object may be touched then.
    if (!*alive) return;
    fetch_running_ = false;
    // Only files entered in recordings_ can be downloaded, so this is what makes the fetched log
    // available to the page.
    if (result.ok) recordings_.add(result.paths);
    fetch_json_ = log_fetch_json(uuid, result.ok, result.ok ? result.paths : std::vector<std::string>{},
                                 result.error);
  });
  // 202 says only that the fetch was taken on; how it ended is found by a later GET.
  reply_json(msg, SOUP_STATUS_ACCEPTED, log_fetch_json(uuid, false, {}, ""));
}

void RecvWeb::record_request(SoupServerMessage *msg) {
  const auto fields = form_fields(msg);
  const auto action = fields.find("action");
  // query stands for "no usable action" here: a missing or unknown action keeps it and gets 400,
  // so a POST can't be used to read the state.
  RecordRequest request = RecordRequest::query;
  if (action != fields.end() && action->second == "start") request = RecordRequest::start;
  if (action != fields.end() && action->second == "stop") request = RecordRequest::stop;
  if (request == RecordRequest::query) {
    return reply_text(msg, SOUP_STATUS_BAD_REQUEST, "action must be start or stop");
  }
  const RecordState state = hooks_.record(request);
  // Entered at the start, so the files can be found by name while the recording still runs. A stop
  // adds nothing, as its files were entered when it began.
  if (request == RecordRequest::start && state.error.empty()) recordings_.add(state.paths);
  reply_json(msg, state.error.empty() ? SOUP_STATUS_OK : SOUP_STATUS_CONFLICT, record_json(state));
}

std::string RecvWeb::record_json(const RecordState &state) {
  JsonWriter json;
  json.begin_object().boolean("available", state.available).boolean("active", state.active);
  // The format's name becomes the key, so a receiver with a csv format yields a "csv" member
  // holding its comma-separated files.
  for (const auto &[format, paths] : state.files) json.string_or_null(format, paths);
  json.string_or_null("error", state.error).end_object();
  return json.take();
}

void RecvWeb::download(SoupServerMessage *msg, const std::string &name) {
  // The name from the URL is only looked up among the recordings entered so far and is never
  // joined to a folder, so other files can't be reached by it.
  const std::string *path = recordings_.find(name);
  if (path == nullptr) return reply_text(msg, SOUP_STATUS_NOT_FOUND, "No recording of that name");
  guard_->allow_reply(msg, serve_recording(msg, name, *path));
}

// Feeds the camera's record counts to the watch with the time they were read. It runs on each
// status tick and just before a command is relayed; without the hook the watch sees nothing.
void RecvWeb::watch_camera() {
  if (!hooks_.camera_seen) return;
  watch_.observe(clock_ns(CLOCK_MONOTONIC), hooks_.camera_seen(camera_address_));
}

// The settings fixed at start, which the page can read once, unlike status_json, which is pushed
// again and again.
std::string RecvWeb::config_json() const {
  JsonWriter json;
  json.begin_object()
      .string_or_null("camera", options_.camera_url)
      .string_or_null("record_dir", options_.record_dir)
      .string_or_null("logs", logs_url_)
      .string_or_null("status", status_url_)
      .string_or_null("camera_address", camera_address_)
      .string_or_null("receiver_address", receiver_address_)
      .string_or_null("listen", options_.datagram_listen)
      .integer("frame_ms", kFrameMs)
      .integer("status_ms", kStatusMs);
  // The page's sensors as the table has them: the unit of each plot.
  json.key("units").begin_object();
  for (const SensorRow &row : kSensors) json.string(row.name, row.unit);
  json.end_object().end_object();
  return json.take();
}

// Figures are in whole microseconds. The maximum is passed on only when something has been
// counted, so an empty histogram reports no value instead of a misleading one.
std::string RecvWeb::latency_json() const {
  JsonWriter json;
  json.begin_object()
      .integer("count", latency_.count())
      .fixed("p50_us", micros(latency_.percentile_ns(50)), 0)
      .fixed("p99_us", micros(latency_.percentile_ns(99)), 0)
      .fixed("max_us", latency_.count() > 0 ? micros(latency_.max_ns()) : std::nullopt, 0)
      .integer("over_1s", latency_.over())
      .end_object();
  return json.take();
}

std::string RecvWeb::pages_json() const {
  JsonWriter json;
  json.begin_array();
  for (const Client &client : clients_) {
    json.begin_object()
        .integer("id", client.id)
        .integer("frames_sent", client.flow.sent())
        .integer("frames_dropped", client.flow.dropped())
        .end_object();
  }
  json.end_array();
  return json.take();
}

// The receiver's summary with the page's own figures added as "web".
std::string RecvWeb::stats_json() const {
  std::string json = hooks_.stats_json();
  // Cuts the summary's closing brace so that "web" lands inside the object: {"a":1} becomes
  // {"a":1,"web":{...}}. Text without a brace is returned unchanged.
  const size_t end = json.find_last_of('}');
  if (end == std::string::npos) return json;
  json.resize(end);
  return json + ",\"web\":{\"frame_latency\":" + latency_json() + ",\"pages\":" +
         pages_json() + "}}";
}

// Assembled from parts that are already JSON, hence raw for them. Asking the record hook with
// query reads the recording's state without starting or stopping one.
std::string RecvWeb::status_json() const {
  JsonWriter json;
  json.begin_object().string("type", "status").key("live_rate_hz").begin_object();
  const auto rates = hooks_.live_rates();
  // The hook's array is indexed by the Sensor value, so its order must be that of the enum.
  for (size_t i = 0; i < kSensorCount; ++i) {
    json.fixed(sensor_name(static_cast<Sensor>(i)), rates[i], 3);
  }
  json.end_object()
      .raw("pages", pages_json())
      .raw("frame_latency", latency_json())
      .raw("recording", record_json(hooks_.record(RecordRequest::query)))
      .raw("recordings", recordings_.names_json())
      .raw("camera", watch_.json(clock_ns(CLOCK_MONOTONIC)))
      .raw("stats", hooks_.stats_json())
      .end_object();
  return json.take();
}

void RecvWeb::on_websocket(SoupServer *, SoupServerMessage *msg, const char *,
                           SoupWebsocketConnection *connection, gpointer data) {
  RecvWeb &web = *static_cast<RecvWeb *>(data);
  // With 32 pages connected the next one is refused before a Client is made for it, so there is
  // nothing to undo here.
  if (web.clients_.size() >= kMaxClients) {
    web.guard_->refuse_websocket(msg, connection, kCloseTryAgainLater, "too many pages");
    return;
  }
  // Put in the list first, because the signal handlers below are given the address of the list's
  // own element.
  Client &client = web.clients_.emplace_back();
  client.web = &web;
  client.id = web.next_client_++;
  client.connection = SOUP_WEBSOCKET_CONNECTION(g_object_ref(connection));
  GSocket *socket = web.guard_->websocket_opened(msg, connection);
  client.socket = socket != nullptr ? G_SOCKET(g_object_ref(socket)) : nullptr;
  client.on_message =
      g_signal_connect(connection, "message", G_CALLBACK(on_client_message), &client);
  client.on_closed = g_signal_connect(connection, "closed", G_CALLBACK(on_client_closed), &client);
  // Tells the page its id, the one pages_json lists, so it can pick out its own counts. Timers
  // can't run in between, so this goes out ahead of any frame.
  JsonWriter hello;
  hello.begin_object().string("type", "hello").integer("page", client.id).end_object();
  soup_websocket_connection_send_text(connection, hello.str().c_str());
}

void RecvWeb::on_client_message(SoupWebsocketConnection *, gint type, GBytes *message,
                                gpointer data) {
  Client &client = *static_cast<Client *>(data);
  // Pages speak only in text; a binary message is ignored, as is text that isn't a well-formed
  // "ack".
  if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
  gsize size = 0;
  const auto *text = static_cast<const char *>(g_bytes_get_data(message, &size));
  const std::string body(text != nullptr ? text : "", size);
  // "ack SEQUENCE": the page has taken in every frame up to SEQUENCE.
  guint64 sequence = 0;
  // "ack 41" acknowledges frame 41, while "ack 41x", "ack -1" and "ack 4294967296" are dropped:
  // the number must be plain digits and fit the 32-bit sequence.
  if (body.rfind("ack ", 0) == 0 &&
      g_ascii_string_to_unsigned(body.c_str() + 4, 10, 0, G_MAXUINT32, &sequence, nullptr)) {
    client.flow.acknowledge(static_cast<uint32_t>(sequence));
  }
}

void RecvWeb::on_client_closed(SoupWebsocketConnection *, gpointer data) {
  Client &client = *static_cast<Client *>(data);
  // This destroys the client that data points to, so nothing may use it afterwards.
  client.web->drop_client(&client);
}

// Releases the connection, socket and handlers first and erases the entry last, since the handlers
// hold its address. Entries are matched by address, and the pointer is dangling on return.
void RecvWeb::drop_client(Client *client) {
  web_release_client(client->connection, client->socket, client->on_message, client->on_closed);
  clients_.remove_if([client](const Client &c) { return &c == client; });
}

// Sends what has gathered since the last tick. With nothing pending no number is used up, so quiet
// times leave no gap in the sequence.
gboolean RecvWeb::on_frame(gpointer data) {
  RecvWeb &web = *static_cast<RecvWeb *>(data);
  if (web.builder_.pending() == 0) return G_SOURCE_CONTINUE;
  const uint32_t sequence = ++web.sequence_;
  // Taken even when no page is connected, so old samples don't pile up and a new page starts with
  // current ones.
  std::vector<uint8_t> frame = web.builder_.take(sequence, &web.arrivals_);
  if (web.clients_.empty()) return G_SOURCE_CONTINUE;
  // One copy of the frame, shared by every send below, however many pages there are.
  g_autoptr(GBytes) bytes = g_bytes_new(frame.data(), frame.size());
  bool sent = false;
  for (Client &client : web.clients_) {
    if (soup_websocket_connection_get_state(client.connection) != SOUP_WEBSOCKET_STATE_OPEN) {
      continue;
    }
    // A page that is behind misses this frame and the others still get it; the call also gets the
    // sequence, which is what later acknowledgements refer to.
    if (client.flow.offer(sequence, socket_full(client))) {
      soup_websocket_connection_send_message(client.connection, SOUP_WEBSOCKET_DATA_BINARY, bytes);
      sent = true;
    }
  }
  // Each sample once, as its frame has been handed to every page that takes it.
  if (sent) {
    // One clock reading serves the whole frame. A sample that arrived 30 ms ago adds 30,000,000 ns
    // once, whether one page took the frame or ten; a frame no page took adds nothing.
    const int64_t now = clock_ns(CLOCK_MONOTONIC);
    for (const int64_t arrival : web.arrivals_) web.latency_.add(now - arrival);
  }
  return G_SOURCE_CONTINUE;
}

gboolean RecvWeb::on_status(gpointer data) {
  RecvWeb &web = *static_cast<RecvWeb *>(data);
  // Done before the check for pages, so the watch keeps following the camera while nobody is
  // looking.
  web.watch_camera();
  if (web.clients_.empty()) return G_SOURCE_CONTINUE;
  // Built once for all pages. A page whose socket is full is passed over without a retry, since
  // the next tick brings a newer status anyway.
  const std::string status = web.status_json();
  for (Client &client : web.clients_) {
    if (soup_websocket_connection_get_state(client.connection) == SOUP_WEBSOCKET_STATE_OPEN &&
        !socket_full(client)) {
      soup_websocket_connection_send_text(client.connection, status.c_str());
    }
  }
  return G_SOURCE_CONTINUE;
}

// Defined here because the header only declares RecvWeb, and delete needs the complete class to
// run its destructor.
void RecvWebDeleter::operator()(RecvWeb *web) const { delete web; }

RecvWebPtr recv_web_start(const WebOptions &options, WebHooks hooks, std::string &url,
                          std::string &error) {
  RecvWebPtr web(new RecvWeb(options, std::move(hooks)));
  // On failure the smart pointer destroys the half-started object on the way out, and error keeps
  // the reason.
  if (!web->start(url, error)) return nullptr;
  return web;
}

void recv_web_take(RecvWeb &web, const TimedRecord &record) { web.take(record); }

size_t recv_web_pages(const RecvWeb &web) { return web.pages(); }
