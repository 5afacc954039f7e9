#include "logger/sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "app/log.h"
#include "app/log_escape.h"
#include "logger/logging.h"
#include "records/motion_record.h"
#include "logger/recorder.h"
#include "logger/target_address.h"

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
// MotionSample is packed and so has alignment 1, which keeps the union at 1025 bytes; with 4-byte
// alignment it would be padded to 1028.
static_assert(sizeof(SampleArea) == kAreaSize);

// A pass reads the samples of up to kBurst datagrams and sends them with one
// sendmmsg: one system call for what would otherwise be as many sendto calls.
constexpr size_t kBurst = 16;
constexpr size_t kMostDatagram = kLargestDatagram;
static_assert(kBurst * kMostDatagram <= kAreaSize);

// Static so that the loop never allocates; used by the one sender only. Datagram
// i of a pass lives at i * kMostDatagram.
SampleArea sample_areas[kSensorCount];
uint8_t datagram_area[kAreaSize];
iovec burst_iov[kBurst];
mmsghdr burst_msgs[kBurst];

// The state's fields of one sensor, read afresh on every pass.
struct SensorSlot {
  const std::atomic<int> &enabled;
  DcHandle *handle;
  std::atomic<uint32_t> &records;
};

SensorSlot slot_of(LoggerState *state, Sensor sensor) {
  switch (sensor) {
    case Sensor::gyro:
      return {state->gyro_enabled, state->gyro_handle, state->counters.gyro_records};
    case Sensor::accel:
      return {state->accel_enabled, state->accel_handle, state->counters.accel_records};
  }
  __builtin_unreachable();
}

// Reads one sample of an enabled, subscribed sensor into its area.
bool read_sample(const SensorSlot &slot, SampleArea *area) {
  if (slot.enabled.load() == 0 || slot.handle == nullptr) return false;
  return dc_read_sample(slot.handle, &area->sample) > 0;
}

// Whole seconds and tenths, for the send-failure lines.
long long whole_seconds(gint64 us) { return static_cast<long long>(us / G_USEC_PER_SEC); }
// Cut off, not rounded: 2350000 us gives 2 whole seconds and 23 % 10 = 3 tenths, logged as 2.3.
long long tenths(gint64 us) { return static_cast<long long>(us / (G_USEC_PER_SEC / 10) % 10); }

void report_failed_send(SendFailureReport *report, int error) {
  switch (report->failed(g_get_monotonic_time())) {
    case SendFailureReport::Line::first:
      log_syslog(LOG_WARNING, "%s. Wait a while and try again\n", strerror(error));
      break;
    case SendFailureReport::Line::repeat:
      log_syslog(LOG_WARNING,
                 "%s. Wait a while and try again (%u failures in the last %lld.%lld s)\n",
                 strerror(error), report->count(), whole_seconds(report->span_us()),
                 tenths(report->span_us()));
      break;
    default:
      break;
  }
}

void report_sent(SendFailureReport *report) {
  // Spares the clock read on the normal path, where no failure is open.
  if (!report->failing()) return;
  if (report->sent(g_get_monotonic_time()) == SendFailureReport::Line::recovered) {
    log_syslog(LOG_INFO, "%s: sending works again after %u failures in %lld.%lld s",
               "wait_for_input_and_send", report->count(), whole_seconds(report->span_us()),
               tenths(report->span_us()));
  }
}

// Writes the sample as one record of the run's format at the datagram's end;
// the datagram's new length. sequence counts the sensor's samples of the run.
size_t append_record(RecordFormat format, Sensor sensor, uint32_t sequence,
                     const MotionSample &s, uint8_t *datagram, size_t length) {
  return length +
         encode_sample_record(format, sensor, sequence, s.sec, s.usec, s.x, s.y, s.z,
                              datagram + length);
}

sockaddr_in motion_address(in_addr_t address) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(kMotionPort);
  out.sin_addr.s_addr = address;
  return out;
}

}  // namespace

// Opens a run of failures or adds to it. With failures every 0.1 s from 0 s, the one at 0 s gives
// first, those up to 0.9 s give none, and the one at 1.0 s gives repeat with a count of 10 over
// 1.0 s.
SendFailureReport::Line SendFailureReport::failed(gint64 now_us) {
  if (!failing_) {
    failing_ = true;
    total_ = 1;
    // The first failure gets its own line, so it counts in total_ but not among the unreported
    // ones.
    unreported_ = 0;
    first_us_ = last_line_us_ = now_us;
    count_ = 1;
    span_us_ = 0;
    return Line::first;
  }
  ++total_;
  ++unreported_;
  if (now_us - last_line_us_ < kIntervalUs) return Line::none;
  count_ = unreported_;
  span_us_ = now_us - last_line_us_;
  // Restarts the window at this line, so the next repeat counts only later failures.
  unreported_ = 0;
  last_line_us_ = now_us;
  return Line::repeat;
}

SendFailureReport::Line SendFailureReport::sent(gint64 now_us) {
  if (!failing_) return Line::none;
  failing_ = false;
  // Covers the whole run, including failures already logged: three failures from 0 s and a success
  // at 0.3 s give 3 over 0.3 s.
  count_ = total_;
  span_us_ = now_us - first_us_;
  return Line::recovered;
}

