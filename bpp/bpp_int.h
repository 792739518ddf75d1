// The printing layer inside: its messages and call-in ids, the client and
// server channel blocks, the sender's and the printer's control blocks, and
// what the channel machines share. Protocol task only.
#pragma once

#include <cstdint>

#include "bpp/bpp_api.h"
#include "bpp/bpp_soap.h"
#include "obex/goep_api.h"
#include "obex/obx_api.h"
#include "runtime/gki/gki.h"
#include "runtime/gki/sdp_types.h"

// Sender messages (class 0x62).
enum : uint16_t {
  BPP_CL_CI_OPEN_EVT = 0x6201,
  BPP_CL_CI_READ_EVT = 0x6202,
  BPP_CL_CI_WRITE_EVT = 0x6203,
  BPP_CL_OBX_CONN_RSP_EVT = 0x6204,
  BPP_CL_OBX_PASSWORD_EVT = 0x6205,
  BPP_CL_OBX_CLOSE_EVT = 0x6206,
  BPP_CL_OBX_RSP_EVT = 0x6207,
  BPP_CL_CLOSE_CMPL_EVT = 0x6208,
  BPP_CL_API_START_EVT = 0x6209,
  BPP_CL_API_STOP_EVT = 0x620A,
  BPP_CL_API_AUTHRSP_EVT = 0x620B,
  BPP_CL_API_PUT_EVT = 0x620C,
  BPP_CL_API_GET_EVT = 0x620D,
  BPP_CL_API_ABORT_EVT = 0x620E,
  BPP_CL_SDP_DONE_EVT = 0x620F,
  BPP_CL_SEND_ABORT_EVT = 0x6210,
  BPP_CL_API_FREE_MEM_EVT = 0x6211,
};
// Printer messages (class 0x61); the sender's object server uses them too.
enum : uint16_t {
  BPP_SR_CI_OPEN_EVT = 0x6101,
  BPP_SR_CI_READ_EVT = 0x6102,
  BPP_SR_CI_WRITE_EVT = 0x6103,
  BPP_SR_OBX_CONN_EVT = 0x6104,
  BPP_SR_OBX_PASSWORD_EVT = 0x6105,
  BPP_SR_OBX_CLOSE_EVT = 0x6106,
  BPP_SR_OBX_REQ_EVT = 0x6107,
  BPP_SR_CLOSE_CMPL_EVT = 0x6108,
  BPP_SR_API_START_EVT = 0x6109,
  BPP_SR_API_STOP_EVT = 0x610A,
  BPP_SR_API_PASSWORD_EVT = 0x610B,
  BPP_SR_API_GET_RSP_EVT = 0x610C,
  BPP_SR_API_PUT_RSP_EVT = 0x610D,
};
constexpr uint8_t BPP_CL_NUM_EVTS = 17;
constexpr uint8_t BPP_SR_NUM_EVTS = 13;

// What a call-in of a channel posts: base | handle << 3 | channel << 6.
constexpr uint16_t bpp_ci_event_id(uint8_t handle, uint8_t channel) {
  return static_cast<uint16_t>((handle & 7) << 3 | (channel & 3) << 6);
}

constexpr uint16_t BPP_PKT_SIZE = 8065;
constexpr uint16_t BPP_CONN_PKT_SIZE = 255;
constexpr uint16_t BPP_SDP_DB_SIZE = 600;
constexpr uint16_t BPP_NAME_MAX = 200;  // object names kept
constexpr uint16_t BPP_REQ_TEXT_SIZE = 4000;  // one whole SOAP request

enum : uint16_t { BPP_UUID_DIRECT = 0x1118, BPP_UUID_REF_OBJ = 0x1120, BPP_UUID_STATUS = 0x1123 };
enum : uint8_t { BPP_SEC_JOB = 22, BPP_SEC_STATUS = 23, BPP_SEC_REF_OBJ = 24 };
enum : uint8_t { BPP_APH_JOB_ID = 3 };
inline constexpr const char* BPP_SOAP_TYPE = "x-obex/bt-SOAP";
inline constexpr const char* BPP_REF_OBJ_TYPE = "x-obex/referencedobject";

struct tBPP_TARGET {
  uint8_t len;
  uint8_t uuid[16];
};
extern const tBPP_TARGET bpp_job_target;
extern const tBPP_TARGET bpp_sts_target;
extern const tBPP_TARGET bpp_ref_obj_target;

