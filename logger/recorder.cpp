#include "logger/recorder.h"

#include <fcntl.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <glib.h>

#include "app/log.h"
#include "app/log_escape.h"
#include "app/result_code.h"
#include "platform/files.h"

namespace {

constexpr const char *kModule = "recorder";
// How often the writer looks into the ring.
constexpr gint64 kWakeUs = 20000;

enum class Phase { waiting_for_disk, recording, ended };

}  // namespace

// The daemon's leveled form: module:line:function(): text.
#define RECORDER_LOG(level, fmt, ...) \
  level("%s:%d:%s(): " fmt, kModule, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)
// The outcome as a result code with its text, then what it was about.
#define RECORDER_LOG_CODE(code, detail)                                             \
  do {                                                                              \
    g_autofree char *shown_ = log_escape(detail);                                   \
    RECORDER_LOG(log_error, "%u %s (%s)", (code), result_code_text(code), shown_); \
  } while (0)

struct Recorder {
  RecorderConfig config;

  // The ring: written by the sender alone at head, read by the writer alone
  // at tail; both count up and wrap at 2^32, which kRecorderRingSlots divides.
  uint8_t *ring = nullptr;
  std::atomic<uint32_t> head{0};
  std::atomic<uint32_t> tail{0};
  std::atomic<uint32_t> dropped{0};   // by the sender: the ring was full, or the recording ended
  std::atomic<int> accepting{1};      // cleared when the recording has ended for good
  std::atomic<int> stop{0};

  // Published by the writer for the statistics.
  std::atomic<uint32_t> records_written{0};
  std::atomic<uint32_t> discarded{0};  // taken from the ring while no log was open
  std::atomic<int> file_open{0};
  std::atomic<int> ended{0};

  pthread_t thread{};
  GMutex mutex;
  GCond wake;

  // The writer's own. Every file below the disk's folder is reached through
  // these descriptors, never through a path.
  Phase phase = Phase::waiting_for_disk;
  StoreFd disk;  // <storage root>/<disk id>
  StoreFd logs;  // its brenmar-logs
  StoreFd log;   // this log's folder
  std::string log_dir;  // for the log lines only
  std::string log_name;
  int fd = -1;
  uint32_t entry_index = 0;
  uint64_t entry_size = 0;
  uint32_t block_index = 0;
  uint32_t dropped_reported = 0;  // ring drops and discards already put in a block
  uint64_t total_records = 0;
  uint64_t total_dropped = 0;
  uint64_t used_bytes = 0;  // of all logs on the disk, this one included
  std::vector<uint8_t> buffer;
  size_t buffered = 0;
  gint64 last_sync_us = 0;
  std::set<std::string> undeletable;  // logs rotation could not delete: named once, then left
};

namespace {

uint32_t lost_so_far(const Recorder *r) { return r->dropped.load() + r->discarded.load(); }

// The start time in a log's first entry; a log without a readable one is
// the oldest of all, so that rotation takes it first.
int64_t log_start(const StoredLog &log) {
  if (log.entries.empty() || log.entries.front() != store_entry_name(0)) return INT64_MIN;
  StoreFd entry = store_open_entry(log.folder.get(), log.entries.front().c_str());
  if (!entry.ok()) return INT64_MIN;
  uint8_t bytes[kLogHeaderSize];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = file_read(entry.get(), bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return INT64_MIN;
    got += static_cast<size_t>(n);
  }
  LogHeader h;
  return decode_log_header(bytes, &h) ? h.start_time_us : INT64_MIN;
}

// The logs rotation may delete, oldest first: every real log of the disk
// but this one and those it could not delete before. Foreign things (a
// link, a file named like a log, a folder with anything but entries) are
// never candidates.
std::vector<std::pair<int64_t, std::string>> rotation_order(const Recorder *r) {
  std::vector<std::pair<int64_t, std::string>> order;
  for (const std::string &name : store_names(r->logs.get())) {
    if (name == r->log_name || r->undeletable.count(name) != 0) continue;
    const StoredLog log = store_look(r->logs.get(), name);
    if (log.foreign) continue;
    order.emplace_back(log_start(log), name);
  }
  std::sort(order.begin(), order.end());
  return order;
}

}  // namespace

