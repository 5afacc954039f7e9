/*
 * Turns one line of text into a sample by cutting it at commas from left to right. Each field is
 * checked against the table row with its index, which gives both the range and the error text. The
 * values gather in a local array, so a bad last field leaves the caller's sample untouched.
 */
#include "platform/devices/sim/replay_line.h"
#include "common/text.h"

#include <array>
#include <charconv>

namespace {

// A whole field as one decimal integer in [lo, hi]; a leading '+' is allowed.
bool parse_field(std::string_view field, int64_t lo, int64_t hi, int64_t *value) {
  field = trim_blanks(field);
  // std::from_chars accepts a minus but no plus, so the plus is taken off here; without the second
  // check "+-5" would pass as -5.
  if (!field.empty() && field.front() == '+') {
    field.remove_prefix(1);
    if (!field.empty() && field.front() == '-') return false;
  }
  if (field.empty()) return false;
  const char *end = field.data() + field.size();
  auto [ptr, ec] = std::from_chars(field.data(), end, *value);
  // Requiring ptr at the end refuses "12x" and "1 2"; a number too big for int64_t shows in ec.
  return ec == std::errc() && ptr == end && *value >= lo && *value <= hi;
}

struct FieldRule {
  int64_t lo, hi;
  const char *error;
};

// Rows stand in field order. The first two ranges join signed and unsigned 32-bit values, so both
// -1 and 4294967295 pass and end up as the same uint32_t.
constexpr std::array<FieldRule, 5> kFields = {{
    {INT32_MIN, UINT32_MAX, "sec is not a 32-bit integer"},
    {INT32_MIN, UINT32_MAX, "usec is not a 32-bit integer"},
    {INT16_MIN, INT16_MAX, "x is not a 16-bit signed integer"},
    {INT16_MIN, INT16_MAX, "y is not a 16-bit signed integer"},
    {INT16_MIN, INT16_MAX, "z is not a 16-bit signed integer"},
}};

}  // namespace

ReplayParse parse_replay_line(std::string_view line, ReplaySample *out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view rest = trim_blanks(line);
  if (rest.empty() || rest.front() == '#') return {ReplayLine::skip, nullptr};

  std::array<int64_t, kFields.size()> values{};
  for (size_t i = 0; i < kFields.size(); ++i) {
    size_t comma = rest.find(',');
    bool last = i + 1 == kFields.size();
    if (!last && comma == std::string_view::npos) {
      return {ReplayLine::malformed, "expected five fields sec,usec,x,y,z"};
    }
    // A comma left in the last field means a sixth one, even an empty one as in "1,2,3,4,5,".
    if (last && comma != std::string_view::npos) {
      return {ReplayLine::malformed, "more than five fields"};
    }
    std::string_view field = last ? rest : rest.substr(0, comma);
    if (!parse_field(field, kFields[i].lo, kFields[i].hi, &values[i])) {
      return {ReplayLine::malformed, kFields[i].error};
    }
    if (!last) rest.remove_prefix(comma + 1);
  }
  out->sec = static_cast<uint32_t>(values[0]);
  out->usec = static_cast<uint32_t>(values[1]);
  out->x = static_cast<int16_t>(values[2]);
  out->y = static_cast<int16_t>(values[3]);
  out->z = static_cast<int16_t>(values[4]);
  return {ReplayLine::sample, nullptr};
}
