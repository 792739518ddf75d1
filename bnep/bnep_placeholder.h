// PLACEHOLDER until the BNEP layer exists: the least the runtime calls, so the
// daemon links and runs. The layer's own work replaces this file.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

// Clears the control block and starts the 2-second local-address poll (timer type 50).
void BNEP_Init();
// The local address once the poll has read it, else null.
const uint8_t* BNEP_GetMyBdAddr();
// Timer type 50.
void bnep_process_timeout(tGKI_TIMER_LIST_ENTRY* p_tle);
