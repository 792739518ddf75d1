// Internal to the message access server module: control blocks, messages
// and event codes.
#pragma once

#include <cstdint>

#include "obex/obx_api.h"
#include "sdp/sdp_api.h"
#include "runtime/gki/gki.h"
#include "profiles/mse/bta_mse_api.h"
#include "profiles/sys/bta_sys.h"

constexpr tBTA_SYS_ID BTA_ID_MSE = 28;

enum : uint16_t {
  BTA_MSE_INT_CLOSE_EVT = 0x1C00,
  BTA_MSE_API_ACCESSRSP_EVT,
  BTA_MSE_API_UPD_IBX_RSP_EVT,
  BTA_MSE_API_SET_NOTIF_REG_RSP_EVT,
  BTA_MSE_INT_START_EVT,
  BTA_MSE_CI_GET_FENTRY_EVT,
  BTA_MSE_CI_GET_ML_INFO_EVT,
  BTA_MSE_CI_GET_ML_ENTRY_EVT,
  BTA_MSE_CI_GET_MSG_EVT,
  BTA_MSE_CI_PUSH_MSG_EVT,
  BTA_MSE_CI_DEL_MSG_EVT,
  BTA_MSE_MA_OBX_CONN_EVT,
  BTA_MSE_MA_OBX_DISC_EVT,
  BTA_MSE_MA_OBX_ABORT_EVT,
  BTA_MSE_MA_OBX_CLOSE_EVT,
  BTA_MSE_MA_OBX_PUT_EVT,
  BTA_MSE_MA_OBX_GET_EVT,
  BTA_MSE_MA_OBX_SETPATH_EVT,
  BTA_MSE_CLOSE_CMPL_EVT,
  BTA_MSE_MN_INT_OPEN_EVT,
  BTA_MSE_MN_INT_CLOSE_EVT,
  BTA_MSE_MN_SDP_OK_EVT,
  BTA_MSE_MN_SDP_FAIL_EVT,
  BTA_MSE_MN_OBX_CONN_RSP_EVT,
  BTA_MSE_MN_OBX_PUT_RSP_EVT,
  BTA_MSE_MN_OBX_CLOSE_EVT,
  BTA_MSE_MN_OBX_TOUT_EVT,
  BTA_MSE_MN_CLOSE_CMPL_EVT,
  BTA_MSE_API_SEND_NOTIF_EVT,
  BTA_MSE_API_MN_ABORT_EVT,
  BTA_MSE_MN_OBX_ABORT_RSP_EVT,
  BTA_MSE_MN_RSP_TOUT_EVT,
  BTA_MSE_MN_TIMER_EVT,  // + client index 0..6
  BTA_MSE_API_ENABLE_EVT = 0x1C27,
  BTA_MSE_API_DISABLE_EVT,
  BTA_MSE_API_START_EVT,
  BTA_MSE_API_STOP_EVT,
  BTA_MSE_API_CLOSE_EVT,
  BTA_MSE_API_MA_CLOSE_EVT,
  BTA_MSE_API_MN_CLOSE_EVT,
};

struct tBTA_MSE_API_ENABLE {
  BT_HDR hdr;
  tBTA_MSE_CBACK* p_cback;
  uint8_t app_id;
};
struct tBTA_MSE_API_START {
  BT_HDR hdr;
  uint8_t mas_inst_id;
  char servicename[BTA_MSE_SERVICE_NAME_LEN + 1];
  uint8_t sec_mask;
  uint8_t sup_msg_type;
  char* p_root_path;  // behind the record, in the same buffer
};
struct tBTA_MSE_API_INST {  // stop, close
  BT_HDR hdr;
  uint8_t mas_inst_id;
};
struct tBTA_MSE_API_MA_CLOSE {
  BT_HDR hdr;
  BD_ADDR bd_addr;
  uint8_t mas_inst_id;
};
// An OBEX server event of a session, posted from the OBEX callback.
struct tBTA_MSE_OBX_EVT {
  BT_HDR hdr;
  tOBX_HANDLE handle;
  tOBX_EVT obx_event;
  tOBX_EVT_PARAM param;
  BT_HDR* p_pkt;
};

