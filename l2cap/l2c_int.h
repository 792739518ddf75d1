// L2CAP's control block and the functions its parts share.
#pragma once

#include <cstdint>

#include "devmgr/btm_int.h"  // the ACL links L2CAP reports, MAX_L2CAP_LINKS
#include "l2cap/l2c_api.h"
#include "l2cap/l2c_fcr.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/bt_types.h"
#include "runtime/gki/byte_io.h"
#include "runtime/gki/gki.h"

constexpr int MAX_L2CAP_CHANNELS = 10;
constexpr int MAX_L2CAP_CLIENTS = 11;
constexpr int L2CAP_NUM_FIXED_CHNLS = 4;
constexpr uint16_t L2CAP_AMP_MGR_CID = 3;  // the AMP manager's fixed channel
constexpr int L2CAP_NUM_CHNL_PRIORITY = 3;

constexpr uint16_t L2CAP_PKT_OVERHEAD = 4;    // basic header
constexpr uint16_t L2CAP_CMD_OVERHEAD = 4;    // command header
constexpr uint16_t L2CAP_SEND_CMD_OFFSET = 0;
constexpr uint16_t HCI_ACL_HDR = 4;
constexpr uint16_t L2CAP_MAX_RX_ACL_LEN = 1696;  // reassembled ACL data, exclusive
constexpr uint8_t L2CAP_CMD_POOL_ID = GKI_POOL_ID_2;
constexpr uint8_t L2CAP_DEFAULT_POOL = GKI_POOL_ID_3;
constexpr uint16_t L2CAP_EXTFEA_SUPPORTED_MASK = 0xB8;
constexpr uint8_t L2CAP_FIXED_CHNL_SIG_BIT = 0x02;
// The largest C-frame this side takes on the signalling channel.
constexpr uint16_t L2CAP_SIG_MTU = 672;
// What one peer can make this side send: answers to one C-frame, and
// signalling packets waiting on one link's queue. Beyond, answers are
// dropped and counted.
constexpr uint16_t L2CAP_MAX_ANSWERS_PER_PKT = 16;
constexpr uint16_t L2CAP_MAX_LINK_SIG_QUEUE = 12;

// HCI values L2CAP uses.
constexpr uint16_t L2C_INVALID_HANDLE = 0xFFFF;
enum : uint8_t {
  L2C_HCI_ERR_PAGE_TIMEOUT = 0x04,
  L2C_HCI_ERR_AUTH_FAILURE = 0x05,
  L2C_HCI_ERR_MAX_NUM_OF_CONNECTIONS = 0x09,
  L2C_HCI_ERR_CONNECTION_EXISTS = 0x0B,
  L2C_HCI_ERR_HOST_REJECT_SECURITY = 0x0E,
  L2C_HCI_ERR_HOST_REJECT_RESOURCES = 0x0D,
  L2C_HCI_ERR_HOST_REJECT_DEVICE = 0x0F,
  L2C_HCI_ERR_PEER_USER = 0x13,
  L2C_HCI_ERR_CONN_CAUSE_LOCAL_HOST = 0x16,
};
constexpr uint8_t L2C_HCI_ROLE_MASTER = 0, L2C_HCI_ROLE_SLAVE = 1;

