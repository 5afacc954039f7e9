#include "control/dbus.h"

#include <syslog.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "app/log.h"
#include "app/log_escape.h"
#include "logger/logging.h"

namespace {

constexpr const char *kBusName = "com.orvane.brenmar";
constexpr const char *kObjectPath = "/com/orvane/brenmar";

constexpr const char kIntrospectionXml[] = R"(<node>
  <interface name="com.orvane.brenmar">
    <method name="Start">
      <arg type="b" name="start" direction="in"/>
      <arg type="i" name="status" direction="out"/>
    </method>
    <method name="Stop">
      <arg type="b" name="start" direction="in"/>
      <arg type="i" name="status" direction="out"/>
    </method>
    <method name="SetStorageRoot">
      <arg type="s" name="path" direction="in"/>
    </method>
    <method name="GetStorageRoot">
      <arg type="s" name="path" direction="out"/>
    </method>
    <method name="Running">
      <arg type="b" name="running" direction="out"/>
    </method>
    <method name="SetWriteInterval">
      <arg type="i" name="interval" direction="in"/>
    </method>
    <method name="GetWriteInterval">
      <arg type="i" name="interval" direction="out"/>
    </method>
    <method name="SetWaitInterval">
      <arg type="i" name="interval" direction="in"/>
    </method>
    <method name="GetWaitInterval">
      <arg type="i" name="interval" direction="out"/>
    </method>
  </interface>
</node>
)";

GDBusNodeInfo *introspection_data = nullptr;

constexpr const char *kStatisticsInterface = "com.orvane.brenmar.Statistics";

constexpr const char kStatisticsXml[] = R"(<node>
  <interface name="com.orvane.brenmar.Statistics">
    <property name="Running" type="b" access="read"/>
    <property name="StartedAt" type="x" access="read"/>
    <property name="Target" type="s" access="read"/>
    <property name="RecordFormat" type="s" access="read"/>
    <property name="GyroRecords" type="t" access="read"/>
    <property name="AccelRecords" type="t" access="read"/>
    <property name="DatagramsSent" type="t" access="read"/>
    <property name="SendFailures" type="t" access="read"/>
    <property name="LastSendFailure" type="s" access="read"/>
    <property name="IdlePasses" type="t" access="read"/>
    <property name="RecordedRecords" type="t" access="read"/>
    <property name="RecordingDrops" type="t" access="read"/>
  </interface>
</node>
)";

GDBusNodeInfo *statistics_data = nullptr;

// The per-call lines go to standard output; flushed at once so that a
// redirected stdout shows them in call order.
void trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void trace(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vprintf(fmt, args);
  va_end(args);
  fflush(stdout);
}

void reply_invalid_interval(GDBusMethodInvocation *invocation) {
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                             "Valid interval time must be >0 s");
}

