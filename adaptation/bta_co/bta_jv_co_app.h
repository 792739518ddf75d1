// The generic socket API's call-out table of this platform, installed by the
// socket bridge at start-up.
#pragma once

#include <cstdint>

#include "profiles/jv/bta_jv_co.h"

// Data of a port on the call-out path: no user asks for that path, so the
// data is dropped with a line. Result 0.
int bta_jv_co_rfc_data(uint32_t handle, uint8_t* p_data, uint16_t len);
extern const tBTA_JV_CO_IF bta_jv_co_if_tbl;
