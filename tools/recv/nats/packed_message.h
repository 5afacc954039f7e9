// The packed message layout (magic "BRN2") of a batch of precise records:
// the header of the plain layout (message.h), then one zstd frame, the rest
// of the message, of the records as the sender made them, column by column:
//   seq      the first as a varint, then each step less one (0 while
//            contiguous; a wrap at 2^32 is a step of 1)
//   time     the driver's time in microseconds (sec * 10^6 + usec), the
//            first whole, then each step
//   arrival  a mode (0 or 1), then the arrival ns (mode 0) or the arrival
//            ns less 1000 times the time (mode 1: a camera that sends each
//            record as it is made leaves only the link's jitter), the first
//            whole, then each step; the publisher takes the shorter
//   x, y, z  the raw counts, the first whole, then each step
// every value but the first seq a zig-zag varint, N of each. What a reader
// gives back is recomputed from these as the receiver makes it from a
// datagram: the exact time, the float32 wire time, the scaled values.
//
// A reader trusts nothing of the body: the frame must declare its size, at
// most what N records can take (34 bytes each, and the mode) and at least
// one byte a value, be the one frame of the message and decompress to exactly that;
// each column must hold N values that fit their fields (a seq in 32 bits, a
// time whose seconds fit the driver's, counts in 16 bits) and end where the
// body ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tools/recv/nats/message.h"

// A build without zstd (the camera's) writes the plain layout only and
// refuses packed messages.
bool nats_packed_available();
// What a publisher writes unless told: packed where it can.
NatsLayout nats_default_layout();

// The zstd level of the packed layout: see docs/nats.md for the figures.
constexpr int kNatsPackedLevel = 1;
// The longest a record takes in the packed body: varints of a seq step (5),
// a time and an arrival (10 each) and three count steps (3 each); a body
// holds one byte more, the arrival column's mode.
constexpr size_t kNatsPackedRecordMax = 5 + 10 + 10 + 3 * 3;

// The driver's record of a precise TimedRecord: the one sec, usec in
// [0, 10^6) and counts from which the receiver makes exactly its time,
// wire time and values, bit for bit; none when there is no such record (a
// reconstructed record, or values no count gives).
std::optional<PreciseRecord> nats_precise_of(const TimedRecord &record);

// Writes packed messages; holds its compression context and scratch buffer
// so that a batch allocates nothing once they have grown.
class NatsPacker {
 public:
  explicit NatsPacker(int level = kNatsPackedLevel);
  ~NatsPacker();
  NatsPacker(const NatsPacker &) = delete;
  NatsPacker &operator=(const NatsPacker &) = delete;

  // The message of header and records in the packed layout, into out
  // (replacing what it held); false, out untouched, when a record is not
  // precise or not the sender's exactly, when there are none or more than
  // kNatsMaxRecords, or without zstd.
  bool pack(const NatsBatchHeader &header, const std::vector<TimedRecord> &records,
            std::vector<uint8_t> &out);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  int level_;
  std::vector<uint8_t> body_;
  std::vector<PreciseRecord> precise_;
};

// The records of a packed message whose header view says so, body the
// bytes after the header; empty when the body is no packed body of
// view.count records (above).
std::optional<NatsDecoded> nats_decode_packed(const NatsHeaderView &view, const uint8_t *body,
                                              size_t length);
