// The sender thread against the simulated camera, in a network namespace of
// the test's own: datagrams go to 127.0.0.2:5000 and are watched with a raw
// UDP socket (the sender's own socket holds 0.0.0.0:5000).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logger/logging.h"
#include "records/motion_record.h"
#include "logger/sender.h"
#include "logger/sensors.h"
#include "logger/sensors_testing.h"
#include "platform/devices/sim/camsim.h"
#include "tests/unit/log_capture.h"
#include "tests/unit/motion_watcher.h"
#include "tests/unit/private_netns.h"
#include "tests/unit/sim_replay.h"

namespace {

// The variable exists only so that the registration runs during static initialisation, before the
// tests are started. GoogleTest takes ownership of the environment object and deletes it, so
// nothing here may do so.
const auto *const netns_environment =
    ::testing::AddGlobalTestEnvironment(new PrivateNetnsEnvironment);

using namespace std::chrono_literals;

// Uses the program's own encoder, so a comparison with this shows which sample was sent and in
// what order, but not that the byte layout is right.
Bytes gyro_record(const MotionSample &s) {
  Bytes out(kMotionRecordSize);
  encode_gyro_record(s.sec, s.usec, s.x, s.y, s.z, out.data());
  return out;
}

Bytes accel_record(const MotionSample &s) {
  Bytes out(kMotionRecordSize);
  encode_accel_record(s.sec, s.usec, s.x, s.y, s.z, out.data());
  return out;
}

// The result includes the entries "." and ".." and the descriptor opendir itself holds while
// counting. These are the same each time, so only the difference between two counts means
// something.
int open_fd_count() {
  int count = 0;
  if (DIR *dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

// Runs the real sender thread on a LoggerState owned by the fixture. A test sets samples,
// subscribes, starts the thread, watches the datagrams and joins it with stop() or run_to_end(),
// both of which return the thread's exit value. The thread works on state_ directly, so it must be
// joined before anything in there is released.
class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    camsim_reset();
    sensors_reset_for_testing();
    g_mutex_init(&state_.mutex);
    g_cond_init(&state_.cond);
    state_.gyro_enabled.store(1);
    state_.accel_enabled.store(1);
    // A fatal failure in SetUp skips the test body, so no test goes on to wait for datagrams that
    // nobody can see. TearDown still runs.
    ASSERT_TRUE(watcher_.ok()) << strerror(errno);
  }

  void TearDown() override {
    // Reached with a running thread when an ASSERT has ended the test early. The join has to come
    // first: the sender holds the mutex while it runs and reads the handles and the target
    // released below.
    if (started_) stop();
    // Skips handles that a test has set to null and those whose subscription_id is -1.
    for (DcHandle *handle : {state_.gyro_handle, state_.accel_handle}) {
      if (handle != nullptr && handle->subscription_id != -1) unsubscribe_and_close(handle);
    }
    g_free(state_.sender_target_ip);
    g_cond_clear(&state_.cond);
    g_mutex_clear(&state_.mutex);
  }

  // Tests that replay samples give them to replay_ before calling this. A failed ASSERT leaves
  // only this helper, not the calling test.
  void subscribe_both() {
    state_.gyro_handle = eis_dc_setup("gyro_raw", 0);
    state_.accel_handle = eis_dc_setup("accel_raw", 0);
    ASSERT_NE(state_.gyro_handle, nullptr);
    ASSERT_NE(state_.accel_handle, nullptr);
  }

  void start(const char *target) {
    // Frees the target of an earlier run, as some tests start the sender more than once. On the
    // first run the pointer is null, which g_free accepts.
    g_free(state_.sender_target_ip);
    // g_strdup returns null for null, which is how the "none" case gets a state without a target.
    state_.sender_target_ip = g_strdup(target);
    ASSERT_EQ(pthread_create(&thread_, nullptr, write_data_thread, &state_), 0);
    // Set only once the thread exists, so that TearDown does not join a thread that was never
    // created.
    started_ = true;
  }

  // Waits until the sender polls (it has logged its last line before the loop).
  void wait_for_loop() {
    ASSERT_TRUE(wait_until([&] {
      for (const auto &line : log_.texts()) {
        // With position 0, rfind tests for a prefix, so the address at the end of the line does
        // not matter.
        if (line.rfind("wait_for_input_and_send: converted ip successful", 0) == 0) return true;
      }
      return false;
    }));
    // At 250 microseconds a pass, 50 ms leave room for about 200 passes, enough for a wrongly sent
    // datagram to turn up.
    std::this_thread::sleep_for(50ms);  // many 250-microsecond passes
  }

  // Raises the flag and blocks until the thread has ended. The exit value is the result of the
  // last send: its size in bytes, -1 if it failed, or 0 if nothing was sent.
  int stop() {
    state_.stop_requested.store(1);
    void *exit_value = nullptr;
    EXPECT_EQ(pthread_join(thread_, &exit_value), 0);
    started_ = false;
    return GPOINTER_TO_INT(exit_value);
  }

  // Runs the sender until it ends by itself; the exit value. A sender that
  // goes on is stopped, and the test fails.
  int run_to_end(const char *target) {
    start(target);
    // Waits for the log line with a time limit before joining. A bare pthread_join would hang the
    // whole test program if the sender did not end.
    if (!wait_until([&] { return has_line(log_, LOG_INFO, "write_data_thread leaving\n"); })) {
      // Not fatal, so that the next line can still stop and join the thread.
      ADD_FAILURE() << "the sender did not end by itself";
      return stop();
    }
    void *exit_value = nullptr;
    EXPECT_EQ(pthread_join(thread_, &exit_value), 0);
    started_ = false;
    return GPOINTER_TO_INT(exit_value);
  }

  LogCapture log_;
  SimReplay replay_;
  MotionWatcher watcher_;
  LoggerState state_{};
  pthread_t thread_{};
  bool started_ = false;
};

// ---- what each pass sends ------------------------------------------------

struct PassCase {
  // Also becomes the last part of the test's name, so it must be unique and consist of letters,
  // digits and underscores.
  const char *name;
  int gyro_samples, accel_samples;
  // Integers and not bool, because the flag is tested for nonzero: one case enables the gyro with
  // 2.
  int gyro_enabled, accel_enabled;
  // False means that the sender finds a null handle; the simulated subscription is made all the
  // same.
  bool gyro_subscribed, accel_subscribed;
};

class SenderPasses : public SenderTest, public ::testing::WithParamInterface<PassCase> {};

// Works out from the samples which datagrams must appear and compares the full list. One pass
// takes at most one sample from each sensor and joins them in one datagram, gyro first.
TEST_P(SenderPasses, OneDatagramPerPassGyroFirst) {
  const PassCase &c = GetParam();
  const auto gyro = make_samples(c.gyro_samples, 1000);
  const auto accel = make_samples(c.accel_samples, 4096);
  replay_.use(gyro, accel);
  subscribe_both();
  if (!c.gyro_subscribed) state_.gyro_handle = nullptr;
  if (!c.accel_subscribed) state_.accel_handle = nullptr;
  state_.gyro_enabled.store(c.gyro_enabled);
  state_.accel_enabled.store(c.accel_enabled);

  // Pass k carries the k-th sample of every sensor the sender reads.
  const bool read_gyro = c.gyro_enabled != 0 && c.gyro_subscribed;
  const bool read_accel = c.accel_enabled != 0 && c.accel_subscribed;
  std::vector<Bytes> expected;
  // With 40 gyro and 23 accel samples this gives 40 datagrams: the first 23 hold two records, 34
  // bytes, and the last 17 hold a gyro record alone, 17 bytes. A sensor that has run out does not
  // hold the other one back.
  for (size_t k = 0; k < std::max(gyro.size(), accel.size()); ++k) {
    Bytes datagram;
    if (read_gyro && k < gyro.size()) datagram = gyro_record(gyro[k]);
    if (read_accel && k < accel.size()) {
      const Bytes a = accel_record(accel[k]);
      datagram.insert(datagram.end(), a.begin(), a.end());
    }
    // A pass without any record sends nothing, not an empty datagram.
    if (!datagram.empty()) expected.push_back(datagram);
  }

  start("127.0.0.2");
  auto received = watcher_.take(expected.size());
  // With nothing expected, take(0) has nothing to wait for, so the sender is first given time to
  // do something wrong.
  if (expected.empty()) wait_for_loop();
  const int result = stop();
  // Read after the join, when no more can be sent. Appending the surplus to the list makes any
  // extra datagram fail the comparison.
  const auto late = watcher_.rest();
  received.insert(received.end(), late.begin(), late.end());

  EXPECT_EQ(received, expected);
  // The size of the last datagram, not a total: after one gyro and three accel samples it is 17,
  // since the final pass carries accel alone.
  EXPECT_EQ(result, expected.empty() ? 0 : static_cast<int>(expected.back().size()));
  // The sender itself lowers the flag when it obeys it, which leaves the state ready for another
  // run.
  EXPECT_EQ(state_.stop_requested.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Sensors, SenderPasses,
    ::testing::Values(
        PassCase{"both_deliver", 3, 3, 1, 1, true, true},
        PassCase{"more_than_one_burst", 40, 23, 1, 1, true, true},
        PassCase{"gyro_runs_out_first", 1, 3, 1, 1, true, true},
        PassCase{"accel_runs_out_first", 3, 1, 1, 1, true, true},
        PassCase{"gyro_disabled", 3, 3, 0, 1, true, true},
        PassCase{"accel_disabled_by_other_nonzero", 2, 2, 2, 0, true, true},
        PassCase{"gyro_enabled_without_handle", 3, 2, 1, 1, false, true},
        PassCase{"both_disabled", 3, 3, 0, 0, true, true},
        PassCase{"both_handles_null", 3, 3, 1, 1, false, false}),
    [](const auto &info) { return std::string(info.param.name); });

// Changes the flag while the thread is running. The samples must wait in the meantime: after
// enabling, all three arrive, starting with the first.
TEST_F(SenderTest, EnableFlagActsOnTheNextPass) {
  const auto gyro = make_samples(3, 7);
  replay_.use(gyro, {});
  subscribe_both();
  state_.gyro_enabled.store(0);
  start("127.0.0.2");
  wait_for_loop();
  EXPECT_EQ(watcher_.next(0ms), std::nullopt);

  state_.gyro_enabled.store(1);
  const auto received = watcher_.take(3);
  EXPECT_EQ(stop(), 17);
  // Fatal, because the loop below indexes three elements.
  ASSERT_EQ(received.size(), 3u);
  for (size_t k = 0; k < 3; ++k) EXPECT_EQ(received[k], gyro_record(gyro[k])) << k;
}

// ---- lines, results and ends ---------------------------------------------

TEST_F(SenderTest, NormalRunLogsEachStepAndHoldsTheMutex) {
  replay_.use(make_samples(1, 1), make_samples(1, 2));
  subscribe_both();
  ::testing::internal::CaptureStdout();
  start("127.0.0.2");
  ASSERT_EQ(watcher_.take(1).size(), 1u);
  // The sender keeps the mutex for its whole run, so another thread cannot take it until the run
  // has ended.
  EXPECT_FALSE(g_mutex_trylock(&state_.mutex));
  // Two records of 17 bytes, one from each sensor, in a single datagram.
  EXPECT_EQ(stop(), 34);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // A successful trylock takes the mutex, so it is unlocked again at once; TearDown must not clear
  // a locked one.
  EXPECT_TRUE(g_mutex_trylock(&state_.mutex));
  g_mutex_unlock(&state_.mutex);

  EXPECT_EQ(out, "Start sending\n");
  const std::vector<LoggedLine> expected = {
      {LOG_INFO, "write_data_thread started\n"},
      {LOG_INFO, "wait_for_input_and_send: start logging via UDP to 127.0.0.2"},
      {LOG_INFO, "wait_for_input_and_send: converted ip successful 127.0.0.2"},
      {LOG_INFO, "wait_for_input_and_send: stop logging"},
      {LOG_INFO, "wait_for_input_and_send: exit logging"},
      {LOG_INFO, "write_data_thread leaving\n"},
  };
  EXPECT_EQ(log_.lines(), expected);
}

TEST_F(SenderTest, StopRaisedBeforeTheThreadBeginsIsNotLost) {
  replay_.use(make_samples(3, 1), make_samples(3, 2));
  subscribe_both();
  // Raised before the thread exists. If the sender cleared the flag on entry, it would go on
  // running and run_to_end would report that it did not end.
  state_.stop_requested.store(1);
  EXPECT_EQ(run_to_end("127.0.0.2"), 0);
  EXPECT_EQ(state_.stop_requested.load(), 0);
  EXPECT_EQ(watcher_.rest(), std::vector<Bytes>{});
  EXPECT_TRUE(has_line(log_, LOG_INFO, "wait_for_input_and_send: stop logging"));
  EXPECT_TRUE(has_line(log_, LOG_INFO, "wait_for_input_and_send: exit logging"));
}

struct BadTarget {
  const char *name;
  // Pointers are stored, not copies, so the text must live as long as the parameter table.
  const char *target;  // null: none held
  const char *shown;   // in the start line
};

class SenderBadTarget : public SenderTest, public ::testing::WithParamInterface<BadTarget> {};

TEST_P(SenderBadTarget, EndsWithMinusOneAndClosesTheSocket) {
  const BadTarget &c = GetParam();
  subscribe_both();
  // Taken after subscribing, so that descriptors opened by the subscription are in both counts and
  // only the sender's socket could make a difference.
  const int fds_before = open_fd_count();
  EXPECT_EQ(run_to_end(c.target), -1);
  EXPECT_EQ(open_fd_count(), fds_before);

  // log_syslog formats into 2048 bytes.
  const std::string start_line =
      ("wait_for_input_and_send: start logging via UDP to " + std::string(c.shown)).substr(0, 2047);
  const std::vector<LoggedLine> expected = {
      {LOG_INFO, "write_data_thread started\n"},
      {LOG_INFO, start_line},
      {LOG_WARNING, "wait_for_input_and_send: failed to convert ip to correct format"},
      {LOG_INFO, "write_data_thread leaving\n"},
  };
  EXPECT_EQ(log_.lines(), expected);
  EXPECT_EQ(state_.stop_requested.load(), 0);
}

// The start line has 50 characters before the address, so 3050 in all. It is cut at 2047, which
// leaves 1997 digits. The string sits at namespace scope because the table below keeps pointers
// into it.
const std::string kLongTarget(3000, '1');

// The shown text differs from the target only for null and for control characters, which appear
// escaped. The any-address and the limited broadcast address are well formed but are refused like
// malformed text.
INSTANTIATE_TEST_SUITE_P(
    Targets, SenderBadTarget,
    ::testing::Values(BadTarget{"none", nullptr, "(none)"}, BadTarget{"empty", "", ""},
                      BadTarget{"name", "camera.local", "camera.local"},
                      BadTarget{"part_too_big", "256.0.0.1", "256.0.0.1"},
                      BadTarget{"five_parts", "1.2.3.4.5", "1.2.3.4.5"},
                      BadTarget{"trailing_text", "127.0.0.2x", "127.0.0.2x"},
                      // inet_aton stops at a blank and takes these.
                      BadTarget{"trailing_blank", "127.0.0.2 ", "127.0.0.2 "},
                      BadTarget{"text_after_blank", "127.0.0.2 junk", "127.0.0.2 junk"},
                      BadTarget{"forged_line", "127.0.0.2\nbrenmar[1]: FORGED",
                                "127.0.0.2\\nbrenmar[1]: FORGED"},
                      BadTarget{"escape_sequence", "\x1b[2J127.0.0.2", "\\x1b[2J127.0.0.2"},
                      BadTarget{"any_address", "0.0.0.0", "0.0.0.0"},
                      BadTarget{"limited_broadcast", "255.255.255.255", "255.255.255.255"},
                      BadTarget{"long", kLongTarget.c_str(), kLongTarget.c_str()}),
    [](const auto &info) { return std::string(info.param.name); });

// Every text form the standard conversion accepts reaches 127.0.0.2.
class SenderTargetForm : public SenderTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(SenderTargetForm, ReachesTheAddress) {
  replay_.use({}, make_samples(1, 5));
  subscribe_both();
  start(GetParam());
  EXPECT_EQ(watcher_.take(1).size(), 1u);
  EXPECT_EQ(stop(), 17);
}

// Short forms let the last part fill the remaining bytes, a leading 0x means hexadecimal and a
// leading 0 octal, so 0177 is 127. The single number is 127 * 2^24 + 2 = 2130706434.
INSTANTIATE_TEST_SUITE_P(Forms, SenderTargetForm,
                         ::testing::Values("127.0.0.2", "127.2", "127.0.2", "0x7f.0.0.2",
                                           "0177.0.0.02", "2130706434"));

// A failed bind ends the run with 0, unlike a bad target, which gives -1; only the warning tells
// it from a run that sent nothing.
TEST_F(SenderTest, PortInUseEndsWithBindFailedAndResultZero) {
  replay_.use(make_samples(2, 1), {});
  subscribe_both();
  int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(kMotionPort);
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&local), sizeof local), 0) << strerror(errno);

  const int fds_before = open_fd_count();
  EXPECT_EQ(run_to_end("127.0.0.2"), 0);
  EXPECT_EQ(open_fd_count(), fds_before);
  close(holder);

  EXPECT_EQ(watcher_.rest(), std::vector<Bytes>{});
  const auto lines = log_.lines();
  // Guards the index arithmetic below, which counts back from the end and would wrap around on a
  // shorter list.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], (LoggedLine{LOG_WARNING, "wait_for_input_and_send: bind failed"}));
  EXPECT_EQ(lines[lines.size() - 2], (LoggedLine{LOG_INFO, "wait_for_input_and_send: exit logging"}));
  EXPECT_EQ(lines.back(), (LoggedLine{LOG_INFO, "write_data_thread leaving\n"}));
}

