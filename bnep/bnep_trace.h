// BNEP's trace level and its setter, for the trace-level table.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_trace_level.h"

// Sets the BNEP trace level unless new_level is 255 (read only);
// returns the level in force.
BT_TRACE_LAYER_LEVEL(bnep_trace_level, BNEP_SetTraceLevel)
