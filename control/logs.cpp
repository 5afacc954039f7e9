#include "control/logs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>

#include "app/log.h"
#include "app/log_escape.h"
#include "app/result_code.h"
#include "common/json.h"
#include "control/log_index.h"
#include "logger/log_store.h"
#include "logger/logging.h"
#include "platform/files.h"
#include "records/log_format.h"

namespace {

constexpr const char *kModule = "logs";
constexpr size_t kChunk = 64 * 1024;
constexpr ResultCode kStatusNotImplemented = 501;
// More requests at once than this wait for none of them: they are refused.
constexpr ResultCode kStatusBusy = 503;
constexpr int kMaxRequestsAtOnce = 4;
// Chunks a download's reader may be ahead of the writer.
constexpr size_t kChunksAhead = 4;

}  // namespace

// The daemon's leveled form: module:line:function(): text.
#define LOGS_LOG(level, fmt, ...) \
  level("%s:%d:%s(): " fmt, kModule, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)

namespace {

// 32 bits: 64-bit atomics need libatomic on the camera's MIPS.
std::atomic<uint32_t> entries_read{0};
std::atomic<uint32_t> card_bytes_read{0};  // wraps; only differences are read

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
  // Its blocks, for a range; may be dropped from the cache to bound its
  // memory, and is then read again when a range needs it. The spans stay.
  std::shared_ptr<const EntryIndex> index;
  std::array<SensorSpan, kSensorCount> spans;
};

struct Summarize : LogReader::Sink {
  EntrySummary *out;
  IndexBuilder index;
  Summarize(EntrySummary *summary, EntryIndex *building) : out(summary), index(building) {}
  void header(const LogHeader &h) override {
    if (!out->have_header) {
      out->start_us = h.start_time_us;
      out->last_us = h.start_time_us;
    }
    out->have_header = true;
    index.header(kLogHeaderSize);
  }
  void block(uint64_t offset, const BlockHeader &b) override { index.block(offset, b); }
  void record(const PreciseRecord &r, const BlockHeader &b) override {
    index.record(r);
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
  void damaged(uint64_t offset, uint64_t) override { index.damaged(offset); }
  void end(const BlockHeader &b, uint64_t, uint64_t dropped) override {
    out->ended = true;
    out->dropped = dropped;
    out->last_us = std::max(out->last_us, b.wall_time_us);
  }
};

// Reads size bytes at most: an entry being written is read as far as it was
// when the list looked at it, and summarized as that. Given what an earlier
// read of the same file found (grown since), reading goes on after its last
// good block instead of from the start.
EntrySummary read_entry(int fd, uint64_t size, const std::string &where,
                        const EntrySummary *before = nullptr) {
  EntrySummary summary;
  auto index = std::make_shared<EntryIndex>();
  uint64_t settled = 0;
  if (before != nullptr && before->index) {
    summary = *before;
    *index = *before->index;
    summary.bytes = index->resume;
    settled = index->settled_damage;
  }
  Summarize sink(&summary, index.get());
  LogReader reader(&sink, summary.bytes);
  std::vector<uint8_t> chunk(kChunk);
  for (;;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - summary.bytes));
    if (want == 0) break;
    const ssize_t n = file_pread(fd, chunk.data(), want, summary.bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      g_autofree char *shown = log_escape(where.c_str());
      LOGS_LOG(log_warn, "%u %s (reading %s: %s)", RESULT_FILE_IO_ERROR,
               result_code_text(RESULT_FILE_IO_ERROR), shown, strerror(errno));
      break;
    }
    if (n == 0) break;
    reader.feed(chunk.data(), static_cast<size_t>(n));
    summary.bytes += static_cast<uint64_t>(n);
    card_bytes_read.fetch_add(static_cast<uint32_t>(n));
  }
  reader.finish();
  entries_read.fetch_add(1);
  summary.damaged_blocks = settled + reader.damaged_blocks();
  index->blocks.shrink_to_fit();
  for (const SensorRow &row : kSensors) {
    summary.spans[sensor_index(row.sensor)] = entry_span(*index, row.sensor);
  }
  summary.index = std::move(index);
  if (reader.damaged_blocks() > 0) {
    // Once per change of the file: a list reads it again only then.
    g_autofree char *shown = log_escape(where.c_str());
    LOGS_LOG(log_warn, "%u %s (%s: %llu damaged stretches skipped)", RESULT_LOG_FORMAT_CORRUPT,
             result_code_text(RESULT_LOG_FORMAT_CORRUPT), shown,
             static_cast<unsigned long long>(summary.damaged_blocks));
  }
  return summary;
}

