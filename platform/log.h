// Log stand-in with the shape of the platform log: priority, tag, message.
// Lines use logcat's threadtime layout: "MM-DD HH:MM:SS.mmm PID TID P TAG: text".
#pragma once

#include <cstdarg>

enum hvp_log_priority {
  HVP_LOG_VERBOSE = 2,
  HVP_LOG_DEBUG = 3,
  HVP_LOG_INFO = 4,
  HVP_LOG_WARN = 5,
  HVP_LOG_ERROR = 6,
  HVP_LOG_FATAL = 7,
};

// Writes one line. A null tag logs with an empty tag. Output goes to the file
// named by HVPD_LOG_FILE (appended) or, when unset, to standard error.
void hvp_log_write(int prio, const char* tag, const char* text);
void hvp_log_print(int prio, const char* tag, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void hvp_log_vprint(int prio, const char* tag, const char* fmt, va_list ap);

// The priority letter of a line (V, D, I, W, E, F).
char hvp_log_priority_char(int prio);

// Closes and re-opens the log file (after HVPD_LOG_FILE changed; tests).
void hvp_log_reopen();
