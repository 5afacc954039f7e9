// Everything the receiver has counted so far, per source (ADDRESS:PORT), and
// the step that takes one datagram into it. One ReceiverState belongs to one
// receive thread; the figures of all of them meet in a ReceiverView.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/recv/core/datagram.h"
#include "tools/recv/core/stats.h"
#include "tools/recv/core/timeline.h"

// Sources kept with figures of their own, unless --max-sources says otherwise;
// datagrams of any further source are only counted.
constexpr size_t kDefaultMaxSources = 1024;
// A source silent this long gives its place back (receiver_retire_silent).
constexpr int64_t kSourceSilenceNs = int64_t{30} * 1000000000;

using SourceTimelines = std::array<StreamTimeline, kSensorCount>;

// One sensor's accounting of one source. Empty where no record of the format
// that can tell came.
struct SensorAccounting {
  uint64_t compact = 0;
  uint64_t precise = 0;
  std::optional<uint64_t> lost, reordered, duplicated;  // precise records
  std::optional<double> worst_correction_s;            // compact records
  uint64_t set_aside = 0;  // compact records far off the stream's clock, never placed
};

// How many sources the threads of one receiver may keep between them. A new
// source is rare, so one atomic counter is all they share.
class SourceBudget {
 public:
  explicit SourceBudget(size_t limit = kDefaultMaxSources) : limit_(limit) {}
  bool take() {
    size_t used = used_.load(std::memory_order_relaxed);
    while (used < limit_) {
      if (used_.compare_exchange_weak(used, used + 1, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  void give_back() { used_.fetch_sub(1, std::memory_order_relaxed); }
  size_t limit() const { return limit_; }

 private:
  size_t limit_;
  std::atomic<size_t> used_{0};
};

// The figures of one source: what a snapshot copies.
struct SourceFigures {
  uint64_t key = 0;  // IPv4 address (host order) << 16 | port: the sort order
  std::string name;  // "ADDRESS:PORT"
  uint64_t datagrams = 0;
  std::array<uint64_t, kDatagramFaultCount> malformed{};
  std::array<SensorStats, kSensorCount> sensors;
  std::array<SensorAccounting, kSensorCount> accounting{};
  std::array<std::optional<TimedRecord>, kSensorCount> latest{};
  std::array<double, kSensorCount> live_rate_hz{};  // filled in by the main loop
  bool retired = false;  // silent: its place given back, its figures kept
  std::optional<size_t> thread;  // the receive thread that takes it; none when read back

  uint64_t records() const;
  uint64_t malformed_total() const;
};

struct SourceState {
  SourceState(uint64_t key, std::string name, std::optional<int64_t> clock_base_ns);
  SourceFigures figures;
  SourceTimelines timelines;
  int64_t last_seen_ns = 0;     // arrival of its latest datagram
  uint64_t retired_epoch = 0;   // see ReceiverState::free_retired
  // The accounting as of now, from the timelines.
  std::array<SensorAccounting, kSensorCount> accounting() const;
};

uint64_t source_key(uint32_t address_host_order, uint16_t port);

class ReceiverState {
 public:
  // budget: shared by the states of one receiver; none: a budget of its own
  // of kDefaultMaxSources.
  explicit ReceiverState(std::optional<int64_t> clock_base_ns = std::nullopt,
                         SourceBudget *budget = nullptr);
  ReceiverState(const ReceiverState &) = delete;
  ReceiverState &operator=(const ReceiverState &) = delete;

  std::string listen_address;  // "ADDRESS:PORT" as bound
  int64_t started_ns = 0;      // CLOCK_MONOTONIC when listening began
  uint64_t datagrams = 0;      // every datagram, malformed and refused ones included
  std::array<uint64_t, kDatagramFaultCount> malformed{};  // by fault; None stays 0
  std::string last_malformed;  // e.g. "20 bytes from 127.0.0.1:5000: bad_length"
  uint64_t refused = 0;        // datagrams of sources past the budget, only counted
  uint64_t kernel_drops = 0;   // datagrams the socket dropped (receive buffer full)
  uint64_t taken = 0;          // records taken, some perhaps still waiting for their time
  // The sources kept, in the order they were taken. A source that gives its
  // place back moves to a list of its own until no released record can still
  // name it (free_retired), so pointers to a source's name stay valid.
  std::list<SourceState> sources;
  // The figures of sources that gave their place back, by key; a source that
  // comes back goes on with them. As many as the budget allows sources (at least 64);
  // the oldest beyond that are forgotten, only counted.
  std::map<uint64_t, SourceFigures> retired;
  uint64_t forgotten_sources = 0, forgotten_datagrams = 0, forgotten_records = 0;

  // Makes the sender the current source. A sender not kept yet is a candidate:
  // its first well-formed datagram takes a place (receiver_take_datagram) if
  // the budget allows. Returns whether the sender is kept already. name() is
  // called only for a new candidate.
  template <typename Name>
  bool note_source(uint64_t key, Name name) {
    if (current_key_ == key && (current_ != nullptr || has_candidate_)) return current_ != nullptr;
    current_key_ = key;
    const auto it = by_key_.find(key);
    if (it != by_key_.end()) {
      current_ = &*it->second;
      has_candidate_ = false;
      return true;
    }
    current_ = nullptr;
    candidate_name_ = name();
    has_candidate_ = true;
    return false;
  }
  // Takes the current candidate as a source; false past the budget.
  bool admit_candidate();
  // For tests: a source known by name only.
  bool note_source(const std::string &name);
  SourceState *current() { return current_; }
  const SourceState *find(const std::string &name) const;
  const std::string &candidate_name() const { return candidate_name_; }

  // Sources silent since before now_ns - silence_ns give their places back:
  // what waited for its time is released into released, their figures kept
  // in `retired`. epoch: the caller's count of hand-overs of released records.
  size_t retire_silent(int64_t now_ns, int64_t silence_ns, std::vector<TimedRecord> &released,
                       uint64_t epoch);
  // Frees retired sources that no released record handed over before `epoch`
  // minus one can name: records released before a retirement go out with the
  // next hand-over and are used before the one after it.
  void free_retired(uint64_t epoch);

  uint64_t malformed_total() const;
  uint64_t records() const;  // records whose time is known and counted
  // Copies of every source's figures as of now.
  std::vector<SourceFigures> snapshot() const;

 private:
  std::optional<int64_t> clock_base_ns_;
  SourceBudget own_budget_;
  SourceBudget *budget_;
  std::unordered_map<uint64_t, std::list<SourceState>::iterator> by_key_;
  std::list<SourceState> retiring_;
  SourceState *current_ = nullptr;
  uint64_t current_key_ = 0;
  bool has_candidate_ = false;
  std::string candidate_name_;
};

// The records taken over the whole run, across threads; a limit of 0 is none.
class RecordLimit {
 public:
  explicit RecordLimit(uint64_t limit = 0) : limit_(limit) {}
  // Whether one more record may be taken; counts it when so.
  bool take() {
    if (limit_ == 0) return true;
    return taken_.fetch_add(1, std::memory_order_relaxed) < limit_;
  }
  bool reached() const { return limit_ != 0 && taken_.load(std::memory_order_relaxed) >= limit_; }
  uint64_t limit() const { return limit_; }

 private:
  uint64_t limit_;
  std::atomic<uint64_t> taken_{0};
};

// Counts one datagram that decoded as `decoded`, from the current source
// (note_source first; without one, the datagram is refused and only counted).
// Appends to released, in order, every record whose best time is known now
// (this datagram's, or earlier ones' of its source that waited) after
// counting it. limit: the records taken over the run. Returns how many of
// decoded.records were taken.
size_t receiver_take_datagram(ReceiverState &state, const DecodedDatagram &decoded, size_t length,
                              int64_t arrival_ns, RecordLimit &limit,
                              std::vector<TimedRecord> &released);
// At the end: releases every record still waiting, counted, into released.
void receiver_finish(ReceiverState &state, std::vector<TimedRecord> &released);

// One receive thread's share of the run.
struct ThreadFigures {
  uint64_t datagrams = 0;
  size_t sources = 0;  // retired ones too
};

// What the live view, the page and the summary show: the figures of every
// receive thread's state, taken together.
struct ReceiverView {
  std::string listen_address;
  int64_t started_ns = 0;
  size_t threads = 1;
  size_t max_sources = kDefaultMaxSources;
  uint64_t datagrams = 0;
  std::array<uint64_t, kDatagramFaultCount> malformed{};
  std::string last_malformed;
  uint64_t refused = 0;
  uint64_t kernel_drops = 0;
  uint64_t forgotten_sources = 0;  // silent ones whose figures were let go, only counted
  uint64_t forgotten_records = 0;
  std::vector<SourceFigures> sources;  // by address, then port; retired ones too
  std::vector<ThreadFigures> per_thread;  // a receive thread each, in the order of their sockets
  std::array<double, kSensorCount> live_rate_hz{};  // all sources together
  std::string plotted_source;  // the page's plots show this one only
  // A plain-named gcsv holds one camera; the others' records, counted.
  std::string gcsv_source;
  std::vector<std::pair<std::string, uint64_t>> gcsv_left_out;
  std::vector<std::string> recordings_ended;  // why, for each that ended by itself

  uint64_t malformed_total() const;
  uint64_t records() const;
  // Adds one state's figures (call once per thread, then sort_sources).
  void add(const ReceiverState &state);
  // add() for the next receive thread: its figures in per_thread, its sources naming it.
  void add_thread(const ReceiverState &state);
  void sort_sources();
};

ReceiverView view_of(const ReceiverState &state);
