// The settings of the simulated camera in force, as the parts below the
// dispatcher read them: camsim.cpp hands them over whenever the camera is
// made or its faults change, and they are read from CAMSIM_* when asked for
// before that.
#pragma once

#include <cstdint>
#include <string>

#include "platform/devices/sim/camsim_settings.h"

namespace camsim {

void settings_in_force(const CamsimSettings &settings);
// After a reset: the next question reads CAMSIM_* again, as the next camera does.
void forget_settings_in_force();

bool fault_in_force(CamsimFault fault);
std::string storage_root();
uint64_t disk_read_cut();
std::string undeletable_name();

}  // namespace camsim
