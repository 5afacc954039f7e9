#include "control/logs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "app/log.h"
#include "app/log_escape.h"
#include "app/result_code.h"
#include "common/json.h"
#include "records/log_format.h"
#include "logger/logging.h"

namespace {

constexpr const char *kModule = "logs";
constexpr size_t kChunk = 64 * 1024;
constexpr ResultCode kStatusNotImplemented = 501;

std::vector<std::string> folder_names(const std::string &path) {
  std::vector<std::string> names;
  DIR *dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const dirent *e = readdir(dir)) {
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

bool is_entry_name(const std::string &name) {
  return name.size() == 9 && name.compare(4, 5, ".blog") == 0 &&
         std::all_of(name.begin(), name.begin() + 4, [](char c) { return g_ascii_isdigit(c); });
}

// What one entry file holds.
struct EntrySummary {
  uint64_t bytes = 0;
  bool have_header = false;
  int64_t start_us = 0;
  int64_t last_us = 0;
  uint64_t gyro = 0, accel = 0;
  double gyro_first = 0, gyro_last = 0, accel_first = 0, accel_last = 0;
  uint64_t damaged_blocks = 0;
  bool ended = false;
  uint64_t dropped = 0;
};

struct Summarize : LogReader::Sink {
  EntrySummary *out;
  explicit Summarize(EntrySummary *summary) : out(summary) {}
  void header(const LogHeader &h) override {
    if (!out->have_header) out->start_us = h.start_time_us;
    out->have_header = true;
  }
  void record(const PreciseRecord &r, const BlockHeader &b) override {
    const double t = precise_record_time(r);
    switch (sensor_of_precise_type(r.type).value_or(Sensor::accel)) {
      case Sensor::gyro:
        if (out->gyro++ == 0) out->gyro_first = t;
        out->gyro_last = t;
        break;
      case Sensor::accel:
        if (out->accel++ == 0) out->accel_first = t;
        out->accel_last = t;
        break;
    }
    out->last_us = std::max(out->last_us, b.wall_time_us);
  }
  void damaged(uint64_t, uint64_t) override {}
  void end(const BlockHeader &b, uint64_t, uint64_t dropped) override {
    out->ended = true;
    out->dropped = dropped;
    out->last_us = std::max(out->last_us, b.wall_time_us);
  }
};

EntrySummary read_entry(const std::string &path) {
  EntrySummary summary;
  Summarize sink(&summary);
  LogReader reader(&sink);
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return summary;
  std::vector<uint8_t> chunk(kChunk);
  size_t n = 0;
  while ((n = fread(chunk.data(), 1, chunk.size(), f)) > 0) {
    reader.feed(chunk.data(), n);
    summary.bytes += n;
  }
  fclose(f);
  reader.finish();
  summary.damaged_blocks = reader.damaged_blocks();
  if (summary.damaged_blocks > 0) {
    // Once per change of the file: a list reads it again only then.
    g_autofree char *shown = log_escape(path.c_str());
    log_warn("%s: %u %s (%s: %llu damaged stretches skipped)", kModule, RESULT_LOG_FORMAT_CORRUPT,
             result_code_text(RESULT_LOG_FORMAT_CORRUPT), shown,
             static_cast<unsigned long long>(summary.damaged_blocks));
  }
  return summary;
}

// An entry is read again only when its size or time changed: a list does
// not read hours of closed logs each time (main thread only).
struct CachedEntry {
  int64_t size;
  int64_t mtime_ns;
  EntrySummary summary;
};
constexpr size_t kMaxCachedEntries = 4096;

std::map<std::string, CachedEntry> &entry_cache() {
  static auto *cache = new std::map<std::string, CachedEntry>();
  return *cache;
}

EntrySummary entry_summary(const std::string &path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {};
  const int64_t mtime_ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  auto &cache = entry_cache();
  const auto it = cache.find(path);
  if (it != cache.end() && it->second.size == st.st_size && it->second.mtime_ns == mtime_ns) {
    return it->second.summary;
  }
  if (cache.size() >= kMaxCachedEntries) cache.clear();
  EntrySummary summary = read_entry(path);
  cache[path] = CachedEntry{static_cast<int64_t>(st.st_size), mtime_ns, summary};
  return summary;
}

double rate(uint64_t count, double first, double last) {
  return count > 1 && last > first ? static_cast<double>(count - 1) / (last - first) : 0;
}

LogSummary summarize(const std::string &disk, const std::string &path, const std::string &uuid) {
  LogSummary log;
  log.uuid = uuid;
  log.disk = disk;
  log.path = path;
  for (const std::string &name : folder_names(path)) {
    if (is_entry_name(name)) log.entries.push_back(name);
  }
  double gyro_first = 0, gyro_last = 0, accel_first = 0, accel_last = 0;
  bool have_start = false;
  for (const std::string &entry : log.entries) {
    const EntrySummary e = entry_summary(path + "/" + entry);
    if (e.have_header && !have_start) {
      log.first_us = e.start_us;
      log.last_us = std::max(log.last_us, e.start_us);
      have_start = true;
    }
    log.bytes += e.bytes;
    log.last_us = std::max(log.last_us, e.last_us);
    if (e.gyro > 0) {
      if (log.gyro_records == 0) gyro_first = e.gyro_first;
      gyro_last = e.gyro_last;
    }
    if (e.accel > 0) {
      if (log.accel_records == 0) accel_first = e.accel_first;
      accel_last = e.accel_last;
    }
    log.gyro_records += e.gyro;
    log.accel_records += e.accel;
    log.damaged_blocks += e.damaged_blocks;
    // The end block closes the last entry.
    log.whole = e.ended;
    log.dropped = e.dropped;
  }
  log.gyro_hz = rate(log.gyro_records, gyro_first, gyro_last);
  log.accel_hz = rate(log.accel_records, accel_first, accel_last);
  return log;
}

void put(GDataOutputStream *stream, const char *text) {
  g_data_output_stream_put_string(stream, text, nullptr, nullptr);
}

// As control.cgi answers a refusal.
void reply_error(GDataOutputStream *stream, ResultCode code) {
  put(stream, "Content-Type: text/plain\r\n");
  if (code < 1000) {
    g_autofree char *body = g_strdup_printf("Status: %u \r\n\r\n", code);
    put(stream, body);
    return;
  }
  put(stream, "Status: 400\r\n\r\n");
  g_autofree char *body = g_strdup_printf("Error: %u %s", code, result_code_text(code));
  put(stream, body);
  log_warn("%s: %u %s", kModule, code, result_code_text(code));
}

std::string iso_time(int64_t us) {
  g_autoptr(GDateTime) t = g_date_time_new_from_unix_utc(us / G_USEC_PER_SEC);
  if (t == nullptr) return "";
  g_autofree char *text = g_date_time_format(t, "%Y-%m-%dT%H:%M:%S");
  char fraction[16];
  snprintf(fraction, sizeof fraction, ".%06lldZ", static_cast<long long>(us % G_USEC_PER_SEC));
  return std::string(text) + fraction;
}

void append_log(JsonWriter &json, const LogSummary &log) {
  json.begin_object()
      .string("uuid", log.uuid)
      .string("disk", log.disk)
      .string("first", iso_time(log.first_us))
      .string("last", iso_time(log.last_us))
      .integer("first_us", log.first_us)
      .integer("last_us", log.last_us)
      .integer("entries", log.entries.size())
      .integer("bytes", log.bytes)
      .integer("gyro_records", log.gyro_records)
      .integer("accel_records", log.accel_records)
      .fixed("gyro_hz", log.gyro_hz, 1)
      .fixed("accel_hz", log.accel_hz, 1)
      .integer("dropped", log.dropped)
      .integer("damaged_blocks", log.damaged_blocks)
      .string("format", "precise")
      .integer("version", kLogVersion)
      .string("state", log.recording ? "recording" : log.whole ? "whole" : "cut")
      .end_object();
}

void reply_list(GDataOutputStream *stream, const std::vector<LogSummary> &logs,
                const int64_t *day) {
  JsonWriter json;
  json.begin_object().key("logs").begin_array();
  for (const LogSummary &log : logs) {
    if (day != nullptr) {
      const int64_t from = *day * G_USEC_PER_SEC;
      const int64_t to = from + int64_t{86400} * G_USEC_PER_SEC;
      if (log.last_us < from || log.first_us >= to) continue;
    }
    append_log(json, log);
  }
  json.end_array().end_object();
  put(stream, "Content-Type: application/json\r\nStatus: 200 OK\r\n\r\n");
  put(stream, json.str().c_str());
}

const LogSummary *find_log(const std::vector<LogSummary> &logs, const char *uuid) {
  for (const LogSummary &log : logs) {
    if (log.uuid == uuid) return &log;
  }
  return nullptr;
}

// The files as they are on the disk, a chunk at a time.
void reply_download(GDataOutputStream *stream, const LogSummary &log,
                    const std::vector<std::string> &entries) {
  put(stream, "Content-Type: application/octet-stream\r\n");
  g_autofree char *disposition = g_strdup_printf(
      "Content-Disposition: attachment; filename=\"%s.blog\"\r\n", log.uuid.c_str());
  put(stream, disposition);
  put(stream, "Status: 200 OK\r\n\r\n");
  GOutputStream *out = G_OUTPUT_STREAM(stream);
  std::vector<uint8_t> chunk(kChunk);
  for (const std::string &entry : entries) {
    FILE *f = fopen((log.path + "/" + entry).c_str(), "rb");
    if (f == nullptr) {
      log_warn("%s: cannot read %s: %s", kModule, entry.c_str(), strerror(errno));
      return;
    }
    size_t n = 0;
    while ((n = fread(chunk.data(), 1, chunk.size(), f)) > 0) {
      if (!g_output_stream_write_all(out, chunk.data(), n, nullptr, nullptr, nullptr)) break;
    }
    fclose(f);
  }
}

bool remove_log(const LogSummary &log) {
  bool ok = true;
  for (const std::string &name : folder_names(log.path)) {
    ok = unlink((log.path + "/" + name).c_str()) == 0 && ok;
  }
  return rmdir(log.path.c_str()) == 0 && ok;
}

const char *lookup(GHashTable *params, const char *name) {
  if (params == nullptr) return nullptr;
  return static_cast<const char *>(g_hash_table_lookup(params, name));
}

// An entry number: decimal digits only.
bool parse_entry(const char *text, size_t *out) {
  if (text == nullptr || *text == '\0' || strlen(text) > 6) return false;
  for (const char *c = text; *c != '\0'; ++c) {
    if (!g_ascii_isdigit(*c)) return false;
  }
  *out = static_cast<size_t>(atoi(text));
  return true;
}

}  // namespace

std::vector<LogSummary> logs_scan(const char *storage_root, const char *recording_uuid) {
  std::vector<LogSummary> logs;
  const std::string root = storage_root;
  for (const std::string &disk : folder_names(root)) {
    const std::string folder = root + "/" + disk + "/" + kLogsFolder;
    for (const std::string &name : folder_names(folder)) {
      uint8_t id[16];
      if (!parse_uuid(name, id)) continue;
      LogSummary log = summarize(disk, folder + "/" + name, name);
      log.recording = recording_uuid != nullptr && name == recording_uuid;
      logs.push_back(std::move(log));
    }
  }
  std::stable_sort(logs.begin(), logs.end(), [](const LogSummary &a, const LogSummary &b) {
    return a.first_us < b.first_us;
  });
  return logs;
}

bool logs_parse_date(const char *text, int64_t *midnight) {
  if (text == nullptr || strlen(text) != 10 || text[4] != '-' || text[7] != '-') return false;
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!g_ascii_isdigit(text[i])) return false;
  }
  const int year = atoi(text);
  const int month = atoi(text + 5);
  const int day = atoi(text + 8);
  if (year < 1 || !g_date_valid_dmy(static_cast<GDateDay>(day), static_cast<GDateMonth>(month),
                                    static_cast<GDateYear>(year))) {
    return false;
  }
  g_autoptr(GDateTime) t = g_date_time_new_utc(year, month, day, 0, 0, 0);
  if (t == nullptr) return false;
  *midnight = g_date_time_to_unix(t);
  return true;
}

