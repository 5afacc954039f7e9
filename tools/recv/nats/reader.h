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

#include "tools/recv/nats/backfill_plan.h"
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
  // Precise records held past a gap in their seqs over every lane at most
  // (a gap's backfill is stored after the live records that follow it):
  // past it, the lane holding the most gives up on its gap.
  static constexpr size_t kMaxGapRecords = size_t{1} << 20;

  explicit NatsReplay(std::optional<int64_t> clock_base_ns = std::nullopt)
      : state_(clock_base_ns) {}

  // Counts the message's records, in the order of their batch numbers, and
  // appends them, named, to released. A batch that comes before the one it
  // follows (a republish after a failure came out of turn) waits for it.
  // limit: the records taken over the run.
  void take(NatsDecoded message, RecordLimit &limit, std::vector<TimedRecord> &released);
  // Gives up on the missing batches and sequence numbers: everything held, in order.
  void flush(RecordLimit &limit, std::vector<TimedRecord> &released);
  // Caught up: a batch still missing is not coming (a backfill still may).
  void flush_batches(RecordLimit &limit, std::vector<TimedRecord> &released);
  // The main loop's clock, for the time a gap has been held open.
  void set_now(int64_t now_ns) { now_ns_ = now_ns; }
  // Gives up on the sequence gaps held open since before now_ns - wait_ns.
  void expire(int64_t now_ns, int64_t wait_ns, RecordLimit &limit,
              std::vector<TimedRecord> &released);

  const ReceiverState &state() const { return state_; }
  uint64_t messages() const { return messages_; }
  uint64_t runs() const { return runs_; }  // publishing runs seen (a receiver's restart: 2)
  // Batches that were never there (their numbers skipped) or came again.
  uint64_t batch_gaps() const { return batch_gaps_; }
  uint64_t reordered_batches() const { return reordered_batches_; }  // put back in order
  // Records of the same camera, sensor, log and seq as one given already: dropped.
  uint64_t duplicates() const { return duplicates_; }
  uint64_t backfilled() const { return backfilled_; }  // records read back from camera logs
  uint64_t live() const { return live_; }              // records the publisher received live
  // Records whose gap had been given up on when they came: given, out of their place.
  uint64_t late() const { return late_; }
  size_t held_in_gaps() const { return seq_held_; }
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

  // Precise records in the order of their seqs per camera, sensor and log:
  // live and backfilled records together, whatever order they were stored in.
  struct SeqLane {
    std::optional<std::array<uint8_t, 16>> log;
    bool started = false;
    uint64_t next = 0;      // the seq expected
    SeqSet given;           // seqs handed on, to tell a duplicate from a late one
    std::map<uint32_t, TimedRecord> held;  // past a gap, waiting for it
    int64_t gap_since_ns = 0;
  };
  void order(const NatsDecoded &message, RecordLimit &limit, std::vector<TimedRecord> &released);
  void release(const NatsBatchHeader &header, SeqLane &lane, const TimedRecord &record,
               RecordLimit &limit, std::vector<TimedRecord> &released);
  void drain(const NatsBatchHeader &header, SeqLane &lane, RecordLimit &limit,
             std::vector<TimedRecord> &released);
  void give_up_gap(const NatsBatchHeader &header, SeqLane &lane, RecordLimit &limit,
                   std::vector<TimedRecord> &released);
  void count_one(const NatsBatchHeader &header, const TimedRecord &record, RecordLimit &limit,
                 std::vector<TimedRecord> &released);

  ReceiverState state_;
  uint64_t messages_ = 0;
  uint64_t runs_ = 0;
  uint64_t batch_gaps_ = 0;
  uint64_t reordered_batches_ = 0;
  size_t held_records_ = 0;
  std::vector<uint64_t> runs_seen_;
  std::map<std::pair<std::string, Sensor>, Lane> lanes_;
  std::map<std::pair<std::string, Sensor>, std::pair<NatsBatchHeader, SeqLane>> seq_lanes_;
  size_t seq_held_ = 0;
  uint64_t duplicates_ = 0, backfilled_ = 0, live_ = 0, late_ = 0;
  int64_t now_ns_ = 0;  // the main loop's, at the last expire
  std::string keyed_source_;  // the source whose key source_key_ is
  uint64_t source_key_ = 0;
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
