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
#include "logger/sender.h"
#include "logger/target_address.h"

LoggerState *logger_self = nullptr;

namespace {

LoggerOps ops_table{};

int op_stop() { return pelvast_log_stop(logger_self); }
int op_start() { return pelvast_log_start(logger_self); }
void op_set_write_interval(int seconds) { logger_self->write_interval_seconds = seconds; }
void op_set_wait_interval(int seconds) { logger_self->wait_interval_seconds = seconds; }

void op_set_target_ip(const char *address) {
  // Copy first: address may be the text being replaced.
  char *copy = g_strdup(address);
  g_free(logger_self->target_ip);
  logger_self->target_ip = copy;
}

int op_is_running() { return logger_self->running; }
void op_set_gyro_enabled(int enabled) { logger_self->gyro_enabled.store(enabled); }
int op_get_gyro_enabled() { return logger_self->gyro_enabled.load(); }
void op_set_accel_enabled(int enabled) { logger_self->accel_enabled.store(enabled); }
int op_get_accel_enabled() { return logger_self->accel_enabled.load(); }
void op_set_accel_rate_div(int divider) { logger_self->accel_rate_div = divider; }
void op_set_gyro_rate_div(int divider) { logger_self->gyro_rate_div = divider; }
void op_set_record_format(RecordFormat format) { logger_self->record_format.store(format); }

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
}

// After the sender was joined (err 0) or found gone: its copy of the target
// goes; after a failed join the thread may still live, so the copy is kept.
void sender_joined(LoggerState *state, int err) {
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

void announce_run(LoggerState *state) {
  if (logger_run_observer != nullptr) logger_run_observer(state);
}

int create_with_default_attributes(pthread_t *thread, void *(*entry)(void *), void *arg) {
  return pthread_create(thread, nullptr, entry, arg);
}

constexpr gint64 kShutdownPollUs = 20000;

}  // namespace

LoggerOps *logger_ops = &ops_table;
SenderThreadCreate logger_create_thread = create_with_default_attributes;

void logger_init(LoggerServiceStart start_service) {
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
  if (state->target_ip == nullptr) {
    refuse_start("no target address");
    return -1;
  }
  if (!parse_target_address(state->target_ip, nullptr)) {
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

  state->sender_target_ip = g_strdup(state->target_ip);
  state->run_record_format = state->record_format.load();
  sender_counters_reset(&state->counters, &state->totals);
  state->started_at_us = g_get_real_time();
  g_clear_pointer(&state->setup_failure, g_free);
  sender_setup_reset(&state->sender_setup);
  const int err = logger_create_thread(&state->thread, write_data_thread, state);
  if (err != 0) {
    g_free(state->sender_target_ip);
    state->sender_target_ip = nullptr;
    log_syslog(LOG_WARNING, "%s: cannot create the sender thread: %s\n", fn, strerror(err));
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
    join_sender(state, &exit_value);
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
  int status = 0;
  if (!state->running) {
    log_syslog(LOG_INFO, "%s: already stopped\n", fn);
  } else {
    state->stop_requested.store(1);
    log_syslog(LOG_INFO, "%s: sending signal\n", fn);
    g_cond_signal(&state->cond);
    log_syslog(LOG_INFO, "%s: sent signal\n", fn);
    log_syslog(LOG_INFO, "%s: joining thread\n", fn);
    void *exit_value = nullptr;
    status = join_sender(state, &exit_value);
    log_syslog(LOG_INFO, "%s: joined thread: err %d, reval %p\n", fn, status, exit_value);
    // Whatever the enable flags say now: a sensor switched off while logging
    // still holds its subscription, one switched on was never set up.
    release_subscriptions(state);
    state->running = 0;
    announce_run(state);
  }
  g_free(state->target_ip);
  state->target_ip = nullptr;
  return status;
}

int _get_write_interval() {
  log_debug("%s:%d:%s(): write_interval_seconds", "logging", 313, "_get_write_interval");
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

bool logger_shutdown(int timeout_ms, bool (*abandon)()) {
  static constexpr const char *fn = "logger_shutdown";
  LoggerState *state = logger_self;
  if (state == nullptr || !state->running) return true;
  // Only the sender is ended here; the exit-time cleanup of the sensor layer
  // still releases the subscriptions and restores the configuration word.
  state->stop_requested.store(1);
  const gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
  bool abandoned = false;
  for (;;) {
    const gint64 slice = std::min(deadline - g_get_monotonic_time(), kShutdownPollUs);
    if (slice <= 0) break;
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    const gint64 ns = until.tv_nsec + slice * 1000;
    until.tv_sec += static_cast<time_t>(ns / 1000000000);
    until.tv_nsec = static_cast<long>(ns % 1000000000);
    const int err = pthread_timedjoin_np(state->thread, nullptr, &until);
    if (err != ETIMEDOUT) {
      sender_joined(state, err);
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
