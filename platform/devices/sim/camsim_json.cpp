/*
 * Builds a JSON object as text that stays open: only the copy returned by str() gets the closing
 * brace, so fields can still be added after it.
 */
#include "platform/devices/sim/camsim_json.h"

#include <cstdio>

void JsonFields::key(std::string_view k) {
  // A length of 1 is the opening brace alone, so the first field takes no comma.
  if (body_.size() > 1) body_.push_back(',');
  json_append_string(&body_, k);
  body_.push_back(':');
}

JsonFields &JsonFields::number(std::string_view k, int64_t value) {
  if (!enabled_) return *this;
  key(k);
  body_.append(std::to_string(value));
  return *this;
}

JsonFields &JsonFields::text(std::string_view k, std::string_view value) {
  if (!enabled_) return *this;
  key(k);
  json_append_string(&body_, value);
  return *this;
}

JsonFields &JsonFields::raw(std::string_view k, std::string_view json) {
  if (!enabled_) return *this;
  key(k);
  body_.append(json);
  return *this;
}
