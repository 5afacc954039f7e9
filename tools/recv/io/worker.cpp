#include "tools/recv/io/worker.h"
#include "common/clock.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <glib.h>

namespace {

constexpr int64_t kNsPerSecond = 1000000000;
// Without a live view each malformed datagram gets a line on stderr, up to this many.
constexpr uint64_t kMalformedLines = 20;
// After a batch that emptied the queue, the receive thread waits this long
// before it looks again (the live page and NATS wait for 25 ms and more).
constexpr long kCoalesceNs = 200000;


// The kernel's receive time, on CLOCK_MONOTONIC; `now` when it gave none.
int64_t arrival_time(const msghdr &header, int64_t realtime_to_monotonic, int64_t now) {
  for (cmsghdr *c = CMSG_FIRSTHDR(&header); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr *>(&header), c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts{};
      // Copied out because the control data need not be aligned for a timespec.
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      // The offset is realtime minus monotonic. With clocks at 1000 s and 40 s it is 960 s, so a
      // stamp of 999.5 s becomes 39.5 s.
      return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec - realtime_to_monotonic;
    }
  }
  return now;
}

void signal_fd(int fd) {
  const uint64_t one = 1;
  if (fd >= 0 && write(fd, &one, sizeof one) < 0) {
    // A full counter still wakes the reader.
  }
}

}  // namespace

std::string address_text(const sockaddr_in &addr) {
  char host[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(addr.sin_port));
}

ReceiveWorker::ReceiveWorker(int fd, ReceiveShared &shared, std::optional<int64_t> clock_base_ns)
    : fd_(fd),
      wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      shared_(shared),
      state_(clock_base_ns, &shared.budget) {
  released_.reserve(2 * kBatch);
}

// The thread must be joined before its wake descriptor is closed. The socket is not closed here;
// it stays with the caller.
ReceiveWorker::~ReceiveWorker() {
  stop(false);
  if (wake_fd_ >= 0) close(wake_fd_);
}

void ReceiveWorker::start() {
  if (shared_.deliver) queued_.reserve(kQueuedRecords);
  thread_ = std::thread([this] { run(); });
}

void ReceiveWorker::stop(bool drain) {
  if (!thread_.joinable()) return;
  // Set before stopping_, since the thread reads it after seeing that flag. The signal comes last,
  // so a woken thread finds the flag set. A second call returns above, as the thread is already
  // joined.
  drain_ = drain;
  stopping_.store(true);
  signal_fd(wake_fd_);
  thread_.join();
}

void ReceiveWorker::add_to(ReceiverView &view) {
  std::lock_guard lock(mutex_);
  view.add_thread(state_);
}

void ReceiveWorker::take_released(std::vector<TimedRecord> &out) {
  std::lock_guard lock(mutex_);
  state_.free_retired(++handovers_);
  most_queued_ = std::max(most_queued_, queued_.size());
  if (out.empty()) {
    out.swap(queued_);
    queued_.clear();
  } else {
    out.insert(out.end(), queued_.begin(), queued_.end());
    queued_.clear();
  }
  // Room for twice the most that waited so far, made here rather than on the
  // receive thread while it takes datagrams.
  if (shared_.deliver) queued_.reserve(std::max(kQueuedRecords, 2 * most_queued_));
}

void ReceiveWorker::finish(std::vector<TimedRecord> &out) {
  std::lock_guard lock(mutex_);
  receiver_finish(state_, out);
}

void ReceiveWorker::take_datagram(size_t i, int64_t arrival_ns) {
  const sockaddr_in &from = senders_[i];
  // Runs with the mutex held by receive_batch. The source is noted before decoding, so a malformed
  // datagram has its sender noted too.
  state_.note_source(source_key(ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)),
                     [&] { return address_text(from); });
  const size_t length = messages_[i].msg_len;
  const DecodedDatagram decoded = classify_datagram(buffers_[i].data(), length);
  receiver_take_datagram(state_, decoded, length, arrival_ns, shared_.limit, released_);
  if (decoded.fault != DatagramFault::none && shared_.print_malformed) {
    const uint64_t n = shared_.malformed_lines.fetch_add(1) + 1;
    if (n <= kMalformedLines) {
      g_printerr("brenmar-recv: malformed datagram: %s\n", state_.last_malformed.c_str());
    }
    if (n == kMalformedLines) {
      g_printerr("brenmar-recv: further malformed datagrams are only counted\n");
    }
  }
}

