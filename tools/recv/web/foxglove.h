// The live Foxglove connection (brenmar-recv --foxglove): the Foxglove
// WebSocket protocol (subprotocol foxglove.websocket.v1) on a port of its
// own, behind the page's admission and its Host and Origin rules. The
// receiver advertises channels as cameras appear and publishes each message
// as it has it; every client subscribed to the channel gets it, unless its
// connection takes no more now, when it is dropped for that client and
// counted. A client whose connection stays full is closed. Everything runs on
// the receiver's main loop and nothing in it waits for a client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct FoxgloveOptions {
  std::string listen;                // "ADDRESS:PORT", or "PORT" for 127.0.0.1
  std::vector<std::string> origins;  // browser origins let in besides the default rule
};

struct FoxgloveChannelSpec {
  std::string topic;
  std::string encoding;         // of the messages, such as "cdr"
  std::string schema_name;      // such as "sensor_msgs/msg/Imu"
  std::string schema_encoding;  // such as "ros2msg"
  std::string schema;           // the schema's text
};

struct FoxgloveClientFigures {
  uint32_t id = 0;
  size_t subscriptions = 0;
  uint64_t frames_sent = 0;
  uint64_t frames_dropped = 0;
};

struct FoxgloveFigures {
  std::vector<FoxgloveClientFigures> clients;  // connected now
  size_t channels = 0;
  // Of every client since the start, those gone included.
  uint64_t frames_sent = 0;
  uint64_t frames_dropped = 0;
  uint64_t clients_closed_slow = 0;  // closed for a connection that stayed full
};

// The figures as one JSON object (the "foxglove" of the summary).
std::string foxglove_figures_json(const FoxgloveFigures &figures);

// The message data frame: opcode 1, the subscription id (u32), the receive
// time in ns (u64), both little-endian, then the payload.
constexpr size_t kFoxgloveFrameHeader = 13;
void foxglove_frame_header(uint8_t out[kFoxgloveFrameHeader], uint32_t subscription,
                           uint64_t time_ns);

// What a client asked for in one text message.
enum class FoxgloveOp { subscribe, unsubscribe, unknown, malformed };
struct FoxgloveSubscription {
  uint32_t id = 0;
  uint32_t channel = 0;
};
struct FoxgloveRequest {
  FoxgloveOp op = FoxgloveOp::malformed;
  std::string name;  // the op as sent (for an unknown one)
  std::vector<FoxgloveSubscription> subscribe;
  std::vector<uint32_t> unsubscribe;
};
FoxgloveRequest foxglove_parse_request(const char *text, size_t size);

class FoxgloveServer;
struct FoxgloveServerDeleter {
  void operator()(FoxgloveServer *server) const;
};
using FoxgloveServerPtr = std::unique_ptr<FoxgloveServer, FoxgloveServerDeleter>;

// Serves on the default main context; url is the ws:// address as bound.
// nullptr with the reason in error.
FoxgloveServerPtr foxglove_start(const FoxgloveOptions &options, std::string &url,
                                 std::string &error);
// New channels, advertised in one message to every client now and to each
// that connects later; their ids, in their order.
std::vector<uint32_t> foxglove_advertise(FoxgloveServer &server,
                                         const std::vector<FoxgloveChannelSpec> &channels);
// Whether any client is subscribed to the channel (else there is nothing to encode).
bool foxglove_wanted(const FoxgloveServer &server, uint32_t channel);
// Sends the message to every client subscribed to the channel; never waits.
void foxglove_publish(FoxgloveServer &server, uint32_t channel, uint64_t time_ns,
                      const uint8_t *payload, size_t size);
FoxgloveFigures foxglove_figures(const FoxgloveServer &server);