// Session states (the session machine's).
enum : uint8_t { BTA_MSE_MA_IDLE_ST = 0, BTA_MSE_MA_LISTEN_ST, BTA_MSE_MA_CONN_ST, BTA_MSE_MA_CLOSING_ST };

struct tBTA_MSE_MA_SESS_CB {
  // notification registration
  uint8_t notif_reg_req;  // a NotificationStatus was received
  uint8_t notif_status;   // 1 on, 0 off
  // folder listing
  uint16_t fl_max_list_cnt;
  uint16_t fl_start_offset;
  uint16_t fl_list_cnt;
  tBTA_MSE_CO_FOLDER_ENTRY* p_fentry;
  uint8_t fentry_held;  // the entry that did not fit opens the next packet
  // the response being built
  BT_HDR* p_obx;
  uint8_t* p_body;  // null: no body in this packet
  uint16_t body_len;
  uint16_t room;
  // message listing
  tBTA_MSE_MSG_LIST_FILTER_PARAM filter;
  char* p_ml_folder;  // the Name as received, maximum name + 1
  char* p_ml_path;    // the listing path, maximum path + 1
  tBTA_MSE_MSG_LISTING_ENTRY* p_ml_entry;
  tBTA_MSE_MSG_LIST_INFO* p_ml_info;
  uint8_t* p_ml_frag;  // the rest of an entry that did not fit
  uint16_t ml_frag_off, ml_frag_left;
  uint8_t ml_opened;   // the opening element was written
  // get message
  tBTA_MSE_GET_MSG_PARAM gm;
  uint8_t gm_add_frac;      // a FractionDeliver is to be written on the first part
  uint8_t* p_frac_deliver;  // its value in the response
  uint32_t gm_bytes;        // sent so far
  uint16_t gm_room;
  // push
  tBTA_MSE_PUSH_MSG_PARAM push;
  uint32_t push_bytes;
  uint8_t rcv_folder, rcv_charset, rcv_transparent, rcv_retry;
  uint8_t push_first;  // the access question is still to be asked
  uint8_t push_end;    // the held packet's body came as End-of-Body
  uint16_t push_len;   // its body length
  BT_HDR* p_held;      // the request packet whose body the call-out reads
  // message status
  uint8_t ms_rcv_handle, ms_rcv_indicator, ms_rcv_value;
  tBTA_MA_MSG_HANDLE ms_handle;
  uint8_t ms_indicator;  // 0 read status, 1 delete status
  uint8_t ms_value;
  // set folder
  char* p_newpath;  // set folder: the target, maximum path + 1
  char* p_name;     // set folder: the Name, maximum name + 1
  uint8_t sp_flags;
  char* p_path;  // current folder, maximum path + 1
  tOBX_HANDLE obx_handle;  // the session id
  uint16_t peer_mtu;
  uint8_t cout_active;
  uint8_t aborting;
  BD_ADDR bd_addr;
  tBTA_MSE_OPER oper;
  uint8_t state;
  // Bounds a close that waits for a call-in the application may never send.
  tGKI_TIMER_LIST_ENTRY close_tmr;
};

struct tBTA_MSE_MA_CB {
  tBTA_MSE_MA_SESS_CB sess_cb[BTA_MSE_NUM_SESS];
  uint32_t sdp_handle;
  char* p_rootpath;
  tOBX_HANDLE obx_handle;
  uint8_t stopping;
  uint8_t in_use;
  uint8_t sec_mask;
  uint8_t sup_msg_type;
  char servicename[BTA_MSE_SERVICE_NAME_LEN + 1];
  uint8_t scn;
  uint8_t mas_inst_id;
};

// One peer for the connection and power hooks.
struct tBTA_MSE_PM_CB {
  uint8_t in_use;
  BD_ADDR bd_addr;
  uint8_t opened;
  uint8_t busy;
};

