// Test helpers around a running sender: a raw-socket watcher for its
// datagrams and polling with generous bounds (they only guard against hangs).
#pragma once

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logger/sender.h"
#include "tests/unit/log_capture.h"

using Bytes = std::vector<uint8_t>;

constexpr std::chrono::milliseconds kHangBound{10000};
constexpr std::chrono::milliseconds kQuietWindow{200};

// Sees every UDP datagram delivered in this namespace from port 5000 to
// port 5000 of one address.
class MotionWatcher {
 public:
  explicit MotionWatcher(const char *address = "127.0.0.2") {
    inet_aton(address, &address_);
    // A raw socket receives copies of datagrams, so it leaves the port free for the sender. It
    // needs CAP_NET_RAW; without it fd_ is -1 and ok() returns false.
    fd_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
  }
  ~MotionWatcher() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  std::optional<Bytes> next(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      // Once the deadline has passed the timeout is 0, which still picks up a queued datagram; a
      // negative timeout would make poll wait forever.
      if (poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0) <= 0) {
        return std::nullopt;
      }
      uint8_t packet[2048];
      const ssize_t n = recv(fd_, packet, sizeof packet, 0);
      // The cast keeps the comparison signed, so a failed recv (-1) also lands here instead of
      // turning into a huge size.
      if (n < static_cast<ssize_t>(sizeof(iphdr))) continue;
      const auto *ip = reinterpret_cast<const iphdr *>(packet);
      // ihl counts 32-bit words: 5 means a 20-byte header, more means IP options that have to be
      // skipped.
      const size_t ip_len = ip->ihl * 4u;
      if (static_cast<size_t>(n) < ip_len + sizeof(udphdr)) continue;
      const auto *udp = reinterpret_cast<const udphdr *>(packet + ip_len);
      if (ip->daddr != address_.s_addr || ntohs(udp->source) != kMotionPort ||
          ntohs(udp->dest) != kMotionPort) {
        continue;
      }
      // Only the UDP payload is returned; an empty payload gives an empty vector, not nullopt.
      return Bytes(packet + ip_len + sizeof(udphdr), packet + n);
    }
  }

  // kHangBound applies to each datagram anew. The result is shorter than count if one fails to
  // arrive, so check its size.
  std::vector<Bytes> take(size_t count) {
    std::vector<Bytes> out;
    while (out.size() < count) {
      auto datagram = next(kHangBound);
      if (!datagram) break;
      out.push_back(*datagram);
    }
    return out;
  }

  // Whatever still arrives within a short window (after the sender ended).
  std::vector<Bytes> rest() {
    std::vector<Bytes> out;
    // The window restarts after each datagram, so this ends after 200 ms of silence.
    while (auto datagram = next(kQuietWindow)) {
      out.push_back(*datagram);
    }
    return out;
  }

 private:
  int fd_ = -1;
  in_addr address_{};
};

inline bool has_line(const LogCapture &log, int priority, const std::string &text) {
  for (const auto &line : log.lines()) {
    if (line.priority == priority && line.text == text) return true;
  }
  return false;
}

template <typename Predicate>
bool wait_until(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + kHangBound;
  // The predicate runs before the deadline check, so a condition that already holds succeeds
  // without sleeping.
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