TEST_F(SenderTest, SendFailureThenStopGivesMinusOne) {
  replay_.use(make_samples(1, 1), {});
  subscribe_both();
  // Only loopback exists in this namespace: no route, the send fails here.
  start("198.18.0.99");
  const std::string warning = std::string(strerror(ENETUNREACH)) + ". Wait a while and try again\n";
  // Stop only after the failure has been logged; otherwise the thread might end before its first
  // send and return 0.
  EXPECT_TRUE(wait_until([&] { return has_line(log_, LOG_WARNING, warning); }));
  EXPECT_EQ(stop(), -1);
  EXPECT_TRUE(has_line(log_, LOG_INFO, "wait_for_input_and_send: exit logging"));
}

TEST_F(SenderTest, AFailedBurstIsOneFailureAndHoldsTheRestBack) {
  // All read at once, more than one pass's worth: the first send fails, the
  // hold drops what follows; one failure, one line, as one sendto each gives.
  replay_.use(make_samples(40, 1), make_samples(10, 2));
  subscribe_both();
  start("198.18.0.99");
  const std::string warning = std::string(strerror(ENETUNREACH)) + ". Wait a while and try again\n";
  // Records count as read even when they are dropped, so reaching 40 shows that the sender went on
  // emptying the sensor during the hold.
  ASSERT_TRUE(wait_until([&] { return state_.counters.gyro_records.load() == 40; }));
  EXPECT_EQ(stop(), -1);
  EXPECT_EQ(state_.counters.send_failures.load(), 1u);
  EXPECT_EQ(state_.counters.datagrams_sent.load(), 0u);
  EXPECT_EQ(state_.counters.last_send_errno.load(), ENETUNREACH);
  int warnings = 0;
  // Adds 1 for each line that equals the warning, in priority as well as text.
  for (const auto &line : log_.lines()) warnings += line == LoggedLine{LOG_WARNING, warning};
  EXPECT_EQ(warnings, 1);
}

