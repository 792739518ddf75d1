// The message access adaptation: sub-system MSE of the host bridge between
// the framework, which owns the message store and decides every request, and
// the message access server module. The call-outs and the shared session and
// instance tables are in adaptation/bta_co/bta_mse_co.h.
#pragma once

#include <cstdint>

#include "adaptation/bta_co/bta_mse_co.h"
#include "profiles/mse/bta_mse_api.h"

void btapp_mse_init();
void btapp_mse_disable();
void hvp_if_mse_ctrl_callback(int handle, uint16_t msg_id, const uint8_t* p_params, uint16_t len);
void btapp_mse_callback(tBTA_MSE_EVT event, tBTA_MSE* p_data);

// The first instance in `state`, moved to `new_state` unless that is
// BTAPP_MSE_KEEP; null when none (under btapp_mse_mu).
tBTAPP_MSE_INSTANCE* btapp_get_mse(uint32_t state, uint32_t new_state);
tBTAPP_MSE_INSTANCE* is_mse_registered(const char* p_name, uint8_t type);

// The type mask between bridge and module: the low four bits, unchanged.
uint8_t btapp_bta_msetype_to_hvpif_msetype(uint8_t type);
uint8_t btapp_hvpif_msetype_to_bta_msetype(uint8_t type);
