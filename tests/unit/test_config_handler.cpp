/*
 * Pins what the config handler returns together with the exact text it logs, including the source
 * position that each log line carries. A table runs the calls one after another, each under its
 * own LogCapture, and compares result and lines; two further tests cover the file content string
 * and repeated freeing. Edits that move a log statement in the handler therefore need the expected
 * text here changed too.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/config_handler.h"
#include "tests/unit/log_capture.h"

namespace {

using Lines = std::vector<std::string>;

// The lines of one failed load, in order. Calls that load first log them again each time, so a
// failed load is not remembered.
const std::string kLoadLines[] = {
    "[DEBUG]: config_handler:81:load_config_file(): Config not loaded yet, try loading from " +
        std::string(BRENMAR_PACKAGE_DIR) + "/config.xml. \n",
    "[WARN]: config_handler:93:load_config_file(): load_config_file: not impl. \n",
    "[WARN]: config_handler:97:load_config_file(): There was no way to load or create config. \n",
};

Lines load_then(const std::string &line) {
  Lines out(std::begin(kLoadLines), std::end(kLoadLines));
  out.push_back(line);
  return out;
}

TEST(ConfigHandler, EveryOperationLogsItsLinesAndResult) {
  struct Case {
    const char *name;
    std::function<int64_t()> call;
    int64_t result;
    Lines lines;
  };
  // A non-null address is enough to get past the item check (7000) and on to the failing load
  // (6000).
  static const int item = 1;
  const Case cases[] = {
      {"load", [] { return int64_t{load_config_file()}; }, 0,
       Lines(std::begin(kLoadLines), std::end(kLoadLines))},
      {"save without item", [] { return int64_t{config_handler_save_config(nullptr)}; }, 7000,
       {"[WARN]: config_handler:222:config_handler_save_config(): Config item is not "
        "initialized. \n"}},
      {"save with item", [] { return int64_t{config_handler_save_config(&item)}; }, 6000,
       load_then("[WARN]: config_handler:228:config_handler_save_config(): Loading the config "
                 "file failed. \n")},
      {"parameter without name", [] { return int64_t{config_handler_get_parameter_as_int(nullptr)}; },
       0,
       load_then("[WARN]: config_handler:245:config_handler_get_parameter_as_int(): Loading the "
                 "config file failed. \n")},
      {"parameter with name", [] { return int64_t{config_handler_get_parameter_as_int("rate")}; }, 0,
       load_then("[WARN]: config_handler:245:config_handler_get_parameter_as_int(): Loading the "
                 "config file failed. \n")},
      {"get_parameter", [] {
         // A pointer does not fit the int64_t result, so 0 stands for null here.
         char *value = get_parameter("rate");
         return int64_t{value != nullptr};
       },
       0, {"[WARN]: config_handler:166:get_parameter(): get_parameter: not impl. \n"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(capture.texts(), c.lines);
  }
}

TEST(ConfigHandler, FileContentIsEmptyAndOnlyLogsNotImplemented) {
  LogCapture capture;
  GString *content = config_handler_get_configuration_file_content();
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(content->len, 0u);
  // The caller owns the string; TRUE frees its characters as well.
  g_string_free(content, TRUE);
  EXPECT_EQ(capture.texts(),
            Lines{"[WARN]: config_handler:212:config_handler_get_configuration_file_content(): "
                  "config_handler_get_configuration_file_content: not impl. \n"});
}

TEST(ConfigHandler, FreeLeavesNothingLoaded) {
  config_handler_free();
  // A second call must cope with nothing being left to free.
  config_handler_free();
  EXPECT_FALSE(config_handler_is_loaded());
  EXPECT_EQ(load_config_file(), 0);
}

}  // namespace
