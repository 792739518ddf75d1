// The object push server: peers push objects into files and pull the owner
// card, each after the application's answer to an access request.
#pragma once

#include <cstdint>

#include "profiles/op/bta_op_vcard.h"
#include "runtime/gki/bt_types.h"

constexpr uint8_t BTA_ID_OPS = 7;

// Operations and access answers.
using tBTA_OP_OPER = uint8_t;
constexpr tBTA_OP_OPER BTA_OP_OPER_PUSH = 1;
constexpr tBTA_OP_OPER BTA_OP_OPER_PULL = 2;
using tBTA_OP_ACCESS = uint8_t;
constexpr tBTA_OP_ACCESS BTA_OP_ACCESS_ALLOW = 0;
constexpr tBTA_OP_ACCESS BTA_OP_ACCESS_FORBID = 1;
constexpr tBTA_OP_ACCESS BTA_OP_ACCESS_NONSUP = 2;

// Format mask bits: bit n-1 for format n, bit 6 for any other object.
constexpr tBTA_OP_FMT_MASK BTA_OP_ANY_MASK = 0x40;

constexpr int BTA_OPS_SERVICE_NAME_LEN = 35;

using tBTA_OPS_EVT = uint8_t;
enum : tBTA_OPS_EVT {
  BTA_OPS_ENABLE_EVT = 0,
  BTA_OPS_OPEN_EVT = 1,
  BTA_OPS_PROGRESS_EVT = 2,
  BTA_OPS_OBJECT_EVT = 3,
  BTA_OPS_CLOSE_EVT = 4,
  BTA_OPS_ACCESS_EVT = 5,
  BTA_OPS_AMP_SWITCH_EVT = 6,
};

struct tBTA_OPS_PROGRESS {
  uint32_t obj_size;  // 0xFFFFFFFF unknown
  uint16_t bytes;
  tBTA_OP_OPER operation;
};

struct tBTA_OPS_OBJECT {
  const char* p_name;  // as the peer named it
  tBTA_OP_FMT format;
};

struct tBTA_OPS_ACCESS {
  const char* p_name;  // empty for a pull
  const char* p_type;  // the Type header (push), null without one
  uint32_t size;       // 0xFFFFFFFF unknown
  char dev_name[BD_NAME_LEN + 1];
  BD_ADDR bd_addr;
  tBTA_OP_OPER oper;
  tBTA_OP_FMT format;
};

union tBTA_OPS {
  uint8_t status;            // enable: 0 serving, 1 the server or its record could not start
  const uint8_t* p_bd_addr;  // open and close: the peer
  tBTA_OPS_PROGRESS prog;
  tBTA_OPS_OBJECT object;
  tBTA_OPS_ACCESS* p_access;
  uint8_t amp_state;  // 2 on an AMP controller, 1 on BR/EDR
};

using tBTA_OPS_CBACK = void(tBTA_OPS_EVT event, tBTA_OPS* p_data);

void BTA_OpsEnable(uint8_t sec_mask, tBTA_OP_FMT_MASK formats, const char* p_service_name, tBTA_OPS_CBACK* p_cback,
                   BOOLEAN srm, uint8_t app_id);
void BTA_OpsDisable();
void BTA_OpsClose();
// p_name: the path to write (push) or read (pull); null gives an empty one.
void BTA_OpsAccessRsp(tBTA_OP_OPER oper, tBTA_OP_ACCESS access, const char* p_name);

// For the quick-transfer feature of device management.
BOOLEAN bta_ops_is_idle_state();
BOOLEAN bta_ops_is_listen_state();
BOOLEAN bta_ops_get_config(uint8_t* p_sec_mask, tBTA_OP_FMT_MASK* p_formats, char* p_service_name,
                           tBTA_OPS_CBACK** pp_cback, BOOLEAN* p_srm, uint8_t* p_app_id);
void bta_ops_internal_enable(uint8_t sec_mask, tBTA_OP_FMT_MASK formats, const char* p_service_name,
                             tBTA_OPS_CBACK* p_cback, BOOLEAN srm, uint8_t app_id, BOOLEAN is_restore);
void bta_ops_internal_disable();

// The format of an object by its name's extension under the mask; 0 refused.
tBTA_OP_FMT bta_ops_fmt_supported(const char* p_name, tBTA_OP_FMT_MASK mask);