// ---- which failed sends are written ------------------------------------

TEST(SendFailureReport, FirstFailureThenOnceASecondThenRecovery) {
  using Line = SendFailureReport::Line;
  struct Step {
    gint64 at_ms;
    bool sent;
    Line line;
    unsigned count;  // and span, where a line is written
    gint64 span_ms;
  };
  // Worked through: the failure at 1000 is written at once. At 1999 only 999 ms have passed, so
  // the next line comes at 2000 and counts the three failures since the first line. At 9000 it
  // counts two, 7000 ms after the line before. Recovery reports the whole run instead: six
  // failures over 9100 - 1000 = 8100 ms.
  const Step steps[] = {
      {0, true, Line::none, 0, 0},  // sending works: nothing to say
      {1000, false, Line::first, 1, 0},
      {1100, false, Line::none, 0, 0},
      {1999, false, Line::none, 0, 0},
      {2000, false, Line::repeat, 3, 1000},
      {2500, false, Line::none, 0, 0},
      {9000, false, Line::repeat, 2, 7000},  // a long gap: one line, not seven
      {9100, true, Line::recovered, 6, 8100},
      {9200, true, Line::none, 0, 0},
      {9300, false, Line::first, 1, 0},  // a new run counts from one
      {9400, false, Line::none, 0, 0},
      {9500, true, Line::recovered, 2, 200},
  };
  SendFailureReport report;
  for (const Step &step : steps) {
    SCOPED_TRACE(step.at_ms);
    // Step times are in milliseconds and the class takes microseconds. The clock starts at five
    // seconds, so the first step is not at time zero.
    const gint64 now = 5 * G_USEC_PER_SEC + step.at_ms * 1000;
    const Line line = step.sent ? report.sent(now) : report.failed(now);
    EXPECT_EQ(line, step.line);
    EXPECT_EQ(report.failing(), !step.sent);
    // Count and span have a meaning only when a line is to be written, so they are left unchecked
    // otherwise.
    if (line == Line::none) continue;
    EXPECT_EQ(report.count(), step.count);
    EXPECT_EQ(report.span_us(), step.span_ms * 1000);
  }
}

