// The device-management control sub-system (DM, id 19): controller memory
// peek and poke through the vendor memory command, and the security mode.
#pragma once

#include <cstdint>

#include "runtime/btu/btu.h"
#include "runtime/gki/bt_types.h"

constexpr uint16_t HVPIF_DM_CMD = 0x11A6;
constexpr uint16_t HVPIF_DM_EVT = 0x121C;
// Commands of HVPIF_DM_CMD.
constexpr uint16_t BTAPP_DM_CMD_VSC = 0x003F;
constexpr uint16_t BTAPP_DM_SUBCMD_PEEK_POKE = 10;
constexpr uint16_t BTAPP_DM_CMD_SET_SEC_MODE = 0x1000;
// The controller's memory access command.
constexpr uint16_t HCI_CMD_PEEK_MEM = 0xFC0A;
// Class of the messages that carry a command to the protocol task.
constexpr uint16_t BTAPP_DM_CTRL_EVT = BTU_EVT_DM_CTRL;

// Registers sub-system DM (single client, control messages only) and the
// protocol task's handler of its commands.
void btapp_dm_cmd_init();
// The control callback (server thread): checks the message and hands the
// command to the protocol task.
void btapp_dm_on_rx_ctrl(int handle, uint16_t msg_id, const uint8_t* p_params, uint16_t len);
// The protocol task's handler of a posted command (frees it).
void btapp_dm_ctrl_evt(BT_HDR* p_msg);
