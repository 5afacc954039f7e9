#include "logger/logging.h"

#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "app/log.h"
#include "app/log_escape.h"
#include "app/result_code.h"
#include "logger/sender.h"
#include "logger/target_address.h"
#include "platform/files.h"

// Null until logger_init has run. The setters below dereference it without a check, so they need
// that call first.
LoggerState *logger_self = nullptr;

namespace {

constexpr const char *kModule = "logging";

// Zero-filled until fill_ops_table runs at the end of logger_init, so no entry can be called
// before then.
LoggerOps ops_table{};

int op_stop() { return pelvast_log_stop(logger_self); }
int op_start() { return pelvast_log_start(logger_self); }
// A recording copies both intervals into its RecorderConfig when it starts.
void op_set_write_interval(int seconds) { logger_self->write_interval_seconds = seconds; }
void op_set_wait_interval(int seconds) { logger_self->wait_interval_seconds = seconds; }

// A null address clears the target, since g_strdup returns null for null. A run in progress keeps
// its own copy in sender_target_ip, so freeing this string does not pull it from under the sender.
void op_set_target_ip(const char *address) {
  // Copy first: address may be the text being replaced.
  char *copy = g_strdup(address);
  g_free(logger_self->target_ip);
  logger_self->target_ip = copy;
}

int op_is_running() { return logger_self->running; }
// Switching a sensor during a run subscribes and releases nothing: pelvast_log_start reads the
// flag when it sets up the streams, and the stop goes by the handles instead.
void op_set_gyro_enabled(int enabled) { logger_self->gyro_enabled.store(enabled); }
int op_get_gyro_enabled() { return logger_self->gyro_enabled.load(); }
void op_set_accel_enabled(int enabled) { logger_self->accel_enabled.store(enabled); }
int op_get_accel_enabled() { return logger_self->accel_enabled.load(); }
void op_set_accel_rate_div(int divider) { logger_self->accel_rate_div = divider; }
void op_set_gyro_rate_div(int divider) { logger_self->gyro_rate_div = divider; }
void op_set_record_format(RecordFormat format) { logger_self->record_format.store(format); }

void op_set_disk_id(const char *disk_id) {
  // An empty disk id names no disk: nothing is recorded.
  char *copy = disk_id != nullptr && *disk_id != '\0' ? g_strdup(disk_id) : nullptr;
  g_free(logger_self->disk_id);
  logger_self->disk_id = copy;
}
void op_set_storage_limit_mb(int megabytes) { logger_self->storage_limit_mb = megabytes; }
void op_set_storage_rotate(int rotate) { logger_self->storage_rotate = rotate; }
const char *op_get_storage_root() { return logger_storage_root(logger_self); }
// A recording that ended (at the limit, by a file error) is a closed log,
// listed and deleted as one, though the run goes on.
const char *op_get_recording_uuid() {
  const LoggerState *state = logger_self;
  if (state->recorder == nullptr || recorder_counts(state->recorder).ended) return nullptr;
  return logger_recording_uuid(state);
}

void fill_ops_table() {
  ops_table.stop = op_stop;
  ops_table.start = op_start;
  ops_table.get_write_interval = _get_write_interval;
  ops_table.set_write_interval = op_set_write_interval;
  ops_table.get_wait_interval = _get_wait_interval;
  ops_table.set_wait_interval = op_set_wait_interval;
  ops_table.set_target_ip = op_set_target_ip;
  ops_table.is_running = op_is_running;
  ops_table.set_gyro_enabled = op_set_gyro_enabled;
  ops_table.get_gyro_enabled = op_get_gyro_enabled;
  ops_table.set_accel_enabled = op_set_accel_enabled;
  ops_table.get_accel_enabled = op_get_accel_enabled;
  ops_table.set_accel_rate_div = op_set_accel_rate_div;
  ops_table.set_gyro_rate_div = op_set_gyro_rate_div;
  ops_table.set_record_format = op_set_record_format;
  ops_table.set_disk_id = op_set_disk_id;
  ops_table.set_storage_limit_mb = op_set_storage_limit_mb;
  ops_table.set_storage_rotate = op_set_storage_rotate;
  ops_table.get_storage_root = op_get_storage_root;
  ops_table.get_recording_uuid = op_get_recording_uuid;
}

// The recording of a start with a disk id: its log's header and settings.
RecorderConfig recording_config(LoggerState *state, const char *uuid) {
  RecorderConfig config;
  config.counters = &state->counters;
  config.disk_id = state->disk_id;
  // With root "/data" and disk id "card" the path is "/data/card".
  config.disk_path = std::string(logger_storage_root(state)) + "/" + state->disk_id;
  config.write_interval_seconds = state->write_interval_seconds;
  config.wait_interval_seconds = state->wait_interval_seconds;
  if (state->storage_limit_mb > 0) {
    // Widened before multiplying: 4096 MB is 4294967296 bytes, one more than 32 bits can hold. A
    // limit of zero or less leaves the config's default in place.
    config.limit_bytes = static_cast<uint64_t>(state->storage_limit_mb) * 1024 * 1024;
  }
  config.rotate = state->storage_rotate != 0;
  LogHeader &h = config.header;
  // The uuid comes from g_uuid_string_random, whose lower-case 8-4-4-4-12 text is the form
  // parse_uuid takes, so the result is not checked.
  parse_uuid(uuid, h.uuid);
  h.start_time_us = g_get_real_time();
  // A run that only records has no stream beside it and is marked precise, whatever format is set.
  h.stream_format = static_cast<uint8_t>(state->target_ip != nullptr ? state->record_format.load()
                                                                     : RecordFormat::precise);
  // Only the low three bits of a divider go into the header: 7 stays 7, while 9 would be stored as
  // 1.
  h.gyro_rate_div = static_cast<uint8_t>(state->gyro_rate_div & 0x7);
  h.accel_rate_div = static_cast<uint8_t>(state->accel_rate_div & 0x7);
  // g_strlcpy cuts a long host name to 32 characters and still writes the terminator, which is why
  // identity has one byte more than kLogIdentitySize.
  g_strlcpy(h.identity, g_get_host_name(), sizeof h.identity);
  return config;
}

// After the sender has been joined: the log gets what is left and its end.
void end_recording(LoggerState *state) {
  // A run that only streams has no recorder, and a second call finds none either, so both return
  // here.
  if (state->recorder == nullptr) return;
  recorder_stop(state->recorder);
  state->recorder = nullptr;
  g_free(state->recording_uuid);
  state->recording_uuid = nullptr;
}

// After the sender was joined (err 0) or found gone: its copy of the target
// goes; after a failed join the thread may still live, so the copy is kept.
void sender_joined(LoggerState *state, int err) {
  // Cleared even after a failed join, so that an old stop request does not carry over into the
  // next run.
  state->stop_requested.store(0);
  if (err == 0) {
    g_free(state->sender_target_ip);
    state->sender_target_ip = nullptr;
  }
}

int join_sender(LoggerState *state, void **exit_value) {
  const int err = pthread_join(state->thread, exit_value);
  sender_joined(state, err);
  return err;
}

// Gives back what the current run's start subscribed, and the word with it.
void release_subscriptions(LoggerState *state) {
  // Clearing each handle after closing it makes a repeated call harmless, and a sensor that was
  // never set up is passed over.
  for (DcHandle **handle : {&state->gyro_handle, &state->accel_handle}) {
    if (*handle == nullptr) continue;
    unsubscribe_and_close(*handle);
    *handle = nullptr;
  }
}

// A start that cannot go ahead says so on both channels, as a refusal.
void refuse_start(const char *reason) {
  static constexpr const char *fn = "pelvast_log_start";
  printf("%s: %s; not starting\n", fn, reason);
  fflush(stdout);
  log_syslog(LOG_WARNING, "%s: %s; not starting\n", fn, reason);
}

// Why a sender could not set up, as the log and the statistics say it.
char *setup_failure_text(SenderSetupResult result, int error) {
  switch (result) {
    case SenderSetupResult::no_socket:
      return g_strdup_printf("cannot open a UDP socket: %s", g_strerror(error));
    case SenderSetupResult::bad_target:
      return g_strdup("the target address cannot be converted");
    case SenderSetupResult::bind_failed:
      // A taken port gets its own text because the likely cause, a receiver on the same host, is
      // something the user can act on.
      if (error == EADDRINUSE) {
        return g_strdup_printf(
            "local UDP port %d is taken (%s), for instance by a receiver on this host",
            kMotionPort, g_strerror(error));
      }
      return g_strdup_printf("cannot bind local UDP port %d: %s", kMotionPort, g_strerror(error));
    default:
      return g_strdup("the sender did not set up");
  }
}

// Called once running has its new value. Starts refused before the thread is created are not
// announced, and neither is the end of a run through logger_shutdown.
void announce_run(LoggerState *state) {
  if (logger_run_observer != nullptr) logger_run_observer(state);
}

// Fits pthread_create to the SenderThreadCreate signature, which has no attributes argument.
// Thread creation goes through the logger_create_thread pointer, so it can be replaced.
int create_with_default_attributes(pthread_t *thread, void *(*entry)(void *), void *arg) {
  return pthread_create(thread, nullptr, entry, arg);
}

// In microseconds: 20 ms is the longest logger_shutdown waits before it asks abandon again.
constexpr gint64 kShutdownPollUs = 20000;

}  // namespace

