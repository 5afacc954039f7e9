/*
 * Runs the camera simulator under a test's own settings and turns the JSON files it leaves in a
 * temporary folder into plain structs. The settings travel through environment variables, which
 * belong to the whole process, so a second SimEnvironment alive at the same time would clear those
 * of the first. After start(), trace() and stats() read and parse their file anew on each call,
 * and nothing is cached. Problems are reported with ADD_FAILURE or EXPECT_TRUE, which let the test
 * run on, so the functions still return a fallback value.
 */
#include "tests/unit/camsim_test_support.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <cstdlib>

#include "logger/sensors.h"
#include "platform/devices/sim/camsim.h"
#include "tests/unit/camera_requests.h"

namespace {

// A setting left out of this list would outlive its test and leak into the next one.
constexpr const char *kSettingNames[] = {
    "CAMSIM_CONFIG_WORD",  "CAMSIM_GYRO_HZ", "CAMSIM_ACCEL_HZ", "CAMSIM_GYRO_REPLAY",
    "CAMSIM_ACCEL_REPLAY", "CAMSIM_FAIL",    "CAMSIM_TRACE",    "CAMSIM_STATS",
    "CAMSIM_CLOCK_START",
};

void clear_settings() {
  for (const char *name : kSettingNames) unsetenv(name);
}

// An unreadable file and an empty one both give "", so a missing trace reads as no lines, while
// stats() treats "" as a failure.
std::string read_text(const std::string &path) {
  g_autofree char *contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) return "";
  return std::string(contents, length);
}

// Accepts a null parent, so lookups can be chained and the failure surfaces in member_int().
JsonObject *member_object(JsonObject *parent, const char *name) {
  return parent != nullptr && json_object_has_member(parent, name)
             ? json_object_get_object_member(parent, name)
             : nullptr;
}

int64_t member_int(JsonObject *parent, const char *name) {
  if (parent == nullptr || !json_object_has_member(parent, name)) {
    ADD_FAILURE() << "stats: no member " << name;
    return -1;
  }
  return json_object_get_int_member(parent, name);
}

// The values are positional and must keep the field order of StreamStats. A missing stream gives
// three failures and -1 in each field.
StreamStats stream_stats(JsonObject *streams, const char *name) {
  JsonObject *o = member_object(streams, name);
  return {member_int(o, "produced"), member_int(o, "delivered"), member_int(o, "overruns")};
}

}  // namespace

int64_t TraceLine::num(const std::string &key) const {
  auto it = numbers.find(key);
  if (it == numbers.end()) {
    ADD_FAILURE() << "trace line has no number " << key;
    return INT64_MIN;
  }
  return it->second;
}

std::string TraceLine::str(const std::string &key) const {
  auto it = texts.find(key);
  if (it == texts.end()) {
    ADD_FAILURE() << "trace line has no text " << key;
    return "";
  }
  return it->second;
}

SimEnvironment::SimEnvironment() {
  g_autofree char *dir = g_dir_make_tmp("camsim-test-XXXXXX", nullptr);
  if (dir == nullptr) ADD_FAILURE() << "cannot make a temporary folder";
  dir_ = dir != nullptr ? dir : "/tmp";
  clear_settings();
  camsim_reset();
}

SimEnvironment::~SimEnvironment() {
  clear_settings();
  camsim_reset();
  g_autoptr(GDir) d = g_dir_open(dir_.c_str(), 0, nullptr);
  if (d == nullptr) return;
  while (const char *name = g_dir_read_name(d)) g_remove(path(name).c_str());
  g_rmdir(dir_.c_str());
}

// Old files go first, so that a later read cannot pick up lines from an earlier start(). The reset
// comes last, once the environment is complete.
void SimEnvironment::start(const Settings &settings) {
  clear_settings();
  g_remove(path("trace.jsonl").c_str());
  g_remove(path("stats.json").c_str());
  setenv("CAMSIM_TRACE", path("trace.jsonl").c_str(), 1);
  setenv("CAMSIM_STATS", path("stats.json").c_str(), 1);
  // Runs after the two defaults and overwrites, so a given CAMSIM_TRACE wins; trace() still reads
  // trace.jsonl in the folder.
  for (const auto &[name, value] : settings) setenv(name, value.c_str(), 1);
  camsim_reset();
}

