/*
 * Reports the run's state to the service manager, through libsystemd or, when built without it, by
 * sending the datagram itself. ready() sends the first state and starts GLib timers whose
 * callbacks run on the main loop, so a loop that hangs also stops the watchdog messages. The
 * timers hold a plain pointer to the notifier, which is why both stopping() and the destructor
 * remove them.
 */
#include "tools/recv/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#ifdef BRENMAR_HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace {

constexpr guint kStatusSeconds = 1;

#ifndef BRENMAR_HAVE_LIBSYSTEMD
// The protocol itself: one datagram to the AF_UNIX socket NOTIFY_SOCKET names
// (a leading '@' is the abstract namespace).
bool send_datagram(const std::string &state) {
  const char *path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || (path[0] != '/' && path[0] != '@')) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = std::strlen(path);
  if (length >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path, length);
  if (path[0] == '@') address.sun_path[0] = '\0';
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Counts the name's bytes without a terminator, because in an abstract name every byte within
  // the length is significant: "@run" gives the offset of sun_path plus 4.
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  const ssize_t sent = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr *>(&address), size);
  close(fd);
  return sent == static_cast<ssize_t>(state.size());
}
#endif

}  // namespace

bool service_notify(const std::string &state) {
#ifdef BRENMAR_HAVE_LIBSYSTEMD
  // The 0 leaves NOTIFY_SOCKET in the environment for later calls. An unset socket (0) and an
  // error (negative) both come back as false.
  return sd_notify(0, state.c_str()) > 0;
#else
  return send_datagram(state);
#endif
}

uint64_t ServiceNotifier::watchdog_usec() {
#ifdef BRENMAR_HAVE_LIBSYSTEMD
  uint64_t usec = 0;
  return sd_watchdog_enabled(0, &usec) > 0 ? usec : 0;
#else
  const char *usec = std::getenv("WATCHDOG_USEC");
  if (usec == nullptr) return 0;
  const char *pid = std::getenv("WATCHDOG_PID");
  guint64 value = 0;
  // The variables may be inherited from a parent, so a pid other than ours means no watchdog here;
  // a missing pid is accepted.
  if (pid != nullptr && g_ascii_strtoull(pid, nullptr, 10) != static_cast<guint64>(getpid())) {
    return 0;
  }
  if (!g_ascii_string_to_unsigned(usec, 10, 1, G_MAXUINT64, &value, nullptr)) return 0;
  return value;
#endif
}

ServiceNotifier::ServiceNotifier(std::function<std::string()> status)
    : status_(std::move(status)) {}

ServiceNotifier::~ServiceNotifier() { remove_timers(); }

void ServiceNotifier::ready() {
  if (std::getenv("NOTIFY_SOCKET") == nullptr) return;
  service_notify("READY=1\nSTATUS=" + status_());
  status_timer_ = g_timeout_add_seconds(kStatusSeconds, on_status, this);
  // Twice in each interval, so that one late turn of the loop is no miss.
  if (const uint64_t usec = watchdog_usec(); usec > 0) {
    // Half the interval, in milliseconds: 30000000 us gives 15000 ms. Below 2000 us the division
    // yields 0, which is raised to 1.
    const guint ms = static_cast<guint>(std::max<uint64_t>(usec / 2000, 1));
    watchdog_ = g_timeout_add(ms, on_watchdog, this);
  }
}

void ServiceNotifier::stopping() {
  if (std::getenv("NOTIFY_SOCKET") == nullptr) return;
  // Removed first, so that no periodic STATUS= replaces the stopping text. status_ is still called
  // after this, so what it reads must be alive.
  remove_timers();
  service_notify("STOPPING=1\nSTATUS=stopping: " + status_());
}

void ServiceNotifier::remove_timers() {
  if (watchdog_ != 0) g_source_remove(watchdog_);
  if (status_timer_ != 0) g_source_remove(status_timer_);
  // Zero means no timer, which lets the destructor run this again after stopping().
  watchdog_ = status_timer_ = 0;
}

gboolean ServiceNotifier::on_watchdog(gpointer self) {
  (void)self;
  service_notify("WATCHDOG=1");
  return G_SOURCE_CONTINUE;
}

gboolean ServiceNotifier::on_status(gpointer self) {
  auto *notifier = static_cast<ServiceNotifier *>(self);
  service_notify("STATUS=" + notifier->status_());
  return G_SOURCE_CONTINUE;
}

std::string service_status_text(const ReceiverView &view) {
  uint64_t lost = 0;
  for (const SourceFigures &s : view.sources) {
    for (size_t i = 0; i < kSensorCount; ++i) {
      // A present lost count wins even when it is 0; missing() stands in when there is none.
      lost += s.accounting[i].lost.value_or(s.sensors[i].missing());
    }
  }
  double rate = 0.0;
  for (double r : view.live_rate_hz) rate += r;
  g_autofree gchar *text = g_strdup_printf(
      "%" PRIu64 " records from %zu %s at %.1f Hz; %" PRIu64 " lost, %" PRIu64
      " malformed, %" PRIu64 " kernel drops",
      view.records(), view.sources.size(), view.sources.size() == 1 ? "source" : "sources", rate,
      lost, view.malformed_total(), view.kernel_drops);
  // Copied into the returned string before g_autofree releases the buffer.
  return text;
}
