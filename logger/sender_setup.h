// The sender's verdict on its set-up (socket, target, bind of the local
// port), handed to the start that created it: the start waits for it, so
// that a sender that cannot send is refused before the start returns.
#pragma once

#include <atomic>

enum class SenderSetupResult { pending, ready, no_socket, bad_target, bind_failed };

struct SenderSetup {
  std::atomic<SenderSetupResult> result;
  int error;  // errno of the failed step; written before result
};

// Main thread, before the sender is created.
inline void sender_setup_reset(SenderSetup *setup) {
  setup->error = 0;
  setup->result.store(SenderSetupResult::pending, std::memory_order_relaxed);
}

// Sender thread, once, as its set-up ends. Allocation-free.
inline void sender_setup_report(SenderSetup *setup, SenderSetupResult result, int error) {
  setup->error = error;
  setup->result.store(result, std::memory_order_release);
  setup->result.notify_all();
}

// Main thread: blocks until the sender has reported; *error as reported.
inline SenderSetupResult sender_setup_wait(SenderSetup *setup, int *error) {
  SenderSetupResult result;
  while ((result = setup->result.load(std::memory_order_acquire)) == SenderSetupResult::pending) {
    setup->result.wait(SenderSetupResult::pending, std::memory_order_acquire);
  }
  *error = setup->error;
  return result;
}