// Signalling command codes.
enum : uint8_t {
  L2CAP_CMD_REJECT = 1,
  L2CAP_CMD_CONN_REQ = 2,
  L2CAP_CMD_CONN_RSP = 3,
  L2CAP_CMD_CONFIG_REQ = 4,
  L2CAP_CMD_CONFIG_RSP = 5,
  L2CAP_CMD_DISC_REQ = 6,
  L2CAP_CMD_DISC_RSP = 7,
  L2CAP_CMD_ECHO_REQ = 8,
  L2CAP_CMD_ECHO_RSP = 9,
  L2CAP_CMD_INFO_REQ = 10,
  L2CAP_CMD_INFO_RSP = 11,
  L2CAP_CMD_AMP_CONN_REQ = 12,
  L2CAP_CMD_AMP_CONN_RSP = 13,
  L2CAP_CMD_AMP_MOVE_REQ = 14,
  L2CAP_CMD_AMP_MOVE_RSP = 15,
  L2CAP_CMD_AMP_MOVE_CFM = 16,
  L2CAP_CMD_AMP_MOVE_CFM_RSP = 17,
};
enum : uint16_t { L2CAP_CMD_REJ_NOT_UNDERSTOOD = 0, L2CAP_CMD_REJ_MTU_EXCEEDED = 1, L2CAP_CMD_REJ_INVALID_CID = 2 };
// Configuration option types.
enum : uint8_t {
  L2CAP_CFG_TYPE_MTU = 1,
  L2CAP_CFG_TYPE_FLUSH_TOUT = 2,
  L2CAP_CFG_TYPE_QOS = 3,
  L2CAP_CFG_TYPE_FCR = 4,
  L2CAP_CFG_TYPE_FCS = 5,
  L2CAP_CFG_TYPE_EXT_FLOW = 6,
  L2CAP_CFG_OPTION_HINT = 0x80,
};
// Standard value sizes of options 1..6.
constexpr uint8_t kL2capOptLen[7] = {0, 2, 2, 22, 9, 1, 16};
enum : uint16_t { L2CAP_CONNLESS_MTU_INFO_TYPE = 1, L2CAP_EXTENDED_FEATURES_INFO_TYPE = 2, L2CAP_FIXED_CHANNELS_INFO_TYPE = 3 };
constexpr uint32_t L2CAP_EXTFEA_FIXED_CHNLS = 0x80;
constexpr uint32_t L2CAP_EXTFEA_NO_CRC = 0x20;

// Link states.
enum : uint8_t { LINK_IDLE, LINK_HOLDING, LINK_WAIT_SWITCH, LINK_CONNECTING, LINK_CONNECTED, LINK_DISCONNECTING };

// Channel states.
enum : uint8_t {
  CST_CLOSED,
  CST_ORIG_W4_SEC_COMP,
  CST_TERM_W4_SEC_COMP,
  CST_W4_L2CAP_CONNECT_RSP,
  CST_W4_L2CA_CONNECT_RSP,
  CST_CONFIG,
  CST_OPEN,
  CST_W4_L2CAP_DISCONNECT_RSP,
  CST_W4_L2CA_DISCONNECT_RSP,
  CST_AMP_MOVING,
};

// Channel state machine events.
enum : uint16_t {
  L2CEVT_LP_CONNECT_CFM = 0,
  L2CEVT_LP_CONNECT_CFM_NEG = 1,
  L2CEVT_LP_CONNECT_IND = 2,
  L2CEVT_LP_DISCONNECT_IND = 3,
  L2CEVT_LP_QOS_CFM = 4,
  L2CEVT_LP_QOS_CFM_NEG = 5,
  L2CEVT_LP_QOS_VIOLATION_IND = 6,
  L2CEVT_SEC_COMP = 7,
  L2CEVT_SEC_COMP_NEG = 8,
  L2CEVT_L2CAP_CONNECT_REQ = 10,
  L2CEVT_L2CAP_CONNECT_RSP = 11,
  L2CEVT_L2CAP_CONNECT_RSP_PND = 12,
  L2CEVT_L2CAP_CONNECT_RSP_NEG = 13,
  L2CEVT_L2CAP_CONFIG_REQ = 14,
  L2CEVT_L2CAP_CONFIG_RSP = 15,
  L2CEVT_L2CAP_CONFIG_RSP_NEG = 16,
  L2CEVT_L2CAP_DISCONNECT_REQ = 17,
  L2CEVT_L2CAP_DISCONNECT_RSP = 18,
  L2CEVT_L2CAP_INFO_RSP = 19,
  L2CEVT_L2CAP_DATA = 20,
  L2CEVT_L2CA_CONNECT_REQ = 21,
  L2CEVT_L2CA_CONNECT_RSP = 22,
  L2CEVT_L2CA_CONNECT_RSP_NEG = 23,
  L2CEVT_L2CA_CONFIG_REQ = 24,
  L2CEVT_L2CA_CONFIG_RSP = 25,
  L2CEVT_L2CA_CONFIG_RSP_NEG = 26,
  L2CEVT_L2CA_DISCONNECT_REQ = 27,
  L2CEVT_L2CA_DISCONNECT_RSP = 28,
  L2CEVT_L2CA_DATA_READ = 29,
  L2CEVT_L2CA_DATA_WRITE = 30,
  L2CEVT_TIMEOUT = 32,
  L2CEVT_SEC_RE_SEND_CMD = 33,
  L2CEVT_AMP_MOVE_REQ = 34,
  L2CEVT_AMP_MOVE_RSP = 35,
  L2CEVT_AMP_MOVE_CFM = 36,
  L2CEVT_AMP_MOVE_CFM_RSP = 37,
  L2CEVT_ACK_TIMEOUT = 38,
};

