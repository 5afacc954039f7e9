#include "control/request_handler.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/log.h"
#include "app/log_escape.h"
#include "control/control_settings.h"
#include "control/logs.h"
#include "control/status.h"
#include "logger/logging.h"
#include "platform/ovhttp.h"

namespace {

constexpr const char *kModule = "request_handler";
constexpr const char *kEndpointSuffix = "control.cgi";
constexpr const char *kLogsEndpointSuffix = "/logs.cgi";
constexpr const char *kStatusEndpointSuffix = "/status.cgi";
// An HTTP status of the endpoint's own, not a result code.
constexpr ResultCode kStatusNotImplemented = 501;
// The border between the two kinds of status: below it an HTTP status, from it on a result code.
constexpr ResultCode kFirstResultCode = 1000;

OvHttpHandler *http_handler = nullptr;
int requests_in_callback = 0;  // logs.cgi requests under way (they dispatch others)
bool free_when_returned = false;

// The logger's entry for each number setting of the list, in any order.
struct NumberSetting {
  std::string_view name;
  void (*apply)(int value);
};

constexpr std::array<NumberSetting, 8> kNumberSettings{{
    {"write_interval_seconds", send_set_write_interval_cmd},
    {"wait_interval_seconds", send_set_wait_interval_cmd},
    {"gyro_enabled", send_set_gyro_enabled_cmd},
    {"gyro_rate_div", send_set_gyro_rate_div_cmd},
    {"accel_enabled", send_set_accel_enabled_cmd},
    {"accel_rate_div", send_set_accel_rate_div_cmd},
    {"storage_limit_mb", send_set_storage_limit_mb_cmd},
    {"storage_rotate", send_set_storage_rotate_cmd},
}};

constexpr const NumberSetting *number_setting(std::string_view name) {
  for (const NumberSetting &setting : kNumberSettings) {
    if (setting.name == name) return &setting;
  }
  return nullptr;
}

// Every number of the list reaches the logger, and nothing else does.
constexpr bool number_settings_match_the_list() {
  size_t numbers = 0;
  for (const ControlParameter &parameter : kControlParameters) {
    const bool is_number = parameter.kind == ControlParameterKind::number ||
                           parameter.kind == ControlParameterKind::checked_number;
    if (is_number) ++numbers;
    if (is_number != (number_setting(parameter.name) != nullptr)) return false;
  }
  return numbers == kNumberSettings.size();
}
static_assert(number_settings_match_the_list(),
              "each number parameter of kControlParameters needs its row in kNumberSettings");

// The text belongs to params and is valid as long as the table holds it.
const char *lookup(GHashTable *params, const char *name) {
  if (params == nullptr) return nullptr;
  return static_cast<const char *>(g_hash_table_lookup(params, name));
}

// A client's text as a log line shows it: escaped, and "(null)" when absent.
class Shown {
 public:
  // log_escape returns a new string that this object owns. As a temporary in a log call it lives
  // until the call is over, so get() stays valid there.
  explicit Shown(const char *text) : text_(log_escape(text)) {}
  ~Shown() { g_free(text_); }
  // A copy would free the same text twice.
  Shown(const Shown &) = delete;
  Shown &operator=(const Shown &) = delete;
  const char *get() const { return text_; }

