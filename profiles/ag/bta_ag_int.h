// The AG module's control blocks, messages, state machine and the functions
// its parts share. Protocol task only, except the message layouts.
#pragma once

#include <cstdint>

#include "devmgr/btm_api.h"
#include "profiles/ag/bta_ag_api.h"
#include "profiles/ag/bta_ag_at.h"
#include "profiles/sys/bta_sys.h"
#include "runtime/gki/gki.h"
#include "runtime/gki/sdp_types.h"

// Ties the asynchronous parts of the audio gateway together around one global block, bta_ag_cb.
// Messages carry the work: the event picks the member of tBTA_AG_DATA to read and the row of the
// state tables, and layer_specific holds the one-based handle of a connection block.
// bta_ag_hdl_event finds that block, and bta_ag_sm_execute sets its next state and runs up to two
// actions on it. What belongs to one peer lives in its connection block, while the SCO block and
// the per-service profile entries are shared. Enabling has to come first, as it clears the whole
// block and stores the callback.
constexpr int BTA_AG_NUM_SCB = 2;
constexpr int BTA_AG_NUM_IDX = 2;  // service index: 0 headset AG, 1 hands-free AG
constexpr uint8_t BTA_AG_HSP = 0, BTA_AG_HFP = 1;
constexpr int BTA_AG_SVC_NAME_LEN = 36;
constexpr int BTA_AG_CLIP_LEN = 513;
constexpr uint16_t BTA_AG_MTU = 256;
constexpr uint32_t BTA_AG_DISC_BUF_SIZE = 4112;
constexpr uint16_t BTA_AG_RFC_CHUNK = 4103;  // longest pass-through answer in one message
constexpr int32_t BTA_AG_RING_TOUT = 4000;
// Equals eight full waiting buffers of 1024 bytes, and fits the 16-bit tx_q_bytes counter.
constexpr uint16_t BTA_AG_TX_Q_MAX = 8192;  // answer bytes one scb may hold for a slow peer
constexpr uint16_t BTA_AG_TX_CHUNK = 1024;  // the buffers they wait in
constexpr uint16_t HSP_VERSION_1_0 = 0x0100, HSP_VERSION_1_2 = 0x0102;
constexpr uint16_t HFP_VERSION_1_1 = 0x0101, HFP_VERSION_1_5 = 0x0105;

// Service classes and profiles.
enum : uint16_t {
  UUID_SERVCLASS_HEADSET = 0x1108,
  UUID_SERVCLASS_HEADSET_AUDIO_GATEWAY = 0x1112,
  UUID_SERVCLASS_HF_HANDSFREE = 0x111E,
  UUID_SERVCLASS_AG_HANDSFREE = 0x111F,
  UUID_SERVCLASS_HEADSET_HS = 0x1131,
  UUID_SERVCLASS_GENERIC_AUDIO = 0x1203,
};
enum : uint16_t {
  ATTR_ID_NETWORK = 0x0301,
  ATTR_ID_REMOTE_AUDIO_VOLUME_CONTROL = 0x0302,
  ATTR_ID_SUPPORTED_FEATURES = 0x0311,
};

