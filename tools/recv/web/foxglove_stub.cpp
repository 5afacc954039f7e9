// Without libsoup (the camera's build), --foxglove only says so.
#include "tools/recv/web/foxglove.h"

// Completes the type the header only declares, so that the deleter can compile. No object is made
// here.
class FoxgloveServer {};

void FoxgloveServerDeleter::operator()(FoxgloveServer *server) const { delete server; }

FoxgloveServerPtr foxglove_start(const FoxgloveOptions &, std::string &, std::string &error) {
  error = "this brenmar-recv was built without the Foxglove connection (it needs libsoup-3.0)";
  return nullptr;
}

// No ids come back, however many channels are given.
std::vector<uint32_t> foxglove_advertise(FoxgloveServer &,
                                         const std::vector<FoxgloveChannelSpec> &) {
  return {};
}

// Tells the caller that there is nothing to encode.
bool foxglove_wanted(const FoxgloveServer &, uint32_t) { return false; }

void foxglove_publish(FoxgloveServer &, uint32_t, uint64_t, const uint8_t *, size_t) {}

FoxgloveFigures foxglove_figures(const FoxgloveServer &) { return {}; }
