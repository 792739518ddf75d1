// The device-management control sub-system (DM, id 19): controller memory
// peek and poke through the vendor memory command, and the security mode.
#pragma once

#include <cstdint>

// Registers sub-system DM (single client, control messages only).
void btapp_dm_cmd_init();
// The control callback (server thread).
void btapp_dm_on_rx_ctrl(int handle, uint16_t msg_id, const uint8_t* p_params, uint16_t len);
