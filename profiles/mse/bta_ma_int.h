// Internal to the message access server: traces and model memory.
#pragma once

#include <cstdint>

#include "profiles/mse/bta_ma_bmsg.h"
#include "runtime/gki/bt_trace.h"

constexpr tBT_TRACE_TYPE BTA_MA_TRC_ERROR = (TRACE_ORG_APPL << 8) | TRACE_TYPE_ERROR;
constexpr tBT_TRACE_TYPE BTA_MA_TRC_EVENT = (TRACE_ORG_APPL << 8) | TRACE_TYPE_EVENT;
// Errors while the level is not 0, events above 3; texts of a peer's object
// can drive both, so both are rate-limited.
#define BTA_MA_TRACE_ERROR(...)                                                                           \
  do {                                                                                                     \
    if (appl_trace_level.load(std::memory_order_relaxed) != 0) LOGMSG_LIMITED(BTA_MA_TRC_ERROR, __VA_ARGS__); \
  } while (0)
#define BTA_MA_TRACE_EVENT(...)                                                                          \
  do {                                                                                                    \
    if (appl_trace_level.load(std::memory_order_relaxed) > 3) LOGMSG_LIMITED(BTA_MA_TRC_EVENT, __VA_ARGS__); \
  } while (0)

// A cleared buffer of the kernel pools, or null (logged).
void* bta_ma_bmsg_alloc(uint32_t size);
