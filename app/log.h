// Leveled logging to syslog, plus the one place that talks to syslog.
#pragma once

#include <cstdarg>

enum LogLevel {
  LOG_LEVEL_ERROR = 1,
  LOG_LEVEL_WARN = 2,
  LOG_LEVEL_INFO = 3,
  LOG_LEVEL_DEBUG = 4,
};

// 0..4, set by read_log_level_file().
extern int configured_log_level;

void log_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The caller's format is wrapped as "[LEVEL]: fmt \n" in 1024 bytes; the
// result is formatted into 2048 bytes. Levels outside 1..4 write nothing.
void log_message(const char *level_name, const char *fmt, va_list args, int level);

// Reads <package_dir>/log_level.txt.
void read_log_level_file();
// The same parser on any path (tests, tools).
void read_log_level_file_at(const char *path);
// True once a log-level file that names a level was read: leveled messages
// above the configured level are then dropped. Without such a file (none,
// not a regular file, or no line that names a level) everything is written.
bool log_level_file_found();
void log_reset_level();

void log_open();   // openlog("brenmar", LOG_PID | LOG_CONS | LOG_PERROR, LOG_USER)
void log_close();

// Every syslog line of the daemon goes through here, leveled or not.
void log_syslog(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Tests replace syslog with a sink that sees each (priority, line).
using LogSink = void (*)(int priority, const char *line);
void log_set_sink(LogSink sink);
