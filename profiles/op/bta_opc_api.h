// The object push client: pushes a file to a peer's object push server,
// pulls its owner card, or both in one connection.
#pragma once

#include <cstdint>

#include "profiles/op/bta_op_vcard.h"
#include "runtime/gki/bt_types.h"

constexpr uint8_t BTA_ID_OPC = 6;

using tBTA_OPC_STATUS = uint8_t;
enum : tBTA_OPC_STATUS {
  BTA_OPC_OK = 0,
  BTA_OPC_FAIL = 1,
  BTA_OPC_NOT_FOUND = 2,
  BTA_OPC_NO_PERMISSION = 3,
  BTA_OPC_SRV_UNAVAIL = 4,
  BTA_OPC_RSP_FORBIDDEN = 7,
  BTA_OPC_RSP_NOT_ACCEPTABLE = 8,
};

using tBTA_OPC_EVT = uint8_t;
enum : tBTA_OPC_EVT {
  BTA_OPC_ENABLE_EVT = 0,
  BTA_OPC_OPEN_EVT = 1,
  BTA_OPC_PROGRESS_EVT = 2,
  BTA_OPC_OBJECT_EVT = 3,
  BTA_OPC_OBJECT_PUSHED_EVT = 4,
  BTA_OPC_CLOSE_EVT = 5,
  BTA_OPC_AMP_SWITCH_EVT = 6,
};

struct tBTA_OPC_PROGRESS {
  uint32_t obj_size;  // 0xFFFFFFFF unknown
  uint16_t bytes;
  uint8_t operation;  // 1 push, 2 pull
};

struct tBTA_OPC_OBJECT {
  const char* p_name;
  tBTA_OPC_STATUS status;
};

union tBTA_OPC {
  tBTA_OPC_PROGRESS prog;
  tBTA_OPC_OBJECT object;
  const tBTA_OPC_STATUS* p_status;  // close: the last operation's
  uint8_t amp_state;                // 6 on an AMP controller, 5 on BR/EDR
};

using tBTA_OPC_CBACK = void(tBTA_OPC_EVT event, tBTA_OPC* p_data);

void BTA_OpcEnable(uint8_t sec_mask, tBTA_OPC_CBACK* p_cback, BOOLEAN single_op, BOOLEAN srm, uint8_t app_id);
void BTA_OpcDisable();
void BTA_OpcClose();
void BTA_OpcPush(const BD_ADDR bd_addr, tBTA_OP_FMT format, const char* p_name);
void BTA_OpcPullCard(const BD_ADDR bd_addr, const char* p_path);
void BTA_OpcExchCard(const BD_ADDR bd_addr, const char* p_send, const char* p_rcv_path);
void BTA_OpcSetSwitchMode(uint8_t mode);

// The status an OBEX response code gives.
tBTA_OPC_STATUS bta_opc_convert_obx_to_opc_status(uint8_t obx_rsp);

// For the quick-transfer feature of device management.
BOOLEAN bta_opc_is_disabled_state();
BOOLEAN bta_opc_is_idle_state();
void bta_opc_internal_enable(uint8_t sec_mask, BOOLEAN single_op, tBTA_OPC_CBACK* p_cback, BOOLEAN srm,
                             uint8_t app_id, BOOLEAN is_restore);
void bta_opc_internal_disable();
void bta_opc_internal_connect(const BD_ADDR bd_addr);
// The client's settings, for giving it back after a loan.
void bta_opc_get_config(uint8_t* p_sec_mask, BOOLEAN* p_single_op, tBTA_OPC_CBACK** pp_cback, BOOLEAN* p_srm,
                        uint8_t* p_app_id);
