// The device manager's trace-level setter (for the trace-level table).
#pragma once

#include <cstdint>

#include "platform/log.h"
#include "runtime/gki/bt_trace.h"

// A trace line that controller or peer input can drive: the first passes,
// repeats within a second are counted and noted on the next line logged.
#define BTM_TRACE_LIMITED(type, fmt, ...)                                        \
  do {                                                                           \
    static hvp_log_limit btm_trace_limit_;                                       \
    uint32_t btm_trace_rep_ = 0;                                                 \
    if (hvp_log_limit_pass(&btm_trace_limit_, &btm_trace_rep_)) {                \
      if (btm_trace_rep_ == 0) {                                                 \
        LogMsg(type, fmt __VA_OPT__(, ) __VA_ARGS__);                                   \
      } else {                                                                   \
        LogMsg(type, fmt " (repeated %u times)" __VA_OPT__(, ) __VA_ARGS__, btm_trace_rep_); \
      }                                                                          \
    }                                                                            \
  } while (0)

// Sets the device manager trace level unless new_level is 255 (read only);
// returns the level in force.
uint8_t BTM_SetTraceLevel(uint8_t new_level);
