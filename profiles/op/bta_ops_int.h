// The object push server's control block, messages and actions.
#pragma once

#include <cstdint>

#include "obex/obx_api.h"
#include "profiles/op/bta_ops_api.h"
#include "profiles/sys/bta_fs_api.h"
#include "profiles/sys/bta_sys.h"

enum : uint16_t {
  BTA_OPS_API_DISABLE_EVT = 0x0700,
  BTA_OPS_API_ACCESSRSP_EVT = 0x0701,
  BTA_OPS_API_CLOSE_EVT = 0x0702,
  BTA_OPS_CI_OPEN_EVT = 0x0703,
  BTA_OPS_CI_WRITE_EVT = 0x0704,
  BTA_OPS_CI_READ_EVT = 0x0705,
  BTA_OPS_OBX_CONN_EVT = 0x0706,
  BTA_OPS_OBX_DISC_EVT = 0x0707,
  BTA_OPS_OBX_ABORT_EVT = 0x0708,
  BTA_OPS_OBX_CLOSE_EVT = 0x0709,
  BTA_OPS_OBX_PUT_EVT = 0x070A,
  BTA_OPS_OBX_GET_EVT = 0x070B,
  BTA_OPS_CLOSE_CMPL_EVT = 0x070C,
  BTA_OPS_API_ENABLE_EVT = 0x070D,
  BTA_OPS_OVER_AMP_EVT = 0x070E,
  BTA_OPS_OVER_BREDR_EVT = 0x070F,
};

enum : uint8_t { BTA_OPS_IDLE_ST = 0, BTA_OPS_LISTEN_ST = 1, BTA_OPS_CONN_ST = 2, BTA_OPS_CLOSING_ST = 3 };
enum : uint8_t { OPS_OP_NONE = 0, OPS_OP_GET = 1, OPS_OP_PUT = 2 };

struct tBTA_OPS_API_ENABLE {
  BT_HDR hdr;
  char name[BTA_OPS_SERVICE_NAME_LEN + 1];
  tBTA_OPS_CBACK* p_cback;
  tBTA_OP_FMT_MASK formats;
  uint8_t sec_mask;
  BOOLEAN srm;
  uint8_t app_id;
  BOOLEAN is_restore;
};

// The path text follows the record.
struct tBTA_OPS_API_ACCESSRSP {
  BT_HDR hdr;
  char* p_name;
  tBTA_OP_OPER oper;
  tBTA_OP_ACCESS access;
};

struct tBTA_OPS_OBX_EVT {
  BT_HDR hdr;
  tOBX_HANDLE handle;
  tOBX_EVT_PARAM param;
  BT_HDR* p_pkt;
  tOBX_EVT obx_event;
};

union tBTA_OPS_DATA {
  BT_HDR hdr;
  tBTA_OPS_API_ENABLE api_enable;
  tBTA_OPS_API_ACCESSRSP api_access;
  tBTA_OPS_OBX_EVT obx_evt;
  tBTA_FS_CI_OPEN_EVT open_evt;
  tBTA_FS_CI_READ_EVT read_evt;
  tBTA_FS_CI_WRITE_EVT write_evt;
};

struct tBTA_OPS_CB {
  tBTA_OPS_CBACK* p_cback;
  char* p_name;  // the current object's name, inside p_path
  char* p_path;  // kernel buffer: the path, then (push) the object name and the temporary path
  char* p_temp;  // a push is written here and takes its name only when whole
  BT_HDR* p_pkt;  // the held request (push) or response being filled (pull)
  uint8_t* p_start;
  uint16_t offset;
  uint16_t bytes;
  uint8_t final_pkt;
  uint32_t sdp_handle;
  uint32_t obj_size;
  uint32_t received;  // body bytes of the push so far, held to its Length
  int fd;
  BD_ADDR bd_addr;
  tOBX_HANDLE obx_handle;
  uint16_t peer_mtu;
  uint16_t psm;
  BOOLEAN srm;
  uint8_t scn;
  tBTA_OP_FMT_MASK formats;
  uint8_t state;
  tBTA_OP_FMT obj_fmt;
  uint8_t obx_oper;
  uint8_t app_id;
  tBTA_OP_OPER acc_active;
  BOOLEAN cout_active;
  BOOLEAN aborting;
  BOOLEAN renaming;  // the whole object is taking its name
  uint8_t pm_state;  // 0 busy or not reported, 1 idle reported, 2 on AMP
  uint8_t sec_mask;
  char name[BTA_OPS_SERVICE_NAME_LEN + 1];
};

extern tBTA_OPS_CB bta_ops_cb;

BOOLEAN bta_ops_hdl_event(BT_HDR* p_msg);
void bta_ops_sm_execute(tBTA_OPS_CB* p_cb, uint16_t event, tBTA_OPS_DATA* p_data);
void bta_ops_obx_cback(tOBX_HANDLE handle, tOBX_EVT event, tOBX_EVT_PARAM param, BT_HDR* p_pkt);

using tBTA_OPS_ACTION = void (*)(tBTA_OPS_CB* p_cb, tBTA_OPS_DATA* p_data);
void bta_ops_enable(tBTA_OPS_CB* p_cb, const tBTA_OPS_API_ENABLE* p_data);
void bta_ops_api_disable(tBTA_OPS_CB* p_cb, tBTA_OPS_DATA* p_data);
void bta_ops_api_accessrsp(tBTA_OPS_CB* p_cb, tBTA_OPS_DATA* p_data);
void bta_ops_api_close(tBTA_OPS_CB* p_cb, tBTA_OPS_DATA* p_data);
void bta_ops_ci_write(tBTA_OPS_CB* p_cb, tBTA_OPS_DATA* p_data);
void bta_ops_ci_read(tBTA_OPS_CB* p_cb, tBTA_OPS_DATA* p_data);
void bta_ops_ci_open(tBTA_OPS_CB* p_cb, tBTA_OPS_DATA* p_data);
void bta_ops_obx_connect(tBTA_OPS_CB* p_cb, tBTA_OPS_DATA* p_data);
void bta_ops_obx_disc(tBTA_OPS_CB* p_cb, tBTA_OPS_DATA* p_data);
void bta_ops_obx_close(tBTA_OPS_CB* p_cb, tBTA_OPS_DATA* p_data);
void bta_ops_obx_abort(tBTA_OPS_CB* p_cb, tBTA_OPS_DATA* p_data);
void bta_ops_obx_put(tBTA_OPS_CB* p_cb, tBTA_OPS_DATA* p_data);
void bta_ops_obx_get(tBTA_OPS_CB* p_cb, tBTA_OPS_DATA* p_data);
void bta_ops_close_complete(tBTA_OPS_CB* p_cb, tBTA_OPS_DATA* p_data);
void bta_ops_clean_getput(tBTA_OPS_CB* p_cb, BOOLEAN is_aborted);

// The prefix of the name a push is written under until it is whole.
constexpr char BTA_OPS_TEMP_PREFIX[] = ".hvpd-part-";
