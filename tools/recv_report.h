// What the receiver shows: the live view, and the summary at the end as
// text or as one JSON object.
#pragma once

#include <cstdint>
#include <string>

#include "tools/recv_state.h"

// ANSI cursor home and clear screen, so each refresh draws one screen.
constexpr const char *kClearScreen = "\033[H\033[2J";

// now_ns is CLOCK_MONOTONIC; elapsed time runs from state.started_ns.
std::string format_live_view(const ReceiverState &state, int64_t now_ns);
std::string format_summary_text(const ReceiverState &state, int64_t now_ns);
std::string format_summary_json(const ReceiverState &state, int64_t now_ns);
