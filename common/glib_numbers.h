// GLib's number parsers (g_ascii_strtoull, g_ascii_string_to_unsigned, ...)
// make their C locale on first use, under GLib's one-time-initialisation lock.
// That lock is shared with every other first use (each GObject type's
// registration among them), and in the GLib this is built on (2.74) waiting
// for it can leave errno set to EAGAIN by the futex call; a first
// g_ascii_string_to_unsigned() that waits takes that for a failed parse and
// refuses "0". Making the locale once, before the first thread starts, keeps
// every later parse off that lock.
#pragma once

#include <glib.h>

inline void glib_number_parsers_ready() { g_ascii_strtoull("0", nullptr, 10); }
