#include "tools/recv/io/steering.h"

#include <sys/socket.h>

#include <cerrno>

#include <glib.h>

// Where the loads point: the kernel runs a SO_REUSEPORT group's program from
// the UDP lookup with the packet's data pulled past the UDP header, so offset
// 0 is the first byte of the payload and nothing before it is reachable
// directly. The IP header is at SKF_NET_OFF; the UDP header follows it after
// the IP header's own length (IHL words: options included), which
// BPF_LDX|BPF_MSH loads as 4 * (byte & 0xf).
SteeringProgram steering_program(size_t sockets) {
  constexpr auto net = static_cast<uint32_t>(SKF_NET_OFF);
  constexpr uint32_t kSourceAddress = 12;  // in the IP header
  return {{
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, net),          // X = IP header length
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, net),           // A = UDP source port
      BPF_STMT(BPF_MISC | BPF_TAX, 0),
      // Adding the address's bytes one by one, rather than the address as a
      // number, keeps a step in any one of them a step of one.
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, net + kSourceAddress),
      BPF_STMT(BPF_ALU | BPF_ADD | BPF_X, 0),
      BPF_STMT(BPF_MISC | BPF_TAX, 0),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, net + kSourceAddress + 1),
      BPF_STMT(BPF_ALU | BPF_ADD | BPF_X, 0),
      BPF_STMT(BPF_MISC | BPF_TAX, 0),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, net + kSourceAddress + 2),
      BPF_STMT(BPF_ALU | BPF_ADD | BPF_X, 0),
      BPF_STMT(BPF_MISC | BPF_TAX, 0),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, net + kSourceAddress + 3),
      BPF_STMT(BPF_ALU | BPF_ADD | BPF_X, 0),
      BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, static_cast<uint32_t>(sockets)),
      BPF_STMT(BPF_RET | BPF_A, 0),  // the index into the group, in bind order
  }};
}

bool attach_steering(int fd, size_t sockets, std::string &why) {
  SteeringProgram program = steering_program(sockets);
  const sock_fprog fprog = {static_cast<unsigned short>(program.size()), program.data()};
  if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &fprog, sizeof fprog) != 0) {
    why = g_strerror(errno);
    return false;
  }
  return true;
}
