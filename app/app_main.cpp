// Process entry: start-up in a fixed order, the main loop, and one shutdown.
#include <glib-unix.h>
#include <glib.h>

#include <array>
#include <csignal>
#include <cstdlib>

#include "app/log.h"
#include "common/glib_numbers.h"
#include "config/config_handler.h"
#include "control/dbus.h"
#include "control/request_handler.h"
#include "logger/logging.h"

namespace {

// Each of these runs the one shutdown.
constexpr std::array kShutdownSignals = {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2};
// How long the exit waits for a sender that may be stuck in a device read.
constexpr int kSenderJoinTimeoutMs = 2000;

GMainLoop *main_loop = nullptr;
bool shutdown_started = false;

void handle_termination_signal(int) {
  if (shutdown_started) return;
  shutdown_started = true;
  request_handler_free();
  if (main_loop == nullptr) exit(1);
  g_main_loop_quit(main_loop);
  g_main_loop_unref(main_loop);
  config_handler_free();
}

// GLib turns the signal into an event of the main context, so the shutdown
// runs on the main thread and never inside the asynchronous signal handler.
gboolean on_termination_signal(gpointer signum) {
  handle_termination_signal(GPOINTER_TO_INT(signum));
  return G_SOURCE_CONTINUE;
}

// After the main loop: a context of its own that sees only the shutdown
// signals, so that waiting for the sender dispatches no request or call.
GMainContext *exit_context = nullptr;
bool signalled_during_exit = false;

gboolean on_signal_during_exit(gpointer) {
  signalled_during_exit = true;
  return G_SOURCE_CONTINUE;
}

void watch_signals_during_exit() {
  exit_context = g_main_context_new();
  for (int signum : kShutdownSignals) {
    GSource *source = g_unix_signal_source_new(signum);
    g_source_set_callback(source, on_signal_during_exit, nullptr, nullptr);
    g_source_attach(source, exit_context);
    g_source_unref(source);
  }
}

bool signalled_again() {
  while (g_main_context_iteration(exit_context, FALSE)) {
  }
  return signalled_during_exit;
}

}  // namespace

int main() {
  glib_number_parsers_ready();  // before the sender, the recorder and the request threads
  // A receiver or HTTP client that goes away must not end the daemon.
  signal(SIGPIPE, SIG_IGN);
  for (int signum : kShutdownSignals) {
    g_unix_signal_add(signum, on_termination_signal, GINT_TO_POINTER(signum));
  }

  main_loop = g_main_loop_new(nullptr, FALSE);
  read_log_level_file();
  log_open();

  int status = 0;
  if (request_handler_setup() != 0) {
    log_warn("%s:%d:%s(): Failed to create http handler.", "app_main", 95, "main");
    status = 1;
  } else {
    logger_init(pelvast_dbus_init);
    g_main_loop_run(main_loop);
    // A sender still running would race the exit-time cleanup, which
    // releases the subscriptions it reads: end it first, within a bound.
    watch_signals_during_exit();
    logger_shutdown(kSenderJoinTimeoutMs, signalled_again);
    g_main_context_unref(exit_context);
  }

  log_close();
  return status;
}
