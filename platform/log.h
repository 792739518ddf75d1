// Log stand-in with the shape of the platform log: priority, tag, message.
// Lines use logcat's threadtime layout: "MM-DD HH:MM:SS.mmm PID TID P TAG: text".
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <mutex>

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
// What is buffered goes to the old file first.
void hvp_log_reopen();

// Buffered mode (the daemon): lines below fatal priority are queued in call
// order and written by a writer thread, so the caller does not wait for the
// file; a fatal line, or one that does not fit the queue, writes everything
// queued and itself before the call returns. What is queued is written on exit, on a flush, on
// leaving buffered mode and on a fatal signal. Off by default.
void hvp_log_set_buffered(bool on);
// Writes everything queued so far.
void hvp_log_flush();
// For a task thread that goes idle only in the kernel's wait: its lines do
// not wake the writer; the wait calls hvp_log_kick before it sleeps, so the
// wake-up costs nothing while the task is busy.
void hvp_log_defer_wake(bool on);
void hvp_log_kick();
// Tests: while held, the writer thread takes nothing, so only the paths
// that write for themselves (fatal lines, flushes, exit, fatal signals)
// bring queued lines to the file.
void hvp_log_hold_writer(bool hold);

// Writes `in` (of `len` bytes) into `out` with control characters and
// backslashes escaped (\n, \r, \t, \\, \xHH), always terminated; returns the
// length written. Peer and controller strings pass through this before they
// reach a log line, so they cannot forge lines or terminal sequences.
size_t hvp_log_escape(const char* in, size_t len, char* out, size_t out_size);

// Rate limit of one log site that outside input can drive: the first line
// passes, repeats within a second are counted, and the next line after the
// second is logged with "(repeated N times)". Zero-initialised statics work.
struct hvp_log_limit {
  std::mutex mu;
  int64_t last_ms = 0;
  bool started = false;
  uint32_t suppressed = 0;
};

// True when the caller should log now; `*repeated` then holds how many lines
// were dropped since the last one logged (0 for none).
bool hvp_log_limit_pass(hvp_log_limit* lim, uint32_t* repeated);

// Formats and logs through `lim` (see above).
void hvp_log_limited(hvp_log_limit* lim, int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// One limiter per call site.
#define HVP_LOG_LIMITED(prio, tag, ...)             \
  do {                                               \
    static hvp_log_limit hvp_log_limit_site_;        \
    hvp_log_limited(&hvp_log_limit_site_, prio, tag, __VA_ARGS__); \
  } while (0)
