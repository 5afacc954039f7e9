// The D-Bus service on a private bus, with the logger's start and stop
// replaced by recording fakes: what the bus alone cannot show end to end.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <array>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "app/log.h"
#include "control/dbus.h"
#include "control/dbus_statistics.h"
#include "control/dbus_xml.h"
#include "logger/logging.h"
#include "tests/unit/log_capture.h"

namespace {

// Stands in for one of the logger's two entry points. A test sets status before the call goes out,
// record() hands it back as the logger's answer, and handed and calls then show what the service
// passed on. The two instances are globals, so DbusService::SetUp clears them before each case.
struct FakeLogger {
  LoggerState *handed = nullptr;
  int calls = 0;
  int status = 0;
};
FakeLogger fake_start;
FakeLogger fake_stop;

int record(FakeLogger &fake, LoggerState *state) {
  fake.handed = state;
  ++fake.calls;
  return fake.status;
}

}  // namespace

// These sit outside the unnamed namespace because they need external linkage: the service calls
// them by name, and the linker must resolve that call to these definitions.
int pelvast_log_start(LoggerState *state) { return record(fake_start, state); }
int pelvast_log_stop(LoggerState *state) { return record(fake_stop, state); }

// What the fake recording of a case is doing; its recorder is only an address.
RecorderCounts fake_recording{};
// The cast pointer is never read through here: recorder_counts ignores its argument and returns
// fake_recording. A case only needs state->recorder to be non-null and sets the flags in
// fake_recording.
Recorder *const kFakeRecorder = reinterpret_cast<Recorder *>(&fake_recording);
RecorderCounts recorder_counts(const Recorder *) { return fake_recording; }

namespace {

// Runs the default main context for this long, whatever comes.
void iterate_for(guint ms) {
  // The timeout writes to this local through a raw pointer. The loop leaves only after the timeout
  // has fired, and G_SOURCE_REMOVE then drops the source, so nothing refers to the flag once the
  // function returns. The same timeout also wakes the blocking iteration when no other source is
  // ready.
  bool over = false;
  g_timeout_add(
      ms, [](gpointer flag) { *static_cast<bool *>(flag) = true; return G_SOURCE_REMOVE; }, &over);
  while (!over) g_main_context_iteration(nullptr, TRUE);
}

// Runs the default main context (where the service answers) until done is
// set; a generous bound keeps a broken service from hanging the test.
void iterate_until(const bool &done) {
  bool timed_out = false;
  guint timeout = g_timeout_add_seconds(
      20, [](gpointer flag) { *static_cast<bool *>(flag) = true; return G_SOURCE_REMOVE; },
      &timed_out);
  while (!done && !timed_out) g_main_context_iteration(nullptr, TRUE);
  // A timeout that fired has already removed itself, and removing its id again would draw a GLib
  // critical. One still pending must go, because it holds a pointer to timed_out on this stack
  // frame.
  if (!timed_out) g_source_remove(timeout);
  ASSERT_TRUE(done) << "no answer from the service";
}

// Set once by ServiceEnvironment and shared by all the tests. The tests change state in place
// while the service reads the same object, so a fixture has to undo what a case leaves in it.
// init_lines is kept because the service logs its start before the first test runs.
GTestDBus *test_bus = nullptr;
LoggerState *state = nullptr;
GDBusConnection *client = nullptr;
std::vector<LoggedLine> init_lines;

// The service asks for the system bus; here that is a bus of the test's
// own. The service starts once per process, as in the daemon.
class ServiceEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    test_bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(test_bus);
    const char *address = g_test_dbus_get_bus_address(test_bus);
    // Must be set before pelvast_dbus_init: GIO takes the system bus address from this variable
    // when it connects, and without it the service would go to the machine's real system bus.
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address, TRUE);

    {
      // The inner block bounds the capture: the lines are copied while it is installed, and syslog
      // is restored before the client connects.
      LogCapture capture;
      // Zeroed memory gives a state with no run, null strings and zero counts, which g_free and
      // g_clear_pointer can then work on. The service keeps using this pointer after init, so the
      // allocation stays for the life of the process.
      state = static_cast<LoggerState *>(g_malloc0(sizeof(LoggerState)));
      pelvast_dbus_init(state);
      init_lines = capture.lines();
    }

    GError *error = nullptr;
    // A private connection rather than GIO's shared one, so that calls and signals really cross
    // the bus as they would for another process. The MESSAGE_BUS_CONNECTION flag makes GDBus say
    // Hello to the bus and get a unique name, without which the daemon would not route its
    // messages.
    client = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(client, nullptr) << error->message;

    // Static because the watcher's callback is a plain function pointer: a lambda that captures
    // nothing can still name an object of static storage.
    static bool owned = false;
    // The watch also reports a name that is already owned when it begins, so it does not matter
    // whether the service gets its name before or after this point. Waiting here means the first
    // test's call finds the service.
    guint watch = g_bus_watch_name_on_connection(
        client, "com.orvane.brenmar", G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection *, const gchar *, const gchar *, gpointer) { owned = true; }, nullptr,
        nullptr, nullptr);
    iterate_until(owned);
    g_bus_unwatch_name(watch);
  }

  void TearDown() override {
    g_clear_object(&client);
    g_test_dbus_down(test_bus);
    g_clear_object(&test_bus);
  }
};
// Registered from a namespace-scope initializer, so it is in place before the tests are run.
// GoogleTest owns and deletes the environment; the pointer exists only to make the initializer
// run.
const auto *const environment = testing::AddGlobalTestEnvironment(new ServiceEnvironment);

