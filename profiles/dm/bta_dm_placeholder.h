// PLACEHOLDER until the profile layer's device management exists: the least the runtime calls, so the
// daemon links and runs. The layer's own work replaces this file.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

// Security-callback events given to the adaptation.
enum : uint8_t {
  BTA_DM_ENABLE_EVT = 0,   // data: tBTA_DM_ENABLE
  BTA_DM_DISABLE_EVT = 1,  // no data
};
struct tBTA_DM_ENABLE {
  BD_ADDR bd_addr;  // the local address
  uint8_t status;   // 0 started; 1 refused, the module was started already
};
// The adaptation's security callback given to BTA_EnableBluetooth (protocol task).
using tBTA_DM_SEC_CBACK = void(uint8_t event, void* p_data);
// AMP status: event 0 physical-link status.
struct tBTA_DM_AMP_STATUS {
  uint16_t status;
  BD_ADDR bd_addr;
};
using tBTA_DM_AMP_STATUS_CBACK = void(uint8_t event, const tBTA_DM_AMP_STATUS* p_data);

// Device-management module events (module 1).
constexpr uint16_t BTA_DM_API_ENABLE_EVT = 0x0100;
constexpr uint16_t BTA_DM_API_DISABLE_EVT = 0x0101;
constexpr uint16_t BTA_DM_API_SET_NAME_EVT = 0x0102;
constexpr size_t BTA_DM_NAME_LEN = 248;  // the last byte is always 0

void BTA_DmSetVisibility(uint8_t disc_mode, uint8_t conn_mode);
void BTA_DmRegAmpStatusNotif(tBTA_DM_AMP_STATUS_CBACK* p_cback, uint8_t reg, uint8_t evt_mask);
// Enables the device manager, which resets the controller (HCI Reset); once
// the controller is up the callback gets BTA_DM_ENABLE_EVT.
// A second enable while active gets BTA_DM_ENABLE_EVT with status 1.
// 0 started, 1 a disable is in progress or no buffer.
uint8_t BTA_EnableBluetooth(tBTA_DM_SEC_CBACK* p_cback);
// Switches off: the hardware is released a second after the last link is
// gone and the callback gets BTA_DM_DISABLE_EVT. 0 started, 1 no buffer.
uint8_t BTA_DisableBluetooth();
// The local name, at most 247 characters kept.
void BTA_DmSetDeviceName(const char* p_name);
