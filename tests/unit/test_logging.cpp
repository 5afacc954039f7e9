// The logger's state and control operations, driven through the operations
// table against the simulated camera. Every start creates a real sender, so
// the tests run in a network namespace of their own (it binds 0.0.0.0:5000).
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/log.h"
#include "logger/logging.h"
#include "logger/sensors.h"
#include "logger/sensors_testing.h"
#include "platform/devices/sim/camsim.h"
#include "tests/unit/log_capture.h"
#include "tests/unit/motion_watcher.h"
#include "tests/unit/private_netns.h"
#include "tests/unit/sim_replay.h"

namespace {

// The logger runs without a control service here: no bus is involved.
const auto *const environment = ::testing::AddGlobalTestEnvironment(new PrivateNetnsEnvironment);

// A loopback address, so the datagrams do not leave the host.
constexpr const char *kTarget = "127.0.0.2";

// rfind with position 0 tries the match at the start of the text only, so a prefix further along a
// line does not count.
std::vector<std::string> lines_starting(const LogCapture &log, const std::string &prefix) {
  std::vector<std::string> out;
  for (const auto &text : log.texts()) {
    if (text.rfind(prefix, 0) == 0) out.push_back(text);
  }
  return out;
}

// Compares whole texts, so callers must include the closing line break.
size_t count_of(const LogCapture &log, const std::string &text) {
  size_t n = 0;
  for (const auto &line : log.texts()) n += line == text;
  return n;
}

// Gives each test a newly initialised logger on a replayed camera. The captured lines are cleared
// last, so a test sees only what it caused itself.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_reset_level();
    sensors_reset_for_testing();
    // Two samples of each sensor: every run sends two 34-byte datagrams.
    replay_.use(make_samples(2, 1), make_samples(2, 2));
    logger_init(nullptr);
    // Kept apart from logger_self, because some tests set that to null for a while and put it back
    // from here.
    state_ = logger_self;
    ASSERT_NE(state_, nullptr);
    log_.clear();
  }

  void TearDown() override {
    // A test may end, or fail, with the sender still running. It is stopped before the cleanup,
    // which would otherwise release subscriptions under it.
    if (state_->running) pelvast_log_stop(state_);
    dc_cleanup_at_exit();
  }

  // Starts with kTarget and waits for the run's two datagrams.
  void start_and_wait_for_both_samples() {
    // The target comes first because a start without one is refused. Once both datagrams are in,
    // the replay has nothing more to send and the run is in a settled state.
    send_set_target_ip_cmd(kTarget);
    ASSERT_EQ(send_start_cmd(), 0);
    ASSERT_EQ(watcher_.take(2).size(), 2u);
  }

  // ends_before is the count taken before the start, so the leaving line of an earlier run does
  // not satisfy the wait.
  bool wait_for_sender_end(size_t ends_before) {
    return wait_until([&] { return count_of(log_, "write_data_thread leaving\n") > ends_before; });
  }

  LogCapture log_;
  SimReplay replay_;
  MotionWatcher watcher_;
  LoggerState *state_ = nullptr;
};

TEST_F(LoggingTest, InitGivesTheDefaults) {
  EXPECT_EQ(state_->write_interval_seconds, 10);
  EXPECT_EQ(state_->wait_interval_seconds, 300);
  EXPECT_EQ(send_get_gyro_enabled_cmd(), 1);
  EXPECT_EQ(send_get_accel_enabled_cmd(), 1);
  EXPECT_EQ(state_->gyro_rate_div, 1);
  EXPECT_EQ(state_->accel_rate_div, 0);
  EXPECT_EQ(send_is_running_cmd(), 0);
  EXPECT_EQ(state_->target_ip, nullptr);
  EXPECT_EQ(state_->storage_root, nullptr);
  EXPECT_EQ(state_->gyro_handle, nullptr);
  EXPECT_EQ(state_->accel_handle, nullptr);
  EXPECT_EQ(state_->stop_requested.load(), 0);
  // Checks the entries of the operations table directly, since a null one would otherwise show
  // only when called.
  for (void *entry : {reinterpret_cast<void *>(logger_ops->stop),
                      reinterpret_cast<void *>(logger_ops->set_gyro_rate_div),
                      reinterpret_cast<void *>(logger_ops->set_accel_rate_div),
                      reinterpret_cast<void *>(logger_ops->get_wait_interval)}) {
    EXPECT_NE(entry, nullptr);
  }
  // The control service is started with the state once it has its defaults.
  static LoggerState *handed = nullptr;
  // Static, because the callback is a plain function pointer and its lambda can capture nothing.
  static int handed_wait = 0;
  logger_init([](LoggerState *s) {
    handed = s;
    handed_wait = s->wait_interval_seconds;
  });
  EXPECT_EQ(handed, logger_self);
  // The value was read inside the callback, so this shows the defaults were in place before the
  // control service was called, not merely afterwards.
  EXPECT_EQ(handed_wait, 300);
}

