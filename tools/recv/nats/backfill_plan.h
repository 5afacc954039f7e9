// What --backfill knows of one camera, without a connection or a clock of
// its own: per sensor of the camera's current log, which sequence numbers
// the stream holds or the publisher holds for it (a set of intervals), how
// far the live stream has come, the holes below that, and which range to
// ask the camera for next (one at a time, rate-limited, backing off after a
// failure). Everything here is the backfill thread's, under its lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/motion_record.h"
#include "records/record_table.h"
#include "tools/recv/nats/publisher.h"

// Sequence numbers as inclusive intervals, kept merged. uint32 seqs held as
// uint64 so that the top of the range needs no special case.
class SeqSet {
 public:
  void add(uint64_t lo, uint64_t hi);  // [lo, hi]; nothing when lo > hi
  void remove(uint64_t lo, uint64_t hi);
  bool contains(uint64_t seq) const;
  uint64_t count() const { return count_; }
  uint64_t count_in(uint64_t lo, uint64_t hi) const;
  // The runs of [lo, hi] that are not in the set, lowest first, at most max.
  std::vector<std::pair<uint64_t, uint64_t>> missing(uint64_t lo, uint64_t hi,
                                                     size_t max = SIZE_MAX) const;
  size_t intervals() const { return runs_.size(); }
  const std::map<uint64_t, uint64_t> &runs() const { return runs_; }

 private:
  std::map<uint64_t, uint64_t> runs_;  // lo -> hi
  uint64_t count_ = 0;
};

// The range download's reply (logs.cgi cmd=records).
enum class LogState : uint8_t { recording = 0, whole = 1, cut = 2 };
struct RangeReply {
  Sensor sensor = Sensor::gyro;
  LogState state = LogState::recording;
  std::optional<uint32_t> lowest, highest;  // of the sensor in the log
  std::vector<PreciseRecord> records;       // ascending
};
constexpr size_t kRangeReplyHeader = 24;
constexpr size_t kRangeReplyMaxRecords = 65536;
// Empty when body is no whole reply of the layout or its records are not of
// the sensor, not ascending, or not inside [from, to].
std::optional<RangeReply> parse_range_reply(const uint8_t *body, size_t length, uint32_t from,
                                            uint32_t to);

// What status.cgi says of the camera's recording: its uuid ("" when it does
// not record) and whether it sends compact records (it runs with the compact
// setting). Empty when json is no
// status of the camera.
struct CameraStatus {
  std::string uuid;
  bool compact = false;
};
std::optional<CameraStatus> parse_camera_status(const std::string &json);

struct BackfillSettings {
  double rate_records_s = 20000.0;  // --backfill-rate
  int64_t grace_ns = 2'000'000'000;  // a hole younger than this may still be a late datagram
  int64_t first_backoff_ns = 500'000'000;
  int64_t max_backoff_ns = 30'000'000'000;
};

// One request to the camera.
struct RangeRequest {
  Sensor sensor = Sensor::gyro;
  std::string uuid;
  uint32_t from = 0, to = 0;
};

// What one sensor of the camera's current log counts.
struct BackfillSensorFigures {
  uint64_t live = 0;           // records of the log received live
  uint64_t backfilled = 0;     // read from the log and acknowledged by the stream
  uint64_t pending = 0;        // below the live frontier, neither in the stream nor lost for good
  uint64_t unrecoverable = 0;  // holes the log cannot fill
  uint64_t in_stream_at_start = 0;  // what the stream held of the log when the receiver started
};

struct BackfillFigures {
  std::string camera;  // ADDRESS
  std::string uuid;    // the last log the camera recorded to; empty while none is known
  bool needs_precise = false;
  std::array<BackfillSensorFigures, kSensorCount> sensors{};
  uint64_t requests = 0, failures = 0;
  uint64_t fills = 0;  // holes filled whole
  std::optional<double> fill_last_s, fill_max_s;  // a hole's end to its fill
  LatencyHistogram fill_latency;
  std::string last_error;
};

