// PLACEHOLDER until the profile framework exists: the least the runtime calls, so the
// daemon links and runs. The layer's own work replaces this file.
#pragma once

#include <cstdint>

#include "devmgr/btm_api.h"
#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

// Once, by the protocol task after the protocol layers: clears the framework's
// control block and installs its device-status callback.
void bta_sys_init();

// Module ids (BT_HDR.event >> 8).
constexpr uint8_t BTA_SYS_ID_SYS = 0;  // the hardware module
constexpr uint8_t BTA_SYS_ID_DM = 1;
constexpr uint8_t BTA_SYS_MAX_ID = 39;

// Events of the hardware module (module 0).
constexpr uint16_t BTA_SYS_API_ENABLE_EVT = 0x0001;   // switch on: the controller is reset
constexpr uint16_t BTA_SYS_EVT_ENABLED_EVT = 0x0002;  // device status 0
constexpr uint16_t BTA_SYS_API_DISABLE_EVT = 0x0003;  // switch off
constexpr uint16_t BTA_SYS_EVT_ERROR_EVT = 0x0005;    // device status 1

// A module's event handler: TRUE when the framework frees the buffer.
using tBTA_SYS_EVT_HDLR = BOOLEAN(BT_HDR* p_msg);
// Registers the handler of module id (any task; read by the protocol task).
void bta_sys_register(uint8_t id, tBTA_SYS_EVT_HDLR* p_hndl);

// What the hardware module tells the device-management module, in the protocol task.
enum : uint8_t {
  BTA_SYS_HW_ON_EVT = 1,
  BTA_SYS_HW_OFF_EVT = 2,
  BTA_SYS_HW_ERROR_EVT = 3,
};
using tBTA_SYS_HW_CBACK = void(uint8_t hw_evt);
// In the protocol task: the one listener of hardware state changes.
void bta_sys_hw_register(tBTA_SYS_HW_CBACK* p_cback);

// The device-status callback bta_sys_init installs: 0 and 1 are posted to the
// protocol task as events 2 and 5 of the hardware module; 2 is dropped.
void bta_sys_hw_btm_cback(tBTM_DEV_STATUS status);
// Posts one hardware-module event to the protocol task; FALSE without a buffer.
BOOLEAN bta_sys_post(uint16_t event);

// Every buffer of the protocol task's mailbox 2; owns the buffer.
void bta_sys_event(BT_HDR* p_msg);
// Every expiry of the protocol task's countdown timer 1.
void bta_sys_timer_update();
