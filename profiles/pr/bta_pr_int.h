// The printer client's control block, messages and the functions its parts share.
#pragma once

#include <cstdint>

#include "obex/obx_api.h"
#include "profiles/pr/bta_pr_api.h"
#include "profiles/sys/bta_obx_util.h"
#include "profiles/sys/bta_fs_api.h"
#include "profiles/sys/bta_sys.h"
#include "sdp/sdp_api.h"

// Numbers the printer client's events and lays out the messages and the one control block they act
// on. Each message begins with a BT_HDR, so the handler can read the event number first and then
// view the same memory as the matching member of tBTA_PR_DATA. The events up to 0x0C14 index the
// rows of the state tables, so their order here must match the order there; enable is handled
// apart, and the ones after it go to the print-job engine. The control block keeps the running
// request, the last search results and, in bp, the engine's own state.
enum : uint16_t {
  BTA_PR_API_DISABLE_EVT = 0x0C00,
  BTA_PR_API_CLOSE_EVT,
  BTA_PR_API_GETCAPS_EVT,
  BTA_PR_API_PRINT_EVT,
  BTA_PR_API_AUTHRSP_EVT,
  BTA_PR_SDP_OK_EVT,
  BTA_PR_SDP_NEXT_EVT,
  BTA_PR_SDP_FAIL_EVT,
  BTA_PR_CI_READ_EVT,
  BTA_PR_CI_OPEN_EVT,
  BTA_PR_OBX_CONN_RSP_EVT,
  BTA_PR_OBX_ABORT_RSP_EVT,
  BTA_PR_OBX_TOUT_EVT,
  BTA_PR_OBX_PASSWORD_EVT,
  BTA_PR_OBX_CLOSE_EVT,
  BTA_PR_OBX_PUT_RSP_EVT,
  BTA_PR_OBX_CMPL_EVT,
  BTA_PR_CLOSE_CMPL_EVT,
  BTA_PR_DISABLE_CMPL_EVT,
  BTA_PR_BP_ACTIVE_EVT,
  BTA_PR_BP_INACTIVE_EVT,
  BTA_PR_API_ENABLE_EVT,
  BTA_PR_API_CANCEL_STATUS_EVT,
  BTA_PR_BP_CI_READ_EVT,
  BTA_PR_BP_CI_OPEN_EVT,
  BTA_PR_API_REF_OBJ_RSP_EVT,
  BTA_PR_BP_TIMER_EVT,
};
constexpr int BTA_PR_NUM_SM_EVTS = 0x15;  // 0x0C00 .. 0x0C14 run the machine

// The values index the state tables and the trace names in bta_pr_main.cc, so the order must stay
// in step with both.
enum : uint8_t { BTA_PR_IDLE_ST = 0, BTA_PR_W4_CONN_ST, BTA_PR_CONN_ST, BTA_PR_CLOSING_ST };
enum : uint8_t { BTA_PR_OP_NONE = 0, BTA_PR_OP_GETCAPS = 1, BTA_PR_OP_PRINT = 2 };
constexpr uint8_t BTA_PR_MIME_LEN = 60;
constexpr int BTA_PR_MAX_SVC = 4;
constexpr int BTA_PR_MAX_FOUND = 3;

struct tBTA_PR_1284 {
  uint16_t len;
  // The parser writes at most 300 characters and an ending zero. The array is later copied by the
  // size of its destination, which must therefore not exceed 302 bytes.
  char text[302];
};

struct tBTA_PR_BP_DETAILS {
  uint8_t char_rep[16];
  uint8_t status_scn;
  uint8_t color;
  uint8_t enhanced;
  uint8_t spare;
  tBTA_PR_1284 id_1284;
};

// One service found on the printer. A query fills up to three; a push print replaces them with a
// single entry. formats stays 0 for an imaging service, which fills bi_features instead.
struct tBTA_PR_FOUND {
  uint8_t service;
  uint8_t scn;
  uint32_t formats;
  uint16_t bi_features;
  tBTA_PR_BP_DETAILS bp;
};

struct tBTA_PR_SVC {
  uint8_t service;
  uint16_t uuid;
};

// The print-job engine's block.
struct tBTA_PR_BP_CB {
  tBTA_PR_BP_ATTRS* p_attrs;
  void* p_raw_attrs;
  tGKI_TIMER_LIST_ENTRY timer;
  uint32_t job_id;
  uint16_t file_handle;
  uint8_t doc_active;
  uint8_t watch_events;
  uint8_t ref_objs;
  uint8_t cancel_pending;
  uint8_t auth_tried;
  uint8_t job_result;
  uint8_t open_chans;
  uint8_t opened;  // bit 1 << channel of each channel open
  uint16_t pending;
  uint32_t bytes_sent;
};