class DbusService : public testing::Test {
 protected:
  void SetUp() override {
    fake_start = {};
    fake_stop = {};
  }

  // After done is set, one of value and error is non-null, and the caller owns it. done is kept
  // apart so that the wait does not depend on which of the two arrived.
  struct Reply {
    GVariant *value = nullptr;
    GError *error = nullptr;
    bool done = false;
  };

  // A call on the service's object, its reply or error as it came.
  static Reply call_for_reply(const char *method, GVariant *parameters, const char *interface) {
    Reply reply;
    // Asynchronous because the service answers on this same thread's main context: a synchronous
    // call would block the loop that has to run its handler. A floating parameters value is
    // consumed by the call, so callers do not unref what g_variant_new gave them. The null reply
    // type accepts a reply of any signature.
    g_dbus_connection_call(
        client, "com.orvane.brenmar", "/com/orvane/brenmar", interface, method,
        parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
          auto *r = static_cast<Reply *>(data);
          r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &r->error);
          r->done = true;
        },
        &reply);
    iterate_until(reply.done);
    return reply;
  }

  // For calls that should succeed. An error is recorded as a non-fatal failure and freed, and the
  // result is then null, so callers check it before unpacking; otherwise they own the returned
  // tuple and unref it.
  static GVariant *call(const char *method, GVariant *parameters,
                        const char *interface = "com.orvane.brenmar") {
    Reply reply = call_for_reply(method, parameters, interface);
    EXPECT_EQ(reply.error, nullptr) << (reply.error ? reply.error->message : "");
    g_clear_error(&reply.error);
    return reply.value;
  }
};

TEST_F(DbusService, InitStoresTheOwnerIdLogsItAndWatchesTheRuns) {
  ASSERT_NE(state->dbus_owner_id, 0u);
  std::string expected = "pelvast_dbus_init: dbus_owner_id " +
                         std::to_string(state->dbus_owner_id) + "\n";
  // Comparing the whole vector also pins the number of lines: a second line logged during init
  // would fail here.
  EXPECT_EQ(init_lines, (std::vector<LoggedLine>{{LOG_INFO, expected}}));
  // The logger announces its starts and stops to the statistics.
  EXPECT_EQ(logger_run_observer, &pelvast_dbus_run_changed);
}