void set_interval(const char *method, int32_t LoggerState::*field, LoggerState *state,
                  GVariant *parameters, GDBusMethodInvocation *invocation) {
  gint32 value = 0;
  g_variant_get(parameters, "(i)", &value);
  trace("%s Received: %d\n", method, value);
  if (value <= 0) {
    reply_invalid_interval(invocation);
    return;
  }
  state->*field = value;
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void reply_int(GDBusMethodInvocation *invocation, gint32 value) {
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", value));
}

using MethodHandler = void (*)(LoggerState *state, GVariant *parameters,
                               GDBusMethodInvocation *invocation);

struct Method {
  const char *name;
  MethodHandler handle;
};

constexpr std::array<Method, 9> kMethods{{
    {"SetWriteInterval",
     [](LoggerState *state, GVariant *parameters, GDBusMethodInvocation *invocation) {
       set_interval("SetWriteInterval", &LoggerState::write_interval_seconds, state, parameters,
                    invocation);
     }},
    {"GetWriteInterval",
     [](LoggerState *state, GVariant *, GDBusMethodInvocation *invocation) {
       trace("GetWriteInterval\n");
       reply_int(invocation, state->write_interval_seconds);
     }},
    {"SetWaitInterval",
     [](LoggerState *state, GVariant *parameters, GDBusMethodInvocation *invocation) {
       set_interval("SetWaitInterval", &LoggerState::wait_interval_seconds, state, parameters,
                    invocation);
     }},
    {"GetWaitInterval",
     [](LoggerState *state, GVariant *, GDBusMethodInvocation *invocation) {
       reply_int(invocation, state->wait_interval_seconds);
     }},
    {"Running",
     [](LoggerState *state, GVariant *, GDBusMethodInvocation *invocation) {
       g_dbus_method_invocation_return_value(invocation,
                                             g_variant_new("(b)", state->running != 0));
     }},
    {"SetStorageRoot",
     [](LoggerState *state, GVariant *parameters, GDBusMethodInvocation *invocation) {
       const char *path = nullptr;
       g_variant_get(parameters, "(&s)", &path);
       g_autofree char *shown = log_escape(path);
       trace("Received: %s\n", shown);
       g_free(state->storage_root);
       state->storage_root = g_strdup(path);
       g_dbus_method_invocation_return_value(invocation, nullptr);
     }},
    {"GetStorageRoot",
     [](LoggerState *state, GVariant *, GDBusMethodInvocation *invocation) {
       const char *root = state->storage_root != nullptr ? state->storage_root : "";
       g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", root));
     }},
    {"Start",
     [](LoggerState *state, GVariant *parameters, GDBusMethodInvocation *invocation) {
       gboolean start = FALSE;
       g_variant_get(parameters, "(b)", &start);
       trace("Received: %d\n", start ? 1 : 0);
       reply_int(invocation, pelvast_log_start(state));
     }},
    {"Stop",
     [](LoggerState *state, GVariant *parameters, GDBusMethodInvocation *invocation) {
       gboolean start = FALSE;
       g_variant_get(parameters, "(b)", &start);
       trace("Received: %d\n", start ? 1 : 0);
       reply_int(invocation, pelvast_log_stop(state));
     }},
}};

void handle_method_call(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                        const gchar *method_name, GVariant *parameters,
                        GDBusMethodInvocation *invocation, gpointer user_data) {
  auto *state = static_cast<LoggerState *>(user_data);
  for (const Method &method : kMethods) {
    if (g_strcmp0(method_name, method.name) == 0) {
      method.handle(state, parameters, invocation);
      return;
    }
  }
  // GIO already refuses names the interface does not declare; this is the
  // answer for anything that gets past it.
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                             "An unknown method was called");
}

GVariant *handle_get_property(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                              const gchar *, GError **, gpointer) {
  return nullptr;
}

gboolean handle_set_property(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                             const gchar *, GVariant *, GError **, gpointer) {
  return TRUE;
}

const GDBusInterfaceVTable interface_vtable = {
    handle_method_call, handle_get_property, handle_set_property, {}};

// ---- the statistics of the current or last run ----------------------------

// The address the run sends to, as it was given; "" when not logging.
GVariant *run_target(const LoggerState *state) {
  const char *target = state->running ? state->sender_target_ip : nullptr;
  return g_variant_new_string(target != nullptr ? target : "");
}

struct Statistic {
  const char *name;
  GVariant *(*value)(const LoggerState *state);  // from state->totals as last updated
};

