// The messages the receiver hands to a NATS JetStream stream: one batch of
// one camera's records of one sensor, self-describing, on a subject of that
// camera and sensor. Pure: no connection, no clock.
//
// Subject: PREFIX.<address>.<port>.<sensor>, the address with its dots as
// underscores (brenmar.198_18_0_2.5000.gyro).
//
// Message (little-endian, no padding):
//   0  4  magic "BRN1"
//   4  1  sensor: 'G' or 'A'
//   5  1  flags: 0x01 the records were backfilled from the camera's log
//         rather than received live; 0x02 the camera's log id follows the
//         source (the uuid of the recording the records belong to)
//   6  2  records in the batch, N (1..65535)
//   8  8  run: a number the publishing receiver drew when it started
//  16  8  batch: this batch's number in its camera and sensor, from 1, per run
//  24  1  L, the length of the source's name
//  25  L  the source, "ADDRESS:PORT"
//  then, with flag 0x02, 16 bytes: the camera log's uuid
// then N records of 37 bytes:
//   0  8  t, the best time (float64 seconds: exact for precise records)
//   8  8  arrival, CLOCK_MONOTONIC ns of the publishing receiver
//  16  1  'P' precise (seq below is the sender's) or 'R' reconstructed
//  17  4  seq (0 for reconstructed records)
//  21  4  t_wire, the float32 time the record carried (a precise record's
//         the one a compact record of it would carry)
//  25 12  x, y, z (float32)
// A batch of precise records only may instead have the packed layout: the
// same header with magic "BRN2", then the records as the sender made them
// (packed_message.h).
// Message id (Nats-Msg-Id): RUN-TAG, RUN in hex and TAG 32 hex digits of an
// HMAC-SHA256, under a key the publishing receiver drew and never sends, of
// SOURCE-SENSOR-BATCH: another client of the stream cannot know the next id,
// so cannot store a message of its own under it first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/recv/core/datagram.h"
#include "tools/recv/core/timeline.h"

constexpr const char *kNatsDefaultPrefix = "brenmar";
constexpr const char *kNatsDefaultStream = "BRENMAR";
constexpr size_t kNatsHeaderSize = 25;
constexpr size_t kNatsRecordSize = 37;
constexpr size_t kNatsMaxRecords = 65535;
// Records a publisher puts in one message at most: 16384 * 37 bytes stay
// under a server's default largest payload (1 MiB).
constexpr size_t kNatsMaxBatchRecords = 16384;
// Messages a publisher has sent and not had acknowledged, at most. A message
// sent again after a failure can be stored behind as many later ones.
constexpr size_t kNatsMaxInFlight = 256;

// "198_18_0_2.5000" of "198.18.0.2:5000"; "198_18_0_2.*" of "198.18.0.2"
// (every port). Empty when source is no IPv4 address with an optional port.
std::string nats_camera_token(const std::string &source);
std::string nats_subject(const std::string &prefix, const std::string &source, Sensor sensor);
// The subjects of one camera (ADDRESS or ADDRESS:PORT): PREFIX.<token>.*;
// empty when source is no camera.
std::string nats_camera_filter(const std::string &prefix, const std::string &source);
struct NatsIdKey {
  uint64_t run = 0;
  std::array<uint8_t, 32> secret{};
  // A run and a secret of the system's random source.
  static NatsIdKey draw(uint64_t run);
};
std::string nats_message_id(const NatsIdKey &key, const std::string &source, Sensor sensor,
                            uint64_t batch);

constexpr uint8_t kNatsFlagBackfilled = 0x01;
constexpr uint8_t kNatsFlagLogUuid = 0x02;

struct NatsBatchHeader {
  Sensor sensor = Sensor::gyro;
  uint64_t run = 0;
  uint64_t batch = 0;
  std::string source;
  bool backfilled = false;  // read from the camera's log, not received live
  std::optional<std::array<uint8_t, 16>> log_uuid = std::nullopt;  // the camera's recording, when known
};

enum class NatsLayout { plain, packed };

// Appends the header to out; records follow through nats_append_record.
// False when the source's name is too long.
bool nats_begin_message(std::vector<uint8_t> &out, const NatsBatchHeader &header);
// The same, for either layout (its magic).
bool nats_write_header(std::vector<uint8_t> &out, const NatsBatchHeader &header,
                       NatsLayout layout);
void nats_append_record(std::vector<uint8_t> &out, const TimedRecord &record);
// Where the records of a message of this layout begin (after the source and
// the log id); 0 when data is too short to tell.
size_t nats_records_offset(const uint8_t *data, size_t length);
// Writes the record count into a message begun with nats_begin_message.
void nats_end_message(std::vector<uint8_t> &out, size_t records);

struct NatsDecoded {
  NatsBatchHeader header;
  std::vector<TimedRecord> records;  // source left null: the caller names it
};
// A message's header, read and checked (magic, sensor, flags, N from 1, the
// source an ADDRESS:PORT); records_at is where its records begin.
struct NatsHeaderView {
  NatsLayout layout = NatsLayout::plain;
  NatsBatchHeader header;
  size_t count = 0;
  size_t records_at = 0;
};
std::optional<NatsHeaderView> nats_read_header(const uint8_t *data, size_t length);
// Either layout, by its magic. Empty when data is no whole message of it, or claims what the
// layout cannot hold: a source that is no ADDRESS:PORT, a time or value
// that is not finite, a reconstructed record with a sequence number.
std::optional<NatsDecoded> nats_decode_message(const uint8_t *data, size_t length);
// The message came on the subject its body names (its camera and sensor,
// under prefix): a message on one camera's subject cannot speak for another.
bool nats_subject_matches(const std::string &subject, const std::string &prefix,
                          const NatsDecoded &message);
