// The command line of brenmar-recv: what a run listens on, records and shows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/recv/core/sources.h"
#include "tools/recv/io/recording_sink.h"
#include "tools/recv/nats/options.h"
#include "tools/recv/web/foxglove.h"
#include "tools/recv/web/server.h"

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr std::array<bool, kSinkFormatCount> default_record_formats() {
  std::array<bool, kSinkFormatCount> on{};
  for (const SinkRow &row : kSinkRows) on[sink_index(row.format)] = row.by_default;
  return on;
}

struct Options {
  int port = 5000;
  std::string address = "0.0.0.0";
  // Each recording format's FILE (--csv, --gcsv, ...): empty, a name or a
  // pattern with {source}.
  std::array<std::string, kSinkFormatCount> record_paths;
  std::string &record_path(SinkFormat format) { return record_paths[sink_index(format)]; }
  const std::string &record_path(SinkFormat format) const {
    return record_paths[sink_index(format)];
  }
  // The formats the page's recordings and a fetch write (--record-formats).
  std::array<bool, kSinkFormatCount> record_formats = default_record_formats();
  std::string orientation = "XYZ";
  std::string frame_id = ros2::kDefaultFrameId;  // ROS 2 messages' header.frame_id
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
  // --camera URLs, in order (the page relays to the first); --backfill fills
  // the stream from each one's log, at most backfill_rate records a second.
  std::vector<std::string> cameras;
  bool backfill = false;
  double backfill_rate = 20000.0;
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

// The host of a URL when it is an IPv4 address, else "".
std::string url_ipv4_address(const std::string &url);

// Receive threads without --threads: one per core, up to 8.
size_t default_threads();
