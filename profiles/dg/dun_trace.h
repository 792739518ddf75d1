// PLACEHOLDER until the dial-up networking layer exists: only its trace-level setter,
// so the trace-level table can name it. The layer's own work replaces this
// file and keeps the level in its control block.
#pragma once

#include <cstdint>

// Sets the dial-up networking trace level unless new_level is 255 (read only);
// returns the level in force.
uint8_t DUN_SetTraceLevel(uint8_t new_level);