struct tL2C_CONN_INFO {
  BD_ADDR bd_addr;
  uint8_t status;
  uint16_t psm;
  uint16_t l2cap_result;
  uint16_t l2cap_status;
  uint16_t remote_cid;
};

struct tL2C_RCB {
  uint8_t in_use;
  uint16_t psm;
  uint16_t real_psm;
  tL2CAP_APPL_INFO api;
};

struct tL2C_LCB;
struct tL2C_LLCB;  // an AMP logical link (l2c_amp.cc)

struct tL2C_CCB {
  uint8_t in_use;
  uint8_t chnl_state;
  tL2C_CCB* p_next_ccb;
  tL2C_CCB* p_prev_ccb;
  tL2C_LCB* p_lcb;
  uint16_t local_cid;
  uint16_t remote_cid;
  tGKI_TIMER_LIST_ENTRY timer_entry;
  tL2C_RCB* p_rcb;
  uint8_t config_done;
  uint8_t local_id;
  uint8_t remote_id;
  uint8_t flags;
  tL2CAP_CFG_INFO our_cfg;
  uint16_t peer_cfg_bits;
  tL2CAP_CFG_INFO peer_cfg;
  tGKI_QUEUE xmit_hold_q;
  uint8_t cong_sent;
  uint16_t buff_quota;
  uint8_t ccb_priority;
  uint8_t tx_data_rate;
  uint8_t rx_data_rate;
  tL2CAP_ERTM_INFO ertm_info;
  uint16_t max_held_acks;
  uint16_t out_mps;
  uint16_t max_rx_sdu;
  uint8_t mode_retries_left;
  uint8_t peer_mode_refused;
  uint8_t rsp_needs_fcr;
  uint8_t no_fcs_flags;
  uint8_t is_flushable;
  uint8_t create_ctrl_id;
  tL2C_LLCB* p_llcb;  // the AMP logical link it runs on; null on BR/EDR
  uint16_t fixed_chnl_idle_tout;
  tL2C_ERTM_STATE fcrb;  // enhanced retransmission and streaming (l2c_fcr.cc)
};

// config_done bits.
enum : uint8_t { IB_CFG_DONE = 0x01, OB_CFG_DONE = 0x02, RECONFIG_FLAG = 0x04 };
// flags bits.
enum : uint8_t { CCB_FLAG_NO_RETRY = 0x01, CCB_FLAG_SENT_PENDING = 0x02 };
// peer_cfg_bits.
enum : uint16_t { L2CAP_CH_CFG_MASK_MTU = 0x01, L2CAP_CH_CFG_MASK_QOS = 0x02, L2CAP_CH_CFG_MASK_FLUSH_TO = 0x04,
                  L2CAP_CH_CFG_MASK_FCR = 0x08, L2CAP_CH_CFG_MASK_FCS = 0x10, L2CAP_CH_CFG_MASK_EXT_FLOW_SPEC = 0x20 };

struct tL2C_RR_SERV {
  tL2C_CCB* p_serve_ccb;
  tL2C_CCB* p_first_ccb;
  uint8_t num_ccb;
  uint8_t quota;
};

