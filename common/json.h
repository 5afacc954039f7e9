// The one JSON writer of the host-side programs (the receiver's summary and
// page, the simulated camera's trace and stats): header-only, GLib for UTF-8.
//
//   JsonWriter json;
//   json.begin_object().string("dev", "/dev/cam0").integer("fd", 3).end_object();
//
// Commas come by themselves. A member is a key followed by one value: the
// two-argument calls write both, key() alone is followed by any value call
// (a nested object or array among them). Strings are always valid JSON:
// quotes and backslashes escaped, control characters (and DEL) as \u00XX,
// UTF-8 kept as it is, a byte that is not UTF-8 as U+FFFD.
#pragma once

#include <glib.h>

#include <cinttypes>
#include <cmath>
#include <concepts>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

class JsonWriter {
 public:
  JsonWriter() = default;
  // A disabled writer ignores every call: no string work where nobody reads
  // the result (the simulator's trace when it is off).
  explicit JsonWriter(bool enabled) : enabled_(enabled) {}

  JsonWriter &begin_object() { return open('{'); }
  JsonWriter &end_object() { return close('}'); }
  JsonWriter &begin_array() { return open('['); }
  JsonWriter &end_array() { return close(']'); }

  JsonWriter &key(std::string_view name) {
    if (!enabled_) return *this;
    separate();
    append_string(name);
    out_.push_back(':');
    return *this;
  }

  JsonWriter &string(std::string_view value) {
    if (!enabled_) return *this;
    separate();
    append_string(value);
    return *this;
  }

  // null for the empty text: a name or a file that is not there.
  JsonWriter &string_or_null(std::string_view value) {
    return value.empty() ? null() : string(value);
  }

  template <std::integral Int>
    requires(!std::same_as<Int, bool>)
  JsonWriter &integer(Int value) {
    if (!enabled_) return *this;
    char text[24];
    if constexpr (std::is_signed_v<Int>) {
      std::snprintf(text, sizeof text, "%" PRId64, static_cast<int64_t>(value));
    } else {
      std::snprintf(text, sizeof text, "%" PRIu64, static_cast<uint64_t>(value));
    }
    return raw(text);
  }

  template <std::integral Int>
  JsonWriter &integer(const std::optional<Int> &value) {
    return value ? integer(*value) : null();
  }

  // Nine significant digits (%.9g: a float reads back exactly); null for a
  // value that is not finite or not there.
  JsonWriter &number(double value) {
    if (!std::isfinite(value)) return null();
    return formatted("%.9g", value);
  }

  JsonWriter &number(const std::optional<double> &value) {
    return value ? number(*value) : null();
  }

  // A fixed number of decimals (%.*f; 0: a whole number, rounded as printf
  // rounds); null for a value that is not finite or not there.
  JsonWriter &fixed(const std::optional<double> &value, int decimals) {
    if (!value || !std::isfinite(*value)) return null();
    if (!enabled_) return *this;
    char text[352];  // the widest double at %.*f with up to 9 decimals
    std::snprintf(text, sizeof text, "%.*f", decimals < 0 ? 0 : decimals > 9 ? 9 : decimals, *value);
    return raw(text);
  }

  JsonWriter &boolean(bool value) { return raw(value ? "true" : "false"); }
  JsonWriter &null() { return raw("null"); }

  // A value that is JSON already.
  JsonWriter &raw(std::string_view json) {
    if (!enabled_) return *this;
    separate();
    out_.append(json);
    return *this;
  }

  // Members: the key, then the value.
  JsonWriter &string(std::string_view name, std::string_view value) {
    return key(name).string(value);
  }
  JsonWriter &string_or_null(std::string_view name, std::string_view value) {
    return key(name).string_or_null(value);
  }
  template <typename Int>
    requires std::integral<Int> && (!std::same_as<Int, bool>)
  JsonWriter &integer(std::string_view name, Int value) {
    return key(name).integer(value);
  }
  template <std::integral Int>
  JsonWriter &integer(std::string_view name, const std::optional<Int> &value) {
    return key(name).integer(value);
  }
  JsonWriter &number(std::string_view name, const std::optional<double> &value) {
    return key(name).number(value);
  }
  JsonWriter &fixed(std::string_view name, const std::optional<double> &value, int decimals) {
    return key(name).fixed(value, decimals);
  }
  JsonWriter &boolean(std::string_view name, bool value) { return key(name).boolean(value); }
  JsonWriter &raw(std::string_view name, std::string_view json) { return key(name).raw(json); }

  const std::string &str() const { return out_; }
  std::string take() { return std::move(out_); }

  // Appends value to out as a JSON string, quotes included.
  static void append_string(std::string *out, std::string_view value) {
    out->push_back('"');
    const char *p = value.data();
    const char *end = p + value.size();
    while (p < end) {
      const auto byte = static_cast<unsigned char>(*p);
      if (byte == '"' || byte == '\\') {
        out->push_back('\\');
        out->push_back(static_cast<char>(byte));
        ++p;
      } else if (byte < 0x20 || byte == 0x7f) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
        out->append(escaped);
        ++p;
      } else if (byte < 0x80) {
        out->push_back(static_cast<char>(byte));
        ++p;
      } else {
        const gunichar c = g_utf8_get_char_validated(p, end - p);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
          out->append("\\ufffd");
          ++p;
        } else {
          const char *next = g_utf8_next_char(p);
          out->append(p, static_cast<size_t>(next - p));
          p = next;
        }
      }
    }
    out->push_back('"');
  }

 private:
  // A value or key follows a comma unless it opens the text, a container or
  // a member's value: a complete JSON value never ends in '{', '[' or ':'.
  void separate() {
    if (out_.empty()) return;
    const char last = out_.back();
    if (last != '{' && last != '[' && last != ':') out_.push_back(',');
  }

  void append_string(std::string_view value) { append_string(&out_, value); }

  JsonWriter &open(char bracket) {
    if (!enabled_) return *this;
    separate();
    out_.push_back(bracket);
    return *this;
  }

  JsonWriter &close(char bracket) {
    if (enabled_) out_.push_back(bracket);
    return *this;
  }

  JsonWriter &formatted(const char *format, double value) {
    char text[40];
    std::snprintf(text, sizeof text, format, value);
    return raw(text);
  }

  bool enabled_ = true;
  std::string out_;
};
