// The camera's own logs on the host: a log as downloaded from the camera's
// logs.cgi (its entries one after the other) read into the receiver's
// accounting as one source, so that it gives the same files and summary as
// a live run; and the few HTTP requests that fetch logs from a camera.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "logger/log_format.h"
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

// Feeds a log's bytes, in pieces of any size, into state as a source named
// "log <uuid>"; records whose time is known go to released.
class CameraLogImport : private LogReader::Sink {
 public:
  CameraLogImport(ReceiverState &state, RecordLimit &limit, std::vector<TimedRecord> &released);
  void feed(const uint8_t *data, size_t size) { reader_.feed(data, size); }
  // After the last piece: the result, and every waiting record released.
  LogReadResult finish();

 private:
  void header(const LogHeader &header) override;
  void record(const PreciseRecord &record, const BlockHeader &block) override;
  void damaged(uint64_t offset, uint64_t bytes) override;
  void end(const BlockHeader &block, uint64_t total_records, uint64_t total_dropped) override;

  ReceiverState &state_;
  RecordLimit &limit_;
  std::vector<TimedRecord> &released_;
  LogReader reader_;
  LogReadResult result_;
  bool have_source_ = false;
  std::string source_name_;
};

// The uuids of a logs.cgi list, in its order.
std::vector<std::string> log_list_uuids(const std::string &json);

// One GET of url (http:// only); the body goes to body in pieces as it
// comes. False with the reason in error when no reply came; otherwise
// *status is the reply's HTTP status.
bool http_get(const std::string &url,
              const std::function<bool(const uint8_t *, size_t)> &body, int *status,
              std::string &error);

// url with its query replaced by query.
std::string with_query(const std::string &url, const std::string &query);
