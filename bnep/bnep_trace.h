// PLACEHOLDER until the BNEP layer exists: only its trace level and setter,
// so the trace-level table can name it. The layer's own work replaces this
// file and keeps the level in its control block.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_trace_level.h"

// Sets the BNEP trace level unless new_level is 255 (read only);
// returns the level in force.
BT_TRACE_LAYER_LEVEL(bnep_trace_level, BNEP_SetTraceLevel)