struct tL2C_LCB {
  uint8_t in_use;
  uint8_t link_state;
  tGKI_TIMER_LIST_ENTRY timer_entry;
  uint16_t handle;
  tL2C_CCB* p_first_ccb;
  tL2C_CCB* p_last_ccb;
  tL2C_CCB* p_pending_ccb;
  tGKI_TIMER_LIST_ENTRY info_timer_entry;
  BD_ADDR remote_bd_addr;
  uint8_t link_role;
  uint8_t id;
  tL2CA_ECHO_RSP_CB p_echo_rsp_cb;
  uint16_t idle_timeout;
  uint8_t is_bonding;
  uint16_t link_flush_tout;
  uint16_t link_xmit_quota;
  uint16_t sent_not_acked;
  uint8_t partial_segment_being_sent;
  uint8_t w4_info_rsp;
  uint8_t info_rx_bits;
  uint32_t peer_ext_fea;
  tGKI_QUEUE link_xmit_data_q;
  uint8_t peer_chnl_mask[8];
  BT_HDR* p_hcit_rcv_acl;
  uint8_t acl_priority;
  tL2C_CCB* p_fixed_ccbs[L2CAP_NUM_FIXED_CHNLS];
  tL2C_RR_SERV rr_serv[L2CAP_NUM_CHNL_PRIORITY];
  uint8_t rr_pri;
};

struct tL2C_CB {
  uint8_t l2cap_trace_level;
  uint16_t controller_xmit_window;
  uint16_t round_robin_quota;
  uint16_t round_robin_unacked;
  uint8_t check_round_robin;
  uint8_t is_cong_cback_context;
  tL2C_LCB lcb_pool[MAX_L2CAP_LINKS];
  tL2C_CCB ccb_pool[MAX_L2CAP_CHANNELS];
  tL2C_RCB rcb_pool[MAX_L2CAP_CLIENTS];
  tL2C_CCB* p_free_ccb_first;
  tL2C_CCB* p_free_ccb_last;
  uint8_t desire_role;
  uint8_t disallow_switch;
  uint16_t num_lm_acl_bufs;
  uint16_t idle_timeout;
  tGKI_QUEUE rcv_hold_q;
  tGKI_TIMER_LIST_ENTRY rcv_hold_tle;
  tL2C_LCB* p_cur_hcit_lcb;
  uint16_t num_links_active;
  uint16_t non_flushable_pbf;
  uint8_t is_amp_registered;
  tL2CAP_FIXED_CHNL_REG fixed_reg[L2CAP_NUM_FIXED_CHNLS];
  uint16_t dyn_psm;
  // While a C-frame is parsed: the answers it may still make.
  uint8_t in_sig_rx;
  uint16_t sig_answers_left;
  uint32_t answers_dropped;  // answers to peers not sent (share, packet or link bound)
  // A frame under reassembly whose link was released while the H4 reader
  // filled it: the reader's side frees it (kernel lock).
  BT_HDR* p_rx_orphan;
};

extern tL2C_CB l2cb;

// Trace helpers: a trace of kind k is written when the level is above k.
constexpr tBT_TRACE_TYPE kL2cErr = bt_trace_type(TRACE_LAYER_L2CAP, TRACE_ORG_STACK, TRACE_TYPE_ERROR);
constexpr tBT_TRACE_TYPE kL2cWarn = bt_trace_type(TRACE_LAYER_L2CAP, TRACE_ORG_STACK, TRACE_TYPE_WARNING);
constexpr tBT_TRACE_TYPE kL2cApi = bt_trace_type(TRACE_LAYER_L2CAP, TRACE_ORG_STACK, TRACE_TYPE_API);
constexpr tBT_TRACE_TYPE kL2cEvt = bt_trace_type(TRACE_LAYER_L2CAP, TRACE_ORG_STACK, TRACE_TYPE_EVENT);
constexpr tBT_TRACE_TYPE kL2cDbg = bt_trace_type(TRACE_LAYER_L2CAP, TRACE_ORG_STACK, TRACE_TYPE_DEBUG);
inline bool l2c_trace(uint8_t level) { return l2cb.l2cap_trace_level > level; }
#define L2C_TRACE(level, type, ...)                \
  do {                                             \
    if (l2c_trace(level)) LogMsg(type, __VA_ARGS__); \
  } while (0)
