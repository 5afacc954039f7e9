/*
 * Maps record formats to their text names and back, matching case exactly.
 */
#include "logger/record_format.h"

#include <cstring>

bool parse_record_format(const char *text, RecordFormat *out) {
  if (text == nullptr) return false;
  if (strcmp(text, "compact") == 0) {
    *out = RecordFormat::compact;
  } else if (strcmp(text, "precise") == 0) {
    *out = RecordFormat::precise;
  } else {
    // *out is untouched here, so the caller's earlier value stands.
    return false;
  }
  return true;
}

const char *record_format_name(RecordFormat format) {
  return format == RecordFormat::precise ? "precise" : "compact";
}
