// PLACEHOLDER until the host bridge's socket server exists: the least the runtime calls, so the
// daemon links and runs. The layer's own work replaces this file.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

// Stops the server and the tunnel: 0, or 1 when it never started.
int HVP_IF_ServerShutdown();
// Starts the server if needed and registers the test-mode sub-system: 0 or -1.
int HVP_TestmodeInit(int arg);
using tHVP_TST_CBACK = void(uint8_t event, void* p_data);
// Mail 0x0800: 0 keeps the buffer, else the caller frees it.
int HVP_TstHandleTestModeEvent(BT_HDR* p_msg, tHVP_TST_CBACK* p_cback);
