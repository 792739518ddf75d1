// The phonebook access server: its operations, pull and listing parameters,
// the call-ins its database task answers through, and the call-out table the
// adaptation installs.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

constexpr uint8_t BTA_ID_PBS = 24;

using tBTA_PBS_OPER = uint8_t;
constexpr tBTA_PBS_OPER BTA_PBS_OPER_NONE = 0, BTA_PBS_OPER_PULL_PB = 1, BTA_PBS_OPER_SET_PB = 2,
                        BTA_PBS_OPER_PULL_VCARD_LIST = 3, BTA_PBS_OPER_PULL_VCARD_ENTRY = 4;

using tBTA_PBS_OBJ_TYPE = uint8_t;
constexpr tBTA_PBS_OBJ_TYPE BTA_PBS_NONE = 0, BTA_PBS_PB = 1, BTA_PBS_ICH = 2, BTA_PBS_OCH = 3, BTA_PBS_MCH = 4,
                            BTA_PBS_CCH = 5;

// Call-in status values.
using tBTA_PBS_CO_STATUS = uint16_t;
constexpr tBTA_PBS_CO_STATUS BTA_PBS_CO_OK = 0, BTA_PBS_CO_FAIL = 1, BTA_PBS_CO_EACCES = 2, BTA_PBS_CO_ENOTEMPTY = 3,
                             BTA_PBS_CO_EOF = 4, BTA_PBS_CO_EODIR = 5;

constexpr uint16_t BTA_PBS_MAX_LIST_COUNT = 65535;  // MaxListCount when absent
constexpr uint16_t BTA_PBS_SEARCH_VALUE_LEN = 64;
constexpr uint16_t BTA_PBS_HANDLE_LEN = 64;
constexpr uint16_t BTA_PBS_NAME_LEN = 128;

struct tBTA_PBS_GET_PARAMS {
  uint32_t filter;  // low 32 property bits
  uint8_t format;   // 0 vCard 2.1, 1 vCard 3.0
  uint16_t max_list_count;
  uint16_t start_offset;
};

struct tBTA_PBS_VLIST_PARAMS {
  uint8_t order;      // 0 indexed, 1 alphabetical, 2 phonetic
  uint8_t attribute;  // 0 name, 1 number, 2 sound
  uint8_t value[BTA_PBS_SEARCH_VALUE_LEN];
  uint16_t value_len;
  uint16_t max_count;
  uint16_t start_offset;
};

struct tBTA_PBS_VLIST_ENTRY {
  char handle[BTA_PBS_HANDLE_LEN];  // "%d.vcf"; empty: the entry is skipped
  char name[BTA_PBS_NAME_LEN];
};

// Call-in messages (module events 0x1804..0x1806).
constexpr uint16_t BTA_PBS_CI_READ_EVT = (BTA_ID_PBS << 8) | 0x04;
constexpr uint16_t BTA_PBS_CI_OPEN_EVT = (BTA_ID_PBS << 8) | 0x05;
constexpr uint16_t BTA_PBS_CI_VLIST_EVT = (BTA_ID_PBS << 8) | 0x06;

struct tBTA_PBS_CI_OPEN_EVT {
  BT_HDR hdr;
  uint32_t file_size;
  int32_t fd;
  tBTA_PBS_CO_STATUS status;
};
struct tBTA_PBS_CI_READ_EVT {
  BT_HDR hdr;
  int32_t fd;
  uint16_t num_read;
  tBTA_PBS_CO_STATUS status;
  uint8_t final;
};
struct tBTA_PBS_CI_GETVLIST_EVT {
  BT_HDR hdr;
  tBTA_PBS_CO_STATUS status;
  uint8_t final;
};

// Any task; each posts one message to the server.
void bta_pbs_ci_open(int32_t fd, tBTA_PBS_CO_STATUS status, uint32_t file_size);
void bta_pbs_ci_read(int32_t fd, uint16_t num_bytes_read, tBTA_PBS_CO_STATUS status, BOOLEAN final);
void bta_pbs_ci_getvlist(tBTA_PBS_CO_STATUS status, BOOLEAN final);