// States.
enum : uint8_t { BPP_CS_NULL = 0, BPP_CS_IDLE = 1, BPP_CS_W4_CONN = 2, BPP_CS_CONN = 3, BPP_CS_CLOSING = 4 };
enum : uint8_t { BPP_SS_NULL = 0, BPP_SS_LISTEN = 1, BPP_SS_W4_CONN = 2, BPP_SS_CONN = 3, BPP_SS_CLOSING = 4 };

// Client flags.
enum : uint8_t {
  BPP_CF_RSP = 0x01,        // a request was sent, its response is awaited
  BPP_CF_SOAP = 0x02,       // a SOAP request is being sent
  BPP_CF_EOB = 0x04,        // the final empty body is still to go
  BPP_CF_ABORT = 0x10,      // abort requested
  BPP_CF_GET_WAIT = 0x20,   // a SOAP GET waits for an abort to finish
  BPP_CF_CO = 0x40,         // a file call-out is outstanding
  BPP_CF_STOPPING = 0x80,
};
// Server flags.
enum : uint8_t {
  BPP_SF_MORE = 0x02,       // more of the object goes in later GET responses
  BPP_SF_NO_TARGET = 0x04,  // printer job channel connected without target
  BPP_SF_STOP_RSP = 0x08,   // the disconnect was already answered by a stop
  BPP_SF_ABORT = 0x10,
  BPP_SF_CO = 0x40,
  BPP_SF_STOPPING = 0x80,
};
constexpr uint8_t BPP_OP_PUT_DOC = 0x80;

// The packet being built.
struct tBPP_PKT {
  BT_HDR* p_pkt;
  uint8_t* p_body;
  uint16_t body_len;
  uint16_t body_room;
  uint8_t final;
  uint8_t rsp_code;
};

struct tBPP_CL_CB {
  tSDP_DISCOVERY_DB* p_db;
  int32_t fd;
  uint32_t doc_size;
  char* p_obj_name;  // printer role: the object being fetched
  tOBX_HANDLE obx_handle;
  uint8_t channel;
  uint8_t handle;
  uint8_t operation;
  BD_ADDR peer_addr;
  uint8_t put_rsp;
  uint8_t put_final;  // the document's last packet has gone
  uint8_t state;
  uint8_t service;
  uint8_t sec_mask;
  // SOAP: the whole request text being handed out, and the answer's parser.
  uint16_t soap_op;
  char* p_req_text;
  tBPP_SOAP_OUT out;
  tBPP_SSP ssp;
  tBPP_PKT pkt;
  BT_HDR* p_saved_pkt;  // a SOAP GET waiting for an abort
  uint16_t marker;      // non-zero while a SOAP request is being sent
  uint8_t flags;
  // Printer role's object client.
  uint32_t offset;
  uint32_t count;
  uint32_t obj_size;
  void* p_role;
  tBPP_SND_CBACK p_cback;
  uint8_t* p_app_id;
  uint32_t rsp_len;  // bytes of the SOAP answer being read
};
// The most of one SOAP answer read: a printer's megabyte of attributes is
// read through, one that never ends is given up past twice that.
constexpr uint32_t BPP_SOAP_RSP_MAX = 2u << 20;

struct tBPP_SR_CB {
  int32_t fd;
  char* p_obj_name;
  BD_ADDR peer_addr;
  tOBX_HANDLE obx_handle;
  uint8_t handle;
  uint8_t scn;
  uint8_t channel;
  uint8_t state;
  uint32_t obj_size;
  uint32_t offset;
  uint32_t count;
  void* p_soap;  // printer side: its request parser and response state
  tBPP_PKT pkt;
  void* p_saved;  // printer side
  uint8_t flags;
  uint16_t hdr_mask;  // printer side
  void* p_role;
  tBPP_SND_CBACK p_cback;
  uint8_t* p_app_id;
  uint32_t position;
  uint8_t op;  // printer side: the operation being served
};

struct tBPP_SND_CB {
  tBPP_FS_OPEN p_open;
  tBPP_FS_CLOSE p_close;
  tBPP_FS_WRITE p_write;
  tBPP_FS_READ p_read;
  tBPP_FS_SEEK p_seek;
  tBPP_SND_CBACK p_cback;
  tBPP_CL_CB job;
  tBPP_SR_CB obj;
  tBPP_CL_CB sts;
  uint8_t obj_started;
  uint8_t size_requested;  // of the request being served only
  uint8_t app_id;
  uint16_t sdp_uuid;
  uint32_t obj_sdp_handle;
  tSDP_DISCOVERY_DB* p_sdp_db;  // the database of the search running, until SDP answers
};
extern tBPP_SND_CB bpp_snd_cb;

