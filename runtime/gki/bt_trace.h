// Trace output of every layer: one formatting function with a trace type word.
// Callers test their layer's level before calling, so a disabled trace costs
// one comparison.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/log.h"
#include "runtime/gki/bt_types.h"

// Longest text written by one trace call; longer text is cut.
constexpr int BT_TRACE_MAX_TEXT = 1011;

// Formats and writes to the log with the priority of the type's kind
// (0 error, 1 warning, 2 and 3 info, 4 debug, any other error) and no tag.
void LogMsg(tBT_TRACE_TYPE trace_set_mask, const char* fmt_str, ...) __attribute__((format(printf, 2, 3)));
// LogMsg through a rate limit of platform/log.h: for sites that outside input
// can drive; repeats within a second are counted and reported with the next line.
void LogMsgLimited(hvp_log_limit* lim, tBT_TRACE_TYPE trace_set_mask, const char* fmt_str, ...)
    __attribute__((format(printf, 3, 4)));
// One limit per call site.
#define LOGMSG_LIMITED(type, ...)                       \
  do {                                                  \
    static hvp_log_limit logmsg_limit_site_;            \
    LogMsgLimited(&logmsg_limit_site_, type, __VA_ARGS__); \
  } while (0)
// Local time of day "%02d:%02d:%02d.%03d " then the text, at info priority.
void ScrLog(tBT_TRACE_TYPE trace_set_mask, const char* fmt_str, ...) __attribute__((format(printf, 2, 3)));

// Trace level of the start-up code, the profile framework and the whole
// adaptation (0 none .. 5 debug; initially 2). Set through BTAPP_SetTraceLevel.
extern std::atomic<uint8_t> appl_trace_level;

// The log priority (platform/log.h) a trace of this type is written with.
int bt_trace_priority(tBT_TRACE_TYPE trace_set_mask);

// Fixed-arity forms: each passes its arguments to LogMsg unchanged, keeping
// their own types so a format never reads an argument of another width.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
inline void LogMsg_0(tBT_TRACE_TYPE t, const char* fmt) { LogMsg(t, fmt); }
#pragma GCC diagnostic pop
template <typename A1>
inline void LogMsg_1(tBT_TRACE_TYPE t, const char* fmt, A1 a1) {
  LogMsg(t, fmt, a1);
}
template <typename A1, typename A2>
inline void LogMsg_2(tBT_TRACE_TYPE t, const char* fmt, A1 a1, A2 a2) {
  LogMsg(t, fmt, a1, a2);
}
template <typename A1, typename A2, typename A3>
inline void LogMsg_3(tBT_TRACE_TYPE t, const char* fmt, A1 a1, A2 a2, A3 a3) {
  LogMsg(t, fmt, a1, a2, a3);
}
template <typename A1, typename A2, typename A3, typename A4>
inline void LogMsg_4(tBT_TRACE_TYPE t, const char* fmt, A1 a1, A2 a2, A3 a3, A4 a4) {
  LogMsg(t, fmt, a1, a2, a3, a4);
}
template <typename A1, typename A2, typename A3, typename A4, typename A5>
inline void LogMsg_5(tBT_TRACE_TYPE t, const char* fmt, A1 a1, A2 a2, A3 a3, A4 a4, A5 a5) {
  LogMsg(t, fmt, a1, a2, a3, a4, a5);
}
template <typename A1, typename A2, typename A3, typename A4, typename A5, typename A6>
inline void LogMsg_6(tBT_TRACE_TYPE t, const char* fmt, A1 a1, A2 a2, A3 a3, A4 a4, A5 a5, A6 a6) {
  LogMsg(t, fmt, a1, a2, a3, a4, a5, a6);
}
