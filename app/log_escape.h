// Outside text (request parameters, paths, addresses, D-Bus strings, file
// contents) on its way into a log line.
#pragma once

#include <glib.h>

// A newly allocated copy (g_free) in which nothing can end a log line or
// drive a terminal: \n, \r and \t are written as such, other control
// characters (C0, DEL and C1) and bytes that are not UTF-8 as \xHH, and a
// backslash as \\. Printable text, UTF-8 included, is kept. Null gives "(null)".
char *log_escape(const char *text);