// The second start can only work if the first run has closed its socket, since both bind the same
// port.
TEST_F(SenderTest, SecondRunBindsThePortAgain) {
  const auto accel = make_samples(2, 9);
  for (size_t run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    replay_.use({}, {accel[run]});
    sensors_reset_for_testing();
    subscribe_both();
    // Drops the lines of the previous run, which would otherwise satisfy waits and checks meant
    // for this one.
    log_.clear();
    start("127.0.0.2");
    const auto received = watcher_.take(1);
    EXPECT_EQ(stop(), 17);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], accel_record(accel[run]));
    EXPECT_FALSE(has_line(log_, LOG_WARNING, "wait_for_input_and_send: bind failed"));
  }
}

// The precise layout written out byte by byte: type, seq, sec, usec, x, y, z.
Bytes precise_record(uint8_t type, uint32_t seq, const MotionSample &s) {
  Bytes out{type};
  // Writes the lowest byte first: the 16-bit value 0x0102 becomes 02 01. A full record has 1 + 4 +
  // 4 + 4 + 3 * 2 = 19 bytes.
  auto put = [&out](uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  put(seq, 4);
  put(static_cast<uint32_t>(s.sec), 4);
  put(static_cast<uint32_t>(s.usec), 4);
  // The cast keeps the bit pattern of negative values: -4096 is 0xF000 and is written as 00 F0.
  for (int16_t v : {s.x, s.y, s.z}) put(static_cast<uint16_t>(v), 2);
  return out;
}

TEST_F(SenderTest, EachRunSendsTheFormatHeldAtItsStartCountingFromZero) {
  const auto gyro = make_samples(3, 31000);
  const auto accel = make_samples(2, -4096);
  // Two precise runs in a row show that the sequence number starts again at 0, and the compact run
  // after them that the format is not carried over.
  for (RecordFormat format : {RecordFormat::precise, RecordFormat::precise, RecordFormat::compact}) {
    SCOPED_TRACE(record_format_name(format));
    replay_.use(gyro, accel);
    sensors_reset_for_testing();
    subscribe_both();
    // Set before the thread starts, because the format is fixed for the length of a run.
    state_.run_record_format = format;
    std::vector<Bytes> expected;
    for (size_t k = 0; k < gyro.size(); ++k) {
      // Each sensor counts its own records, so the gyro and accel records of one pass carry the
      // same number here.
      const auto seq = static_cast<uint32_t>(k);
      Bytes datagram = format == RecordFormat::precise ? precise_record(0xE7, seq, gyro[k])
                                                       : gyro_record(gyro[k]);
      if (k < accel.size()) {
        const Bytes a = format == RecordFormat::precise ? precise_record(0xE1, seq, accel[k])
                                                        : accel_record(accel[k]);
        datagram.insert(datagram.end(), a.begin(), a.end());
      }
      expected.push_back(datagram);
    }
    start("127.0.0.2");
    const auto received = watcher_.take(expected.size());
    // Three gyro samples against two accel ones leave the gyro alone in the last datagram, so the
    // result is 19 for precise and 17 for compact.
    EXPECT_EQ(stop(), static_cast<int>(expected.back().size()));
    EXPECT_EQ(received, expected);
  }
}

}  // namespace
