/*
 * Pins down, with tables of inputs and expected results, how CGI replies, form parameters, request
 * lines and length values are read from text. Each test loops over its table, hands one input to
 * the function under test and compares what comes out, with SCOPED_TRACE putting the failing case
 * in the message. Output objects are made anew inside the loops, so no case sees what an earlier
 * one left.
 */
#include "platform/http/parse/http_parse.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Params = std::map<std::string, std::string>;

// --- the CGI reply parser -------------------------------------------------

TEST(ParseCgiReply, Accepted) {
  struct Case {
    const char *name;
    // Holds its own length, so a reply can contain NUL bytes. The last case counts it by hand: 17
    // for the header line, 4 for the two line ends and 3 for the body make 24.
    std::string reply;
    guint status;
    const char *reason;
    // Pairs in a vector, not a map, because both Set-Cookie lines must survive, in the order
    // received. Status is not expected among them: it is turned into status and reason.
    Headers headers;
    // Null stands for the body x, NUL, y, which a C string cannot express. The comparison in the
    // loop puts those three bytes in, so another case with a null body would be checked against
    // them too.
    const char *body;
  };
  const Case cases[] = {
      {"200 with empty body", "Content-Type: text/plain\r\nStatus: 200 OK\r\n\r\n", 200, "OK",
       {{"Content-Type", "text/plain"}}, ""},
      {"status without phrase, trailing blank", "Content-Type: text/plain\r\nStatus: 501 \r\n\r\n",
       501, "", {{"Content-Type", "text/plain"}}, ""},
      {"body kept byte for byte", "Content-Type: text/plain\r\nStatus: 400\r\n\r\nError: 6002 ",
       400, "", {{"Content-Type", "text/plain"}}, "Error: 6002 "},
      {"no Status is 200, LF line ends", "Content-Type: text/html\n\nhello\n", 200, "",
       {{"Content-Type", "text/html"}}, "hello\n"},
      {"only the first empty line ends the headers",
       "Status: 404 Not Here\r\n\r\nStatus: 500\r\n\r\nrest", 404, "Not Here", {},
       "Status: 500\r\n\r\nrest"},
      {"names in any case, values trimmed", "status:\t202  Taken \r\ncontent-type:  a/b \r\n\r\n",
       202, "Taken", {{"content-type", "a/b"}}, ""},
      {"other headers pass through in order",
       "X-A: 1\r\nContent-Type: t/p\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nLocation: /x\r\n\r\n",
       200, "", {{"X-A", "1"}, {"Content-Type", "t/p"}, {"Set-Cookie", "a=1"},
                 {"Set-Cookie", "b=2"}, {"Location", "/x"}}, ""},
      {"framing headers dropped",
       "Content-Type: t/p\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n"
       "Connection: close\r\n\r\nabc",
       200, "", {{"Content-Type", "t/p"}}, "abc"},
      {"body with NUL bytes", std::string("Content-Type: a/b\r\n\r\nx\0y", 24), 200, "",
       {{"Content-Type", "a/b"}}, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    CgiReply reply;
    std::string error;
    // The fields mean nothing after a failed parse, so this ends the whole test, later cases
    // included.
    ASSERT_TRUE(parse_cgi_reply(c.reply, &reply, &error)) << error;
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.reason, c.reason);
    EXPECT_EQ(reply.headers, c.headers);
    EXPECT_EQ(reply.body, c.body ? std::string(c.body) : std::string("x\0y", 3));
  }
}

// The announced length is what tells a cut body from a whole one.
TEST(CgiReply, KeepsTheAnnouncedLengthWhenItIsValid) {
  const struct {
    const char *reply;
    // The header itself is not passed on, but its value is kept. 99 over a three-byte body still
    // parses, so comparing the two is up to the caller; -1 does not fail the reply either, it just
    // counts as no length.
    std::optional<guint64> length;
  } cases[] = {
      {"Content-Type: t/p\r\nContent-Length: 99\r\n\r\nabc", 99},
      {"Content-Type: t/p\r\n\r\nabc", std::nullopt},
      {"Content-Type: t/p\r\nContent-Length: -1\r\n\r\nabc", std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reply);
    CgiReply reply;
    std::string error;
    ASSERT_TRUE(parse_cgi_reply(c.reply, &reply, &error)) << error;
    EXPECT_EQ(reply.content_length, c.length);
  }
}

