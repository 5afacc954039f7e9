// The receive threads. Each owns one socket of a SO_REUSEPORT group (the
// group's steering program picks a sender's socket from its address and port,
// so a source stays on one thread) and the state of the sources it sees. The
// main loop reads the figures through a snapshot and takes the released
// records for the files and the page; neither costs a lock per datagram: a thread holds its
// mutex while it takes one batch of up to kBatch datagrams, and the main
// loop takes it only to copy figures (four times a second) or to swap the
// queue of released records.
#pragma once

#include <sys/socket.h>
#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tools/recv/core/sources.h"

// What the threads of one receiver share.
struct ReceiveShared {
  ReceiveShared(uint64_t count, size_t max_sources) : limit(count), budget(max_sources) {}
  RecordLimit limit;
  SourceBudget budget;
  bool deliver = false;       // queue released records for the main loop
  bool print_malformed = false;  // a line on stderr for the first malformed datagrams
  int notify_fd = -1;         // eventfd: records queued, or the record limit reached
  std::atomic<bool> count_reached{false};
  std::atomic<uint64_t> malformed_lines{0};
};

class ReceiveWorker {
 public:
  static constexpr size_t kBatch = 64;
  static constexpr size_t kBatchesPerWakeup = 16;
  // At the end: more than a full receive queue holds, but not without end.
  static constexpr size_t kDrainBatches = 2048;
  // Larger than any motion datagram, so a longer one is still seen as too long.
  static constexpr size_t kDatagramBuffer = kLargestDatagram + 1;

  ReceiveWorker(int fd, ReceiveShared &shared, std::optional<int64_t> clock_base_ns);
  ~ReceiveWorker();
  ReceiveWorker(const ReceiveWorker &) = delete;
  ReceiveWorker &operator=(const ReceiveWorker &) = delete;

  void start();
  // Ends the thread; drain: it takes what had already arrived first.
  void stop(bool drain);

  // From the main loop, while the thread runs or after it ended: the next
  // thread of the view (ReceiverView::add_thread).
  void add_to(ReceiverView &view);
  // Moves the released records queued since the last call into out.
  void take_released(std::vector<TimedRecord> &out);
  // After stop: the records still waiting for their time, into out.
  void finish(std::vector<TimedRecord> &out);
  ReceiverState &state() { return state_; }  // under no lock: before start or after stop
  int fd() const { return fd_; }

 private:
  void run();
  int receive_batch();
  // Gives back the places of sources silent for kSourceSilenceNs, once a second.
  void retire_silent(int64_t now_ns);
  void take_datagram(size_t i, int64_t arrival_ns);

  int fd_;
  int wake_fd_;
  ReceiveShared &shared_;
  std::atomic<bool> stopping_{false};
  bool drain_ = false;
  std::thread thread_;
  std::mutex mutex_;
  ReceiverState state_;
  // Records queued for the main loop between two hand-overs, room made at start.
  static constexpr size_t kQueuedRecords = 2 * kBatch * kBatchesPerWakeup;
  std::vector<TimedRecord> queued_;  // for the main loop, under mutex_
  size_t most_queued_ = 0;           // under mutex_
  std::vector<TimedRecord> released_;
  uint64_t handovers_ = 0;     // take_released calls, under mutex_
  int64_t next_retire_ns_ = 0;

  std::array<mmsghdr, kBatch> messages_{};
  std::array<iovec, kBatch> iovecs_{};
  std::array<sockaddr_in, kBatch> senders_{};
  std::array<std::array<uint8_t, kDatagramBuffer>, kBatch> buffers_{};
  std::array<std::array<char, CMSG_SPACE(sizeof(timespec))>, kBatch> controls_{};
};

// "ADDRESS:PORT" of an IPv4 socket address.
std::string address_text(const sockaddr_in &addr);