LoggerOps *logger_ops = &ops_table;
SenderThreadCreate logger_create_thread = create_with_default_attributes;

void logger_init(LoggerServiceStart start_service) {
  // g_malloc0 supplies zeroed memory and the placement new constructs the object in it, so that
  // members such as the atomics properly exist before they are stored to.
  auto *state = new (g_malloc0(sizeof(LoggerState))) LoggerState{};
  state->wait_interval_seconds = 300;
  state->write_interval_seconds = 10;
  state->accel_enabled.store(1);
  state->gyro_enabled.store(1);
  state->gyro_rate_div = 1;
  state->target_ip = nullptr;
  state->running = 0;
  state->accel_rate_div = 0;
  state->record_format.store(RecordFormat::compact);
  logger_self = state;
  g_mutex_init(&state->mutex);
  g_cond_init(&state->cond);

  // The callback gets a state with its defaults, mutex and condition ready, but the operation
  // table is filled only after it returns. It must not use the send_*_cmd functions before that.
  if (start_service != nullptr) start_service(state);

  fill_ops_table();
}

int pelvast_log_start(LoggerState *state) {
  static constexpr const char *fn = "pelvast_log_start";
  if (state->running) {
    printf("%s: already running\n", fn);
    fflush(stdout);
    log_syslog(LOG_INFO, "%s: already running\n", fn);
    return -1;
  }
  // Checked before anything is subscribed: a sender without a destination
  // would end at once while the logger reported that it runs.
  if (state->target_ip == nullptr && state->disk_id == nullptr) {
    refuse_start("no target address");
    return -1;
  }
  // A disk id that names no disk: no recording. With a target the stream
  // goes on all the same; without one there is nothing to start.
  const bool recording = state->disk_id != nullptr && recorder_disk_id_valid(state->disk_id);
  if (state->disk_id != nullptr && !recording) {
    g_autofree char *shown = log_escape(state->disk_id);
    log_error("%s:%d:%s(): %u %s (disk id \"%s\" is not a plain folder name)", kModule, __LINE__,
              fn, RESULT_LOG_CREATE_FAILED, result_code_text(RESULT_LOG_CREATE_FAILED), shown);
    if (state->target_ip == nullptr) {
      refuse_start("the disk id names no disk");
      return -1;
    }
  }
  if (state->target_ip != nullptr && !parse_target_address(state->target_ip, nullptr)) {
    g_autofree char *shown = log_escape(state->target_ip);
    g_autofree char *reason =
        g_strdup_printf("target address \"%s\" is not an IPv4 host address", shown);
    refuse_start(reason);
    return -1;
  }

  // Nothing is held between runs; this only guards the rule that the handle
  // fields name this start's subscriptions and nothing older.
  release_subscriptions(state);
  if (state->gyro_enabled.load()) {
    state->gyro_handle = eis_dc_setup("gyro_raw", state->gyro_rate_div);
    if (state->gyro_handle == nullptr) {
      printf("%s: eis_dc_setup failed\n", fn);
      fflush(stdout);
      log_syslog(LOG_WARNING, "%s: eis_dc_setup gyro_raw failed\n", fn);
    }
  }
  if (state->accel_enabled.load()) {
    state->accel_handle = eis_dc_setup("accel_raw", state->accel_rate_div);
    if (state->accel_handle == nullptr) {
      printf("%s: eis_dc_setup failed\n", fn);
      fflush(stdout);
      log_syslog(LOG_WARNING, "%s: eis_dc_setup accel_raw failed\n", fn);
    }
  }
  if (state->gyro_handle == nullptr && state->accel_handle == nullptr) {
    refuse_start("no sensor stream set up");
    state->running = 0;
    return -1;
  }

  run_counters_reset(&state->counters, &state->totals);
  state->started_at_us = g_get_real_time();
  state->recording_not_started = 0;
  if (recording) {
    char *uuid = g_uuid_string_random();
    int err = 0;
    state->recorder = recorder_start(recording_config(state, uuid), &err);
    if (state->recorder == nullptr) {
      // As any other recording failure: the stream, if any, starts all the same.
      g_free(uuid);
      state->recording_not_started = 1;
      log_error("%s:%d:%s(): %u %s (cannot start the writer: %s; no recording)", kModule,
                __LINE__, fn, RESULT_LOG_CREATE_FAILED,
                result_code_text(RESULT_LOG_CREATE_FAILED), strerror(err));
      if (state->target_ip == nullptr) {
        release_subscriptions(state);
        refuse_start("the recording cannot start");
        return -1;
      }
    } else {
      state->recording_uuid = uuid;
    }
  }
  state->sender_target_ip = g_strdup(state->target_ip);
  state->run_record_format = state->record_format.load();
  g_clear_pointer(&state->setup_failure, g_free);
  sender_setup_reset(&state->sender_setup);
  const int err = logger_create_thread(&state->thread, write_data_thread, state);
  if (err != 0) {
    g_free(state->sender_target_ip);
    state->sender_target_ip = nullptr;
    log_syslog(LOG_WARNING, "%s: cannot create the sender thread: %s\n", fn, strerror(err));
    end_recording(state);
    release_subscriptions(state);
    state->running = 0;
    announce_run(state);
    return err;
  }
  // The sender reports as soon as its socket is bound or cannot be: a start
  // whose sender cannot send is refused, not reported as running.
  int setup_error = 0;
  const SenderSetupResult setup = sender_setup_wait(&state->sender_setup, &setup_error);
  if (setup != SenderSetupResult::ready) {
    void *exit_value = nullptr;
    if (join_sender(state, &exit_value) == 0) end_recording(state);
    release_subscriptions(state);
    state->setup_failure = setup_failure_text(setup, setup_error);
    refuse_start(state->setup_failure);
    state->running = 0;
    announce_run(state);
    return -1;
  }
  state->running = 1;
  announce_run(state);
  return 0;
}

