// The service manager's notification protocol (sd_notify): READY=1 once
// everything listens, STATUS= with the headline figures, WATCHDOG=1 while the
// main loop turns, STOPPING=1 at the end. Without NOTIFY_SOCKET it says nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <glib.h>

#include "tools/recv/core/sources.h"

class ServiceNotifier {
 public:
  // status: the text of STATUS=, asked for every second from the main loop.
  explicit ServiceNotifier(std::function<std::string()> status);
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier &) = delete;
  ServiceNotifier &operator=(const ServiceNotifier &) = delete;

  // READY=1 with the first STATUS=; starts the watchdog and status timers.
  void ready();
  // STOPPING=1; the timers end.
  void stopping();

  // The watchdog's interval asked for by the service manager (WATCHDOG_USEC
  // for this process), 0 for none.
  static uint64_t watchdog_usec();

 private:
  static gboolean on_watchdog(gpointer self);
  static gboolean on_status(gpointer self);
  void remove_timers();

  std::function<std::string()> status_;
  guint watchdog_ = 0;
  guint status_timer_ = 0;
};

// Sends one notification (lines "KEY=VALUE"); false without NOTIFY_SOCKET or
// when it could not be sent.
bool service_notify(const std::string &state);

// The headline of STATUS=: records, sources, rate, losses.
std::string service_status_text(const ReceiverView &view);
