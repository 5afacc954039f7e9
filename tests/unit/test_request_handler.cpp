#include "control/request_handler.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "logger/logging.h"
#include "platform/ovhttp.h"
#include "tests/unit/log_capture.h"

namespace {

using Calls = std::vector<std::string>;
using Lines = std::vector<std::string>;
using Params = std::optional<std::vector<std::pair<const char *, const char *>>>;

// A recording table in place of the logger.
Calls calls;
// What the fake start and stop hand back. SetUp puts both back to 0, so a value chosen by one test
// does not reach the next.
int start_result = 0;
int stop_result = 0;

// The order of the entries matters as much as their text: tests compare the whole vector, so an
// extra, absent or reordered logger call fails them.
void record(const std::string &call) { calls.push_back(call); }
void record_int(const char *name, int value) {
  record(std::string(name) + "(" + std::to_string(value) + ")");
}

// The entries are matched to the members of LoggerOps by position alone. Several neighbours share
// the signature void(int), so exchanging two of them would still compile and would only show as a
// wrong name in the recorded calls. The lambdas capture nothing and reach calls and the two
// results as globals.
LoggerOps fake_ops{
    [] { record("stop"); return stop_result; },
    [] { record("start"); return start_result; },
    [] { record("get_write_interval"); return 0; },
    [](int v) { record_int("set_write_interval", v); },
    [] { record("get_wait_interval"); return 0; },
    [](int v) { record_int("set_wait_interval", v); },
    [](const char *address) {
      // A null pointer is written as "none" because a std::string cannot be built from null. An
      // empty address stays distinct from it and would be recorded as "set_target_ip()".
      record(std::string("set_target_ip(") + (address ? address : "none") + ")");
    },
    [] { record("is_running"); return 0; },
    [](int v) { record_int("set_gyro_enabled", v); },
    [] { record("get_gyro_enabled"); return 0; },
    [](int v) { record_int("set_accel_enabled", v); },
    [] { record("get_accel_enabled"); return 0; },
    [](int v) { record_int("set_accel_rate_div", v); },
    [](int v) { record_int("set_gyro_rate_div", v); },
    [](RecordFormat f) { record(std::string("set_record_format(") + record_format_name(f) + ")"); },
    [](const char *disk_id) {
      // Same rule as for the target: "none" stands for null, which is what a start without a disk
      // id is expected to pass.
      record(std::string("set_disk_id(") + (disk_id ? disk_id : "none") + ")");
    },
    [](int v) { record_int("set_storage_limit_mb", v); },
    [](int v) { record_int("set_storage_rotate", v); },
    [] { record("get_storage_root"); return "/nonexistent/brenmar-test-storage"; },
    [] { record("get_recording_uuid"); return static_cast<const char *>(nullptr); },
};

// The HTTP handler library, as far as setup and free see it.
bool handler_new_fails = false;
// Only ever counts up, and no fixture resets it, so each setup test sets it to 0 before it begins.
int handler_frees = 0;
OvHttpRequestCallback registered_callback = nullptr;
// Begins as a non-null value, so that a null found later must have been stored by a call to
// ov_http_handler_new.
gpointer registered_user_data = reinterpret_cast<gpointer>(1);
int fake_handle_storage;
// Only the address has a meaning here: it is returned and compared, never read through as an
// OvHttpHandler.
OvHttpHandler *const fake_handle = reinterpret_cast<OvHttpHandler *>(&fake_handle_storage);

}  // namespace

// Defined outside the unnamed namespace because it needs external linkage to be the function that
// the handler's code links against. The arguments are recorded even when the call is told to fail.
OvHttpHandler *ov_http_handler_new(OvHttpRequestCallback callback, gpointer user_data) {
  registered_callback = callback;
  registered_user_data = user_data;
  return handler_new_fails ? nullptr : fake_handle;
}

void ov_http_handler_free(OvHttpHandler *handler) {
  // Also catches a release with a null handle, since null differs from fake_handle. The code under
  // test therefore has to skip this call when it holds no handler.
  EXPECT_EQ(handler, fake_handle);
  ++handler_frees;
}

