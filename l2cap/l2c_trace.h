// L2CAP's trace-level setter, for the trace-level table; the level itself
// lives in L2CAP's control block.
#pragma once

#include <cstdint>

// Sets the L2CAP trace level unless new_level is 255 (read only);
// returns the level in force.
uint8_t L2CA_SetTraceLevel(uint8_t new_level);
