// The page's camera controls, relayed by the receiver to the one control.cgi
// named on the command line: only the known parameters go through.
#pragma once

#include <functional>
#include <map>
#include <string>

#include <libsoup/soup.h>

// The parameters control.cgi knows, in the order they are forwarded.
constexpr const char *kRelayParameters[] = {
    "cmd",           "target_ip",       "gyro_enabled", "gyro_rate_div", "accel_enabled",
    "accel_rate_div", "write_interval_seconds", "wait_interval_seconds", "record_format",
};
// Longer values are not forwarded: no control.cgi parameter needs them.
constexpr size_t kRelayValueMax = 64;
constexpr guint kRelayTimeoutSeconds = 5;

// The form body forwarded for the page's form: known names with values of at
// most kRelayValueMax bytes, in kRelayParameters order, URL-encoded.
std::string relay_form(const std::map<std::string, std::string> &fields);

// The result-code text for a control.cgi reply body "Error: NNNN ...", or ""
// when the body names no code.
std::string relay_result_text(const std::string &body);

// An http:// URL that names a host; false with a reason otherwise.
bool relay_url_valid(const std::string &url, std::string &reason);

struct RelayReply {
  unsigned status = 0;  // 0: no reply came
  std::string body;
  std::string error;  // why no reply came
};

class CameraRelay {
 public:
  explicit CameraRelay(std::string url);
  ~CameraRelay();
  CameraRelay(const CameraRelay &) = delete;
  CameraRelay &operator=(const CameraRelay &) = delete;

  const std::string &url() const { return url_; }
  // POSTs form to the camera on the main loop; done runs there with the reply.
  void send(const std::string &form, std::function<void(const RelayReply &)> done);

 private:
  std::string url_;
  SoupSession *session_;
};
