#include "tools/recv/web/relay.h"

#include <cstdlib>
#include <memory>

#include "app/result_code.h"

std::string relay_form(const std::map<std::string, std::string> &fields) {
  std::string out;
  for (const char *name : kRelayParameters) {
    const auto it = fields.find(name);
    if (it == fields.end() || it->second.size() > kRelayValueMax) continue;
    g_autofree char *value = g_uri_escape_string(it->second.c_str(), nullptr, FALSE);
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

std::string relay_result_text(const std::string &body) {
  constexpr const char kPrefix[] = "Error: ";
  if (body.compare(0, sizeof kPrefix - 1, kPrefix) != 0) return "";
  const char *digits = body.c_str() + sizeof kPrefix - 1;
  char *end = nullptr;
  const unsigned long code = std::strtoul(digits, &end, 10);
  if (end == digits || end - digits > 9 || (*end != ' ' && *end != '\0' && *end != '\n')) {
    return "";
  }
  return result_code_text(static_cast<ResultCode>(code));
}

bool relay_url_valid(const std::string &url, std::string &reason) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GUri) uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, &error);
  if (uri == nullptr) {
    reason = error->message;
    return false;
  }
  if (g_strcmp0(g_uri_get_scheme(uri), "http") != 0) {
    reason = "only http:// is supported";
    return false;
  }
  if (g_uri_get_host(uri) == nullptr || *g_uri_get_host(uri) == '\0') {
    reason = "it names no host";
    return false;
  }
  return true;
}

CameraRelay::CameraRelay(std::string url)
    : url_(std::move(url)),
      session_(soup_session_new_with_options("timeout", kRelayTimeoutSeconds, "idle-timeout",
                                             kRelayTimeoutSeconds, "user-agent", "brenmar-recv",
                                             nullptr)) {}

CameraRelay::~CameraRelay() {
  soup_session_abort(session_);
  g_object_unref(session_);
}

namespace {

struct Pending {
  std::function<void(const RelayReply &)> done;
};

void on_sent(GObject *source, GAsyncResult *result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending *>(data));
  SoupSession *session = SOUP_SESSION(source);
  SoupMessage *message = soup_session_get_async_result_message(session, result);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GBytes) body = soup_session_send_and_read_finish(session, result, &error);
  RelayReply reply;
  if (body == nullptr) {
    reply.error = error->message;
  } else {
    reply.status = soup_message_get_status(message);
    gsize size = 0;
    const auto *bytes = static_cast<const char *>(g_bytes_get_data(body, &size));
    reply.body.assign(bytes != nullptr ? bytes : "", size);
  }
  pending->done(reply);
}

}  // namespace

void CameraRelay::send(const std::string &form, std::function<void(const RelayReply &)> done) {
  g_autoptr(SoupMessage) message = soup_message_new(SOUP_METHOD_POST, url_.c_str());
  g_autoptr(GBytes) body = g_bytes_new(form.data(), form.size());
  soup_message_set_request_body_from_bytes(message, "application/x-www-form-urlencoded", body);
  // One request a connection, as the camera's host answers.
  soup_message_add_flags(message, SOUP_MESSAGE_NEW_CONNECTION);
  auto *pending = new Pending{std::move(done)};
  soup_session_send_and_read_async(session_, message, G_PRIORITY_DEFAULT, nullptr, on_sent,
                                   pending);
}