// Internal events (BT_HDR event, module 5 in the high byte).
enum : uint16_t {
  // The low byte is the row number in all four state tables, so an event cannot be moved or
  // inserted without moving the rows too: 0x509 is row 9 in each table.
  BTA_AG_API_REGISTER_EVT = 0x500,
  BTA_AG_API_DEREGISTER_EVT,
  BTA_AG_API_OPEN_EVT,
  BTA_AG_API_CLOSE_EVT,
  BTA_AG_API_AUDIO_OPEN_EVT,
  BTA_AG_API_AUDIO_CLOSE_EVT,
  BTA_AG_API_RESULT_EVT,
  BTA_AG_API_SETCODEC_EVT,
  // In the init state this leads to the accepting action, in the opening state to the one for our
  // own attempt; both end in the open state and start the SCO listener.
  BTA_AG_RFC_OPEN_EVT,
  BTA_AG_RFC_CLOSE_EVT,
  // Keeps place 10 taken so that the events after it stay on their rows; all four tables ignore
  // it.
  BTA_AG_UNUSED_0A_EVT,
  BTA_AG_RFC_DATA_EVT,
  BTA_AG_SCO_OPEN_EVT,
  BTA_AG_SCO_CLOSE_EVT,
  // Used only in the open state. In init and closing the result just has its database freed, and
  // the opening state ignores it.
  BTA_AG_DISC_ACP_RES_EVT,
  // If a close overtakes the discovery, this arrives in the closing state, where it frees the
  // database and brings the block back to init.
  BTA_AG_DISC_INT_RES_EVT,
  BTA_AG_DISC_OK_EVT,
  BTA_AG_DISC_FAIL_EVT,
  BTA_AG_CI_RX_WRITE_EVT,
  BTA_AG_RING_TOUT_EVT,
  // Only the open state reacts, by running bta_ag_svc_conn_open.
  BTA_AG_SVC_TOUT_EVT,
  BTA_AG_CI_SCO_DATA_EVT,
  BTA_AG_CI_SLC_READY_EVT,
  // The numbering skips 0x517, and from here on bta_ag_hdl_event has a case of its own for each
  // event.
  BTA_AG_API_ENABLE_EVT = 0x518,
  BTA_AG_API_DISABLE_EVT = 0x519,
  BTA_AG_CI_RX_FLOW_EVT = 0x51A,  // handled outside the state machine
};
// Must equal the low byte of the last event that has a table row, 0x516. An event such as 0x518
// has low byte 24 and is refused instead of being read past the 23 rows.
constexpr uint8_t BTA_AG_MAX_SM_EVT = 22;  // low bytes above this are refused

// States.
enum : uint8_t { BTA_AG_INIT_ST = 0, BTA_AG_OPENING_ST = 1, BTA_AG_OPEN_ST = 2, BTA_AG_CLOSING_ST = 3 };

// Roles.
enum : uint8_t { BTA_AG_ACP = 0, BTA_AG_INT = 1 };

// Post-SCO actions.
enum : uint8_t {
  // Zero, so a freshly cleared connection block has nothing pending.
  BTA_AG_POST_SCO_NONE = 0,
  BTA_AG_POST_SCO_CLOSE_RFC = 1,
  BTA_AG_POST_SCO_RING = 2,
  BTA_AG_POST_SCO_CALL_CONN = 3,
  BTA_AG_POST_SCO_CALL_ORIG = 4,
  BTA_AG_POST_SCO_CALL_END = 5,
  BTA_AG_POST_SCO_CALL_END_INCALL = 6,
};

// SCO states and events.
enum : uint8_t {
  // Zero, so the clearing done on enable leaves the SCO machine shut down.
  BTA_AG_SCO_SHUTDOWN_ST = 0,
  BTA_AG_SCO_LISTEN_ST,
  BTA_AG_SCO_OPENING_ST,
  BTA_AG_SCO_OPEN_CL_ST,
  BTA_AG_SCO_OPEN_XFER_ST,
  BTA_AG_SCO_OPEN_ST,
  BTA_AG_SCO_CLOSING_ST,
  BTA_AG_SCO_CLOSE_OP_ST,
  BTA_AG_SCO_CLOSE_XFER_ST,
  BTA_AG_SCO_SHUTTING_ST,
};
enum : uint8_t {
  // These number the inputs of bta_ag_sco_event and are separate from the message events, so they
  // are not rows of the state tables.
  BTA_AG_SCO_LISTEN_E = 0,
  BTA_AG_SCO_OPEN_E,
  BTA_AG_SCO_XFER_E,
  BTA_AG_SCO_CLOSE_E,
  BTA_AG_SCO_SHUTDOWN_E,
  BTA_AG_SCO_CONN_OPEN_E,
  BTA_AG_SCO_CONN_CLOSE_E,
};

// ---- messages ----------------------------------------------------------------

