// One run of the receiver: its options, receive threads, files and page, and
// what the main loop makes of them (figures, rates, the live view).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>

#include "tools/recv/backfill.h"
#include "tools/recv/core/sources.h"
#include "tools/recv/foxglove_feed.h"
#include "tools/recv/core/stats.h"
#include "tools/recv/io/recordings.h"
#include "tools/recv/io/worker.h"
#include "tools/recv/nats/publisher.h"
#include "tools/recv/nats/reader.h"
#include "tools/recv/options.h"
#include "tools/recv/web/server.h"

struct Receiver {
  explicit Receiver(const Options &o) : options(o), shared(o.count, o.max_sources) {}
  // The backfill's threads use the publisher: they end before it does, on every way out.
  ~Receiver() {
    if (backfill) backfill->stop();
  }
  Receiver(const Receiver &) = delete;
  Receiver &operator=(const Receiver &) = delete;

  Options options;
  ReceiveShared shared;
  std::vector<std::unique_ptr<ReceiveWorker>> workers;
  std::string listen_address;
  int64_t started_ns = 0;
  GMainLoop *loop = nullptr;
  bool live = false;
  bool stopping = false;
  int exit_status = 0;
  std::unique_ptr<Recordings> recordings;
  std::vector<TimedRecord> released;
  RecvWebPtr web;
  std::unique_ptr<FoxgloveFeed> foxglove;  // --foxglove
  std::optional<FoxgloveFigures> foxglove_final;  // its figures as it closed
  // The page plots the camera of --camera (its IPv4 host), else the first source.
  std::string plotted_source;
  std::string camera_host;
  bool page_recording = false;  // the recordings were started from the page
  // Recordings that ended by themselves (a failed write, a limit), for the
  // summary; a command-line recording that lost data makes the exit status 1.
  std::vector<std::string> recordings_ended;
  bool recording_lost = false;
  // The command line's MCAP goes to standard output: the summary to standard error.
  bool summary_to_stderr = false;
  uint64_t refreshes = 0;
  uint64_t kernel_drops = 0;
  uint64_t kernel_drops_at_start = 0;  // turned away while the sockets were set up
  // Rates over the last second, per source (by key) and of all together.
  std::map<uint64_t, std::array<RateMeter, kSensorCount>> source_rates;
  std::array<RateMeter, kSensorCount> total_rates{};
  // --backfill: before the publisher, whose acknowledgements it hears until the publisher ends.
  std::unique_ptr<Backfill> backfill;
  std::unique_ptr<NatsPublisher> nats;      // --nats
  std::unique_ptr<NatsReader> nats_reader;  // --from-nats, with the replay it feeds
  std::unique_ptr<NatsReplay> replay;
  std::vector<NatsDecoded> read_back;
  uint64_t read_malformed = 0;  // the reader's count, once it has ended
};

// Ends the main loop.
void stop(Receiver &r);

// The figures of every thread, joined, with the rates and files of the run.
ReceiverView make_view(Receiver &r);

// The records the threads released, to the files and the page: off the receive threads.
void record_released(Receiver &r);

// Samples each source's and the total record counts for the live rates.
void sample_rates(Receiver &r);

void update_kernel_drops(Receiver &r);

void draw_live_view(Receiver &r);

// The summary as one JSON object, with the NATS figures when publishing.
std::string summary_json(Receiver &r, int64_t now_ns);

// The host of a URL when it is an IPv4 address, else "": the page plots that
// camera's source (a camera named otherwise: the first source).
std::string url_ipv4_host(const std::string &url);

// What the page's watch of the camera needs: the records and rates of the
// sources at address (or of the plotted source when address is "").
CameraSeen camera_seen(Receiver &r, const std::string &address);
