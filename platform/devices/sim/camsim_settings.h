// Settings of the simulated camera, taken from CAMSIM_* environment variables.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <string>

enum class CamsimFault : unsigned {
  open_datacache0,
  open_cam0,
  get_config,
  set_config,
  subscribe,
  unsubscribe,
  read,
  read_hang,  // a read blocks, as a driver read waiting for data that never comes
  disk_gone,  // the storage disk goes away mid-recording: writes fail with EIO
  disk_slow,  // every read and write of a storage disk's file takes 200 ms
  count,
};

// Stream 0 is the gyroscope ("gyro_raw"), stream 1 the accelerometer.
constexpr size_t kCamsimStreams = 2;

using CamsimFaults = std::bitset<static_cast<size_t>(CamsimFault::count)>;

struct CamsimSettings {
  uint32_t config_word = 0x00a50000;
  std::array<uint32_t, kCamsimStreams> base_hz = {8000, 1000};
  std::array<std::string, kCamsimStreams> replay_path;  // empty: synthetic motion
  CamsimFaults faults;
  std::string trace_path;  // empty: no trace
  std::string stats_path;  // empty: no stats file
  // What the sample clock shows at start-up, in ns (CAMSIM_CLOCK_START, seconds).
  int64_t clock_start_ns = 0;
  // Where the simulated camera's storage disks are (CAMSIM_STORAGE_ROOT):
  // one folder per disk, absent while that disk is not mounted.
  std::string storage_root = "/tmp/camsim-storage";
  // Disk faults with a value: reads of a disk's file fail with EIO from
  // this offset on (CAMSIM_DISK_READ_CUT, bytes; 0: never), and unlinking
  // this name, or anything in a folder of this name, fails with EPERM
  // (CAMSIM_UNDELETABLE; empty: none).
  uint64_t disk_read_cut = 0;
  std::string undeletable;

  bool fails(CamsimFault f) const { return faults.test(static_cast<size_t>(f)); }
};

// Reads the environment now. A value that does not parse is reported on
// standard error and its default is kept.
CamsimSettings camsim_read_settings();

// A comma list of fault names as CAMSIM_FAIL takes it; unknown names are
// reported on standard error and ignored.
CamsimFaults camsim_parse_faults(const char *list);

// Seconds as CAMSIM_CLOCK_START takes them: decimal digits, optionally a point
// and up to nine more digits, from 0 to kCamsimClockStartMax s. False for
// anything else.
constexpr int64_t kCamsimClockStartMax = 2147483647;
bool camsim_parse_clock_start(const char *text, int64_t *ns);
