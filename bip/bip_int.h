// The imaging layer inside: the control block with its four role blocks,
// the service and operation tables, the messages, and what the client and
// server roles share. Protocol task only, except the API's permission read.
#pragma once

#include <cstdint>

#include "bip/bip_api.h"
#include "obex/goep_api.h"
#include "obex/obx_api.h"
#include "runtime/gki/sdp_types.h"

// Message events: 0x6300 | role << 6 | event.
using tBIP_INT_EVT = uint8_t;
enum : tBIP_INT_EVT {
  BIP_CI_OPEN_EVT = 1,
  BIP_CI_READ_EVT = 2,
  BIP_CI_WRITE_EVT = 3,
  BIP_OBX_CONN_EVT = 4,
  BIP_OBX_PSWD_EVT = 5,
  BIP_OBX_CLOSE_EVT = 6,
  BIP_OBX_EVT = 7,
  BIP_CLOSE_CMPL_EVT = 8,
  BIP_API_START_EVT = 9,
  BIP_API_STOP_EVT = 10,
  BIP_API_AUTH_EVT = 11,
  BIP_API_GET_EVT = 12,
  BIP_API_PUT_EVT = 13,
  BIP_API_ABORT_EVT = 14,
  BIP_SND_ABORT_EVT = 15,
  BIP_SDP_RESULT_EVT = 16,
};
constexpr uint16_t BIP_MSG_EVT_BASE = 0x6300;
constexpr uint16_t bip_msg_evt(tBIP_ROLE role, tBIP_INT_EVT evt) {
  return static_cast<uint16_t>(BIP_MSG_EVT_BASE | (role << 6) | evt);
}
constexpr tBIP_ROLE bip_evt_role(uint16_t event) { return static_cast<tBIP_ROLE>((event >> 6) & 0x03); }
constexpr tBIP_INT_EVT bip_evt_code(uint16_t event) { return static_cast<tBIP_INT_EVT>(event & 0x1F); }

// The packet size of every imaging role, and of the client's CONNECT.
constexpr uint16_t BIP_PKT_SIZE = 8065;
constexpr uint16_t BIP_CONN_PKT_SIZE = 255;
constexpr uint16_t BIP_XML_WA_SIZE = 780;
constexpr uint16_t BIP_SDP_DB_SIZE = 4112;
constexpr uint16_t BIP_SIZE_NOT_ALLOWED = 4095;

// OBEX headers of the imaging profile.
enum : uint8_t { BIP_HI_IMG_HANDLE = 0x30, BIP_HI_IMG_DESCR = 0x71 };

// Application-parameter tags and their value sizes.
enum : uint8_t {
  BIP_APH_NB_RET_HANDLES = 1,
  BIP_APH_LIST_START_OFFSET = 2,
  BIP_APH_LATEST_IMGS = 3,
  BIP_APH_PARTIAL_LEN = 4,
  BIP_APH_PARTIAL_OFFSET = 5,
  BIP_APH_TOTAL_SIZE = 6,
  BIP_APH_END_FLAG = 7,
  BIP_APH_REMOTE_DISP = 8,
  BIP_APH_SERVICE_ID = 9,
  BIP_APH_STORE_FLAG = 10,
};
constexpr uint8_t BIP_APH_MAX_TAG = 10;
// Each tag's whole triplet, in tag order.
inline constexpr uint8_t bip_aph_size[BIP_APH_MAX_TAG] = {4, 4, 3, 6, 6, 6, 3, 3, 18, 3};

struct tBIP_SERVICE_DEF {
  uint8_t target[16];
  uint16_t feature;
  uint32_t fns;
};
// Row = service - 1.
extern const tBIP_SERVICE_DEF bip_target_servers[BIP_NUM_SERVICES];
extern const uint32_t bip_ir_max_funcs[BIP_NUM_SERVICES];
extern const uint32_t bip_rr_max_funcs[BIP_NUM_SERVICES];

struct tBIP_OP_DEF {
  const char* p_type;
  uint32_t fn;
  uint16_t cl_req_size;  // record a client passes with the request
  uint16_t sr_rsp_size;  // record a server passes with its answer
};
// Rows op - 1 (get, 9 rows) and op - 0x80 (put, 7 rows), each ended by an empty row.
extern const tBIP_OP_DEF bip_get_op_array[10];
extern const tBIP_OP_DEF bip_put_op_array[8];

