// A trace line that controller or peer input can drive: the first passes,
// repeats within a second are counted and noted on the next line logged
// (one limiter per call site).
#pragma once

#include <cstdint>

#include "platform/log.h"
#include "runtime/gki/bt_trace.h"

#define BT_TRACE_LIMITED(type, fmt, ...)                                                     \
  do {                                                                                       \
    static hvp_log_limit bt_trace_limit_;                                                    \
    uint32_t bt_trace_rep_ = 0;                                                              \
    if (hvp_log_limit_pass(&bt_trace_limit_, &bt_trace_rep_)) {                              \
      if (bt_trace_rep_ == 0) {                                                              \
        LogMsg(type, fmt __VA_OPT__(, ) __VA_ARGS__);                                        \
      } else {                                                                               \
        LogMsg(type, fmt " (repeated %u times)" __VA_OPT__(, ) __VA_ARGS__, bt_trace_rep_); \
      }                                                                                      \
    }                                                                                        \
  } while (0)
