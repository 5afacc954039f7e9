// The read-only D-Bus interface com.orvane.brenmar.Statistics on the service's
// object: what the current or last run counted, and the PropertiesChanged
// signals that announce its changes.
#pragma once

#include <gio/gio.h>

struct LoggerState;

// Parses the interface description; a description that does not parse is an
// internal fault and ends the process. Once, before any registration.
void dbus_statistics_init();

// Registers the interface on the connection's object, with the state as its
// user data; from then on its changes are emitted there.
void dbus_statistics_register(GDBusConnection *connection, LoggerState *state);

// The logger's run observer (main thread): logging started, stopped, or a
// start was refused by its sender. While logging runs the statistics are read
// every second and their changes emitted, at most once a second; once more
// after the stop with the final values.
void pelvast_dbus_run_changed(LoggerState *state);

// The interface description, as one text.
const char *dbus_statistics_xml();
