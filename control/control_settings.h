// The parameters control.cgi takes: the one list from which the endpoint
// parses them, the receiver relays them and both pages send them (as
// settings.json), and against which docs/control.md's table is checked.
// Plain data: the receiver and the tests use it without the logger.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.h"

// How the endpoint takes a parameter's value.
enum class ControlParameterKind {
  command,        // cmd: run after the settings
  address,        // target_ip: taken by a start
  disk,           // disk_id: taken by a start
  checked_number, // a whole number, else refused (6002) and kept
  number,         // read as a number from the start of the value, never refused
  record_format,  // a format's name, else kept with a warning
};

struct ControlParameter {
  std::string_view name;
  ControlParameterKind kind;
};

// In the order the endpoint applies the settings and the relay forwards them.
inline constexpr std::array<ControlParameter, 12> kControlParameters{{
    {"cmd", ControlParameterKind::command},
    {"target_ip", ControlParameterKind::address},
    {"disk_id", ControlParameterKind::disk},
    {"write_interval_seconds", ControlParameterKind::checked_number},
    {"wait_interval_seconds", ControlParameterKind::number},
    {"gyro_enabled", ControlParameterKind::number},
    {"gyro_rate_div", ControlParameterKind::number},
    {"accel_enabled", ControlParameterKind::number},
    {"accel_rate_div", ControlParameterKind::number},
    {"record_format", ControlParameterKind::record_format},
    {"storage_limit_mb", ControlParameterKind::number},
    {"storage_rotate", ControlParameterKind::number},
}};

// A setting holds for later requests; the other three belong to one request.
constexpr bool control_parameter_is_setting(const ControlParameter &parameter) {
  return parameter.kind != ControlParameterKind::command &&
         parameter.kind != ControlParameterKind::address &&
         parameter.kind != ControlParameterKind::disk;
}

constexpr bool control_parameter_known(std::string_view name) {
  for (const ControlParameter &parameter : kControlParameters) {
    if (parameter.name == name) return true;
  }
  return false;
}

// What the pages read: {"parameters":[...],"settings":[...]}, in list order.
inline std::string control_parameters_json() {
  JsonWriter json;
  json.begin_object().key("parameters").begin_array();
  for (const ControlParameter &parameter : kControlParameters) {
    json.string(std::string(parameter.name));
  }
  json.end_array().key("settings").begin_array();
  for (const ControlParameter &parameter : kControlParameters) {
    if (control_parameter_is_setting(parameter)) json.string(std::string(parameter.name));
  }
  json.end_array().end_object();
  return json.str();
}
