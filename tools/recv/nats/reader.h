// brenmar-recv --from-nats: one camera's records read back from the stream.
// NatsReplay counts them as a live run counts what it receives (the same
// per-sensor figures, the precise records' sequence accounting), so the
// files, the summary and the page come out as a live run's do; NatsReader
// is the subscription that feeds it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/recv/nats/message.h"
#include "tools/recv/core/sources.h"

class NatsReplay {
 public:
  // Batches held back while one before them is missing, per camera and
  // sensor; past this the missing one counts as lost. More than a publisher
  // has in flight, so that a republished message finds its place.
  static constexpr size_t kMaxHeldBatches = 2 * kNatsMaxInFlight;
  // Records held over every lane at most, whatever the messages claim (a
  // stream may hold many lanes of one camera): past it, the lane holding
  // the most gives up on its gap.
  static constexpr size_t kMaxHeldRecords = size_t{1} << 20;

  explicit NatsReplay(std::optional<int64_t> clock_base_ns = std::nullopt)
      : state_(clock_base_ns) {}

  // Counts the message's records, in the order of their batch numbers, and
  // appends them, named, to released. A batch that comes before the one it
  // follows (a republish after a failure came out of turn) waits for it.
  // limit: the records taken over the run.
  void take(NatsDecoded message, RecordLimit &limit, std::vector<TimedRecord> &released);
  // Gives up on the missing batches: everything held, in order.
  void flush(RecordLimit &limit, std::vector<TimedRecord> &released);

  const ReceiverState &state() const { return state_; }
  uint64_t messages() const { return messages_; }
  uint64_t runs() const { return runs_; }  // publishing runs seen (a receiver's restart: 2)
  // Batches that were never there (their numbers skipped) or came again.
  uint64_t batch_gaps() const { return batch_gaps_; }
  uint64_t reordered_batches() const { return reordered_batches_; }  // put back in order
  size_t held() const;
  size_t held_records() const { return held_records_; }

 private:
  struct Lane {
    uint64_t run = 0;
    uint64_t next = 0;  // the batch number expected
    std::map<uint64_t, NatsDecoded> held;
  };
  void count(const NatsDecoded &message, RecordLimit &limit, std::vector<TimedRecord> &released);
  void drain(Lane &lane, RecordLimit &limit, std::vector<TimedRecord> &released);
  void give_up(Lane &lane, RecordLimit &limit, std::vector<TimedRecord> &released);
  void skip_gap(Lane &lane, RecordLimit &limit, std::vector<TimedRecord> &released);

  ReceiverState state_;
  uint64_t messages_ = 0;
  uint64_t runs_ = 0;
  uint64_t batch_gaps_ = 0;
  uint64_t reordered_batches_ = 0;
  size_t held_records_ = 0;
  std::vector<uint64_t> runs_seen_;
  std::map<std::pair<std::string, Sensor>, Lane> lanes_;
};

struct NatsReadSettings {
  std::vector<std::string> urls;
  std::string stream = kNatsDefaultStream;
  std::string prefix = kNatsDefaultPrefix;
  std::string camera;                   // ADDRESS or ADDRESS:PORT
  std::optional<int64_t> since_unix_ns;  // none: from the stream's first message
  int64_t connect_timeout_ms = 5000;
  int64_t api_timeout_ms = 10000;
};

// Every message the stream holds on one camera's subjects (settings.camera,
// an ADDRESS), oldest first, to each, up to what was stored when asked: what
// a restarted receiver learns of the camera. True when read to the end (a
// stream that does not exist holds nothing); false with the reason in error.
bool nats_scan_camera(const NatsReadSettings &settings,
                      const std::function<void(const NatsDecoded &)> &each, std::string &error);

class NatsReader {
 public:
  // notify_fd: an eventfd written when messages wait.
  static std::unique_ptr<NatsReader> start(const NatsReadSettings &settings, int notify_fd,
                                           std::string &error);
  ~NatsReader();
  NatsReader(const NatsReader &) = delete;
  NatsReader &operator=(const NatsReader &) = delete;

  // Records waiting to be taken at most: past it the library's thread waits,
  // and the server, its flow control unanswered, stops sending.
  static constexpr size_t kMaxQueuedRecords = size_t{1} << 18;

  // The messages that came since the last call.
  void take(std::vector<NatsDecoded> &out);
  // Every message the stream held for the camera when it was last asked
  // has been delivered (the consumer had nothing more pending).
  bool caught_up() const;
  // Messages not of the layout, or not of the subject they came on.
  uint64_t malformed() const;
  std::string error() const;

  struct Impl;

 private:
  explicit NatsReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
