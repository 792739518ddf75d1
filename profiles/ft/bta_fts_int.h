// The file transfer server's control block, messages and actions.
#pragma once

#include <cstdint>

#include "obex/obx_api.h"
#include "profiles/ft/bta_ft_api.h"
#include "profiles/sys/bta_fs_api.h"
#include "profiles/sys/bta_sys.h"

enum : uint16_t {
  BTA_FTS_API_DISABLE_EVT = 0x0800,
  BTA_FTS_API_AUTHRSP_EVT = 0x0801,
  BTA_FTS_API_ACCESSRSP_EVT = 0x0802,
  BTA_FTS_API_CLOSE_EVT = 0x0803,
  BTA_FTS_CI_WRITE_EVT = 0x0804,
  BTA_FTS_CI_READ_EVT = 0x0805,
  BTA_FTS_CI_OPEN_EVT = 0x0806,
  BTA_FTS_CI_DIRENTRY_EVT = 0x0807,
  BTA_FTS_OBX_CONN_EVT = 0x0808,
  BTA_FTS_OBX_DISC_EVT = 0x0809,
  BTA_FTS_OBX_ABORT_EVT = 0x080A,
  BTA_FTS_OBX_PASSWORD_EVT = 0x080B,
  BTA_FTS_OBX_CLOSE_EVT = 0x080C,
  BTA_FTS_OBX_PUT_EVT = 0x080D,
  BTA_FTS_OBX_GET_EVT = 0x080E,
  BTA_FTS_OBX_SETPATH_EVT = 0x080F,
  BTA_FTS_CI_SESSION_EVT = 0x0810,
  BTA_FTS_OBX_ACTION_EVT = 0x0811,
  BTA_FTS_APPL_TOUT_EVT = 0x0812,
  BTA_FTS_DISC_ERR_EVT = 0x0813,
  BTA_FTS_GASP_ERR_EVT = 0x0814,
  BTA_FTS_CLOSE_CMPL_EVT = 0x0815,
  BTA_FTS_DISABLE_CMPL_EVT = 0x0816,
  BTA_FTS_API_ENABLE_EVT = 0x0817,
  BTA_FTS_OBX_TO_AMP_EVT = 0x0818,
  BTA_FTS_OBX_TO_BREDR_EVT = 0x0819,
};

enum : uint8_t {
  BTA_FTS_IDLE_ST = 0,
  BTA_FTS_LISTEN_ST = 1,
  BTA_FTS_W4_AUTH_ST = 2,
  BTA_FTS_CONN_ST = 3,
  BTA_FTS_CLOSING_ST = 4,
};

enum : uint8_t {
  FTS_OP_NONE = 0,
  FTS_OP_LISTING = 1,
  FTS_OP_GET_FILE = 2,
  FTS_OP_PUT_FILE = 3,
  FTS_OP_RESUME = 0x10,
};

struct tBTA_FTS_API_ENABLE {
  BT_HDR hdr;
  tBTA_FTS_CBACK* p_cback;
  char servname[BTA_FTS_SERVICE_NAME_LEN + 1];
  char* p_root_path;
  uint8_t realm[BTA_FTS_REALM_LEN];
  uint8_t realm_len;
  uint8_t sec_mask;
  uint8_t app_id;
  BOOLEAN auth_enabled;
  // The root path text follows the record.
};

struct tBTA_FTS_API_AUTHRSP {
  BT_HDR hdr;
  uint8_t key[BTA_FTS_PASSWORD_LEN];
  uint8_t key_len;
  uint8_t user_id[BTA_FTS_USERID_LEN];
  uint8_t user_id_len;
};

// The name text follows the record.
struct tBTA_FTS_API_ACCESSRSP {
  BT_HDR hdr;
  char* p_name;
  tBTA_FT_OPER oper;
  tBTA_FT_ACCESS flag;
};

struct tBTA_FTS_OBX_EVT {
  BT_HDR hdr;
  tOBX_HANDLE handle;
  tOBX_EVT_PARAM param;
  BT_HDR* p_pkt;
  tOBX_EVT obx_event;
  uint8_t sess_info[OBX_SESSION_INFO_SIZE];  // the session record of a session event
};

