// The logs endpoint (logs.cgi): the logs that recordings left on the
// storage disks, listed as JSON, downloaded as they are on the disk, or
// deleted. CGI-style replies as control.cgi writes them; failures carry a
// result code and its text.
#pragma once

#include <gio/gio.h>
#include <glib.h>

#include <cstdint>
#include <string>
#include <vector>

// One log as the list shows it; read from its files.
struct LogSummary {
  std::string uuid;
  std::string disk;
  std::string path;  // the log's folder
  std::vector<std::string> entries;  // the entry files, in order
  uint64_t bytes = 0;
  int64_t first_us = 0;  // unix microseconds: the start, then the last block
  int64_t last_us = 0;
  uint64_t gyro_records = 0;
  uint64_t accel_records = 0;
  double gyro_hz = 0;  // measured on the sensor clock
  double accel_hz = 0;
  uint64_t dropped = 0;
  uint64_t damaged_blocks = 0;
  bool whole = false;  // the recording closed it with its end block
  bool recording = false;
};

// Every log under the storage root, oldest first.
std::vector<LogSummary> logs_scan(const char *storage_root, const char *recording_uuid);

// A yyyy-mm-dd date of the calendar: the unix seconds of its midnight (UTC).
bool logs_parse_date(const char *text, int64_t *midnight);

// Answers one request to logs.cgi on stream.
void logs_request(GHashTable *params, GDataOutputStream *stream);
