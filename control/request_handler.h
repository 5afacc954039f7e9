// The HTTP control endpoint: control.cgi configures the motion logger and
// starts or stops streaming, through the logger's operations table only.
#pragma once

#include <gio/gio.h>
#include <glib.h>

#include "app/result_code.h"

// Registers the request callback with the HTTP handler library: 0, or 1
// (with a warning) when no handler could be created.
int request_handler_setup();
// Releases the handler if there is one; safe to call again.
void request_handler_free();

// The request callback. method and user_data are not used; params may be
// NULL. The reply is written to output, which is closed on return.
void request_handler_new_http_request(const char *path, const char *method, const char *query,
                                      GHashTable *params, GOutputStream *output,
                                      gpointer user_data);

// Applies the setting parameters: 0, or RESULT_CONFIG_PARAMETER_ERROR for a
// write_interval_seconds that is not a clean number.
ResultCode configure(GHashTable *params);
// Writes the CGI-style reply for status: 0 → 200, 1..999 → that HTTP
// status, 1000 and above → 400 with "Error: <code> <message>".
void post_data(GDataOutputStream *stream, ResultCode status, GString *message);
