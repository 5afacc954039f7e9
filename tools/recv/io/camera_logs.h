// The camera's own logs on the host: a log as downloaded from the camera's
// logs.cgi (its entries one after the other) read into the receiver's
// accounting as one source, so that it gives the same files and summary as
// a live run; and the few HTTP requests that fetch logs from a camera.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/log_format.h"
#include "tools/recv/core/sources.h"

// What reading one log found.
struct LogReadResult {
  std::string uuid;      // from the first header read; empty when none was
  std::string identity;  // the camera's name in the header
  uint64_t records = 0;
  uint64_t dropped = 0;  // records the camera read but could not record
  uint64_t damaged_blocks = 0;
  uint64_t damaged_bytes = 0;
  bool whole = false;  // closed by the recording; otherwise cut
};

// The source a log's records come from: "CAMERA log UUID" with the camera's
// name from the header ("log UUID" without one). The name comes from the
// camera, and may end up in a CSV field or a file name: anything but
// letters, digits, '.', '_' and '-' is given as '_'.
std::string log_source_name(const std::string &identity, const std::string &uuid);

// Feeds a log's bytes, in pieces of any size, into state as a source named
// by log_source_name; records whose time is known go to released, their
// arrival the block's wall time (UNIX nanoseconds).
class CameraLogImport {
 public:
  CameraLogImport(ReceiverState &state, RecordLimit &limit, std::vector<TimedRecord> &released);
  void feed(const uint8_t *data, size_t size) { reader_.feed(data, size); }
  // After the last piece: the result, and every waiting record released.
  LogReadResult finish();

 private:
  // What the reader hands on; the reader sees them through a sink of this
  // file's own, so that the format's reader never names the receiver.
  void take_header(const LogHeader &header);
  void take_record(const PreciseRecord &record, const BlockHeader &block);
  void take_damage(uint64_t offset, uint64_t bytes);
  void take_end(uint64_t total_dropped);

  ReceiverState &state_;
  RecordLimit &limit_;
  std::vector<TimedRecord> &released_;
  std::unique_ptr<LogReader::Sink> sink_;
  LogReader reader_;
  LogReadResult result_;
  bool have_source_ = false;
  bool header_seen_ = false;
  std::string source_name_;
};

// The uuids of a logs.cgi list, in its order.
std::vector<std::string> log_list_uuids(const std::string &json);

// How long a GET may take and how much it may bring.
struct HttpLimits {
  double deadline_s = 30.0;  // for the whole request, connecting included
  // With a rate, a reply gets deadline_s plus its length at this rate (its
  // Content-Length, else what came so far); 0: deadline_s is all.
  double min_bytes_per_s = 0.0;
  uint64_t max_body = 0;  // more than this and the reply is given up; 0: no cap
};

struct HttpReply {
  int status = 0;
  std::optional<uint64_t> length;  // the reply's Content-Length
  uint64_t body_bytes = 0;         // handed to body
  bool stopped = false;            // head or body asked to stop
  bool too_long = false;           // past max_body
  bool cut = false;                // the connection ended short of length
};

// One GET of url (http:// only). head sees the status and length first (false:
// stop there); the body then goes to body in pieces as it comes (false: stop).
// True when the reply came whole or a callback stopped it; false with the
// reason in error when no reply came, the deadline passed, it was too long
// or it ended short of its length.
bool http_get(const std::string &url, const HttpLimits &limits,
              const std::function<bool(const HttpReply &)> &head,
              const std::function<bool(const uint8_t *, size_t)> &body, HttpReply &reply,
              std::string &error);

// url with its query replaced by query.
std::string with_query(const std::string &url, const std::string &query);
