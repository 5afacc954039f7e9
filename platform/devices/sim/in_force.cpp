/*
 * Keeps one process-wide copy of the settings behind a mutex; each question locks, fills the copy
 * if it is empty, and returns its answer by value, so nothing outside the lock refers to it.
 */
#include "platform/devices/sim/in_force.h"

#include <mutex>
#include <optional>

namespace {

std::mutex held_mutex;
std::optional<CamsimSettings> held;

// Call with held_mutex locked: it may fill held, and the reference points into it.
const CamsimSettings &held_settings() {
  if (!held) held.emplace(camsim_read_settings());
  return *held;
}

}  // namespace

void camsim::settings_in_force(const CamsimSettings &settings) {
  std::lock_guard lock(held_mutex);
  held = settings;
}

void camsim::forget_settings_in_force() {
  std::lock_guard lock(held_mutex);
  held.reset();
}

bool camsim::fault_in_force(CamsimFault fault) {
  std::lock_guard lock(held_mutex);
  return held_settings().fails(fault);
}

std::string camsim::storage_root() {
  std::lock_guard lock(held_mutex);
  return held_settings().storage_root;
}

uint64_t camsim::disk_read_cut() {
  std::lock_guard lock(held_mutex);
  return held_settings().disk_read_cut;
}

std::string camsim::undeletable_name() {
  std::lock_guard lock(held_mutex);
  return held_settings().undeletable;
}
