// Traces of the start-up code and the application task: application layer,
// gated by appl_trace_level (a trace of kind k shows when the level is above k).
#pragma once

#include "runtime/gki/bt_trace.h"

#define KSN_TRC(kind, ...)                                                                       \
  do {                                                                                           \
    if (appl_trace_level.load(std::memory_order_relaxed) > (kind))                               \
      LogMsg(bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, (kind)), __VA_ARGS__);              \
  } while (0)
#define KSN_TRC_ERROR(...) KSN_TRC(TRACE_TYPE_ERROR, __VA_ARGS__)
#define KSN_TRC_WARNING(...) KSN_TRC(TRACE_TYPE_WARNING, __VA_ARGS__)
#define KSN_TRC_API(...) KSN_TRC(TRACE_TYPE_API, __VA_ARGS__)
#define KSN_TRC_EVENT(...) KSN_TRC(TRACE_TYPE_EVENT, __VA_ARGS__)
#define KSN_TRC_DEBUG(...) KSN_TRC(TRACE_TYPE_DEBUG, __VA_ARGS__)
