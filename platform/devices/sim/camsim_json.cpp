#include "platform/devices/sim/camsim_json.h"

#include <cstdio>

void json_append_string(std::string *out, std::string_view value) {
  out->push_back('"');
  for (unsigned char c : value) {
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7F) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", c);
      out->append(esc);
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
  out->push_back('"');
}

void JsonFields::key(std::string_view k) {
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
