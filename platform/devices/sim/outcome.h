// What a device model answers a request with: the system call's return
// value, and its errno when that is negative.
#pragma once

namespace camsim {

struct Outcome {
  int ret;
  int err;
};

}  // namespace camsim