namespace {

// Ends right after the blank line that closes the headers: a successful command has an empty body,
// and any byte after it would fail the comparison.
constexpr const char *kOk = "Content-Type: text/plain\r\nStatus: 200 OK\r\n\r\n";
// The blank after 501 is part of the expected bytes; no reason phrase follows it.
constexpr const char *kNotImplemented = "Content-Type: text/plain\r\nStatus: 501 \r\n\r\n";
constexpr const char *kDiskIdRequired =
    "Content-Type: text/plain\r\nStatus: 400\r\n\r\nError: 3002 Disk id is required";
// Ends in a blank because this error carries no text after its number, unlike 3002 and 7000.
constexpr const char *kParameterError =
    "Content-Type: text/plain\r\nStatus: 400\r\n\r\nError: 6002 ";
constexpr const char *kInternalError =
    "Content-Type: text/plain\r\nStatus: 400\r\n\r\nError: 7000 Unexpected internal application "
    "error";

// Builds a complete log line. The blank and newline at the end are added to every message, so a
// message that brings its own newline ends in "\n \n". The number is part of the compared text: if
// the logged number changes, the expectation has to change with it.
std::string debug(int line, const std::string &fn, const std::string &text) {
  return "[DEBUG]: request_handler:" + std::to_string(line) + ":" + fn + "(): " + text + " \n";
}
std::string error(int line, const std::string &fn, const std::string &text) {
  return "[ERROR]: request_handler:" + std::to_string(line) + ":" + fn + "(): " + text + " \n";
}
std::string request_debug(int line, const std::string &text) {
  return debug(line, "request_handler_new_http_request", text);
}

// Fixture for tests that send requests or call configure(). It exchanges one global pointer for
// the length of a test, so its tests cannot run side by side in one process.
class RequestHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    // The real table must be saved before the next line overwrites the pointer; TearDown puts it
    // back for tests that run without this fixture.
    saved_ops_ = logger_ops;
    logger_ops = &fake_ops;
    calls.clear();
    start_result = 0;
    stop_result = 0;
  }
  void TearDown() override { logger_ops = saved_ops_; }

  // Turns a parameter list into the table a request carries. std::nullopt gives a null table,
  // which is a different case from an empty list, which gives an empty table. If a name occurs
  // twice, the later value replaces the earlier one.
  static GHashTable *make_table(const Params &params) {
    if (!params) return nullptr;
    // Created without destroy functions, so the table only borrows its keys and values. The
    // strings must live until the table is released, and releasing it does not free them.
    GHashTable *table = g_hash_table_new(g_str_hash, g_str_equal);
    for (const auto &[name, value] : *params) {
      g_hash_table_insert(table, const_cast<char *>(name), const_cast<char *>(value));
    }
    return table;
  }

  // Runs one request and returns every byte written to the reply stream.
  static std::string handle(const char *path, const Params &params, const char *query = "q") {
    GHashTable *table = make_table(params);
    GOutputStream *output = g_memory_output_stream_new_resizable();
    request_handler_new_http_request(path, "GET", query, table, output, nullptr);
    // Closing the stream is the handler's duty. The check comes before the unref below, while the
    // stream can still be asked.
    EXPECT_TRUE(g_output_stream_is_closed(output)) << "the reply stream is left open";
    auto *memory = G_MEMORY_OUTPUT_STREAM(output);
    // Takes the number of bytes written, not the capacity of the buffer, which may be larger. The
    // bytes are copied here because the stream owns its buffer and the unref that follows gives it
    // up.
    std::string written(static_cast<const char *>(g_memory_output_stream_get_data(memory)),
                        g_memory_output_stream_get_data_size(memory));
    g_object_unref(output);
    // A request without parameters has no table, and g_hash_table_unref must not be given null.
    if (table) g_hash_table_unref(table);
    return written;
  }

 private:
  LoggerOps *saved_ops_ = nullptr;
};