int pelvast_log_stop(LoggerState *state) {
  static constexpr const char *fn = "pelvast_log_stop";
  // Stays 0 when nothing was running; otherwise it becomes the pthread_join error, which is also 0
  // on success.
  int status = 0;
  if (!state->running) {
    log_syslog(LOG_INFO, "%s: already stopped\n", fn);
  } else {
    // Set before the signal, so that a thread woken by it already finds the request.
    state->stop_requested.store(1);
    log_syslog(LOG_INFO, "%s: sending signal\n", fn);
    g_cond_signal(&state->cond);
    log_syslog(LOG_INFO, "%s: sent signal\n", fn);
    log_syslog(LOG_INFO, "%s: joining thread\n", fn);
    void *exit_value = nullptr;
    status = join_sender(state, &exit_value);
    log_syslog(LOG_INFO, "%s: joined thread: err %d, reval %p\n", fn, status, exit_value);
    if (status == 0) end_recording(state);
    // Whatever the enable flags say now: a sensor switched off while logging
    // still holds its subscription, one switched on was never set up.
    release_subscriptions(state);
    state->running = 0;
    announce_run(state);
  }
  // Both destinations are dropped even when nothing was running. A later start is refused until a
  // target or a disk id has been set again.
  g_free(state->target_ip);
  state->target_ip = nullptr;
  g_free(state->disk_id);
  state->disk_id = nullptr;
  return status;
}

