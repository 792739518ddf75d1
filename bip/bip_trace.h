// The imaging layer's trace level and its setter, which the trace-level
// table names. Atomic: the API reads it from any task.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_trace_level.h"

// Sets the BIP trace level unless new_level is 255 (read only);
// returns the level in force.
BT_TRACE_LAYER_LEVEL(bip_trace_level, BIP_SetTraceLevel)
