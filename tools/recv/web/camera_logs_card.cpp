#include "tools/recv/web/camera_logs_card.h"

#include <glib.h>

#include "common/text.h"
#include "logger/log_format.h"

std::string logs_url_for(const std::string &control_url) {
  const std::string base = control_url.substr(0, control_url.find_first_of("?#"));
  constexpr std::string_view kControl = "/control.cgi";
  if (base.size() < kControl.size() ||
      base.compare(base.size() - kControl.size(), kControl.size(), kControl) != 0) {
    return "";
  }
  return base.substr(0, base.size() - kControl.size()) + "/logs.cgi";
}

bool page_log_uuid(const std::string &text, std::string &uuid) {
  uint8_t bytes[16];
  if (!parse_uuid(text, bytes)) return false;
  uuid = format_uuid(bytes);
  return true;
}

std::string log_fetch_json(const std::string &uuid, bool ok, const std::vector<std::string> &paths,
                           const std::string &error) {
  std::string json = "{\"uuid\":";
  json_append_string(&json, uuid);
  json += ok ? ",\"ok\":true,\"files\":[" : ",\"ok\":false,\"files\":[";
  for (size_t k = 0; k < paths.size(); ++k) {
    if (k > 0) json += ',';
    g_autofree char *name = g_path_get_basename(paths[k].c_str());
    json_append_string(&json, name);
  }
  json += "],\"error\":";
  if (error.empty()) {
    json += "null";
  } else {
    json_append_string(&json, error);
  }
  return json + "}";
}
