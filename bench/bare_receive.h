// The bare receive loop's batch: recvmmsg of up to 64 datagrams into buffers
// as large as the receiver's, and nothing else. bench/recvmmsg_ref and
// bench/recv_path measure brenmar-recv against it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "records/motion_record.h"

struct BareReceiveBatch {
  static constexpr size_t kBatch = 64;
  // As the receiver's: one byte more than the largest motion datagram.
  std::array<std::array<uint8_t, kLargestDatagram + 1>, kBatch> buffers{};
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  std::array<sockaddr_in, kBatch> from{};

  // One recvmmsg on fd with flags: the datagrams taken, or -1.
  int receive(int fd, int flags) {
    for (size_t i = 0; i < kBatch; ++i) {
      iov[i] = {buffers[i].data(), buffers[i].size()};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    return recvmmsg(fd, msgs.data(), kBatch, flags, nullptr);
  }
};
