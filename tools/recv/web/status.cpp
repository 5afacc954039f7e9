/*
 * Judges the camera by when its record counts last changed, and puts the result into words or
 * JSON. observe() stores the newest counts and the time of the last change, and command() stores
 * the last Start or Stop. verdict() then weighs these against the time it is given and changes
 * nothing, so it knows no more than the last observe() told it. All times passed in must come from
 * one clock, since they are subtracted from each other. The free functions at the end work out the
 * IPv4 addresses of the camera and of this host.
 */
#include "tools/recv/web/status.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include <glib.h>

#include "common/json.h"

namespace {

// The camera sends from and to this port whatever the receiver listens on.
constexpr int kCameraPort = 5000;

std::string hertz(double rate) {
  char text[32];
  std::snprintf(text, sizeof text, rate >= 100.0 ? "%.0f Hz" : "%.1f Hz", rate);
  return text;
}

std::string seconds(double value) {
  char text[32];
  // %.0f alone would round up: 2.7 would read "3 s" before the third second had passed. With floor
  // it reads "2 s".
  std::snprintf(text, sizeof text, "%.0f s", std::floor(value));
  return text;
}

// The pointer leads into the map, so it holds only while that entry lives. Null means the field is
// absent, which differs from present but empty.
const std::string *field(const std::map<std::string, std::string> &fields, const char *name) {
  const auto it = fields.find(name);
  return it == fields.end() ? nullptr : &it->second;
}

// Only a literal "0" counts as off; an absent field does not.
bool switched_off(const std::map<std::string, std::string> &fields, const char *name) {
  const std::string *value = field(fields, name);
  return value != nullptr && *value == "0";
}

}  // namespace

const char *camera_state_name(CameraState state) {
  // Indexed by the enum's value, so the names must stay in the order in which CameraState declares
  // its states.
  constexpr const char *kNames[] = {"waiting",        "streaming",       "silent", "starting",
                                    "started_silent", "already_running", "stopped"};
  return kNames[static_cast<size_t>(state)];
}

void CameraWatch::observe(int64_t now_ns, const CameraSeen &seen) {
  // The first known sighting counts as a change even if its counts equal the stored ones. The time
  // noted is that of the tick, not of the datagram's arrival, so it is only as fine as the ticks
  // are frequent.
  if (seen.known && (!seen_.known || seen.records != seen_.records)) last_change_ns_ = now_ns;
  seen_ = seen;
}

void CameraWatch::command(int64_t sent_ns, bool streaming_when_sent,
                          const std::map<std::string, std::string> &fields) {
  const std::string *cmd = field(fields, "cmd");
  // Returning here leaves an earlier Start or Stop in force, along with its time and fields.
  if (cmd == nullptr || (*cmd != "start" && *cmd != "stop")) return;  // settings only
  streaming_at_command_ = streaming_when_sent;
  command_ = *cmd == "start" ? Command::start : Command::stop;
  command_ns_ = sent_ns;
  fields_ = fields;
}

bool CameraWatch::fresh(int64_t now_ns) const {
  return last_change_ns_ && now_ns - *last_change_ns_ < kFreshNs;
}

// Brings its own leading ": " so that a headline reads well with or without rates; sensors at zero
// are left out.
std::string CameraWatch::rates_text() const {
  std::string text;
  for (size_t i = 0; i < kSensorCount; ++i) {
    if (seen_.rates_hz[i] <= 0.0) continue;
    text +=
        (text.empty() ? "" : ", ") + std::string(kSensors[i].noun) + " " + hertz(seen_.rates_hz[i]);
  }
  return text.empty() ? "" : ": " + text;
}

// Causes that the form or the context can prove come first. The last two cannot be checked from
// here and are added each time, so the list is never empty.
std::vector<std::string> CameraWatch::start_causes() const {
  std::vector<std::string> causes;
  if (switched_off(fields_, "gyro_enabled") && switched_off(fields_, "accel_enabled")) {
    causes.emplace_back("Both sensors are off in this Start: switch at least one on.");
  }
  const std::string *target = field(fields_, "target_ip");
  if (target == nullptr || target->empty()) {
    // The addresses are compared as text, and only when the receiver's own is known.
    causes.emplace_back("No target address was given, so the camera has nowhere to send.");
  } else if (!context_.receiver_address.empty() && *target != context_.receiver_address) {
    causes.emplace_back("The target address " + *target + " is not this receiver's (" +
                        context_.receiver_address + ").");
  }
  if (context_.receiver_port != 0 && context_.receiver_port != kCameraPort) {
    causes.emplace_back("This receiver listens on port " + std::to_string(context_.receiver_port) +
                        ", but the camera sends to port 5000.");
  }
  causes.emplace_back(
      "The camera may be running already, sending elsewhere: a Start while it runs changes "
      "nothing, and settings apply after a Stop. Press Stop, then Start.");
  causes.emplace_back("Port 5000 may be busy on the camera, so that its sender cannot send.");
  return causes;
}

