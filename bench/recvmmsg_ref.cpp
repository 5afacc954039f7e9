// The bare limits the receiver is measured against, run until a signal ends it:
//   recvmmsg_ref recv ADDRESS PORT        recvmmsg batches of 64 on one socket and
//                                         nothing else; on SIGTERM prints JSON:
//                                         datagrams received, kernel drops
//   recvmmsg_ref flood ADDRESS PORT RATE SECONDS SOURCE...
//                                         34-byte compact datagrams (gyroscope and
//                                         accelerometer) to ADDRESS:PORT, from one
//                                         socket per SOURCE address in turn, RATE
//                                         datagrams a second in all (0: as fast as
//                                         the link takes them) for SECONDS; prints
//                                         JSON: datagrams sent, per source
#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "logger/motion_record.h"
#include "common/clock.h"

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
  constexpr size_t kBatch = 64;
  std::array<std::array<uint8_t, 64>, kBatch> buffers{};
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  std::array<sockaddr_in, kBatch> from{};
  uint64_t datagrams = 0;
  while (!stop_requested) {
    for (size_t i = 0; i < kBatch; ++i) {
      iov[i] = {buffers[i].data(), buffers[i].size()};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = recvmmsg(fd, msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (n > 0) datagrams += static_cast<uint64_t>(n);
  }
  // What had arrived before the signal still counts.
  for (;;) {
    const int n = recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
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

int flood(const char *ip, int port, double rate, double seconds, int nsources, char **sources) {
  const sockaddr_in to = address(ip, port);
  std::vector<int> fds;
  for (int i = 0; i < nsources; ++i) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in local = address(sources[i], 0);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
      std::perror("recvmmsg_ref: bind source");
      return 1;
    }
    fds.push_back(fd);
  }
  std::vector<uint64_t> sent(fds.size(), 0);
  uint8_t datagram[2 * kMotionRecordSize];
  const int64_t start = now_ns();
  const int64_t end = start + static_cast<int64_t>(seconds * 1e9);
  uint64_t total = 0;
  for (int64_t now = start; now < end && !stop_requested; now = now_ns()) {
    if (rate > 0 && static_cast<double>(total) >= static_cast<double>(now - start) * rate / 1e9) {
      continue;  // ahead of the rate: spin (a sleep would be far coarser)
    }
    const size_t k = total % fds.size();
    // Each source's clock: 8 kHz, its own sample count.
    const int64_t us = static_cast<int64_t>(sent[k]) * 125;
    encode_gyro_record(static_cast<int32_t>(us / 1000000), static_cast<int32_t>(us % 1000000), 1,
                       2, 3, datagram);
    encode_accel_record(static_cast<int32_t>(us / 1000000), static_cast<int32_t>(us % 1000000),
                        0, 0, 4096, datagram + kMotionRecordSize);
    if (sendto(fds[k], datagram, sizeof datagram, 0, reinterpret_cast<const sockaddr *>(&to),
               sizeof to) == static_cast<ssize_t>(sizeof datagram)) {
      ++sent[k];
      ++total;
    } else if (errno != ENOBUFS && errno != EAGAIN) {
      std::perror("recvmmsg_ref: sendto");
      return 1;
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
