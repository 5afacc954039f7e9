// Small text helpers shared by the host-side programs (the simulated
// camera, the HTTP host, the receiver): header-only, GLib for UTF-8.
#pragma once

#include <glib.h>

#include <cstdio>
#include <string>
#include <string_view>

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The text without the blanks and tabs around it.
inline std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Appends value as a JSON string: quotes and backslashes escaped, control
// characters (and DEL) as \u00XX, UTF-8 kept as it is, and a byte that is
// not UTF-8 as U+FFFD, so that the result is always valid JSON.
inline void json_append_string(std::string *out, std::string_view value) {
  out->push_back('"');
  const char *p = value.data();
  const char *end = p + value.size();
  while (p < end) {
    const auto byte = static_cast<unsigned char>(*p);
    if (byte == '"' || byte == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(byte));
      ++p;
    } else if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out->append(escaped);
      ++p;
    } else if (byte < 0x80) {
      out->push_back(static_cast<char>(byte));
      ++p;
    } else {
      const gunichar c = g_utf8_get_char_validated(p, end - p);
      if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
        out->append("\\ufffd");
        ++p;
      } else {
        const char *next = g_utf8_next_char(p);
        out->append(p, static_cast<size_t>(next - p));
        p = next;
      }
    }
  }
  out->push_back('"');
}

inline void json_append_string(GString *out, std::string_view value) {
  std::string quoted;
  json_append_string(&quoted, value);
  g_string_append_len(out, quoted.data(), static_cast<gssize>(quoted.size()));
}
