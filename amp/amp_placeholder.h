// PLACEHOLDER until the AMP manager and its transport exists: the least the runtime calls, so the
// daemon links and runs. The layer's own work replaces this file.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

void amp_init();
// Timer types 86 to 96.
void amp_manager_timeout(tGKI_TIMER_LIST_ENTRY* p_tle);
// 1 when the AMP controller's port opened, else 0.
uint8_t HCISU_AmpInit();
void HCISU_AmpShutdown(uint8_t report);
