// The D-Bus control service: the name com.orvane.brenmar on the system bus
// and one object whose methods drive the motion logger. The object also
// carries the read-only statistics (control/dbus_statistics.h).
#pragma once

#include <gio/gio.h>

struct LoggerState;

inline constexpr const char *kDbusObjectPath = "/com/orvane/brenmar";

// Requests the name; the object is registered once the bus is acquired,
// inside the main loop. The state is the service's user data for good, and
// the service becomes the logger's run observer (logger_run_observer).
void pelvast_dbus_init(LoggerState *state);

// Bus-acquired callback of the name request (user_data: the LoggerState).
// Public so that tests can drive a registration on a connection of theirs.
void on_bus_acquired(GDBusConnection *connection, const gchar *name, gpointer user_data);

// The interface description the service parses, as one text (introspection
// shows what it declares).
const char *dbus_interface_xml();
