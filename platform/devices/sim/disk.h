// The simulated camera's storage disks behind platform/files.h: real files
// in folders under the storage root, with the disk faults of CAMSIM_FAIL.
#pragma once

#include <cstdint>
#include <string>

#include "platform/devices/sim/in_force.h"

namespace camsim {

// After this many bytes written to its disks the disk-gone fault takes the
// disk away: writes and syncs fail with EIO, the disk is no longer there.
constexpr uint32_t kDiskGoneAfterBytes = 256 * 1024;
// The slow-disk fault: each read and write of a file takes this long.
constexpr unsigned kDiskSlowWriteMs = 200;

// Forgets what was written, with the camera (camsim_reset).
void disk_reset();

}  // namespace camsim
