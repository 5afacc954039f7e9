#include "logger/sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "app/log.h"
#include "logger/logging.h"
#include "logger/motion_record.h"

namespace {

constexpr size_t kAreaSize = 1025;
constexpr useconds_t kIdlePauseUs = 250;
constexpr useconds_t kSendFailurePauseUs = 100000;
// Shown in the start line when no target address is held.
constexpr const char *kNoTarget = "(none)";

union SampleArea {
  MotionSample sample;
  uint8_t bytes[kAreaSize];
};
static_assert(sizeof(SampleArea) == kAreaSize);

// Static so that the loop never allocates; used by the one sender only.
SampleArea gyro_area;
SampleArea accel_area;
uint8_t datagram_area[kAreaSize];

// Reads one sample of an enabled, subscribed sensor into its area.
bool read_sample(const std::atomic<int> &enabled, DcHandle *handle, SampleArea *area) {
  if (enabled.load() == 0 || handle == nullptr) return false;
  return dc_read_sample(handle, &area->sample) > 0;
}

sockaddr_in motion_address(in_addr_t address) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(kMotionPort);
  out.sin_addr.s_addr = address;
  return out;
}

}  // namespace

int wait_for_input_and_send(LoggerState *state) {
  static constexpr const char *fn = "wait_for_input_and_send";

  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  if (sock < 0) {
    log_syslog(LOG_WARNING, "cannot open socket");
    log_syslog(LOG_INFO, "%s: exit logging", fn);
    return 0;
  }

  sockaddr_in destination = motion_address(0);
  const sockaddr_in local = motion_address(htonl(INADDR_ANY));

  const char *target = state->sender_target_ip;
  log_syslog(LOG_INFO, "%s: start logging via UDP to %s", fn, target ? target : kNoTarget);
  if (target == nullptr || inet_aton(target, &destination.sin_addr) == 0) {
    log_syslog(LOG_WARNING, "%s: failed to convert ip to correct format", fn);
    close(sock);
    return -1;
  }
  log_syslog(LOG_INFO, "%s: converted ip successful %s", fn, target);

  int result = 0;
  if (bind(sock, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
    log_syslog(LOG_WARNING, "%s: bind failed", fn);
  } else {
    puts("Start sending");
    fflush(stdout);
    for (;;) {
      if (state->stop_requested.load()) {
        log_syslog(LOG_INFO, "%s: stop logging", fn);
        break;
      }
      size_t length = 0;
      if (read_sample(state->gyro_enabled, state->gyro_handle, &gyro_area)) {
        const MotionSample &s = gyro_area.sample;
        encode_gyro_record(s.sec, s.usec, s.x, s.y, s.z, datagram_area);
        length = kMotionRecordSize;
      }
      if (read_sample(state->accel_enabled, state->accel_handle, &accel_area)) {
        const MotionSample &s = accel_area.sample;
        encode_accel_record(s.sec, s.usec, s.x, s.y, s.z, datagram_area + length);
        length += kMotionRecordSize;
      }
      if (length == 0) {
        usleep(kIdlePauseUs);
        continue;
      }
      result = static_cast<int>(sendto(sock, datagram_area, length, 0,
                                       reinterpret_cast<const sockaddr *>(&destination),
                                       sizeof destination));
      if (result < 0) {
        log_syslog(LOG_WARNING, "%s. Wait a while and try again\n", strerror(errno));
        usleep(kSendFailurePauseUs);
      }
    }
  }
  close(sock);
  log_syslog(LOG_INFO, "%s: exit logging", fn);
  return result;
}

void *write_data_thread(void *arg) {
  auto *state = static_cast<LoggerState *>(arg);
  log_syslog(LOG_INFO, "%s started\n", "write_data_thread");
  g_mutex_lock(&state->mutex);
  const int result = wait_for_input_and_send(state);
  state->stop_requested.store(0);
  g_mutex_unlock(&state->mutex);
  log_syslog(LOG_INFO, "%s leaving\n", "write_data_thread");
  return GINT_TO_POINTER(result);
}