// States.
enum : uint8_t { BIP_CS_NULL = 0, BIP_CS_IDLE = 1, BIP_CS_W4_CONN = 2, BIP_CS_CONN = 3, BIP_CS_CLOSING = 4 };
enum : uint8_t { BIP_SS_NULL = 0, BIP_SS_LISTEN = 1, BIP_SS_W4_CONN = 2, BIP_SS_CONN = 3, BIP_SS_CLOSING = 4 };

// op_sts bits.
enum : uint8_t {
  BIP_OPS_OBX_REQ = 0x80,
  BIP_OPS_CO = 0x40,
  BIP_OPS_ABORT = 0x20,
  BIP_OPS_FINAL = 0x10,
  BIP_OPS_FILE = 0x02,
  BIP_OPS_FIRST_RSP = 0x01,
};
constexpr uint8_t BIP_OPS_DISABLE = 0x20;  // server: disable once closed

// The packet being built or kept, where body data goes in it, and its room.
struct tBIP_PKT_DESC {
  BT_HDR* p_pkt;
  uint8_t* p_start;
  uint16_t size;
};

struct tBIP_CL_CB {
  tBIP_CBACK p_cback;
  void* p_xml;  // XML working area (kernel buffer)
  char* p_name;  // local file name (kernel buffer)
  tBIP_PKT_DESC obx;
  tBIP_HANDLE bip_handle;
  tOBX_HANDLE obx_handle;
  tBIP_OP b_op;
  uint8_t state;
  int32_t fd;
  uint32_t sup_fns;
  uint16_t role;
  tBIP_SERVICE service;
  BD_ADDR bd_addr;
  uint8_t sec_mask;
  uint8_t rsp_code;
  uint8_t op_sts;
  uint8_t rsp_evt;
  uint8_t app_id;
};

struct tBIP_SR_CB {
  tBIP_CBACK p_cback;
  void* p_xml;  // XML working area, or the GetPartialImage request record
  char* p_name;
  tBIP_PKT_DESC obx;
  tBIP_HANDLE bip_handle;
  tOBX_HANDLE obx_handle;
  tBIP_OP b_op;
  uint8_t state;
  int32_t fd;
  uint32_t sup_fns;
  uint32_t sdp_handle;
  uint16_t role;
  tBIP_SERVICE service;
  uint8_t op_sts;
  uint8_t app_id;
};

struct tBIP_CB {
  tBIP_FS_OPEN_CBACK p_open;
  tBIP_FS_CLOSE_CBACK p_close;
  tBIP_FS_READ_CBACK p_read;
  tBIP_FS_WRITE_CBACK p_write;
  tBIP_FS_SEEK_CBACK p_seek;
  tBIP_CL_CB ip;  // role 0
  tBIP_SR_CB is;  // role 1
  tBIP_SR_CB rp;  // role 2
  tBIP_CL_CB rs;  // role 3
  uint8_t service_id[BIP_SERVICE_ID_LEN];
  uint8_t ref_obj_st;
  uint16_t sup_ft;
  uint32_t sup_fns;
  void* p_db;
  uint16_t sdp_uuid;
};
extern tBIP_CB bip_cb;
// The role block of a role, as a pointer to its first member.
extern void* const bip_cblk_tbl[BIP_NUM_ROLES];

// Messages. API request: the operation in the header's layer-specific word,
// the data copied right behind the head.
struct tBIP_API_MSG {
  BT_HDR hdr;
  void* p_data;
};
struct tBIP_OBX_MSG {
  BT_HDR hdr;
  tOBX_HANDLE handle;
  tOBX_EVT_PARAM param;
  BT_HDR* p_pkt;  // owned by the message until an action takes it
  tOBX_EVT obx_event;
  uint8_t rsp_code;
};
struct tBIP_AUTH_MSG {
  BT_HDR hdr;
  uint8_t* p_password;
  uint8_t password_len;
  uint8_t* p_userid;
  uint8_t userid_len;
};

