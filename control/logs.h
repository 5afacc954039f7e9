// The logs endpoint (logs.cgi): the logs that recordings left on the
// storage disks, listed as JSON, downloaded as they are on the disk, or
// deleted. CGI-style replies as control.cgi writes them; failures carry a
// result code and its text. The card is read on a thread of each request's
// own while the main loop goes on answering; nothing on it is followed.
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
  std::string path;  // the log's folder, for log lines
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

// Entry summaries the list keeps between requests; the least recently used
// goes first when there are more.
constexpr size_t kLogsCachedEntries = 16384;
// The memory the entries' block indexes may take in all (about 900 KiB for a
// full 64 MiB entry); past it the least recently used are read again when a
// range needs them.
constexpr size_t kLogsIndexBytes = 16 * 1024 * 1024;

// Every log under the storage root, oldest first. Any thread; blocks on
// the card.
std::vector<LogSummary> logs_scan(const char *storage_root, const char *recording_uuid);

// A yyyy-mm-dd date of the calendar: the unix seconds of its midnight (UTC).
bool logs_parse_date(const char *text, int64_t *midnight);

// Whether a log's time span touches the UTC day that begins at midnight.
bool logs_touch_day(const LogSummary &log, int64_t midnight);

// UTC, ISO 8601 to the microsecond; empty for a time no calendar date has
// (before year 1 or after 9999).
std::string logs_iso_time(int64_t unix_us);

// Answers one request to logs.cgi on stream (main thread). The card is read
// elsewhere; meanwhile the main context goes on dispatching.
void logs_request(GHashTable *params, GDataOutputStream *stream);

// Entries read since the start (whole, or on from their last block), by lists
// and ranges (tests).
uint32_t logs_entries_read();
// Bytes read from entries by lists and ranges since the start, wrapping at
// 2^32 (tests take differences).
uint32_t logs_card_bytes_read();
