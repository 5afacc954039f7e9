// Which socket of the receive group takes a source's datagrams: a classic BPF
// program on the group that spreads typical fleets evenly, a source always on
// the same socket.
#pragma once

#include <linux/filter.h>

#include <array>
#include <cstddef>
#include <string>

// The program for a group of `sockets` (2 or more): the socket is
//   (the four bytes of the source address added + the source port) % sockets
// so sources on consecutive addresses with one port, on consecutive ports of
// one address, or one on each of consecutive /24 or /16 networks with the same
// host part come out as consecutive numbers: N of them share the sockets out
// to within one source, exactly N / sockets each when that divides. Sources
// whose addresses or ports step by a multiple of the group's size (or by one
// sharing a factor with it) meet on fewer sockets.
using SteeringProgram = std::array<sock_filter, 16>;
SteeringProgram steering_program(size_t sockets);

// Attaches the program to the SO_REUSEPORT group that `fd` is bound in.
// False with the system's reason in `why` (an old kernel, a sandbox): the
// kernel's own hash then picks the sockets.
bool attach_steering(int fd, size_t sockets, std::string &why);
