// The device manager's trace-level setter (for the trace-level table).
#pragma once

#include <cstdint>

#include "runtime/gki/bt_trace.h"

// Device-manager lines that controller input can drive.
#define BTM_TRACE_LIMITED LOGMSG_LIMITED

// Sets the device manager trace level unless new_level is 255 (read only);
// returns the level in force.
uint8_t BTM_SetTraceLevel(uint8_t new_level);
