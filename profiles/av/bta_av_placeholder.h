// PLACEHOLDER until the audio source path exists: the least the runtime calls, so the
// daemon links and runs. The layer's own work replaces this file.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

// Entries of tasks 3 "SBC" and 4 "AVR": wait for events, return on shutdown.
void sbc_encode_task(void* p_arg);
void av_src_read_task(void* p_arg);
