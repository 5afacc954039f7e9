/*
 * Moves the calling thread into a new network namespace and raises its loopback interface, which
 * starts out down. A plain unshare is tried first, and only EPERM leads to the detour through a
 * user namespace. Failures come back as false with the reason in *why, which SetUp puts into the
 * skip message.
 */
#include "tests/unit/private_netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

bool write_file(const char *path, const std::string &text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel takes an id map in one write, so a short write counts as failure.
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

bool enter_user_and_net_namespace(std::string *why) {
  // Read before unshare, since afterwards the unmapped ids would show as the overflow id. Uid 1000
  // gives the map "0 1000 1".
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    *why = std::string("unshare(CLONE_NEWUSER | CLONE_NEWNET): ") + strerror(errno);
    return false;
  }
  // Be root inside, so that loopback can be brought up and raw sockets made.
  if (!write_file("/proc/self/setgroups", "deny") ||
      !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    *why = std::string("user namespace id maps: ") + strerror(errno);
    return false;
  }
  return true;
}

bool bring_up_loopback(std::string *why) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = std::string("socket: ") + strerror(errno);
    return false;
  }
  ifreq request{};
  snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
  bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (ok) {
    request.ifr_flags |= IFF_UP;
    ok = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  // The message is built before close, which may change errno.
  if (!ok) *why = std::string("bringing up lo: ") + strerror(errno);
  close(fd);
  return ok;
}

}  // namespace

bool enter_private_netns(std::string *why) {
  if (unshare(CLONE_NEWNET) != 0) {
    if (errno != EPERM || !enter_user_and_net_namespace(why)) {
      // The detour fills *why itself; this covers errors other than EPERM, and relies on *why
      // being empty on entry.
      if (why->empty()) *why = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
      return false;
    }
  }
  return bring_up_loopback(why);
}

void PrivateNetnsEnvironment::SetUp() {
  // Static, so a repeated SetUp reuses the first outcome, success or failure.
  static bool entered = false;
  static std::string why;
  if (!entered && why.empty()) entered = enter_private_netns(&why);
  if (!entered) GTEST_SKIP() << "no private network namespace: " << why;
}
