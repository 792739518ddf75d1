// PLACEHOLDER until the OBEX engine exists: the least the runtime calls, so the
// daemon links and runs. The layer's own work replaces this file.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

void OBX_Init();
void GOEP_Init();
// Timer types 51, 52 and 53.
void obx_cl_timeout(tGKI_TIMER_LIST_ENTRY* p_tle);
void obx_sr_timeout(tGKI_TIMER_LIST_ENTRY* p_tle);
void obx_sr_sess_timeout(tGKI_TIMER_LIST_ENTRY* p_tle);
// Port and L2CAP events posted to the protocol task (classes 0x31, 0x32,
// 0x34, 0x35): the message data after the header. The caller frees the buffer.
void obx_cl_proc_evt(void* p_data);
void obx_sr_proc_evt(void* p_data);
void obx_cl_proc_l2c_evt(void* p_data);
void obx_sr_proc_l2c_evt(void* p_data);
