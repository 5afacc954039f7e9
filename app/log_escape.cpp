/*
 * Copies a string into a growing GString in one pass, a byte at a time for ASCII and a character
 * at a time for UTF-8, escaping whatever could break up or disturb a log line.
 */
#include "app/log_escape.h"

#include <cstring>

namespace {

void append_byte(GString *out, unsigned char byte) { g_string_append_printf(out, "\\x%02x", byte); }

}  // namespace

char *log_escape(const char *text) {
  if (text == nullptr) return g_strdup("(null)");
  GString *out = g_string_sized_new(strlen(text));
  const char *p = text;
  while (*p != '\0') {
    const auto byte = static_cast<unsigned char>(*p);
    if (byte < 0x80) {
      switch (byte) {
        case '\n': g_string_append(out, "\\n"); break;
        case '\r': g_string_append(out, "\\r"); break;
        case '\t': g_string_append(out, "\\t"); break;
        case '\\': g_string_append(out, "\\\\"); break;
        default:
          if (byte < 0x20 || byte == 0x7f) {
            append_byte(out, byte);
          } else {
            g_string_append_c(out, static_cast<char>(byte));
          }
      }
      ++p;
      continue;
    }
    // Invalid (-1) and cut-off (-2) sequences use up one byte only, so the scan picks up again at
    // the very next one: the bytes c3 28 give \xc3 and then a plain parenthesis.
    const gunichar c = g_utf8_get_char_validated(p, -1);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      append_byte(out, byte);
      ++p;
      continue;
    }
    const char *next = g_utf8_next_char(p);
    // C1 controls take two bytes in UTF-8 and both are escaped: U+0085 becomes \xc2\x85.
    if (c >= 0x80 && c <= 0x9f) {
      for (const char *q = p; q < next; ++q) append_byte(out, static_cast<unsigned char>(*q));
    } else {
      g_string_append_len(out, p, next - p);
    }
    p = next;
  }
  return g_string_free(out, FALSE);
}
