// The motion logger: its one state record, the start/stop operations and
// the operations table through which the HTTP endpoint drives it.
#pragma once

#include <glib.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "records/record_table.h"
#include "logger/recorder.h"
#include "logger/run_counters.h"
#include "logger/sender_setup.h"
#include "logger/sensors.h"

struct LoggerState {
  guint dbus_owner_id;
  int32_t write_interval_seconds;
  int32_t wait_interval_seconds;
  char *storage_root;
  char *target_ip;
  pthread_t thread;
  int running;
  GMutex mutex;
  GCond cond;
  std::atomic<int> stop_requested;
  // The subscriptions that the current run's start made, null for a sensor
  // it did not set up; a stop releases exactly these and clears both.
  DcHandle *gyro_handle;
  std::atomic<int> gyro_enabled;
  int32_t gyro_rate_div;
  DcHandle *accel_handle;
  std::atomic<int> accel_enabled;
  int32_t accel_rate_div;
  // The sender's own copy of target_ip: made by a start before it creates the
  // sender, released by the stop after the join. set_target_ip can then
  // replace target_ip at any time without freeing what a sender still reads.
  char *sender_target_ip;
  // The records a start sends; a change acts at the next start. The start
  // hands its value to the sender as run_record_format, before the sender exists.
  std::atomic<RecordFormat> record_format;
  RecordFormat run_record_format;
  // The current or last run, for the statistics on the bus; reset by each
  // start: what its sender counted, the main thread's 64-bit totals of that,
  // and the start's unix time in microseconds (0 before any start).
  RunCounters counters;
  RunTotals totals;
  gint64 started_at_us;
  // The sender's report on its set-up, which the start waits for; and why
  // the last start's sender could not set up (owned text), null when it could.
  SenderSetup sender_setup;
  char *setup_failure;
  // Recording: the disk that a start records to (null: none; forgotten by
  // every stop, as target_ip), the limit of that disk's logs and whether
  // the oldest go to make room; the running recording and its log's uuid,
  // made by a start before the sender exists and ended by the stop after
  // the join.
  char *disk_id;
  int32_t storage_limit_mb;
  int storage_rotate;
  Recorder *recorder;
  char *recording_uuid;
  // The last start asked for a recording whose writer could not start;
  // reset by the next start.
  int recording_not_started;
};

extern LoggerState *logger_self;

struct LoggerOps {
  int (*stop)();
  int (*start)();
  int (*get_write_interval)();
  void (*set_write_interval)(int seconds);
  int (*get_wait_interval)();
  void (*set_wait_interval)(int seconds);
  void (*set_target_ip)(const char *address);
  int (*is_running)();
  void (*set_gyro_enabled)(int enabled);
  int (*get_gyro_enabled)();
  void (*set_accel_enabled)(int enabled);
  int (*get_accel_enabled)();
  void (*set_accel_rate_div)(int divider);
  void (*set_gyro_rate_div)(int divider);
  void (*set_record_format)(RecordFormat format);
  void (*set_disk_id)(const char *disk_id);
  void (*set_storage_limit_mb)(int megabytes);
  void (*set_storage_rotate)(int rotate);
  // For logs.cgi: where the disks are, and the log being recorded (null: none).
  const char *(*get_storage_root)();
  const char *(*get_recording_uuid)();
};

// Points at the process-wide table from process start; the entries are
// null until logger_init fills them. Tests may point it at a fake.
extern LoggerOps *logger_ops;

// The control service that is handed the state (the D-Bus service): started
// by logger_init once the state has its defaults, before the operations
// table is filled. Null: none.
using LoggerServiceStart = void (*)(LoggerState *state);
void logger_init(LoggerServiceStart start_service);

// Told on the main thread after each start that got as far as creating its
// sender (also one refused then, because the thread or the sender's set-up
// failed) and each stop that ended a run. The D-Bus service sets it to
// announce its statistics; null: nobody.
using LoggerRunObserver = void (*)(LoggerState *state);
inline LoggerRunObserver logger_run_observer = nullptr;

int pelvast_log_start(LoggerState *state);
int pelvast_log_stop(LoggerState *state);
int _get_write_interval();
int _get_wait_interval();

// The layout of the records: the running sender's, else the next start's.
inline const char *logger_record_format_name(const LoggerState *state) {
  return record_format_name(state->running ? state->run_record_format
                                           : state->record_format.load());
}

int send_stop_cmd();
int send_start_cmd();
int send_get_write_interval_cmd();
void send_set_write_interval_cmd(int seconds);
int send_get_wait_interval_cmd();
void send_set_wait_interval_cmd(int seconds);
void send_set_target_ip_cmd(const char *address);
int send_is_running_cmd();
void send_set_gyro_enabled_cmd(int enabled);
int send_get_gyro_enabled_cmd();
void send_set_accel_enabled_cmd(int enabled);
int send_get_accel_enabled_cmd();
void send_set_accel_rate_div_cmd(int divider);
void send_set_gyro_rate_div_cmd(int divider);
void send_set_record_format_cmd(RecordFormat format);
void send_set_disk_id_cmd(const char *disk_id);
void send_set_storage_limit_mb_cmd(int megabytes);
void send_set_storage_rotate_cmd(int rotate);
const char *send_get_storage_root_cmd();
const char *send_get_recording_uuid_cmd();

// Where the disks are: the storage root set over D-Bus, else the platform's.
const char *logger_storage_root(const LoggerState *state);
// The uuid of the log being recorded now, or null.
inline const char *logger_recording_uuid(const LoggerState *state) {
  return state->recorder != nullptr ? state->recording_uuid : nullptr;
}

// What the run's recording is doing: "recording", "waiting for disk",
// "ended" (the disk's limit, a failed write), "not started" (its writer
// could not start); "" when the run records nothing.
inline const char *logger_recording_state(const LoggerState *state) {
  if (state->recorder == nullptr) return state->recording_not_started != 0 ? "not started" : "";
  const RecorderCounts counts = recorder_counts(state->recorder);
  if (counts.recording) return "recording";
  return counts.ended ? "ended" : "waiting for disk";
}

// Creates the sender thread. Tests point it elsewhere to make creation fail.
using SenderThreadCreate = int (*)(pthread_t *thread, void *(*entry)(void *), void *arg);
extern SenderThreadCreate logger_create_thread;

// Process shutdown: ends a running sender (stop request, join) so that the
// exit-time cleanup does not release subscriptions under a live sender. A
// sender stuck in a device read must not hold the exit up: the join waits
// at most timeout_ms, and less once abandon (polled while waiting, may be
// null) returns true. False when the sender was left running; the exit-time
// cleanup then releases the subscriptions all the same.
bool logger_shutdown(int timeout_ms, bool (*abandon)());
