// The status endpoint (status.cgi): what the daemon holds, read-only, as
// JSON: the settings a start would use, the recording and the counts of the
// current or last run. It changes nothing, whatever the request carries.
#pragma once

#include <gio/gio.h>

#include <string>

struct LoggerState;

// The reply's JSON body for state (main thread: it brings the totals up to date).
std::string status_json(LoggerState *state);

// Answers one request to status.cgi on stream.
void status_request(GDataOutputStream *stream);
