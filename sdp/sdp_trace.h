// The SDP layer's trace level and its setter (the one the trace-level
// table names); warning level at start.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_trace_level.h"

// Sets the SDP trace level unless new_level is 255 (read only);
// returns the level in force.
BT_TRACE_LAYER_LEVEL(sdp_trace_level, SDP_SetTraceLevel)