std::string SimEnvironment::write_file(const std::string &name, const std::string &contents) const {
  std::string p = path(name);
  // The explicit length lets contents hold NUL bytes.
  EXPECT_TRUE(g_file_set_contents(p.c_str(), contents.data(), static_cast<gssize>(contents.size()),
                                  nullptr));
  return p;
}

std::vector<TraceLine> SimEnvironment::trace() const {
  return read_trace_file(path("trace.jsonl"));
}

std::vector<TraceLine> read_trace_file(const std::string &path) {
  std::vector<TraceLine> lines;
  std::string text = read_text(path);
  g_auto(GStrv) raw = g_strsplit(text.c_str(), "\n", -1);
  for (char **line = raw; *line != nullptr; ++line) {
    // Text ending in a newline splits into one extra empty piece: "a\nb\n" gives "a", "b" and "".
    if (**line == '\0') continue;
    g_autoptr(JsonParser) parser = json_parser_new();
    g_autoptr(GError) error = nullptr;
    if (!json_parser_load_from_data(parser, *line, -1, &error)) {
      ADD_FAILURE() << "trace line is not JSON: " << *line << ": " << error->message;
      continue;
    }
    JsonNode *root = json_parser_get_root(parser);
    if (!JSON_NODE_HOLDS_OBJECT(root)) {
      ADD_FAILURE() << "trace line is not an object: " << *line;
      continue;
    }
    // The JSON nodes belong to the parser, which is freed at the end of each pass, so names and
    // texts are copied into the maps.
    TraceLine parsed;
    JsonObject *object = json_node_get_object(root);
    JsonObjectIter iter;
    const char *name = nullptr;
    JsonNode *value = nullptr;
    json_object_iter_init(&iter, object);
    while (json_object_iter_next(&iter, &name, &value)) {
      GType type = json_node_get_value_type(value);
      if (type == G_TYPE_INT64) {
        parsed.numbers[name] = json_node_get_int(value);
      } else if (type == G_TYPE_STRING) {
        parsed.texts[name] = json_node_get_string(value);
      } else {
        // Fractions, booleans, nulls and nested values end here; the field is dropped but the line
        // is kept.
        ADD_FAILURE() << "trace field " << name << " is neither number nor text: " << *line;
      }
    }
    lines.push_back(std::move(parsed));
  }
  return lines;
}

void SimEnvironment::clear_trace() const {
  EXPECT_TRUE(g_file_set_contents(path("trace.jsonl").c_str(), "", 0, nullptr));
}

SimStats SimEnvironment::stats() const {
  SimStats stats;
  std::string text = read_text(path("stats.json"));
  g_autoptr(JsonParser) parser = json_parser_new();
  g_autoptr(GError) error = nullptr;
  // With empty text the parser is not run and error stays null, so the message prints the text
  // instead.
  if (text.empty() || !json_parser_load_from_data(parser, text.c_str(), -1, &error)) {
    ADD_FAILURE() << "stats file missing or not JSON: " << text;
    return stats;
  }
  JsonNode *root = json_parser_get_root(parser);
  // A root that is not an object becomes null, and each lookup below then reports its own missing
  // member.
  JsonObject *top = JSON_NODE_HOLDS_OBJECT(root) ? json_node_get_object(root) : nullptr;
  stats.clock_zero_monotonic_ns = member_int(top, "clock_zero_monotonic_ns");
  stats.clock_zero_realtime_ns = member_int(top, "clock_zero_realtime_ns");
  stats.fifo_depth = member_int(top, "fifo_depth");
  JsonObject *streams = member_object(top, "streams");
  stats.gyro = stream_stats(streams, "gyro_raw");
  stats.accel = stream_stats(streams, "accel_raw");
  return stats;
}

// Gives the code for the target built for, not the table's fixed camera_code or lp64_code.
unsigned long request_code(const std::string &req) {
  for (const CameraRequest &r : kCameraRequests) {
    if (req == r.name) return r.code;
  }
  ADD_FAILURE() << "no request " << req;
  return 0;
}
