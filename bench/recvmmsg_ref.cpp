// The bare limits the receiver is measured against, run until a signal ends it:
//   recvmmsg_ref recv ADDRESS PORT        recvmmsg batches of 64 on one socket and
//                                         nothing else; on SIGTERM prints JSON:
//                                         datagrams received, kernel drops
//   recvmmsg_ref flood ADDRESS PORT RATE SECONDS SOURCE...
//                                         34-byte compact datagrams (gyroscope and
//                                         accelerometer) to ADDRESS:PORT, from one
//                                         socket per SOURCE address in turn, RATE
//                                         datagrams a second in all (0: as fast as
//                                         the link takes them) for SECONDS, in
//                                         sendmmsg bursts with sleeps to absolute
//                                         deadlines between them (never a busy
//                                         wait); prints JSON: datagrams sent
#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "bench/bare_receive.h"
#include "common/clock.h"
#include "records/motion_record.h"

namespace {

volatile sig_atomic_t stop_requested = 0;
void on_term(int) { stop_requested = 1; }

int64_t now_ns() { return clock_ns(CLOCK_MONOTONIC); }

sockaddr_in address(const char *ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, ip, &a.sin_addr) != 1) {
    std::fprintf(stderr, "recvmmsg_ref: bad address %s\n", ip);
    std::exit(2);
  }
  return a;
}

int receive(const char *ip, int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int size = 8 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  const sockaddr_in local = address(ip, port);
  if (bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
    std::perror("recvmmsg_ref: bind");
    return 1;
  }
  std::fprintf(stderr, "recvmmsg_ref: listening\n");
  BareReceiveBatch batch;
  uint64_t datagrams = 0;
  while (!stop_requested) {
    const int n = batch.receive(fd, MSG_WAITFORONE);
    if (n > 0) datagrams += static_cast<uint64_t>(n);
  }
  // What had arrived before the signal still counts.
  for (;;) {
    const int n = batch.receive(fd, MSG_DONTWAIT);
    if (n <= 0) break;
    datagrams += static_cast<uint64_t>(n);
  }
  std::array<uint32_t, SK_MEMINFO_VARS> meminfo{};
  socklen_t length = sizeof meminfo;
  getsockopt(fd, SOL_SOCKET, SO_MEMINFO, meminfo.data(), &length);
  std::printf("{\"datagrams\":%llu,\"kernel_drops\":%u}\n",
              static_cast<unsigned long long>(datagrams), meminfo[SK_MEMINFO_DROPS]);
  return 0;
}

// A burst every kBurstPeriodNs at most, so that a rate needs no busy wait:
// between bursts the generator sleeps to the next absolute deadline.
constexpr int64_t kBurstPeriodNs = 250000;
constexpr size_t kBatch = 64;      // datagrams a sendmmsg
constexpr uint64_t kMostDue = 4096;  // a late wake-up catches up at most this much

struct Source {
  int fd;
  uint64_t sent;  // this source's clock: 8 kHz, one tick a datagram
  std::array<std::array<uint8_t, 2 * kMotionRecordSize>, kBatch> datagrams;
  std::array<iovec, kBatch> iov;
  std::array<mmsghdr, kBatch> msgs;
};

// Sends up to n of the source's next datagrams in one sendmmsg; how many went.
// -1 on an error other than a full queue.
int send_burst(Source *s, const sockaddr_in &to, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const int64_t us = static_cast<int64_t>(s->sent + i) * 125;
    uint8_t *d = s->datagrams[i].data();
    encode_gyro_record(static_cast<int32_t>(us / 1000000), static_cast<int32_t>(us % 1000000), 1,
                       2, 3, d);
    encode_accel_record(static_cast<int32_t>(us / 1000000), static_cast<int32_t>(us % 1000000),
                        0, 0, 4096, d + kMotionRecordSize);
    s->iov[i] = {d, s->datagrams[i].size()};
    s->msgs[i].msg_hdr = {};
    s->msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in *>(&to);
    s->msgs[i].msg_hdr.msg_namelen = sizeof to;
    s->msgs[i].msg_hdr.msg_iov = &s->iov[i];
    s->msgs[i].msg_hdr.msg_iovlen = 1;
  }
  const int sent = sendmmsg(s->fd, s->msgs.data(), static_cast<unsigned>(n), 0);
  if (sent < 0) return errno == ENOBUFS || errno == EAGAIN ? 0 : -1;
  s->sent += static_cast<uint64_t>(sent);
  return sent;
}

