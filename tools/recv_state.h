// Everything the receiver has counted so far, and the step that takes one
// datagram into it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/recv_datagram.h"
#include "tools/recv_stats.h"

// Distinct source addresses kept by name; more are only counted.
constexpr size_t kMaxSourcesKept = 8;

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
  std::array<std::optional<MotionValues>, kSensorCount> latest{};
  std::array<RateMeter, kSensorCount> rates{};

  uint64_t malformed_total() const;
  uint64_t records() const;
  // Makes source the current one and remembers it if it is new.
  void note_source(const std::string &source);
};

// Counts one datagram that decoded as `decoded`. record_limit (0 for none)
// caps the records taken over the whole run. Returns how many of
// decoded.records were taken, in order.
size_t receiver_take_datagram(ReceiverState &state, const DecodedDatagram &decoded, size_t length,
                              int64_t arrival_ns, uint64_t record_limit);