struct tBPP_PR_JOB {
  tBPP_SR_CB job;
  tBPP_CL_CB obj;  // its referenced-object client
};
struct tBPP_CB {
  tBPP_FS_OPEN p_open;
  tBPP_FS_CLOSE p_close;
  tBPP_FS_WRITE p_write;
  tBPP_FS_READ p_read;
  tBPP_FS_SEEK p_seek;
  tBPP_SND_CBACK p_cback;
  tBPP_PR_JOB jobs[BPP_MAX_PRINTERS];
  tBPP_SR_CB sts[BPP_MAX_PRINTERS];
  uint8_t job_sec_mask;
  uint8_t sts_sec_mask;
  uint8_t sdp_slot[BPP_MAX_PRINTERS];  // the object client handle waiting on the slot
  uint16_t sdp_uuid;
  uint8_t stopping;
  uint8_t num_printers;
  uint8_t authenticate;
  uint8_t app_id;
};
extern tBPP_CB bpp_cb;

// ---- Messages: every one begins with tBPP_MSG ------------------------------

// hdr.offset is the channel, hdr.layer_specific the handle.
struct tBPP_MSG {
  BT_HDR hdr;
  uint16_t request;
  uint16_t op_status;
};
inline uint8_t bpp_msg_channel(const tBPP_MSG* m) { return static_cast<uint8_t>(m->hdr.offset); }
inline uint8_t bpp_msg_handle(const tBPP_MSG* m) { return static_cast<uint8_t>(m->hdr.layer_specific); }

struct tBPP_OBX_MSG {
  tBPP_MSG hdr;
  tOBX_HANDLE obx_handle;
  tOBX_EVT obx_event;
  tOBX_EVT_PARAM param;
  BT_HDR* p_pkt;  // owned by the message
  uint8_t rsp_code;
};
struct tBPP_START_MSG {
  tBPP_MSG hdr;
  union {
    tBPP_SND_START snd;
    tBPP_PR_START pr;
  };
  uint8_t scn;  // the object server's RFCOMM channel
  uint8_t app_id;
};
struct tBPP_PUT_MSG {
  tBPP_MSG hdr;
  uint32_t job_id;
  uint8_t ref_obj;
  char* p_name;  // copied behind the message, or none
  char* p_mime;
};
// The request record of 0x620D and 0x610C.
struct tBPP_GET_MSG {
  tBPP_MSG hdr;
  char* p_text;   // object name, margins text, or path
  char* p_text2;  // the referenced object's local file
  uint32_t job_id;
  uint32_t attr_mask;
  uint16_t media_type;
  char* p_media_size;
  uint32_t offset;
  uint32_t count;
  uint8_t size_wanted;
  tBPP_ATTR_LIST list;
};
struct tBPP_AUTH_MSG {
  tBPP_MSG hdr;
  uint8_t* p_password;
  uint8_t* p_userid;
  uint8_t password_len;
  uint8_t userid_len;
};
struct tBPP_FREE_MSG {
  tBPP_MSG hdr;
  uint32_t free_flag;
};
struct tBPP_NAME_MSG {
  tBPP_MSG hdr;
  char name[256];
};

// Where the layer's messages go: GOEP_SendMsg, or a test's hook.
using tBPP_POST_HOOK = void (*)(BT_HDR* p_msg);
void bpp_set_post_hook(tBPP_POST_HOOK p_hook);
void bpp_send_msg(void* p_msg);
// A zeroed message with `extra` bytes behind; none when out of buffers.
tBPP_MSG* bpp_alloc_msg(uint16_t event, uint8_t channel, uint8_t handle, uint16_t size);
// Runs an event on a block now, as a message would (the message is freed).
void bpp_cl_run(tBPP_CL_CB* p_cb, uint16_t event);
void bpp_sr_run(tBPP_SR_CB* p_cb, uint16_t event);

// ---- Dispatch ------------------------------------------------------------------

uint8_t bpp_find_cl_handle(tOBX_HANDLE obx_handle);
uint8_t bpp_find_cl_channel(tOBX_HANDLE obx_handle);
tBPP_SR_CB* bpp_find_sr_cblk(tOBX_HANDLE obx_handle, uint8_t* p_index);
void bpp_close_fd(int32_t* p_fd, tBPP_FS_CLOSE p_close, uint8_t app_id);
void bpp_int_trace_soap(char* p_text, uint16_t len);
tBPP_MSG* bpp_snd_soap(uint8_t handle, uint8_t channel, uint8_t op, uint16_t op_status, const tBPP_ATTR_LIST* p_list);

