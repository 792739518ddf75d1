// PLACEHOLDER until the AMP manager and its transport exists: the least the runtime calls, so the
// daemon links and runs. The layer's own work replaces this file.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"
#include "runtime/gki/sdp_types.h"

void amp_init();
// Timer types 86 to 96.
void amp_manager_timeout(tGKI_TIMER_LIST_ENTRY* p_tle);
// 1 when the AMP controller's port opened, else 0.
uint8_t HCISU_AmpInit();
void HCISU_AmpShutdown(uint8_t report);

// Connection criteria: 0 never .. 6 only, bit 31 auto-switch ready.
using tAMP_CONN_CRITERIA = uint32_t;
// The device-management module's switch policy; nothing to switch without the manager.
void AMP_ChangeConnCriteria(const BD_ADDR bd_addr, const tSDP_UUID* p_uuid, tAMP_CONN_CRITERIA criteria);
void AMP_SetAsThreshold(uint32_t thres_bredr, uint32_t thres_amp);
