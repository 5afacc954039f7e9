#include "control/dbus_statistics.h"

#include <syslog.h>

#include <algorithm>
#include <array>

#include "app/log.h"
#include "control/dbus.h"
#include "control/dbus_xml.h"
#include "logger/logging.h"

namespace {

constexpr const char kStatisticsInterface[] = "com.orvane.brenmar.Statistics";

GDBusNodeInfo *statistics_data = nullptr;

// The address the run sends to, as it was given; "" when not logging.
GVariant *run_target(const LoggerState *state) {
  // Tests running first, so an address still held from an earlier run is not reported.
  const char *target = state->running ? state->sender_target_ip : nullptr;
  return g_variant_new_string(target != nullptr ? target : "");
}

// One row per property, in the order introspection shows them; the value
// must have the row's type.
struct Statistic {
  const char *name;
  const char *type;
  GVariant *(*value)(const LoggerState *state);  // from state->totals as last updated
};

constexpr std::array kStatistics{
    Statistic{"Running", "b",
              [](const LoggerState *s) { return g_variant_new_boolean(s->running != 0); }},
    Statistic{"StartedAt", "x",
              [](const LoggerState *s) { return g_variant_new_int64(s->started_at_us); }},
    Statistic{"Target", "s", run_target},
    Statistic{
        "RecordFormat", "s",
        [](const LoggerState *s) { return g_variant_new_string(logger_record_format_name(s)); }},
    Statistic{"GyroRecords", "t",
              [](const LoggerState *s) { return g_variant_new_uint64(s->totals.gyro_records); }},
    Statistic{"AccelRecords", "t",
              [](const LoggerState *s) { return g_variant_new_uint64(s->totals.accel_records); }},
    Statistic{"DatagramsSent", "t",
              [](const LoggerState *s) { return g_variant_new_uint64(s->totals.datagrams_sent); }},
    Statistic{"SendFailures", "t",
              [](const LoggerState *s) { return g_variant_new_uint64(s->totals.send_failures); }},
    Statistic{"LastSendFailure", "s",
              [](const LoggerState *s) {
                // A failed send of the run, else why its sender could not set up.
                const int error = s->totals.last_send_errno;
                if (error != 0) return g_variant_new_string(g_strerror(error));
                return g_variant_new_string(s->setup_failure != nullptr ? s->setup_failure : "");
              }},
    Statistic{"IdlePasses", "t",
              [](const LoggerState *s) { return g_variant_new_uint64(s->totals.idle_passes); }},
    Statistic{
        "RecordedRecords", "t",
        [](const LoggerState *s) { return g_variant_new_uint64(s->totals.recorded_records); }},
    Statistic{"RecordingDrops", "t",
              [](const LoggerState *s) { return g_variant_new_uint64(s->totals.recording_drops); }},
    Statistic{
        "RecordingState", "s",
        [](const LoggerState *s) { return g_variant_new_string(logger_recording_state(s)); }},
};

// The interface description, one constant text made from the rows.
constexpr auto kStatisticsXml = dbus_xml::render([](auto &xml) {
  xml.open_interface(kStatisticsInterface);
  for (const Statistic &statistic : kStatistics) {
    xml.read_only_property(statistic.name, statistic.type);
  }
  xml.close_interface();
});

GVariant *handle_statistics_get_property(GDBusConnection *, const gchar *, const gchar *,
                                         const gchar *, const gchar *property_name,
                                         GError **error, gpointer user_data) {
  auto *state = static_cast<LoggerState *>(user_data);
  run_totals_update(state->counters, &state->totals);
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
  // Each slot is null or owns one reference, released when a newer value replaces it.
  std::array<GVariant *, kStatistics.size()> emitted{};
  gint64 emitted_at_us = 0;  // monotonic; 0 before the first
  guint source = 0;
};
ChangedSignal changed_signal;

void remember_statistics(LoggerState *state) {
  run_totals_update(state->counters, &state->totals);
  for (size_t i = 0; i < kStatistics.size(); ++i) {
    if (changed_signal.emitted[i] != nullptr) g_variant_unref(changed_signal.emitted[i]);
    changed_signal.emitted[i] = g_variant_ref_sink(kStatistics[i].value(state));
  }
}

// Emits the properties that differ from what was last emitted; nothing when
// none does. Updating the totals here also keeps their widening exact.
void emit_changed_statistics(LoggerState *state, gint64 now_us) {
  run_totals_update(state->counters, &state->totals);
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
      changed_signal.connection, nullptr, kDbusObjectPath, "org.freedesktop.DBus.Properties",
      "PropertiesChanged",
      g_variant_new("(sa{sv}@as)", kStatisticsInterface, &changed, g_variant_new_strv(nullptr, 0)),
      nullptr);
  changed_signal.emitted_at_us = now_us;
}

