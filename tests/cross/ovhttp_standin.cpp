// Stands in for the camera platform's HTTP handler library in the checks of
// the camera build: the daemon links against it like against the real one,
// and it never creates a handler, so the daemon ends at once with status 1.
#include <cstdio>

#include "platform/ovhttp.h"

OvHttpHandler *ov_http_handler_new(OvHttpRequestCallback, gpointer) {
  fputs("ovhttp stand-in: no HTTP handler here\n", stderr);
  return nullptr;
}

void ov_http_handler_free(OvHttpHandler *) {}
