// brenmar-recv --nats: every source's records, in batches, to a JetStream
// stream. The main loop hands records over (take, never blocking); a thread
// of the publisher's own sends the closed batches asynchronously and the
// client library's thread takes the acknowledgements. What the cluster did
// not acknowledge is sent again with the same message id, which the stream's
// duplicate window stores once. While the cluster cannot be reached the
// backlog holds what fits in its bytes; what did not fit is counted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/recv/nats/batcher.h"

struct NatsSettings {
  std::vector<std::string> urls;
  std::string stream = kNatsDefaultStream;
  std::string prefix = kNatsDefaultPrefix;
  int replicas = 0;        // 0: as many as URLs were given, at most 3
  int64_t max_age_s = 0;   // 0: no limit
  int64_t max_bytes = -1;  // -1: no limit
  int64_t duplicate_window_s = 120;
  size_t backlog_bytes = size_t{64} << 20;
  size_t batch_records = NatsBatcher::kDefaultMaxRecords;
  int64_t batch_age_ns = NatsBatcher::kDefaultMaxAgeNs;
  NatsLayout layout = nats_default_layout();
  int64_t connect_timeout_ms = 5000;
  // A stream lookup or an acknowledgement not back by then fails (a publish
  // is sent again).
  int64_t api_timeout_ms = 10000;
};

// "a,b" into {"a", "b"}, each with nats:// when it has no scheme; empty on
// an empty item.
std::vector<std::string> nats_split_urls(const std::string &list);

// Arrival-to-acknowledgement times of records, in buckets of 1/100 of a
// decade from 1 us.
class LatencyHistogram {
 public:
  void add(int64_t ns, uint64_t weight);
  uint64_t count() const { return count_; }
  std::optional<double> quantile_s(double q) const;  // the bucket's upper edge
  // The waits counted in buckets whose upper edge is at most seconds, and all together.
  uint64_t count_at_most(double seconds) const;
  double sum_s() const { return sum_s_; }

 private:
  static constexpr size_t kBuckets = 1100;  // 1 us .. 1e11 us
  std::array<uint64_t, kBuckets> buckets_{};
  uint64_t count_ = 0;
  double sum_s_ = 0.0;
};

// An acknowledged message: each of its records waited from its own arrival
// until now_ns, the batch's first record the longest. Adds every wait to
// latency and returns the longest (0 for none).
int64_t nats_add_ack_waits(const NatsBatch &batch, int64_t now_ns, LatencyHistogram &latency);

// The upper edges (seconds) of the acknowledgement-latency histogram in the metrics.
inline constexpr std::array<double, 12> kNatsLatencyEdges = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 10.0};

struct NatsPublishFigures {
  NatsBacklogFigures backlog;
  bool connected = false;
  bool stream_ready = false;
  uint64_t reconnects = 0;
  std::optional<double> latency_p50_s, latency_p99_s, latency_max_s;
  // Records acknowledged within each of kNatsLatencyEdges, all of them, their sum.
  std::array<uint64_t, kNatsLatencyEdges.size()> latency_at_most{};
  uint64_t latency_count = 0;
  double latency_sum_s = 0.0;
  std::string last_error;
};

// The "nats" member of the summary, a JSON object.
std::string nats_figures_json(const NatsPublishFigures &figures, const std::string &stream);

class NatsPublisher {
 public:
  // Connects in the background (the cluster may come later); null with the
  // reason in error only when the settings cannot work at all.
  static std::unique_ptr<NatsPublisher> start(const NatsSettings &settings, uint64_t run,
                                              std::string &error);
  ~NatsPublisher();
  NatsPublisher(const NatsPublisher &) = delete;
  NatsPublisher &operator=(const NatsPublisher &) = delete;

  // From the main loop only.
  void take(const TimedRecord &record, int64_t now_ns);
  void tick(int64_t now_ns);  // closes the batches that reached their age
  // Closes every batch and waits up to timeout_ms for the stream to take
  // what is held; then ends the connection. Returns true when nothing was
  // left unacknowledged.
  bool finish(int64_t timeout_ms);

  // The camera log a source's live batches belong to, from now on (main loop).
  void set_log_uuid(const std::string &source, std::optional<std::array<uint8_t, 16>> uuid);
  // Live batches the backlog had no room for (main loop, as they are refused).
  void on_live_dropped(std::function<void(const NatsBatch &)> observer);
  // A backfilled batch, from any thread: sent after every live one that waits.
  void publish_backfill(NatsBatch &&batch);
  // Called on the library's thread once the stream holds a backfilled batch.
  // Set before the first publish_backfill.
  void on_backfill_acked(std::function<void(const NatsBatch &)> observer);

  NatsPublishFigures figures() const;
  // The "nats" member of the summary, a JSON object.
  std::string figures_json() const;

  struct Impl;

 private:
  explicit NatsPublisher(std::unique_ptr<Impl> impl);
  void hand_over();
  std::unique_ptr<Impl> impl_;
};
