// PLACEHOLDER until the profile adaptations exists: the least the runtime calls, so the
// daemon links and runs. The adaptation's own work replaces this file.
#pragma once

#include <cstdint>

#include "adaptation/btapp/btapp_ag.h"    // 5
#include "adaptation/btapp/btapp_av.h"    // 18
#include "adaptation/btapp/btui_av_codec.h"
#include "adaptation/btapp/btapp_fm.h"    // 31
#include "adaptation/btapp/btapp_fmtx.h"  // 32
#include "adaptation/btapp/btapp_ft.h"    // 8
#include "adaptation/btapp/btapp_mse.h"   // 28
#include "adaptation/btapp/btapp_pbs.h"   // 24
#include "adaptation/btapp/btapp_pr.h"    // 12
#include "adaptation/btapp/btapp_sc.h"    // 17
#include "adaptation/btapp/btapp_zorbe.h"  // 38
#include "runtime/gki/bt_types.h"

// Start and stop of the profile adaptations (module ids in comments).

// Application-task mail handlers: 0 keeps the buffer, else the caller frees it.
int BTAPP_OpcHandleEvents(BT_HDR* p_msg);  // 0x0206
int BTAPP_OpsHandleEvents(BT_HDR* p_msg);  // 0x0207
