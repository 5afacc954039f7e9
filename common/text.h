// Small text helpers shared by the host-side programs (the simulated
// camera, the HTTP host, the receiver): header-only. JSON text is written by
// common/json.h.
#pragma once

#include <string_view>

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The text without the blanks and tabs around it.
inline std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}
