// The page's account of the camera: what a run of status ticks and commands
// makes of the camera's records, and the recordings the page may hand out.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tools/recv/web/downloads.h"
#include "tools/recv/web/status.h"

namespace {

using Fields = std::map<std::string, std::string>;

constexpr int64_t kMs = 1'000'000;

// One step of a run, at a time in milliseconds: a status tick with new
// records ('d') or none ('-'), or a command sent ('c') and answered at once.
struct Step {
  // Steps are played in the order given, without sorting, so the times of a run must not decrease.
  int64_t ms;
  char kind;
  // Read only for a command. The default lets ticks() build a step from a time and a kind alone.
  Fields fields = {};
};

// Entries in `more` replace the defaults or join them, so a case spells out only what differs. A
// key cannot be removed this way, which is why the no_target case writes its whole map.
Fields start(Fields more = {}) {
  Fields fields{
      {"cmd", "start"}, {"target_ip", "198.18.0.1"}, {"gyro_enabled", "1"}, {"accel_enabled", "1"}};
  for (const auto &[name, value] : more) fields[name] = value;
  return fields;
}

const Fields kStop{{"cmd", "stop"}};

// Ticks every 250 ms from `from` to `to` with or without new records.
std::vector<Step> ticks(int64_t from, int64_t to, char kind) {
  std::vector<Step> steps;
  // Both ends are included: ticks(0, 1000, 'd') makes five steps, at 0, 250, 500, 750 and 1000.
  for (int64_t ms = from; ms <= to; ms += 250) steps.push_back({ms, kind});
  return steps;
}

// Joins runs in time order. Both operands must already be vectors, so a lone command is wrapped in
// std::vector<Step>{...} in the cases.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Plays the steps into a fresh watch and asks for its verdict at `at_ms`, which is separate from
// the last step's time. `seen` lives across the loop because its record counts are running totals,
// not amounts per tick.
CameraVerdict run(const std::vector<Step> &steps, int64_t at_ms, WatchContext context = {}) {
  CameraWatch watch(std::move(context));
  CameraSeen seen;
  for (const Step &step : steps) {
    const int64_t now = step.ms * kMs;
    if (step.kind == 'c') {
      // streaming(now) is evaluated before the command is handed over, so the watch is told
      // whether records were flowing ahead of it. In start_while_streaming the last records came
      // at 1000 and the Start at 1100, which leads to already_running.
      watch.command(now, watch.streaming(now), step.fields);
      continue;
    }
    if (step.kind == 'd') {
      seen.known = true;
      // 1000 and 250 more records per 250 ms tick agree with the 4000 Hz and 1000 Hz set below;
      // change them together.
      seen.records[0] += 1000;
      seen.records[1] += 250;
      seen.rates_hz = {4000.0, 1000.0};
    } else {
      // The totals stay as they were and only the rates fall to zero, so a quiet tick after
      // records still carries the old counts.
      seen.rates_hz = {0.0, 0.0};
    }
    watch.observe(now, seen);
  }
  return watch.verdict(at_ms * kMs);
}

struct Case {
  const char *name;
  std::vector<Step> steps;
  int64_t at_ms;
  CameraState state;
  const char *headline;
};

class CameraWatchRun : public ::testing::TestWithParam<Case> {};

TEST_P(CameraWatchRun, SaysWhatTheRecordsShow) {
  const Case &c = GetParam();
  const CameraVerdict v = run(c.steps, c.at_ms);
  // Comparing names makes a failure print readable states, and the std::string on one side makes
  // it a comparison of text, not of pointers.
  EXPECT_EQ(camera_state_name(v.state), std::string(camera_state_name(c.state)));
  EXPECT_EQ(v.headline, c.headline);
}

// The times sit on the edges of the rules. Two seconds after a Start is the limit: 1750 ms is
// still starting, 2000 ms is started_silent. Silence is counted from the last records and cut to
// whole seconds, so records ending at 1000 and a verdict at 4500 give 3.5 s, told as "3 s". In the
// stop case the last records are only 500 ms old, and the headline leaves the silence out.
INSTANTIATE_TEST_SUITE_P(
    Runs, CameraWatchRun,
    ::testing::Values(
        Case{"nothing_yet", ticks(0, 3000, '-'), 3000, CameraState::waiting,
             "No datagram from the camera yet."},
        Case{"streaming_without_a_command", ticks(0, 3000, 'd'), 3000, CameraState::streaming,
             "Streaming: gyroscope 4000 Hz, accelerometer 1000 Hz."},
        Case{"records_stop_by_themselves", ticks(0, 1000, 'd') + ticks(1250, 4500, '-'), 4500,
             CameraState::silent, "No data from the camera for 3 s."},
        Case{"start_then_records",
             ticks(0, 1000, '-') + std::vector<Step>{{1100, 'c', start()}} + ticks(1250, 3000, 'd'),
             3000, CameraState::streaming,
             "Streaming since the Start: gyroscope 4000 Hz, accelerometer 1000 Hz."},
        Case{"start_awaiting_its_records",
             std::vector<Step>{{0, 'c', start()}} + ticks(250, 1750, '-'), 1750,
             CameraState::starting,
             "The camera answered the Start; waiting for its first datagrams."},
        Case{"start_and_nothing_for_2_s",
             std::vector<Step>{{0, 'c', start()}} + ticks(250, 2000, '-'), 2000,
             CameraState::started_silent,
             "The camera answered the Start, but no datagram arrived within 2 s."},
        Case{"start_while_streaming",
             ticks(0, 1000, 'd') + std::vector<Step>{{1100, 'c', start()}} + ticks(1250, 4000, 'd'),
             4000, CameraState::already_running,
             "The camera was already streaming, so this Start changed nothing (settings apply "
             "after a Stop). Still streaming: gyroscope 4000 Hz, accelerometer 1000 Hz."},
        // Switching both sensors off acts on a running camera: its records end.
        Case{"start_while_streaming_with_both_off",
             ticks(0, 1000, 'd') +
                 std::vector<Step>{
                     {1100, 'c', start({{"gyro_enabled", "0"}, {"accel_enabled", "0"}})},
                     {1250, 'd'}} +
                 ticks(1500, 3500, '-'),
             3500, CameraState::started_silent,
             "The camera answered the Start, but no datagram arrived within 2 s."},
        Case{"records_that_end_after_a_start",
             std::vector<Step>{{0, 'c', start()}} + ticks(250, 1000, 'd') + ticks(1250, 5000, '-'),
             5000, CameraState::silent, "No data from the camera for 4 s."},
        // The last records of a stop land while it is answered.
        Case{"stop",
             ticks(0, 1000, 'd') + std::vector<Step>{{1100, 'c', kStop}, {1250, 'd'}} +
                 ticks(1500, 1750, '-'),
             1750, CameraState::stopped, "Stopped."},
        Case{"stop_some_seconds_ago",
             ticks(0, 1000, 'd') + std::vector<Step>{{1100, 'c', kStop}} + ticks(1250, 4500, '-'),
             4500, CameraState::stopped, "Stopped; the last datagram came 3 s ago."},
        Case{"records_again_after_a_stop",
             ticks(0, 1000, 'd') + std::vector<Step>{{1100, 'c', kStop}} + ticks(1250, 2000, '-') +
                 ticks(2250, 3000, 'd'),
             3000, CameraState::streaming,
             "Datagrams still arrive after the Stop (started again elsewhere?): gyroscope 4000 Hz, "
             "accelerometer 1000 Hz."},
        // Settings alone are no Start or Stop.
        Case{"intervals_change_nothing",
             ticks(0, 1000, 'd') +
                 std::vector<Step>{{1100, 'c', {{"write_interval_seconds", "5"}}}} +
                 ticks(1250, 2000, 'd'),
             2000, CameraState::streaming, "Streaming: gyroscope 4000 Hz, accelerometer 1000 Hz."}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// `first` is the full text of the leading cause, compared exactly.
struct CauseCase {
  const char *name;
  Fields start;
  WatchContext context;
  const char *first;
};

class StartCauses : public ::testing::TestWithParam<CauseCase> {};

// The surest cause first; the ones that cannot be told from here always follow.
TEST_P(StartCauses, SurestFirstThenTheUntellableOnes) {
  const CauseCase &c = GetParam();
  const CameraVerdict v =
      run(std::vector<Step>{{0, 'c', c.start}} + ticks(250, 2500, '-'), 2500, c.context);
  ASSERT_EQ(v.state, CameraState::started_silent);
  // Has to stop the test: with fewer than two causes, size() - 2 below would wrap around and index
  // out of range.
  ASSERT_GE(v.causes.size(), 2u);
  EXPECT_EQ(v.causes.front(), c.first);
  // rfind with position 0 matches only at the start of the text, so this checks a prefix.
  EXPECT_EQ(v.causes[v.causes.size() - 2].rfind("The camera may be running already", 0), 0u);
  EXPECT_EQ(v.causes.back(),
            "Port 5000 may be busy on the camera, so that its sender cannot send.");
}

// Agrees with the address in start() and with port 5000, so a case using it gets its leading cause
// from its own fields alone.
const WatchContext kHere{"198.18.0.1", 5000};

// A missing target and an empty one must give the same cause. In the last case nothing can be
// blamed for sure, so the first cause expected is the one the test also finds second to last.
INSTANTIATE_TEST_SUITE_P(
    Causes, StartCauses,
    ::testing::Values(
        CauseCase{"both_sensors_off", start({{"gyro_enabled", "0"}, {"accel_enabled", "0"}}), kHere,
                  "Both sensors are off in this Start: switch at least one on."},
        CauseCase{"no_target",
                  {{"cmd", "start"}},
                  kHere,
                  "No target address was given, so the camera has nowhere to send."},
        CauseCase{"blank_target", start({{"target_ip", ""}}), kHere,
                  "No target address was given, so the camera has nowhere to send."},
        CauseCase{"another_address", start({{"target_ip", "198.18.0.77"}}), kHere,
                  "The target address 198.18.0.77 is not this receiver's (198.18.0.1)."},
        CauseCase{"another_port",
                  start(),
                  {"198.18.0.1", 6000},
                  "This receiver listens on port 6000, but the camera sends to port 5000."},
        // One sensor off is no cause; an unknown own address judges no target.
        CauseCase{"one_sensor_off_address_unknown",
                  start({{"gyro_enabled", "0"}, {"target_ip", "10.0.0.9"}}),
                  {"", 5000},
                  "The camera may be running already, sending elsewhere: a Start while it runs "
                  "changes nothing, and settings apply after a Stop. Press Stop, then Start."}),
    [](const ::testing::TestParamInfo<CauseCase> &info) { return std::string(info.param.name); });

TEST(CameraWatch, JsonCarriesStateCausesAndSilence) {
  CameraWatch watch({"198.18.0.1", 5000});
  CameraSeen seen;
  seen.known = true;
  seen.records = {10, 2};
  watch.observe(0, seen);
  // The quote in the target must come out escaped inside the cause. Passing false says nothing was
  // streaming, so the Start is not taken for one sent to a running camera.
  watch.command(0, false, start({{"target_ip", "a\"b"}}));
  EXPECT_EQ(
      watch.json(2500 * kMs)
          .rfind(
              "{\"state\":\"started_silent\",\"headline\":\"The camera answered the Start, but no "
              "datagram arrived within 2 s.\",\"causes\":[\"The target address a\\\"b is not",
              0),
      0u)
      << watch.json(2500 * kMs);
  // Records and Start both fall at time 0, so the silence at 2500 ms is 2.500 s. The two closing
  // braces also pin the rates as the last member of the object.
  EXPECT_NE(watch.json(2500 * kMs)
                .find("\"silent_s\":2.500,\"rates_hz\":{\"gyro\":0.000,\"accel\":0.000}}"),
            std::string::npos)
      << watch.json(2500 * kMs);
}

TEST(ReceiverAddress, ListenAddressFirstThenTheRouteTowardsTheCamera) {
  EXPECT_EQ(receiver_address_for("198.18.0.1:5000", "198.18.0.2"), "198.18.0.1");
  // Bound to every address: the one from which this host reaches the camera.
  EXPECT_EQ(receiver_address_for("0.0.0.0:5000", "127.0.0.1"), "127.0.0.1");
  // Without a usable camera address there is no route to ask about, and the result is empty. An
  // empty address in the WatchContext is what keeps the address_unknown case above from judging
  // the target.
  EXPECT_EQ(receiver_address_for("0.0.0.0:5000", ""), "");
  EXPECT_EQ(receiver_address_for("0.0.0.0:5000", "no address"), "");
  EXPECT_EQ(camera_address_of("http://127.0.0.1:8080/local/brenmar/control.cgi"), "127.0.0.1");
  // The name localhost becomes the numeric address, while text that is no URL gives an empty
  // string.
  EXPECT_EQ(camera_address_of("http://localhost:8080/x"), "127.0.0.1");
  EXPECT_EQ(camera_address_of("not a url"), "");
}

// Files are listed by base name in the order added. The empty path is skipped, and the csv added a
// second time is listed once.
TEST(RecordingList, ServesOnlyNamesItMadeByTheirOwnPaths) {
  RecordingList list;
  list.add({"/data/rec/brenmar-1.csv", "/data/rec/brenmar-1.gcsv", ""});
  list.add({"/data/rec/brenmar-1.csv", "/data/rec/brenmar-2.csv"});
  EXPECT_EQ(list.names_json(), "[\"brenmar-1.csv\",\"brenmar-1.gcsv\",\"brenmar-2.csv\"]");
  ASSERT_NE(list.find("brenmar-2.csv"), nullptr);
  EXPECT_EQ(*list.find("brenmar-2.csv"), "/data/rec/brenmar-2.csv");
  // A lookup must match a listed name exactly: paths leading to a listed file, a trailing slash,
  // other letter case and a name that was not added all find nothing.
  for (const char *asked : {"", "../rec/brenmar-1.csv", "/data/rec/brenmar-1.csv", "brenmar-1.csv/",
                            "BRENMAR-1.CSV", "brenmar-3.csv"}) {
    EXPECT_EQ(list.find(asked), nullptr) << asked;
  }
}

}  // namespace
