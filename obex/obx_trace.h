// OBEX's trace level and its setter, for the trace-level table (OBX_Init
// sets it to errors only).
#pragma once

#include <cstdint>

#include "runtime/gki/bt_trace_level.h"

// Sets the OBEX trace level unless new_level is 255 (read only);
// returns the level in force.
BT_TRACE_LAYER_LEVEL(obx_trace_level, OBX_SetTraceLevel)
