// Outside text on its way into the log, and the target address a client names.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "app/log_escape.h"
#include "common/text.h"
#include "logger/target_address.h"

namespace {

// The returned string is a copy made before g_autofree releases the buffer, so callers own nothing
// from GLib.
std::string escaped(const char *text) {
  g_autofree char *out = log_escape(text);
  return out;
}

// Escaping keeps outside text on one log line: a newline comes out as a backslash and an n, so it
// cannot begin a line of its own. Backslashes are doubled to keep a written-out escape distinct
// from the same characters in the input.
TEST(LogEscape, ControlCharactersAndBackslashesAreWrittenOut) {
  struct Case {
    const char *in;
    const char *out;
  } cases[] = {
      {"198.18.0.1", "198.18.0.1"},
      {"", ""},
      {"a\nbrenmar[1]: FORGED", "a\\nbrenmar[1]: FORGED"},
      {"\r\t", "\\r\\t"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"},   // UTF-8 text stays
      {"csi\xc2\x9b", "csi\\xc2\\x9b"},               // U+009B, a C1 control
      {"c1\xc2\x80", "c1\\xc2\\x80"},                 // U+0080, the first C1 control
      {"c1\xc2\x9f", "c1\\xc2\\x9f"},                 // U+009F, the last
      {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},               // U+00A0, printable
      {"bad\xff\xfe", "bad\\xff\\xfe"},               // not UTF-8
      {"cut\xe2\x82", "cut\\xe2\\x82"},               // a sequence cut short
  };
  for (const Case &c : cases) EXPECT_EQ(escaped(c.in), c.out) << c.in;
  EXPECT_EQ(escaped(nullptr), "(null)");
}

// Blanks inside the text stay, and a text of nothing but blanks becomes empty.
TEST(TrimBlanks, TakesBlanksAndTabsOffBothEnds) {
  EXPECT_EQ(trim_blanks(" \t x y \t"), "x y");
  EXPECT_EQ(trim_blanks(" \t "), "");
}

// The last part fills all bytes that remain: 1179649 is 18 * 65536 + 1 and covers three bytes. A
// leading 0x means hexadecimal and a leading 0 octal, so 0xc6 and 0306 are both 198.
TEST(TargetAddress, AcceptsWholeAddressesInEveryInetAtonForm) {
  struct Case {
    const char *text;
    const char *dotted;
  } cases[] = {
      {"198.18.0.1", "198.18.0.1"},
      {"198.18.1", "198.18.0.1"},
      {"198.1179649", "198.18.0.1"},
      {"3323068417", "198.18.0.1"},
      {"0xc6.0x12.0.1", "198.18.0.1"},
      {"0306.022.0.01", "198.18.0.1"},
      {"127.0.0.1", "127.0.0.1"},
      {"1.2.3.255", "1.2.3.255"},
  };
  for (const Case &c : cases) {
    in_addr address{};
    ASSERT_TRUE(parse_target_address(c.text, &address)) << c.text;
    char shown[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &address, shown, sizeof shown), c.dotted) << c.text;
  }
}

// Stricter than inet_aton: blanks around the address are refused, and so are all zeros and all
// ones in any spelling, such as 0 and 0xffffffff. The part 08 fails because 8 is no octal digit.
TEST(TargetAddress, RefusesEverythingElse) {
  const std::string long_text(3000, '1');
  const char *cases[] = {
      nullptr, "", " ", "198.18.0.1 ", " 198.18.0.1", "198.18.0.1 junk", "198.18.0.1\n",
      "198.18.0.1\nbrenmar[1]: FORGED", "198.18.0.1\t", "0.0.0.0", "0", "255.255.255.255",
      "0xffffffff", "camera.local", "localhost", "198.18.0.256", "1.2.3.4.5", "198.18.0.",
      "08.1.1.1", "::1", "198.18.0.1:5000", long_text.c_str(),
  };
  for (const char *text : cases) {
    in_addr address{};
    EXPECT_FALSE(parse_target_address(text, &address)) << (text ? text : "(null)");
  }
}

}  // namespace
