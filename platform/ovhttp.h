// The camera's HTTP handler interface: one callback per request routed to
// the daemon, which writes a CGI-style reply (header lines, an empty line,
// the body) to output. On the camera the platform library provides these;
// on a host, platform/http/soup serves them on libsoup.
#pragma once

#include <gio/gio.h>
#include <glib.h>

G_BEGIN_DECLS

typedef struct _OvHttpHandler OvHttpHandler;

// path: the request path, percent-decoded; method: the request method
// ("GET", "POST", ...); query: the raw query string or NULL; params: decoded
// parameters (name -> value) or NULL when the request carried none. Neither
// params nor its values outlive the call. The callback writes the whole
// reply to output before it returns.
typedef void (*OvHttpRequestCallback)(const char *path, const char *method, const char *query,
                                      GHashTable *params, GOutputStream *output,
                                      gpointer user_data);

// NULL when the handler cannot be created; the reason is on stderr.
OvHttpHandler *ov_http_handler_new(OvHttpRequestCallback callback, gpointer user_data);
void ov_http_handler_free(OvHttpHandler *handler);

G_END_DECLS
