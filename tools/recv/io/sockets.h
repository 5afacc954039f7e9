// The receive sockets: one per thread on one address and port, and what the
// kernel had to drop from their queues.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Opens `threads` sockets on ADDRESS:PORT (one group sharing the port when
// there are several), each with a deep receive queue and arrival times. A port
// in use is refused: false, with the reason on stderr. `listen_address` gets
// the address bound (the port picked when `port` is 0). A sender's datagrams
// all reach one socket of the group, chosen by its address and port so that
// senders spread evenly (steering.h): none is queued before the whole group is
// bound and steered. drops_at_start: what the sockets' kernel_drops were then.
bool open_sockets(const std::string &address, int port, size_t threads, std::vector<int> &fds,
                  std::string &listen_address, uint64_t &drops_at_start);

// Datagrams the sockets had to drop because their queues were full.
uint64_t kernel_drops(const std::vector<int> &fds);