int flood(const char *ip, int port, double rate, double seconds, int nsources, char **sources) {
  const sockaddr_in to = address(ip, port);
  std::vector<Source> fds(static_cast<size_t>(nsources));
  for (int i = 0; i < nsources; ++i) {
    fds[i].fd = socket(AF_INET, SOCK_DGRAM, 0);
    fds[i].sent = 0;
    const sockaddr_in local = address(sources[i], 0);
    if (bind(fds[i].fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
      std::perror("recvmmsg_ref: bind source");
      return 1;
    }
  }
  // The period: a burst of about kBatch at the rate, never longer than kBurstPeriodNs.
  int64_t period = kBurstPeriodNs;
  if (rate > 0) {
    period = std::min<int64_t>(period, static_cast<int64_t>(kBatch * 1e9 / rate));
    period = std::max<int64_t>(period, 20000);
  }
  const int64_t start = now_ns();
  const int64_t end = start + static_cast<int64_t>(seconds * 1e9);
  uint64_t total = 0;
  size_t next = 0;  // the source whose turn it is
  int64_t deadline = start;
  while (!stop_requested) {
    const int64_t now = now_ns();
    if (now >= end) break;
    // Due: what the rate asks for by now (flat out: a burst a source).
    uint64_t due = kBatch * fds.size();
    if (rate > 0) {
      const auto wanted = static_cast<uint64_t>(static_cast<double>(now - start) * rate / 1e9);
      due = wanted > total ? std::min(wanted - total, kMostDue) : 0;
    }
    // Round robin over the sources, a burst each.
    bool full = false;
    while (due > 0) {
      const size_t n = std::min(due, uint64_t{kBatch});
      const int sent = send_burst(&fds[next], to, n);
      if (sent < 0) {
        std::perror("recvmmsg_ref: sendmmsg");
        return 1;
      }
      next = (next + 1) % fds.size();
      total += static_cast<uint64_t>(sent);
      due -= n;
      if (sent < static_cast<int>(n)) {
        full = true;  // the queue is full: on at the next deadline
        break;
      }
    }
    // Flat out, each pass is sendmmsg's own work; only a full queue waits.
    if (rate <= 0 && !full) continue;
    deadline += period;
    if (deadline < now) deadline = now + period;  // fell behind: do not burst to catch up twice
    const timespec at{static_cast<time_t>(deadline / 1000000000),
                      static_cast<long>(deadline % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR &&
           !stop_requested) {
    }
  }
  const double elapsed = static_cast<double>(now_ns() - start) / 1e9;
  std::printf("{\"sent\":%llu,\"seconds\":%.3f,\"sources\":%zu}\n",
              static_cast<unsigned long long>(total), elapsed, fds.size());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  // No SA_RESTART: the signal ends a blocking recvmmsg.
  struct sigaction action {};
  action.sa_handler = on_term;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  if (argc == 4 && std::strcmp(argv[1], "recv") == 0) return receive(argv[2], std::atoi(argv[3]));
  if (argc >= 7 && std::strcmp(argv[1], "flood") == 0) {
    return flood(argv[2], std::atoi(argv[3]), std::atof(argv[4]), std::atof(argv[5]), argc - 6,
                 argv + 6);
  }
  std::fprintf(stderr,
               "usage: recvmmsg_ref recv ADDRESS PORT\n"
               "       recvmmsg_ref flood ADDRESS PORT RATE SECONDS SOURCE...\n");
  return 2;
}
