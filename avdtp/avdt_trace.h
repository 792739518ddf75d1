// AVDTP's trace level and its setter, for the trace-level table; the layer's
// traces test it before formatting.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_trace_level.h"

// Sets the AVDTP trace level unless new_level is 255 (read only);
// returns the level in force.
BT_TRACE_LAYER_LEVEL(avdt_trace_level, AVDT_SetTraceLevel)
