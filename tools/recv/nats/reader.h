// brenmar-recv --from-nats: one camera's records read back from the stream.
// NatsReplay counts them as a live run counts what it receives (the same
// per-sensor figures, the precise records' sequence accounting), so the
// files, the summary and the page come out as a live run's do; NatsReader
// is the subscription that feeds it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/recv/nats/message.h"
#include "tools/recv/core/sources.h"

class NatsReplay {
 public:
  explicit NatsReplay(std::optional<int64_t> clock_base_ns = std::nullopt)
      : state_(clock_base_ns) {}

  // Counts the message's records and appends them, named, to released.
  // limit: the records taken over the run.
  void take(const NatsDecoded &message, RecordLimit &limit, std::vector<TimedRecord> &released);

  const ReceiverState &state() const { return state_; }
  uint64_t messages() const { return messages_; }
  uint64_t runs() const { return runs_; }  // publishing runs seen (a receiver's restart: 2)
  // Batches whose number did not follow the one before in their camera and
  // sensor within one run: missing from the stream, or out of order.
  uint64_t batch_gaps() const { return batch_gaps_; }

 private:
  ReceiverState state_;
  uint64_t messages_ = 0;
  uint64_t runs_ = 0;
  uint64_t batch_gaps_ = 0;
  std::vector<uint64_t> runs_seen_;
  struct Last {
    std::string source;
    Sensor sensor;
    uint64_t run;
    uint64_t batch;
  };
  std::vector<Last> last_;
};

struct NatsReadSettings {
  std::vector<std::string> urls;
  std::string stream = kNatsDefaultStream;
  std::string prefix = kNatsDefaultPrefix;
  std::string camera;                   // ADDRESS or ADDRESS:PORT
  std::optional<int64_t> since_unix_ns;  // none: from the stream's first message
};

class NatsReader {
 public:
  // notify_fd: an eventfd written when messages wait.
  static std::unique_ptr<NatsReader> start(const NatsReadSettings &settings, int notify_fd,
                                           std::string &error);
  ~NatsReader();
  NatsReader(const NatsReader &) = delete;
  NatsReader &operator=(const NatsReader &) = delete;

  // The messages that came since the last call.
  void take(std::vector<NatsDecoded> &out);
  // Every message the stream held for the camera when it was last asked
  // has been delivered (the consumer had nothing more pending).
  bool caught_up() const;
  uint64_t malformed() const;  // messages not of the layout
  std::string error() const;

  struct Impl;

 private:
  explicit NatsReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
