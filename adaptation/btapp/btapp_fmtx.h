// FM transmitter adaptation: host-bridge sub-system FMTX, open to several
// framework clients; the transmitter's events go to the client that attached
// last and is still attached.
#pragma once

#include <cstdint>

// Module 32 of the enable walk: registers FMTX for several clients.
void btapp_fmtx_init();
void btapp_fmtx_disable();
// Control messages and local events of FMTX (server thread).
void hvpif_fmtx_api_ctrl_cb(int handle, uint16_t msg_id, const uint8_t* p_params, uint16_t len);
// The control handle events go to, -1 before any client attached.
int btapp_fmtx_main_handle();
// A command's configuration into the module's {type, value}; false when a
// value is out of its table (nothing is sent then).
bool fmtx_cfg_convert(const uint8_t* p_cmd, uint16_t len, uint8_t* p_type, uint8_t* p_value);