// The call-outs, protocol task only. open, read and getvlist answer through
// the call-ins; getpbinfo answers at once (0 done, 1 could not count).
struct tBTA_PBS_CO_IF {
  void (*open)(const char* p_path, tBTA_PBS_OPER operation, const tBTA_PBS_GET_PARAMS* p_params);
  void (*read)(int32_t fd, tBTA_PBS_OPER operation, uint8_t* p_buf, uint16_t nbytes);
  uint16_t (*close)(int32_t fd);
  void (*getvlist)(const char* p_path, tBTA_PBS_VLIST_PARAMS* p_params, BOOLEAN first_item,
                   tBTA_PBS_VLIST_ENTRY* p_entry);
  uint8_t (*getpbinfo)(tBTA_PBS_OPER operation, tBTA_PBS_OBJ_TYPE obj_type, uint16_t* p_size,
                       uint16_t* p_new_missed_calls);
};
// Installed once at start; null restores the table that fails every call.
void bta_pbs_co_install(const tBTA_PBS_CO_IF* p_if);
const tBTA_PBS_CO_IF* bta_pbs_co_if();

// ---- the server's API ----

constexpr uint16_t BTA_PBS_SERVICE_NAME_LEN = 35;
constexpr uint16_t BTA_PBS_REALM_LEN = 30;
constexpr uint16_t BTA_PBS_PASSWORD_LEN = 16;
constexpr uint16_t BTA_PBS_USERID_LEN = 30;
constexpr uint16_t BTA_PBS_DEV_NAME_LEN = 249;

using tBTA_PBS_EVT = uint8_t;
constexpr tBTA_PBS_EVT BTA_PBS_ENABLE_EVT = 0, BTA_PBS_OPEN_EVT = 1, BTA_PBS_CLOSE_EVT = 2, BTA_PBS_AUTH_EVT = 3,
                       BTA_PBS_ACCESS_EVT = 4, BTA_PBS_OPER_CMPL_EVT = 5;

using tBTA_PBS_ACCESS_TYPE = uint8_t;
constexpr tBTA_PBS_ACCESS_TYPE BTA_PBS_ACCESS_ALLOW = 0, BTA_PBS_ACCESS_FORBID = 1;

struct tBTA_PBS_ENABLE {
  uint8_t status;  // 0 the server runs, 1 it did not start
};
struct tBTA_PBS_OPEN {
  char dev_name[BTA_PBS_DEV_NAME_LEN];
  BD_ADDR bd_addr;
};
struct tBTA_PBS_AUTH {
  uint8_t* p_userid;
  uint8_t userid_len;
  BOOLEAN userid_required;
};
struct tBTA_PBS_ACCESS {
  char* p_name;  // the full path
  char dev_name[BTA_PBS_DEV_NAME_LEN];
  tBTA_PBS_OPER oper;
  BD_ADDR bd_addr;
};
struct tBTA_PBS_OBJECT {
  char* p_name;
  tBTA_PBS_OPER operation;
  uint8_t status;  // 0 done, 1 failed or aborted
};
union tBTA_PBS {
  tBTA_PBS_ENABLE enable;
  tBTA_PBS_OPEN open;
  tBTA_PBS_AUTH auth;
  tBTA_PBS_ACCESS access;
  tBTA_PBS_OBJECT obj;
};
using tBTA_PBS_CBACK = void(tBTA_PBS_EVT event, tBTA_PBS* p_data);

// Configuration: realm charset, user-id option, supported features,
// supported repositories (bit 0 local, bit 1 SIM).
struct tBTA_PBS_CFG {
  uint8_t realm_charset;
  BOOLEAN userid_req;
  uint8_t supported_features;
  uint8_t supported_repositories;
};
extern const tBTA_PBS_CFG* p_bta_pbs_cfg;

// Each posts one message to the protocol task.
void BTA_PbsEnable(uint8_t sec_mask, const char* p_service_name, const char* p_root_path, BOOLEAN enable_authen,
                   uint8_t realm_len, const uint8_t* p_realm, tBTA_PBS_CBACK* p_cback, uint8_t app_id);
void BTA_PbsDisable();
void BTA_PbsClose();
void BTA_PbsAccessRsp(tBTA_PBS_OPER oper, tBTA_PBS_ACCESS_TYPE access, const char* p_name);
void BTA_PbsAuthRsp(const char* p_password, const char* p_userid);

// The Application Parameters header's value of `tag`: the first triplet with
// it; null when the header is absent, empty or its lengths run past its end.
const uint8_t* bta_pbs_read_app_params(BT_HDR* p_pkt, uint8_t tag, uint16_t* p_len);
// The same over the header's own bytes (the fuzz target's entry).
const uint8_t* bta_pbs_find_app_param(const uint8_t* p_hdr, uint16_t hdr_len, uint8_t tag, uint16_t* p_len);