// One getter with the value it returns and the exact debug lines it writes, once with a state and
// once with logger_self null.
struct IntervalGetter {
  const char *name;
  int (*get)();
  int stored;
  std::vector<std::string> lines;  // with state
  std::vector<std::string> null_lines;
};

TEST_F(LoggingTest, IntervalGettersLogTheirDebugLines) {
  // The texts are compared character for character, including the numbers after "logging:" and the
  // doubled line ends.
  const IntervalGetter getters[] = {
      {"write", send_get_write_interval_cmd, 10,
       {"[DEBUG]: logging:313:_get_write_interval(): write_interval_seconds \n",
        "[DEBUG]: logging:318:_get_write_interval(): write_interval_seconds 10\n \n"},
       {"[DEBUG]: logging:313:_get_write_interval(): write_interval_seconds \n",
        "[DEBUG]: logging:315:_get_write_interval(): self pointer is NULL \n"}},
      {"wait", send_get_wait_interval_cmd, 300,
       {"[DEBUG]: logging:330:_get_wait_interval(): wait_interval_seconds \n",
        "[DEBUG]: logging:335:_get_wait_interval(): wait_interval_seconds 300\n \n"},
       {"[DEBUG]: logging:330:_get_wait_interval(): wait_interval_seconds \n",
        "[DEBUG]: logging:332:_get_wait_interval(): self pointer is NULL \n"}},
  };
  for (const auto &g : getters) {
    SCOPED_TRACE(g.name);
    log_.clear();
    EXPECT_EQ(g.get(), g.stored);
    EXPECT_EQ(log_.texts(), g.lines);

    log_.clear();
    // Without a state the getter must return -1 and say why. The pointer is put back before the
    // lines are compared, so nothing after this runs without a state.
    logger_self = nullptr;
    EXPECT_EQ(g.get(), -1);
    logger_self = state_;
    EXPECT_EQ(log_.texts(), g.null_lines);
  }
}

