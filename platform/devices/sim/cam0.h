// The camera control device "/dev/cam0": it holds the sensor configuration
// word (item 0x74), whose enable bits and dividers the data-cache streams
// follow.
#pragma once

#include <linux/ioctl.h>

#include <cstdint>

#include "common/json.h"
#include "platform/devices/sim/camsim_settings.h"
#include "platform/devices/sim/outcome.h"

namespace camsim {

// The driver's own view of its request record.
struct ConfigRecord {
  uint32_t id;
  uint32_t value;
};

constexpr unsigned long kGetConfig = _IOR('*', 0xC3, ConfigRecord);
constexpr unsigned long kSetConfig = _IOW('*', 0xC2, ConfigRecord);

// A get or a set of the word; *word changes only by a set that succeeds.
Outcome cam0_request(unsigned long request, void *arg, const CamsimSettings &settings,
                     uint32_t *word, JsonWriter *line);

}  // namespace camsim
