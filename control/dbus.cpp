#include "control/dbus.h"

#include <syslog.h>

#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "app/log.h"
#include "app/log_escape.h"
#include "control/dbus_statistics.h"
#include "control/dbus_xml.h"
#include "logger/logging.h"

namespace {

constexpr const char kBusName[] = "com.orvane.brenmar";

// Null until pelvast_dbus_init fills it, then kept for as long as the object may be registered.
GDBusNodeInfo *introspection_data = nullptr;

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

// Shared body of the two interval setters; the member pointer selects which field of the state is
// written. With 0 or -5 the caller gets InvalidArgs and the field keeps its old value; 1 is the
// smallest value stored.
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
  // Null stands for the empty tuple, the reply of a method that declares no out argument.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// D-Bus replies are tuples even for a single value, hence "(i)" and not "i". The new variant is
// floating and the invocation takes it over.
void reply_int(GDBusMethodInvocation *invocation, gint32 value) {
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", value));
}

using MethodHandler = void (*)(LoggerState *state, GVariant *parameters,
                               GDBusMethodInvocation *invocation);

// One row per method, in the order introspection shows them; the handler
// gets the in arguments as the row declares them (GDBus refuses others).
struct Method {
  const char *name;
  dbus_xml::Args args;
  MethodHandler handle;
};

using dbus_xml::in;
using dbus_xml::out;

constexpr std::array kMethods{
    Method{"Start", {in("b", "start"), out("i", "status")},
           [](LoggerState *state, GVariant *parameters, GDBusMethodInvocation *invocation) {
             gboolean start = FALSE;
             g_variant_get(parameters, "(b)", &start);
             trace("Received: %d\n", start ? 1 : 0);
             reply_int(invocation, pelvast_log_start(state));
           }},
    // The in argument is called start here too.
    Method{"Stop", {in("b", "start"), out("i", "status")},
           [](LoggerState *state, GVariant *parameters, GDBusMethodInvocation *invocation) {
             gboolean start = FALSE;
             g_variant_get(parameters, "(b)", &start);
             trace("Received: %d\n", start ? 1 : 0);
             reply_int(invocation, pelvast_log_stop(state));
           }},
    Method{"SetStorageRoot", {in("s", "path")},
           [](LoggerState *state, GVariant *parameters, GDBusMethodInvocation *invocation) {
             const char *path = nullptr;
             g_variant_get(parameters, "(&s)", &path);
             g_autofree char *shown = log_escape(path);
             trace("Received: %s\n", shown);
             g_free(state->storage_root);
             state->storage_root = g_strdup(path);
             g_dbus_method_invocation_return_value(invocation, nullptr);
           }},
    Method{"GetStorageRoot", {out("s", "path")},
           [](LoggerState *state, GVariant *, GDBusMethodInvocation *invocation) {
             const char *root = state->storage_root != nullptr ? state->storage_root : "";
             g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", root));
           }},
    Method{"Running", {out("b", "running")},
           [](LoggerState *state, GVariant *, GDBusMethodInvocation *invocation) {
             g_dbus_method_invocation_return_value(invocation,
                                                   g_variant_new("(b)", state->running != 0));
           }},
    Method{"SetWriteInterval", {in("i", "interval")},
           [](LoggerState *state, GVariant *parameters, GDBusMethodInvocation *invocation) {
             set_interval("SetWriteInterval", &LoggerState::write_interval_seconds, state,
                          parameters, invocation);
           }},
    Method{"GetWriteInterval", {out("i", "interval")},
           [](LoggerState *state, GVariant *, GDBusMethodInvocation *invocation) {
             trace("GetWriteInterval\n");
             reply_int(invocation, state->write_interval_seconds);
           }},
    Method{"SetWaitInterval", {in("i", "interval")},
           [](LoggerState *state, GVariant *parameters, GDBusMethodInvocation *invocation) {
             set_interval("SetWaitInterval", &LoggerState::wait_interval_seconds, state,
                          parameters, invocation);
           }},
    Method{"GetWaitInterval", {out("i", "interval")},
           [](LoggerState *state, GVariant *, GDBusMethodInvocation *invocation) {
             reply_int(invocation, state->wait_interval_seconds);
           }},
};

// The interface description, one constant text made from the rows.
constexpr auto kIntrospectionXml = dbus_xml::render([](auto &xml) {
  xml.open_interface(kBusName);
  for (const Method &method : kMethods) xml.method(method.name, method.args);
  xml.close_interface();
});

void handle_method_call(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                        const gchar *method_name, GVariant *parameters,
                        GDBusMethodInvocation *invocation, gpointer user_data) {
  // The same pointer that was given to pelvast_dbus_init, passed on through the name request and
  // the registration.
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

void on_name_acquired(GDBusConnection *, const gchar *, gpointer) {}

void on_name_lost(GDBusConnection *, const gchar *, gpointer) {}

}  // namespace

void on_bus_acquired(GDBusConnection *connection, const gchar *, gpointer user_data) {
  // A bus that goes away must not take the daemon with it: HTTP control
  // keeps working without the bus.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  // No free function is given for user_data, so the state is borrowed and must outlive the
  // registration.
  guint registration_id = g_dbus_connection_register_object(
      connection, kDbusObjectPath, introspection_data->interfaces[0], &interface_vtable, user_data,
      nullptr, nullptr);
  // Zero is the only failure value. The reason goes to syslog first, because
  // g_assertion_message_expr aborts the process.
  if (registration_id == 0) {
    log_syslog(LOG_WARNING, "%s - Erroneous registration_id", "on_bus_acquired");
    g_assertion_message_expr(nullptr, "dbus", 361, "on_bus_acquired", "registration_id > 0");
  }
  // A second interface at the same object path, on the same connection.
  dbus_statistics_register(connection, static_cast<LoggerState *>(user_data));
}

void pelvast_dbus_init(LoggerState *state) {
  introspection_data = g_dbus_node_info_new_for_xml(kIntrospectionXml.data(), nullptr);
  if (introspection_data == nullptr) {
    log_syslog(LOG_WARNING, "%s - Erroneous introspection_data", "pelvast_dbus_init");
    g_assertion_message_expr(nullptr, "dbus", 411, "pelvast_dbus_init",
                             "introspection_data != NULL");
  }
  dbus_statistics_init();
  logger_run_observer = pelvast_dbus_run_changed;
  state->dbus_owner_id =
      g_bus_own_name(G_BUS_TYPE_SYSTEM, kBusName, G_BUS_NAME_OWNER_FLAGS_NONE, on_bus_acquired,
                     on_name_acquired, on_name_lost, state, nullptr);
  log_syslog(LOG_INFO, "%s: dbus_owner_id %d\n", "pelvast_dbus_init",
             static_cast<int>(state->dbus_owner_id));
}

const char *dbus_interface_xml() { return kIntrospectionXml.data(); }