TEST(ParseCgiReply, Refused) {
  struct Case {
    std::string reply;
    // A piece of the expected message, so the wording around it can change. It also fixes which
    // rule is reported first: "hello" has no colon either, yet must fail for its missing empty
    // line.
    const char *why;
  };
  // A status needs exactly three digits, then a blank or the line end, so 20, 2000 and 200OK fail.
  // 100 and 600 have the right form but are out of range.
  const Case cases[] = {
      {"", "no empty line"},
      {"Content-Type: text/plain\r\nStatus: 200 OK\r\n", "no empty line"},
      {"hello", "no empty line"},
      {"\r\nbody", "none of Content-Type, Location and Status"},
      {"X-A: 1\r\n\r\n", "none of Content-Type, Location and Status"},
      {"garbage\r\n\r\n", "without a colon"},
      {"Content-Type: a\r\n b\r\n\r\n", "folded"},
      {"Bad Name: x\r\n\r\n", "bad header name"},
      {": x\r\n\r\n", "bad header name"},
      {"Content-Type: a\rX-Injected: b\r\n\r\n", "control character"},
      {"Content-Type: a\r\nContent-Type: b\r\n\r\n", "more than one Content-Type"},
      {"Status: 200\r\nStatus: 404\r\n\r\n", "more than one Status"},
      {"Status: OK\r\n\r\n", "bad Status"},
      {"Status: 20\r\n\r\n", "bad Status"},
      {"Status: 2000\r\n\r\n", "bad Status"},
      {"Status: 200OK\r\n\r\n", "bad Status"},
      {"Status: 100 Continue\r\n\r\n", "bad Status"},
      {"Status: 600\r\n\r\n", "bad Status"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.reply));
    CgiReply reply;
    std::string error;
    EXPECT_FALSE(parse_cgi_reply(c.reply, &reply, &error));
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
  }
}

// --- form decoding --------------------------------------------------------

Params to_map(GHashTable *table) {
  // Copies the table into a sorted map, since a GHashTable iterates in no fixed order. Values must
  // not be null: a name without "=" has to be stored with an empty string.
  Params out;
  GHashTableIter iter;
  gpointer key;
  gpointer value;
  g_hash_table_iter_init(&iter, table);
  while (g_hash_table_iter_next(&iter, &key, &value)) {
    out[static_cast<const char *>(key)] = static_cast<const char *>(value);
  }
  return out;
}

TEST(FormParams, Decoding) {
  struct Case {
    const char *encoded;
    Params params;
  };
  // The first value of a repeated name wins, and only the first "=" splits, so k=a=b gives "a=b".
  // A pair with a broken escape or an escaped NUL is left out alone; the rest is still read.
  const Case cases[] = {
      {"cmd=start&target_ip=198.18.0.1", {{"cmd", "start"}, {"target_ip", "198.18.0.1"}}},
      {"a=1&a=2", {{"a", "1"}}},
      {"a+b=c%20d%2B%2b", {{"a b", "c d++"}}},
      {"flag&x=", {{"flag", ""}, {"x", ""}}},
      {"k=a=b", {{"k", "a=b"}}},
      {"bad=%zz&short=%4&ok=1", {{"ok", "1"}}},
      {"nul=%00&ok=1", {{"ok", "1"}}},
      {"&&a=1&", {{"a", "1"}}},
      {"", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.encoded);
    // The table frees its keys and values with g_free, so add_form_params has to store heap
    // copies, never pointers into the encoded text.
    GHashTable *table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    add_form_params(table, c.encoded);
    EXPECT_EQ(to_map(table), c.params);
    g_hash_table_unref(table);
  }
}

// --- what the admission judges before the server --------------------------

TEST(RequestLine, Judged) {
  struct Case {
    const char *received;
    RequestLine verdict;
  };
  // Without a line end there is no verdict yet, even if the text so far looks whole. Empty lines
  // ahead of the request are skipped, and a bare LF ends a line too.
  const Case cases[] = {
      {"", RequestLine::incomplete},
      {"\r\n\r\n", RequestLine::incomplete},
      {"GET /control.cgi HTTP/1.1", RequestLine::incomplete},
      {"GET /control.cgi HTTP/1.1\r\nHost: camera\r\n", RequestLine::http},
      {"GET /control.cgi HTTP/1.0\n", RequestLine::http},
      {"\r\nPOST /a?b=c HTTP/1.1\r\n", RequestLine::http},
      // A version libsoup refuses (505) is still its to answer.
      {"GET /x HTTP/0.9\r\n", RequestLine::http},
      {"GET /control.cgi\r\n", RequestLine::not_http},
      {"GET /control.cgi\n\n", RequestLine::not_http},
      {"HELLO\r\n", RequestLine::not_http},
      {"GET /a b\r\n", RequestLine::not_http},
      {"GET /x http/1.1\r\n", RequestLine::not_http},
      {"\r\n\r\nGET /x\r\n", RequestLine::not_http},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.received));
    EXPECT_EQ(check_request_line(c.received), c.verdict);
  }
}

TEST(ContentLength, Parsed) {
  struct Case {
    const char *text;
    std::optional<guint64> length;
  };
  // Digits only, leading zeros allowed. 18446744073709551615 is the largest 64-bit value; one more
  // must be refused, not wrapped to 0.
  const Case cases[] = {
      {"0", 0},
      {"65536", 65536},
      {"007", 7},
      {"18446744073709551615", G_MAXUINT64},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"+8", std::nullopt},
      {"", std::nullopt},
      {"8, 9", std::nullopt},
      {"8, 8", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // Matches no expected length, so a parser that returns true without storing a value fails.
    guint64 length = 12345;
    const bool parsed = parse_content_length(c.text, &length);
    EXPECT_EQ(parsed ? std::optional<guint64>(length) : std::nullopt, c.length);
  }
}

}  // namespace