// Client machine (job, status and the printer's object clients).
using tBPP_CL_START = void (*)(tBPP_CL_CB* p_cb, tBPP_MSG* p_msg);
extern const tBPP_CL_START bpp_start_act_tbl[2];
extern tBPP_CL_CB* const bpp_clt_cb_tbl[2];
void bpp_job_clt_start(tBPP_CL_CB* p_cb, tBPP_MSG* p_msg);
void bpp_sts_clt_start(tBPP_CL_CB* p_cb, tBPP_MSG* p_msg);
void bpp_cl_sm_execute(tBPP_CL_CB* p_cb, uint16_t event, tBPP_MSG* p_msg);
void bpp_obx_cl_cback(tOBX_HANDLE handle, tOBX_EVT event, uint8_t rsp_code, tOBX_EVT_PARAM param, BT_HDR* p_pkt);
void bpp_pr_proc_sdp(uint8_t slot, uint16_t status);
void bpp_pr_sdp_cback4(uint16_t status);
void bpp_cl_reset_op(tBPP_CL_CB* p_cb);
void bpp_cl_report(tBPP_CL_CB* p_cb, tBPP_SND_EVT event, void* p_data);
uint8_t bpp_cl_app_id(const tBPP_CL_CB* p_cb);

// Printer role hooks of the client machine (object clients): GET of an
// object, write call-in, and GET responses. Empty until the printer side
// fills them; their events are then ignored.
struct tBPP_CL_PR_HOOKS {
  void (*p_obj_get)(tBPP_CL_CB* p_cb, tBPP_MSG* p_msg);
  void (*p_ci_write)(tBPP_CL_CB* p_cb, tBPP_MSG* p_msg);
  void (*p_get_rsp)(tBPP_CL_CB* p_cb, tBPP_OBX_MSG* p_msg);
  void (*p_sdp_start)(tBPP_CL_CB* p_cb, tSDP_DISCOVERY_DB* p_db);  // returns by reporting failure itself
};
extern tBPP_CL_PR_HOOKS bpp_cl_pr_hooks;

// Server machine (the sender's object server, the printer's job and status
// servers). Actions 0-14 by channel; an empty slot is no action.
constexpr uint8_t BPP_SR_NUM_ACTS = 15;
using tBPP_SR_ACT = void (*)(tBPP_SR_CB* p_cb, tBPP_MSG* p_msg);
extern tBPP_SR_ACT bpp_sr_job_act_tbl[BPP_SR_NUM_ACTS];
extern tBPP_SR_ACT bpp_sr_stat_act_tbl[BPP_SR_NUM_ACTS];
extern const tBPP_SR_ACT bpp_sr_obj_act_tbl[BPP_SR_NUM_ACTS];
void bpp_sr_sm_execute(tBPP_SR_CB* p_cb, uint16_t event, tBPP_MSG* p_msg);
void bpp_start_object_chnl(tBPP_MSG* p_msg);
tOBX_STATUS bpp_start_server(tBPP_SR_CB* p_cb, const tBPP_TARGET* p_target, uint8_t authenticate, uint8_t scn);
// The server machine's event for an OBEX server event (0: none).
uint16_t bpp_sr_obx_event(tOBX_EVT event);
void bpp_obx_sr_cback(tOBX_HANDLE handle, tOBX_EVT event, tOBX_EVT_PARAM param, BT_HDR* p_pkt);
void bpp_sr_cleanup_op(tBPP_SR_CB* p_cb);
void bpp_sr_report(tBPP_SR_CB* p_cb, tBPP_SND_EVT event, void* p_data);
// Shared server actions.
void bpp_sa_connect(tBPP_SR_CB* p_cb, tBPP_MSG* p_msg);
void bpp_sa_close(tBPP_SR_CB* p_cb, tBPP_MSG* p_msg);
void bpp_sa_stop(tBPP_SR_CB* p_cb, tBPP_MSG* p_msg);
void bpp_sa_close_compl(tBPP_SR_CB* p_cb, tBPP_MSG* p_msg);
void bpp_sa_ci_compl(tBPP_SR_CB* p_cb, tBPP_MSG* p_msg);

// Printer setup (request 0 start, 1 stop); empty until the printer side fills it.
using tBPP_SETUP_ACT = void (*)(tBPP_MSG* p_msg);
extern tBPP_SETUP_ACT bpp_setup_act_tbl[2];

uint8_t bpp_trc();
