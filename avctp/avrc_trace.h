// AVRCP's trace level and its setter, which the trace-level table names.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_trace_level.h"

// Sets the AVRCP trace level unless new_level is 255 (read only);
// returns the level in force.
BT_TRACE_LAYER_LEVEL(avrc_trace_level, AVRC_SetTraceLevel)