// The descriptions the service has always parsed, byte for byte: both are
// made from the handlers' rows now, and nothing on the bus may change.
constexpr const char kPinnedInterfaceXml[] = R"(<node>
  <interface name="com.orvane.brenmar">
    <method name="Start">
      <arg type="b" name="start" direction="in"/>
      <arg type="i" name="status" direction="out"/>
    </method>
    <method name="Stop">
      <arg type="b" name="start" direction="in"/>
      <arg type="i" name="status" direction="out"/>
    </method>
    <method name="SetStorageRoot">
      <arg type="s" name="path" direction="in"/>
    </method>
    <method name="GetStorageRoot">
      <arg type="s" name="path" direction="out"/>
    </method>
    <method name="Running">
      <arg type="b" name="running" direction="out"/>
    </method>
    <method name="SetWriteInterval">
      <arg type="i" name="interval" direction="in"/>
    </method>
    <method name="GetWriteInterval">
      <arg type="i" name="interval" direction="out"/>
    </method>
    <method name="SetWaitInterval">
      <arg type="i" name="interval" direction="in"/>
    </method>
    <method name="GetWaitInterval">
      <arg type="i" name="interval" direction="out"/>
    </method>
  </interface>
</node>
)";

// The one-letter types show up again in the value tests: x is a signed 64-bit integer and prints
// as int64, t is unsigned and prints as uint64, s is a string and b a boolean.
constexpr const char kPinnedStatisticsXml[] = R"(<node>
  <interface name="com.orvane.brenmar.Statistics">
    <property name="Running" type="b" access="read"/>
    <property name="StartedAt" type="x" access="read"/>
    <property name="Target" type="s" access="read"/>
    <property name="RecordFormat" type="s" access="read"/>
    <property name="GyroRecords" type="t" access="read"/>
    <property name="AccelRecords" type="t" access="read"/>
    <property name="DatagramsSent" type="t" access="read"/>
    <property name="SendFailures" type="t" access="read"/>
    <property name="LastSendFailure" type="s" access="read"/>
    <property name="IdlePasses" type="t" access="read"/>
    <property name="RecordedRecords" type="t" access="read"/>
    <property name="RecordingDrops" type="t" access="read"/>
    <property name="RecordingState" type="s" access="read"/>
  </interface>
</node>
)";

TEST(DbusDescriptions, AreTheTextsTheServiceAlwaysParsed) {
  EXPECT_STREQ(dbus_interface_xml(), kPinnedInterfaceXml);
  EXPECT_STREQ(dbus_statistics_xml(), kPinnedStatisticsXml);
}

