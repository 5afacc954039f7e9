// What the receiver shows: the live view, and the summary at the end as
// text or as one JSON object, each per source and for all sources together.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/recv/core/sources.h"

// ANSI cursor home and clear screen, so each refresh draws one screen.
constexpr const char *kClearScreen = "\033[H\033[2J";

// One sensor's figures as the summary gives them; empty where not defined.
struct SensorFigures {
  uint64_t count = 0, compact = 0, precise = 0;
  std::optional<double> first_t, last_t, rate_hz, receive_rate_hz, median_period_s;
  uint64_t gaps = 0, missing = 0, backwards = 0, pauses = 0, rate_changes = 0, set_aside = 0;
  std::optional<uint64_t> lost, reordered, duplicated;
  std::optional<double> worst_correction_s, period_jitter_s, arrival_jitter_s;
  std::optional<int64_t> first_arrival_ns, last_arrival_ns;
  std::optional<LatencyStats> latency;
};
SensorFigures sensor_figures(const SensorStats &stats, const SensorAccounting &accounting);
// All sources together: counts and rates add up, times and arrivals span
// them all, a period or jitter is the largest of any source (the worst
// camera), latency spans them. Of one source: that source's figures.
SensorFigures merge_sensor_figures(const std::vector<SensorFigures> &each);

// now_ns is CLOCK_MONOTONIC; elapsed time runs from view.started_ns. rows:
// the terminal's height (0: unknown); with more cameras than fit, the view
// shows them a screen at a time, turning the page every few refreshes.
std::string format_live_view(const ReceiverView &view, int64_t now_ns, size_t rows = 0,
                             uint64_t refresh = 0);
std::string format_summary_text(const ReceiverView &view, int64_t now_ns);
std::string format_summary_json(const ReceiverView &view, int64_t now_ns);