gboolean statistics_tick(gpointer);

void schedule_statistics_tick(gint64 delay_us) {
  // Rounds up to whole milliseconds: 1500 us gives 2 ms, 1 us gives 1 ms, and a negative delay
  // gives 0. Rounding down would wake the tick before its time.
  const guint delay_ms = static_cast<guint>((std::max<gint64>(delay_us, 0) + 999) / 1000);
  changed_signal.source = g_timeout_add(delay_ms, statistics_tick, nullptr);
}

// Zero or less means a signal may go out now. Last emitted at 5,000,000 and now 5,300,000 leaves
// 700,000 us; at 6,200,000 the result is -200,000.
gint64 until_next_signal_us(gint64 now_us) {
  if (changed_signal.emitted_at_us == 0) return 0;
  return changed_signal.emitted_at_us + kChangedIntervalUs - now_us;
}

gboolean statistics_tick(gpointer) {
  // This source ends with the callback, so its id is forgotten before a new one may be stored;
  // run_changed must not remove a dead id.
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
  // After a run has stopped, this tick has sent its final values and the timer rests until the
  // next run change.
  if (state->running) schedule_statistics_tick(kChangedIntervalUs);
  return G_SOURCE_REMOVE;
}

}  // namespace

void dbus_statistics_init() {
  statistics_data = g_dbus_node_info_new_for_xml(kStatisticsXml.data(), nullptr);
  if (statistics_data == nullptr) {
    log_syslog(LOG_WARNING, "%s - Erroneous statistics introspection data", "pelvast_dbus_init");
    g_assertion_message_expr(nullptr, "dbus_statistics", __LINE__, "dbus_statistics_init",
                             "statistics_data != NULL");
  }
}

void dbus_statistics_register(GDBusConnection *connection, LoggerState *state) {
  guint statistics_id = g_dbus_connection_register_object(
      connection, kDbusObjectPath, statistics_data->interfaces[0], &statistics_vtable, state,
      nullptr, nullptr);
  if (statistics_id == 0) {
    log_syslog(LOG_WARNING, "%s - Erroneous statistics registration_id", "on_bus_acquired");
    g_assertion_message_expr(nullptr, "dbus_statistics", __LINE__, "dbus_statistics_register",
                             "statistics_id > 0");
  }
  changed_signal.state = state;
  // Takes a reference to the new connection and drops the one to any earlier connection.
  g_set_object(&changed_signal.connection, connection);
  remember_statistics(state);
}

// Replaces a pending tick, so at most one timer exists. If the last signal went out 0.4 s ago the
// new tick comes in 600 ms; before any signal it comes at once, though still from the main loop
// and not inside this call.
void pelvast_dbus_run_changed(LoggerState *state) {
  changed_signal.state = state;
  if (changed_signal.source != 0) g_source_remove(changed_signal.source);
  schedule_statistics_tick(until_next_signal_us(g_get_monotonic_time()));
}

const char *dbus_statistics_xml() { return kStatisticsXml.data(); }