// Notification client states.
enum : uint8_t { BTA_MSE_MN_IDLE_ST = 0, BTA_MSE_MN_W4_CONN_ST, BTA_MSE_MN_CONN_ST, BTA_MSE_MN_CLOSING_ST };
enum : uint8_t { BTA_MSE_MN_TIMER_NONE = 0, BTA_MSE_MN_TIMER_DISC = 1, BTA_MSE_MN_TIMER_ABORT = 2,
                 BTA_MSE_MN_TIMER_ANY = 255 };
enum : uint8_t { BTA_MSE_MN_OP_NONE = 0, BTA_MSE_MN_OP_PUT_EVT_RPT = 1 };
enum : uint8_t { BTA_MSE_MN_ABORT_NONE = 0, BTA_MSE_MN_ABORT_REQ = 1, BTA_MSE_MN_ABORT_SENT = 2 };
constexpr uint8_t BTA_MSE_MN_NUM_REG = 4;
constexpr uint16_t BTA_MSE_MN_RPT_SIZE = 1536;

struct tBTA_MSE_MN_INST_ID {
  uint8_t in_use;
  uint8_t mas_inst_id;
};

// One notification client: an OBEX client to one peer's notification server.
struct tBTA_MSE_MN_CB {
  tBTA_MSE_MN_INST_ID inst_id_list[BTA_MSE_MN_NUM_REG];
  BT_HDR* p_obx;  // the packet being built
  uint8_t* p_body;
  uint16_t body_len, room;
  uint16_t rpt_len, rpt_sent;
  uint8_t final, pkt_cnt, mas_inst_id;
  uint8_t* p_rpt;  // the report being sent
  tGKI_TIMER_LIST_ENTRY rsp_tmr;
  tSDP_DISCOVERY_DB* p_db;
  tSDP_DISC_CMPL_CBACK* sdp_cback;
  tOBX_HANDLE obx_handle;
  uint16_t sdp_service;
  uint16_t peer_mtu;
  uint8_t in_use;
  uint8_t req_pending;
  uint8_t sdp_pending;
  BD_ADDR bd_addr;
  uint8_t state;
  uint8_t sec_mask;
  uint8_t timer_type;
  uint8_t oper;
  uint8_t aborting;
};

struct tBTA_MSE_CB {
  tBTA_MSE_MA_CB scb[BTA_MSE_NUM_INST];
  tBTA_MSE_MN_CB ccb[BTA_MSE_NUM_MN];
  tBTA_MSE_PM_CB pcb[BTA_MSE_NUM_MN];
  tBTA_MSE_CBACK* p_cback;
  uint8_t enable;
  uint8_t disabling;
  uint8_t app_id;
};
extern tBTA_MSE_CB bta_mse_cb;

struct tBTA_MSE_CFG {
  uint16_t abort_tout;
  uint16_t max_name_len;
};
extern const tBTA_MSE_CFG* p_bta_mse_cfg;

struct tBTA_MSE_CI_EVT {  // the call-ins of a status only
  BT_HDR hdr;
  uint16_t mas_session_id;
  tBTA_MA_STATUS status;
};

struct tBTA_MSE_CI_GET_MSG_EVT {
  BT_HDR hdr;
  uint16_t mas_session_id;
  tBTA_MA_STATUS status;
  uint16_t filled;
  uint8_t multi_pkt_status;
  uint8_t frac_deliver;
};
struct tBTA_MSE_CI_PUSH_EVT {
  BT_HDR hdr;
  uint16_t mas_session_id;
  tBTA_MA_STATUS status;
  uint8_t last_packet;
  tBTA_MA_MSG_HANDLE handle;
};

struct tBTA_MSE_API_UPD_IBX_RSP {
  BT_HDR hdr;
  uint16_t mas_session_id;
  uint8_t rsp;
};

struct tBTA_MSE_API_ACCESSRSP {
  BT_HDR hdr;
  uint16_t mas_session_id;
  tBTA_MSE_OPER oper;
  uint8_t rsp;
};

