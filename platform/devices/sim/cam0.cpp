/*
 * Simulates the camera control device's get and set requests on one configuration word that the
 * caller owns, noting the record's fields in a JSON line.
 */
#include "platform/devices/sim/cam0.h"

#include <cerrno>

namespace camsim {
namespace {

constexpr uint32_t kConfigItem = 0x74;

}  // namespace

Outcome cam0_request(unsigned long request, void *arg, const CamsimSettings &settings,
                     uint32_t *word, JsonWriter *line) {
  if (request != kGetConfig && request != kSetConfig) return {-1, ENOTTY};
  if (arg == nullptr) return {-1, EFAULT};
  auto *rec = static_cast<ConfigRecord *>(arg);
  line->integer("id", rec->id);
  if (request == kGetConfig) {
    // An injected fault wins over a wrong id: EIO, not EINVAL.
    if (settings.fails(CamsimFault::get_config)) return {-1, EIO};
    if (rec->id != kConfigItem) return {-1, EINVAL};
    rec->value = *word;
    line->integer("value", rec->value);
    return {0, 0};
  }
  // Written before the checks, so a refused set still shows the value asked for.
  line->integer("value", rec->value);
  if (settings.fails(CamsimFault::set_config)) return {-1, EIO};
  if (rec->id != kConfigItem) return {-1, EINVAL};
  *word = rec->value;
  return {0, 0};
}

}  // namespace camsim
