/*
 * Checks a page's form, sends it or a query to one configured URL, and collects the reply without
 * blocking the main loop. relay_form rebuilds the form from decoded fields instead of passing the
 * page's bytes on. A CameraRelay request then runs as a chain of callbacks: start, on_sent,
 * on_read repeated until the end, the limit or an error, and finish. The deadline only cancels, so
 * finish is reached through the pending callback and runs once per request. The Request owns
 * itself and may outlive its relay.
 */
#include "tools/recv/web/relay.h"

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>

#include "app/result_code.h"
#include "control/control_settings.h"

namespace {

// One form-encoded name or value: '+' is a space, then %XX escapes.
bool form_decode(std::string text, std::string &out) {
  // Plus signs go first, so that an escaped one survives: "a+b%2Bc" becomes "a b+c".
  for (char &c : text) {
    if (c == '+') c = ' ';
  }
  // Null for a malformed escape and for %00, so the decoded text never holds a null byte that
  // would cut it short.
  g_autofree char *decoded = g_uri_unescape_string(text.c_str(), nullptr);
  if (decoded == nullptr) return false;
  out = decoded;
  return true;
}

}  // namespace

bool relay_form(const std::string &body, std::string &form, std::string &reason) {
  std::map<std::string, std::string> fields;
  size_t start = 0;
  // The bound includes body.size(), so an empty body or a trailing '&' gives one last empty pair,
  // which is skipped; start then becomes size + 1 and ends the loop.
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string pair = body.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    const size_t equals = pair.find('=');
    std::string name, value;
    // A pair without '=' counts as a name with an empty value; with several, the first one splits
    // and the rest belong to the value.
    if (!form_decode(pair.substr(0, equals), name) ||
        !form_decode(equals == std::string::npos ? "" : pair.substr(equals + 1), value)) {
      reason = "a parameter is not URL-encoded text";
      return false;
    }
    if (!control_parameter_known(name)) {
      reason = "control.cgi takes no parameter \"" + name.substr(0, kRelayValueMax) + "\"";
      return false;
    }
    if (fields.count(name) != 0) {
      reason = "parameter " + name + " given more than once";
      return false;
    }
    // The length is that of the decoded value: "%20" counts as one byte.
    if (value.size() > kRelayValueMax) {
      reason = "parameter " + name + " is longer than " + std::to_string(kRelayValueMax) +
               " bytes";
      return false;
    }
    fields[name] = value;
  }
  if (fields.empty()) {
    reason = "No control.cgi parameter in the form";
    return false;
  }
  // The output is touched only after every field has passed, so a refused form leaves the caller's
  // string as it was.
  form.clear();
  for (const ControlParameter &parameter : kControlParameters) {
    const std::string name(parameter.name);
    const auto it = fields.find(name);
    if (it == fields.end()) continue;
    // Encoded afresh from the decoded value, so a space leaves as %20 however the page wrote it.
    // Names need no escaping here, as they come from the table and not from the page.
    g_autofree char *value = g_uri_escape_string(it->second.c_str(), nullptr, FALSE);
    if (!form.empty()) form += '&';
    form += name;
    form += '=';
    form += value;
  }
  return true;
}

