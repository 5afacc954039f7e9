// What the HTTP hosts parse from outside text, without any I/O: the CGI
// reply a callback writes, form-encoded parameters, the first line of a
// connection and a Content-Length value.
#pragma once

#include <glib.h>

#include <string>
#include <string_view>
#include <optional>
#include <utility>
#include <vector>

// A CGI response (RFC 3875) as the host turns it into an HTTP response.
struct CgiReply {
  guint status = 200;  // from "Status:", 200 without one
  std::string reason;  // the Status line's phrase; empty: the standard one
  std::vector<std::pair<std::string, std::string>> headers;  // in order, Status excluded
  std::string body;
  // The length the reply announced, when it gave a valid one: a body that
  // falls short of it was cut, and the client must see that.
  std::optional<guint64> content_length;
};

// Parses what a callback wrote. False, with the reason in *error, when it
// is not a CGI response.
//  - Header lines end in LF or CR LF; the first empty line ends them; the
//    rest, whatever it holds, is the body.
//  - A header line is "Name: value": Name an HTTP token, the value trimmed
//    of blanks and tabs, no control characters but tab; folded
//    (continued) lines are refused.
//  - At least one of Content-Type, Location and Status; Content-Type and
//    Status at most once each.
//  - "Status: NNN[ phrase]" with NNN from 200 to 599.
//  - Content-Length, Transfer-Encoding and Connection are dropped: the
//    host frames the body itself. A valid Content-Length is kept in
//    content_length.
bool parse_cgi_reply(std::string_view reply, CgiReply *out, std::string *error);

// Adds the parameters of an application/x-www-form-urlencoded text to
// params (char * -> char *, both owned by the table): "&" separates pairs,
// "+" is a blank, %XX a byte; a pair without "=" has the empty value; a
// pair with a bad escape or an encoded NUL is dropped; a name already in
// the table keeps its value (the first occurrence wins).
void add_form_params(GHashTable *params, std::string_view encoded);

// What the first line of a connection shows, judged before the server
// reads it: a request line needs a method, a target and an HTTP version.
enum class RequestLine {
  incomplete,  // no whole line yet (empty lines before it are skipped)
  http,        // "METHOD TARGET HTTP/..."; the server reads the rest
  not_http,    // e.g. an HTTP/0.9 "GET /path": answered 400 by the host
};
RequestLine check_request_line(std::string_view received);

// A Content-Length value: digits only, within 64 bits. libsoup reads "-1"
// or a value past 64 bits as a huge length and waits for that body.
bool parse_content_length(std::string_view text, guint64 *length);
