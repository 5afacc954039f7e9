// The page's camera controls, relayed by the receiver to the one control.cgi
// named on the command line: exactly the form the camera would take, or a
// reason why not, and the camera's reply as it came (cut past a limit).
#pragma once

#include <functional>
#include <string>

#include <libsoup/soup.h>

// No control.cgi parameter needs a longer value.
constexpr size_t kRelayValueMax = 64;
// The camera answers within this many seconds of the send, or not at all.
constexpr guint kRelayTimeoutSeconds = 5;
// More of a reply is not read; the page shows it cut.
constexpr size_t kRelayReplyMax = 64 * 1024;

// The page's form body (application/x-www-form-urlencoded) as the form to
// forward: known names, each once, with values of at most kRelayValueMax
// bytes, in kControlParameters order, URL-encoded. False with a reason for
// anything else: nothing is dropped or rewritten unseen.
bool relay_form(const std::string &body, std::string &form, std::string &reason);

// The result-code text for a control.cgi reply body "Error: NNNN ...", or ""
// when the body names no code.
std::string relay_result_text(const std::string &body);

// An http:// URL that names a host; false with a reason otherwise.
bool relay_url_valid(const std::string &url, std::string &reason);

struct RelayReply {
  unsigned status = 0;  // 0: no reply came
  std::string body;     // at most kRelayReplyMax bytes
  bool cut = false;     // the reply was longer
  std::string error;    // why no reply came
};

class CameraRelay {
 public:
  // reply_max: more of a reply than this is not read, and the reply is cut.
  explicit CameraRelay(std::string url, size_t reply_max = kRelayReplyMax);
  ~CameraRelay();
  CameraRelay(const CameraRelay &) = delete;
  CameraRelay &operator=(const CameraRelay &) = delete;

  const std::string &url() const { return url_; }
  // Whether a request is in flight: the camera takes one at a time.
  bool busy() const { return busy_; }
  // POSTs form to the camera on the main loop (redirects are not followed);
  // done runs there with the reply. Not while busy().
  void send(const std::string &form, std::function<void(const RelayReply &)> done);
  // GETs the URL with its query replaced by query (none when empty), on the same terms.
  void get(const std::string &query, std::function<void(const RelayReply &)> done);

 private:
  struct Request;
  static void on_sent(GObject *source, GAsyncResult *result, gpointer data);
  static void on_read(GObject *source, GAsyncResult *result, gpointer data);
  static gboolean on_deadline(gpointer data);
  static void finish(Request *request);
  void start(SoupMessage *message, std::function<void(const RelayReply &)> done);

  std::string url_;
  size_t reply_max_;
  SoupSession *session_;
  bool busy_ = false;
  Request *current_ = nullptr;
};
