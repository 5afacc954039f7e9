// The JSON writer that the receiver's summary and page and the simulator's
// trace and stats are written with.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "common/json.h"

namespace {

TEST(JsonWriter, StringsAreAlwaysValidJsonWithUtf8Kept) {
  struct Case {
    // A std::string, since the "nul\0x" case has a zero byte inside; a plain C string would end
    // there.
    std::string in;
    const char *out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\x01\x1f\x7f", "\"\\u000a\\u0009\\u0001\\u001f\\u007f\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"gr\xc3\xbc\xc3\x9f", "\"gr\xc3\xbc\xc3\x9f\""},
      {"\xf0\x9f\x93\xb7", "\"\xf0\x9f\x93\xb7\""},  // four bytes, one character
      {"bad\xff", "\"bad\\ufffd\""},
      {"cut\xe2\x82", "\"cut\\ufffd\\ufffd\""},
      {"{:[", "\"{:[\""},  // brackets inside a string take no comma after them
  };
  for (const Case &c : cases) {
    JsonWriter json;
    json.begin_array().string(c.in).string(c.in).end_array();
    EXPECT_EQ(json.str(), std::string("[") + c.out + "," + c.out + "]") << c.in;
  }
}

// A value that follows key() takes no comma, while one that follows another value in the same
// array or object does, also right after a nested array or object has closed. raw() text counts as
// one value.
TEST(JsonWriter, CommasBetweenMembersAndElementsAtEveryDepth) {
  JsonWriter json;
  json.begin_object()
      .integer("a", 1)
      .key("b")
      .begin_array()
      .integer(1)
      .string("x")
      .begin_object()
      .key("c")
      .null()
      .end_object()
      .begin_array()
      .end_array()
      .end_array()
      .key("d")
      .begin_object()
      .end_object()
      .raw("e", "[1,2]")
      .boolean("f", false)
      .end_object();
  EXPECT_EQ(json.str(), R"({"a":1,"b":[1,"x",{"c":null},[]],"d":{},"e":[1,2],"f":false})");
}

// Values that JSON cannot express (NaN, infinity) and empty optionals are written as null. fixed()
// rounds an exact tie to even, so 2.5 gives 2 but 2.5000001 gives 3, and 3999.99951 carries up to
// 4000.000 with its zeros kept.
TEST(JsonWriter, NumbersAndWhatIsNotThere) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  JsonWriter json;
  json.begin_object()
      .number("float", 0.1f)  // nine digits read back to the float
      .number("small", 1.25e-7)
      .number("nan", std::nan(""))
      .number("inf", -kInf)
      .number("none", std::nullopt)
      .integer("min", std::numeric_limits<int64_t>::min())
      .integer("max", std::numeric_limits<uint64_t>::max())
      .integer("none_count", std::optional<uint64_t>())
      .integer("count", std::optional<int32_t>(-7))
      .fixed("half_even", 2.5, 0)
      .fixed("half_up", 2.5000001, 0)
      .fixed("rate", 3999.99951, 3)
      .fixed("inf_rate", kInf, 3)
      .string_or_null("empty", "")
      .string_or_null("name", "a")
      .end_object();
  EXPECT_EQ(json.str(),
            R"({"float":0.100000001,"small":1.25e-07,"nan":null,"inf":null,"none":null,)"
            R"("min":-9223372036854775808,"max":18446744073709551615,"none_count":null,)"
            R"("count":-7,"half_even":2,"half_up":3,"rate":4000.000,"inf_rate":null,)"
            R"("empty":null,"name":"a"})");
}

// The calls still chain on a disabled writer, so callers need no check of their own.
TEST(JsonWriter, DisabledWriterWritesNothing) {
  JsonWriter json(false);
  json.begin_object().string("dev", "/dev/cam0").integer("fd", 3).key("x").begin_array();
  json.number(1.0).fixed(2.0, 1).raw("{}").end_array().end_object();
  EXPECT_EQ(json.str(), "");
}

}  // namespace