 private:
  char *text_;
};

// Keeps the low 32 bits and reads them as signed: 4294967297 becomes 1, 3000000000 becomes
// -1294967296, and -1 stays -1.
int32_t low_32_bits(gint64 number) { return static_cast<int32_t>(static_cast<uint32_t>(number)); }

void put(GDataOutputStream *stream, const char *text) {
  g_data_output_stream_put_string(stream, text, nullptr, nullptr);
}

// Runs a "cmd" on a control.cgi request; returns the status it leaves.
ResultCode run_command(const char *cmd, const char *target_ip, const char *disk_id,
                       ResultCode status, GString **message) {
  constexpr const char *fn = "request_handler_new_http_request";
  // A request that only carries settings: the reply is what configure returned.
  if (cmd == nullptr) return status;
  if (g_strcmp0(cmd, "start") == 0) {
    // Either destination is enough; the start is refused only when both are absent.
    if (target_ip == nullptr && disk_id == nullptr) {
      const char *text = result_code_text(RESULT_DISK_ID_REQUIRED);
      log_error("%s:%d:%s(): %s", kModule, 262, fn, text);
      *message = g_string_new(text);
      return RESULT_DISK_ID_REQUIRED;
    }
    log_debug("%s:%d:%s(): start logging %s %s\n", kModule, 266, fn, Shown(target_ip).get(),
              Shown(disk_id).get());
    // Both are sent before the start, also when one is null, so that the start works with this
    // request's destinations.
    send_set_target_ip_cmd(target_ip);
    send_set_disk_id_cmd(disk_id);
    const int ret = send_start_cmd();
    log_debug("%s:%d:%s(): send_start_cmd ret: %d", kModule, 271, fn, ret);
    // The return value of the start is only logged; the reply keeps the status from configure.
    // Stop does the same.
    return status;
  }
  if (g_strcmp0(cmd, "stop") == 0) {
    log_debug("%s:%d:%s(): stop logging\n", kModule, 276, fn);
    const int ret = send_stop_cmd();
    log_debug("%s:%d:%s(): send_stop_cmd ret: %d", kModule, 278, fn, ret);
    return status;
  }
  log_debug("%s:%d:%s(): unknown cmd %s\n", kModule, 281, fn, Shown(cmd).get());
  // Replaces the status from configure. No message is set, so the status goes out without text.
  return kStatusNotImplemented;
}

// A whole number, else the setting is kept and the reply is 6002.
void apply_checked_number(const char *name, const char *value,
                          void (*apply)(int), ResultCode *status) {
  errno = 0;
  if (*value == '\0') {
    log_debug("%s:%d:%s(): no value for %s: '%s'\n", kModule, 103, "configure", name,
              Shown(value).get());
    return;
  }
  char *end = nullptr;
  const gint64 number = g_ascii_strtoll(value, &end, 10);
  const int conversion_errno = errno;
  const auto shown = static_cast<uint32_t>(number);
  if (*end != '\0') {
    log_debug("%s:%d:%s(): input error: %d, %s '%s' -> %u\n", kModule, 107, "configure",
              conversion_errno, name, Shown(value).get(), shown);
    *status = RESULT_CONFIG_PARAMETER_ERROR;
    return;
  }
  log_debug("%s:%d:%s(): new %s '%s' -> %u\n", kModule, 110, "configure", name,
            Shown(value).get(), shown);
  apply(low_32_bits(number));
}

// Like the numbers it never changes the reply; a value that names no
// format is only reported, and the held format stays.
void apply_record_format(const char *text) {
  RecordFormat format{};
  if (parse_record_format(text, &format)) {
    send_set_record_format_cmd(format);
  } else {
    log_warn("%s:%d:%s(): record_format '%s' is neither compact nor precise; kept\n", kModule,
             140, "configure", Shown(text).get());
  }
}

}  // namespace

ResultCode configure(GHashTable *params) {
  ResultCode status = RESULT_OK;
  for (const ControlParameter &parameter : kControlParameters) {
    const std::string name(parameter.name);
    const char *text = lookup(params, name.c_str());
    if (text == nullptr) continue;
    switch (parameter.kind) {
      case ControlParameterKind::command:
      case ControlParameterKind::address:
      case ControlParameterKind::disk:
        break;  // taken by the request, not held
      case ControlParameterKind::checked_number:
        apply_checked_number(name.c_str(), text, number_setting(parameter.name)->apply, &status);
        break;
      case ControlParameterKind::number:
        // Converted without any test.
        number_setting(parameter.name)->apply(low_32_bits(g_ascii_strtoll(text, nullptr, 10)));
        break;
      case ControlParameterKind::record_format:
        apply_record_format(text);
        break;
    }
  }
  if (status != RESULT_OK) {
    log_error("%s:%d:%s(): %s", kModule, 150, "configure", result_code_text(status));
  }
  return status;
}

