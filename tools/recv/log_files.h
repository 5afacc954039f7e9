// brenmar-recv --open and --fetch: the camera's logs instead of a live run.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tools/recv/options.h"

// The exit status: 0, or 1 when a log could not be had or was damaged.
int run_camera_logs(const Options &options);

// What fetching one log into a folder gave: its files (gcsv, CSV, JSON, the
// log itself), or why not in words.
struct LogFetch {
  bool ok = false;
  std::vector<std::string> paths;
  std::string error;
};

// The live page's conversion: fetches the log uuid from logs_url into dir as
// --fetch does, on a thread of its own; done runs on the main loop. options
// outlives the fetch.
void fetch_camera_log_async(const Options &options, const std::string &logs_url,
                            const std::string &dir, const std::string &uuid,
                            std::function<void(const LogFetch &)> done);
