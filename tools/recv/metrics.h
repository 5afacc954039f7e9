// The receiver's figures in the Prometheus text exposition format (version
// 0.0.4): the summary's own numbers, per camera and sensor and for the
// receiver, taken from the same view at the same moment.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/recv/core/sources.h"
#include "tools/recv/nats/backfill_plan.h"
#include "tools/recv/nats/publisher.h"
#include "tools/recv/web/foxglove.h"

struct MetricsInput {
  const ReceiverView &view;
  int64_t now_ns = 0;  // CLOCK_MONOTONIC, as the arrival times
  std::optional<size_t> page_clients;  // with --web
  uint64_t recordings_ended = 0;
  const NatsPublishFigures *nats = nullptr;  // with --nats
  const FoxgloveFigures *foxglove = nullptr;  // with --foxglove
  const std::vector<BackfillFigures> *backfill = nullptr;  // with --backfill
};

// The upper edges (seconds) of the gap-end-to-fill histogram in the metrics.
inline constexpr std::array<double, 9> kBackfillFillEdges = {1, 2.5, 5, 10, 30, 60, 300, 1800,
                                                             3600};

std::string format_metrics(const MetricsInput &in);

struct Receiver;
// Everything of one run, as now.
std::string receiver_metrics(Receiver &r);