// What the service's own rows do not show: a method without arguments, one
// with several, both directions interleaved; GDBus reads them back as written.
TEST(DbusDescriptions, RowsOfAnyShapeParseBackAsDeclared) {
  using dbus_xml::in;
  using dbus_xml::out;
  struct Row {
    const char *name;
    dbus_xml::Args args;
  };
  // Static storage lets the captureless lambda below walk these rows, and constexpr lets it do so
  // while kXml is computed at compile time.
  static constexpr std::array kRows{
      Row{"Ping", {}},
      Row{"Move", {in("i", "x"), out("b", "moved"), in("i", "y"), out("s", "why")}},
  };
  static constexpr auto kXml = dbus_xml::render([](auto &xml) {
    xml.open_interface("com.example.Shapes");
    for (const Row &row : kRows) xml.method(row.name, row.args);
    xml.read_only_property("Count", "t");
    xml.close_interface();
  });
  EXPECT_STREQ(kXml.data(), R"(<node>
  <interface name="com.example.Shapes">
    <method name="Ping"/>
    <method name="Move">
      <arg type="i" name="x" direction="in"/>
      <arg type="b" name="moved" direction="out"/>
      <arg type="i" name="y" direction="in"/>
      <arg type="s" name="why" direction="out"/>
    </method>
    <property name="Count" type="t" access="read"/>
  </interface>
</node>
)");

  GError *error = nullptr;
  GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(kXml.data(), &error);
  ASSERT_NE(node, nullptr) << error->message;
  GDBusInterfaceInfo *shapes = g_dbus_node_info_lookup_interface(node, "com.example.Shapes");
  ASSERT_NE(shapes, nullptr);
  // GDBus splits a method's arguments by direction into two null-terminated arrays, each keeping
  // the declared order. Move's x, moved, y, why therefore come back as "x:i y:i " and "moved:b
  // why:s ". A null array and an empty one both give "", which is what Ping expects.
  auto names = [](GDBusArgInfo **args) {
    std::string joined;
    for (; args != nullptr && *args != nullptr; ++args) {
      joined += std::string((*args)->name) + ":" + (*args)->signature + " ";
    }
    return joined;
  };
  GDBusMethodInfo *ping = g_dbus_interface_info_lookup_method(shapes, "Ping");
  ASSERT_NE(ping, nullptr);
  EXPECT_EQ(names(ping->in_args), "");
  EXPECT_EQ(names(ping->out_args), "");
  GDBusMethodInfo *move = g_dbus_interface_info_lookup_method(shapes, "Move");
  ASSERT_NE(move, nullptr);
  EXPECT_EQ(names(move->in_args), "x:i y:i ");
  EXPECT_EQ(names(move->out_args), "moved:b why:s ");
  GDBusPropertyInfo *count = g_dbus_interface_info_lookup_property(shapes, "Count");
  ASSERT_NE(count, nullptr);
  EXPECT_STREQ(count->signature, "t");
  EXPECT_EQ(count->flags, G_DBUS_PROPERTY_INFO_FLAGS_READABLE);
  // The interface, method and property pointers above are borrowed from the node, so it is
  // released only after the last look at them.
  g_dbus_node_info_unref(node);
}

struct StartStopCase {
  const char *method;
  bool argument;
  int status;
  const char *printed;
};

class StartStop : public DbusService, public testing::WithParamInterface<StartStopCase> {};

// The boolean is only printed; the logger gets the service's own state, and
// its status comes back unchanged, errors included.
TEST_P(StartStop, HandsTheStateToTheLoggerAndRepliesItsStatus) {
  const StartStopCase &c = GetParam();
  bool is_start = std::string(c.method) == "Start";
  FakeLogger &called = is_start ? fake_start : fake_stop;
  FakeLogger &other = is_start ? fake_stop : fake_start;
  // Set before the call, since the fake reads it at the moment the service's handler runs.
  called.status = c.status;

  // Capturing this process's stdout is enough because the service runs in it too, and its handler
  // has printed by the time call() returns with the reply.
  testing::internal::CaptureStdout();
  GVariant *reply = call(c.method, g_variant_new("(b)", c.argument));
  std::string printed = testing::internal::GetCapturedStdout();

  ASSERT_NE(reply, nullptr);
  gint32 status = 0;
  g_variant_get(reply, "(i)", &status);
  g_variant_unref(reply);
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(called.calls, 1);
  EXPECT_EQ(called.handed, state);
  EXPECT_EQ(other.calls, 0);
  EXPECT_EQ(printed, c.printed);
}

// The cases with false still expect one call to the logger: the argument does not turn a Start
// into a Stop or suppress it. The statuses mix zero, a negative value and positive errno codes, so
// a reply that reduced them to success or failure would be caught.
INSTANTIATE_TEST_SUITE_P(Statuses, StartStop,
                         testing::Values(StartStopCase{"Start", true, 0, "Received: 1\n"},
                                         StartStopCase{"Start", false, -1, "Received: 0\n"},
                                         StartStopCase{"Start", true, EAGAIN, "Received: 1\n"},
                                         StartStopCase{"Stop", true, 0, "Received: 1\n"},
                                         StartStopCase{"Stop", false, EDEADLK, "Received: 0\n"}));

