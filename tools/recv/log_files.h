// brenmar-recv --open and --fetch: the camera's logs instead of a live run.
#pragma once

#include "tools/recv/options.h"

// The exit status: 0, or 1 when a log could not be had or was damaged.
int run_camera_logs(const Options &options);
