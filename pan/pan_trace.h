// PAN's trace level, for the trace-level table; PAN_SetTraceLevel (pan_api.h)
// sets it.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_trace_level.h"

// Sets the PAN trace level unless new_level is 255 (read only);
// returns the level in force.
inline tBT_LAYER_TRACE_LEVEL pan_trace_level{BT_TRACE_LEVEL_WARNING};
uint8_t PAN_SetTraceLevel(uint8_t new_level);