// Covers what the client gets and what the logger is told, side by side. Checking both matters
// because they can disagree: a request may be answered with an error and still have started the
// logger.
TEST_F(RequestHandler, RepliesAndLoggerCalls) {
  struct Case {
    const char *name;
    const char *path;
    Params params;
    const char *reply;
    Calls calls;
  };
  // Several rows fix an order of steps. With "12x" as interval and a valid start, the target, disk
  // id and start calls still happen and only the reply becomes 6002; a later error, 501, 3002 or
  // 7000, takes its place. For /index.html, gyro_enabled is applied although the path is then
  // refused. The name control.cgi is matched as the end of the path, so /mycontrol.cgi is
  // accepted, while logs.cgi and status.cgi must be the whole last part: /mylogs.cgi gets 7000.
  const Case cases[] = {
      {"start with target", "/local/brenmar/control.cgi",
       {{{"cmd", "start"}, {"target_ip", "198.18.0.1"}}}, kOk,
       {"set_target_ip(198.18.0.1)", "set_disk_id(none)", "start"}},
      {"start with disk id only", "/control.cgi", {{{"cmd", "start"}, {"disk_id", "d1"}}}, kOk,
       {"set_target_ip(none)", "set_disk_id(d1)", "start"}},
      {"start with target and disk id", "/control.cgi",
       {{{"cmd", "start"}, {"target_ip", "198.18.0.1"}, {"disk_id", "d1"}}}, kOk,
       {"set_target_ip(198.18.0.1)", "set_disk_id(d1)", "start"}},
      {"start without target or disk id", "/control.cgi", {{{"cmd", "start"}}}, kDiskIdRequired,
       {}},
      {"stop", "/control.cgi", {{{"cmd", "stop"}}}, kOk, {"stop"}},
      {"no command", "/control.cgi", {{{"unrelated", "1"}}}, kOk, {}},
      {"no parameter table", "/control.cgi", std::nullopt, kOk, {}},
      {"command in capitals", "/control.cgi", {{{"cmd", "START"}}}, kNotImplemented, {}},
      {"empty command", "/control.cgi", {{{"cmd", ""}}}, kNotImplemented, {}},
      {"bad interval still starts", "/control.cgi",
       {{{"cmd", "start"}, {"target_ip", "198.18.0.1"}, {"write_interval_seconds", "12x"}}},
       kParameterError, {"set_target_ip(198.18.0.1)", "set_disk_id(none)", "start"}},
      {"bad interval with stop", "/control.cgi",
       {{{"cmd", "stop"}, {"write_interval_seconds", "12x"}}}, kParameterError, {"stop"}},
      {"501 replaces 6002", "/control.cgi",
       {{{"cmd", "bogus"}, {"write_interval_seconds", "12x"}}}, kNotImplemented, {}},
      {"3002 replaces 6002", "/control.cgi",
       {{{"cmd", "start"}, {"write_interval_seconds", "12x"}}}, kDiskIdRequired, {}},
      {"7000 replaces 6002", "/status", {{{"write_interval_seconds", "12x"}}}, kInternalError,
       {}},
      {"settings before the path test", "/index.html",
       {{{"cmd", "start"}, {"target_ip", "198.18.0.1"}, {"gyro_enabled", "0"}}}, kInternalError,
       {"set_gyro_enabled(0)"}},
      {"bare name", "control.cgi", std::nullopt, kOk, {}},
      {"suffix only", "/mycontrol.cgi", std::nullopt, kOk, {}},
      {"trailing slash", "/control.cgi/", std::nullopt, kInternalError, {}},
      {"longer suffix", "/control.cgix", std::nullopt, kInternalError, {}},
      {"empty path", "", std::nullopt, kInternalError, {}},
      // logs.cgi beside it: its own replies, and no setting of control.cgi is applied.
      {"logs list", "/local/brenmar/logs.cgi", {{{"gyro_enabled", "0"}}},
       "Content-Type: application/json\r\nStatus: 200 OK\r\n\r\n{\"logs\":[]}",
       {"get_storage_root", "get_recording_uuid"}},
      {"logs download without uuid", "/logs.cgi", {{{"cmd", "download"}}},
       "Content-Type: text/plain\r\nStatus: 400\r\n\r\nError: 3000 Missing UUID",
       {"get_storage_root", "get_recording_uuid"}},
      {"logs.cgi only as a whole name", "/mylogs.cgi", std::nullopt, kInternalError, {}},
      {"status.cgi only as a whole name", "/mystatus.cgi", {{{"gyro_enabled", "0"}}},
       kInternalError, {"set_gyro_enabled(0)"}},
      {"no path", nullptr, std::nullopt, kInternalError, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole test, not per row, so the calls of the previous row have to be
    // dropped here.
    calls.clear();
    EXPECT_EQ(handle(c.path, c.params), c.reply);
    EXPECT_EQ(calls, c.calls);
  }
}

// status.cgi reads the state and applies nothing, whatever the request carries.
TEST_F(RequestHandler, StatusIsReadOnly) {
  // logger_self is global and will point at a local object, so the earlier pointer is kept and put
  // back at the end, before state goes out of scope.
  LoggerState *saved = logger_self;
  // Value initialisation leaves the fields not set below at zero, which is why "accel_enabled" is
  // expected as false and "running" as false.
  LoggerState state{};
  state.write_interval_seconds = 7;
  state.gyro_enabled = 1;
  state.gyro_rate_div = 3;
  state.accel_rate_div = 2;
  state.record_format = RecordFormat::precise;
  char root[] = "/srv/disks";
  char disk[] = "SD_DISK";
  char target[] = "198.18.0.1";
  state.storage_root = root;
  state.disk_id = disk;
  state.target_ip = target;
  state.counters.gyro_records = 41;
  logger_self = &state;
  const Params everything{{{"cmd", "start"}, {"target_ip", "10.0.0.9"}, {"gyro_enabled", "0"},
                           {"write_interval_seconds", "12x"}, {"record_format", "compact"}}};
  for (const char *path : {"/local/brenmar/status.cgi", "/status.cgi"}) {
    SCOPED_TRACE(path);
    calls.clear();
    const std::string reply = handle(path, everything);
    // Not even a getter of the logger table may be called: the reply has to come from logger_self
    // directly.
    EXPECT_EQ(calls, Calls{});
    const std::string head = "Content-Type: application/json\r\nStatus: 200 OK\r\n\r\n";
    ASSERT_EQ(reply.substr(0, head.size()), head);
    // Each field is searched for on its own, so the order of the fields and additional ones do not
    // matter to this test, only the names and values listed.
    for (const char *field :
         {"\"running\":false", "\"target_ip\":\"198.18.0.1\"", "\"gyro_enabled\":true",
          "\"gyro_rate_div\":3", "\"accel_enabled\":false", "\"accel_rate_div\":2",
          "\"record_format\":\"precise\"", "\"write_interval_seconds\":7",
          "\"storage_root\":\"/srv/disks\"", "\"disk_id\":\"SD_DISK\"", "\"recording\":null",
          "\"gyro_records\":41"}) {
      EXPECT_NE(reply.find(field), std::string::npos) << field << " not in " << reply;
    }
  }
  // Looks at the state itself, since a change made after the reply was written would not be
  // visible in the reply.
  EXPECT_EQ(state.gyro_enabled.load(), 1);
  EXPECT_EQ(state.write_interval_seconds, 7);
  // Without a logger state there is nothing to report, and the path is then answered with 7000
  // like an unknown one.
  logger_self = nullptr;
  EXPECT_EQ(handle("/status.cgi", std::nullopt), kInternalError);
  logger_self = saved;
}

TEST_F(RequestHandler, RefusedStartOrStopIsStillAnswered200) {
  // Two different kinds of nonzero result, a negative one and a positive one. Neither changes the
  // reply; the result is visible only in the "ret:" log lines that LogLines checks.
  start_result = -1;
  stop_result = 35;
  EXPECT_EQ(handle("/control.cgi", {{{"cmd", "start"}, {"target_ip", "198.18.0.1"}}}), kOk);
  EXPECT_EQ(handle("/control.cgi", {{{"cmd", "stop"}}}), kOk);
}

// Compares priority and text of every line a request logs, in order. Lines marked [DEBUG] are
// expected at LOG_INFO and those marked [ERROR] at LOG_ERR, so the mark and the syslog priority
// are checked separately.
TEST_F(RequestHandler, LogLines) {
  struct Case {
    const char *name;
    const char *path;
    Params params;
    const char *query;
    std::vector<LoggedLine> lines;
  };
  const std::string post = "post_data";
  // Absent values are expected as "(null)", including the query of the last row. The final two
  // lines of each row come from the reply step: "msg" shows the error text and "http_reply" what
  // is sent after it, both empty on success. A start refused for want of a disk id logs no "start
  // logging" line, because it ends before the logger is called.
  const Case cases[] = {
      {"start",
       "/control.cgi",
       {{{"cmd", "start"}, {"target_ip", "198.18.0.1"}}},
       "cmd=start&target_ip=198.18.0.1",
       {{LOG_INFO, request_debug(242, "query: cmd=start&target_ip=198.18.0.1\n")},
        {LOG_INFO, request_debug(249, "target_ip: 198.18.0.1\n")},
        {LOG_INFO, request_debug(255, "control.cgi, cmd = start, disk id = (null)")},
        {LOG_INFO, request_debug(266, "start logging 198.18.0.1 (null)\n")},
        {LOG_INFO, request_debug(271, "send_start_cmd ret: -1")},
        {LOG_INFO, debug(55, post, "msg \n")},
        {LOG_INFO, debug(75, post, "http_reply \n")}}},
      {"start with disk id only",
       "/control.cgi",
       {{{"cmd", "start"}, {"disk_id", "d1"}}},
       "cmd=start&disk_id=d1",
       {{LOG_INFO, request_debug(242, "query: cmd=start&disk_id=d1\n")},
        {LOG_INFO, request_debug(249, "target_ip: (null)\n")},
        {LOG_INFO, request_debug(255, "control.cgi, cmd = start, disk id = d1")},
        {LOG_INFO, request_debug(266, "start logging (null) d1\n")},
        {LOG_INFO, request_debug(271, "send_start_cmd ret: -1")},
        {LOG_INFO, debug(55, post, "msg \n")},
        {LOG_INFO, debug(75, post, "http_reply \n")}}},
      {"stop",
       "/control.cgi",
       {{{"cmd", "stop"}}},
       "cmd=stop",
       {{LOG_INFO, request_debug(242, "query: cmd=stop\n")},
        {LOG_INFO, request_debug(249, "target_ip: (null)\n")},
        {LOG_INFO, request_debug(255, "control.cgi, cmd = stop, disk id = (null)")},
        {LOG_INFO, request_debug(276, "stop logging\n")},
        {LOG_INFO, request_debug(278, "send_stop_cmd ret: 7")},
        {LOG_INFO, debug(55, post, "msg \n")},
        {LOG_INFO, debug(75, post, "http_reply \n")}}},
      {"start without target or disk id",
       "/control.cgi",
       {{{"cmd", "start"}}},
       "cmd=start",
       {{LOG_INFO, request_debug(242, "query: cmd=start\n")},
        {LOG_INFO, request_debug(249, "target_ip: (null)\n")},
        {LOG_INFO, request_debug(255, "control.cgi, cmd = start, disk id = (null)")},
        {LOG_ERR, error(262, "request_handler_new_http_request", "Disk id is required")},
        {LOG_INFO, debug(55, post, "msg Disk id is required\n")},
        {LOG_INFO, debug(75, post, "http_reply Error: 3002 Disk id is required\n")}}},
      {"unknown command",
       "/control.cgi",
       {{{"cmd", "START"}}},
       "cmd=START",
       {{LOG_INFO, request_debug(242, "query: cmd=START\n")},
        {LOG_INFO, request_debug(249, "target_ip: (null)\n")},
        {LOG_INFO, request_debug(255, "control.cgi, cmd = START, disk id = (null)")},
        {LOG_INFO, request_debug(281, "unknown cmd START\n")},
        {LOG_INFO, debug(55, post, "msg \n")},
        {LOG_INFO, debug(75, post, "http_reply Status: 501 \r\n\r\n\n")}}},
      {"other path without parameters or query",
       "/status",
       std::nullopt,
       nullptr,
       {{LOG_INFO, request_debug(242, "query: (null)\n")},
        {LOG_ERR, error(289, "request_handler_new_http_request",
                        "Unexpected internal application error")},
        {LOG_INFO, debug(55, post, "msg Unexpected internal application error\n")},
        {LOG_INFO,
         debug(75, post, "http_reply Error: 7000 Unexpected internal application error\n")}}},
  };
  // Nonzero and different, so that "ret: -1" and "ret: 7" can only be the results of the fake
  // calls and not a constant or each other's value. They are set here because SetUp has just
  // cleared them.
  start_result = -1;
  stop_result = 7;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row and before the request runs, so that it holds the lines of this
    // request alone.
    LogCapture capture;
    handle(c.path, c.params, c.query);
    EXPECT_EQ(capture.lines(), c.lines);
  }
}

