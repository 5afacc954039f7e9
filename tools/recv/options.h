// The command line of brenmar-recv: what a run listens on, records and shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tools/recv/core/sources.h"
#include "tools/recv/nats/options.h"
#include "tools/recv/web/foxglove.h"
#include "tools/recv/web/server.h"

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct Options {
  int port = 5000;
  std::string address = "0.0.0.0";
  std::string csv_path;
  std::string gcsv_path;
  std::string orientation = "XYZ";
  std::string footer;     // shown beneath the live view
  uint64_t count = 0;     // 0: no limit
  double duration = 0.0;  // 0: no limit
  bool json = false;
  bool arrival_times = false;
  std::optional<int64_t> clock_base_ns;
  size_t threads = 0;  // 0: one per core (default_threads)
  size_t max_sources = kDefaultMaxSources;
  // Every recording: its files together at most this size, and it ends when
  // a folder it writes has less free space than the floor (0: neither).
  uint64_t record_max_bytes = uint64_t{4} << 30;
  uint64_t record_min_free = uint64_t{256} << 20;
  WebOptions web;  // web.listen empty: no page
  FoxgloveOptions foxglove;  // foxglove.listen empty: no Foxglove connection
  std::string metrics_listen;  // --metrics ADDRESS:PORT; empty: /metrics on the page only
  NatsOptions nats;  // the JetStream hand-off, either way
  // The camera's logs instead of a live run: a log file to read, or the
  // camera's logs.cgi URL to fetch from (one uuid, all, or the list).
  std::string open_path;
  std::string fetch_url;
  std::string fetch_uuid;
  bool fetch_all = false;
  std::string out_dir = ".";
  double fetch_timeout_s = 30.0;
};

// Returns 0 with options filled, or the exit status (2 for bad usage).
int parse_options(int argc, char **argv, Options &options);

// A size in bytes: a whole number, or one with K, M, G or T (powers of 1024,
// "KiB" and so on too); false when it is none.
bool parse_size(const char *text, uint64_t &bytes);

// Receive threads without --threads: one per core, up to 8.
size_t default_threads();
