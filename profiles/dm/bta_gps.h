// GPS power (module 34): asks the hardware machine for the controller's GPS
// part and reports the result to the GPS callback.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"

enum : uint8_t { BTA_GPS_ENABLED_EVT = 0, BTA_GPS_DISABLED_EVT = 1 };
// (event, pointer to a status byte: 0 success, 1 failure; null for disabled)
using tBTA_GPS_CBACK = void(uint8_t event, void* p_data);

constexpr uint16_t BTA_GPS_API_ENABLE_EVT = 0x2200;
constexpr uint16_t BTA_GPS_API_DISABLE_EVT = 0x2201;

// Any task. 1 when no buffer is free, else 0.
uint8_t BTA_GpsEnable(tBTA_GPS_CBACK* p_cback);
void BTA_GpsDisable();

BOOLEAN bta_gps_sm_execute(BT_HDR* p_msg);
