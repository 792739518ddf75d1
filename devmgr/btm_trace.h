// The device manager's trace-level setter (for the trace-level table).
#pragma once

#include <cstdint>

#include "runtime/gki/bt_trace_limited.h"

// Device-manager lines that controller input can drive.
#define BTM_TRACE_LIMITED BT_TRACE_LIMITED

// Sets the device manager trace level unless new_level is 255 (read only);
// returns the level in force.
uint8_t BTM_SetTraceLevel(uint8_t new_level);
