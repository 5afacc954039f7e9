// The page's "Camera logs" card: the camera's logs.cgi list relayed to the
// page, and a log fetched by uuid into the recording folder (gcsv, CSV, the
// summary and the log itself), then offered with the page's recordings.
#pragma once

#include <string>
#include <vector>

// The list can be long (a line a log); more than this is not read, and the
// page says that the list was cut.
constexpr size_t kLogsListMax = 1024 * 1024;

// The logs.cgi URL beside a control.cgi URL: the last path segment replaced,
// the query dropped. "" when control_url names no control.cgi.
std::string logs_url_for(const std::string &control_url);
// The status.cgi URL beside it, on the same terms.
std::string status_url_for(const std::string &control_url);

// A uuid as the camera takes it (8-4-4-4-12 lower-case hex digits), checked
// as the camera checks it; false for anything else. It names files here.
bool page_log_uuid(const std::string &text, std::string &uuid);

// The page's answer to a fetch: {"uuid":..., "ok":..., "files":[...], "error":...}.
std::string log_fetch_json(const std::string &uuid, bool ok, const std::vector<std::string> &paths,
                           const std::string &error);
