// AVCTP: the control channel (PSM 0x0017) with fragmentation and reassembly,
// and the browsing channel (PSM 0x001B), shared by the connections of a peer.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

constexpr uint16_t AVCT_PSM = 0x0017;
constexpr uint16_t AVCT_BR_PSM = 0x001B;
constexpr uint16_t AVCT_MIN_CONTROL_MTU = 48;
constexpr uint16_t AVCT_MIN_BROWSE_MTU = 335;
constexpr uint8_t AVCT_SEC_SERVICE = 39;
constexpr uint8_t AVCT_BR_SEC_SERVICE = 43;

// API results.
enum : uint16_t {
  AVCT_SUCCESS = 0,
  AVCT_NO_RESOURCES = 1,
  AVCT_BAD_HANDLE = 2,
  AVCT_PID_IN_USE = 3,
  AVCT_NOT_OPEN = 4,
};

// Connection callback events.
enum : uint8_t {
  AVCT_CONNECT_CFM_EVT = 0,
  AVCT_CONNECT_IND_EVT = 1,
  AVCT_DISCONNECT_CFM_EVT = 2,
  AVCT_DISCONNECT_IND_EVT = 3,
  AVCT_CONG_IND_EVT = 4,
  AVCT_UNCONG_IND_EVT = 5,
  AVCT_BROWSE_CONN_CFM_EVT = 6,
  AVCT_BROWSE_CONN_IND_EVT = 7,
  AVCT_BROWSE_DISCONN_CFM_EVT = 8,
  AVCT_BROWSE_DISCONN_IND_EVT = 9,
  AVCT_BROWSE_CONG_IND_EVT = 10,
  AVCT_BROWSE_UNCONG_IND_EVT = 11,
  AVCT_NO_EVT = 0xFF,
};
constexpr uint16_t AVCT_RESULT_FAIL = 5;

// Roles and control bits.
enum : uint8_t { AVCT_INT = 0, AVCT_ACP = 1 };
constexpr uint8_t AVCT_PASSIVE = 0x04;  // a peer's channel may replace ours while ours opens

// Command/response and IPID bits of byte 0.
enum : uint8_t { AVCT_CMD = 0, AVCT_RSP = 2, AVCT_REJ = 3 };

// Layer-specific word of a message buffer: the channel.
enum : uint16_t { AVCT_DATA_CTRL = 1, AVCT_DATA_BROWSE = 2 };

using tAVCT_CTRL_CBACK = void(uint8_t handle, uint8_t event, uint16_t result, const BD_ADDR peer_addr);
// The buffer's data starts after the AVCTP header; the buffer passes to the callee.
using tAVCT_MSG_CBACK = void(uint8_t handle, uint8_t label, uint8_t cr, BT_HDR* p_pkt);

struct tAVCT_CONN_REG {
  tAVCT_CTRL_CBACK* p_ctrl_cback;
  tAVCT_MSG_CBACK* p_msg_cback;
  uint16_t pid;
  uint8_t role;
  uint8_t control;
};

void AVCT_Register(uint16_t mtu, uint16_t mtu_br, uint8_t sec_mask);
void AVCT_Deregister();
uint16_t AVCT_CreateConn(uint8_t* p_handle, const tAVCT_CONN_REG* p_cc, const BD_ADDR peer_addr);
uint16_t AVCT_RemoveConn(uint8_t handle);
uint16_t AVCT_CreateBrowse(uint8_t handle, uint8_t role);
uint16_t AVCT_RemoveBrowse(uint8_t handle);
uint16_t AVCT_GetBrowseMtu(uint8_t handle);
uint16_t AVCT_GetPeerMtu(uint8_t handle);
uint16_t AVCT_MsgReq(uint8_t handle, uint8_t label, uint8_t cr, BT_HDR* p_msg);
