// The A2DP layer's control block and trace helpers.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_trace.h"
#include "runtime/gki/bt_types.h"

// Keeps the layer's settings and its search state in one shared object, a2d_cb, and logs through
// LogMsg. Both macros read a2d_cb.trace_level each time they run, so a change to that field takes
// effect from the next trace.
constexpr uint16_t A2D_AVDT_SDP_VER_DEFAULT = 0x0102;

struct tA2D_CB {
  uint16_t find_uuid;  // service search under way (0 = none)
  uint8_t trace_level = BT_TRACE_LEVEL_WARNING;
  uint16_t avdt_sdp_ver = A2D_AVDT_SDP_VER_DEFAULT;
};

extern tA2D_CB a2d_cb;

// The arguments are evaluated only when the level lets the message through, so they must not have
// side effects.
#define A2D_TRACE_ERROR(...)                                                                  \
  do {                                                                                        \
    if (a2d_cb.trace_level >= BT_TRACE_LEVEL_ERROR)                                           \
      LogMsg(bt_trace_type(TRACE_LAYER_A2D, TRACE_ORG_STACK, TRACE_TYPE_ERROR), __VA_ARGS__); \
  } while (0)
#define A2D_TRACE_API(...)                                                                  \
  do {                                                                                      \
    if (a2d_cb.trace_level >= BT_TRACE_LEVEL_API)                                           \
      LogMsg(bt_trace_type(TRACE_LAYER_A2D, TRACE_ORG_STACK, TRACE_TYPE_API), __VA_ARGS__); \
  } while (0)