CameraVerdict CameraWatch::verdict(int64_t now_ns) const {
  CameraVerdict v;
  v.rates_hz = seen_.rates_hz;
  if (last_change_ns_) v.silent_s = static_cast<double>(now_ns - *last_change_ns_) / 1e9;
  // The comparison is strict: a change noted at exactly the command's time counts as older than
  // the command.
  const bool since_command =
      command_ != Command::none && last_change_ns_ && *last_change_ns_ > command_ns_;
  // Reads silent_s without a check, so call it only where a change has been noted.
  const auto silent = [&] {
    v.state = CameraState::silent;
    v.headline = "No data from the camera for " + seconds(*v.silent_s) + ".";
  };
  const auto streaming = [&](const std::string &lead) {
    v.state = CameraState::streaming;
    v.headline = lead + rates_text() + ".";
  };
  switch (command_) {
    case Command::none:
      if (!last_change_ns_) {
        v.headline = "No datagram from the camera yet.";
      } else if (fresh(now_ns)) {
        streaming("Streaming");
      } else {
        silent();
      }
      return v;
    case Command::start:
      // Must be tested before since_command: a camera that was already streaming also delivers
      // records after the Start, and would otherwise pass for freshly started.
      if (streaming_at_command_ && fresh(now_ns)) {
        v.state = CameraState::already_running;
        v.headline =
            "The camera was already streaming, so this Start changed nothing "
            "(settings apply after a Stop). Still streaming" +
            rates_text() + ".";
      } else if (since_command && fresh(now_ns)) {
        streaming("Streaming since the Start");
      } else if (since_command && !streaming_at_command_) {
        // Records did follow this Start and then ended, so it is ordinary silence and no start
        // causes are listed.
        silent();
      } else if (now_ns - command_ns_ < kStartGraceNs) {
        v.state = CameraState::starting;
        v.headline = "The camera answered the Start; waiting for its first datagrams.";
      } else {
        v.state = CameraState::started_silent;
        v.headline = "The camera answered the Start, but no datagram arrived within 2 s.";
        v.causes = start_causes();
      }
      return v;
    // With a Stop at 10.0 s, a last change at 10.8 s still gives stopped. One at 11.2 s, judged at
    // 11.5 s, is 1.2 s past the Stop and gives streaming. fresh() comes first because it also
    // ensures that there is a change to read.
    case Command::stop:
      // Datagrams already on their way may land just after the Stop.
      if (fresh(now_ns) && *last_change_ns_ - command_ns_ > kFreshNs) {
        streaming("Datagrams still arrive after the Stop (started again elsewhere?)");
      } else {
        v.state = CameraState::stopped;
        // Below one second the floored text would say "0 s ago", so the age is dropped.
        v.headline = v.silent_s && *v.silent_s >= 1.0
                         ? "Stopped; the last datagram came " + seconds(*v.silent_s) + " ago."
                         : "Stopped.";
      }
      return v;
  }
  return v;
}

std::string CameraWatch::json(int64_t now_ns) const {
  // One verdict serves the whole object, so its fields all describe the same instant.
  const CameraVerdict v = verdict(now_ns);
  JsonWriter json;
  json.begin_object()
      .string("state", camera_state_name(v.state))
      .string("headline", v.headline)
      .key("causes")
      .begin_array();
  for (const std::string &cause : v.causes) json.string(cause);
  json.end_array().fixed("silent_s", v.silent_s, 3).key("rates_hz").begin_object();
  for (size_t i = 0; i < kSensorCount; ++i) json.fixed(kSensors[i].name, v.rates_hz[i], 3);
  return json.end_object().end_object().take();
}

std::string local_address_towards(const std::string &address) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(kCameraPort);
  // Takes dotted IPv4 only; a host name gives "".
  if (inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1) return "";
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  // A UDP connect only picks the route; nothing is sent.
  sockaddr_in local{};
  socklen_t size = sizeof local;
  std::string out;
  // Until connect() has chosen a route the socket has no local address of its own, so
  // getsockname() must come second.
  if (connect(fd, reinterpret_cast<const sockaddr *>(&peer), sizeof peer) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&local), &size) == 0) {
    char text[INET_ADDRSTRLEN] = "";
    if (inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) out = text;
  }
  close(fd);
  return out;
}

std::string receiver_address_for(const std::string &listen_address,
                                 const std::string &camera_address) {
  const std::string host = listen_address.substr(0, listen_address.rfind(':'));
  in_addr parsed{};
  if (inet_pton(AF_INET, host.c_str(), &parsed) == 1 && parsed.s_addr != htonl(INADDR_ANY)) {
    return host;
  }
  return camera_address.empty() ? "" : local_address_towards(camera_address);
}

std::string camera_address_of(const std::string &url) {
  g_autoptr(GUri) uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr || g_uri_get_host(uri) == nullptr) return "";
  const std::string host = g_uri_get_host(uri);
  in_addr parsed{};
  // A numeric address returns here without a lookup; a name goes on to getaddrinfo(), which can
  // block while it resolves.
  if (inet_pton(AF_INET, host.c_str(), &parsed) == 1) return host;
  addrinfo hints{};
  // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo *found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return "";
  char text[INET_ADDRSTRLEN] = "";
  const auto *address = reinterpret_cast<const sockaddr_in *>(found->ai_addr);
  // The address must be turned into text before freeaddrinfo() releases the list it points into.
  // Only the first result is used.
  const bool ok = inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr;
  freeaddrinfo(found);
  return ok ? text : "";
}