void ReceiveWorker::retire_silent(int64_t now_ns) {
  if (now_ns < next_retire_ns_) return;
  next_retire_ns_ = now_ns + kNsPerSecond;
  bool notify = false;
  {
    std::lock_guard lock(mutex_);
    released_.clear();
    state_.retire_silent(now_ns, kSourceSilenceNs, released_, handovers_);
    if (shared_.deliver && !released_.empty()) {
      // Signals only when the queue goes from empty to filled; until the consumer fetches, the
      // earlier signal still stands.
      notify = queued_.empty();
      queued_.insert(queued_.end(), released_.begin(), released_.end());
    }
  }
  if (notify) signal_fd(shared_.notify_fd);
}

// Receives one batch and takes its datagrams; returns how many came, -1 when none.
int ReceiveWorker::receive_batch() {
  // The kernel overwrites the name and control lengths, flags and message length, so all headers
  // are set again for each batch.
  for (size_t i = 0; i < kBatch; ++i) {
    iovecs_[i] = {buffers_[i].data(), kDatagramBuffer};
    msghdr &h = messages_[i].msg_hdr;
    h.msg_name = &senders_[i];
    h.msg_namelen = sizeof(sockaddr_in);
    h.msg_iov = &iovecs_[i];
    h.msg_iovlen = 1;
    h.msg_control = controls_[i].data();
    h.msg_controllen = controls_[i].size();
    h.msg_flags = 0;
    messages_[i].msg_len = 0;
  }
  // MSG_TRUNC: a datagram longer than the buffer reports its real length.
  const int n = recvmmsg(fd_, messages_.data(), kBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      g_printerr("brenmar-recv: receive failed: %s\n", g_strerror(errno));
    }
    return -1;
  }
  const int64_t now = clock_ns(CLOCK_MONOTONIC);
  // Measured anew for each batch, so a step of the realtime clock does not shift later arrivals.
  const int64_t realtime_to_monotonic = clock_ns(CLOCK_REALTIME) - now;
  bool notify = false;
  {
    std::lock_guard lock(mutex_);
    released_.clear();
    for (int i = 0; i < n && !shared_.limit.reached(); ++i) {
      const size_t index = static_cast<size_t>(i);
      take_datagram(index, arrival_time(messages_[index].msg_hdr, realtime_to_monotonic, now));
    }
    if (shared_.deliver && !released_.empty()) {
      notify = queued_.empty();
      queued_.insert(queued_.end(), released_.begin(), released_.end());
    }
  }
  // The exchange lets only one worker report the limit, even if this batch released nothing.
  if (shared_.limit.reached() && !shared_.count_reached.exchange(true)) notify = true;
  if (notify) signal_fd(shared_.notify_fd);
  return n;
}

void ReceiveWorker::run() {
  std::array<pollfd, 2> fds{{{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}}};
  while (!stopping_.load()) {
    // Past the record limit only a stop is awaited.
    const bool done = shared_.limit.reached();
    // Woken once a second at least, to give silent sources' places back.
    if (poll(done ? &fds[1] : fds.data(), done ? 1 : fds.size(), done ? -1 : 1000) < 0 &&
        errno != EINTR) {
      break;
    }
    if (done) continue;
    retire_silent(clock_ns(CLOCK_MONOTONIC));
    // A bounded share per wakeup, so that a stop is seen soon.
    bool short_batch = false;
    for (size_t round = 0; round < kBatchesPerWakeup && !stopping_.load(); ++round) {
      const int n = receive_batch();
      if (n < static_cast<int>(kBatch)) {
        short_batch = n > 0;
        break;
      }
      if (shared_.limit.reached()) break;
    }
    // Datagrams come in runs: a wakeup per datagram costs more than taking
    // them. Let the queue fill a little (the arrival times are the kernel's,
    // so no figure moves); idle, poll sleeps as before.
    if (short_batch && !stopping_.load()) {
      const timespec pause{0, kCoalesceNs};
      nanosleep(&pause, nullptr);
    }
  }
  // What had arrived when a signal or the deadline ended the run still belongs to it.
  if (drain_) {
    for (size_t round = 0; round < kDrainBatches && !shared_.limit.reached(); ++round) {
      if (receive_batch() < static_cast<int>(kBatch)) break;
    }
  }
}
