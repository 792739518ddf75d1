// PLACEHOLDER until the BIP layer exists: the least the runtime calls, so the
// daemon links and runs. The layer's own work replaces this file.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

void BIP_Init();
// Class 0x63; the caller frees the buffer.
void bip_proc_btu_event(BT_HDR* p_msg);