// Where the layer's messages go: the protocol task, or a test's hook.
using tBIP_POST_HOOK = void (*)(BT_HDR* p_msg);
void bip_set_post_hook(tBIP_POST_HOOK p_hook);
void bip_send_msg(BT_HDR* p_msg);

// Role handlers: the start functions and the state-machine drivers. Until a
// role's machine exists its entries are null and its messages are dropped.
using tBIP_START_ACT = void (*)(void* p_cb, BT_HDR* p_msg);
using tBIP_SM_EXE = void (*)(void* p_cb, tBIP_INT_EVT event, BT_HDR* p_msg);
extern tBIP_START_ACT bip_start_act_tbl[BIP_NUM_ROLES];
extern tBIP_SM_EXE bip_sm_exe_tbl[BIP_NUM_ROLES];

// The client roles.
void bip_ip_start(void* p_cb, BT_HDR* p_msg);
void bip_rs_start(void* p_cb, BT_HDR* p_msg);
void bip_cl_sm_execute(void* p_cb, tBIP_INT_EVT event, BT_HDR* p_msg);
void bip_cl_clear_op(tBIP_CL_CB* cb);
void bip_sdp_cback(tSDP_STATUS status);

// The server roles.
void bip_is_start(void* p_cb, BT_HDR* p_msg);
void bip_rp_start(void* p_cb, BT_HDR* p_msg);
void bip_sr_sm_execute(void* p_cb, tBIP_INT_EVT event, BT_HDR* p_msg);
// The number of features a responder offers; 0 refuses the set.
uint8_t bip_validate_features(uint32_t sup_fns, uint8_t caps, uint16_t sup_ft);

void bip_obx_cl_cback(tOBX_HANDLE handle, tOBX_EVT event, uint8_t rsp_code, tOBX_EVT_PARAM param, BT_HDR* p_pkt);
void bip_obx_sr_cback(tOBX_HANDLE handle, tOBX_EVT event, tOBX_EVT_PARAM param, BT_HDR* p_pkt);

// Sets values[i] to the value of the triplet whose tag is tags[i] and whose
// length is that tag's value size; returns how many were found. Values
// point into the packet's header.
uint8_t bip_int_read_app_params(BT_HDR* p_pkt, const uint8_t* p_tags, uint8_t num_tags, uint8_t** p_values);
// A big-endian value of n bytes (1, 2 or 4).
uint32_t bip_int_aph_value(const uint8_t* p, uint8_t n);
void bip_int_read_img_hdl_hdr(BT_HDR* p_pkt, char* p_handle);
BOOLEAN bip_int_add_img_hdl_hdr(BT_HDR* p_pkt, const char* p_handle);
void bip_close_fd(int32_t* p_fd, uint8_t app_id);
void bip_free_obx_pkt(tBIP_PKT_DESC* p_desc);
// Closes the file an open call-in brings when it opened (status 0); a role
// block that holds it (p_held, may be null) no longer does.
void bip_close_opened(const BT_HDR* p_open_rsp, int32_t* p_held, uint8_t app_id);

// A role's event to its user, and one whose data is a text.
template <class CB>
void bip_report(const CB* cb, uint8_t event, void* p_data, uint8_t status) {
  if (cb->p_cback != nullptr) cb->p_cback(event, p_data, status);
}
template <class CB>
void bip_report_text(const CB* cb, uint8_t event, const char* text, uint8_t status) {
  bip_report(cb, event, const_cast<char*>(text), status);
}

const char* bip_sm_evt_name(uint16_t event);
const char* bip_cs_state_name(uint8_t state);
const char* bip_ss_state_name(uint8_t state);

// Body documents into the role block's packet. The listing opens the body
// itself; for the other two the caller has opened it (p_start, size). Each
// closes its part, final on 0x20; on 0x10 the place is kept in *p_wa, given
// back on the next call (the record may then be null).
uint8_t bip_bld_img_list(tBIP_PKT_DESC* p_obx, void** p_wa, const tBIP_IMG_LIST* p_list);
uint8_t bip_bld_img_props(tBIP_PKT_DESC* p_obx, void** p_wa, const tBIP_IMG_PROPS* p_props);
uint8_t bip_bld_img_caps(tBIP_PKT_DESC* p_obx, void** p_wa, const tBIP_IMAGING_CAPS* p_caps);
