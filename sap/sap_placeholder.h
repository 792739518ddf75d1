// PLACEHOLDER until the SIM access layer exists: the least the runtime calls, so the
// daemon links and runs. The layer's own work replaces this file.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

void SAP_Init();
// Timer type 68.
void sap_process_timeout();
// Class 0x3A; the caller frees the buffer.
void sap_proc_btu_event(BT_HDR* p_msg);