// A client's text reaches the log escaped, in every line that shows it;
// the logger and the reply get it as it came.
TEST_F(RequestHandler, ControlCharactersFromTheClientAreEscapedInLogLines) {
  struct Case {
    const char *name;
    Params params;
    const char *query;
    const char *reply;
    Calls calls;
    Lines lines;
  };
  // A newline followed by text shaped like the start of another log entry. If it were logged as it
  // came, the one message would read as two lines.
  const std::string forged = "198.18.0.1\nbrenmar[1]: FORGED";
  // The same text as the log must show it: the newline has become two characters, a backslash and
  // an n. The rest is unchanged.
  const std::string shown = "198.18.0.1\\nbrenmar[1]: FORGED";
  const std::string msg = debug(55, "post_data", "msg \n");
  // Only the client's part of a line is escaped. Byte 0x1b is shown as \x1b, 0x07 as \x07, and
  // newline, carriage return and tab as \n, \r and \t, while the newlines that belong to the
  // message itself stay real. The calls column holds the raw strings, since the logger must
  // receive the value unaltered. The c_str() pointers are borrowed from forged, which therefore
  // has to outlive this table.
  const Case cases[] = {
      {"target, disk id and query",
       {{{"cmd", "start"}, {"target_ip", forged.c_str()}, {"disk_id", "d\x1b[2J\r"}}},
       "cmd=start&target_ip=\x1b]0;x\x07",
       kOk,
       {"set_target_ip(" + forged + ")", "set_disk_id(d\x1b[2J\r)", "start"},
       {request_debug(242, "query: cmd=start&target_ip=\\x1b]0;x\\x07\n"),
        request_debug(249, "target_ip: " + shown + "\n"),
        request_debug(255, "control.cgi, cmd = start, disk id = d\\x1b[2J\\r"),
        request_debug(266, "start logging " + shown + " d\\x1b[2J\\r\n"),
        request_debug(271, "send_start_cmd ret: 0"), msg, debug(75, "post_data", "http_reply \n")}},
      {"unknown command",
       {{{"cmd", "stop\nbrenmar[1]: FORGED"}}},
       "q",
       kNotImplemented,
       {},
       {request_debug(242, "query: q\n"), request_debug(249, "target_ip: (null)\n"),
        request_debug(255, "control.cgi, cmd = stop\\nbrenmar[1]: FORGED, disk id = (null)"),
        request_debug(281, "unknown cmd stop\\nbrenmar[1]: FORGED\n"), msg,
        debug(75, "post_data", "http_reply Status: 501 \r\n\r\n\n")}},
      {"refused write interval",
       {{{"write_interval_seconds", "12\nbrenmar[1]: FORGED"}}},
       "q",
       kParameterError,
       {},
       {request_debug(242, "query: q\n"),
        debug(107, "configure",
              "input error: 0, write_interval_seconds '12\\nbrenmar[1]: FORGED' -> 12\n"),
        error(150, "configure", "Error in a provided configuration parameter"),
        request_debug(249, "target_ip: (null)\n"),
        request_debug(255, "control.cgi, cmd = (null), disk id = (null)"), msg,
        debug(75, "post_data", "http_reply Error: 6002 \n")}},
      {"accepted write interval with a leading tab",
       {{{"write_interval_seconds", "\t7"}}},
       "q",
       kOk,
       {"set_write_interval(7)"},
       {request_debug(242, "query: q\n"),
        debug(110, "configure", "new write_interval_seconds '\\t7' -> 7\n"),
        request_debug(249, "target_ip: (null)\n"),
        request_debug(255, "control.cgi, cmd = (null), disk id = (null)"), msg,
        debug(75, "post_data", "http_reply \n")}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    LogCapture capture;
    EXPECT_EQ(handle("/control.cgi", c.params, c.query), c.reply);
    EXPECT_EQ(calls, c.calls);
    // Compares texts without priorities; LogLines already covers those.
    EXPECT_EQ(capture.texts(), c.lines);
  }
}

// Calls configure() without a request around it, so the returned status, the setter calls and the
// log lines can be checked apart from any path or command.
TEST_F(RequestHandler, Configure) {
  struct Case {
    const char *name;
    std::vector<std::pair<const char *, const char *>> params;
    ResultCode status;
    Calls calls;
    Lines lines;
  };
  // Expected once, after the line that names the refused value.
  const std::string kBadParameter =
      error(150, "configure", "Error in a provided configuration parameter");
  // The two arguments differ because the log shows the converted number as unsigned 32 bits while
  // the setter takes an int: "-5" is logged as 4294967291, which is 2^32 - 5, yet set as -5.
  auto accepted = [](const char *value, const char *shown) {
    return debug(110, "configure",
                 std::string("new write_interval_seconds '") + value + "' -> " + shown + "\n");
  };
  // The first number is the errno left by the conversion. It is 0 for "12x", where the digits
  // convert well and only the trailing letter causes the refusal.
  auto refused = [](int err, const char *value, const char *shown) {
    return debug(107, "configure",
                 "input error: " + std::to_string(err) + ", write_interval_seconds '" + value +
                     "' -> " + shown + "\n");
  };
  // What decides is leftover text, not range. 4294967306 is 2^32 + 10, so its low 32 bits give 10
  // and it is accepted. Twenty nines exceed 64 bits and clamp to a maximum whose low 32 bits are
  // all ones, giving -1, also accepted; the same digits with an "s" behind them are refused with
  // ERANGE. The other settings take what converts: "1x" gives 1, "abc" gives 0. Setters follow the
  // fixed order of the code, not that of the parameters.
  const Case cases[] = {
      {"clean number", {{"write_interval_seconds", "12"}}, 0, {"set_write_interval(12)"},
       {accepted("12", "12")}},
      {"negative", {{"write_interval_seconds", "-5"}}, 0, {"set_write_interval(-5)"},
       {accepted("-5", "4294967291")}},
      {"above 32 bits", {{"write_interval_seconds", "4294967306"}}, 0,
       {"set_write_interval(10)"}, {accepted("4294967306", "10")}},
      {"above 64 bits clamps", {{"write_interval_seconds", "99999999999999999999"}}, 0,
       {"set_write_interval(-1)"}, {accepted("99999999999999999999", "4294967295")}},
      {"leading blank and sign", {{"write_interval_seconds", " +7"}}, 0, {"set_write_interval(7)"},
       {accepted(" +7", "7")}},
      {"empty", {{"write_interval_seconds", ""}}, 0, {},
       {debug(103, "configure", "no value for write_interval_seconds: ''\n")}},
      {"trailing letter, others still applied",
       {{"write_interval_seconds", "12x"}, {"gyro_enabled", "1"}}, RESULT_CONFIG_PARAMETER_ERROR,
       {"set_gyro_enabled(1)"}, {refused(0, "12x", "12"), kBadParameter}},
      {"trailing blank", {{"write_interval_seconds", "7 "}}, RESULT_CONFIG_PARAMETER_ERROR, {},
       {refused(0, "7 ", "7"), kBadParameter}},
      {"no digits", {{"write_interval_seconds", "abc"}}, RESULT_CONFIG_PARAMETER_ERROR, {},
       {refused(0, "abc", "0"), kBadParameter}},
      {"errno of the conversion", {{"write_interval_seconds", "99999999999999999999s"}},
       RESULT_CONFIG_PARAMETER_ERROR, {}, {refused(ERANGE, "99999999999999999999s", "4294967295"),
       kBadParameter}},
      {"unchecked five in their order",
       {{"accel_rate_div", "3"}, {"accel_enabled", "0"}, {"gyro_rate_div", "2"},
        {"gyro_enabled", "1"}, {"wait_interval_seconds", "60"}},
       0,
       {"set_wait_interval(60)", "set_gyro_enabled(1)", "set_gyro_rate_div(2)",
        "set_accel_enabled(0)", "set_accel_rate_div(3)"},
       {}},
      {"unchecked values without a test",
       {{"gyro_enabled", "abc"}, {"accel_enabled", ""}, {"gyro_rate_div", "1x"},
        {"accel_rate_div", "-2"}, {"wait_interval_seconds", "4294967297"}},
       0,
       {"set_wait_interval(1)", "set_gyro_enabled(0)", "set_gyro_rate_div(1)",
        "set_accel_enabled(0)", "set_accel_rate_div(-2)"},
       {}},
      {"record format, after the others",
       {{"record_format", "precise"}, {"gyro_enabled", "1"}}, 0,
       {"set_gyro_enabled(1)", "set_record_format(precise)"}, {}},
      {"record format compact", {{"record_format", "compact"}}, 0,
       {"set_record_format(compact)"}, {}},
      {"record format that names none is kept, the reply unchanged",
       {{"record_format", "Precise\n"}, {"accel_enabled", "0"}}, 0, {"set_accel_enabled(0)"},
       {"[WARN]: request_handler:140:configure(): record_format 'Precise\\n' is neither "
        "compact nor precise; kept\n \n"}},
      {"recording settings, last, without a test",
       {{"storage_rotate", "1"}, {"storage_limit_mb", "64x"}, {"gyro_enabled", "1"}}, 0,
       {"set_gyro_enabled(1)", "set_storage_limit_mb(64)", "set_storage_rotate(1)"}, {}},
      {"nothing to apply", {{"cmd", "start"}, {"target_ip", "198.18.0.1"}}, 0, {}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    // The list is converted to a temporary Params that ends with this statement. The table stays
    // usable because it holds the character pointers, which point at string literals, and not the
    // pairs.
    GHashTable *table = make_table(c.params);
    LogCapture capture;
    EXPECT_EQ(configure(table), c.status);
    EXPECT_EQ(capture.texts(), c.lines);
    EXPECT_EQ(calls, c.calls);
    g_hash_table_unref(table);
  }
}

// Needs no logger table, so it is a plain TEST and has to prepare and restore the globals it uses
// itself.
TEST(RequestHandlerSetup, FailureWarnsAndReturnsOne) {
  handler_new_fails = true;
  handler_frees = 0;
  LogCapture capture;
  EXPECT_EQ(request_handler_setup(), 1);
  EXPECT_EQ(capture.lines(),
            (std::vector<LoggedLine>{{LOG_WARNING,
                                      "[WARN]: request_handler:210:request_handler_setup(): "
                                      "Failed to create http handler. \n"}}));
  // Freeing after a failed setup must be allowed and do nothing, so that a caller can clean up
  // without remembering whether setup worked.
  request_handler_free();
  EXPECT_EQ(handler_frees, 0) << "released a handle that was never created";
  // The flag is global; left on, it would make each later setup in this process fail.
  handler_new_fails = false;
}

// The success path: setup returns 0, logs nothing and hands over the very function that the tests
// above call directly.
TEST(RequestHandlerSetup, RegistersTheCallbackAndReleasesOnce) {
  handler_new_fails = false;
  handler_frees = 0;
  LogCapture capture;
  EXPECT_EQ(request_handler_setup(), 0);
  EXPECT_EQ(registered_callback, &request_handler_new_http_request);
  EXPECT_EQ(registered_user_data, nullptr);
  EXPECT_TRUE(capture.lines().empty());
  request_handler_free();
  // The second call must find the handle already given up. If it were kept after the first
  // release, the count would be 2 and the library would see the same handle freed twice.
  request_handler_free();
  EXPECT_EQ(handler_frees, 1);
}

}  // namespace
