#include "control/status.h"

#include "app/log.h"
#include "app/result_code.h"
#include "common/json.h"
#include "logger/logging.h"

namespace {

constexpr const char *kModule = "status";

void put(GDataOutputStream *stream, const char *text) {
  g_data_output_stream_put_string(stream, text, nullptr, nullptr);
}

// As the statistics tell it: the run's last failed send, else why its
// sender could not set up.
const char *last_failure(const LoggerState *state) {
  const int error = state->totals.last_send_errno;
  if (error != 0) return g_strerror(error);
  return state->setup_failure != nullptr ? state->setup_failure : "";
}

}  // namespace

std::string status_json(LoggerState *state) {
  run_totals_update(state->counters, &state->totals);
  const RunTotals &t = state->totals;
  const char *recording_uuid = logger_recording_uuid(state);
  JsonWriter json;
  json.begin_object()
      .boolean("running", state->running != 0)
      .string_or_null("target_ip", state->target_ip != nullptr ? state->target_ip : "")
      .boolean("gyro_enabled", state->gyro_enabled.load() != 0)
      .integer("gyro_rate_div", state->gyro_rate_div)
      .boolean("accel_enabled", state->accel_enabled.load() != 0)
      .integer("accel_rate_div", state->accel_rate_div)
      .string("record_format", logger_record_format_name(state))
      .integer("write_interval_seconds", state->write_interval_seconds)
      .integer("wait_interval_seconds", state->wait_interval_seconds)
      .string("storage_root", logger_storage_root(state))
      .string_or_null("disk_id", state->disk_id != nullptr ? state->disk_id : "")
      .integer("storage_limit_mb", state->storage_limit_mb)
      .boolean("storage_rotate", state->storage_rotate != 0)
      .key("recording");
  if (recording_uuid != nullptr) {
    json.begin_object()
        .string("uuid", recording_uuid)
        .string("state", logger_recording_state(state))
        .end_object();
  } else {
    json.null();
  }
  json.key("statistics")
      .begin_object()
      .integer("started_at_us", state->started_at_us)
      .string_or_null("target", state->running && state->sender_target_ip != nullptr
                                    ? state->sender_target_ip
                                    : "")
      .integer("gyro_records", t.gyro_records)
      .integer("accel_records", t.accel_records)
      .integer("datagrams_sent", t.datagrams_sent)
      .integer("send_failures", t.send_failures)
      .string("last_send_failure", last_failure(state))
      .integer("idle_passes", t.idle_passes)
      .integer("recorded_records", t.recorded_records)
      .integer("recording_drops", t.recording_drops)
      .end_object()
      .end_object();
  return json.take();
}

void status_request(GDataOutputStream *stream) {
  if (logger_self == nullptr) {
    // Before the logger has its state there is nothing to tell.
    log_warn("%s: %u %s", kModule, RESULT_INTERNAL_ERROR, result_code_text(RESULT_INTERNAL_ERROR));
    put(stream, "Content-Type: text/plain\r\nStatus: 400\r\n\r\n");
    g_autofree char *body = g_strdup_printf("Error: %u %s", RESULT_INTERNAL_ERROR,
                                            result_code_text(RESULT_INTERNAL_ERROR));
    put(stream, body);
    return;
  }
  put(stream, "Content-Type: application/json\r\nStatus: 200 OK\r\n\r\n");
  put(stream, status_json(logger_self).c_str());
}