struct tBTA_PR_API_ENABLE {
  BT_HDR hdr;
  tBTA_PR_CBACK* p_cback;
  uint8_t sec_mask;
  uint8_t app_id;
};
struct tBTA_PR_API_GETCAPS {
  BT_HDR hdr;
  BD_ADDR bd_addr;
  uint32_t services;
};
// The texts follow the message.
struct tBTA_PR_API_PRINT {
  BT_HDR hdr;
  BD_ADDR bd_addr;
  // Points just behind this struct, into the same buffer, and so lives only as long as the
  // message.
  char* p_name;
  tBTA_PR_FORMAT format;
  uint32_t services;
  char mime[BTA_PR_MIME_LEN];
  // Null when the caller gave none, else the address of desc below; p_params and params pair up
  // the same way.
  tBIP_IMG_DESC* p_desc;
  tBTA_PR_PRINT_PARAMS* p_params;
  tBIP_IMG_DESC desc;
  tBTA_PR_PRINT_PARAMS params;
};
struct tBTA_PR_API_AUTHRSP {
  BT_HDR hdr;
  // Not ended by a zero: only the first password_len bytes count, and the same holds for userid.
  uint8_t password[16];
  uint8_t password_len;
  uint8_t userid[30];
  uint8_t userid_len;
};
struct tBTA_PR_API_REF_OBJ_RSP {
  BT_HDR hdr;
  char* p_name;  // follows the message; null when none
};
struct tBTA_PR_SDP_RESULT {
  BT_HDR hdr;
  uint16_t status;
  uint8_t scn;
  uint32_t formats;
  uint16_t bi_features;
  tBTA_PR_BP_DETAILS bp;
};
union tBTA_PR_DATA {
  BT_HDR hdr;
  tBTA_PR_API_ENABLE enable;
  tBTA_PR_API_GETCAPS getcaps;
  tBTA_PR_API_PRINT print;
  tBTA_PR_API_AUTHRSP auth_rsp;
  tBTA_PR_API_REF_OBJ_RSP ref_obj;
  tBTA_PR_SDP_RESULT sdp;
  tBTA_OBX_CL_EVT_MSG obx;
  tBTA_FS_CI_OPEN_EVT open_evt;
  tBTA_FS_CI_READ_EVT read_evt;
};

struct tBTA_PR_CB {
  uint8_t op;
  tBTA_PR_CBACK* p_cback;
  char* p_name;
  tSDP_DISCOVERY_DB* p_db;
  tBIP_IMG_DESC* p_desc;
  tBTA_PR_PRINT_PARAMS params;
  uint8_t params_given;
  BT_HDR* p_pkt;
  uint8_t* p_body;
  // Bytes of body placed in p_pkt, while body_room is what remains free there.
  uint16_t body_offset;
  uint16_t body_room;
  // The open file of a push, or -1 for none; 0 counts as a valid descriptor.
  int fd;
  uint32_t file_size;
  // Starts at file_size and falls with each packet; reaching 0 marks the last one.
  uint32_t bytes_left;
  tBTA_PR_SVC svc[BTA_PR_MAX_SVC];
  uint8_t svc_size;
  uint8_t svc_idx;
  // The printer that the entries in found belong to; a print to another address must not use them.
  BD_ADDR last_printer;
  tBTA_PR_FOUND found[BTA_PR_MAX_FOUND];
  uint8_t found_count;
  char jpeg_ver[7];
  char gif_ver[7];
  tOBX_HANDLE obx_handle;
  BD_ADDR printer;
  uint8_t sec_mask;
  uint8_t app_id;
  tBTA_PR_FORMAT format;
  uint8_t img_type;
  uint8_t status;
  uint8_t state;
  // The last answer to a PUT; 0 means none came, and the status is then left alone.
  uint8_t last_rsp;
  // A file call is under way and its answer is due. A read writes into p_pkt, so a close waits for
  // that answer.
  BOOLEAN co_pending;
  BOOLEAN sdp_pending;  // a search writes into the database
  BOOLEAN put_outstanding;
  BOOLEAN xhtml_xml;
  BOOLEAN first_checked;
  BOOLEAN disabling;
  BOOLEAN enabled;
  uint8_t scn;
  // The value 3 means that no imaging client is registered.
  uint8_t bic_handle;
  uint8_t bis_handle;
  tBIP_IMAGING_CAPS* p_bi_caps;
  char* p_others;
  char* p_mime;
  tBTA_PR_BP_CB bp;
};
extern tBTA_PR_CB bta_pr_cb;

// Runs an event of the machine at once (a nested event); p_data may be null.
void bta_pr_sm_execute(tBTA_PR_CB* p_cb, uint16_t event, tBTA_PR_DATA* p_data);
void bta_pr_run(tBTA_PR_CB* p_cb, uint16_t event);
void bta_pr_report(tBTA_PR_CB* p_cb, uint8_t event, tBTA_PR* p_data);
// The MIME text of the current print, or null.
const char* bta_pr_mime_of(const tBTA_PR_CB* p_cb);
// Starts the search of the list's current service.
void bta_pr_search_current(tBTA_PR_CB* p_cb);

// The imaging glue, by position of the configuration's table.
void bta_pr_snd_part_act(tBTA_PR_CB* p_cb, tBTA_PR_DATA* p_data);
void bta_pr_bi_deregister(tBTA_PR_CB* p_cb);
void bta_pr_bi_register(tBTA_PR_CB* p_cb, tBTA_PR_DATA* p_data);
void bta_pr_bi_freexmldata(tBTA_PR_CB* p_cb);
void bta_pr_bi_auth_rsp(tBTA_PR_CB* p_cb, tBTA_PR_DATA* p_data);

// The print-job engine.
struct tBTA_PR_BP_START {
  const uint8_t* p_printer;
  uint8_t sec_mask;
  uint8_t scn;
  uint8_t app_id;
};
void bta_bp_start_sender(tBTA_PR_CB* p_cb, const tBTA_PR_BP_START& start);
void bta_bp_cancel_job(tBTA_PR_CB* p_cb);
void bta_bp_auth_rsp(const uint8_t* p_password, uint8_t password_len, const uint8_t* p_userid, uint8_t userid_len);
void bta_bp_handle_evt(tBTA_PR_CB* p_cb, BT_HDR* p_msg);
// Whether the engine holds a job.
bool bta_bp_has_job(const tBTA_PR_CB* p_cb);
// Frees the summary and raw attributes (at every reset).
void bta_bp_free(tBTA_PR_CB* p_cb);
