/*
 * Gives the entry points declared in the header empty bodies, so calling them has no effect.
 */
#include "obex/obx_placeholder.h"

void OBX_Init() {}
void GOEP_Init() {}
void obx_cl_timeout(tGKI_TIMER_LIST_ENTRY*) {}
void obx_sr_timeout(tGKI_TIMER_LIST_ENTRY*) {}
void obx_sr_sess_timeout(tGKI_TIMER_LIST_ENTRY*) {}
void obx_cl_proc_evt(void*) {}
void obx_sr_proc_evt(void*) {}
void obx_cl_proc_l2c_evt(void*) {}
void obx_sr_proc_l2c_evt(void*) {}
