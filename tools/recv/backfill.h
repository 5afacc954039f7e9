// brenmar-recv --backfill: the records the stream is missing, read from each
// camera's own log and published as backfilled batches. A thread per camera
// polls its status.cgi for the recording's uuid, learns at start what the
// stream holds of that log, and asks logs.cgi for each settled hole, one
// request at a time; the main loop only tells it what came live (never
// waiting on it), the publisher sends its batches after every live one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/recv/core/timeline.h"
#include "tools/recv/nats/backfill_plan.h"
#include "tools/recv/nats/publisher.h"
#include "tools/recv/options.h"

class Backfill {
 public:
  // Starts a thread per camera of options.cameras; publisher outlives this.
  Backfill(const Options &options, NatsPublisher &publisher);
  ~Backfill();
  Backfill(const Backfill &) = delete;
  Backfill &operator=(const Backfill &) = delete;

  // From the main loop: the records released live, before they go to the publisher.
  void take(const std::vector<TimedRecord> &released, int64_t now_ns);
  // From the main loop: a camera's log uuid, once known, goes on its live batches.
  void tick();
  // Ends the threads (what they published is still acknowledged afterwards).
  void stop();

  std::vector<BackfillFigures> figures() const;
  // The "backfill" member of the summary: a JSON array, a camera an element.
  std::string figures_json() const;
  // A line a camera for the text summary.
  std::string summary_lines() const;

  struct Camera;

 private:
  // By a source's "ADDRESS:PORT"; cameras_ never changes once made, so any thread may ask.
  Camera *camera_of(const std::string &source) const;
  std::vector<std::unique_ptr<Camera>> cameras_;
  // The main loop's: each source ("ADDRESS:PORT") a record names, to its camera or none.
  std::unordered_map<std::string, Camera *> by_source_;
};
