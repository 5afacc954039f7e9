#include "logger/target_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

// Longer than any sensible spelling of an address, octal padding included.
constexpr size_t kMaxTargetLength = 64;

bool address_characters_only(const char *text) {
  for (const char *p = text; *p != '\0'; ++p) {
    const char c = *p;
    const bool digit = c >= '0' && c <= '9';
    const bool hex = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 'x' || c == 'X';
    if (!digit && !hex && c != '.') return false;
  }
  return true;
}

}  // namespace

bool parse_target_address(const char *text, in_addr *out) {
  if (text == nullptr || *text == '\0' || strnlen(text, kMaxTargetLength + 1) > kMaxTargetLength) {
    return false;
  }
  // inet_aton stops at the first blank and accepts whatever follows it; with
  // only these characters allowed it has to take the whole text.
  if (!address_characters_only(text)) return false;
  in_addr address{};
  if (inet_aton(text, &address) == 0) return false;
  if (address.s_addr == htonl(INADDR_ANY) || address.s_addr == htonl(INADDR_BROADCAST)) {
    return false;
  }
  if (out != nullptr) *out = address;
  return true;
}