class BackfillPlan {
 public:
  BackfillPlan(std::string camera, BackfillSettings settings);

  // The camera's status: the recording's uuid (empty: not recording). A new
  // uuid starts a new log; the holes of a log left behind are still owed.
  void note_status(const std::string &uuid, bool compact, int64_t now_ns);
  // What the stream held at start for the current log.
  void note_stored(Sensor sensor, uint32_t seq);
  void note_stored(Sensor sensor, const SeqSet &seqs);
  void stream_scanned() { scanned_ = true; }
  bool scanned() const { return scanned_; }
  // A precise record taken live (now handed to the publisher).
  void note_live(Sensor sensor, uint32_t seq, int64_t now_ns);
  // Live records the publisher could not keep (its backlog was full): owed again.
  void note_live_dropped(Sensor sensor, uint32_t seq, int64_t now_ns);
  // Backfilled records acknowledged by the stream.
  void note_acked(Sensor sensor, const std::string &uuid, const std::vector<uint32_t> &seqs,
                  int64_t now_ns);

  // The next range to ask for, when one is due; none while a request is out.
  std::optional<RangeRequest> next(int64_t now_ns);
  // The reply: the records to publish (not held already), the rest settled.
  std::vector<PreciseRecord> apply(const RangeRequest &request, const RangeReply &reply,
                                   int64_t now_ns);
  // The log is gone (logs.cgi: Log not found): the range is lost.
  void log_missing(const RangeRequest &request, int64_t now_ns);
  // No reply, or one that did not parse: asked again later, from where it stopped.
  void failed(const RangeRequest &request, const std::string &error, int64_t now_ns);
  // Something else failed (the status, the stream's read): counted, nothing put off.
  void note_error(const std::string &error);
  // The camera answered again: a request put off by failures may go now.
  void note_reachable(int64_t now_ns);

  // Records, across logs, still to ask for.
  uint64_t owed() const;
  const std::string &uuid() const { return current_; }
  BackfillFigures figures() const;

 private:
  struct Hole {
    uint64_t hi = 0;
    int64_t appeared_ns = 0;
    uint64_t unacked = 0;  // published from the log, not yet acknowledged
  };
  struct Lane {
    SeqSet held;           // in the stream, or pending in the publisher
    SeqSet unrecoverable;  // never coming
    std::optional<uint64_t> frontier;  // one past the highest seq taken live
    std::map<uint64_t, Hole> holes;    // lo -> [lo, hi], as they appeared
    uint64_t live = 0, backfilled = 0, unacked = 0, stored = 0;
  };
  struct Log {
    std::array<Lane, kSensorCount> lanes;
  };
  Log *log_of(const std::string &uuid);
  void open_hole(Lane &lane, uint64_t lo, uint64_t hi, int64_t appeared_ns);
  void lose(Lane &lane, uint64_t lo, uint64_t hi);
  void close_filled(Lane &lane, int64_t now_ns);
  void schedule_after(uint64_t records, int64_t now_ns);

  std::string camera_;
  BackfillSettings settings_;
  std::string current_;  // the recording's uuid; "" when none (not recording, or not known yet)
  std::string last_log_;  // the last recording's uuid, kept once it ended
  bool status_known_ = false;
  bool current_named_ = false;  // current_ is what the status said (not a run since begun)
  bool compact_ = false;
  bool scanned_ = false;
  // "" holds what came while no recording was known; "-N" runs that were never recorded.
  std::map<std::string, Log> logs_;
  uint64_t retired_ = 0;
  bool busy_ = false;
  int64_t next_ns_ = 0;
  int64_t backoff_ns_ = 0;
  uint64_t requests_ = 0, failures_ = 0, fills_ = 0;
  std::optional<double> fill_last_s_, fill_max_s_;
  LatencyHistogram fill_latency_;
  std::string last_error_;
};