void logs_request(GHashTable *params, GDataOutputStream *stream) {
  const char *root = send_get_storage_root_cmd();
  const char *recording = send_get_recording_uuid_cmd();
  const char *cmd = lookup(params, "cmd");
  if (cmd == nullptr || g_strcmp0(cmd, "list") == 0) {
    const char *date = lookup(params, "date");
    int64_t day = 0;
    if (date != nullptr && !logs_parse_date(date, &day)) {
      reply_error(stream, RESULT_WRONG_DATE_FORMAT);
      return;
    }
    reply_list(stream, logs_scan(root, recording), date != nullptr ? &day : nullptr);
    return;
  }
  const bool download = g_strcmp0(cmd, "download") == 0;
  const bool remove = g_strcmp0(cmd, "delete") == 0;
  if (!download && !remove) {
    reply_error(stream, kStatusNotImplemented);
    return;
  }
  const char *uuid = lookup(params, "uuid");
  if (uuid == nullptr || *uuid == '\0') {
    reply_error(stream, RESULT_MISSING_UUID);
    return;
  }
  // Only a well-formed uuid is looked for: it names a folder.
  uint8_t id[16];
  const std::vector<LogSummary> logs =
      parse_uuid(uuid, id) ? logs_scan(root, recording) : std::vector<LogSummary>{};
  const LogSummary *log = find_log(logs, uuid);
  if (log == nullptr) {
    reply_error(stream, RESULT_LOG_NOT_FOUND);
    return;
  }
  if (remove) {
    if (log->recording) {
      reply_error(stream, RESULT_OPERATION_NOT_ALLOWED);
      return;
    }
    if (!remove_log(*log)) {
      log_error("%s: %u %s (deleting %s: %s)", kModule, RESULT_FILE_IO_ERROR,
                result_code_text(RESULT_FILE_IO_ERROR), log->uuid.c_str(), strerror(errno));
      reply_error(stream, RESULT_FILE_IO_ERROR);
      return;
    }
    put(stream, "Content-Type: text/plain\r\nStatus: 200 OK\r\n\r\n");
    return;
  }
  std::vector<std::string> entries = log->entries;
  if (const char *entry = lookup(params, "entry")) {
    size_t n = 0;
    if (!parse_entry(entry, &n) || n >= entries.size()) {
      reply_error(stream, RESULT_LOG_ENTRY_NOT_FOUND);
      return;
    }
    entries = {entries[n]};
  }
  reply_download(stream, *log, entries);
}
