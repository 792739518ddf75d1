// RFCOMM's trace-level setter, for the trace-level table; the level itself
// lives in RFCOMM's control block and serves the port layer too.
#pragma once

#include <cstdint>

// Sets the RFCOMM trace level unless new_level is 255 (read only);
// returns the level in force.
uint8_t PORT_SetTraceLevel(uint8_t new_level);
