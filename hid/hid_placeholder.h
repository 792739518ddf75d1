// PLACEHOLDER until the HID host protocol exists: the least the runtime calls, so the
// daemon links and runs. The layer's own work replaces this file.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

void HID_HostInit();
// Timer type 66.
void hidh_proc_repage_timeout(tGKI_TIMER_LIST_ENTRY* p_tle);
