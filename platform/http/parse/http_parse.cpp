/*
 * Parses HTTP text already in memory: a CGI reply, form parameters, a request line and a length.
 * The functions keep no state between calls and tell of bad input by their return value, except
 * that bad form pairs are skipped. A CGI reply is read line by line, each name and value checked
 * before its meaning is looked at, and what follows the first empty line becomes the body.
 */
#include "platform/http/parse/http_parse.h"

#include <array>
#include <cstring>

#include "common/text.h"

namespace {

// These never reach the reply's header list; of them, only a valid Content-Length leaves a trace,
// as a number.
constexpr std::array<const char *, 3> kFramingHeaders{"Content-Length", "Transfer-Encoding",
                                                      "Connection"};

// Sizes are compared first because a string_view need not end in a NUL.
bool same_name(std::string_view a, const char *b) {
  return a.size() == strlen(b) && g_ascii_strncasecmp(a.data(), b, a.size()) == 0;
}

// The range test must come before strchr, which would also find a NUL byte, as the end of its
// list.
bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) return false;
  }
  return true;
}

bool has_control_character(std::string_view value) {
  // As plain char, bytes from 0x80 up could be negative and be refused as control characters;
  // unsigned, they pass.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

// Writes out only once everything has passed. "404 Not Found" gives 404 and "Not Found", "404" an
// empty reason, and "4040" fails because its fourth character is not blank.
bool parse_status(std::string_view value, CgiReply *out) {
  if (value.size() < 3) return false;
  guint code = 0;
  for (int i = 0; i < 3; ++i) {
    if (!g_ascii_isdigit(value[i])) return false;
    code = code * 10 + static_cast<guint>(value[i] - '0');
  }
  // 1xx is no final status: a client would wait for another response.
  if (code < 200 || code > 599) return false;
  std::string_view rest = value.substr(3);
  if (!rest.empty() && !is_blank(rest.front())) return false;
  out->status = code;
  out->reason = std::string(trim_blanks(rest));
  return true;
}

// Decodes one form component; false for a bad escape or an encoded NUL.
bool form_decode(std::string_view encoded, std::string *out) {
  // Plus signs are replaced before unescaping, so that an escaped one survives: "a+b%2Bc" becomes
  // "a b+c".
  std::string plus_as_blank(encoded);
  for (char &c : plus_as_blank) {
    if (c == '+') c = ' ';
  }
  g_autofree char *decoded = g_uri_unescape_segment(
      plus_as_blank.data(), plus_as_blank.data() + plus_as_blank.size(), nullptr);
  if (decoded == nullptr) return false;
  *out = decoded;
  return true;
}

}  // namespace

// Clears out first; after a failure it may still hold the headers read up to the bad line.
bool parse_cgi_reply(std::string_view reply, CgiReply *out, std::string *error) {
  *out = CgiReply{};
  bool have_status = false;
  bool have_type = false;
  bool have_location = false;
  size_t pos = 0;
  for (;;) {
    const size_t end = reply.find('\n', pos);
    if (end == std::string_view::npos) {
      *error = "no empty line ends the header lines";
      return false;
    }
    std::string_view line = reply.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;

    const std::string shown(line.substr(0, 80));
    if (is_blank(line.front())) {
      *error = "folded header line '" + shown + "'";
      return false;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      *error = "header line without a colon '" + shown + "'";
      return false;
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim_blanks(line.substr(colon + 1));
    if (!is_token(name)) {
      *error = "bad header name in '" + shown + "'";
      return false;
    }
    if (has_control_character(value)) {
      *error = "control character in the header line '" + shown + "'";
      return false;
    }
    // Status ends up in the status and reason fields only; the continue keeps it out of the header
    // list.
    if (same_name(name, "Status")) {
      if (have_status) {
        *error = "more than one Status line";
        return false;
      }
      if (!parse_status(value, out)) {
        *error = "bad Status line '" + shown + "'";
        return false;
      }
      have_status = true;
      continue;
    }
    if (same_name(name, "Content-Type")) {
      if (have_type) {
        *error = "more than one Content-Type line";
        return false;
      }
      have_type = true;
    }
    if (same_name(name, "Location")) have_location = true;
    bool framing = false;
    for (const char *header : kFramingHeaders) framing = framing || same_name(name, header);
    if (!framing) out->headers.emplace_back(name, value);
    guint64 length = 0;
    if (same_name(name, "Content-Length") && parse_content_length(value, &length)) {
      out->content_length = length;
    }
  }
  if (!have_status && !have_type && !have_location) {
    *error = "none of Content-Type, Location and Status";
    return false;
  }
  // pos is just past the empty line and at most the reply's size, so a reply without a body gives
  // an empty string.
  out->body = std::string(reply.substr(pos));
  return true;
}

// The first value of a name wins, also over one already in the table: "a=1&a=2" leaves 1. Keys and
// values go in as g_strdup copies, for the table to release with g_free.
void add_form_params(GHashTable *params, std::string_view encoded) {
  while (!encoded.empty()) {
    const size_t amp = encoded.find('&');
    const std::string_view pair = encoded.substr(0, amp);
    encoded = amp == std::string_view::npos ? std::string_view() : encoded.substr(amp + 1);
    if (pair.empty() || pair.find('\0') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    std::string name;
    std::string value;
    // Without '=' the whole pair is the name and the value stays empty; only the first '=' splits,
    // so "a=b=c" gives "b=c".
    if (!form_decode(pair.substr(0, eq), &name)) continue;
    if (eq != std::string_view::npos && !form_decode(pair.substr(eq + 1), &value)) continue;
    if (g_hash_table_contains(params, name.c_str())) continue;
    g_hash_table_insert(params, g_strdup(name.c_str()), g_strdup(value.c_str()));
  }
}

RequestLine check_request_line(std::string_view received) {
  // Empty lines before a request line are allowed (and skipped by libsoup).
  const size_t start = received.find_first_not_of("\r\n");
  if (start == std::string_view::npos) return RequestLine::incomplete;
  received.remove_prefix(start);
  const size_t end = received.find('\n');
  if (end == std::string_view::npos) return RequestLine::incomplete;
  std::string_view line = received.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // METHOD SP TARGET SP HTTP/...; libsoup judges the rest.
  const size_t first = line.find(' ');
  const size_t last = line.rfind(' ');
  // Fewer than two spaces means no version: "GET /" is refused here, while "GET / HTTP/1.1" leaves
  // "HTTP/1.1" after the last space.
  if (first == std::string_view::npos || first == last) return RequestLine::not_http;
  return line.substr(last + 1).starts_with("HTTP/") ? RequestLine::http : RequestLine::not_http;
}

bool parse_content_length(std::string_view text, guint64 *length) {
  if (text.empty()) return false;
  guint64 value = 0;
  for (char c : text) {
    if (!g_ascii_isdigit(c)) return false;
    const auto digit = static_cast<guint64>(c - '0');
    // Tests before multiplying, so value cannot wrap: after 1844674407370955161 a digit 5 still
    // fits, giving G_MAXUINT64, and a 6 is refused.
    if (value > (G_MAXUINT64 - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *length = value;
  return true;
}
