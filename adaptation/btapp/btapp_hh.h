// The HID adaptation: host-bridge sub-system 12 (HH) and the HID host
// module's application callback.
#pragma once

#include <cstdint>

#include "profiles/hh/bta_hh_api.h"
#include "runtime/gki/bt_types.h"

// Bridge commands and events of sub-system HH.
enum : uint16_t {
  HVPIF_HH_ENABLE = 0x1156,
  HVPIF_HH_DISABLE,
  HVPIF_HH_OPEN,
  HVPIF_HH_CLOSE,
  HVPIF_HH_VUP,
  HVPIF_HH_HID_INFO,
  HVPIF_HH_GET_PROTO,
  HVPIF_HH_SET_PROTO,
  HVPIF_HH_GET_RPT,
  HVPIF_HH_SET_RPT,
  HVPIF_HH_SEND_DATA,
};
enum : uint16_t {
  HVPIF_HH_ENABLE_EVT = 0x11E0,
  HVPIF_HH_DISABLE_EVT,
  HVPIF_HH_OPEN_EVT,
  HVPIF_HH_CLOSE_EVT,
  HVPIF_HH_VUP_EVT,
  HVPIF_HH_HID_INFO_EVT,
};
// The adaptation's own status values.
constexpr uint16_t BTAPP_HH_ST_NOT_CONNECTED = 0x20;
constexpr uint16_t BTAPP_HH_ST_NO_KERNEL_DEV = 0x22;
constexpr uint16_t BTAPP_HH_ST_NO_ENTRY = 0x421;
constexpr int BTAPP_HH_STATUS_LEN = 14;
constexpr int BTAPP_HH_INFO_HDR_LEN = 12;
constexpr int BTAPP_HH_MAX_RPT = 200;

void btapp_hh_init();
void btapp_hh_disable();
void btapp_hh_remove_device(const BD_ADDR bda);
void btapp_hh_on_rx_ctrl(int handle, uint16_t msg_id, const uint8_t* p_params, uint16_t len);
void btapp_hh_cback(uint8_t event, tBTA_HH* p_data);
