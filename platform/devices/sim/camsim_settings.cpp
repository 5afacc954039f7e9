/*
 * Builds the simulated camera's settings from the environment, starting from the defaults in
 * CamsimSettings and overwriting only what is set and parses. A number that is malformed or out of
 * range is reported on standard error and leaves its default in place, so reading settings cannot
 * fail. The fault list and the clock start have parsers of their own that can also be called apart
 * from the environment.
 */
#include "platform/devices/sim/camsim_settings.h"

#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

struct FaultName {
  const char *name;
  CamsimFault fault;
};

// Spellings accepted in a fault list, matched exactly and with case. A new CamsimFault needs a row
// here, or no list can switch it on.
constexpr FaultName kFaultNames[] = {
    {"open-datacache0", CamsimFault::open_datacache0},
    {"open-cam0", CamsimFault::open_cam0},
    {"get-config", CamsimFault::get_config},
    {"set-config", CamsimFault::set_config},
    {"subscribe", CamsimFault::subscribe},
    {"unsubscribe", CamsimFault::unsubscribe},
    {"read", CamsimFault::read},
    {"read-hang", CamsimFault::read_hang},
    {"disk-gone", CamsimFault::disk_gone},
    {"disk-slow", CamsimFault::disk_slow},
};

// A variable set to nothing counts as unset, so callers see either null or at least one character.
const char *setting(const char *name) {
  const char *value = getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// An unsigned number in C notation (decimal, 0x hex), all of the text, within [lo, hi].
bool parse_unsigned(const char *text, uint64_t lo, uint64_t hi, uint64_t *out) {
  // g_ascii_strtoull would skip leading blanks and take a sign, turning "-1" into a huge value;
  // requiring a digit first rules both out.
  if (!g_ascii_isdigit(*text)) return false;
  char *end = nullptr;
  errno = 0;
  // Base 0 lets the prefix choose: "0x10" is 16, and a leading zero means octal, so "010" is 8.
  guint64 v = g_ascii_strtoull(text, &end, 0);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

void read_config_word(CamsimSettings *s) {
  const char *text = setting("CAMSIM_CONFIG_WORD");
  if (text == nullptr) return;
  uint64_t v = 0;
  if (parse_unsigned(text, 0, UINT32_MAX, &v)) {
    s->config_word = static_cast<uint32_t>(v);
  } else {
    fprintf(stderr, "camsim: CAMSIM_CONFIG_WORD=%s is not a 32-bit number; using 0x%08x\n", text,
            s->config_word);
  }
}

// *hz must hold the default on entry. Zero is refused because the sample schedule divides by the
// rate.
void read_rate(const char *name, uint32_t *hz) {
  const char *text = setting(name);
  if (text == nullptr) return;
  uint64_t v = 0;
  if (parse_unsigned(text, 1, 1000000, &v)) {
    *hz = static_cast<uint32_t>(v);
  } else {
    fprintf(stderr, "camsim: %s=%s is not a rate from 1 to 1000000 Hz; using %u\n", name, text,
            *hz);
  }
}

void read_clock_start(CamsimSettings *s) {
  const char *text = setting("CAMSIM_CLOCK_START");
  if (text == nullptr) return;
  if (!camsim_parse_clock_start(text, &s->clock_start_ns)) {
    fprintf(stderr,
            "camsim: CAMSIM_CLOCK_START=%s is not a number of seconds from 0 to %lld; using %lld "
            "ns\n",
            text, static_cast<long long>(kCamsimClockStartMax),
            static_cast<long long>(s->clock_start_ns));
  }
}

void read_disk_read_cut(CamsimSettings *s) {
  const char *text = setting("CAMSIM_DISK_READ_CUT");
  if (text == nullptr) return;
  uint64_t v = 0;
  if (parse_unsigned(text, 0, UINT64_MAX, &v)) {
    s->disk_read_cut = v;
  } else {
    fprintf(stderr, "camsim: CAMSIM_DISK_READ_CUT=%s is not a number of bytes; reads are not cut\n",
            text);
  }
}

std::string path_setting(const char *name) {
  const char *text = setting(name);
  return text != nullptr ? text : "";
}

}  // namespace

CamsimSettings camsim_read_settings() {
  CamsimSettings s;
  read_config_word(&s);
  read_rate("CAMSIM_GYRO_HZ", &s.base_hz[0]);
  read_rate("CAMSIM_ACCEL_HZ", &s.base_hz[1]);
  s.replay_path[0] = path_setting("CAMSIM_GYRO_REPLAY");
  s.replay_path[1] = path_setting("CAMSIM_ACCEL_REPLAY");
  if (const char *list = setting("CAMSIM_FAIL")) s.faults = camsim_parse_faults(list);
  s.trace_path = path_setting("CAMSIM_TRACE");
  s.stats_path = path_setting("CAMSIM_STATS");
  read_clock_start(&s);
  if (const char *root = setting("CAMSIM_STORAGE_ROOT")) s.storage_root = root;
  read_disk_read_cut(&s);
  s.undeletable = path_setting("CAMSIM_UNDELETABLE");
  return s;
}

CamsimFaults camsim_parse_faults(const char *list) {
  CamsimFaults faults;
  g_auto(GStrv) items = g_strsplit(list, ",", -1);
  for (char **item = items; *item != nullptr; ++item) {
    // g_strstrip shifts the text to the front of its own buffer, so *item still points at the
    // trimmed name for the message below.
    std::string_view name = g_strstrip(*item);
    // Stray commas and an empty list are accepted silently.
    if (name.empty()) continue;
    bool known = false;
    for (const auto &f : kFaultNames) {
      if (name == f.name) {
        faults.set(static_cast<size_t>(f.fault));
        known = true;
      }
    }
    if (!known) fprintf(stderr, "camsim: CAMSIM_FAIL: unknown fault '%s' ignored\n", *item);
  }
  return faults;
}

bool camsim_parse_clock_start(const char *text, int64_t *ns) {
  // Exact in integers: a double would lose nanoseconds at 1.7e9 s.
  int64_t seconds = 0;
  const char *p = text;
  if (!g_ascii_isdigit(*p)) return false;
  for (; g_ascii_isdigit(*p); ++p) {
    seconds = seconds * 10 + (*p - '0');
    // Checking after each digit keeps the next multiplication far from overflow, however long the
    // text is.
    if (seconds > kCamsimClockStartMax) return false;
  }
  int64_t fraction = 0;
  if (*p == '.') {
    ++p;
    int digits = 0;
    for (; g_ascii_isdigit(*p); ++p, ++digits) {
      if (digits == 9) return false;
      fraction = fraction * 10 + (*p - '0');
    }
    if (digits == 0) return false;
    // Scales the fraction to nanoseconds: "1.5" leaves 5 after one digit, eight more zeros make
    // 500000000, and the result is 1500000000.
    for (; digits < 9; ++digits) fraction *= 10;
  }
  // *ns is written only once the whole text is accepted, so a caller's default survives a refusal.
  if (*p != '\0') return false;
  *ns = seconds * 1000000000 + fraction;
  return true;
}
