// One flat JSON object built field by field, for the trace and stats files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"

class JsonFields {
 public:
  JsonFields() = default;
  // A disabled object ignores every field: no trace file, no string work.
  explicit JsonFields(bool enabled) : enabled_(enabled) {}
  JsonFields &number(std::string_view key, int64_t value);
  JsonFields &text(std::string_view key, std::string_view value);
  // A value that is already JSON (a nested object).
  JsonFields &raw(std::string_view key, std::string_view json);
  std::string str() const { return body_ + "}"; }

 private:
  void key(std::string_view k);
  bool enabled_ = true;
  std::string body_ = "{";
};

