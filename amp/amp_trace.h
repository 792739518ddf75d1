// The AMP manager's trace level and its setter, named by the trace-level
// table.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_trace_level.h"

// Sets the AMP manager trace level unless new_level is 255 (read only);
// returns the level in force.
BT_TRACE_LAYER_LEVEL(amp_trace_level, AMP_SetTraceLevel)
