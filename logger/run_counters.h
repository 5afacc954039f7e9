// What a run counts, the sender thread's sends and the recorder's records, read
// on the main thread for the statistics on the bus and status.cgi.
#pragma once

#include <atomic>
#include <cstdint>

struct RunCounters {
  // Written by the sender alone, without a lock; relaxed, as each count stands
  // alone. 32 bits, because a 64-bit atomic is no longer lock-free on the
  // camera's 32-bit MIPS (it goes through libatomic's locks).
  std::atomic<uint32_t> gyro_records;
  std::atomic<uint32_t> accel_records;
  std::atomic<uint32_t> datagrams_sent;
  std::atomic<uint32_t> send_failures;
  std::atomic<uint32_t> idle_passes;
  // errno of the run's last failed send, 0 while none failed; published
  // before send_failures counts that failure.
  std::atomic<int> last_send_errno;
  // Written by the recorder's writer thread alone: records in the log, and
  // records read but lost to the recording (a full ring, no disk yet).
  std::atomic<uint32_t> recorded_records;
  std::atomic<uint32_t> recording_drops;
};

// The counts as 64-bit totals, kept by the main thread.
struct RunTotals {
  uint64_t gyro_records;
  uint64_t accel_records;
  uint64_t datagrams_sent;
  uint64_t send_failures;
  uint64_t idle_passes;
  int last_send_errno;
  uint64_t recorded_records;
  uint64_t recording_drops;
};

// Sender thread: one more of a count.
inline void sender_count(std::atomic<uint32_t> &count,
                         std::memory_order order = std::memory_order_relaxed) {
  count.store(count.load(std::memory_order_relaxed) + 1, order);
}

// Sender thread: n more of a count.
inline void sender_count_by(std::atomic<uint32_t> &count, uint32_t n) {
  count.store(count.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// Sender thread: a failed send with its errno.
inline void sender_count_failure(RunCounters &counters, int error) {
  counters.last_send_errno.store(error, std::memory_order_relaxed);
  sender_count(counters.send_failures, std::memory_order_release);
}

// Main thread, while no sender runs: a new run starts from zero.
inline void run_counters_reset(RunCounters *counters, RunTotals *totals) {
  for (std::atomic<uint32_t> *count :
       {&counters->gyro_records, &counters->accel_records, &counters->datagrams_sent,
        &counters->send_failures, &counters->idle_passes, &counters->recorded_records,
        &counters->recording_drops}) {
    count->store(0, std::memory_order_relaxed);
  }
  counters->last_send_errno.store(0, std::memory_order_relaxed);
  *totals = {};
}

inline void run_widen(const std::atomic<uint32_t> &count, uint64_t *total,
                         std::memory_order order = std::memory_order_relaxed) {
  const uint32_t now = count.load(order);
  *total += static_cast<uint32_t>(now - static_cast<uint32_t>(*total));
}

// Main thread: adds what the counters grew by since the last update to the
// totals. A 32-bit count wraps after 2^32 events (days at the sensors'
// highest rates), so an update at least that often keeps the totals exact;
// the statistics service updates every second while logging.
inline void run_totals_update(const RunCounters &counters, RunTotals *totals) {
  run_widen(counters.gyro_records, &totals->gyro_records);
  run_widen(counters.accel_records, &totals->accel_records);
  run_widen(counters.datagrams_sent, &totals->datagrams_sent);
  run_widen(counters.idle_passes, &totals->idle_passes);
  run_widen(counters.recorded_records, &totals->recorded_records);
  run_widen(counters.recording_drops, &totals->recording_drops);
  // Acquire: the errno of every failure counted here is seen with it.
  run_widen(counters.send_failures, &totals->send_failures, std::memory_order_acquire);
  totals->last_send_errno = counters.last_send_errno.load(std::memory_order_relaxed);
}
