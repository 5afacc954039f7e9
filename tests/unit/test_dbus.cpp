// The D-Bus service on a private bus, with the logger's start and stop
// replaced by recording fakes: what the bus alone cannot show end to end.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <cerrno>
#include <string>
#include <vector>

#include "app/log.h"
#include "control/dbus.h"
#include "logger/logging.h"
#include "tests/unit/log_capture.h"

namespace {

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

int pelvast_log_start(LoggerState *state) { return record(fake_start, state); }
int pelvast_log_stop(LoggerState *state) { return record(fake_stop, state); }

namespace {

// Runs the default main context (where the service answers) until done is
// set; a generous bound keeps a broken service from hanging the test.
void iterate_until(const bool &done) {
  bool timed_out = false;
  guint timeout = g_timeout_add_seconds(
      20, [](gpointer flag) { *static_cast<bool *>(flag) = true; return G_SOURCE_REMOVE; },
      &timed_out);
  while (!done && !timed_out) g_main_context_iteration(nullptr, TRUE);
  if (!timed_out) g_source_remove(timeout);
  ASSERT_TRUE(done) << "no answer from the service";
}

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
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address, TRUE);

    {
      LogCapture capture;
      state = static_cast<LoggerState *>(g_malloc0(sizeof(LoggerState)));
      pelvast_dbus_init(state);
      init_lines = capture.lines();
    }

    GError *error = nullptr;
    client = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(client, nullptr) << error->message;

    static bool owned = false;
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
const auto *const environment = testing::AddGlobalTestEnvironment(new ServiceEnvironment);

class DbusService : public testing::Test {
 protected:
  void SetUp() override {
    fake_start = {};
    fake_stop = {};
  }

  struct Reply {
    GVariant *value = nullptr;
    GError *error = nullptr;
    bool done = false;
  };

  static GVariant *call(const char *method, GVariant *parameters) {
    Reply reply;
    g_dbus_connection_call(
        client, "com.orvane.brenmar", "/com/orvane/brenmar", "com.orvane.brenmar", method,
        parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
          auto *r = static_cast<Reply *>(data);
          r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &r->error);
          r->done = true;
        },
        &reply);
    iterate_until(reply.done);
    EXPECT_EQ(reply.error, nullptr) << (reply.error ? reply.error->message : "");
    g_clear_error(&reply.error);
    return reply.value;
  }
};

TEST_F(DbusService, InitStoresTheOwnerIdAndLogsIt) {
  ASSERT_NE(state->dbus_owner_id, 0u);
  std::string expected = "pelvast_dbus_init: dbus_owner_id " +
                         std::to_string(state->dbus_owner_id) + "\n";
  EXPECT_EQ(init_lines, (std::vector<LoggedLine>{{LOG_INFO, expected}}));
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
  called.status = c.status;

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

INSTANTIATE_TEST_SUITE_P(Statuses, StartStop,
                         testing::Values(StartStopCase{"Start", true, 0, "Received: 1\n"},
                                         StartStopCase{"Start", false, -1, "Received: 0\n"},
                                         StartStopCase{"Start", true, EAGAIN, "Received: 1\n"},
                                         StartStopCase{"Stop", true, 0, "Received: 1\n"},
                                         StartStopCase{"Stop", false, EDEADLK, "Received: 0\n"}));

// The stored root is the client's text as it came; the printed line shows it
// escaped, so that it cannot start a line of its own.
TEST_F(DbusService, SetStorageRootStoresTheTextAndPrintsItEscaped) {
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
    g_variant_get(got, "(&s)", &root);
    EXPECT_STREQ(root, c.root);
    g_variant_unref(got);
  }
}

using DbusServiceDeathTest = DbusService;

TEST_F(DbusServiceDeathTest, FailedRegistrationWarnsAndEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The service's connection already carries the object, so registering it
  // once more fails.
  GDBusConnection *service_connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  ASSERT_NE(service_connection, nullptr);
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