namespace {

// Writes all of data; false with errno set when the disk refuses.
bool write_all(int fd, const uint8_t *data, size_t size) {
  while (size > 0) {
    const ssize_t n = file_write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void end_with_file_error(Recorder *r, const char *what, ResultCode code = RESULT_FILE_IO_ERROR) {
  const int error = errno;
  g_autofree char *detail = g_strdup_printf("%s %s: %s", what, r->log_dir.c_str(), strerror(error));
  RECORDER_LOG_CODE(code, detail);
  if (r->fd >= 0) file_close(r->fd);
  r->fd = -1;
  r->file_open.store(0);
  r->phase = Phase::ended;
  r->accepting.store(0);
  r->ended.store(1);
}

bool open_entry(Recorder *r) {
  const std::string name = store_entry_name(r->entry_index);
  r->fd = file_openat(r->log.get(), name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (r->fd < 0) return false;
  LogHeader h = r->config.header;
  h.entry_index = r->entry_index;
  uint8_t bytes[kLogHeaderSize];
  encode_log_header(h, bytes);
  if (!write_all(r->fd, bytes, sizeof bytes)) return false;
  r->entry_size = kLogHeaderSize;
  r->used_bytes += kLogHeaderSize;
  r->file_open.store(1);
  return true;
}

// The disk's folder and its brenmar-logs, both real folders (a link at
// either is not followed): false when the disk cannot be used now.
bool open_disk(Recorder *r) {
  g_autofree char *root = g_path_get_dirname(r->config.disk_path.c_str());
  StoreFd root_fd(file_open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!root_fd.ok()) return false;
  StoreFd disk = store_open_folder(root_fd.get(), r->config.disk_id.c_str());
  if (!disk.ok()) return false;
  if (file_mkdirat(disk.get(), kLogsFolder, 0755) != 0 && errno != EEXIST) return false;
  StoreFd logs = store_open_folder(disk.get(), kLogsFolder);
  if (!logs.ok()) return false;
  r->disk = std::move(disk);
  r->logs = std::move(logs);
  return true;
}

// The disk is there: the log's folder and its first entry.
bool begin_log(Recorder *r) {
  r->log_name = format_uuid(r->config.header.uuid);
  r->log_dir = r->config.disk_path + "/" + kLogsFolder + "/" + r->log_name;
  if (file_mkdirat(r->logs.get(), r->log_name.c_str(), 0755) != 0 && errno != EEXIST) return false;
  r->log = store_open_folder(r->logs.get(), r->log_name.c_str());
  if (!r->log.ok()) return false;
  r->used_bytes = store_bytes(r->logs.get());
  r->last_sync_us = g_get_monotonic_time();
  return open_entry(r);
}

enum class Room { made, full, stopping };

// Makes room for size more bytes under the disk's limit (keeping room for
// the end block and a next entry's header): deletes the oldest other logs
// when rotating. One pass over the disk's logs at most; a log that will not
// go is named once and left; a stop request ends it.
Room room_for(Recorder *r, size_t size) {
  const auto fits = [&] {
    return r->used_bytes + size + kEndBlockSize + kLogHeaderSize <= r->config.limit_bytes;
  };
  if (fits()) return Room::made;
  if (!r->config.rotate) return Room::full;
  for (const auto &[start, name] : rotation_order(r)) {
    if (r->stop.load() != 0) return Room::stopping;
    const StoredLog log = store_look(r->logs.get(), name);
    if (log.foreign) continue;
    g_autofree char *shown = log_escape(name.c_str());
    RECORDER_LOG(log_info, "at the storage limit; deleting the oldest log %s", shown);
    uint64_t freed = 0;
    const bool removed = store_remove(r->logs.get(), log, &freed);
    const int error = errno;
    r->used_bytes -= std::min(freed, r->used_bytes);
    if (!removed) {
      r->undeletable.insert(name);
      RECORDER_LOG(log_warn, "cannot delete the log %s (%s); rotation leaves it", shown,
                   strerror(error));
    }
    if (fits()) return Room::made;
  }
  return Room::full;
}

bool sync_entry(Recorder *r) {
  if (file_fdatasync(r->fd) != 0) return false;
  r->last_sync_us = g_get_monotonic_time();
  return true;
}

// Writes what is buffered; the next entry begins when this one is full.
bool flush(Recorder *r) {
  if (r->buffered == 0) return true;
  if (r->entry_size + r->buffered > r->config.entry_bytes && r->entry_size > kLogHeaderSize) {
    if (!sync_entry(r)) return false;
    file_close(r->fd);
    r->fd = -1;
    ++r->entry_index;
    if (!open_entry(r)) return false;
  }
  if (!write_all(r->fd, r->buffer.data(), r->buffered)) return false;
  r->entry_size += r->buffered;
  r->used_bytes += r->buffered;
  r->buffered = 0;
  return true;
}

void stop_at_limit(Recorder *r);

// Moves up to one block of records from the ring into the buffer; false
// when the ring is empty or the recording ended.
bool take_block(Recorder *r) {
  const uint32_t tail = r->tail.load(std::memory_order_relaxed);
  const uint32_t available = r->head.load(std::memory_order_acquire) - tail;
  if (available == 0) return false;
  const auto count = static_cast<uint16_t>(std::min<uint32_t>(available, kBlockMaxRecords));
  const size_t size = kBlockHeaderSize + count * kPreciseRecordSize;
  if (r->buffered + size > r->buffer.size() && !flush(r)) {
    end_with_file_error(r, "cannot write");
    return false;
  }
  switch (room_for(r, r->buffered + size)) {
    case Room::made:
      break;
    case Room::stopping:
      return false;
    case Room::full:
      stop_at_limit(r);
      return false;
  }
  uint8_t *block = r->buffer.data() + r->buffered;
  for (uint16_t i = 0; i < count; ++i) {
    const uint32_t slot = (tail + i) % kRecorderRingSlots;
    memcpy(block + kBlockHeaderSize + i * kPreciseRecordSize, r->ring + slot * kPreciseRecordSize,
           kPreciseRecordSize);
  }
  r->tail.store(tail + count, std::memory_order_release);
  const uint32_t lost = lost_so_far(r);
  r->buffered += seal_records_block(block, count, r->block_index++, lost - r->dropped_reported,
                                    g_get_real_time());
  r->total_dropped += lost - r->dropped_reported;
  r->dropped_reported = lost;
  r->total_records += count;
  r->records_written.store(static_cast<uint32_t>(r->total_records));
  return true;
}

// Writes the end block and closes the log: the recording was whole to here.
void close_log(Recorder *r) {
  const uint32_t lost = lost_so_far(r);
  uint8_t end[kEndBlockSize];
  r->total_dropped += lost - r->dropped_reported;
  encode_end_block(end, r->block_index++, lost - r->dropped_reported, g_get_real_time(),
                   r->total_records, r->total_dropped);
  r->dropped_reported = lost;
  if (r->buffered + sizeof end > r->buffer.size() && !flush(r)) {
    end_with_file_error(r, "cannot write");
    return;
  }
  memcpy(r->buffer.data() + r->buffered, end, sizeof end);
  r->buffered += sizeof end;
  if (!flush(r) || !sync_entry(r)) {
    end_with_file_error(r, "cannot write");
    return;
  }
  file_close(r->fd);
  r->fd = -1;
  r->file_open.store(0);
  r->phase = Phase::ended;
  r->accepting.store(0);
  r->ended.store(1);
}

void stop_at_limit(Recorder *r) {
  g_autofree char *detail =
      g_strdup_printf("%s: %llu bytes of logs; recording stops", r->config.disk_path.c_str(),
                      static_cast<unsigned long long>(r->used_bytes));
  RECORDER_LOG_CODE(RESULT_STORAGE_FULL, detail);
  close_log(r);
}

// Whatever the ring holds while no log is open is lost to the recording.
void discard_ring(Recorder *r) {
  const uint32_t tail = r->tail.load(std::memory_order_relaxed);
  const uint32_t available = r->head.load(std::memory_order_acquire) - tail;
  r->tail.store(tail + available, std::memory_order_release);
  r->discarded.store(r->discarded.load() + available);
}

void wait_a_little(Recorder *r, gint64 us) {
  g_mutex_lock(&r->mutex);
  if (!r->stop.load()) g_cond_wait_until(&r->wake, &r->mutex, g_get_monotonic_time() + us);
  g_mutex_unlock(&r->mutex);
}

void publish_counts(Recorder *r) {
  if (r->config.counters == nullptr) return;
  r->config.counters->recorded_records.store(static_cast<uint32_t>(r->total_records),
                                             std::memory_order_relaxed);
  r->config.counters->recording_drops.store(lost_so_far(r), std::memory_order_relaxed);
}

void *writer_thread(void *arg) {
  auto *r = static_cast<Recorder *>(arg);
  const gint64 wait_us = gint64{std::max(1, r->config.wait_interval_seconds)} * G_USEC_PER_SEC;
  const gint64 write_us = gint64{std::max(0, r->config.write_interval_seconds)} * G_USEC_PER_SEC;
  gint64 next_attempt = 0;
  bool outage_reported = false;
  for (;;) {
    const bool stopping = r->stop.load() != 0;
    const gint64 now = g_get_monotonic_time();
    if (r->phase == Phase::waiting_for_disk) {
      if (now >= next_attempt) {
        // A disk folder or brenmar-logs that is a link or a file: the disk
        // cannot be used, as when it is not there.
        if (file_disk_available(r->config.disk_path.c_str()) && open_disk(r)) {
          if (begin_log(r)) {
            r->phase = Phase::recording;
            g_autofree char *shown = log_escape(r->log_dir.c_str());
            RECORDER_LOG(log_info, "recording to %s", shown);
          } else {
            end_with_file_error(r, "cannot create", RESULT_LOG_CREATE_FAILED);
          }
        } else {
          if (!outage_reported) {
            RECORDER_LOG_CODE(RESULT_DISK_NOT_AVAILABLE, r->config.disk_path.c_str());
            outage_reported = true;
          }
          next_attempt = now + wait_us;
        }
      }
      // Until the disk is there, what the ring holds is lost to the recording.
      if (r->phase == Phase::waiting_for_disk) discard_ring(r);
    }
    if (r->phase == Phase::recording) {
      while (take_block(r)) {
      }
      if (r->phase == Phase::recording && (stopping || now - r->last_sync_us >= write_us)) {
        if (stopping) {
          close_log(r);
        } else if (!flush(r) || !sync_entry(r)) {
          end_with_file_error(r, "cannot write");
        }
      }
    }
    if (r->phase == Phase::ended) discard_ring(r);
    publish_counts(r);
    if (stopping) break;
    wait_a_little(r, kWakeUs);
  }
  return nullptr;
}

}  // namespace

namespace {

int create_with_default_attributes(pthread_t *thread, void *(*entry)(void *), void *arg) {
  return pthread_create(thread, nullptr, entry, arg);
}

}  // namespace

RecorderThreadCreate recorder_create_thread = create_with_default_attributes;

bool recorder_disk_id_valid(const char *disk_id) {
  if (disk_id == nullptr || *disk_id == '\0' || strlen(disk_id) > 64) return false;
  if (strcmp(disk_id, ".") == 0 || strcmp(disk_id, "..") == 0) return false;
  for (const char *c = disk_id; *c != '\0'; ++c) {
    if (!g_ascii_isalnum(*c) && *c != '_' && *c != '-' && *c != '.') return false;
  }
  return true;
}

Recorder *recorder_start(const RecorderConfig &config, int *err) {
  auto *r = new Recorder;
  r->config = config;
  r->ring = static_cast<uint8_t *>(g_malloc(kRecorderRingBytes));
  r->buffer.resize(kRecorderWriteBuffer);
  g_mutex_init(&r->mutex);
  g_cond_init(&r->wake);
  *err = recorder_create_thread(&r->thread, writer_thread, r);
  if (*err == 0) pthread_setname_np(r->thread, kWriterThreadName);
  if (*err != 0) {
    g_free(r->ring);
    g_mutex_clear(&r->mutex);
    g_cond_clear(&r->wake);
    delete r;
    return nullptr;
  }
  return r;
}

void recorder_push(Recorder *r, Sensor sensor, uint32_t seq, const MotionSample &s) {
  const uint32_t head = r->head.load(std::memory_order_relaxed);
  // Once the recording has ended every sample read is one the log lacks.
  if (r->accepting.load(std::memory_order_relaxed) == 0 ||
      head - r->tail.load(std::memory_order_acquire) >= kRecorderRingSlots) {
    r->dropped.store(r->dropped.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return;
  }
  uint8_t *slot = r->ring + (head % kRecorderRingSlots) * kPreciseRecordSize;
  encode_precise_record(sensor_row(sensor).precise_type, seq, s.sec, s.usec, s.x, s.y, s.z, slot);
  r->head.store(head + 1, std::memory_order_release);
}

void recorder_stop(Recorder *r) {
  g_mutex_lock(&r->mutex);
  r->stop.store(1);
  g_cond_signal(&r->wake);
  g_mutex_unlock(&r->mutex);
  pthread_join(r->thread, nullptr);
  g_free(r->ring);
  g_mutex_clear(&r->mutex);
  g_cond_clear(&r->wake);
  delete r;
}

RecorderCounts recorder_counts(const Recorder *r) {
  return {r->records_written.load(), lost_so_far(r), r->file_open.load() != 0,
          r->ended.load() != 0};
}
