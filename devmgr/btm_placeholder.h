// PLACEHOLDER until the device manager exists: the least the runtime calls, so the
// daemon links and runs. The layer's own work replaces this file.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

void btm_init();
void btm_discovery_db_init();
// Timer types 1, 8, 9, 10 and 84.
void btm_dev_timeout(tGKI_TIMER_LIST_ENTRY* p_tle);
void btm_discovery_timeout();
void btm_acl_timeout(tGKI_TIMER_LIST_ENTRY* p_tle);
void btm_inq_rmt_name_failed();
void btm_amp_timeout(tGKI_TIMER_LIST_ENTRY* p_tle);
// Received SCO data (class 0x12): owns the buffer.
void btm_route_sco_data(BT_HDR* p_msg);
// Links up.
uint16_t BTM_GetNumAclLinks();