// The stored root is the client's text as it came; the printed line shows it
// escaped, so that it cannot start a line of its own.
TEST_F(DbusService, SetStorageRootStoresTheTextAndPrintsItEscaped) {
  // In the third case the line break is stored as one byte but printed as a backslash and an n, so
  // the output stays a single line. The fourth does the same for escape and carriage return; its
  // \x1b ends at the bracket, which is not a hex digit.
  struct Case {
    const char *root;
    const char *printed;
  } cases[] = {
      {"/media/sd", "Received: /media/sd\n"},
      {"", "Received: \n"},
      {"/media/\nbrenmar[1]: FORGED", "Received: /media/\\nbrenmar[1]: FORGED\n"},
      {"/media/\x1b[2J\x1b[31m\r", "Received: /media/\\x1b[2J\\x1b[31m\\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.root);
    testing::internal::CaptureStdout();
    GVariant *set = call("SetStorageRoot", g_variant_new("(s)", c.root));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    if (set != nullptr) g_variant_unref(set);
    GVariant *got = call("GetStorageRoot", nullptr);
    ASSERT_NE(got, nullptr);
    const char *root = nullptr;
    // The & borrows the string from the reply instead of copying it, so the comparison has to come
    // before the unref.
    g_variant_get(got, "(&s)", &root);
    EXPECT_STREQ(root, c.root);
    g_variant_unref(got);
  }
}

// ---- the statistics of the current or last run -----------------------------

constexpr const char *kStatistics = "com.orvane.brenmar.Statistics";

class Statistics : public DbusService {
 protected:
  void SetUp() override {
    DbusService::SetUp();
    // Counters and totals are cleared together: the published 64-bit values continue from earlier
    // reads, so leaving the totals would carry one case's counts into the next.
    run_counters_reset(&state->counters, &state->totals);
    state->running = 0;
    state->started_at_us = 0;
    g_clear_pointer(&state->sender_target_ip, g_free);
    g_clear_pointer(&state->setup_failure, g_free);
    state->recorder = nullptr;
    state->recording_not_started = 0;
    fake_recording = {};
  }

  // Leaves no fake recorder or case-owned string behind in the shared state for tests that use
  // only DbusService. The strings were made with g_strdup, and g_clear_pointer accepts the null
  // ones.
  void TearDown() override {
    g_clear_pointer(&state->sender_target_ip, g_free);
    g_clear_pointer(&state->setup_failure, g_free);
    state->recorder = nullptr;
    state->recording_not_started = 0;
  }

  // The property's value as GLib prints it with its type, e.g. "uint64 7".
  static std::string property(const char *name) {
    GVariant *reply = call("Get", g_variant_new("(ss)", kStatistics, name),
                           "org.freedesktop.DBus.Properties");
    // The placeholder matches no expected value, so a failed read also fails the caller's
    // comparison. On success Get's reply is a tuple holding a variant, which is unwrapped before
    // printing.
    if (reply == nullptr) return "(no reply)";
    GVariant *value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_autofree char *text = g_variant_print(value, TRUE);
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
  }
};

using Expected = std::vector<std::pair<const char *, std::string>>;

// arrange writes straight into the shared state, with no logger run behind it. It is a plain
// function pointer, so both a_run and captureless lambdas fit. name becomes the test's suffix and
// so has to be unique and alphanumeric.
struct ValuesCase {
  const char *name;
  void (*arrange)(LoggerState *state);
  Expected expected;
};

class StatisticsValues : public Statistics, public testing::WithParamInterface<ValuesCase> {};

// Each count is different, so a property wired to the wrong counter shows a wrong number. running
// is left at the 0 that SetUp stored, which is why a_run alone describes a stopped run.
void a_run(LoggerState *s) {
  s->started_at_us = 1700000000123456;
  s->sender_target_ip = g_strdup("198.18.0.1");
  s->counters.gyro_records = 7;
  s->counters.accel_records = 3;
  s->counters.datagrams_sent = 8;
  s->counters.send_failures = 2;
  s->counters.last_send_errno = ENETUNREACH;
  s->counters.idle_passes = 11;
  s->counters.recorded_records = 9;
  s->counters.recording_drops = 1;
}

// Running and Target are left out because they differ between a live and a stopped run; with()
// adds them to a copy. The error text comes from g_strerror because its wording depends on the C
// library and locale.
const Expected kRunCounts = {
    {"StartedAt", "int64 1700000000123456"},
    {"RecordFormat", "'compact'"},
    {"GyroRecords", "uint64 7"},
    {"AccelRecords", "uint64 3"},
    {"DatagramsSent", "uint64 8"},
    {"SendFailures", "uint64 2"},
    {"LastSendFailure", std::string("'") + g_strerror(ENETUNREACH) + "'"},
    {"IdlePasses", "uint64 11"},
    {"RecordedRecords", "uint64 9"},
    {"RecordingDrops", "uint64 1"},
};

Expected with(Expected base, Expected more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

TEST_P(StatisticsValues, EachPropertyShowsTheRunWithItsType) {
  GetParam().arrange(state);
  for (const auto &[name, value] : GetParam().expected) {
    EXPECT_EQ(property(name), value) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, StatisticsValues,
    testing::Values(
        ValuesCase{"BeforeAnyStart", [](LoggerState *) {},
                   {{"Running", "false"}, {"StartedAt", "int64 0"}, {"Target", "''"},
                    {"RecordFormat", "'compact'"}, {"GyroRecords", "uint64 0"},
                    {"AccelRecords", "uint64 0"}, {"DatagramsSent", "uint64 0"},
                    {"SendFailures", "uint64 0"}, {"LastSendFailure", "''"},
                    {"IdlePasses", "uint64 0"}, {"RecordedRecords", "uint64 0"},
                    {"RecordingDrops", "uint64 0"}, {"RecordingState", "''"}}},
        ValuesCase{"Running",
                   [](LoggerState *s) {
                     a_run(s);
                     s->running = 1;
                   },
                   with(kRunCounts, {{"Running", "true"}, {"Target", "'198.18.0.1'"}})},
        // The copy of the target outlives the run until the stop's join; the
        // property says where a run sends, so nothing once it is stopped.
        ValuesCase{"Stopped", a_run,
                   with(kRunCounts, {{"Running", "false"}, {"Target", "''"}})},
        // A start refused because its sender could not set up: why, with
        // nothing counted.
        ValuesCase{"SenderCouldNotSetUp",
                   [](LoggerState *s) {
                     s->started_at_us = 1700000000123456;
                     s->setup_failure = g_strdup("local UDP port 5000 is taken");
                   },
                   {{"Running", "false"}, {"StartedAt", "int64 1700000000123456"},
                    {"DatagramsSent", "uint64 0"},
                    {"LastSendFailure", "'local UDP port 5000 is taken'"}}},
        // The recording's state, in the words of the status reply, and one
        // for a writer that could not start while the stream runs.
        ValuesCase{"RecordingWaitsForItsDisk",
                   [](LoggerState *s) {
                     // With a recorder present, neither flag set means waiting; recording and
                     // ended have a flag each in fake_recording. Without a recorder the state is
                     // 'not started' if recording_not_started is set, and empty otherwise.
                     s->running = 1;
                     s->recorder = kFakeRecorder;
                   },
                   {{"RecordingState", "'waiting for disk'"}}},
        ValuesCase{"Recording",
                   [](LoggerState *s) {
                     s->running = 1;
                     s->recorder = kFakeRecorder;
                     fake_recording.recording = true;
                   },
                   {{"RecordingState", "'recording'"}}},
        ValuesCase{"RecordingEnded",
                   [](LoggerState *s) {
                     s->running = 1;
                     s->recorder = kFakeRecorder;
                     fake_recording.ended = true;
                   },
                   {{"RecordingState", "'ended'"}}},
        ValuesCase{"RecordingDidNotBegin",
                   [](LoggerState *s) {
                     s->running = 1;
                     s->recording_not_started = 1;
                   },
                   {{"Running", "true"}, {"RecordingState", "'not started'"}}}),
    [](const testing::TestParamInfo<ValuesCase> &info) { return info.param.name; });

// The sender's 32-bit counts wrap; read often enough, the totals do not.
TEST_F(Statistics, CountsGoOnPastThirtyTwoBits) {
  // Each total grows by the count's difference modulo 2^32 since the last read. From 0xFFFFFFFF to
  // 5 is 6, giving 4294967295 + 6 = 4294967301; an unchanged count adds 0; from 0x80000005 to 3
  // adds 2147483646, giving 8589934595. This holds only if a count is read before it advances by
  // 2^32, so each step is read before the next.
  struct Step {
    uint32_t count;
    const char *total;
  } steps[] = {
      {0xFFFFFFF0u, "uint64 4294967280"},
      {0xFFFFFFFFu, "uint64 4294967295"},
      {5, "uint64 4294967301"},
      {0x80000005u, "uint64 6442450949"},
      {0x80000005u, "uint64 6442450949"},
      {3, "uint64 8589934595"},
  };
  for (const Step &step : steps) {
    state->counters.idle_passes = step.count;
    state->counters.send_failures = step.count;
    EXPECT_EQ(property("IdlePasses"), step.total) << step.count;
    EXPECT_EQ(property("SendFailures"), step.total) << step.count;
  }
}

TEST_F(Statistics, WritesAreRefusedAndChangeNothing) {
  state->counters.gyro_records = 4;
  // Writes 0 over a stored 4, so a write that took effect despite the error would show in the read
  // at the end.
  Reply reply = call_for_reply(
      "Set", g_variant_new("(ssv)", kStatistics, "GyroRecords", g_variant_new_uint64(0)),
      "org.freedesktop.DBus.Properties");
  EXPECT_EQ(reply.value, nullptr);
  ASSERT_NE(reply.error, nullptr);
  g_autofree char *name = g_dbus_error_get_remote_error(reply.error);
  EXPECT_STREQ(name, "org.freedesktop.DBus.Error.InvalidArgs");
  g_clear_error(&reply.error);
  EXPECT_EQ(property("GyroRecords"), "uint64 4");
}

struct Heard {
  gint64 at_us;
  GVariant *changed;  // a{sv}
};

class StatisticsSignals : public Statistics {
 protected:
  void SetUp() override {
    Statistics::SetUp();
    // Delivery happens on the main context, so signals arrive only while a test iterates it. The
    // null sender accepts any sender; the object path and the interface check in the callback
    // narrow it to the statistics.
    subscription_ = g_dbus_connection_signal_subscribe(
        client, nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged",
        "/com/orvane/brenmar", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
           GVariant *parameters, gpointer data) {
          const char *interface = nullptr;
          GVariant *changed = nullptr;
          GVariant *invalidated = nullptr;
          // The & borrows the interface name, while each @ returns a new reference: invalidated is
          // released here, and changed passes to heard_, whose entries TearDown releases.
          g_variant_get(parameters, "(&s@a{sv}@as)", &interface, &changed, &invalidated);
          EXPECT_STREQ(interface, kStatistics);
          EXPECT_EQ(g_variant_n_children(invalidated), 0u);
          g_variant_unref(invalidated);
          static_cast<std::vector<Heard> *>(data)->push_back({g_get_monotonic_time(), changed});
        },
        &heard_, nullptr);
  }

  void TearDown() override {
    if (state->running) {  // a test that failed while its run went on
      state->running = 0;
      pelvast_dbus_run_changed(state);
      // Longer than the one-second spacing of signals, so the closing signal goes out now and not
      // into the next test's subscription.
      iterate_for(1100);
    }
    Statistics::TearDown();
    // The subscription holds a pointer to heard_, which is destroyed with the fixture.
    g_dbus_connection_signal_unsubscribe(client, subscription_);
    for (Heard &h : heard_) g_variant_unref(h.changed);
  }

  // "(absent)" tells a property the signal left out from one sent with an empty or zero value.
  static std::string changed(const Heard &h, const char *name) {
    GVariant *value = g_variant_lookup_value(h.changed, name, nullptr);
    if (value == nullptr) return "(absent)";
    g_autofree char *text = g_variant_print(value, TRUE);
    g_variant_unref(value);
    return text;
  }

  std::vector<Heard> heard_;
  guint subscription_ = 0;
};

TEST_F(StatisticsSignals, ChangesGoOutAtMostOnceASecondAndOnceMoreAfterTheStop) {
  a_run(state);
  state->running = 1;
  pelvast_dbus_run_changed(state);
  // A sender that counts every 20 ms: a change before every possible signal.
  guint counting = g_timeout_add(
      20,
      [](gpointer) -> gboolean {
        sender_count(state->counters.gyro_records);
        return G_SOURCE_CONTINUE;
      },
      nullptr);
  iterate_for(3200);
  g_source_remove(counting);

  ASSERT_GE(heard_.size(), 3u);
  EXPECT_EQ(changed(heard_[0], "Running"), "true");
  EXPECT_EQ(changed(heard_[0], "Target"), "'198.18.0.1'");
  // n signals at least a second apart span n - 1 seconds.
  const double span_s = (heard_.back().at_us - heard_.front().at_us) / 1e6;
  // Four signals need about 3 s, and 3 <= 3.1 passes; five within 3.2 s would give 4 <= 3.3 and
  // fail. The extra 0.1 s allows for jitter, as the times are taken on receipt.
  EXPECT_LE(heard_.size() - 1, span_s + 0.1) << heard_.size() << " signals in " << span_s << " s";
  for (size_t i = 1; i < heard_.size(); ++i) {
    EXPECT_NE(changed(heard_[i], "GyroRecords"), "(absent)") << i;
    EXPECT_EQ(changed(heard_[i], "Running"), "(absent)") << i;
  }

  // Running, but nothing changes: nothing is emitted.
  iterate_for(1100);  // the last count goes out
  const size_t while_counting = heard_.size();
  iterate_for(1500);
  EXPECT_EQ(heard_.size(), while_counting);

  // One more count just before the stop, so the last signal has to carry a value that no earlier
  // one did. Exactly one further signal is allowed, which must hold both the stop and this count.
  sender_count(state->counters.gyro_records);
  const std::string final_count = "uint64 " + std::to_string(state->counters.gyro_records.load());
  state->running = 0;
  pelvast_dbus_run_changed(state);
  iterate_for(1500);
  ASSERT_EQ(heard_.size(), while_counting + 1);
  const Heard &last = heard_.back();
  EXPECT_EQ(changed(last, "Running"), "false");
  EXPECT_EQ(changed(last, "Target"), "''");
  EXPECT_EQ(changed(last, "GyroRecords"), final_count);
  EXPECT_EQ(changed(last, "StartedAt"), "(absent)");
  EXPECT_EQ(property("GyroRecords"), final_count);
}

using DbusServiceDeathTest = DbusService;

TEST_F(DbusServiceDeathTest, FailedRegistrationWarnsAndEndsTheProcess) {
  // GDBus runs a worker thread, so the child re-executes the test program instead of continuing
  // from a bare fork. It therefore runs ServiceEnvironment again and has a bus and a service of
  // its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The service's connection already carries the object, so registering it
  // once more fails.
  GDBusConnection *service_connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  ASSERT_NE(service_connection, nullptr);
  // The pattern is matched against the child's stderr, so the warning has to come out before the
  // assertion ends the process. It pins the assertion's whole message, its location included.
  EXPECT_DEATH(
      {
        log_set_sink(nullptr);
        log_open();
        on_bus_acquired(service_connection, "com.orvane.brenmar", state);
      },
      "on_bus_acquired - Erroneous registration_id.*"
      "ERROR:dbus:361:on_bus_acquired: assertion failed: \\(registration_id > 0\\)");
  g_object_unref(service_connection);
}

}  // namespace