const char *logger_storage_root(const LoggerState *state) {
  // An empty root counts as unset. The returned pointer is borrowed, so the caller must not free
  // it.
  if (state->storage_root != nullptr && *state->storage_root != '\0') return state->storage_root;
  return file_default_storage_root();
}

int _get_write_interval() {
  log_debug("%s:%d:%s(): write_interval_seconds", "logging", 313, "_get_write_interval");
  // Before logger_init this getter answers -1, where op_is_running would dereference the null
  // pointer.
  if (logger_self == nullptr) {
    log_debug("%s:%d:%s(): self pointer is NULL", "logging", 315, "_get_write_interval");
    return -1;
  }
  log_debug("%s:%d:%s(): write_interval_seconds %d\n", "logging", 318, "_get_write_interval",
            logger_self->write_interval_seconds);
  return logger_self->write_interval_seconds;
}

int _get_wait_interval() {
  log_debug("%s:%d:%s(): wait_interval_seconds", "logging", 330, "_get_wait_interval");
  if (logger_self == nullptr) {
    log_debug("%s:%d:%s(): self pointer is NULL", "logging", 332, "_get_wait_interval");
    return -1;
  }
  log_debug("%s:%d:%s(): wait_interval_seconds %d\n", "logging", 335, "_get_wait_interval",
            logger_self->wait_interval_seconds);
  return logger_self->wait_interval_seconds;
}

