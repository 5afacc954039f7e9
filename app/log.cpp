#include "app/log.h"

#include <cstdio>
#include <cstring>
#include <syslog.h>

#include <atomic>

int configured_log_level = 0;

namespace {

std::atomic<LogSink> sink{nullptr};
bool level_file_found = false;

constexpr int kFormatSize = 1024;
constexpr int kMessageSize = 2048;
constexpr int kLineMax = 255;

int priority_for(int level) {
  switch (level) {
    case LOG_LEVEL_ERROR: return LOG_ERR;
    case LOG_LEVEL_WARN: return LOG_WARNING;
    default: return LOG_INFO;
  }
}

void emit(int priority, const char *text) {
  if (LogSink s = sink.load()) {
    s(priority, text);
  } else {
    syslog(priority, "%s", text);
  }
}

// Value of a "log..." line, mapped by prefix; -1 when the line does not count.
int parse_level_line(char *line) {
  char *save = nullptr;
  const char *key = strtok_r(line, "=", &save);
  if (key == nullptr || strncmp(key, "log", 3) != 0) return -1;
  const char *value = strtok_r(nullptr, "=", &save);
  if (value == nullptr) return -1;
  if (strncmp(value, "none", 4) == 0) return 0;
  if (strncmp(value, "all", 3) == 0) return 4;
  if (strncmp(value, "vvv", 3) == 0) return 3;
  if (strncmp(value, "vv", 2) == 0) return 2;
  if (strncmp(value, "v", 1) == 0) return 1;
  return 0;
}

}  // namespace

void log_set_sink(LogSink s) { sink.store(s); }

void log_syslog(int priority, const char *fmt, ...) {
  char text[kMessageSize];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  emit(priority, text);
}

void log_message(const char *level_name, const char *fmt, va_list args, int level) {
  char format[kFormatSize];
  char text[kMessageSize];
  if (level < LOG_LEVEL_ERROR || level > LOG_LEVEL_DEBUG) return;
  if (level_file_found && level > configured_log_level) return;
  snprintf(format, sizeof format, "[%s]: %s \n", level_name, fmt);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  vsnprintf(text, sizeof text, format, args);
#pragma GCC diagnostic pop
  emit(priority_for(level), text);
}

#define DEFINE_FRONT_END(name, label, level)  \
  void name(const char *fmt, ...) {           \
    va_list args;                             \
    va_start(args, fmt);                      \
    log_message(label, fmt, args, level);     \
    va_end(args);                             \
  }

DEFINE_FRONT_END(log_error, "ERROR", LOG_LEVEL_ERROR)
DEFINE_FRONT_END(log_warn, "WARN", LOG_LEVEL_WARN)
DEFINE_FRONT_END(log_info, "INFO", LOG_LEVEL_INFO)
DEFINE_FRONT_END(log_debug, "DEBUG", LOG_LEVEL_DEBUG)

void read_log_level_file_at(const char *path) {
  FILE *file = fopen(path, "r");
  if (file == nullptr) return;
  int level = 0;
  // 255 characters a line; a longer line is read on in 255-character pieces.
  char line[kLineMax + 1];
  while (fgets(line, sizeof line, file) != nullptr) {
    int value = parse_level_line(line);
    if (value >= 0) level = value;
  }
  fclose(file);
  configured_log_level = level;
  level_file_found = true;
}

void read_log_level_file() { read_log_level_file_at(BRENMAR_PACKAGE_DIR "/log_level.txt"); }

bool log_level_file_found() { return level_file_found; }

void log_reset_level() {
  configured_log_level = 0;
  level_file_found = false;
}

void log_open() { openlog("brenmar", LOG_PID | LOG_CONS | LOG_PERROR, LOG_USER); }

void log_close() { closelog(); }
