// PLACEHOLDER until the device-management adaptation exists: the least the runtime calls, so the
// daemon links and runs. The adaptation's own work replaces this file.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"

// Device database, tunnel and socket server.
void btapp_startup();
void btapp_dm_init();
// Asks the profile framework to enable Bluetooth.
void btapp_dm_enable_bt();
// Asks the profile framework to disable Bluetooth.
void btapp_dm_disable_bt();
// Mail 0x0201/0x0202: 0 keeps the buffer, else the caller frees it.
int BTAPP_DmHandleEvents(BT_HDR* p_msg);
// Mail 0x0226: logged, 1 (free).
int BTAPP_BusappHandleEvents(BT_HDR* p_msg);
void btapp_zorbe_init();
// Mail 0x0801: 0 keeps the buffer.
int KSN_TstHandleHciCbackEvent(BT_HDR* p_msg);
// The device-management adaptation's test-mode callback.
void btapp_dm_testmode_cback(uint8_t event, void* p_data);