struct tBTA_AG_API_REGISTER {
  // The header has to stay first in each message, because the handler reads the event through a
  // BT_HDR pointer and then casts the same buffer to tBTA_AG_DATA.
  BT_HDR hdr;
  char p_name[BTA_AG_NUM_IDX][BTA_AG_SVC_NAME_LEN];
  uint32_t services;
  uint8_t sec_mask;
  tBTA_AG_FEAT features;
  uint8_t app_id;
};
struct tBTA_AG_API_OPEN {
  BT_HDR hdr;
  BD_ADDR bd_addr;
  uint32_t services;
  uint8_t sec_mask;
};
struct tBTA_AG_API_RESULT {
  BT_HDR hdr;
  // One message may be run on several connection blocks in turn when it is sent to
  // BTA_AG_HANDLE_ALL, so an action must leave the contents as it found them.
  uint8_t result;
  tBTA_AG_RES_DATA data;
};
struct tBTA_AG_API_SETCODEC {
  BT_HDR hdr;
  uint16_t codec;
};
struct tBTA_AG_API_ENABLE {
  BT_HDR hdr;
  uint8_t parse_mode;
  tBTA_AG_CBACK* p_cback;
};
struct tBTA_AG_RFC {
  BT_HDR hdr;
  // Lies at the same offset as the status of tBTA_AG_DISC_RESULT, which lets bta_ag_post_word fill
  // either message. A field placed before it would break that.
  uint16_t port_handle;
};
struct tBTA_AG_DISC_RESULT {
  BT_HDR hdr;
  uint16_t status;
};
struct tBTA_AG_CI_RX_WRITE {
  BT_HDR hdr;
  // Declared with one character but variable in length, so sizeof does not cover the text and the
  // sender must allocate for it.
  char p_data[1];  // the chunk and its terminator follow
};

union tBTA_AG_DATA {
  // A view onto a received buffer, which may be shorter than the union. Read only the member that
  // belongs to the event; bta_ag_post, for one, allocates just a header and one word.
  BT_HDR hdr;
  tBTA_AG_API_REGISTER api_register;
  tBTA_AG_API_OPEN api_open;
  tBTA_AG_API_RESULT api_result;
  tBTA_AG_API_SETCODEC api_setcodec;
  tBTA_AG_API_ENABLE api_enable;
  tBTA_AG_RFC rfc;
  tBTA_AG_DISC_RESULT disc_result;
  tBTA_AG_CI_RX_WRITE ci_rx_write;
};

// ---- control blocks ---------------------------------------------------------

struct tBTA_AG_PROFILE {
  // Kept per service index, not per connection, so both connection blocks refer to the same entry.
  uint32_t sdp_handle;
  uint8_t scn;
};

// State of one registered gateway instance and its peer. A block is claimed by bta_ag_scb_alloc
// and given back by bta_ag_scb_dealloc, which both zero it, so a new field must either be right at
// zero or be set in both places, as sco_idx is.
struct tBTA_AG_SCB {
  char clip[BTA_AG_CLIP_LEN];
  uint16_t serv_handle[BTA_AG_NUM_IDX];
  tBTA_AG_AT_CB at_cb;
  // Its param points back to this block, and its event is what gets posted when it expires.
  tGKI_TIMER_LIST_ENTRY act_timer;
  BD_ADDR peer_addr;
  // Owned by the block: bta_ag_scb_dealloc frees it if it is still set, so whoever frees it
  // earlier must also clear the pointer.
  tSDP_DISCOVERY_DB* p_disc_db;
  uint32_t reg_services;
  uint32_t open_services;
  // Zero means there is no connection; flow control and the clean-up on enable test for that.
  uint16_t conn_handle;
  uint8_t serv_sec_mask;
  uint8_t cli_sec_mask;
  tBTA_AG_FEAT features;
  uint16_t peer_features;
  uint16_t peer_version;
  uint16_t hsp_version;
  // BTM_INVALID_SCO_INDEX when there is no link, not zero, so it must be set again after each
  // clearing of the block.
  uint16_t sco_idx;
  uint8_t in_use;
  // Marks a block that is on its way out while in_use is still set.
  uint8_t dealloc;
  uint8_t clip_enabled;
  uint8_t ccwa_enabled;
  uint8_t cmer_enabled;
  uint8_t cmee_enabled;
  uint8_t inband_enabled;
  uint8_t svc_conn;
  // Indexes the array of state tables directly, so it must stay within the four state values.
  uint8_t state;
  uint8_t conn_service;
  uint8_t peer_scn;
  uint8_t app_id;
  uint8_t role;
  uint8_t post_sco;
  uint8_t call_ind;
  uint8_t callsetup_ind;
  uint8_t callheld_ind;
  uint8_t retry_with_sco_only;
  uint32_t bia_masked_out;
  // Answers the port did not take yet, sent when it reports room; bounded.
  tGKI_QUEUE tx_q;
  // Has to follow each change to tx_q, since the limit is checked in bytes and not in buffers.
  uint16_t tx_q_bytes;
};