constexpr std::array<Statistic, 12> kStatistics{{
    {"Running", [](const LoggerState *s) { return g_variant_new_boolean(s->running != 0); }},
    {"StartedAt", [](const LoggerState *s) { return g_variant_new_int64(s->started_at_us); }},
    {"Target", run_target},
    {"RecordFormat",
     [](const LoggerState *s) { return g_variant_new_string(logger_record_format_name(s)); }},
    {"GyroRecords",
     [](const LoggerState *s) { return g_variant_new_uint64(s->totals.gyro_records); }},
    {"AccelRecords",
     [](const LoggerState *s) { return g_variant_new_uint64(s->totals.accel_records); }},
    {"DatagramsSent",
     [](const LoggerState *s) { return g_variant_new_uint64(s->totals.datagrams_sent); }},
    {"SendFailures",
     [](const LoggerState *s) { return g_variant_new_uint64(s->totals.send_failures); }},
    {"LastSendFailure",
     [](const LoggerState *s) {
       const int error = s->totals.last_send_errno;
       return g_variant_new_string(error != 0 ? g_strerror(error) : "");
     }},
    {"IdlePasses",
     [](const LoggerState *s) { return g_variant_new_uint64(s->totals.idle_passes); }},
    {"RecordedRecords",
     [](const LoggerState *s) { return g_variant_new_uint64(s->totals.recorded_records); }},
    {"RecordingDrops",
     [](const LoggerState *s) { return g_variant_new_uint64(s->totals.recording_drops); }},
}};

GVariant *handle_statistics_get_property(GDBusConnection *, const gchar *, const gchar *,
                                         const gchar *, const gchar *property_name,
                                         GError **error, gpointer user_data) {
  auto *state = static_cast<LoggerState *>(user_data);
  sender_totals_update(state->counters, &state->totals);
  for (const Statistic &statistic : kStatistics) {
    if (g_strcmp0(property_name, statistic.name) == 0) return statistic.value(state);
  }
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s",
              property_name);
  return nullptr;
}

// No methods, and GDBus itself refuses writes to the read-only properties.
const GDBusInterfaceVTable statistics_vtable = {
    nullptr, handle_statistics_get_property, nullptr, {}};

constexpr gint64 kChangedIntervalUs = G_USEC_PER_SEC;

// PropertiesChanged of the statistics: what was last emitted (or the values
// at registration), and when, so that a change is emitted at most once a
// second. All on the main thread.
struct ChangedSignal {
  LoggerState *state = nullptr;
  GDBusConnection *connection = nullptr;
  std::array<GVariant *, kStatistics.size()> emitted{};
  gint64 emitted_at_us = 0;  // monotonic; 0 before the first
  guint source = 0;
};
ChangedSignal changed_signal;

void remember_statistics(LoggerState *state) {
  sender_totals_update(state->counters, &state->totals);
  for (size_t i = 0; i < kStatistics.size(); ++i) {
    if (changed_signal.emitted[i] != nullptr) g_variant_unref(changed_signal.emitted[i]);
    changed_signal.emitted[i] = g_variant_ref_sink(kStatistics[i].value(state));
  }
}

// Emits the properties that differ from what was last emitted; nothing when
// none does. Updating the totals here also keeps their widening exact.
void emit_changed_statistics(LoggerState *state, gint64 now_us) {
  sender_totals_update(state->counters, &state->totals);
  if (changed_signal.connection == nullptr) return;
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  bool any = false;
  for (size_t i = 0; i < kStatistics.size(); ++i) {
    GVariant *value = g_variant_ref_sink(kStatistics[i].value(state));
    GVariant *&emitted = changed_signal.emitted[i];
    if (emitted != nullptr && g_variant_equal(value, emitted)) {
      g_variant_unref(value);
      continue;
    }
    g_variant_builder_add(&changed, "{sv}", kStatistics[i].name, value);
    if (emitted != nullptr) g_variant_unref(emitted);
    emitted = value;
    any = true;
  }
  if (!any) {
    g_variant_builder_clear(&changed);
    return;
  }
  g_dbus_connection_emit_signal(
      changed_signal.connection, nullptr, kObjectPath, "org.freedesktop.DBus.Properties",
      "PropertiesChanged",
      g_variant_new("(sa{sv}@as)", kStatisticsInterface, &changed, g_variant_new_strv(nullptr, 0)),
      nullptr);
  changed_signal.emitted_at_us = now_us;
}

gboolean statistics_tick(gpointer);