void post_data(GDataOutputStream *stream, ResultCode status, GString *message) {
  GString *body = g_string_new(nullptr);
  // message must not be null; the request callback puts an empty string in its place when there is
  // no text.
  log_debug("%s:%d:%s(): msg %s\n", kModule, 55, "post_data", message->str);
  put(stream, "Content-Type: text/plain\r\n");
  // OK is 0 and would also pass the test below for an HTTP status, so it is tested first.
  if (status == RESULT_OK) {
    put(stream, "Status: 200 OK\r\n\r\n");
    // Copied through %s, so a percent sign in the message stays plain text.
    g_string_printf(body, "%s", message->str);
  } else if (status < kFirstResultCode) {
    // The status line goes out as part of the body, after Content-Type.
    g_string_printf(body, "Status: %u %s\r\n\r\n", status, message->str);
  } else {
    put(stream, "Status: 400\r\n\r\n");
    g_string_printf(body, "Error: %u %s", status, message->str);
  }
  log_debug("%s:%d:%s(): http_reply %s\n", kModule, 75, "post_data", body->str);
  put(stream, body->str);
  g_string_free(body, TRUE);
}

void request_handler_new_http_request(const char *path, const char *, const char *query,
                                      GHashTable *params, GOutputStream *output, gpointer) {
  constexpr const char *fn = "request_handler_new_http_request";
  GDataOutputStream *stream = g_data_output_stream_new(output);
  ResultCode status = RESULT_OK;
  GString *message = nullptr;
  const char *target_ip = nullptr;
  const char *disk_id = nullptr;

  // The logs endpoint beside this one, with replies of its own.
  if (path != nullptr && g_str_has_suffix(path, kLogsEndpointSuffix)) {
    ++requests_in_callback;
    logs_request(params, stream);
    --requests_in_callback;
    g_object_unref(stream);
    if (requests_in_callback == 0 && free_when_returned) {
      // After the host's own handling of this request, if the loop still runs.
      free_when_returned = false;
      g_idle_add(
          [](gpointer) {
            request_handler_free();
            return G_SOURCE_REMOVE;
          },
          nullptr);
    }
    return;
  }
  // Read-only: no parameter of it is applied.
  if (path != nullptr && g_str_has_suffix(path, kStatusEndpointSuffix)) {
    status_request(stream);
    g_object_unref(stream);
    return;
  }

  log_debug("%s:%d:%s(): query: %s\n", kModule, 242, fn, Shown(query).get());
  if (params != nullptr) {
    disk_id = lookup(params, "disk_id");
    target_ip = lookup(params, "target_ip");
    status = configure(params);
    log_debug("%s:%d:%s(): target_ip: %s\n", kModule, 249, fn, Shown(target_ip).get());
  }

  if (path == nullptr || !g_str_has_suffix(path, kEndpointSuffix)) {
    status = RESULT_INTERNAL_ERROR;
    const char *text = result_code_text(status);
    log_error("%s:%d:%s(): %s", kModule, 289, fn, text);
    message = g_string_new(text);
  } else {
    const char *cmd = lookup(params, "cmd");
    log_debug("%s:%d:%s(): control.cgi, cmd = %s, disk id = %s", kModule, 255, fn,
              Shown(cmd).get(), Shown(disk_id).get());
    status = run_command(cmd, target_ip, disk_id, status, &message);
  }

  if (message == nullptr) message = g_string_new(nullptr);
  post_data(stream, status, message);
  // The only reference: releasing it also closes output.
  g_object_unref(stream);
  g_string_free(message, TRUE);
}

int request_handler_setup() {
  http_handler = ov_http_handler_new(request_handler_new_http_request, nullptr);
  if (http_handler == nullptr) {
    log_warn("%s:%d:%s(): Failed to create http handler.", kModule, 210, "request_handler_setup");
    return 1;
  }
  return 0;
}

void request_handler_free() {
  if (http_handler == nullptr) return;
  // A logs.cgi request waiting for its disk work dispatches others meanwhile,
  // a shutdown among them: its host must outlive the callback it is in.
  if (requests_in_callback > 0) {
    free_when_returned = true;
    return;
  }
  ov_http_handler_free(http_handler);
  http_handler = nullptr;
}
