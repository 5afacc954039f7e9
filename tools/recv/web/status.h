// What the camera is doing, as its datagrams show it. The page relays Start
// and Stop, and the camera answers 200 to a start that cannot stream (one
// while it already runs, both sensors off, a target that is not this
// receiver); so after each command the page watches the camera's records and
// says in words what happened. Pure: the server feeds it the time and the
// counts.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/recv/core/datagram.h"

// The camera's records as the receiver has them now.
struct CameraSeen {
  bool known = false;  // a datagram of it has come
  std::array<uint64_t, kSensorCount> records{};
  std::array<double, kSensorCount> rates_hz{};  // over about the last second
};

enum class CameraState {
  waiting,          // nothing from the camera yet, no command
  streaming,        // records keep coming
  silent,           // they came, and stopped without a Stop from here
  starting,         // a Start was answered; its first records are awaited
  started_silent,   // a Start was answered and nothing came within kStartGraceNs
  already_running,  // a Start while the camera streamed: it changed nothing
  stopped,          // a Stop was answered and the records ended
};

const char *camera_state_name(CameraState state);

// The facts the causes are drawn from.
struct WatchContext {
  std::string receiver_address;  // the address the camera should send to, or ""
  int receiver_port = 0;         // the UDP port this receiver listens on
};

struct CameraVerdict {
  CameraState state = CameraState::waiting;
  std::string headline;             // one sentence
  std::vector<std::string> causes;  // for started_silent: the likely ones, surest first
  std::optional<double> silent_s;   // since the last record, once there was one
  std::array<double, kSensorCount> rates_hz{};
};

class CameraWatch {
 public:
  static constexpr int64_t kFreshNs = 1'000'000'000;       // records this recent: streaming
  static constexpr int64_t kStartGraceNs = 2'000'000'000;  // a start's first records come by then

  explicit CameraWatch(WatchContext context = {}) : context_(std::move(context)) {}

  // A status tick: takes note of when the camera's records last changed.
  void observe(int64_t now_ns, const CameraSeen &seen);
  // Whether records are coming now (as of the last observe).
  bool streaming(int64_t now_ns) const { return fresh(now_ns); }
  // A command the camera answered with 200, with the form the page sent: sent
  // at sent_ns, when the camera was streaming or not. Records that came after
  // sent_ns count as the command's outcome.
  void command(int64_t sent_ns, bool streaming_when_sent,
               const std::map<std::string, std::string> &fields);
  CameraVerdict verdict(int64_t now_ns) const;
  // {"state":..,"headline":..,"causes":[..],"silent_s":..,"rates_hz":{..}}
  std::string json(int64_t now_ns) const;

 private:
  enum class Command { none, start, stop };
  bool fresh(int64_t now_ns) const;
  std::vector<std::string> start_causes() const;
  std::string rates_text() const;

  WatchContext context_;
  CameraSeen seen_;
  std::optional<int64_t> last_change_ns_;
  Command command_ = Command::none;
  int64_t command_ns_ = 0;
  bool streaming_at_command_ = false;
  std::map<std::string, std::string> fields_;
};

// The IPv4 address of the host a camera URL names (looked up once when it is
// a name); "" when it has none.
std::string camera_address_of(const std::string &url);

// The local address from which this host reaches address (the route's source),
// the one the camera sends to; "" when there is no route.
std::string local_address_towards(const std::string &address);

// The address the camera should send to: the listen address when it names
// one, else the local address towards the camera; "" when neither is known.
std::string receiver_address_for(const std::string &listen_address,
                                 const std::string &camera_address);