// There is a single instance for the module, so the connection blocks share one SCO state machine;
// the two pointers tell which blocks it is working for.
struct tBTA_AG_SCO_CB {
  tBTM_ESCO_CONN_REQ_EVT_DATA conn_data;
  tBTA_AG_SCB* p_curr_scb;
  tBTA_AG_SCB* p_xfer_scb;
  uint16_t cur_idx;
  uint8_t state;
  uint8_t param_updated;
  tBTM_ESCO_PARAMS params;
};

// Cleared as a whole on enable, so nothing in it survives from one enable to the next.
struct tBTA_AG_CB {
  tBTA_AG_SCB scb[BTA_AG_NUM_SCB];
  tBTA_AG_PROFILE profile[BTA_AG_NUM_IDX];
  tBTA_AG_SCO_CB sco;
  tBTA_AG_CBACK* p_cback;
  uint8_t parse_mode;
};

struct tBTA_AG_CFG {
  const char* cind_info;
  int32_t conn_tout;
  uint16_t sco_pkt_types;
  const char* chld_val_ecc;
  const char* chld_val;
};

extern tBTA_AG_CB bta_ag_cb;
extern const tBTA_AG_CFG* p_bta_ag_cfg;

// This and the tables below are indexed by service, headset first and hands-free second, and must
// keep the same order.
extern const uint16_t bta_ag_uuid[BTA_AG_NUM_IDX];
extern const uint8_t bta_ag_sec_id[BTA_AG_NUM_IDX];
extern const uint8_t bta_ag_svc_id[BTA_AG_NUM_IDX];
extern const uint32_t bta_ag_svc_mask[BTA_AG_NUM_IDX];
extern const tBTA_AG_AT_CMD* const bta_ag_at_tbl[BTA_AG_NUM_IDX];
extern tBTA_AG_AT_CMD_CBACK* const bta_ag_at_cback_tbl[BTA_AG_NUM_IDX];
extern const tBTM_ESCO_PARAMS bta_ag_esco_params;

// ---- main --------------------------------------------------------------------
BOOLEAN bta_ag_hdl_event(BT_HDR* p_msg);
void bta_ag_sm_execute(tBTA_AG_SCB* p_scb, uint16_t event, tBTA_AG_DATA* p_data);
tBTA_AG_SCB* bta_ag_scb_by_idx(uint16_t idx);
uint16_t bta_ag_scb_to_idx(const tBTA_AG_SCB* p_scb);
uint16_t bta_ag_idx_by_bdaddr(const uint8_t* peer_addr);
BOOLEAN bta_ag_other_scb_open(const tBTA_AG_SCB* p_scb);
void bta_ag_scb_dealloc(tBTA_AG_SCB* p_scb);
uint8_t bta_ag_service_to_idx(uint32_t services);
void bta_ag_timer_cback(void* p_tle);
void bta_ag_collision_cback();
// Posts a header-only message (and a u16 word) for a scb.
void bta_ag_post(uint16_t event, uint16_t handle);
void bta_ag_post_word(uint16_t event, uint16_t handle, uint16_t word);
// The protocol task's callback to the application.
void bta_ag_app_cback(uint8_t event, tBTA_AG* p_data);