// Returns true when nothing was running or the wait ended with something other than a timeout, and
// false when the time ran out or abandon, which may be null, returned true. A timeout_ms of 0 or
// less sets the stop request but never tries a join.
bool logger_shutdown(int timeout_ms, bool (*abandon)()) {
  static constexpr const char *fn = "logger_shutdown";
  LoggerState *state = logger_self;
  if (state == nullptr || !state->running) return true;
  // Only the sender is ended here; the exit-time cleanup of the sensor layer
  // still releases the subscriptions and restores the configuration word.
  state->stop_requested.store(1);
  // The overall limit is on the monotonic clock, so a change of the wall clock cannot move it.
  const gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
  bool abandoned = false;
  for (;;) {
    // The last slice shrinks to the time left: with 5 ms to go it waits 5 ms, not 20.
    const gint64 slice = std::min(deadline - g_get_monotonic_time(), kShutdownPollUs);
    if (slice <= 0) break;
    timespec until{};
    // pthread_timedjoin_np takes an absolute CLOCK_REALTIME time, so each slice is converted
    // afresh.
    clock_gettime(CLOCK_REALTIME, &until);
    // The carry keeps tv_nsec below one second: 990000000 ns plus a 20 ms slice is 1010000000,
    // which becomes one more second and 10000000 ns.
    const gint64 ns = until.tv_nsec + slice * 1000;
    until.tv_sec += static_cast<time_t>(ns / 1000000000);
    until.tv_nsec = static_cast<long>(ns % 1000000000);
    const int err = pthread_timedjoin_np(state->thread, nullptr, &until);
    // Any result but a timeout ends the wait, though only 0 proves that the thread is gone, so
    // only then are the target copy freed and the recording closed.
    if (err != ETIMEDOUT) {
      sender_joined(state, err);
      if (err == 0) end_recording(state);
      state->running = 0;
      return true;
    }
    if (abandon != nullptr && abandon()) {
      abandoned = true;
      break;
    }
  }
  if (abandoned) {
    log_syslog(LOG_WARNING, "%s: signalled again; exiting without waiting for the sender\n", fn);
  } else {
    log_syslog(LOG_WARNING, "%s: the sender has not ended after %d ms; exiting without it\n", fn,
               timeout_ms);
  }
  return false;
}

// Each command reads logger_ops at the moment of the call, so pointing it at another table
// redirects them all.
int send_stop_cmd() { return logger_ops->stop(); }
int send_start_cmd() { return logger_ops->start(); }
int send_get_write_interval_cmd() { return logger_ops->get_write_interval(); }
void send_set_write_interval_cmd(int seconds) { logger_ops->set_write_interval(seconds); }
int send_get_wait_interval_cmd() { return logger_ops->get_wait_interval(); }
void send_set_wait_interval_cmd(int seconds) { logger_ops->set_wait_interval(seconds); }
void send_set_target_ip_cmd(const char *address) { logger_ops->set_target_ip(address); }
int send_is_running_cmd() { return logger_ops->is_running(); }
void send_set_gyro_enabled_cmd(int enabled) { logger_ops->set_gyro_enabled(enabled); }
int send_get_gyro_enabled_cmd() { return logger_ops->get_gyro_enabled(); }
void send_set_accel_enabled_cmd(int enabled) { logger_ops->set_accel_enabled(enabled); }
int send_get_accel_enabled_cmd() { return logger_ops->get_accel_enabled(); }
void send_set_accel_rate_div_cmd(int divider) { logger_ops->set_accel_rate_div(divider); }
void send_set_gyro_rate_div_cmd(int divider) { logger_ops->set_gyro_rate_div(divider); }
void send_set_record_format_cmd(RecordFormat format) { logger_ops->set_record_format(format); }
void send_set_disk_id_cmd(const char *disk_id) { logger_ops->set_disk_id(disk_id); }
void send_set_storage_limit_mb_cmd(int megabytes) { logger_ops->set_storage_limit_mb(megabytes); }
void send_set_storage_rotate_cmd(int rotate) { logger_ops->set_storage_rotate(rotate); }
const char *send_get_storage_root_cmd() { return logger_ops->get_storage_root(); }
const char *send_get_recording_uuid_cmd() { return logger_ops->get_recording_uuid(); }