// What an entry file was when it was read: read again only when that changed.
struct Stamp {
  uint64_t inode;
  int64_t size;
  int64_t mtime_ns;
  bool operator==(const Stamp &) const = default;
};

Stamp stamp_of(const struct stat &st) {
  return {static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
          int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

// The entries' summaries and their block indexes, the least recently used
// out first: a list does not read hours of closed logs each time, nor a
// range a whole log. The indexes' memory has a bound of its own: past it the
// least recently used lose theirs (their summaries stay). Any thread.
class SummaryCache {
 public:
  SummaryCache() { g_mutex_init(&mutex_); }

  // What was kept for key, whatever the file's stamp is now.
  std::optional<std::pair<Stamp, EntrySummary>> find(const std::string &key) {
    g_mutex_lock(&mutex_);
    std::optional<std::pair<Stamp, EntrySummary>> found;
    const auto it = index_.find(key);
    if (it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      found.emplace(it->second->stamp, it->second->summary);
    }
    g_mutex_unlock(&mutex_);
    return found;
  }

  void put(const std::string &key, const Stamp &stamp, const EntrySummary &summary) {
    g_mutex_lock(&mutex_);
    const auto it = index_.find(key);
    if (it != index_.end()) {
      const Stamp &had = it->second->stamp;
      // A request that read less of a growing entry than one before it
      // leaves the longer summary.
      if (had.inode == stamp.inode && had.size > stamp.size && had.mtime_ns >= stamp.mtime_ns) {
        g_mutex_unlock(&mutex_);
        return;
      }
      drop_index(*it->second);
      it->second->stamp = stamp;
      it->second->summary = summary;
      order_.splice(order_.begin(), order_, it->second);
    } else {
      order_.push_front(Cached{key, stamp, summary});
      index_[key] = order_.begin();
      if (order_.size() > kLogsCachedEntries) {
        drop_index(order_.back());
        index_.erase(order_.back().key);
        order_.pop_back();
      }
    }
    if (summary.index) index_bytes_ += summary.index->memory();
    for (auto last = order_.rbegin(); index_bytes_ > kLogsIndexBytes && last != order_.rend();
         ++last) {
      if (&*last != &order_.front()) drop_index(*last);
    }
    g_mutex_unlock(&mutex_);
  }

 private:
  struct Cached {
    std::string key;
    Stamp stamp;
    EntrySummary summary;
  };
  void drop_index(Cached &cached) {
    if (!cached.summary.index) return;
    index_bytes_ -= std::min(index_bytes_, cached.summary.index->memory());
    cached.summary.index.reset();
  }
  GMutex mutex_;
  std::list<Cached> order_;
  std::unordered_map<std::string, std::list<Cached>::iterator> index_;
  size_t index_bytes_ = 0;
};

SummaryCache &summary_cache() {
  static auto *cache = new SummaryCache();
  return *cache;
}

// Whether what was kept of an entry describes the file as it is now (with its
// index when one is needed).
bool current(const std::optional<std::pair<Stamp, EntrySummary>> &kept, const Stamp &now,
             bool need_index) {
  return kept && kept->first == now && (!need_index || kept->second.index);
}

// The summary of the entry open on fd (st its stat), read as far as needed:
// not at all when it did not change, from its last indexed block when it
// only grew, else whole.
EntrySummary summary_of_open(int fd, const struct stat &st, const std::string &key,
                             std::optional<std::pair<Stamp, EntrySummary>> kept) {
  const Stamp now = stamp_of(st);
  const EntrySummary *grown = nullptr;
  if (kept && kept->second.index && kept->first.inode == now.inode &&
      kept->first.size < now.size && !kept->second.index->ended &&
      !kept->second.index->blocks.empty() &&
      kept->second.index->resume <= static_cast<uint64_t>(now.size)) {
    // Only when its last indexed block is still there as it was.
    const EntryIndex &index = *kept->second.index;
    std::vector<uint8_t> tail(static_cast<size_t>(index.blocks.back().size()));
    const ssize_t n = file_pread(fd, tail.data(), tail.size(), index.blocks.back().offset);
    if (n == static_cast<ssize_t>(tail.size())) {
      card_bytes_read.fetch_add(static_cast<uint32_t>(n));
      if (index_tail_matches(index, tail.data(), tail.size())) grown = &kept->second;
    }
  }
  EntrySummary summary = read_entry(fd, static_cast<uint64_t>(st.st_size), key, grown);
  summary_cache().put(key, now, summary);
  return summary;
}

EntrySummary entry_summary(const StoredLog &log, const std::string &key_prefix,
                           const std::string &entry) {
  struct stat st {};
  if (file_fstatat(log.folder.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode)) {
    return {};
  }
  const std::string key = key_prefix + entry;
  auto kept = summary_cache().find(key);
  if (current(kept, stamp_of(st), false)) return kept->second;
  StoreFd fd = store_open_entry(log.folder.get(), entry.c_str());
  if (!fd.ok() || file_fstat(fd.get(), &st) != 0) return {};
  if (current(kept, stamp_of(st), false)) return kept->second;
  return summary_of_open(fd.get(), st, key, std::move(kept));
}

// An entry opened for a range, with its summary and index as the file is now.
struct IndexedEntry {
  StoreFd fd;
  EntrySummary summary;
};

std::optional<IndexedEntry> indexed_entry(const StoredLog &log, const std::string &key_prefix,
                                          const std::string &entry) {
  IndexedEntry out;
  out.fd = store_open_entry(log.folder.get(), entry.c_str());
  struct stat st {};
  if (!out.fd.ok() || file_fstat(out.fd.get(), &st) != 0) return std::nullopt;
  const std::string key = key_prefix + entry;
  auto kept = summary_cache().find(key);
  if (current(kept, stamp_of(st), true)) {
    out.summary = kept->second;
  } else {
    out.summary = summary_of_open(out.fd.get(), st, key, std::move(kept));
  }
  return out;
}

// A count of n records spans n - 1 intervals: 1001 records from 10.0 to 12.0 give 1000 / 2.0 =
// 500. Fewer than two records, or times that do not advance, give 0 instead of a division by zero.
double rate(uint64_t count, double first, double last) {
  return count > 1 && last > first ? static_cast<double>(count - 1) / (last - first) : 0;
}

LogSummary summarize(const std::string &disk, const StoredLog &stored) {
  LogSummary log;
  log.uuid = stored.uuid;
  log.disk = disk;
  log.path = disk + "/" + kLogsFolder + "/" + stored.uuid;
  log.entries = stored.entries;
  const std::string key_prefix = log.path + "/";
  double gyro_first = 0, gyro_last = 0, accel_first = 0, accel_last = 0;
  bool have_start = false;
  for (const std::string &entry : log.entries) {
    const EntrySummary e = entry_summary(stored, key_prefix, entry);
    if (e.have_header && !have_start) {
      log.first_us = e.start_us;
      log.last_us = e.start_us;
      have_start = true;
    }
    log.bytes += e.bytes;
    if (e.have_header) log.last_us = std::max(log.last_us, e.last_us);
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

// The disks of the storage root, each with its brenmar-logs when that is a
// real folder of a real folder.
struct Disk {
  std::string name;
  StoreFd logs;
};

std::vector<Disk> open_disks(const char *storage_root) {
  std::vector<Disk> disks;
  StoreFd root(file_open(storage_root, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!root.ok()) return disks;
  for (const std::string &name : store_names(root.get())) {
    StoreFd disk = store_open_folder(root.get(), name.c_str());
    if (!disk.ok()) continue;
    StoreFd logs = store_open_folder(disk.get(), kLogsFolder);
    if (logs.ok()) disks.push_back(Disk{name, std::move(logs)});
  }
  return disks;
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
  LOGS_LOG(log_warn, "%u %s", code, result_code_text(code));
}

void append_time(JsonWriter &json, const char *name, int64_t us) {
  const std::string text = logs_iso_time(us);
  json.key(name);
  if (text.empty()) {
    json.null();
  } else {
    json.string(text);
  }
}

void append_log(JsonWriter &json, const LogSummary &log) {
  json.begin_object().string("uuid", log.uuid).string("disk", log.disk);
  append_time(json, "first", log.first_us);
  append_time(json, "last", log.last_us);
  json.integer("first_us", log.first_us)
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

// The text belongs to the table. A request without parameters reads like one where the name is
// absent.
const char *lookup(GHashTable *params, const char *name) {
  if (params == nullptr) return nullptr;
  return static_cast<const char *>(g_hash_table_lookup(params, name));
}

// An entry number: decimal digits only.
bool parse_entry(const char *text, uint32_t *out) {
  if (text == nullptr || *text == '\0' || strlen(text) > 6) return false;
  for (const char *c = text; *c != '\0'; ++c) {
    if (!g_ascii_isdigit(*c)) return false;
  }
  *out = static_cast<uint32_t>(atoi(text));
  return true;
}

enum class Command { list, download, remove, records };

// One request's work on the card, done on a thread of its own; the main
// thread waits for it while its context goes on dispatching.
struct Job {
  // What was asked, copied on the main thread.
  Command command = Command::list;
  std::string root;
  std::string recording;  // the uuid being recorded, or empty
  std::optional<int64_t> day;
  std::string uuid;
  std::optional<uint32_t> entry;
  RangeQuery range;

  // The answer: a code, or the list's JSON, or a download's opened entries.
  ResultCode code = RESULT_OK;
  std::string body;
  std::vector<StoreFd> files;
  std::vector<uint64_t> sizes;  // each file's, when it was opened: what is sent of it
  uint64_t download_bytes = 0;

  // A download's chunks, read here and written by the main thread.
  GMutex mutex;
  GCond room;
  std::deque<std::vector<uint8_t>> chunks;
  bool read_failed = false;
  bool cancelled = false;
  std::atomic<int> answered{0};  // code, body or files are set
  std::atomic<int> finished{0};  // nothing more comes

  Job() {
    g_mutex_init(&mutex);
    g_cond_init(&room);
  }
  ~Job() {
    g_mutex_clear(&mutex);
    g_cond_clear(&room);
  }
};

void answered(Job *job) {
  job->answered.store(1);
  g_main_context_wakeup(nullptr);
}

void finished(Job *job) {
  job->finished.store(1);
  g_main_context_wakeup(nullptr);
}

void do_list(Job *job) {
  std::vector<LogSummary> logs =
      logs_scan(job->root.c_str(), job->recording.empty() ? nullptr : job->recording.c_str());
  JsonWriter json;
  json.begin_object().key("logs").begin_array();
  for (const LogSummary &log : logs) {
    if (!job->day || logs_touch_day(log, *job->day)) append_log(json, log);
  }
  json.end_array().end_object();
  job->body = json.str();
}

void do_remove(Job *job) {
  for (Disk &disk : open_disks(job->root.c_str())) {
    const StoredLog log = store_look(disk.logs.get(), job->uuid);
    if (log.foreign) continue;
    if (job->uuid == job->recording) {
      job->code = RESULT_OPERATION_NOT_ALLOWED;
      return;
    }
    uint64_t freed = 0;
    if (!store_remove(disk.logs.get(), log, &freed)) {
      g_autofree char *shown = log_escape(job->uuid.c_str());
      LOGS_LOG(log_error, "%u %s (deleting %s: %s)", RESULT_FILE_IO_ERROR,
               result_code_text(RESULT_FILE_IO_ERROR), shown, strerror(errno));
      job->code = RESULT_FILE_IO_ERROR;
    }
    return;
  }
  job->code = RESULT_LOG_NOT_FOUND;
}

// The records of a range, from the log's index: the entries' spans from
// their summaries, then the index of each entry that the range meets, one at
// a time (an entry that grew is read from its last indexed block on).
void do_records(Job *job) {
  for (Disk &disk : open_disks(job->root.c_str())) {
    const StoredLog log = store_look(disk.logs.get(), job->uuid);
    if (log.foreign) continue;
    const std::string key_prefix = disk.name + "/" + kLogsFolder + "/" + log.uuid + "/";
    std::vector<SensorSpan> spans;
    bool ended = false;
    for (const std::string &name : log.entries) {
      const EntrySummary summary = entry_summary(log, key_prefix, name);
      spans.push_back(summary.spans[sensor_index(job->range.sensor)]);
      ended = summary.ended;
    }
    std::optional<IndexedEntry> current;
    const IndexOf index_of = [&](size_t e) -> const EntryIndex * {
      current = indexed_entry(log, key_prefix, log.entries[e]);
      if (!current) {
        g_autofree char *shown = log_escape(log.entries[e].c_str());
        LOGS_LOG(log_warn, "cannot open %s of %s: %s", shown, job->uuid.c_str(),
                 strerror(errno));
        return nullptr;
      }
      return current->summary.index.get();
    };
    const ReadAt read = [&](size_t, uint64_t offset, uint8_t *out, size_t size) {
      size_t got = 0;
      while (got < size) {
        const ssize_t n = file_pread(current->fd.get(), out + got, size - got, offset + got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
        card_bytes_read.fetch_add(static_cast<uint32_t>(n));
      }
      return true;
    };
    const RangeReply reply = range_collect(spans, index_of, job->range, read);
    if (reply.read_failed) {
      LOGS_LOG(log_error, "%u %s (reading %s: %s)", RESULT_FILE_IO_ERROR,
               result_code_text(RESULT_FILE_IO_ERROR), job->uuid.c_str(), strerror(errno));
      job->code = RESULT_FILE_IO_ERROR;
      return;
    }
    LogState state = LogState::cut;
    if (job->uuid == job->recording) {
      state = LogState::recording;
    } else if (ended) {
      state = LogState::whole;
    }
    job->body = range_body(job->range, state, reply);
    return;
  }
  job->code = RESULT_LOG_NOT_FOUND;
}

// Opens every entry the download sends before anything is answered.
bool open_download(Job *job) {
  for (Disk &disk : open_disks(job->root.c_str())) {
    const StoredLog log = store_look(disk.logs.get(), job->uuid);
    if (log.foreign) continue;
    std::vector<std::string> entries = log.entries;
    if (job->entry) {
      const auto it = std::find_if(entries.begin(), entries.end(), [&](const std::string &e) {
        return store_entry_number(e) == *job->entry;
      });
      if (it == entries.end()) {
        job->code = RESULT_LOG_ENTRY_NOT_FOUND;
        return false;
      }
      entries = {*it};
    }
    for (const std::string &entry : entries) {
      StoreFd fd = store_open_entry(log.folder.get(), entry.c_str());
      struct stat st {};
      if (!fd.ok() || file_fstat(fd.get(), &st) != 0) {
        const int error = errno;
        g_autofree char *shown = log_escape(entry.c_str());
        LOGS_LOG(log_warn, "cannot open %s of %s: %s", shown, job->uuid.c_str(),
                 strerror(error));
        job->code = error == ENOENT ? RESULT_LOG_ENTRY_NOT_FOUND : RESULT_FILE_IO_ERROR;
        job->files.clear();
        return false;
      }
      job->download_bytes += static_cast<uint64_t>(st.st_size);
      job->sizes.push_back(static_cast<uint64_t>(st.st_size));
      job->files.push_back(std::move(fd));
    }
    return true;
  }
  job->code = RESULT_LOG_NOT_FOUND;
  return false;
}

// Reads the opened entries a chunk at a time, never more than a few chunks
// ahead of the main thread's writes; of an entry still growing, what it
// held when it was opened (the length announced).
void read_download(Job *job) {
  uint64_t left = job->download_bytes;
  for (size_t i = 0; i < job->files.size(); ++i) {
    const int fd = job->files[i].get();
    uint64_t file_left = job->sizes[i];
    for (;;) {
      if (file_left == 0) break;
      std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(kChunk, file_left)));
      const ssize_t n = file_read(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        LOGS_LOG(log_error, "%u %s (reading %s: %s)", RESULT_FILE_IO_ERROR,
                 result_code_text(RESULT_FILE_IO_ERROR), job->uuid.c_str(), strerror(errno));
        g_mutex_lock(&job->mutex);
        job->read_failed = true;
        g_mutex_unlock(&job->mutex);
        return;
      }
      if (n == 0) break;
      chunk.resize(static_cast<size_t>(n));
      left -= std::min<uint64_t>(left, static_cast<uint64_t>(n));
      file_left -= static_cast<uint64_t>(n);
      g_mutex_lock(&job->mutex);
      while (job->chunks.size() >= kChunksAhead && !job->cancelled) {
        g_cond_wait(&job->room, &job->mutex);
      }
      const bool cancelled = job->cancelled;
      if (!cancelled) job->chunks.push_back(std::move(chunk));
      g_mutex_unlock(&job->mutex);
      g_main_context_wakeup(nullptr);
      if (cancelled) return;
    }
  }
  if (left > 0) {
    // An entry shrank after it was opened: the length announced cannot be met.
    LOGS_LOG(log_error, "%u %s (%s: %llu bytes fewer than announced)", RESULT_FILE_IO_ERROR,
             result_code_text(RESULT_FILE_IO_ERROR), job->uuid.c_str(),
             static_cast<unsigned long long>(left));
    g_mutex_lock(&job->mutex);
    job->read_failed = true;
    g_mutex_unlock(&job->mutex);
  }
}

gpointer run_job(gpointer data) {
  auto *held = static_cast<std::shared_ptr<Job> *>(data);
  const std::shared_ptr<Job> job = *held;
  delete held;
  switch (job->command) {
    case Command::list:
      do_list(job.get());
      answered(job.get());
      break;
    case Command::remove:
      do_remove(job.get());
      answered(job.get());
      break;
    case Command::records:
      do_records(job.get());
      answered(job.get());
      break;
    case Command::download: {
      const bool opened = open_download(job.get());
      answered(job.get());
      if (opened) read_download(job.get());
      break;
    }
  }
  finished(job.get());
  return nullptr;
}

int requests_in_progress = 0;  // main thread

// Until flag is set, the main context goes on dispatching: control.cgi,
// D-Bus and other requests are answered meanwhile.
void wait_dispatching(const std::atomic<int> &flag) {
  while (flag.load() == 0) g_main_context_iteration(nullptr, TRUE);
}

void write_download(Job *job, GDataOutputStream *stream) {
  put(stream, "Content-Type: application/octet-stream\r\n");
  g_autofree char *disposition = g_strdup_printf(
      "Content-Disposition: attachment; filename=\"%s.blog\"\r\nContent-Length: %llu\r\n",
      job->uuid.c_str(), static_cast<unsigned long long>(job->download_bytes));
  put(stream, disposition);
  put(stream, "Status: 200 OK\r\n\r\n");
  GOutputStream *out = G_OUTPUT_STREAM(stream);
  for (;;) {
    g_mutex_lock(&job->mutex);
    std::optional<std::vector<uint8_t>> chunk;
    if (!job->chunks.empty()) {
      chunk = std::move(job->chunks.front());
      job->chunks.pop_front();
      g_cond_signal(&job->room);
    }
    const bool failed = job->read_failed;
    g_mutex_unlock(&job->mutex);
    if (chunk) {
      if (!g_output_stream_write_all(out, chunk->data(), chunk->size(), nullptr, nullptr,
                                     nullptr)) {
        break;
      }
      continue;
    }
    if (failed) {
      // Ends the reply short of the announced length: the client sees a
      // cut transfer, not a whole one.
      return;
    }
    if (job->finished.load() != 0) {
      g_mutex_lock(&job->mutex);
      const bool more = !job->chunks.empty();
      g_mutex_unlock(&job->mutex);
      if (!more) return;
      continue;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_mutex_lock(&job->mutex);
  job->cancelled = true;
  g_cond_signal(&job->room);
  g_mutex_unlock(&job->mutex);
}

}  // namespace

std::vector<LogSummary> logs_scan(const char *storage_root, const char *recording_uuid) {
  std::vector<LogSummary> logs;
  for (Disk &disk : open_disks(storage_root)) {
    for (const std::string &name : store_names(disk.logs.get())) {
      uint8_t id[16];
      if (!parse_uuid(name, id)) continue;
      const StoredLog stored = store_look(disk.logs.get(), name);
      // A link, a file named like a log, a folder with more than entries.
      if (stored.foreign) continue;
      LogSummary log = summarize(disk.name, stored);
      log.recording = recording_uuid != nullptr && name == recording_uuid;
      logs.push_back(std::move(log));
    }
  }
  std::stable_sort(logs.begin(), logs.end(), [](const LogSummary &a, const LogSummary &b) {
    return a.first_us < b.first_us;
  });
  return logs;
}

// Checks the shape, then the calendar: 2024-03-01 gives 1709251200, while 2024-02-30 is refused.
// midnight is written only on success.
bool logs_parse_date(const char *text, int64_t *midnight) {
  if (text == nullptr || strlen(text) != 10 || text[4] != '-' || text[7] != '-') return false;
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!g_ascii_isdigit(text[i])) return false;
  }
  // atoi stops at the dash, so each call reads just its own field.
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

bool logs_touch_day(const LogSummary &log, int64_t midnight) {
  const int64_t from = midnight * G_USEC_PER_SEC;
  const int64_t to = from + int64_t{86400} * G_USEC_PER_SEC;
  return log.last_us >= from && log.first_us < to;
}

std::string logs_iso_time(int64_t us) {
  // Floor division: a time before 1970 still has a fraction from 0 up.
  int64_t seconds = us / G_USEC_PER_SEC;
  int64_t fraction = us % G_USEC_PER_SEC;
  if (fraction < 0) {
    fraction += G_USEC_PER_SEC;
    --seconds;
  }
  g_autoptr(GDateTime) t = g_date_time_new_from_unix_utc(seconds);
  if (t == nullptr) return "";
  g_autofree char *text = g_date_time_format(t, "%Y-%m-%dT%H:%M:%S");
  if (text == nullptr) return "";
  char tail[16];
  snprintf(tail, sizeof tail, ".%06lldZ", static_cast<long long>(fraction));
  return std::string(text) + tail;
}

uint32_t logs_entries_read() { return entries_read.load(); }

uint32_t logs_card_bytes_read() { return card_bytes_read.load(); }

void logs_request(GHashTable *params, GDataOutputStream *stream) {
  auto job = std::make_shared<Job>();
  job->root = send_get_storage_root_cmd();
  const char *recording = send_get_recording_uuid_cmd();
  if (recording != nullptr) job->recording = recording;
  const char *cmd = lookup(params, "cmd");
  if (cmd == nullptr || g_strcmp0(cmd, "list") == 0) {
    job->command = Command::list;
    if (const char *date = lookup(params, "date")) {
      int64_t day = 0;
      if (!logs_parse_date(date, &day)) {
        reply_error(stream, RESULT_WRONG_DATE_FORMAT);
        return;
      }
      job->day = day;
    }
  } else if (g_strcmp0(cmd, "download") == 0 || g_strcmp0(cmd, "delete") == 0 ||
             g_strcmp0(cmd, "records") == 0) {
    job->command = g_strcmp0(cmd, "delete") == 0    ? Command::remove
                   : g_strcmp0(cmd, "records") == 0 ? Command::records
                                                    : Command::download;
    const char *uuid = lookup(params, "uuid");
    if (uuid == nullptr || *uuid == '\0') {
      reply_error(stream, RESULT_MISSING_UUID);
      return;
    }
    // Only a well-formed uuid is looked for: it names a folder.
    uint8_t id[16];
    if (!parse_uuid(uuid, id)) {
      reply_error(stream, RESULT_LOG_NOT_FOUND);
      return;
    }
    job->uuid = uuid;
    if (job->command == Command::records) {
      const std::optional<RangeQuery> range =
          range_parse(lookup(params, "sensor"), lookup(params, "from"), lookup(params, "to"),
                      lookup(params, "since"), lookup(params, "until"));
      if (!range) {
        reply_error(stream, RESULT_WRONG_DATE_FORMAT);
        return;
      }
      job->range = *range;
    }
    const char *entry = lookup(params, "entry");
    if (job->command == Command::download && entry != nullptr) {
      // A text that is no number names no entry (the log is looked for first).
      uint32_t n = 0;
      job->entry = parse_entry(entry, &n) ? n : UINT32_MAX;
    }
  } else {
    reply_error(stream, kStatusNotImplemented);
    return;
  }

  if (requests_in_progress >= kMaxRequestsAtOnce) {
    LOGS_LOG(log_warn, "%d requests are reading the disks; refusing one more",
             requests_in_progress);
    reply_error(stream, kStatusBusy);
    return;
  }
  auto *held = new std::shared_ptr<Job>(job);
  GThread *thread = g_thread_try_new("brenmar-logs", run_job, held, nullptr);
  if (thread == nullptr) {
    delete held;
    LOGS_LOG(log_error, "%u %s (no thread for the request)", RESULT_INTERNAL_ERROR,
             result_code_text(RESULT_INTERNAL_ERROR));
    reply_error(stream, RESULT_INTERNAL_ERROR);
    return;
  }
  g_thread_unref(thread);
  ++requests_in_progress;
  wait_dispatching(job->answered);
  if (job->code != RESULT_OK) {
    reply_error(stream, job->code);
  } else if (job->command == Command::list) {
    put(stream, "Content-Type: application/json\r\nStatus: 200 OK\r\n\r\n");
    put(stream, job->body.c_str());
  } else if (job->command == Command::remove) {
    put(stream, "Content-Type: text/plain\r\nStatus: 200 OK\r\n\r\n");
  } else if (job->command == Command::records) {
    g_autofree char *head = g_strdup_printf(
        "Content-Type: application/octet-stream\r\nContent-Length: %zu\r\nStatus: 200 OK\r\n\r\n",
        job->body.size());
    put(stream, head);
    g_output_stream_write_all(G_OUTPUT_STREAM(stream), job->body.data(), job->body.size(),
                              nullptr, nullptr, nullptr);
  } else {
    write_download(job.get(), stream);
  }
  --requests_in_progress;
}