struct tBTA_MSE_API_SET_NOTIF_REG_RSP {
  BT_HDR hdr;
  uint16_t mas_session_id;
  uint8_t rsp;
};
struct tBTA_MSE_MN_INT_OPEN {
  BT_HDR hdr;
  uint8_t ccb_idx;
  BD_ADDR bd_addr;
  uint8_t sec_mask;
};
struct tBTA_MSE_MN_INT_CLOSE {  // also the SDP failure
  BT_HDR hdr;
  uint8_t ccb_idx;
};
struct tBTA_MSE_MN_SDP_OK {
  BT_HDR hdr;
  uint8_t ccb_idx;
  uint8_t scn;
};
struct tBTA_MSE_MN_OBX_EVT {  // the notification client's OBEX events
  BT_HDR hdr;
  tOBX_HANDLE handle;
  tOBX_EVT_PARAM param;
  BT_HDR* p_pkt;
  tOBX_EVT obx_event;
  uint8_t rsp_code;
};
struct tBTA_MSE_API_SEND_NOTIF {
  BT_HDR hdr;
  uint8_t mas_inst_id;
  tBTA_MA_EVT_TYPE notif_type;
  tBTA_MA_MSG_HANDLE handle;
  char* p_folder;      // behind the record, null when absent
  char* p_old_folder;  // behind the record, null when absent
  tBTA_MA_MSG_TYPE msg_type;
  BD_ADDR except_bd_addr;
};
struct tBTA_MSE_API_MN_ABORT {
  BT_HDR hdr;
  uint8_t mas_inst_id;
};
struct tBTA_MSE_API_MN_CLOSE {
  BT_HDR hdr;
  BD_ADDR bd_addr;
};

// Notification clients (events 0x1C13-0x1C1F).
constexpr uint16_t BTA_MSE_MN_NUM_EVTS = BTA_MSE_MN_RSP_TOUT_EVT - BTA_MSE_MN_INT_OPEN_EVT + 1;
void bta_mse_mn_sm_execute(uint8_t ccb_idx, uint16_t event, BT_HDR* p_msg);
// The dispatcher's part for the notification clients: FALSE when the event is not theirs.
BOOLEAN bta_mse_mn_hdl_event(BT_HDR* p_msg);
// The registration PUT: TRUE when the application was asked.
BOOLEAN bta_mse_send_set_notif_reg(uint8_t status, uint8_t inst_idx, uint8_t sess_idx);
// The application allowed the registration: carried out and answered.
void bta_mse_proc_notif_reg_status(uint8_t status, uint8_t inst_idx, uint8_t sess_idx);
// A session of the peer on the instance is gone: its registration goes with it.
void bta_mse_mn_sess_closed(const BD_ADDR bd_addr, uint8_t mas_inst_id);
// An instance stops, the module disables: the clients that depended on it close.
void bta_mse_mn_inst_stop(uint8_t mas_inst_id);
void bta_mse_mn_disable();
BOOLEAN bta_mse_mn_add_inst_id(uint8_t ccb_idx, uint8_t mas_inst_id);
BOOLEAN bta_mse_mn_remove_inst_id(uint8_t ccb_idx, uint8_t mas_inst_id);
void bta_mse_mn_remove_all_inst_ids(uint8_t ccb_idx);
BOOLEAN bta_mse_mn_is_inst_id_exist(uint8_t ccb_idx, uint8_t mas_inst_id);
BOOLEAN bta_mse_mn_get_first_inst_id(uint8_t ccb_idx, uint8_t* p_mas_inst_id);
uint8_t bta_mse_mn_find_num_of_act_inst_id(uint8_t ccb_idx);
BOOLEAN bta_mse_mn_is_ok_to_close_mn(const BD_ADDR bd_addr, uint8_t mas_inst_id);
BOOLEAN bta_mse_find_avail_mn_cb_idx(uint8_t* p_idx);
BOOLEAN bta_mse_find_bd_addr_match_mn_cb_index(const BD_ADDR bd_addr, uint8_t* p_idx);
BOOLEAN bta_mse_find_obx_hdl_match_mn_cb_index(tOBX_HANDLE obx_handle, uint8_t* p_idx);
void bta_mse_mn_obx_cback(tOBX_HANDLE handle, tOBX_EVT event, uint8_t rsp_code, tOBX_EVT_PARAM param, BT_HDR* p_pkt);

