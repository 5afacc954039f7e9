// The D-Bus control service: the name com.orvane.brenmar on the system bus
// and one object whose methods drive the motion logger, with a second,
// read-only interface com.orvane.brenmar.Statistics on the current or last run.
#pragma once

#include <gio/gio.h>

struct LoggerState;

// Requests the name; the object is registered once the bus is acquired,
// inside the main loop. The state is the service's user data for good.
void pelvast_dbus_init(LoggerState *state);

// Bus-acquired callback of the name request (user_data: the LoggerState).
// Public so that tests can drive a registration on a connection of theirs.
void on_bus_acquired(GDBusConnection *connection, const gchar *name, gpointer user_data);

// Main thread: logging started or stopped. While it runs the statistics are
// read every second and their changes emitted as PropertiesChanged, at most
// once a second; once more after the stop with the final values.
void pelvast_dbus_run_changed(LoggerState *state);
