// PLACEHOLDER until the test mode exists: the least the runtime calls.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

// Starts the server if needed and registers the test-mode sub-system: 0 or -1.
int HVP_TestmodeInit(int arg);
using tHVP_TST_CBACK = void(uint8_t event, void* p_data);
// Mail 0x0800: 0 keeps the buffer, else the caller frees it.
int HVP_TstHandleTestModeEvent(BT_HDR* p_msg, tHVP_TST_CBACK* p_cback);
