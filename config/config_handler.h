// Configuration store. Its operations are placeholders that report
// "not impl." and return fixed results; config.xml is never opened.
#pragma once

#include <glib.h>

#include "app/result_code.h"

int load_config_file();
GString *config_handler_get_configuration_file_content();
// Only the presence of item is tested.
ResultCode config_handler_save_config(const void *item);
int config_handler_get_parameter_as_int(const char *name);
char *get_parameter(const char *name);
void config_handler_free();
bool config_handler_is_loaded();