#define L2C_ERROR(...) L2C_TRACE(BT_TRACE_LEVEL_NONE, kL2cErr, __VA_ARGS__)
#define L2C_WARNING(...) L2C_TRACE(BT_TRACE_LEVEL_ERROR, kL2cWarn, __VA_ARGS__)
#define L2C_API(...) L2C_TRACE(BT_TRACE_LEVEL_WARNING, kL2cApi, __VA_ARGS__)
#define L2C_EVENT(...) L2C_TRACE(BT_TRACE_LEVEL_API, kL2cEvt, __VA_ARGS__)
#define L2C_DEBUG(...) L2C_TRACE(BT_TRACE_LEVEL_EVENT, kL2cDbg, __VA_ARGS__)
// Lines a peer can drive: at their level, and rate-limited per site.
#define L2C_TRACE_LIMITED(level, type, ...)                \
  do {                                                     \
    if (l2c_trace(level)) LOGMSG_LIMITED(type, __VA_ARGS__); \
  } while (0)
#define L2C_ERROR_LIMITED(...) L2C_TRACE_LIMITED(BT_TRACE_LEVEL_NONE, kL2cErr, __VA_ARGS__)
#define L2C_WARNING_LIMITED(...) L2C_TRACE_LIMITED(BT_TRACE_LEVEL_ERROR, kL2cWarn, __VA_ARGS__)

// --- utilities (l2c_utils.cc) --------------------------------------------------
tL2C_LCB* l2cu_allocate_lcb(const BD_ADDR p_bd_addr, BOOLEAN is_bonding);
void l2cu_release_lcb(tL2C_LCB* p_lcb);
// Sets the handle the H4 reader's hooks look the link up by.
void l2cu_set_lcb_handle(tL2C_LCB* p_lcb, uint16_t handle);
tL2C_LCB* l2cu_find_lcb_by_bd_addr(const BD_ADDR p_bd_addr);
tL2C_LCB* l2cu_find_lcb_by_handle(uint16_t handle);
tL2C_LCB* l2cu_find_lcb_by_state(uint8_t state);
BOOLEAN l2cu_lcb_disconnecting();
uint8_t l2cu_get_conn_role(tL2C_LCB* p_this_lcb);
tL2C_CCB* l2cu_allocate_ccb(tL2C_LCB* p_lcb, uint16_t cid);
void l2cu_release_ccb(tL2C_CCB* p_ccb);
tL2C_CCB* l2cu_find_ccb_by_cid(tL2C_LCB* p_lcb, uint16_t local_cid);
tL2C_CCB* l2cu_find_ccb_by_remote_cid(tL2C_LCB* p_lcb, uint16_t remote_cid);
void l2cu_enqueue_ccb(tL2C_CCB* p_ccb);
void l2cu_dequeue_ccb(tL2C_CCB* p_ccb);
void l2cu_change_pri_ccb(tL2C_CCB* p_ccb, uint8_t priority);
tL2C_RCB* l2cu_allocate_rcb(uint16_t psm);
void l2cu_release_rcb(tL2C_RCB* p_rcb);
tL2C_RCB* l2cu_find_rcb_by_psm(uint16_t psm);
void l2cu_adj_id(tL2C_LCB* p_lcb, uint8_t adj_mask);
void l2cu_set_non_flushable_pbf(BOOLEAN supported);
BOOLEAN l2cu_initialize_fixed_ccb(tL2C_LCB* p_lcb, uint16_t fixed_cid, const tL2CAP_FCR_OPTS* p_fcr);
void l2cu_no_dynamic_ccbs(tL2C_LCB* p_lcb);
void l2cu_process_fixed_chnl_resp(tL2C_LCB* p_lcb);
BOOLEAN l2cu_create_conn(tL2C_LCB* p_lcb);
// In-use links of high ACL priority.
uint8_t l2cu_get_num_hi_priority();
BOOLEAN l2cu_set_acl_priority(const BD_ADDR bd_addr, uint8_t priority, BOOLEAN reset_after_rs);
BOOLEAN l2cu_create_conn_after_switch(tL2C_LCB* p_lcb);
void l2cu_device_reset();
void l2cu_resubmit_pending_sec_req(const uint8_t* p_bda);
// Pairing's side of the links (registered with the device manager).
void l2cu_update_lcb_4_bonding(const uint8_t* p_bd_addr, BOOLEAN is_bonding);
// 0 started (or already there), 1 no link block, 2 not started.
uint8_t l2cu_create_bonding_conn(const uint8_t* p_bd_addr);
BOOLEAN l2cu_start_post_bond_timer(uint16_t handle);
// AMP moves: the hooks (null until the AMP manager registers), the move
// builders and the power-mode request L2CAP makes before it talks on a link.
const tL2CAP_AMP_HOOKS* l2c_amp_hooks();
// Channels on AMP logical links: the frame (if any) of a channel on one goes
// there, and every logical link of the BR/EDR link (or of all links) is sent on.
void l2c_amp_check_send_pkts(tL2C_LLCB* p_llcb, tL2C_CCB* p_ccb, BT_HDR* p_buf);
void l2c_amp_send_lcb(const tL2C_LCB* p_lcb);
uint16_t l2c_amp_ll_handle(const tL2C_LLCB* p_llcb);
// A channel block being released leaves its logical link.
void l2c_amp_ccb_released(tL2C_CCB* p_ccb);
void l2c_amp_release_lcb(const tL2C_LCB* p_lcb);
// No controller record and no logical links (a start of the stack).
void l2c_amp_init();
void l2cu_send_peer_move_req(tL2C_CCB* p_ccb, uint8_t dest_ctrl_id);
void l2cu_send_peer_move_rsp(tL2C_CCB* p_ccb, uint16_t result);
void l2cu_send_peer_move_cfm(tL2C_CCB* p_ccb, uint16_t result);
void l2cu_send_peer_move_cfm_rsp(tL2C_CCB* p_ccb, uint8_t id);
void l2cu_set_active_mode(tL2C_LCB* p_lcb);
void l2cu_check_channel_congestion(tL2C_CCB* p_ccb);
void l2cu_set_acl_hci_header(BT_HDR* p_buf, tL2C_CCB* p_ccb);
BT_HDR* l2cu_get_next_buffer_to_send(tL2C_LCB* p_lcb);
tL2C_CCB* l2cu_get_next_channel_in_rr(tL2C_LCB* p_lcb);

