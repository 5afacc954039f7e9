// The Foxglove connection's bytes: the data frame's head and the figures,
// built with or without libsoup.
#include "common/json.h"
#include "tools/recv/web/foxglove.h"

// Shifting fixes the byte order whatever the host's: subscription 258 is written as 02 01 00 00.
// The id fills bytes 1 to 4 and the time bytes 5 to 12, which makes the 13 of
// kFoxgloveFrameHeader.
void foxglove_frame_header(uint8_t out[kFoxgloveFrameHeader], uint32_t subscription,
                           uint64_t time_ns) {
  out[0] = 0x01;
  for (size_t i = 0; i < 4; ++i) out[1 + i] = static_cast<uint8_t>(subscription >> (8 * i));
  for (size_t i = 0; i < 8; ++i) out[5 + i] = static_cast<uint8_t>(time_ns >> (8 * i));
}

// The totals are written as given, not summed from the clients listed, since they also cover
// clients that have gone.
std::string foxglove_figures_json(const FoxgloveFigures &figures) {
  JsonWriter json;
  json.begin_object()
      .integer("channels", figures.channels)
      .integer("frames_sent", figures.frames_sent)
      .integer("frames_dropped", figures.frames_dropped)
      .integer("clients_closed_slow", figures.clients_closed_slow)
      .key("clients")
      .begin_array();
  for (const FoxgloveClientFigures &c : figures.clients) {
    json.begin_object()
        .integer("id", c.id)
        .integer("subscriptions", c.subscriptions)
        .integer("frames_sent", c.frames_sent)
        .integer("frames_dropped", c.frames_dropped)
        .end_object();
  }
  json.end_array().end_object();
  return json.take();
}
