// The publisher's side that knows no connection: records gathered into one
// message per camera and sensor (closed at a count or an age), and the
// bounded backlog that holds the closed messages until the stream has
// acknowledged them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/recv/nats/message.h"
#include "tools/recv/nats/packed_message.h"
#include "tools/recv/nats/varint.h"

// The arrival times of a batch's records, kept beside its bytes (the packed
// layout has them only compressed): steps as zig-zag varints, a byte or two
// a record.
class NatsArrivals {
 public:
  void add(int64_t arrival_ns);
  template <typename F>
  void each(F &&f) const;
  size_t bytes() const { return steps_.size(); }
  void clear() {
    steps_.clear();
    last_ = 0;
  }

 private:
  std::vector<uint8_t> steps_;
  int64_t last_ = 0;
};

struct NatsBatch {
  std::string subject;
  std::string id;  // Nats-Msg-Id
  std::vector<uint8_t> data;
  size_t records = 0;
  int64_t first_arrival_ns = 0;  // the oldest record's
  NatsArrivals arrivals;  // each record's, in order
  uint64_t ticket = 0;  // the backlog's: the order in which batches were taken in
  bool sent_before = false;  // the backlog's: this is a retry
  bool backfill = false;  // read from a camera's log: sent after every live batch waiting
};

class NatsBatcher {
 public:
  static constexpr size_t kDefaultMaxRecords = 1024;
  static constexpr int64_t kDefaultMaxAgeNs = 50'000'000;

  // With NatsLayout::packed a batch of precise records only, each exactly
  // as the sender made it, is written in the packed layout, any other in
  // the plain one.
  NatsBatcher(std::string prefix, uint64_t run, size_t max_records = kDefaultMaxRecords,
              int64_t max_age_ns = kDefaultMaxAgeNs, NatsLayout layout = NatsLayout::plain);

  // One record of a named source; a batch that is full is closed into out.
  void add(const TimedRecord &record, int64_t now_ns, std::vector<NatsBatch> &out);
  // Closes the batches opened max_age_ns or longer before now_ns.
  void close_aged(int64_t now_ns, std::vector<NatsBatch> &out);
  void close_all(std::vector<NatsBatch> &out);
  const NatsIdKey &id_key() const { return key_; }
  // The camera log that a source's next batches belong to (none: not known).
  void set_log_uuid(const std::string &source, std::optional<std::array<uint8_t, 16>> uuid);

 private:
  struct Open {
    NatsBatch batch;  // with the plain header; its records too in the plain layout
    NatsBatchHeader header;
    std::vector<TimedRecord> held;  // the packed layout's records, written at the close
    bool packing = false;           // held, not yet written: the batch may go packed
    int64_t opened_ns = 0;
    uint64_t next_number = 1;
    bool open = false;
  };
  void close(Open &open, std::vector<NatsBatch> &out);
  // The held records written plain after the header: the batch goes plain.
  void unpack(Open &open);

  std::string prefix_;
  NatsIdKey key_;
  size_t max_records_;
  int64_t max_age_ns_;
  NatsLayout layout_;
  NatsPacker packer_;
  std::map<std::pair<std::string, Sensor>, Open> open_;
  std::map<std::string, std::array<uint8_t, 16>> log_uuids_;
};

// What the backlog counted.
struct NatsBacklogFigures {
  uint64_t batches_in = 0, records_in = 0;  // taken in
  uint64_t batches_acked = 0, records_acked = 0;
  uint64_t batches_duplicate = 0;  // acknowledged as already stored
  // Acknowledged as a duplicate on their first sending: the stream holds
  // another client's message under the id, not these records. Lost.
  uint64_t batches_preempted = 0, records_preempted = 0;
  uint64_t batches_dropped = 0, records_dropped = 0;  // refused: the backlog was full
  uint64_t retries = 0;  // sent again after a failure or a missing acknowledgement
  // Backfilled batches, apart: they wait behind every live one and are held
  // outside the live backlog's bytes (their sender waits instead of dropping).
  uint64_t backfill_batches_in = 0, backfill_records_in = 0;
  uint64_t backfill_batches_acked = 0, backfill_records_acked = 0;
  size_t backfill_queued = 0, backfill_bytes = 0;
  size_t queued = 0;     // batches waiting to be sent
  size_t in_flight = 0;  // sent, not acknowledged
  size_t held_bytes = 0;
  size_t max_bytes = 0;
};

// Thread-safe. A batch holds its bytes from push until it is acknowledged,
// so what waits and what is in flight together stay under max_bytes; a batch
// that would pass it is dropped and counted.
class NatsBacklog {
 public:
  explicit NatsBacklog(size_t max_bytes) { figures_.max_bytes = max_bytes; }

  // False, the batch left as it was, when it does not fit.
  bool push(NatsBatch &&batch);
  // A backfilled batch: never dropped, sent once no live batch waits.
  void push_backfill(NatsBatch &&batch);
  // The oldest waiting batch, live ones first, now in flight.
  std::optional<NatsBatch> pop();
  // An in-flight batch that failed: in line again before every batch taken
  // in after it, so that retries keep their order.
  void retry(NatsBatch &&batch);
  // Returns what the backlog kept of it while it was in flight (its count
  // and arrival times, whether it was backfilled; not its bytes), for the
  // acknowledgement's waits.
  NatsBatch acked(const NatsBatch &batch, bool duplicate);
  NatsBacklogFigures figures() const;
  bool idle() const;  // nothing waits, nothing in flight

 private:
  mutable std::mutex mutex_;
  std::deque<NatsBatch> queue_;  // by ticket
  std::deque<NatsBatch> backfill_;  // by ticket
  // What a batch in flight keeps here: the library hands back only its
  // subject, id and bytes.
  struct Flight {
    uint64_t ticket = 0;
    bool sent_before = false;
    size_t records = 0;
    size_t held_bytes = 0;
    int64_t first_arrival_ns = 0;
    NatsArrivals arrivals;
    bool backfill = false;
  };
  std::map<std::string, Flight> in_flight_;  // by id
  uint64_t next_ticket_ = 1;
  NatsBacklogFigures figures_;
};

template <typename F>
void NatsArrivals::each(F &&f) const {
  VarintReader in(steps_.data(), steps_.size());
  int64_t at = 0;
  while (std::optional<uint64_t> step = in.next()) {
    at = static_cast<int64_t>(static_cast<uint64_t>(at) + static_cast<uint64_t>(unzigzag(*step)));
    f(at);
  }
}