std::string relay_result_text(const std::string &body) {
  constexpr const char kPrefix[] = "Error: ";
  // sizeof counts the terminating null, hence the minus one: seven characters are compared.
  if (body.compare(0, sizeof kPrefix - 1, kPrefix) != 0) return "";
  const char *digits = body.c_str() + sizeof kPrefix - 1;
  char *end = nullptr;
  // Base 10 is given so that leading zeros do not mean octal: "Error: 0012 text" yields 12, with
  // end four characters past digits and on a space. A number running straight into other text,
  // such as "12x", names no code.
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

// One request to the camera: its reply is read up to the limit, and the
// deadline counts from the send, whatever the camera trickles meanwhile.
struct CameraRelay::Request {
  // Null once the relay is gone; finish then leaves it alone.
  CameraRelay *relay = nullptr;
  std::function<void(const RelayReply &)> done;
  GCancellable *cancellable = g_cancellable_new();
  SoupMessage *message = nullptr;
  GInputStream *stream = nullptr;
  // The timer's source id, or 0 when none is pending.
  guint deadline = 0;
  // Tells a cancel by the deadline from other failures, since both reach the callbacks as an
  // error.
  bool timed_out = false;
  size_t reply_max = kRelayReplyMax;
  RelayReply reply;
};

CameraRelay::CameraRelay(std::string url, size_t reply_max)
    : url_(std::move(url)),
      reply_max_(reply_max),
      // The request's own deadline ends it first; these only bound a socket.
      session_(soup_session_new_with_options("timeout", 2 * kRelayTimeoutSeconds, "idle-timeout",
                                             2 * kRelayTimeoutSeconds, "user-agent",
                                             "brenmar-recv", nullptr)) {}

CameraRelay::~CameraRelay() {
  if (current_ != nullptr) {
    // The callbacks still come, cancelled, and must not reach this relay.
    current_->relay = nullptr;
    current_->done = nullptr;
    g_cancellable_cancel(current_->cancellable);
  }
  soup_session_abort(session_);
  g_object_unref(session_);
}

void CameraRelay::finish(Request *request) {
  // A timer left running would fire with a pointer to a deleted request.
  if (request->deadline != 0) g_source_remove(request->deadline);
  if (request->stream != nullptr) {
    g_input_stream_close(request->stream, nullptr, nullptr);
    g_object_unref(request->stream);
  }
  if (request->relay != nullptr) {
    // The relay is marked free before done runs, so done may start the next request at once.
    // Nothing after done touches the relay.
    request->relay->busy_ = false;
    request->relay->current_ = nullptr;
  }
  if (request->done) request->done(request->reply);
  g_object_unref(request->message);
  g_object_unref(request->cancellable);
  delete request;
}

gboolean CameraRelay::on_deadline(gpointer data) {
  auto *request = static_cast<Request *>(data);
  // Returning G_SOURCE_REMOVE ends the source, so its id is cleared here to keep finish from
  // removing it a second time. The request is not freed here: the cancelled operation still calls
  // on_sent or on_read with it.
  request->deadline = 0;
  request->timed_out = true;
  g_cancellable_cancel(request->cancellable);
  return G_SOURCE_REMOVE;
}

void CameraRelay::on_read(GObject *source, GAsyncResult *result, gpointer data) {
  auto *request = static_cast<Request *>(data);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GBytes) bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result,
                                                             &error);
  RelayReply &reply = request->reply;
  if (bytes == nullptr) {
    // What came is shown; the rest did not come in time.
    reply.cut = true;
    if (request->timed_out || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
      reply.error = "the camera's reply did not end within " +
                    std::to_string(kRelayTimeoutSeconds) + " s";
    }
    return finish(request);
  }
  gsize size = 0;
  const auto *chunk = static_cast<const char *>(g_bytes_get_data(bytes, &size));
  // An empty chunk is the regular end of the stream.
  if (size == 0) return finish(request);
  const size_t room = request->reply_max - reply.body.size();
  // Each read asks for one byte more than there is room for, which tells a full reply from a
  // longer one. With a limit of 65536 and 65530 bytes held, 7 are asked for: if 7 come, 6 are kept
  // and the reply is cut; if 6 come, the next read asks for 1 and finds the end, and the reply is
  // whole.
  reply.body.append(chunk, std::min<size_t>(size, room));
  if (size > room) {
    reply.cut = true;
    return finish(request);
  }
  g_input_stream_read_bytes_async(request->stream, request->reply_max - reply.body.size() + 1,
                                  G_PRIORITY_DEFAULT, request->cancellable, on_read, request);
}

void CameraRelay::on_sent(GObject *source, GAsyncResult *result, gpointer data) {
  auto *request = static_cast<Request *>(data);
  g_autoptr(GError) error = nullptr;
  request->stream = soup_session_send_finish(SOUP_SESSION(source), result, &error);
  if (request->stream == nullptr) {
    // Either timer may end the wait, the request's deadline or the session's socket timeout, and
    // both are reported alike.
    const bool late =
        request->timed_out || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    request->reply.error = late ? "the camera did not answer within " +
                                     std::to_string(kRelayTimeoutSeconds) + " s"
                               : error->message;
    return finish(request);
  }
  // Set before the body is read, so a reply that breaks off later still carries its status.
  request->reply.status = soup_message_get_status(request->message);
  g_input_stream_read_bytes_async(request->stream, request->reply_max + 1, G_PRIORITY_DEFAULT,
                                  request->cancellable, on_read, request);
}

void CameraRelay::send(const std::string &form, std::function<void(const RelayReply &)> done) {
  // Expects a url_ that parses, such as one relay_url_valid accepts, because the message is used
  // right away.
  SoupMessage *message = soup_message_new(SOUP_METHOD_POST, url_.c_str());
  g_autoptr(GBytes) body = g_bytes_new(form.data(), form.size());
  soup_message_set_request_body_from_bytes(message, "application/x-www-form-urlencoded", body);
  start(message, std::move(done));
}

void CameraRelay::get(const std::string &query, std::function<void(const RelayReply &)> done) {
  const size_t q = url_.find('?');
  const std::string url =
      (q == std::string::npos ? url_ : url_.substr(0, q)) + (query.empty() ? "" : "?" + query);
  start(soup_message_new(SOUP_METHOD_GET, url.c_str()), std::move(done));
}

// Takes over the message, which finish releases.
void CameraRelay::start(SoupMessage *message, std::function<void(const RelayReply &)> done) {
  auto *request = new Request;
  request->relay = this;
  request->done = std::move(done);
  request->reply_max = reply_max_;
  request->message = message;
  // One request a connection, as the camera's host answers; a redirect is
  // shown as the camera's reply, never followed to another host.
  soup_message_add_flags(request->message,
                         static_cast<SoupMessageFlags>(SOUP_MESSAGE_NEW_CONNECTION |
                                                       SOUP_MESSAGE_NO_REDIRECT));
  busy_ = true;
  // Only one request is tracked, and the destructor can detach only that one, which is why callers
  // must wait while busy().
  current_ = request;
  // Armed before the send, so that connecting counts toward the deadline too.
  request->deadline = g_timeout_add_seconds(kRelayTimeoutSeconds, on_deadline, request);
  soup_session_send_async(session_, request->message, G_PRIORITY_DEFAULT, request->cancellable,
                          on_sent, request);
}