// Connection and power hooks per peer: opened when a session or client
// connects; closed when no session is connected and no client (but `except_mn`) is in use.
void bta_mse_pm_conn_open(const BD_ADDR addr);
void bta_mse_pm_conn_close_peer(const BD_ADDR addr, const tBTA_MSE_MA_SESS_CB* except_sess,
                                const tBTA_MSE_MN_CB* except_mn);
// The client's sending state, and the peer busy while it sends.
void bta_mse_set_mn_oper(tBTA_MSE_MN_CB* p_ccb, uint8_t oper);

// Session events and their machine (events 0x1C00-0x1C12).
constexpr uint16_t BTA_MSE_MA_NUM_EVTS = BTA_MSE_CLOSE_CMPL_EVT - BTA_MSE_INT_CLOSE_EVT + 1;
void bta_mse_ma_sm_execute(uint8_t inst_idx, uint8_t sess_idx, uint16_t event, BT_HDR* p_msg);
// The session of an event, by the dispatcher's rules; FALSE when none.
BOOLEAN bta_mse_find_ma_cb_indexes(BT_HDR* p_msg, uint8_t* p_inst_idx, uint8_t* p_sess_idx);
void bta_mse_ma_cleanup(BT_HDR* p_msg);
void bta_mse_mn_cleanup(BT_HDR* p_msg);
// The machines' ignore: the OBEX packet of a session OBEX event is released.
void bta_mse_discard_data(uint16_t event, BT_HDR* p_msg);
// The same for a session event the table has no use for, logged.
void bta_mse_ignore_obx(uint8_t inst_idx, uint8_t sess_idx, BT_HDR* p_msg);
void bta_mse_clean_mas_service(tBTA_MSE_MA_CB* p_scb);
void bta_mse_report(tBTA_MSE_EVT evt, tBTA_MSE* p);

// Look-ups: TRUE with the index (or indexes) found.
BOOLEAN bta_mse_find_avail_mas_inst_cb_idx(uint8_t* p_idx);
BOOLEAN bta_mse_is_a_duplicate_id(uint8_t mas_inst_id);
BOOLEAN bta_mse_find_mas_inst_id_match_cb_idx(uint8_t mas_inst_id, uint8_t* p_idx);
BOOLEAN bta_mse_find_handle_match_mas_inst_cb_idx(tOBX_HANDLE obx_handle, uint8_t* p_idx);
// The first listening session, with its current-path buffer allocated.
BOOLEAN bta_mse_find_avail_mas_sess_cb_idx(tBTA_MSE_MA_CB* p_scb, uint8_t* p_idx);
// The session not listening with the session id.
BOOLEAN bta_mse_find_mas_sess_cb_idx(tBTA_MSE_MA_CB* p_scb, tOBX_HANDLE mas_session_id, uint8_t* p_idx);
// The session with the session id, in any state.
BOOLEAN bta_mse_find_sess_id_match_ma_cb_indexes(tOBX_HANDLE mas_session_id, uint8_t* p_inst_idx,
                                                 uint8_t* p_sess_idx);
// In one instance, the first connected session of the peer.
BOOLEAN bta_mse_find_bd_addr_match_sess_cb_idx(const BD_ADDR bd_addr, tBTA_MSE_MA_CB* p_scb, uint8_t* p_idx);
BOOLEAN bta_mse_find_avail_pm_cb_idx(uint8_t* p_idx);
BOOLEAN bta_mse_find_pm_cb_index(const BD_ADDR bd_addr, uint8_t* p_idx);
// The notification client of the peer of the session.
BOOLEAN bta_mse_find_sess_id_match_mn_cb_index(tOBX_HANDLE mas_session_id, uint8_t* p_idx);

// The session OBEX callback handed to OBX_StartServer.
void bta_mse_ma_obx_cback(tOBX_HANDLE handle, tOBX_EVT event, tOBX_EVT_PARAM param, BT_HDR* p_pkt);
