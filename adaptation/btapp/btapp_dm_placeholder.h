// PLACEHOLDER until the device-management adaptation exists: the least the runtime calls, so the
// daemon links and runs. The adaptation's own work replaces this file.
#pragma once

#include <cstdint>

#include "profiles/dm/bta_api.h"
#include "runtime/gki/bt_types.h"

// Application-task event: the profile layer reports Bluetooth enabled (first enable).
constexpr uint16_t BTAPP_DM_BTA_ENABLED_EVT = 0x1000;

// What the start-up code above does when the profile layer reports Bluetooth
// on or off (protocol task): start sleep mode and AMP, and note the disable.
struct tBTAPP_DM_MAIN_HOOKS {
  void (*bta_enabled)();
  void (*bta_disabled)();
};
// Registered once by the application task before btapp_dm_enable_bt.
void btapp_dm_register_main_hooks(const tBTAPP_DM_MAIN_HOOKS* p_hooks);

// Device database, tunnel and socket server.
void btapp_startup();
// Clears the control block and registers the confirm-request timer (type 200).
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
