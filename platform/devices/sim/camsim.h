// Hooks into the simulated camera, for tests and benchmarks. The daemon
// itself only sees platform/devices.h.
#pragma once

#include <cstddef>
#include <cstdint>

// Depth of each subscription's sample FIFO; the oldest sample is dropped
// (and counted as an overrun) when a new one finds it full.
constexpr size_t kCamsimFifoDepth = 512;

// Forgets every descriptor, subscription, replay position and counter and
// goes back to the real clock; the CAMSIM_* settings are read again, and the
// configuration word set from them, on the next request.
void camsim_reset();

// The sensor configuration word the camera holds now.
uint32_t camsim_config_word();
// Changes the word behind the daemon's back, as another program could.
void camsim_set_config_word(uint32_t word);

// Replaces the faults in force, given as a CAMSIM_FAIL list ("" for none).
void camsim_set_faults(const char *list);

// Restarts the simulator clock at CAMSIM_CLOCK_START (0 by default), and
// from then on moves it only by camsim_advance_clock, until the next
// camsim_reset. Meant to be called right after camsim_reset, before any
// stream runs.
void camsim_use_manual_clock();
void camsim_advance_clock(int64_t ns);
