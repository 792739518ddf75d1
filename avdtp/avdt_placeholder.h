// PLACEHOLDER until the AVDTP layer exists: the least the runtime calls, so the
// daemon links and runs. The layer's own work replaces this file.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

// Timer types 61 to 64.
void avdt_process_timeout(tGKI_TIMER_LIST_ENTRY* p_tle);