// Each setter stores its value unchecked, in its own field only.
TEST_F(LoggingTest, SettersStoreWhatTheyAreGiven) {
  // `read` takes the state because the two dividers are read from its fields; the other cases go
  // through the getter commands and ignore the argument.
  struct Case {
    const char *name;
    void (*set)();
    int (*read)(const LoggerState &);
    int expected;
  };
  // The values include 0, negatives and an enable flag of 2, and each must come back as given.
  // Each also differs from its field's default, or the count of changed fields below would be 0.
  const Case cases[] = {
      {"write interval 0", [] { send_set_write_interval_cmd(0); },
       [](const LoggerState &) { return send_get_write_interval_cmd(); }, 0},
      {"wait interval -1", [] { send_set_wait_interval_cmd(-1); },
       [](const LoggerState &) { return send_get_wait_interval_cmd(); }, -1},
      {"gyro enabled 2", [] { send_set_gyro_enabled_cmd(2); },
       [](const LoggerState &) { return send_get_gyro_enabled_cmd(); }, 2},
      {"accel enabled 0", [] { send_set_accel_enabled_cmd(0); },
       [](const LoggerState &) { return send_get_accel_enabled_cmd(); }, 0},
      {"accel divider (slot 12)", [] { send_set_accel_rate_div_cmd(9); },
       [](const LoggerState &s) { return s.accel_rate_div; }, 9},
      {"gyro divider (slot 13)", [] { send_set_gyro_rate_div_cmd(-3); },
       [](const LoggerState &s) { return s.gyro_rate_div; }, -3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from the defaults, so a value stored by the case before does not count as a
    // change.
    logger_init(nullptr);
    const int write = logger_self->write_interval_seconds, wait = logger_self->wait_interval_seconds;
    const int gyro_div = logger_self->gyro_rate_div, accel_div = logger_self->accel_rate_div;
    c.set();
    EXPECT_EQ(c.read(*logger_self), c.expected);
    // Nothing else moved.
    const int changed = (logger_self->write_interval_seconds != write) +
                        (logger_self->wait_interval_seconds != wait) +
                        (logger_self->gyro_rate_div != gyro_div) +
                        (logger_self->accel_rate_div != accel_div) +
                        (logger_self->gyro_enabled.load() != 1) +
                        (logger_self->accel_enabled.load() != 1);
    // Exactly one of the six compared fields may differ. A setter that wrote to the other divider,
    // or to both, would be caught here or by the read above.
    EXPECT_EQ(changed, 1);
  }
}

TEST_F(LoggingTest, TargetIpKeepsOnlyTheLatestCopy) {
  char text[] = "198.18.0.1";
  send_set_target_ip_cmd(text);
  text[0] = 'X';  // a copy, not the caller's text
  EXPECT_STREQ(state_->target_ip, "198.18.0.1");
  send_set_target_ip_cmd("198.18.0.7");
  EXPECT_STREQ(state_->target_ip, "198.18.0.7");
  // Old and new text are the same memory here, so the copy has to be made before the old text is
  // freed.
  send_set_target_ip_cmd(state_->target_ip);  // its own text
  EXPECT_STREQ(state_->target_ip, "198.18.0.7");
  send_set_target_ip_cmd(nullptr);
  EXPECT_EQ(state_->target_ip, nullptr);
}

// ---- the run-state table ---------------------------------------------------

enum class Step { set_target, start, stop, gyro_off, accel_off, wait_sender_end };

// One step of a table row and what must hold after it. The running state is checked after every
// step, the status only where a command returns one.
struct Action {
  Step step;
  int status;   // start and stop only
  int running;  // after the step
};

struct StateCase {
  const char *name;
  std::vector<Action> actions;
};

class LoggingStates : public LoggingTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(LoggingStates, StatusesAndTransitions) {
  size_t ends = 0;  // senders seen ending so far
  for (size_t i = 0; i < GetParam().actions.size(); ++i) {
    const Action &a = GetParam().actions[i];
    SCOPED_TRACE("step " + std::to_string(i));
    // Taken before the step, because a stop sets the state's handles to null while the checks
    // after it still look at the handles themselves. They must therefore stay readable after being
    // released.
    DcHandle *const gyro = state_->gyro_handle;
    DcHandle *const accel = state_->accel_handle;
    switch (a.step) {
      case Step::set_target:
        send_set_target_ip_cmd(kTarget);
        break;
      case Step::start:
        ends = count_of(log_, "write_data_thread leaving\n");
        EXPECT_EQ(send_start_cmd(), a.status);
        // Tells a refused start from one that found a run in progress. Both return -1, but the
        // second must leave the running stream's handles alone.
        if (a.status == -1 && a.running == 0) {
          // A refused start holds nothing.
          EXPECT_EQ(state_->gyro_handle, nullptr);
          EXPECT_EQ(state_->accel_handle, nullptr);
        }
        break;
      case Step::stop:
        EXPECT_EQ(send_stop_cmd(), a.status);
        // Every stop forgets the target and the run's subscriptions.
        EXPECT_EQ(state_->target_ip, nullptr);
        EXPECT_EQ(state_->sender_target_ip, nullptr);
        EXPECT_EQ(state_->gyro_handle, nullptr);
        EXPECT_EQ(state_->accel_handle, nullptr);
        // A handle is null here when its sensor was not set up or nothing had been started.
        for (DcHandle *h : {gyro, accel}) {
          if (h != nullptr) {
            EXPECT_EQ(h->subscription_id, -1);
          }
        }
        // The flag has to be down again, so that it does not carry over into the next run.
        EXPECT_EQ(state_->stop_requested.load(), 0);
        break;
      case Step::gyro_off:
        send_set_gyro_enabled_cmd(0);
        break;
      case Step::accel_off:
        send_set_accel_enabled_cmd(0);
        break;
      case Step::wait_sender_end:
        EXPECT_TRUE(wait_for_sender_end(ends));
        break;
    }
    EXPECT_EQ(send_is_running_cmd(), a.running);
  }
}

// These constants expect the logger to be stopped, except start_ok. A row that changes a setting
// during a run has to write its action out with running 1, as the last row does.
constexpr Action set_target{Step::set_target, 0, 0};
constexpr Action gyro_off{Step::gyro_off, 0, 0};
constexpr Action accel_off{Step::accel_off, 0, 0};
constexpr Action start_ok{Step::start, 0, 1};
constexpr Action stop_ok{Step::stop, 0, 0};

// Rows read as command sequences. In start_after_stop_without_target the first stop forgets the
// target, so the next start gives -1 and stays stopped; once a target is set again, the same start
// succeeds.
INSTANTIATE_TEST_SUITE_P(
    Table, LoggingStates,
    ::testing::Values(
        StateCase{"stop_while_stopped", {stop_ok, stop_ok}},
        StateCase{"start_then_stop", {set_target, start_ok, stop_ok, stop_ok}},
        StateCase{"start_twice", {set_target, start_ok, {Step::start, -1, 1}, stop_ok}},
        StateCase{"both_disabled_fresh", {gyro_off, accel_off, {Step::start, -1, 0}, stop_ok}},
        // Nothing of the earlier run counts as this start's stream.
        StateCase{"both_disabled_after_a_run",
                  {set_target, start_ok, stop_ok, gyro_off, accel_off, set_target,
                   {Step::start, -1, 0}, stop_ok}},
        StateCase{"start_after_stop_without_target",
                  {set_target, start_ok, stop_ok, {Step::start, -1, 0}, stop_ok, set_target,
                   start_ok, stop_ok}},
        StateCase{"start_without_target_on_a_fresh_daemon", {{Step::start, -1, 0}, stop_ok}},
        StateCase{"sensors_off_while_running",
                  {set_target, start_ok, {Step::gyro_off, 0, 1}, {Step::accel_off, 0, 1}, stop_ok}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- lines and finer points ------------------------------------------------

TEST_F(LoggingTest, StopLogsItsStepsAndTheSenderResult) {
  // Waiting for both datagrams makes the sender's result predictable: it ends with 34, the size of
  // a datagram.
  start_and_wait_for_both_samples();
  log_.clear();
  EXPECT_EQ(send_stop_cmd(), 0);
  // The expected line is built with the same %p, so the test does not depend on how the platform
  // prints a pointer.
  g_autofree char *joined = g_strdup_printf("pelvast_log_stop: joined thread: err 0, reval %p\n",
                                            GINT_TO_POINTER(34));
  const std::vector<std::string> expected = {
      "pelvast_log_stop: sending signal\n", "pelvast_log_stop: sent signal\n",
      "pelvast_log_stop: joining thread\n", joined};
  // Only lines with this prefix are compared, because the sender thread writes its own lines
  // around the same time.
  EXPECT_EQ(lines_starting(log_, "pelvast_log_stop:"), expected);
}

TEST_F(LoggingTest, StopWhileStoppedSaysSo) {
  EXPECT_EQ(send_stop_cmd(), 0);
  // The whole capture is compared, so a stop with nothing to stop must write this one line and no
  // other.
  EXPECT_EQ(log_.lines(), (std::vector<LoggedLine>{{LOG_INFO, "pelvast_log_stop: already stopped\n"}}));
}

TEST_F(LoggingTest, SecondStartIsRefusedOnBothChannels) {
  start_and_wait_for_both_samples();
  // The handle and its subscription number are kept to show that the refused start neither
  // replaced nor renewed them.
  DcHandle *const gyro = state_->gyro_handle;
  const int gyro_id = gyro->subscription_id;
  log_.clear();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(send_start_cmd(), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "pelvast_log_start: already running\n");
  EXPECT_EQ(log_.lines(), (std::vector<LoggedLine>{{LOG_INFO, "pelvast_log_start: already running\n"}}));
  // The running sender and its subscriptions are untouched.
  EXPECT_EQ(state_->gyro_handle, gyro);
  EXPECT_EQ(gyro->subscription_id, gyro_id);
  // No leaving line means the sender of the first start is still at work.
  EXPECT_EQ(count_of(log_, "write_data_thread leaving\n"), 0u);
}

TEST_F(LoggingTest, FailedSetUpsAreReportedAndNothingStarts) {
  // Two places for a set-up to fail: opening the device, and subscribing once it is open. Both
  // must end in the same report and the same clean state.
  for (const char *fault : {"open-datacache0", "subscribe"}) {
    SCOPED_TRACE(fault);
    setenv("CAMSIM_CONFIG_WORD", "0x00a50000", 1);
    setenv("CAMSIM_FAIL", fault, 1);
    // The reset comes after the variables are set, so the simulator takes up the fault and the
    // starting word.
    camsim_reset();
    sensors_reset_for_testing();
    log_.clear();
    send_set_target_ip_cmd(kTarget);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(send_start_cmd(), -1);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Read before the variables are removed and the simulator is reset, so it is the value the
    // failed start left behind.
    const uint32_t word = camsim_config_word();
    unsetenv("CAMSIM_FAIL");
    unsetenv("CAMSIM_CONFIG_WORD");
    camsim_reset();

    // Standard output does not say which sensor failed and so repeats its line; the log names
    // gyro_raw and accel_raw.
    EXPECT_EQ(out,
              "pelvast_log_start: eis_dc_setup failed\npelvast_log_start: eis_dc_setup failed\n"
              "pelvast_log_start: no sensor stream set up; not starting\n");
    const std::vector<LoggedLine> expected = {
        {LOG_WARNING, "pelvast_log_start: eis_dc_setup gyro_raw failed\n"},
        {LOG_WARNING, "pelvast_log_start: eis_dc_setup accel_raw failed\n"},
        {LOG_WARNING, "pelvast_log_start: no sensor stream set up; not starting\n"},
    };
    EXPECT_EQ(log_.lines(), expected);
    EXPECT_EQ(send_is_running_cmd(), 0);
    EXPECT_EQ(state_->gyro_handle, nullptr);
    EXPECT_EQ(state_->accel_handle, nullptr);
    EXPECT_EQ(word, 0x00a50000u);  // each failed set-up put the word back
    EXPECT_STREQ(state_->target_ip, kTarget);  // only a stop forgets it
  }
}

// The target is checked before anything is subscribed.
TEST_F(LoggingTest, StartWithoutAUsableTargetIsRefusedBeforeSubscribing) {
  struct Case {
    const char *target;
    const char *line;
  };
  // The cases are no target, an empty one, a trailing space, the any-address, and a text with a
  // line break. The break must be logged as a backslash and an n, so that a target cannot put a
  // line of its own into the log.
  const Case cases[] = {
      {nullptr, "pelvast_log_start: no target address; not starting\n"},
      {"", "pelvast_log_start: target address \"\" is not an IPv4 host address; not starting\n"},
      {"198.18.0.1 ", "pelvast_log_start: target address \"198.18.0.1 \" is not an IPv4 host "
                      "address; not starting\n"},
      {"0.0.0.0", "pelvast_log_start: target address \"0.0.0.0\" is not an IPv4 host address; "
                  "not starting\n"},
      {"host\nFAKE: line", "pelvast_log_start: target address \"host\\nFAKE: line\" is not an "
                           "IPv4 host address; not starting\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.target != nullptr ? c.target : "(null)");
    log_.clear();
    send_set_target_ip_cmd(c.target);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(send_start_cmd(), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
    // One line in all: a subscription attempt before the check would have left lines of its own.
    EXPECT_EQ(log_.lines(), (std::vector<LoggedLine>{{LOG_WARNING, c.line}}));
    EXPECT_EQ(send_is_running_cmd(), 0);
    EXPECT_EQ(state_->gyro_handle, nullptr);
    EXPECT_EQ(state_->accel_handle, nullptr);
  }
  // Nothing was set up: the data-cache device was never even needed.
  DcHandle *gyro = eis_dc_setup("gyro_raw", 1);
  ASSERT_NE(gyro, nullptr);
  // Number 1 shows that this is the first subscription given out, so none of the refused starts
  // took one.
  EXPECT_EQ(gyro->subscription_id, 1);
  // This handle was made by the test and is not in the state, so the fixture's stop would not
  // release it.
  unsubscribe_and_close(gyro);
}

// The stop gives back every subscription of the run, whatever the enable
// flags say by then; a sensor switched on meanwhile was never set up.
TEST_F(LoggingTest, StopReleasesWhatTheStartSubscribed) {
  struct Case {
    const char *name;
    int gyro_at_start, accel_at_start;  // enable flags for the start
    int gyro_at_stop, accel_at_stop;    // and as the stop finds them
  };
  const Case cases[] = {
      {"gyro switched off", 1, 1, 0, 1},
      {"accel switched off", 1, 1, 1, 0},
      {"both switched off", 1, 1, 0, 0},
      {"accel switched on, never set up", 1, 0, 1, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    setenv("CAMSIM_CONFIG_WORD", "0x00a50000", 1);
    replay_.use(make_samples(2, 1), make_samples(2, 2));
    sensors_reset_for_testing();
    // The flags have to be set before the start, which sets up only the enabled sensors. The
    // target is set in each round because the stop at the end of the last one forgot it.
    send_set_gyro_enabled_cmd(c.gyro_at_start);
    send_set_accel_enabled_cmd(c.accel_at_start);
    send_set_target_ip_cmd(kTarget);
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(send_start_cmd(), 0);
    DcHandle *const gyro = state_->gyro_handle;
    DcHandle *const accel = state_->accel_handle;
    EXPECT_EQ(gyro != nullptr, c.gyro_at_start != 0);
    EXPECT_EQ(accel != nullptr, c.accel_at_start != 0);
    // The word must have changed by now, or finding the starting value after the stop would prove
    // nothing.
    EXPECT_NE(camsim_config_word(), 0x00a50000u);
    send_set_gyro_enabled_cmd(c.gyro_at_stop);
    send_set_accel_enabled_cmd(c.accel_at_stop);
    EXPECT_EQ(send_stop_cmd(), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    for (DcHandle *h : {gyro, accel}) {
      if (h != nullptr) {
        EXPECT_EQ(h->subscription_id, -1);
      }
    }
    EXPECT_EQ(camsim_config_word(), 0x00a50000u);
    // In the last case accel is enabled at the stop but has no handle. A stop that went by the
    // flags would try to release it and complain of a NULL handle.
    EXPECT_EQ(err.find("NULL handle"), std::string::npos) << err;
    unsetenv("CAMSIM_CONFIG_WORD");
  }
}

TEST_F(LoggingTest, FailedThreadCreationGivesBackWhatTheStartTook) {
  setenv("CAMSIM_CONFIG_WORD", "0x00a50000", 1);
  replay_.use(make_samples(2, 1), make_samples(2, 2));
  sensors_reset_for_testing();
  const SenderThreadCreate real = logger_create_thread;
  // Fails like pthread_create, by returning the error number, and makes no thread. The start has
  // subscribed by then and must undo that itself.
  logger_create_thread = [](pthread_t *, void *(*)(void *), void *) { return EAGAIN; };
  send_set_target_ip_cmd(kTarget);
  ::testing::internal::CaptureStdout();
  const int status = send_start_cmd();
  ::testing::internal::GetCapturedStdout();
  // Put back before the checks, so the second start below makes a real thread.
  logger_create_thread = real;

  // The error number itself is returned here, while the refusals in the other tests give -1.
  EXPECT_EQ(status, EAGAIN);
  EXPECT_EQ(send_is_running_cmd(), 0);
  EXPECT_EQ(state_->gyro_handle, nullptr);
  EXPECT_EQ(state_->accel_handle, nullptr);
  EXPECT_EQ(state_->sender_target_ip, nullptr);
  EXPECT_EQ(camsim_config_word(), 0x00a50000u);
  EXPECT_EQ(count_of(log_, "pelvast_log_start: cannot create the sender thread: " +
                               std::string(strerror(EAGAIN)) + "\n"),
            1u);
  // The slots are free: the next start's subscriptions are the only ones.
  ASSERT_EQ(send_start_cmd(), 0);
  // No target is set again for this start: the failed one kept it, as only a stop clears it.
  EXPECT_NE(state_->gyro_handle->subscription_id, -1);
  EXPECT_EQ(send_stop_cmd(), 0);
  EXPECT_EQ(camsim_config_word(), 0x00a50000u);
  unsetenv("CAMSIM_CONFIG_WORD");
}

// A writer thread that cannot be made is a recording failure like any
// other: with a target the stream starts and runs without a recording;
// recording only, there is nothing to start.
TEST_F(LoggingTest, AWriterThatCannotStartLeavesTheStreamRunning) {
  const RecorderThreadCreate real = recorder_create_thread;
  // Replaces the function for the recorder's thread only; the sender's is still created as usual.
  recorder_create_thread = [](pthread_t *, void *(*)(void *), void *) { return EAGAIN; };
  ::testing::internal::CaptureStdout();
  // Choosing a disk asks for a recording. The helper on the next line adds a target, so this run
  // has two things to do and loses one of them.
  send_set_disk_id_cmd("sd0");
  start_and_wait_for_both_samples();
  EXPECT_EQ(send_is_running_cmd(), 1);
  EXPECT_EQ(send_get_recording_uuid_cmd(), nullptr);
  EXPECT_EQ(state_->recorder, nullptr);
  EXPECT_STREQ(logger_recording_state(state_), "not started");
  EXPECT_EQ(send_stop_cmd(), 0);
  // Nothing may be counted as recorded when there was no writer.
  EXPECT_EQ(state_->counters.recorded_records.load(), 0u);

  // The stop forgot the target, so with the disk alone the recording is all this start has to do,
  // and it must fail as a whole.
  send_set_disk_id_cmd("sd0");
  EXPECT_EQ(send_start_cmd(), -1);
  EXPECT_EQ(send_is_running_cmd(), 0);
  EXPECT_EQ(state_->gyro_handle, nullptr);
  EXPECT_EQ(state_->accel_handle, nullptr);
  EXPECT_STREQ(logger_recording_state(state_), "not started");
  ::testing::internal::GetCapturedStdout();
  recorder_create_thread = real;
  // Matched by part of the text, because the line goes on with the cause. Both starts report the
  // recording's failure, but only the second is refused, which is why the next check counts one.
  size_t refusals = 0;
  for (const std::string &line : log_.texts()) {
    refusals += line.find("2003 Failed to create log or log entry (cannot start the writer") !=
                std::string::npos;
  }
  EXPECT_EQ(refusals, 2u);
  EXPECT_EQ(count_of(log_, "pelvast_log_start: the recording cannot start; not starting\n"), 1u);
}

// A sender that cannot bind its local port (a receiver on this host holds
// it) refuses the start: nothing is left held, and the cause is given.
TEST_F(LoggingTest, StartWhoseSenderCannotBindIsRefusedAndGivesBackWhatItTook) {
  setenv("CAMSIM_CONFIG_WORD", "0x00a50000", 1);
  camsim_reset();
  sensors_reset_for_testing();
  // -1 stands for "not called yet", so the 0 expected later shows that the observer ran and saw a
  // stopped logger. Static because the observer's lambda captures nothing.
  static int announced_running = -1;
  logger_run_observer = [](LoggerState *s) { announced_running = s->running; };
  const int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(5000);
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&local), sizeof local), 0) << strerror(errno);

  send_set_target_ip_cmd(kTarget);
  ::testing::internal::CaptureStdout();
  const int status = send_start_cmd();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The same text is expected in three places: on standard output, in the log and in the state's
  // setup_failure.
  const std::string cause = "local UDP port 5000 is taken (" + std::string(strerror(EADDRINUSE)) +
                            "), for instance by a receiver on this host";

  EXPECT_EQ(status, -1);
  EXPECT_EQ(send_is_running_cmd(), 0);
  EXPECT_EQ(announced_running, 0);
  // The two lines before the refusal come from releasing the gyro and accel handles, so everything
  // is given back before the cause is reported.
  EXPECT_EQ(out, "unsubscribe_and_close\nunsubscribe_and_close\npelvast_log_start: " + cause +
                     "; not starting\n");
  const auto lines = log_.lines();
  ASSERT_GE(lines.size(), 2u);
  // The sender thread has to be gone before the start returns, so its leaving line stands just
  // before the refusal. Only the last two lines are compared; earlier ones are left open.
  EXPECT_EQ(lines[lines.size() - 2], (LoggedLine{LOG_INFO, "write_data_thread leaving\n"}));
  EXPECT_EQ(lines.back(),
            (LoggedLine{LOG_WARNING, "pelvast_log_start: " + cause + "; not starting\n"}));
  EXPECT_STREQ(state_->setup_failure, cause.c_str());
  EXPECT_EQ(state_->gyro_handle, nullptr);
  EXPECT_EQ(state_->accel_handle, nullptr);
  EXPECT_EQ(state_->sender_target_ip, nullptr);
  EXPECT_EQ(state_->stop_requested.load(), 0);
  EXPECT_EQ(camsim_config_word(), 0x00a50000u);
  EXPECT_STREQ(state_->target_ip, kTarget);  // only a stop forgets it

  // With the port free again the same target streams, and the cause is gone.
  close(holder);
  ASSERT_EQ(send_start_cmd(), 0);
  EXPECT_EQ(announced_running, 1);
  // A start that succeeds must clear the old cause, or a status reader would still be shown it.
  EXPECT_EQ(state_->setup_failure, nullptr);
  EXPECT_EQ(watcher_.take(2).size(), 2u);
  EXPECT_EQ(send_stop_cmd(), 0);
  EXPECT_EQ(camsim_config_word(), 0x00a50000u);
  // The observer is a global and would otherwise go on being called in later tests.
  logger_run_observer = nullptr;
  unsetenv("CAMSIM_CONFIG_WORD");
}

TEST_F(LoggingTest, NewTargetWhileRunningLeavesTheSenderCopyAlone) {
  start_and_wait_for_both_samples();
  char *const sender_copy = state_->sender_target_ip;
  ASSERT_NE(sender_copy, nullptr);
  // Two separate copies of the same text, since the sender reads its own while control commands
  // may replace the other.
  EXPECT_NE(sender_copy, state_->target_ip);
  // Set twice, so that a copy made during the run is itself replaced. Neither change may move or
  // alter the text the sender uses.
  send_set_target_ip_cmd("198.18.0.1");
  send_set_target_ip_cmd("198.18.0.3");
  EXPECT_STREQ(state_->target_ip, "198.18.0.3");
  EXPECT_EQ(state_->sender_target_ip, sender_copy);
  EXPECT_STREQ(state_->sender_target_ip, kTarget);
  EXPECT_EQ(send_stop_cmd(), 0);
  EXPECT_EQ(state_->target_ip, nullptr);
  EXPECT_EQ(state_->sender_target_ip, nullptr);
}

// Process shutdown ends the sender before the exit-time cleanup can release
// the subscriptions under it, and leaves the releasing to that cleanup.
TEST_F(LoggingTest, ShutdownJoinsTheSenderAndKeepsTheSubscriptions) {
  start_and_wait_for_both_samples();
  // Waits at most 2000 ms, and the null callback means nothing can cut the wait short.
  EXPECT_TRUE(logger_shutdown(2000, nullptr));
  EXPECT_EQ(count_of(log_, "write_data_thread leaving\n"), 1u);
  EXPECT_EQ(send_is_running_cmd(), 0);
  EXPECT_EQ(state_->stop_requested.load(), 0);
  // The sender has ended but the handles are still subscribed, unlike after a stop.
  EXPECT_NE(state_->gyro_handle->subscription_id, -1);
  EXPECT_NE(state_->accel_handle->subscription_id, -1);
  // Shutdown does not go through the stop command, so none of that command's lines may appear.
  EXPECT_TRUE(lines_starting(log_, "pelvast_log_stop:").empty());

  dc_cleanup_at_exit();
  // The cleanup marks the handles as released but leaves them in the state, where they can still
  // be read.
  EXPECT_EQ(state_->gyro_handle->subscription_id, -1);
  EXPECT_EQ(state_->accel_handle->subscription_id, -1);

  log_.clear();
  // A second call finds no sender, reports success and writes nothing.
  EXPECT_TRUE(logger_shutdown(2000, nullptr));  // nothing left to end
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(LoggingTest, ShutdownBeforeInitDoesNothing) {
  // Null stands for a process that ends before logger_init. It is put back afterwards for the
  // fixture's tear-down.
  logger_self = nullptr;
  EXPECT_TRUE(logger_shutdown(2000, nullptr));
  logger_self = state_;
  EXPECT_TRUE(log_.lines().empty());
}

// A sender stuck in a device read does not hold the exit up: the wait ends
// at its bound, or at once when told to give up.
TEST_F(LoggingTest, ShutdownGivesUpOnASenderStuckInARead) {
  struct Case {
    const char *name;
    bool (*abandon)();
    const char *line;
  };
  // Without a callback the wait runs its full 300 ms; a callback that returns true ends it early.
  // The two outcomes differ only in the line logged.
  const Case cases[] = {
      {"bound", nullptr,
       "logger_shutdown: the sender has not ended after 300 ms; exiting without it\n"},
      {"signalled again", [] { return true; },
       "logger_shutdown: signalled again; exiting without waiting for the sender\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    setenv("CAMSIM_FAIL", "read-hang", 1);
    // The reset makes the simulator take up the read-hang fault before the start opens anything.
    camsim_reset();
    sensors_reset_for_testing();
    log_.clear();
    send_set_target_ip_cmd(kTarget);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(send_start_cmd(), 0);
    // The started line shows only that the thread runs. The quiet time after it lets the thread
    // get into the read, where it cannot notice a stop request.
    ASSERT_TRUE(wait_until([&] { return count_of(log_, "write_data_thread started\n") == 1; }));
    std::this_thread::sleep_for(kQuietWindow);  // into the read that never returns

    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(logger_shutdown(300, c.abandon));
    const auto waited = std::chrono::steady_clock::now() - began;
    // A wide bound for slow machines: it tells a wait that gave up from one that hung, and does
    // not measure the 300 ms.
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_EQ(count_of(log_, c.line), 1u);
    // The sender is still inside its read, so the false result above is not a late success.
    EXPECT_EQ(count_of(log_, "write_data_thread leaving\n"), 0u);

    // Only a reset of the simulator lets the read go; the sender then ends.
    unsetenv("CAMSIM_FAIL");
    camsim_reset();
    // An abandoned sender is not forgotten: once the read returns, a second shutdown can still
    // wait for it and succeed.
    EXPECT_TRUE(logger_shutdown(10000, nullptr));
    EXPECT_EQ(count_of(log_, "write_data_thread leaving\n"), 1u);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("Start sending"), std::string::npos);
    // Shutdown leaves the handles in the state, so they are dropped here before the next round
    // resets the sensors and starts again.
    state_->gyro_handle = state_->accel_handle = nullptr;
  }
}

}  // namespace
