// The file transfer server's interface and the configuration it shares with
// the file transfer client.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"

constexpr uint8_t BTA_ID_FTS = 8;

// The operation of an access request and its answer.
using tBTA_FT_OPER = uint8_t;
enum : tBTA_FT_OPER {
  BTA_FT_OPER_GET_LIST = 0,
  BTA_FT_OPER_PUT = 1,
  BTA_FT_OPER_GET = 2,
  BTA_FT_OPER_DEL_FILE = 3,
  BTA_FT_OPER_DEL_DIR = 4,
  BTA_FT_OPER_CHG_DIR = 5,
  BTA_FT_OPER_MK_DIR = 6,
  BTA_FT_OPER_COPY_ACT = 7,
  BTA_FT_OPER_MOVE_ACT = 8,
  BTA_FT_OPER_SET_PERM = 9,
};
using tBTA_FT_ACCESS = uint8_t;
constexpr tBTA_FT_ACCESS BTA_FT_ACCESS_ALLOW = 0;
constexpr tBTA_FT_ACCESS BTA_FT_ACCESS_FORBID = 1;

struct tBTA_FT_CFG {
  const void* p_bi_action;  // the client's imaging bridge, null without one
  uint8_t realm_charset;
  uint8_t userid_req;
  uint8_t auto_file_list;
  uint8_t pce_features;  // register the phonebook client's record
  const char* pce_name;
  int32_t abort_tout;  // ms
  int32_t stop_tout;
  int32_t suspend_tout;
  uint32_t nonce;  // non-zero: reliable sessions
  uint8_t max_suspended;
  uint8_t over_l2cap;
  uint8_t srm;
  uint8_t spare;
};
extern const tBTA_FT_CFG* p_bta_ft_cfg;
// Reliable sessions of the server: a nonce of 0 switches them off. Set
// before the server is enabled, which reads it.
void bta_ft_cfg_set_reliable(uint32_t nonce, uint8_t max_suspended);

constexpr int BTA_FTS_SERVICE_NAME_LEN = 35;
constexpr int BTA_FTS_REALM_LEN = 30;
constexpr int BTA_FTS_PASSWORD_LEN = 16;
constexpr int BTA_FTS_USERID_LEN = 30;

using tBTA_FTS_EVT = uint8_t;
enum : tBTA_FTS_EVT {
  BTA_FTS_ENABLE_EVT = 0,
  BTA_FTS_OPEN_EVT = 1,
  BTA_FTS_CLOSE_EVT = 2,
  BTA_FTS_AUTH_EVT = 3,
  BTA_FTS_ACCESS_EVT = 4,
  BTA_FTS_PROGRESS_EVT = 5,
  BTA_FTS_PUT_CMPL_EVT = 6,
  BTA_FTS_GET_CMPL_EVT = 7,
  BTA_FTS_DEL_CMPL_EVT = 8,
  BTA_FTS_DISABLE_EVT = 9,
  BTA_FTS_LINK_MOVED_EVT = 10,
  BTA_FTS_LINK_TYPE_EVT = 17,
};

struct tBTA_FTS_AUTH {
  const uint8_t* p_realm;
  uint8_t realm_len;
  uint8_t userid_required;
};
struct tBTA_FTS_ACCESS {
  const char* p_name;  // the full path
  uint32_t size;
  char dev_name[BD_NAME_LEN];
  tBTA_FT_OPER oper;
  BD_ADDR bd_addr;
  const char* p_dest_name;  // copy and move
  uint8_t perms[3];
};
struct tBTA_FTS_PROGRESS {
  uint32_t file_size;  // all ones when unknown
  uint16_t bytes;
};
struct tBTA_FTS_OBJECT {
  const char* p_name;
  uint8_t status;  // 0 done, 1 aborted or failed
};
union tBTA_FTS {
  const uint8_t* p_bd_addr;  // open and close (null: nothing was connected)
  tBTA_FTS_AUTH auth;
  tBTA_FTS_ACCESS* p_access;
  tBTA_FTS_PROGRESS prog;
  tBTA_FTS_OBJECT obj;
  uint8_t link;  // link moved (3 AMP, 2 BR/EDR), link type (12 AMP, 11 BR/EDR)
};
using tBTA_FTS_CBACK = void(tBTA_FTS_EVT event, tBTA_FTS* p_data);

void BTA_FtsEnable(uint8_t sec_mask, const char* p_service_name, const char* p_root_path, BOOLEAN enable_authen,
                   uint8_t realm_len, const uint8_t* p_realm, tBTA_FTS_CBACK* p_cback, uint8_t app_id);
void BTA_FtsDisable();
void BTA_FtsClose();
void BTA_FtsAuthRsp(const char* p_password, const char* p_userid);
void BTA_FtsAccessRsp(tBTA_FT_OPER oper, tBTA_FT_ACCESS access, const char* p_name);
