// The receive group's steering on real sockets, in a network namespace of the
// test's own: fleets of sources, each on exactly one socket, shared out evenly.
#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/recv/io/sockets.h"
#include "tools/recv/io/steering.h"
#include "tests/unit/private_netns.h"

namespace {

// Registered while globals are initialised, so it is in place before the tests run. GoogleTest
// takes ownership of the environment, so nothing here deletes it.
const auto *const netns_environment =
    ::testing::AddGlobalTestEnvironment(new PrivateNetnsEnvironment);

// A group size that does not divide this number would break the exact per-socket counts the fleet
// test expects.
constexpr size_t kSources = 24;  // shared out exactly by 2, 3, 4 and 8 sockets
constexpr int kDatagramsEach = 4;

// Describes a fleet by rule: source i sends from address(i) and port(i). Plain function pointers
// take the captureless lambdas below and let the table be constexpr.
struct Fleet {
  const char *name;
  uint32_t (*address)(size_t i);  // host order
  uint16_t (*port)(size_t i);
  bool ip_options;  // a longer IP header: the source port lies further in
};

constexpr uint32_t loopback(uint32_t b2, uint32_t b3, uint32_t b4) {
  return 127u << 24 | b2 << 16 | b3 << 8 | b4;
}

// Starts off the multiples of any group size, so that no case passes by alignment.
constexpr std::array kFleets = {
    Fleet{"consecutive ports on one address", [](size_t) { return loopback(0, 0, 2); },
          [](size_t i) { return static_cast<uint16_t>(40001 + i); }, false},
    Fleet{"consecutive addresses, one port",
          [](size_t i) { return loopback(0, 0, static_cast<uint32_t>(7 + i)); },
          [](size_t) { return uint16_t{5000}; }, false},
    Fleet{"the same host on consecutive /24s",
          [](size_t i) { return loopback(0, static_cast<uint32_t>(1 + i), 5); },
          [](size_t) { return uint16_t{5000}; }, false},
    Fleet{"the same host on consecutive /16s",
          [](size_t i) { return loopback(static_cast<uint32_t>(3 + i), 9, 5); },
          [](size_t) { return uint16_t{5000}; }, false},
    Fleet{"consecutive ports, IP options in the header", [](size_t) { return loopback(0, 0, 2); },
          [](size_t i) { return static_cast<uint16_t>(41003 + i); }, true},
};

// Closes its descriptor when it goes out of scope, also when an ASSERT leaves the test early. A
// copy would close the same number twice, so vectors of these are created at full size and filled
// in place.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

sockaddr_in address_of(uint32_t host_order, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(host_order);
  a.sin_port = htons(port);
  return a;
}

// Returns a UDP socket bound to the address and port of source i, or -1. The bind comes before any
// sending, since otherwise the kernel would pick the port and the fleet would lose its pattern.
int open_source(const Fleet &fleet, size_t i) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in local = address_of(fleet.address(i), fleet.port(i));
  if (bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
    close(fd);
    return -1;
  }
  if (fleet.ip_options) {
    // Four option bytes lengthen the IP header from 20 to 24 bytes, so the UDP source port starts
    // at byte 24 instead of 20. A program that assumed a fixed header length would read the wrong
    // field.
    const std::array<uint8_t, 4> nops = {IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_END};
    if (setsockopt(fd, IPPROTO_IP, IP_OPTIONS, nops.data(), nops.size()) != 0) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

struct Arrivals {
  std::map<std::string, std::set<size_t>> sockets_of;  // source -> the sockets it reached
  std::vector<size_t> datagrams;                        // per socket
  size_t with_ip_options = 0;
  size_t total = 0;
};

// Reads every socket of the group until `expected` datagrams came, or a
// second passes without one.
Arrivals receive_all(const std::vector<int> &fds, size_t expected) {
  Arrivals a;
  a.datagrams.assign(fds.size(), 0);
  std::vector<pollfd> polls;
  // Kept in the order of fds, so that one index s names the same socket in polls, fds and
  // datagrams.
  for (int fd : fds) polls.push_back({fd, POLLIN, 0});
  while (a.total < expected && poll(polls.data(), polls.size(), 1000) > 0) {
    for (size_t s = 0; s < fds.size(); ++s) {
      if ((polls[s].revents & POLLIN) == 0) continue;
      std::array<uint8_t, 64> payload{};
      std::array<char, 256> control{};
      sockaddr_in from{};
      iovec iov{payload.data(), payload.size()};
      msghdr h{};
      h.msg_name = &from;
      h.msg_namelen = sizeof from;
      h.msg_iov = &iov;
      h.msg_iovlen = 1;
      h.msg_control = control.data();
      h.msg_controllen = control.size();
      // Drains the socket without blocking, then goes back to poll. One wake-up may stand for many
      // datagrams, as all of them are sent before reading starts.
      while (recvmsg(fds[s], &h, MSG_DONTWAIT) >= 0) {
        for (cmsghdr *c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
          if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVOPTS &&
              c->cmsg_len > CMSG_LEN(0)) {
            ++a.with_ip_options;
          }
        }
        char host[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
        a.sockets_of[std::string(host) + ":" + std::to_string(ntohs(from.sin_port))].insert(s);
        ++a.datagrams[s];
        ++a.total;
        // recvmsg overwrites both lengths with what it stored, so they are reset to the full
        // buffer sizes. Otherwise a datagram without control data would leave no room for the
        // options of the next one.
        h.msg_namelen = sizeof from;
        h.msg_controllen = control.size();
      }
    }
  }
  return a;
}

// What this system lacks of the group's socket filters, or "": an emulator
// (qemu-user) may know neither SO_ATTACH_REUSEPORT_CBPF nor SO_DETACH_FILTER.
std::string group_filters_missing() {
  Fd probe;
  probe.fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int on = 1;
  // Must be set before the bind, which is when a socket joins a reuseport group.
  setsockopt(probe.fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  const sockaddr_in any = address_of(loopback(0, 0, 1), 0);
  if (bind(probe.fd, reinterpret_cast<const sockaddr *>(&any), sizeof any) != 0) {
    return std::string("bind: ") + strerror(errno);
  }
  if (std::string why; !attach_steering(probe.fd, 2, why)) {
    return "SO_ATTACH_REUSEPORT_CBPF: " + why;
  }
  const int unused = 0;
  // Only ENOPROTOOPT counts as missing support. Another error, such as ENOENT when no filter is
  // attached, still shows that the option is known.
  if (setsockopt(probe.fd, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused) != 0 &&
      errno == ENOPROTOOPT) {
    return std::string("SO_DETACH_FILTER: ") + strerror(errno);
  }
  return "";
}

// Sends each fleet through groups of 2, 3, 4 and 8 sockets and checks two things: a source stays
// on one socket, and every socket gets the same number of sources. With 8 sockets that is 3
// sources and 12 datagrams each.
TEST(RecvSteering, FleetsShareTheSocketsOutExactlyAndEachSourceKeepsOne) {
  if (const std::string missing = group_filters_missing(); !missing.empty()) {
    GTEST_SKIP() << "the receive group's filters are refused here: " << missing;
  }
  for (const size_t sockets : {2, 3, 4, 8}) {
    for (const Fleet &fleet : kFleets) {
      SCOPED_TRACE(std::string(fleet.name) + ", " + std::to_string(sockets) + " sockets");
      std::vector<int> fds;
      std::string listen;
      uint64_t drops = 0;
      ASSERT_TRUE(open_sockets("127.0.0.1", 0, sockets, fds, listen, drops));
      // The descriptors are handed to owners before the next assertion, so that a failure there
      // still closes them.
      std::vector<Fd> owned(fds.size());
      for (size_t s = 0; s < fds.size(); ++s) owned[s].fd = fds[s];
      ASSERT_EQ(fds.size(), sockets);
      const int on = 1;
      for (int fd : fds) ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_RECVOPTS, &on, sizeof on), 0);
      // The sockets were opened with port 0, so the port really in use is read from the text after
      // the last colon of listen.
      const auto port = static_cast<uint16_t>(std::stoi(listen.substr(listen.rfind(':') + 1)));
      const sockaddr_in to = address_of(loopback(0, 0, 1), port);

      std::vector<Fd> sources(kSources);
      for (size_t i = 0; i < kSources; ++i) {
        sources[i].fd = open_source(fleet, i);
        ASSERT_GE(sources[i].fd, 0) << "source " << i << ": " << strerror(errno);
      }
      // In turns, so that every source's datagrams are spread over the run.
      for (int n = 0; n < kDatagramsEach; ++n) {
        for (const Fd &source : sources) {
          const uint8_t byte = static_cast<uint8_t>(n);
          ASSERT_EQ(sendto(source.fd, &byte, 1, 0, reinterpret_cast<const sockaddr *>(&to),
                           sizeof to),
                    1);
        }
      }
      const Arrivals a = receive_all(fds, kSources * kDatagramsEach);
      // Checked before the shares, so that a lost datagram is reported as such and not as an
      // uneven split.
      ASSERT_EQ(a.total, kSources * kDatagramsEach);
      // Shows that the options really arrived on every datagram of that fleet and on none of the
      // others; without this the longer-header case could pass without being exercised.
      EXPECT_EQ(a.with_ip_options, fleet.ip_options ? a.total : 0);
      ASSERT_EQ(a.sockets_of.size(), kSources);
      std::vector<size_t> sources_on(sockets, 0);
      for (const auto &[source, on_sockets] : a.sockets_of) {
        EXPECT_EQ(on_sockets.size(), 1u) << source << " reached more than one socket";
        // The set holds at least one socket, because a source's entry is created by the insert
        // that records its first arrival.
        ++sources_on[*on_sockets.begin()];
      }
      for (size_t s = 0; s < sockets; ++s) {
        EXPECT_EQ(sources_on[s], kSources / sockets) << "socket " << s;
        EXPECT_EQ(a.datagrams[s], kSources / sockets * kDatagramsEach) << "socket " << s;
      }
    }
  }
}

// Refuses SO_ATTACH_REUSEPORT_CBPF (as an old kernel or a sandbox would) and
// lets every other call through.
bool refuse_steering() {
  // The jump numbers count instructions to skip. A call other than setsockopt skips 3 and lands on
  // ALLOW; a setsockopt with another option skips 1 and lands there too. Only the steering option
  // falls through to EPERM.
  static sock_filter rules[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_setsockopt, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),  // optname, low word
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SO_ATTACH_REUSEPORT_CBPF, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program = {sizeof rules / sizeof rules[0], rules};
  // An unprivileged process may install a filter only after giving up new privileges. Neither step
  // can be undone, so this is called in a forked child and not in the test process.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The child opens the group with steering refused and reports through its exit code: 0 for four
// open sockets, 1 for a failure, 2 when the filter could not be installed. Its stderr comes back
// through the pipe.
TEST(RecvSteering, WithoutTheProgramTheGroupStillOpensAndSaysSoOnce) {
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(err[0]);
    if (!refuse_steering()) _exit(2);
    dup2(err[1], STDERR_FILENO);
    std::vector<int> fds;
    std::string listen;
    uint64_t drops = 0;
    const bool opened = open_sockets("127.0.0.1", 0, 4, fds, listen, drops) && fds.size() == 4;
    // _exit skips the exit handlers and stdio buffers inherited from the test process, which would
    // otherwise run or be flushed a second time.
    _exit(opened ? 0 : 1);
  }
  // The parent's copy of the write end must be closed, or the read below would never see end of
  // file.
  close(err[1]);
  std::string text;
  char buffer[512];
  // Reads to the end before waiting for the child; in the other order, a child blocked on a full
  // pipe would never exit.
  for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(err[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no seccomp filter here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  // Comparing the whole text, not searching it, proves that the message came once for the group
  // and that nothing else was printed.
  EXPECT_EQ(text,
            "brenmar-recv: cannot steer the sources evenly over the 4 receive threads (Operation "
            "not permitted); the kernel's hash shares them out\n");
}

}  // namespace
