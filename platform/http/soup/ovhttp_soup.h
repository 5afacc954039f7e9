// What tests reach of the libsoup HTTP host directly.
#pragma once

#include <glib.h>

#include "platform/ovhttp.h"

// The port the handler listens on (useful with OVHTTP_LISTEN=ADDRESS:0).
guint16 ov_http_handler_port(OvHttpHandler *handler);
