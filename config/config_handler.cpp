/*
 * Answers configuration requests with log lines and fixed results. Saving and the integer lookup
 * both pass through load_config_file first and go on only when it returns 1. The one piece of
 * shared state is a loaded flag, which load_config_file tests and config_handler_free clears.
 */
#include "config/config_handler.h"

#include "app/log.h"

namespace {

constexpr const char *kModule = "config_handler";
bool config_loaded = false;

}  // namespace

int load_config_file() {
  // Built before the flag is tested; g_autofree releases it on each return.
  g_autofree char *path = g_strdup_printf("%s/config.xml", BRENMAR_PACKAGE_DIR);
  if (config_loaded) {
    log_debug("%s:%d:%s(): Config already loaded, will not read from file.", kModule, 101,
              "load_config_file");
    return 1;
  }
  log_debug("%s:%d:%s(): Config not loaded yet, try loading from %s.", kModule, 81,
            "load_config_file", path);
  log_warn("%s:%d:%s(): %s: not impl.", kModule, 93, "load_config_file", "load_config_file");
  if (config_loaded) return 1;
  log_warn("%s:%d:%s(): There was no way to load or create config.", kModule, 97,
           "load_config_file");
  return 0;
}

// Hands the caller a new, empty GString, not null; the caller owns it and releases it with
// g_string_free.
GString *config_handler_get_configuration_file_content() {
  GString *content = g_string_new(nullptr);
  log_warn("%s:%d:%s(): %s: not impl.", kModule, 212,
           "config_handler_get_configuration_file_content",
           "config_handler_get_configuration_file_content");
  return content;
}

ResultCode config_handler_save_config(const void *item) {
  // Tested before the load, so a null item gives RESULT_INTERNAL_ERROR whatever the state of the
  // flag.
  if (item == nullptr) {
    log_warn("%s:%d:%s(): Config item is not initialized.", kModule, 222,
             "config_handler_save_config");
    return RESULT_INTERNAL_ERROR;
  }
  if (load_config_file() != 1) {
    log_warn("%s:%d:%s(): Loading the config file failed.", kModule, 228,
             "config_handler_save_config");
    return RESULT_CONFIG_SAVE_FAILED;
  }
  log_warn("%s:%d:%s(): %s: not impl.", kModule, 233, "config_handler_save_config",
           "config_handler_save_config");
  return RESULT_OK;
}

char *get_parameter(const char *) {
  log_warn("%s:%d:%s(): %s: not impl.", kModule, 166, "get_parameter", "get_parameter");
  return nullptr;
}

// The result is 0 on each path; the warning logged tells which check ended the call.
int config_handler_get_parameter_as_int(const char *name) {
  if (load_config_file() != 1) {
    log_warn("%s:%d:%s(): Loading the config file failed.", kModule, 245,
             "config_handler_get_parameter_as_int");
  } else if (name == nullptr) {
    log_warn("%s:%d:%s(): Parameter name is not initialized.", kModule, 251,
             "config_handler_get_parameter_as_int");
  } else {
    // g_autofree releases the value with g_free, so get_parameter must return GLib-allocated
    // memory or null.
    g_autofree char *value = get_parameter(name);
    log_warn("%s:%d:%s(): Getting parameter %s failed.", kModule, 258,
             "config_handler_get_parameter_as_int", name);
  }
  return 0;
}

void config_handler_free() { config_loaded = false; }

bool config_handler_is_loaded() { return config_loaded; }
