// PLACEHOLDER until the profile layer's device management exists: the least the runtime calls, so the
// daemon links and runs. The layer's own work replaces this file.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

// The adaptation's security callback given to BTA_EnableBluetooth.
using tBTA_DM_SEC_CBACK = void(uint8_t event, void* p_data);
// AMP status: event 0 physical-link status.
struct tBTA_DM_AMP_STATUS {
  uint16_t status;
  BD_ADDR bd_addr;
};
using tBTA_DM_AMP_STATUS_CBACK = void(uint8_t event, const tBTA_DM_AMP_STATUS* p_data);

void BTA_DmSetVisibility(uint8_t disc_mode, uint8_t conn_mode);
void BTA_DmRegAmpStatusNotif(tBTA_DM_AMP_STATUS_CBACK* p_cback, uint8_t reg, uint8_t evt_mask);
// Enables the device manager, which resets the controller (HCI Reset).
// 0 started, 1 already active or no buffer.
uint8_t BTA_EnableBluetooth(tBTA_DM_SEC_CBACK* p_cback);
