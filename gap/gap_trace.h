// GAP's trace-level setter, for the trace-level table; the level itself
// lives in GAP's control block.
#pragma once

#include <cstdint>

// Sets the GAP trace level unless new_level is 255 (read only);
// returns the level in force.
uint8_t GAP_SetTraceLevel(uint8_t new_level);