namespace {

// The passes of a run: read each enabled sensor, hand what was read to the
// recording, if any, and send it to the target, if any. A pass goes on reading
// while a sensor delivers, one datagram per gyroscope and accelerometer pair as
// consecutive passes would make them, and sends them together. After a failed
// send, sends are held back for a while; reading and recording go on, so the
// driver's queue does not overflow while the link is down.
int read_and_send(LoggerState *state, int sock, const sockaddr_in *destination) {
  static constexpr const char *fn = "wait_for_input_and_send";
  int result = 0;
  SendFailureReport report;
  // Held for the whole run; sequence numbers count this run's samples from 0.
  const RecordFormat format = state->run_record_format;
  Recorder *recorder = state->recorder;
  uint32_t sequences[kSensorCount] = {};
  gint64 sends_held_until = 0;
  RunCounters &counters = state->counters;
  for (size_t i = 0; i < kBurst; ++i) {
    burst_iov[i] = {datagram_area + i * kMostDatagram, 0};
    burst_msgs[i] = {};
    burst_msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in *>(destination);
    burst_msgs[i].msg_hdr.msg_namelen = sizeof *destination;
    burst_msgs[i].msg_hdr.msg_iov = &burst_iov[i];
    burst_msgs[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    if (state->stop_requested.load()) {
      log_syslog(LOG_INFO, "%s: stop logging", fn);
      break;
    }
    size_t count = 0;
    while (count < kBurst) {
      auto *datagram = static_cast<uint8_t *>(burst_iov[count].iov_base);
      size_t length = 0;
      for (const SensorRow &row : kSensors) {
        const size_t k = sensor_index(row.sensor);
        const SensorSlot slot = slot_of(state, row.sensor);
        if (!read_sample(slot, &sample_areas[k])) continue;
        const MotionSample &sample = sample_areas[k].sample;
        if (recorder != nullptr) recorder_push(recorder, row.sensor, sequences[k], sample);
        length = append_record(format, row.sensor, sequences[k]++, sample, datagram, length);
        sender_count(slot.records);
      }
      if (length == 0) break;
      burst_iov[count++].iov_len = length;
    }
    if (count == 0) {
      sender_count(counters.idle_passes);
      usleep(kIdlePauseUs);
      continue;
    }
    if (sock < 0) continue;
    if (sends_held_until != 0) {
      if (g_get_monotonic_time() < sends_held_until) continue;
      sends_held_until = 0;
    }
    // In order, as one sendto each would go: a short count leaves the rest to the
    // next call, which fails with the errno of the datagram that did not go.
    // Never blocking: a full queue (a link without carrier, an unresolved
    // neighbour) fails at once, so this thread goes on reading the sensors
    // for the recording while the sends are held.
    for (size_t sent = 0; sent < count;) {
      const int n =
          sendmmsg(sock, burst_msgs + sent, static_cast<unsigned>(count - sent), MSG_DONTWAIT);
      if (n < 0) {
        const int error = errno;
        result = -1;
        sender_count_failure(counters, error);
        report_failed_send(&report, error);
        sends_held_until = g_get_monotonic_time() + kSendFailurePauseUs;
        break;  // the rest of the pass is dropped, as its samples were
      }
      sent += static_cast<size_t>(n);
      result = static_cast<int>(burst_msgs[sent - 1].msg_len);
      sender_count_by(counters.datagrams_sent, static_cast<uint32_t>(n));
      report_sent(&report);
    }
  }
  return result;
}

}  // namespace

int wait_for_input_and_send(LoggerState *state) {
  static constexpr const char *fn = "wait_for_input_and_send";
  const char *target = state->sender_target_ip;
  if (target == nullptr && state->recorder != nullptr) {
    log_syslog(LOG_INFO, "%s: recording only, nothing is sent", fn);
    sender_setup_report(&state->sender_setup, SenderSetupResult::ready, 0);
    puts("Start recording");
    fflush(stdout);
    read_and_send(state, -1, nullptr);
    log_syslog(LOG_INFO, "%s: exit logging", fn);
    return 0;
  }

  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  if (sock < 0) {
    sender_setup_report(&state->sender_setup, SenderSetupResult::no_socket, errno);
    log_syslog(LOG_WARNING, "cannot open socket");
    log_syslog(LOG_INFO, "%s: exit logging", fn);
    return 0;
  }

  sockaddr_in destination = motion_address(0);
  const sockaddr_in local = motion_address(htonl(INADDR_ANY));

  {
    g_autofree char *shown = target != nullptr ? log_escape(target) : g_strdup(kNoTarget);
    log_syslog(LOG_INFO, "%s: start logging via UDP to %s", fn, shown);
    if (!parse_target_address(target, &destination.sin_addr)) {
      sender_setup_report(&state->sender_setup, SenderSetupResult::bad_target, 0);
      log_syslog(LOG_WARNING, "%s: failed to convert ip to correct format", fn);
      close(sock);
      return -1;
    }
    log_syslog(LOG_INFO, "%s: converted ip successful %s", fn, shown);
  }

  int result = 0;
  if (bind(sock, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
    sender_setup_report(&state->sender_setup, SenderSetupResult::bind_failed, errno);
    log_syslog(LOG_WARNING, "%s: bind failed", fn);
  } else {
    sender_setup_report(&state->sender_setup, SenderSetupResult::ready, 0);
    puts("Start sending");
    fflush(stdout);
    result = read_and_send(state, sock, &destination);
  }
  close(sock);
  log_syslog(LOG_INFO, "%s: exit logging", fn);
  return result;
}

void *write_data_thread(void *arg) {
  auto *state = static_cast<LoggerState *>(arg);
  log_syslog(LOG_INFO, "%s started\n", "write_data_thread");
  // Held for the whole run, so a thread that locks this mutex waits until the sender is done. A
  // stop therefore has to set the atomic stop_requested without taking the lock first.
  g_mutex_lock(&state->mutex);
  const int result = wait_for_input_and_send(state);
  // Cleared before the unlock, so the next holder of the mutex does not find this run's stop
  // request.
  state->stop_requested.store(0);
  g_mutex_unlock(&state->mutex);
  log_syslog(LOG_INFO, "%s leaving\n", "write_data_thread");
  return GINT_TO_POINTER(result);
}