// --- signalling builders (l2c_utils.cc) and parser (l2c_sig.cc) -----------------
BT_HDR* l2cu_build_header(tL2C_LCB* p_lcb, uint16_t len, uint8_t cmd, uint8_t id);
// The command's data behind the headers l2cu_build_header wrote, for the
// builder to fill.
hvp::ByteWriter l2cu_cmd_writer(BT_HDR* p, uint16_t len);
// The link's next signalling identifier.
uint8_t l2cu_next_id(tL2C_LCB* p_lcb);
void l2cu_send_peer_connect_req(tL2C_CCB* p_ccb);
void l2cu_send_peer_connect_rsp(tL2C_CCB* p_ccb, uint16_t result, uint16_t status);
void l2cu_reject_connection(tL2C_LCB* p_lcb, uint16_t remote_cid, uint8_t rem_id, uint16_t result, uint8_t cmd);
void l2cu_send_peer_config_req(tL2C_CCB* p_ccb, const tL2CAP_CFG_INFO* p_cfg);
void l2cu_send_peer_config_rsp(tL2C_CCB* p_ccb, const tL2CAP_CFG_INFO* p_cfg);
void l2cu_send_peer_config_rej(tL2C_CCB* p_ccb, const uint8_t* p_data, uint16_t data_len, uint16_t rej_len);
void l2cu_send_peer_disc_req(tL2C_CCB* p_ccb);
void l2cu_send_peer_disc_rsp(tL2C_LCB* p_lcb, uint8_t remote_id, uint16_t local_cid, uint16_t remote_cid);
void l2cu_send_peer_echo_req(tL2C_LCB* p_lcb, const uint8_t* p_data, uint16_t data_len);
void l2cu_send_peer_echo_rsp(tL2C_LCB* p_lcb, uint8_t id, const uint8_t* p_data, uint16_t data_len);
void l2cu_send_peer_info_req(tL2C_LCB* p_lcb, uint16_t info_type);
void l2cu_send_peer_info_rsp(tL2C_LCB* p_lcb, uint8_t remote_id, uint16_t info_type);
void l2cu_send_peer_cmd_reject(tL2C_LCB* p_lcb, uint16_t reason, uint8_t rem_id, uint16_t p1, uint16_t p2);
void l2cu_disconnect_chnl(tL2C_CCB* p_ccb);
void process_l2cap_cmd(tL2C_LCB* p_lcb, const uint8_t* p, uint16_t pkt_len);
// A C-frame of pkt_len bytes above the signalling MTU, of which `avail` are at p.
void l2c_reject_oversized_cmd(tL2C_LCB* p_lcb, const uint8_t* p, uint16_t avail, uint16_t pkt_len);
void l2c_info_timeout(tL2C_LCB* p_lcb);
// Reads the options of a configuration command into p_cfg. Returns the
// length of the unknown non-hint options (0 none); sets *p_bad when an
// option overran the command or had a wrong length for its type.
uint16_t l2cu_parse_cfg_options(const uint8_t* p, uint16_t len, tL2CAP_CFG_INFO* p_cfg, bool* p_bad);

