// The metrics of one run: the view the summary is made of, taken now.
#include "common/clock.h"
#include "tools/recv/metrics.h"
#include "tools/recv/receiver.h"

std::string receiver_metrics(Receiver &r) {
  // The records waiting on the main loop are counted already: the figures are the threads'.
  const ReceiverView view = make_view(r);
  NatsPublishFigures nats;
  if (r.nats) nats = r.nats->figures();
  FoxgloveFigures foxglove;
  if (r.foxglove) foxglove = r.foxglove->figures();
  std::vector<BackfillFigures> backfill;
  if (r.backfill) backfill = r.backfill->figures();
  const MetricsInput in{view, clock_ns(CLOCK_MONOTONIC),
                        r.web ? std::optional<size_t>(recv_web_pages(*r.web)) : std::nullopt,
                        r.recordings_ended.size(), r.nats ? &nats : nullptr,
                        r.foxglove ? &foxglove : nullptr, r.backfill ? &backfill : nullptr};
  return format_metrics(in);
}
