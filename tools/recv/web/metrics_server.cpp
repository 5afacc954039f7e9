/*
 * Serves a text produced on demand over HTTP at one path and answers every other path with 404.
 * metrics_server_start builds the server and hands it out only once it listens. A request first
 * passes the guard's early handler, which may already answer it, and then on_request, which calls
 * the exposition callback anew for each GET or HEAD. Nothing is cached between requests, so each
 * reply shows the state at the moment it was asked for.
 */
#include "tools/recv/web/metrics_server.h"

#include <libsoup/soup.h>

#include "tools/recv/web/guard.h"
#include "tools/recv/web/server.h"

namespace {
constexpr const char *kPath = "/metrics";
constexpr const char *kContentType = "text/plain; version=0.0.4; charset=utf-8";
}  // namespace

class MetricsServer {
 public:
  explicit MetricsServer(std::function<std::string()> exposition)
      : exposition_(std::move(exposition)) {}
  ~MetricsServer() {
    // The order matters: the server stops first, then the guard ends its connections, and the
    // server is released last because the guard keeps a bare pointer to it. Both may still be null
    // when start failed early.
    if (server_ != nullptr) soup_server_disconnect(server_);
    guard_.reset();
    if (server_ != nullptr) g_object_unref(server_);
  }

  bool start(const std::string &listen, std::string &url, std::string &error) {
    std::string address;
    int port = 0;
    std::string reason;
    if (!web_listen_address(listen, address, port, reason)) {
      error = "cannot serve the metrics on " + listen + ": " + reason;
      return false;
    }
    server_ = soup_server_new("server-header", "brenmar-recv", nullptr);
    // The guard checks every path and /metrics in particular (its path for a
    // WebSocket elsewhere); the path then needs its own handler too.
    soup_server_add_handler(server_, nullptr, on_request, this, nullptr);
    soup_server_add_handler(server_, kPath, on_request, this, nullptr);
    guard_ = PageGuard::start(server_, address, port, kPath, reason);
    if (!guard_) {
      error = "cannot serve the metrics on " + address + ":" + std::to_string(port) + ": " + reason;
      return false;
    }
    // The port is read back from the guard, so that a requested port 0 shows the one the system
    // chose.
    url = "http://" + address + ":" + std::to_string(guard_->port()) + kPath;
    return true;
  }

 private:
  static void on_request(SoupServer *, SoupServerMessage *msg, const char *path, GHashTable *,
                         gpointer data) {
    auto *self = static_cast<MetricsServer *>(data);
    const char *method = soup_server_message_get_method(msg);
    SoupMessageHeaders *headers = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
    soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
    // The handler on the null path catches whatever no other handler takes, and libsoup also gives
    // a handler the paths below its own, so /metrics/x arrives here too and gets the 404.
    if (g_strcmp0(path, kPath) != 0) {
      soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
      soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, "Not found\n", 10);
      return;
    }
    // Comparing pointers is enough, as libsoup interns method names.
    if (method != SOUP_METHOD_GET && method != SOUP_METHOD_HEAD) {
      soup_server_message_set_status(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
      soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, "GET only\n", 9);
      return;
    }
    const std::string body = self->exposition_();
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    // Copied, because body ends with this call while the reply is written later from the main
    // loop.
    soup_server_message_set_response(msg, kContentType, SOUP_MEMORY_COPY, body.data(),
                                     body.size());
  }

  std::function<std::string()> exposition_;
  SoupServer *server_ = nullptr;
  std::unique_ptr<PageGuard> guard_;
};

void MetricsServerDeleter::operator()(MetricsServer *server) const { delete server; }

MetricsServerPtr metrics_server_start(const std::string &listen,
                                      std::function<std::string()> exposition, std::string &url,
                                      std::string &error) {
  MetricsServerPtr server(new MetricsServer(std::move(exposition)));
  // On failure the deleter runs the destructor, which copes with a half-started server.
  if (!server->start(listen, url, error)) return nullptr;
  return server;
}
