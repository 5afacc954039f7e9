// The layout of the records a run sends: the 17-byte compact record
// (float32 time, scaled values) or the 19-byte precise one (sequence
// number, the driver's sec and usec, raw counts).
#pragma once

#include <string_view>

enum class RecordFormat : int { compact = 0, precise = 1 };

// "compact" or "precise", exactly; false for anything else.
inline bool parse_record_format(const char *text, RecordFormat *out) {
  if (text == nullptr) return false;
  const std::string_view name(text);
  if (name != "compact" && name != "precise") return false;
  *out = name == "precise" ? RecordFormat::precise : RecordFormat::compact;
  return true;
}

constexpr const char *record_format_name(RecordFormat format) {
  return format == RecordFormat::precise ? "precise" : "compact";
}
