// AVRCP: AV/C frames over AVCTP (profile 0x110E): pass-through,
// vendor-dependent, unit info and subunit info; the automatic answers to unit
// and subunit info; the AVRCP service records and service search.
#pragma once

#include <cstdint>

#include "avctp/avct_api.h"
#include "avctp/avrc_trace.h"
#include "runtime/gki/bt_types.h"
#include "runtime/gki/sdp_types.h"

constexpr uint16_t AVRC_PID = 0x110E;
constexpr uint16_t UUID_SERVCLASS_AV_REM_CTRL_TARGET = 0x110C;
constexpr uint16_t UUID_SERVCLASS_AV_REMOTE_CONTROL = 0x110E;
constexpr uint16_t UUID_SERVCLASS_AV_REM_CTRL_CONTROL = 0x110F;

// Results.
enum : uint16_t { AVRC_SUCCESS = 0, AVRC_NO_RESOURCES = 1, AVRC_FAIL = 16, AVRC_BAD_PARAM = 17 };

// Control bits of a connection.
enum : uint8_t { AVRC_CT_TARGET = 0x01, AVRC_CT_CONTROL = 0x02, AVRC_CT_PASSIVE = 0x04 };

// Control callback events.
enum : uint8_t {
  AVRC_OPEN_IND_EVT = 0,
  AVRC_CLOSE_IND_EVT = 1,
  AVRC_CONG_IND_EVT = 2,
  AVRC_UNCONG_IND_EVT = 3,
  AVRC_BROWSE_OPEN_IND_EVT = 4,
  AVRC_BROWSE_CLOSE_IND_EVT = 5,
  AVRC_BROWSE_CONG_IND_EVT = 6,
  AVRC_BROWSE_UNCONG_IND_EVT = 7,
};

// Command types and response codes.
enum : uint8_t {
  AVRC_CMD_CTRL = 0,
  AVRC_CMD_STATUS = 1,
  AVRC_CMD_SPEC_INQ = 2,
  AVRC_CMD_NOTIF = 3,
  AVRC_CMD_GEN_INQ = 4,
  AVRC_RSP_NOT_IMPL = 8,
  AVRC_RSP_ACCEPT = 9,
  AVRC_RSP_REJ = 10,
  AVRC_RSP_IN_TRANS = 11,
  AVRC_RSP_IMPL_STBL = 12,
  AVRC_RSP_CHANGED = 13,
  AVRC_RSP_INTERIM = 15,
};

// Browsing: the General Reject PDU and its status for a command not known.
enum : uint8_t { AVRC_PDU_GENERAL_REJECT = 0xA0, AVRC_STS_BAD_CMD = 0x00 };
// Opcodes.
enum : uint8_t { AVRC_OP_VENDOR = 0x00, AVRC_OP_UNIT_INFO = 0x30, AVRC_OP_SUB_INFO = 0x31, AVRC_OP_PASS_THRU = 0x7C };
constexpr uint8_t AVRC_ID_VENDOR = 0x7E;
constexpr uint8_t AVRC_SUB_PANEL = 9;
constexpr uint8_t AVRC_SUB_UNIT = 0x1F;
// Frame buffers: pool 1, data at this offset.
constexpr uint16_t AVRC_MSG_OFFSET = 15;
constexpr uint16_t AVRC_VENDOR_HDR_SIZE = 6;
constexpr uint16_t AVRC_PASS_HDR_SIZE = 5;

struct tAVRC_HDR {
  uint8_t ctype;
  uint8_t subunit_type;
  uint8_t subunit_id;
  uint8_t opcode;
};
struct tAVRC_MSG_PASS {
  tAVRC_HDR hdr;
  uint8_t op_id;
  uint8_t state;  // 0 pressed, 1 released
  uint8_t* p_pass_data;
  uint8_t pass_len;
};
struct tAVRC_MSG_VENDOR {
  tAVRC_HDR hdr;
  uint32_t company_id;
  uint8_t* p_vendor_data;
  uint16_t vendor_len;
};
struct tAVRC_MSG_UNIT {
  tAVRC_HDR hdr;
  uint32_t company_id;
  uint8_t unit_type;
  uint8_t unit;
};
struct tAVRC_MSG_SUB {
  tAVRC_HDR hdr;
  uint8_t subunit_type[4];
  BOOLEAN panel;
  uint8_t page;
};
union tAVRC_MSG {
  tAVRC_HDR hdr;
  tAVRC_MSG_PASS pass;
  tAVRC_MSG_VENDOR vendor;
  tAVRC_MSG_UNIT unit;
  tAVRC_MSG_SUB sub;
};

using tAVRC_CTRL_CBACK = void(uint8_t handle, uint8_t event, uint16_t result, const BD_ADDR peer_addr);
// The message and its data live during the call only.
using tAVRC_MSG_CBACK = void(uint8_t handle, uint8_t label, uint8_t opcode, tAVRC_MSG* p_msg);

struct tAVRC_CONN_CB {
  tAVRC_CTRL_CBACK* p_ctrl_cback;
  tAVRC_MSG_CBACK* p_msg_cback;
  uint32_t company_id;
  uint8_t conn;     // role: 0 initiator, 1 acceptor
  uint8_t control;  // AVRC_CT_* bits
};

struct tAVRC_SDP_DB_PARAMS {
  uint32_t db_len;
  tSDP_DISCOVERY_DB* p_db;
  uint16_t num_attr;
  uint16_t* p_attrs;
};
using tAVRC_FIND_CBACK = void(uint16_t status);

void AVRC_Init();
uint16_t AVRC_Open(uint8_t* p_handle, const tAVRC_CONN_CB* p_ccb, const BD_ADDR peer_addr);
uint16_t AVRC_Close(uint8_t handle);
uint16_t AVRC_PassCmd(uint8_t handle, uint8_t label, tAVRC_MSG_PASS* p_msg);
uint16_t AVRC_PassRsp(uint8_t handle, uint8_t label, tAVRC_MSG_PASS* p_msg);
uint16_t AVRC_VendorCmd(uint8_t handle, uint8_t label, tAVRC_MSG_VENDOR* p_msg);
uint16_t AVRC_VendorRsp(uint8_t handle, uint8_t label, tAVRC_MSG_VENDOR* p_msg);
uint16_t AVRC_UnitCmd(uint8_t handle, uint8_t label);
uint16_t AVRC_SubCmd(uint8_t handle, uint8_t label, uint8_t page);
uint16_t AVRC_MsgReq(uint8_t handle, uint8_t label, uint8_t ctype, BT_HDR* p_pkt);
uint16_t AVRC_AddRecord(uint16_t service_uuid, const char* p_service_name, const char* p_provider_name,
                        uint16_t categories, uint32_t sdp_handle);
uint16_t AVRC_FindService(uint16_t service_uuid, const BD_ADDR bd_addr, tAVRC_SDP_DB_PARAMS* p_db,
                          tAVRC_FIND_CBACK* p_cback);

// The receive path (AVCTP's message callback), for the parser's fuzz target.
void avrc_msg_cback(uint8_t handle, uint8_t label, uint8_t cr, BT_HDR* p_pkt);
