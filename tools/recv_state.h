// Everything the receiver has counted so far, and the step that takes one
// datagram into it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/recv_datagram.h"
#include "tools/recv_stats.h"
#include "tools/recv_timeline.h"

// Distinct source addresses kept by name; more are only counted.
constexpr size_t kMaxSourcesKept = 8;
// Sources with a timeline of their own; the records of any further source
// share one.
constexpr size_t kMaxSourceTimelines = 64;

using SourceTimelines = std::array<StreamTimeline, kSensorCount>;

// One sensor's accounting over every source. Empty where no record of the
// format that can tell came.
struct SensorAccounting {
  uint64_t compact = 0;
  uint64_t precise = 0;
  std::optional<uint64_t> lost, reordered, duplicated;  // precise records
  std::optional<double> worst_correction_s;            // compact records
};

struct ReceiverState {
  explicit ReceiverState(std::optional<int64_t> clock_base_ns = std::nullopt)
      : sensors{SensorStats(clock_base_ns), SensorStats(clock_base_ns)} {}

  std::string listen_address;  // "ADDRESS:PORT" as bound
  int64_t started_ns = 0;      // CLOCK_MONOTONIC when listening began
  uint64_t datagrams = 0;      // every datagram, malformed ones included
  std::array<uint64_t, kDatagramFaultCount> malformed{};  // by fault; None stays 0
  std::string last_malformed;  // e.g. "20 bytes from 127.0.0.1:5000: bad_length"
  std::vector<std::string> sources;
  bool more_sources = false;  // a source beyond the kept ones was seen
  std::string current_source;
  uint64_t kernel_drops = 0;  // datagrams the socket dropped (receive buffer full)
  std::array<SensorStats, kSensorCount> sensors;
  std::array<std::optional<TimedRecord>, kSensorCount> latest{};
  std::array<RateMeter, kSensorCount> rates{};
  uint64_t taken = 0;  // records taken, some perhaps still waiting for their time
  // Per source ("ADDRESS:PORT") and sensor; "" holds the sources past the limit.
  std::map<std::string, SourceTimelines> timelines;

  uint64_t malformed_total() const;
  uint64_t records() const;  // records whose time is known and counted
  // Makes source the current one and remembers it if it is new.
  void note_source(const std::string &source);
  SourceTimelines &current_timelines();
  SensorAccounting accounting(Sensor sensor) const;
};

// Counts one datagram that decoded as `decoded`, from state.current_source.
// record_limit (0 for none) caps the records taken over the whole run.
// Appends to released, in order, every record whose best time is known now
// (this datagram's, or earlier ones' that waited) after counting it.
// Returns how many of decoded.records were taken.
size_t receiver_take_datagram(ReceiverState &state, const DecodedDatagram &decoded, size_t length,
                              int64_t arrival_ns, uint64_t record_limit,
                              std::vector<TimedRecord> &released);
// At the end: releases every record still waiting, counted, into released.
void receiver_finish(ReceiverState &state, std::vector<TimedRecord> &released);
