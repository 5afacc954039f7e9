#include "tools/recv/io/sockets.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <glib.h>

#include "tools/recv/io/steering.h"
#include "tools/recv/io/worker.h"

namespace {

constexpr int kReceiveBuffer = 8 << 20;

// Drops every datagram: set on the sockets of a group until all of them are
// bound, so that no datagram is queued while the kernel's choice of socket
// for a sender still changes with the group's size.
bool drop_all(int fd) {
  static sock_filter drop[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
  const sock_fprog program = {1, drop};
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

int bind_socket(const sockaddr_in &local, bool reuse_port, bool filtered) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (filtered && !drop_all(fd)) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  const int on = 1;
  if (reuse_port) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  // A deep receive queue rides out pauses (a slow disk, a busy machine).
  const int size = kReceiveBuffer;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  if (bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace

// A probe without SO_REUSEPORT takes the port first, so that a port in use is
// refused and no other program can join the group unseen; with port 0 it
// picks the port. A sender then stays on one socket of the group for the run:
// the steering program's, attached before any datagram is let in, or the
// kernel's hash where it cannot be attached.
bool open_sockets(const std::string &address, int port, size_t threads, std::vector<int> &fds,
                  std::string &listen_address, uint64_t &drops_at_start) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &local.sin_addr);
  const auto fail = [&] {
    g_printerr("brenmar-recv: cannot listen on %s: %s\n", address_text(local).c_str(),
               g_strerror(errno));
    for (int f : fds) close(f);
    fds.clear();
    return false;
  };
  fds.clear();
  drops_at_start = 0;
  const int probe = bind_socket(local, false, false);
  if (probe < 0) return fail();
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  getsockname(probe, reinterpret_cast<sockaddr *>(&bound), &length);
  listen_address = address_text(bound);
  if (threads == 1) {
    fds.push_back(probe);
    return true;
  }
  close(probe);
  for (size_t i = 0; i < threads; ++i) {
    const int fd = bind_socket(bound, true, true);
    if (fd < 0) return fail();
    fds.push_back(fd);
  }
  if (std::string why; !attach_steering(fds.front(), fds.size(), why)) {
    g_printerr("brenmar-recv: cannot steer the sources evenly over the %zu receive threads (%s); "
               "the kernel's hash shares them out\n",
               fds.size(), why.c_str());
  }
  for (int fd : fds) {
    const int unused = 0;
    if (setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused) != 0) return fail();
  }
  // What the filters turned away came before the receiver listened.
  drops_at_start = kernel_drops(fds);
  return true;
}

uint64_t kernel_drops(const std::vector<int> &fds) {
  uint64_t drops = 0;
  for (int fd : fds) {
    std::array<uint32_t, SK_MEMINFO_VARS> meminfo{};
    socklen_t length = sizeof meminfo;
    if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, meminfo.data(), &length) == 0 &&
        length >= sizeof(uint32_t) * (SK_MEMINFO_DROPS + 1)) {
      drops += meminfo[SK_MEMINFO_DROPS];
    }
  }
  return drops;
}
