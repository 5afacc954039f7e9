// brenmar-recv without libnats (the camera's build): --nats and --from-nats
// say so and nothing else changes.
#include "tools/recv/nats/publisher.h"
#include "tools/recv/nats/reader.h"

namespace {
constexpr const char *kMissing = "this brenmar-recv was built without NATS (it needs libnats)";
}

// Empty, but defined, so that the defaulted destructors below see complete types.
struct NatsPublisher::Impl {};
struct NatsReader::Impl {};

// Fails in every case: the caller gets a null pointer and the reason in `error`. No object comes
// from here, so the members below exist to satisfy the linker and do nothing.
std::unique_ptr<NatsPublisher> NatsPublisher::start(const NatsSettings &, uint64_t,
                                                    std::string &error) {
  error = kMissing;
  return nullptr;
}
NatsPublisher::~NatsPublisher() = default;
void NatsPublisher::take(const TimedRecord &, int64_t) {}
void NatsPublisher::tick(int64_t) {}
// True because nothing was ever queued that could remain unsent.
bool NatsPublisher::finish(int64_t) { return true; }
void NatsPublisher::set_log_uuid(const std::string &, std::optional<std::array<uint8_t, 16>>) {}
void NatsPublisher::on_live_dropped(std::function<void(const NatsBatch &)>) {}
void NatsPublisher::publish_backfill(NatsBatch &&) {}
void NatsPublisher::on_backfill_acked(std::function<void(const NatsBatch &)>) {}
NatsPublishFigures NatsPublisher::figures() const { return {}; }
std::string NatsPublisher::figures_json() const { return "{}"; }

// Same contract as the publisher's start(): null, with the reason in `error`.
std::unique_ptr<NatsReader> NatsReader::start(const NatsReadSettings &, int, std::string &error) {
  error = kMissing;
  return nullptr;
}
NatsReader::~NatsReader() = default;
void NatsReader::take(std::vector<NatsDecoded> &) {}
bool NatsReader::caught_up() const { return false; }
uint64_t NatsReader::malformed() const { return 0; }
std::string NatsReader::error() const { return kMissing; }

// Returns false without calling the callback, so a caller can tell this from a scan that found no
// messages.
bool nats_scan_camera(const NatsReadSettings &, const std::function<void(const NatsDecoded &)> &,
                      std::string &error) {
  error = kMissing;
  return false;
}
