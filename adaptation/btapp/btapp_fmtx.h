// FM transmitter adaptation: host-bridge sub-system FMTX, open to several
// framework clients; events go to the client that attached last.
#pragma once

#include <cstdint>

// Module 32 of the enable walk: registers FMTX for several clients.
void btapp_fmtx_init();
void btapp_fmtx_disable();
// Control messages and local events of FMTX (server thread).
void hvpif_fmtx_api_ctrl_cb(int handle, uint16_t msg_id, const uint8_t* p_params, uint16_t len);
// The control handle of the last client that attached, -1 before any.
int btapp_fmtx_main_handle();
