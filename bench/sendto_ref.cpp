// The bare limits the sender is measured against, run until a signal ends it:
//   sendto_ref send ADDRESS PORT SIZE   sendto SIZE-byte datagrams from local
//                                       UDP port PORT to ADDRESS:PORT, back to back
//   sendto_ref paced ADDRESS PORT SIZE RATE
//                                       the same, paced as the daemon's sender is:
//                                       usleep(250), then one sendto for each
//                                       datagram due at RATE a second
//   sendto_ref pause USEC               usleep(USEC) in a loop, nothing else; on
//                                       SIGTERM prints how long the pauses really
//                                       took (JSON: count, max_us, histogram of
//                                       [microseconds, pauses] pairs)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <ctime>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "records/motion_record.h"
#include "common/clock.h"

namespace {

volatile sig_atomic_t stop_requested = 0;

void on_term(int) { stop_requested = 1; }

int64_t now_ns() { return clock_ns(CLOCK_MONOTONIC); }

// Pause lengths in whole microseconds; longer ones land in the last bucket.
constexpr size_t kBuckets = 100000;
uint32_t pause_histogram[kBuckets];

int pause_loop(useconds_t usec) {
  struct sigaction action {};
  action.sa_handler = on_term;
  sigaction(SIGTERM, &action, nullptr);
  fputs("sendto_ref: pausing\n", stderr);
  uint64_t count = 0;
  int64_t longest = 0;
  while (!stop_requested) {
    const int64_t before = now_ns();
    usleep(usec);
    const int64_t took = now_ns() - before;
    if (stop_requested) break;  // cut short by the signal
    const auto us = static_cast<size_t>(took / 1000);
    ++pause_histogram[us < kBuckets ? us : kBuckets - 1];
    if (took > longest) longest = took;
    ++count;
  }
  printf("{\"count\":%llu,\"max_us\":%.1f,\"histogram\":[",
         static_cast<unsigned long long>(count), static_cast<double>(longest) / 1000.0);
  const char *separator = "";
  for (size_t us = 0; us < kBuckets; ++us) {
    if (pause_histogram[us] == 0) continue;
    printf("%s[%zu,%u]", separator, us, pause_histogram[us]);
    separator = ",";
  }
  puts("]}");
  return 0;
}

int usage() {
  fputs("usage: sendto_ref send ADDRESS PORT SIZE | sendto_ref paced ADDRESS PORT SIZE RATE |"
        " sendto_ref pause USEC\n", stderr);
  return 2;
}

constexpr useconds_t kDaemonPauseUs = 250;

// rate 0: back to back.
int send_loop(const char *address, int port, size_t size, double rate) {
  uint8_t payload[64] = {};
  if (size == 0 || size > sizeof payload) return usage();
  // Well-formed motion records, made once, so that a receiver counts what it gets.
  encode_gyro_record(1, 0, 131, -131, 0, payload);
  encode_accel_record(1, 0, 0, 0, 4096, payload + kMotionRecordSize);

  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_aton(address, &destination.sin_addr) == 0) return usage();
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  local.sin_addr.s_addr = htonl(INADDR_ANY);

  const int sock = socket(AF_INET, SOCK_DGRAM, 0);
  if (sock < 0 || bind(sock, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
    perror("sendto_ref");
    return 1;
  }
  fputs("sendto_ref: sending\n", stderr);
  if (rate <= 0) {
    for (;;) {
      sendto(sock, payload, size, 0, reinterpret_cast<const sockaddr *>(&destination),
             sizeof destination);
    }
  }
  const int64_t start = now_ns();
  uint64_t sent = 0;
  for (;;) {
    usleep(kDaemonPauseUs);
    const auto due = static_cast<uint64_t>(static_cast<double>(now_ns() - start) * rate / 1e9);
    for (; sent < due; ++sent) {
      sendto(sock, payload, size, 0, reinterpret_cast<const sockaddr *>(&destination),
             sizeof destination);
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 5 && strcmp(argv[1], "send") == 0) {
    return send_loop(argv[2], atoi(argv[3]), strtoul(argv[4], nullptr, 10), 0);
  }
  if (argc == 6 && strcmp(argv[1], "paced") == 0) {
    return send_loop(argv[2], atoi(argv[3]), strtoul(argv[4], nullptr, 10), atof(argv[5]));
  }
  if (argc == 3 && strcmp(argv[1], "pause") == 0) {
    return pause_loop(static_cast<useconds_t>(strtoul(argv[2], nullptr, 10)));
  }
  return usage();
}