struct tBTA_FTS_GASP_ERR {
  BT_HDR hdr;
  tOBX_HANDLE handle;
  tOBX_EVT obx_event;
  uint8_t rsp_code;
};

union tBTA_FTS_DATA {
  BT_HDR hdr;
  tBTA_FTS_API_ENABLE api_enable;
  tBTA_FTS_API_AUTHRSP auth_rsp;
  tBTA_FTS_API_ACCESSRSP access_rsp;
  tBTA_FTS_OBX_EVT obx_evt;
  tBTA_FTS_GASP_ERR gasp_err;
  tBTA_FS_CI_OPEN_EVT open_evt;
  tBTA_FS_CI_READ_EVT read_evt;
  tBTA_FS_CI_WRITE_EVT write_evt;
  tBTA_FS_CI_GETDIR_EVT getdir_evt;
  tBTA_FS_CI_RESUME_EVT resume_evt;
  tBTA_FS_CI_RESUME_OP_EVT resume_op_evt;
};

struct tBTA_FTS_CB {
  tBTA_FTS_CBACK* p_cback;
  char* p_name;        // the request's Name header
  char* p_dest_name;   // the request's DestName header
  char* p_dest_path;   // copy and move
  char* p_path;        // the object in hand
  char* p_tmp_path;    // a put: the partial file, renamed when whole
  char* p_rootpath;    // root folder, then current folder, one allocation
  char* p_workdir;
  BT_HDR* p_pkt;
  uint8_t* p_start;
  uint16_t offset;
  uint16_t bytes;
  uint8_t final_pkt;
  tBTA_FS_DIRENTRY* p_dirent;
  BOOLEAN dir_is_root;
  BOOLEAN dirent_kept;  // the entry did not fit the last packet
  BOOLEAN list_empty;   // nothing added to the packet being filled
  BOOLEAN committing;   // a put's rename is outstanding
  BOOLEAN action_active;  // a copy, move or permission change is outstanding
  uint32_t sdp_handle;
  uint32_t file_length;
  uint32_t moved;  // bytes of the put written so far
  uint32_t moved_before_last;  // of a resumed put: before its last chunk, written again when asked again
  int fd;
  BD_ADDR bd_addr;
  tOBX_HANDLE obx_handle;
  uint16_t peer_mtu;
  uint16_t psm;
  uint8_t perms[3];
  uint8_t scn;
  uint8_t state;
  uint8_t obx_oper;
  uint8_t app_id;
  BOOLEAN auth_enabled;
  BOOLEAN cout_active;
  tBTA_FT_OPER acc_active;
  BOOLEAN suspending;
  uint8_t resume_ssn;
  BOOLEAN resume_waiting;        // the reopened file of a resumed operation is not back yet
  tBTA_FTS_OBX_EVT held_req;     // a GET or PUT that came before it (p_pkt set while held)
  uint16_t held_evt;             // its event
  BOOLEAN disabling;
  uint8_t pm_state;  // 0 busy, 1 idle, 2 over AMP
};

extern tBTA_FTS_CB bta_fts_cb;

BOOLEAN bta_fts_hdl_event(BT_HDR* p_msg);
void bta_fts_sm_execute(tBTA_FTS_CB* p_cb, uint16_t event, tBTA_FTS_DATA* p_data);
void bta_fts_obx_cback(tOBX_HANDLE handle, tOBX_EVT event, tOBX_EVT_PARAM param, BT_HDR* p_pkt);

using tBTA_FTS_ACTION = void (*)(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_api_enable(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_api_disable(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_api_authrsp(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_api_accessrsp(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_api_close(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_ci_write(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_ci_read(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_ci_open(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_ci_direntry(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_obx_connect(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_obx_disc(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_obx_close(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_obx_abort(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_obx_password(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_obx_put(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_obx_get(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_obx_setpath(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_ci_resume(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_obx_action(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_session_req(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_appl_tout(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_conn_err_rsp(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_disc_err_rsp(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_gasp_err_rsp(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_close_complete(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_disable_cmpl(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);

// A peer's name is one path element: no separator, no "." or "..", no
// control character. Exposed for the tests' table.
bool bta_fts_name_is_element(const char* p_name);