// ---- actions ---------------------------------------------------------------
void bta_ag_register(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_deregister(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_start_open(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_rfc_do_open(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
// Ends an attempt that is still opening; bta_ag_start_close does the same job for an open
// connection.
void bta_ag_rfc_do_close(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
// Runs as the second action after a close when the block is opening or open, and alone when it is
// already closing.
void bta_ag_start_dereg(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_start_close(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_rfc_open(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_rfc_acp_open(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_rfc_close(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_rfc_fail(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_rfc_data(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_disc_int_res(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_disc_fail(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_disc_acp_res(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
// Disposes of a discovery result that arrives when its state no longer has a use for it.
void bta_ag_free_db(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_sco_conn_open(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_sco_conn_close(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_sco_listen(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_sco_open(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_sco_close(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_sco_shutdown(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_post_sco_open(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
// Runs on the same event straight after bta_ag_sco_conn_close, in the open and closing states.
void bta_ag_post_sco_close(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_svc_conn_open(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_result(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_setcodec(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_send_ring(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_ci_sco_data(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_ci_rx_data(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_rcvd_slc_ready(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);

// ---- ports, records, discovery -----------------------------------------------
BOOLEAN bta_ag_add_record(uint16_t service_uuid, const char* p_service_name, uint8_t scn, tBTA_AG_FEAT features,
                          uint32_t sdp_handle);
void bta_ag_create_records(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
// Shaped like an action but not in the action table; the clean-up on enable calls it directly.
void bta_ag_del_records(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
void bta_ag_start_servers(tBTA_AG_SCB* p_scb, uint32_t services);
void bta_ag_close_servers(tBTA_AG_SCB* p_scb, uint32_t services);
void bta_ag_setup_port(tBTA_AG_SCB* p_scb, uint16_t handle);
void bta_ag_do_disc(tBTA_AG_SCB* p_scb, uint32_t service);
BOOLEAN bta_ag_sdp_find_attr(tBTA_AG_SCB* p_scb, uint32_t service);

// ---- SCO -------------------------------------------------------------------
BOOLEAN bta_ag_sco_is_open(const tBTA_AG_SCB* p_scb);
BOOLEAN bta_ag_sco_is_opening(const tBTA_AG_SCB* p_scb);
void bta_ag_set_esco_param(BOOLEAN set_reset, const tBTM_ESCO_PARAMS* param);
void bta_ag_sco_event(tBTA_AG_SCB* p_scb, uint8_t event);

// ---- AT handling -------------------------------------------------------------
void bta_ag_at_hsp_cback(void* p_user, uint16_t cmd, uint8_t arg_type, char* p_arg, int16_t int_arg);
void bta_ag_at_hfp_cback(void* p_user, uint16_t cmd, uint8_t arg_type, char* p_arg, int16_t int_arg);
void bta_ag_at_err_cback(void* p_user, BOOLEAN unknown, char* p_arg);
void bta_ag_send_call_inds(tBTA_AG_SCB* p_scb, uint8_t result);
BOOLEAN bta_ag_inband_enabled(const tBTA_AG_SCB* p_scb);
// Writes bytes to the connection port; what the port does not take now waits
// in the scb's queue (up to BTA_AG_TX_Q_MAX bytes, beyond it dropped).
void bta_ag_port_write(tBTA_AG_SCB* p_scb, const char* p_data, uint16_t len);
// Sends what waits in the queue as far as the port takes it.
void bta_ag_port_flush(tBTA_AG_SCB* p_scb);
// Drops what waits.
void bta_ag_port_purge(tBTA_AG_SCB* p_scb);

// Trace helpers.
void bta_ag_trace(uint8_t kind, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The level is tested inside bta_ag_trace, so the arguments are evaluated even when nothing is
// printed and must have no side effects.
#define AG_ERROR(...) bta_ag_trace(0, __VA_ARGS__)
#define AG_WARNING(...) bta_ag_trace(1, __VA_ARGS__)
#define AG_API(...) bta_ag_trace(2, __VA_ARGS__)
#define AG_EVENT(...) bta_ag_trace(3, __VA_ARGS__)
#define AG_DEBUG(...) bta_ag_trace(4, __VA_ARGS__)
