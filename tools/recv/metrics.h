// The receiver's figures in the Prometheus text exposition format (version
// 0.0.4): the summary's own numbers, per camera and sensor and for the
// receiver, taken from the same view at the same moment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tools/recv/core/sources.h"
#include "tools/recv/nats/publisher.h"
#include "tools/recv/web/foxglove.h"

struct MetricsInput {
  const ReceiverView &view;
  int64_t now_ns = 0;  // CLOCK_MONOTONIC, as the arrival times
  std::optional<size_t> page_clients;  // with --web
  uint64_t recordings_ended = 0;
  const NatsPublishFigures *nats = nullptr;  // with --nats
  const FoxgloveFigures *foxglove = nullptr;  // with --foxglove
};

std::string format_metrics(const MetricsInput &in);

struct Receiver;
// Everything of one run, as now.
std::string receiver_metrics(Receiver &r);
