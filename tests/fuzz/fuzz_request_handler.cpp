// The control.cgi callback on any path and parameter table, as the host's
// form decoder builds it. Input: the path, then (after the first newline, if
// any) a form-encoded query; without a newline the request has no table.
// Every reply must be a CGI response the host can send, with one of the
// endpoint's statuses, and a request runs at most one command.
#include <gio/gio.h>
#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/log.h"
#include "control/request_handler.h"
#include "logger/logging.h"
#include "platform/http/parse/http_parse.h"

namespace {

int commands = 0;
int settings = 0;

LoggerOps counting_ops{
    [] { ++commands; return 0; },
    [] { ++commands; return -1; },
    [] { return 10; },
    [](int) { ++settings; },
    [] { return 300; },
    [](int) { ++settings; },
    [](const char *) {},
    [] { return 0; },
    [](int) { ++settings; },
    [] { return 1; },
    [](int) { ++settings; },
    [] { return 1; },
    [](int) { ++settings; },
    [](int) { ++settings; },
    [](RecordFormat) { ++settings; },
    [](const char *) {},
    [](int) { ++settings; },
    [](int) { ++settings; },
    [] { return "/nonexistent/brenmar-fuzz-storage"; },
    [] { return static_cast<const char *>(nullptr); },
};

// Leveled lines are "[LEVEL]: ..." and never longer than the message buffer.
void check_line(int, const char *line) {
  const std::string_view text(line);
  if (text.size() >= 2048 || text.substr(0, 1) != "[") abort();
}

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  logger_ops = &counting_ops;
  log_set_sink(check_line);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  const size_t newline = input.find('\n');
  const std::string path(input.substr(0, newline));
  std::string query;
  GHashTable *params = nullptr;
  if (newline != std::string_view::npos) {
    query = std::string(input.substr(newline + 1));
    params = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    add_form_params(params, query);
  }

  commands = 0;
  settings = 0;
  GOutputStream *output = g_memory_output_stream_new_resizable();
  request_handler_new_http_request(path.c_str(), "GET", params ? query.c_str() : nullptr, params,
                                   output, nullptr);
  check(g_output_stream_is_closed(output));
  auto *memory = G_MEMORY_OUTPUT_STREAM(output);
  const std::string_view written(static_cast<const char *>(g_memory_output_stream_get_data(memory)),
                                 g_memory_output_stream_get_data_size(memory));
  CgiReply reply;
  std::string why;
  check(parse_cgi_reply(written, &reply, &why));
  check(reply.status == 200 || reply.status == 400 || reply.status == 501);
  const bool logs = g_str_has_suffix(path.c_str(), "/logs.cgi");
  check(reply.status == 400 ? reply.body.rfind("Error: ", 0) == 0
                            : reply.body.empty() || (logs && reply.body == "{\"logs\":[]}"));
  check(commands <= 1);
  // Only control.cgi runs a command; logs.cgi (here without logs) applies no setting.
  if (logs) {
    check(commands == 0 && settings == 0);
  } else if (!g_str_has_suffix(path.c_str(), "control.cgi")) {
    check(commands == 0 && reply.status == 400);
  }
  // Eight settings at most, each applied once.
  check(settings <= 8);
  g_object_unref(output);
  if (params != nullptr) g_hash_table_unref(params);
  return 0;
}
