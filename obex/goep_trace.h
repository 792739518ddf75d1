// PLACEHOLDER until the GOEP layer exists: only its trace level and setter,
// so the trace-level table can name it. The layer's own work replaces this
// file and keeps the level in its control block.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_trace_level.h"

// Sets the GOEP trace level unless new_level is 255 (read only);
// returns the level in force.
BT_TRACE_LAYER_LEVEL(goep_trace_level, GOEP_SetTraceLevel)
