// PLACEHOLDER until the RFCOMM layer exists: the least the runtime calls, so the
// daemon links and runs. The layer's own work replaces this file.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

void RFCOMM_Init();
// Timer types 11 (multiplexer) and 12 (port).
void rfcomm_process_timeout(tGKI_TIMER_LIST_ENTRY* p_tle);
