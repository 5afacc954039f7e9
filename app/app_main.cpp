// Process entry: start-up in a fixed order, the main loop, and one shutdown.
#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <cstdlib>

#include "app/log.h"
#include "config/config_handler.h"
#include "control/request_handler.h"
#include "logger/logging.h"

namespace {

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

}  // namespace

int main() {
  g_unix_signal_add(SIGTERM, on_termination_signal, GINT_TO_POINTER(SIGTERM));
  g_unix_signal_add(SIGINT, on_termination_signal, GINT_TO_POINTER(SIGINT));

  main_loop = g_main_loop_new(nullptr, FALSE);
  read_log_level_file();
  log_open();

  int status = 0;
  if (request_handler_setup() != 0) {
    log_warn("%s:%d:%s(): Failed to create http handler.", "app_main", 95, "main");
    status = 1;
  } else {
    logger_init();
    g_main_loop_run(main_loop);
    // A sender still running would race the exit-time cleanup, which
    // releases the subscriptions it reads: end it first.
    logger_shutdown();
  }

  log_close();
  return status;
}
