/*
 * Derives a camera's logs.cgi and status.cgi URLs from its control.cgi URL, brings a log's uuid to
 * one spelling and builds the JSON answer to a log fetch. The functions share no state.
 */
#include "tools/recv/web/camera_logs_card.h"

#include <glib.h>

#include "common/json.h"
#include "records/log_format.h"

namespace {

// Without a query or fragment, find_first_of gives npos and substr keeps the whole string.
// "/a/control.cgi?x=1" with "logs.cgi" gives "/a/logs.cgi".
std::string beside_control(const std::string &control_url, const char *name) {
  const std::string base = control_url.substr(0, control_url.find_first_of("?#"));
  constexpr std::string_view kControl = "/control.cgi";
  if (base.size() < kControl.size() ||
      base.compare(base.size() - kControl.size(), kControl.size(), kControl) != 0) {
    return "";
  }
  return base.substr(0, base.size() - kControl.size()) + "/" + name;
}

}  // namespace

std::string logs_url_for(const std::string &control_url) {
  return beside_control(control_url, "logs.cgi");
}

std::string status_url_for(const std::string &control_url) {
  return beside_control(control_url, "status.cgi");
}

// uuid is written only on success.
bool page_log_uuid(const std::string &text, std::string &uuid) {
  uint8_t bytes[16];
  if (!parse_uuid(text, bytes)) return false;
  uuid = format_uuid(bytes);
  return true;
}

std::string log_fetch_json(const std::string &uuid, bool ok, const std::vector<std::string> &paths,
                           const std::string &error) {
  JsonWriter json;
  json.begin_object().string("uuid", uuid).boolean("ok", ok).key("files").begin_array();
  for (const std::string &path : paths) {
    // Only base names go to the page, not the folder.
    g_autofree char *name = g_path_get_basename(path.c_str());
    json.string(name);
  }
  json.end_array().string_or_null("error", error).end_object();
  return json.take();
}