void schedule_statistics_tick(gint64 delay_us) {
  const guint delay_ms = static_cast<guint>((std::max<gint64>(delay_us, 0) + 999) / 1000);
  changed_signal.source = g_timeout_add(delay_ms, statistics_tick, nullptr);
}

gint64 until_next_signal_us(gint64 now_us) {
  if (changed_signal.emitted_at_us == 0) return 0;
  return changed_signal.emitted_at_us + kChangedIntervalUs - now_us;
}

gboolean statistics_tick(gpointer) {
  changed_signal.source = 0;
  LoggerState *state = changed_signal.state;
  const gint64 now_us = g_get_monotonic_time();
  // A timeout may fire a little early by the real clock.
  const gint64 wait_us = until_next_signal_us(now_us);
  if (wait_us > 0) {
    schedule_statistics_tick(wait_us);
    return G_SOURCE_REMOVE;
  }
  emit_changed_statistics(state, now_us);
  if (state->running) schedule_statistics_tick(kChangedIntervalUs);
  return G_SOURCE_REMOVE;
}

void on_name_acquired(GDBusConnection *, const gchar *, gpointer) {}

void on_name_lost(GDBusConnection *, const gchar *, gpointer) {}

}  // namespace

void on_bus_acquired(GDBusConnection *connection, const gchar *, gpointer user_data) {
  // A bus that goes away must not take the daemon with it: HTTP control
  // keeps working without the bus.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  guint registration_id = g_dbus_connection_register_object(
      connection, kObjectPath, introspection_data->interfaces[0], &interface_vtable, user_data,
      nullptr, nullptr);
  if (registration_id == 0) {
    log_syslog(LOG_WARNING, "%s - Erroneous registration_id", "on_bus_acquired");
    g_assertion_message_expr(nullptr, "dbus", 361, "on_bus_acquired", "registration_id > 0");
  }
  guint statistics_id = g_dbus_connection_register_object(
      connection, kObjectPath, statistics_data->interfaces[0], &statistics_vtable, user_data,
      nullptr, nullptr);
  if (statistics_id == 0) {
    log_syslog(LOG_WARNING, "%s - Erroneous statistics registration_id", "on_bus_acquired");
    g_assertion_message_expr(nullptr, "dbus", __LINE__, "on_bus_acquired", "statistics_id > 0");
  }
  auto *state = static_cast<LoggerState *>(user_data);
  changed_signal.state = state;
  g_set_object(&changed_signal.connection, connection);
  remember_statistics(state);
}

void pelvast_dbus_run_changed(LoggerState *state) {
  changed_signal.state = state;
  if (changed_signal.source != 0) g_source_remove(changed_signal.source);
  schedule_statistics_tick(until_next_signal_us(g_get_monotonic_time()));
}

void pelvast_dbus_init(LoggerState *state) {
  introspection_data = g_dbus_node_info_new_for_xml(kIntrospectionXml, nullptr);
  if (introspection_data == nullptr) {
    log_syslog(LOG_WARNING, "%s - Erroneous introspection_data", "pelvast_dbus_init");
    g_assertion_message_expr(nullptr, "dbus", 411, "pelvast_dbus_init",
                             "introspection_data != NULL");
  }
  statistics_data = g_dbus_node_info_new_for_xml(kStatisticsXml, nullptr);
  if (statistics_data == nullptr) {
    log_syslog(LOG_WARNING, "%s - Erroneous statistics introspection data", "pelvast_dbus_init");
    g_assertion_message_expr(nullptr, "dbus", __LINE__, "pelvast_dbus_init",
                             "statistics_data != NULL");
  }
  state->dbus_owner_id =
      g_bus_own_name(G_BUS_TYPE_SYSTEM, kBusName, G_BUS_NAME_OWNER_FLAGS_NONE, on_bus_acquired,
                     on_name_acquired, on_name_lost, state, nullptr);
  log_syslog(LOG_INFO, "%s: dbus_owner_id %d\n", "pelvast_dbus_init",
             static_cast<int>(state->dbus_owner_id));
}
