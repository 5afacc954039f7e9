#include "app/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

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

// True when the value names "none" and nothing else: the one value that
// silences every leveled message.
bool is_none(const char *value) {
  if (strncmp(value, "none", 4) != 0) return false;
  for (const char *rest = value + 4; *rest != '\0'; ++rest) {
    if (*rest != '\n' && *rest != '\r' && *rest != ' ' && *rest != '\t') return false;
  }
  return true;
}

// Value of a "log..." line, mapped by prefix; -1 when the line does not
// count. A value that names no level does not count either, so a typo never
// silences errors.
int parse_level_line(char *line) {
  char *save = nullptr;
  const char *key = strtok_r(line, "=", &save);
  if (key == nullptr || strncmp(key, "log", 3) != 0) return -1;
  const char *value = strtok_r(nullptr, "=", &save);
  if (value == nullptr) return -1;
  if (is_none(value)) return 0;
  if (strncmp(value, "all", 3) == 0) return 4;
  if (strncmp(value, "vvv", 3) == 0) return 3;
  if (strncmp(value, "vv", 2) == 0) return 2;
  if (strncmp(value, "v", 1) == 0) return 1;
  return -1;
}

// The file for reading if it is a regular file. Opened without blocking: a
// FIFO in its place must not hold start-up up.
FILE *open_regular_file(const char *path) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return nullptr;
  }
  FILE *file = fdopen(fd, "r");
  if (file == nullptr) close(fd);
  return file;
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
  FILE *file = open_regular_file(path);
  if (file == nullptr) return;
  int level = -1;
  // 255 characters a line; a longer line is read on in 255-character pieces.
  char line[kLineMax + 1];
  while (fgets(line, sizeof line, file) != nullptr) {
    int value = parse_level_line(line);
    if (value >= 0) level = value;
  }
  fclose(file);
  // A file that names no level filters as no file does.
  if (level < 0) return;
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