// --- channel state machine and configuration (l2c_csm.cc) ----------------------
void l2c_csm_execute(tL2C_CCB* p_ccb, uint16_t event, void* p_data);
const char* l2c_csm_state_name(uint8_t state);
const char* l2c_csm_event_name(uint16_t event);
void l2c_link_sec_comp(const BD_ADDR p_bda, void* p_ref_data, uint8_t status);
void l2c_enqueue_peer_data(tL2C_CCB* p_ccb, BT_HDR* p_buf);
void l2cu_process_our_cfg_req(tL2C_CCB* p_ccb, tL2CAP_CFG_INFO* p_cfg);
uint8_t l2cu_process_peer_cfg_req(tL2C_CCB* p_ccb, tL2CAP_CFG_INFO* p_cfg);
void l2cu_process_our_cfg_rsp(tL2C_CCB* p_ccb, tL2CAP_CFG_INFO* p_cfg);
void l2cu_process_peer_cfg_rsp(tL2C_CCB* p_ccb, tL2CAP_CFG_INFO* p_cfg);
void l2cu_adjust_out_mps(tL2C_CCB* p_ccb);
// The mode decisions are the enhanced modes' (l2c_fcr.h).

// --- links and scheduling (l2c_link.cc) -----------------------------------------
BOOLEAN l2c_link_hci_conn_req(const BD_ADDR bd_addr);
BOOLEAN l2c_link_hci_conn_comp(uint8_t status, uint16_t handle, const BD_ADDR p_bda);
void l2c_link_timeout(tL2C_LCB* p_lcb);
void l2c_link_processs_num_bufs(uint16_t num_lm_acl_bufs);
void l2c_link_check_send_pkts(tL2C_LCB* p_lcb, tL2C_CCB* p_ccb, BT_HDR* p_buf);
BOOLEAN l2c_link_send_to_lower(tL2C_LCB* p_lcb, BT_HDR* p_buf);
void l2c_link_adjust_allocation();
// The link's packets the controller has not acknowledged go back to the window.
void l2c_link_return_unacked(tL2C_LCB* p_lcb);
void l2c_link_adjust_chnl_allocation();
BT_HDR* l2cap_link_chk_pkt_start(BT_HDR* p_cur_buf);
BOOLEAN l2cap_link_chk_pkt_end();
void l2c_register_acl_hooks();

// --- data path (l2c_main.cc) -----------------------------------------------------
uint8_t l2c_data_write(uint16_t cid, BT_HDR* p_data, uint16_t flags);
void l2c_process_held_packets(BOOLEAN timed_out);
