// The AMP manager's control block, tables and the functions its files share.
#pragma once

#include <array>
#include <cstdint>

#include "amp/amp_api.h"
#include "amp/amp_trace.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/gki.h"

constexpr int AMP_MAX_RCB = 11;
constexpr int AMP_MAX_LLCB = 10;
constexpr int AMP_MAX_REMOTE_HOSTS = 4;
constexpr int AMP_MAX_RC_PER_RH = 2;
constexpr int AMP_MAX_LOCAL_CTRLS = 1;
constexpr int AMP_MAX_CRIT_MAP = 16;
constexpr int AMP_BR_EDR_AS_COUNT_ARRAY_SIZE = 7;
constexpr int AMP_AMP_AS_COUNT_ARRAY_SIZE = 10;
constexpr uint16_t AMP_FIRST_LCID = 0x40;
constexpr uint16_t AMP_MGR_CID = 3;
constexpr uint16_t A2MP_MTU = 670;
constexpr uint16_t AMP_INVALID_IND = 0xFFFF;
constexpr uint16_t A2MP_HDR_LEN = 4;
constexpr uint16_t A2MP_BUF_OFFSET = 15;  // room for the L2CAP and HCI headers
constexpr uint16_t AMP_FAILED_CONN = 254;  // slot 1: the channel cannot be set up
constexpr int A2MP_REQ_TOUT = 20;

// A2MP codes.
enum : uint8_t {
  A2MP_CMD_REJECT = 1,
  A2MP_DISCOVER_REQ = 2,
  A2MP_DISCOVER_RSP = 3,
  A2MP_CHANGE_NOTIFY = 4,
  A2MP_CHANGE_RSP = 5,
  A2MP_GET_INFO_REQ = 6,
  A2MP_GET_INFO_RSP = 7,
  A2MP_GET_ASSOC_REQ = 8,
  A2MP_GET_ASSOC_RSP = 9,
  A2MP_CREATE_PL_REQ = 10,
  A2MP_CREATE_PL_RSP = 11,
  A2MP_DISC_PL_REQ = 12,
  A2MP_DISC_PL_RSP = 13,
};

// Timer types.
enum : uint16_t {
  AMP_TT_RH_REQ = 86,
  AMP_TT_RC_REQ = 87,
  AMP_TT_PL_REQ = 88,
  AMP_TT_RH_AS = 89,
  AMP_TT_LC = 90,
  AMP_TT_RC_AS = 91,
  AMP_TT_PL_CR = 92,
  AMP_TT_PL_INACT = 93,
  AMP_TT_LL = 94,
  AMP_TT_LL_MOVE = 95,
  AMP_TT_LL_RELEASE = 96,
};

// Channel states and the substates of waiting.
enum : uint8_t {
  AMP_LLCB_NONE = 0,
  AMP_LOG_LINK_WAITING = 1,
  AMP_AMP_CONFIG = 2,
  LOG_LINK_OPERATIONAL = 3,
  LOG_LINK_DISCONNECTING = 4,
  BR_EDR = 5,
  AMP_BR_EDR_CONFIG = 6,
  LOG_LINK_MOVING = 7,
};
enum : uint8_t {
  AMP_WAIT_IDLE = 0,
  AMP_WAIT_REMOTE_HOST_PAGING = 1,
  AMP_WAIT_LOCAL_CONTROLLER_ON = 2,
  AMP_WAIT_REMOTE_CONTROLLER_INFO = 3,
  AMP_WAIT_REMOTE_CONTROLLER_ASSOC = 4,
  AMP_WAIT_SECURITY_VERIFICATION = 5,
  AMP_WAIT_PHYSICAL_LINK_CREATION = 6,
  AMP_WAIT_PHYSICAL_LINK_DISCONNECT = 7,
};
// Configuration substates.
enum : uint8_t {
  AMP_WAIT_CONFIG = 1,
  AMP_WAIT_SEND_CONFIG = 2,
  AMP_WAIT_CONFIG_REQ_RSP = 3,
  AMP_WAIT_CONFIG_RSP = 4,
  AMP_WAIT_CONFIG_REQ = 5,
};
// Disconnecting substates.
enum : uint8_t {
  AMP_DISC_UL_REQ = 1,
  AMP_DISC_DROPPED = 2,
  AMP_DISC_PEER_ACK = 3,
  AMP_DISC_PEER_NO_ACK = 4,
  AMP_DISC_UL_RSP = 5,
  AMP_DISC_CFM = 6,
};
// Moving substates the BR/EDR side looks at.
enum : uint8_t { AMP_MOVE_STATE_GET_INFO = 1, AMP_MOVE_STATE_GET_ASSOC = 2, AMP_MOVE_STATE_CREATE_PHY = 3 };

// Events.
enum : uint8_t {
  PEER_CREATE_CHAN_REQ = 10,
  PEER_CONN_REQ = 11,
  PEER_CONF_REQ = 12,
  PEER_CONF_RESP = 13,
  PEER_DISC_REQ = 14,
  PEER_DISC_CFM = 15,
  PEER_DISC_IND = 16,
  PEER_MOVE_REQ = 17,
  PEER_MOVE_RSP = 18,
  PEER_MOVE_CFM = 19,
  PEER_DATA_IND = 20,
  UL_CONN_REQ = 30,
  UL_CONF_REQ = 31,
  UL_CONF_RESP = 32,
  UL_DISC_REQ = 33,
  UL_DISC_RESP = 34,
  UL_MOVE_REQ = 35,
  UL_DATA_REQ = 37,
  UL_INIT_LL_ENTRY = 38,
  UL_GO_TO_WAIT = 39,
  UL_CREATE_FROM_NONE = 40,
  UL_CREATE_FROM_WAIT = 41,
  UL__BR_EDR_FROM_NONE = 42,
  UL__BR_EDR_FROM_WAIT = 43,
  UL_SECUR_RES = 44,
  UL__FROM_WAIT_ON_AMP_MGR_ABSENT = 45,
  UL__SEND_AMP_INFO_ASSOC_REQ = 46,
  UL__TRY_TO_MOVE_TO_AMP = 47,
  UL__PSM_DEREGISTER = 48,
  HCI_LOG_LINK_STAT = 50,
  HCI_LOG_LINK_COMPL = 51,
  HCI_DISC_LOG_LINK_STAT = 52,
  HCI_DISC_LOG_LINK_COMPL = 53,
  HCI_LOG_LINK_CANCEL_COMPL = 54,
  HCI_DISC_LOG_LINK_AFTER_MOVE_STAT = 55,
  HCI_DISC_LOG_LINK_AFTER_MOVE_COMPL = 56,
  HCI_FLOW_SPEC_MODIF_STAT = 57,
  HCI_FLOW_SPEC_MODIF_COMPLETE = 58,
  LOG_LINK_TIMEOUT = 60,
  DISCON_AFTER_RELEASE_TIMEOUT = 61,
};

// Handler results.
enum : uint8_t {
  AMP_SM_OK = 0,
  AMP_SM_UNKNOWN_STATE = 1,
  AMP_SM_REFUSED = 2,
  AMP_SM_TO_BR_EDR = 3,
  AMP_SM_IGN_SUBST = 4,
  AMP_SM_IGN_STATE = 5,
  AMP_SM_ERROR = 6,
  AMP_SM_DW_SENT = 7,
  AMP_SM_DW_CONGESTED = 8,
  AMP_SM_DW_FAILED = 9,
};

struct tAMP_UUID {
  uint16_t len;  // 2, 4 or 16
  std::array<uint8_t, 16> value;
};

struct tAMP_RCB {
  uint8_t in_use;
  uint16_t psm;  // as L2CAP assigned it; 0xFFFF matches any
  tAMP_CONN_CRITERIA criteria;
  tAMP_APPL_INFO cb;
};

struct tAMP_CRIT_MAP_ENTRY {
  uint8_t in_use;
  BD_ADDR bd_addr;
  tAMP_UUID uuid;
  uint32_t criteria;
};

// One remote AMP controller of a peer host. Slots are fixed for the
// controller's life (a removal never moves another controller), so that the
// indexes channels hold stay right.
struct tAMP_RC {
  uint8_t in_use;
  uint8_t state;  // 0 listed .. 4 ASSOC received, 5 unusable
  uint16_t i_rh;
  tGKI_TIMER_LIST_ENTRY info_timer;
  uint8_t info_id;
  tGKI_TIMER_LIST_ENTRY assoc_timer;
  uint8_t assoc_id;
  uint8_t ctrl_id;
  uint8_t ctrl_type;
  uint8_t ctrl_status;
  uint8_t info_valid;
  uint32_t total_bw;
  uint32_t max_guar_bw;
  uint32_t min_latency;
  uint16_t pal_caps;
  uint16_t max_assoc_len;
  uint16_t assoc_len;
  BT_HDR* p_assoc;
  // AMP auto-switch ring.
  uint8_t as_run;
  std::array<uint32_t, AMP_AMP_AS_COUNT_ARRAY_SIZE> as_cnt;
  uint16_t as_ind;
  uint32_t as_expiries;
  tGKI_TIMER_LIST_ENTRY as_timer;
  uint8_t as_pause;
  uint32_t as_pause_bytes;
};

// Remote host states.
enum : uint8_t { AMP_RH_NONE = 0, AMP_RH_DISC_SENT = 1, AMP_RH_DISC_DONE = 2, AMP_RH_DISC_REQ_FIRST = 3 };

struct tAMP_RH {
  uint8_t in_use;
  uint8_t state;
  uint8_t msg_id;  // last identifier used towards the host
  uint16_t mtu;
  uint16_t ext_feat;
  BD_ADDR bd_addr;
  uint8_t discovered;  // the host sent us a Discover Request
  tGKI_TIMER_LIST_ENTRY disc_timer;
  uint8_t disc_id;
  tGKI_TIMER_LIST_ENTRY chng_timer;
  uint8_t chng_id;
  uint8_t rcs_num;
  std::array<tAMP_RC, AMP_MAX_RC_PER_RH> rc;
  // BR/EDR auto-switch ring.
  uint8_t as_run;
  std::array<uint32_t, AMP_BR_EDR_AS_COUNT_ARRAY_SIZE> as_cnt;
  uint16_t as_ind;
  tGKI_TIMER_LIST_ENTRY as_timer;
  uint8_t as_switching;  // the BR/EDR throughput flag
};

// The physical link of the local controller to one controller of a peer
// (amp_pl.cc).
struct tAMP_PL {
  uint8_t in_use;
  uint8_t state;
  uint8_t substate;
  uint16_t i_rh;
  uint16_t i_rc;
  uint8_t handle;
  uint16_t num_llcbs;
  uint8_t create_id;
  uint8_t disc_id;
  // The dedicated key given to the controller for this link (stored order).
  uint8_t amp_key[32];
  uint8_t amp_key_len;
  uint8_t amp_key_type;  // the peer's BR/EDR link key type
  uint8_t amp_key_new;   // derived for this link, to be stored when it is up
  uint8_t initiator;
  uint8_t create_rsp_sent;
  uint8_t no_cancel_needed;  // the peer asked for the teardown (or is gone)
  uint8_t hci_disc_sent;
  uint16_t i_lc;
  uint8_t amp_idx;  // HCI index of the local controller
  BD_ADDR bd_addr;
  uint8_t rc_id;
  tGKI_TIMER_LIST_ENTRY create_timer;  // type 88, our Create Physical Link Request
  tGKI_TIMER_LIST_ENTRY disc_timer;    // type 88, our Disconnect Physical Link Request
  tGKI_TIMER_LIST_ENTRY link_timer;    // type 92 or 93
  uint8_t key_mark;                    // AMP_PL_KEY_*
  // Accepting: the peer's ASSOC to write; creating: the local ASSOC read.
  uint16_t assoc_len;
  uint16_t assoc_cnt;
  BT_HDR* p_assoc;
};
enum : uint8_t { AMP_PL_KEY_STORED = 0, AMP_PL_KEY_NEW_80211 = 1, AMP_PL_KEY_NEW_ECMA = 2, AMP_PL_KEY_NONE = 255 };
// Substates.
enum : uint8_t {
  AMP_PL_WAIT_CR_PHYS_L_STAT = 1,
  AMP_PL_WAIT_WRITE_REM_ASSOC_COMPL = 2,
  AMP_PL_WAIT_CHANN_SELECT_EVT = 3,
  AMP_PL_WAIT_READ_LOCAL_ASSOC = 4,
  AMP_PL_WAIT_CREATE_PHYS_L_COMPL = 5,
  AMP_PL_WAIT_ACCEPT_PHYS_L_STAT = 11,
  AMP_PL_ACC_WAIT_WRITE_REM_ASSOC_COMPL = 12,
  AMP_PL_WAIT_ACCEPT_PHYS_L_COMPL = 13,
  AMP_PL_DISCONN_FROM_OPERAT = 21,
  AMP_PL_DISCONN_FROM_CONN = 22,
  AMP_PL_DISCONN_TO_ACCEPT = 23,
};
// Events.
enum : uint8_t {
  AMP_PL_CREATE_REQ_FROM_ABOVE = 20,
  AMP_PL_DISCON_REQ_FROM_ABOVE = 21,
  AMP_PL_DISCON_TO_ACCEPT = 22,
  AMP_PL_DISCON_DEAD_RH = 23,
  AMP_PL_CREATE_FAIL_FROM_ABOVE = 24,
  AMP_PL_CREATE_REQ_FROM_PEER = 30,
  AMP_PL_HCI_CREATE_STAT = 40,
  AMP_PL_HCI_WRITE_REM_ASSOC_COMPL = 41,
  AMP_PL_HCI_CHANNEL_SELECT = 42,
  AMP_PL_HCI_READ_LOCAL_ASSOC_COMPL = 43,
  AMP_PL_HCI_PHYS_LINK_COMPL = 44,
  AMP_PL_HCI_ACCEPT_STAT = 45,
  AMP_PL_HCI_DISCON_STAT = 46,
  AMP_PL_HCI_DISCON_COMPL = 47,
  AMP_PL_TIMEOUT = 50,
  AMP_PL_LC_READY = 70,
};
constexpr int AMP_PL_CREATE_TOUT = 8;
constexpr int AMP_PL_DISC_TOUT = 2;
constexpr int AMP_PL_INACT_TOUT = 30;          // from the link's coming up
constexpr int AMP_PL_RELEASE_INACT_TOUT = 20;  // from its last channel's going
constexpr int AMP_LL_SECUR_TOUT = 60;
constexpr uint8_t AMP_PL_DISC_REASON = 0x1F;
// The data of events 20 and 30.
struct tAMP_PL_START {
  uint16_t i_lc;
  uint8_t rc_id;
  uint16_t i_rh;
};
// The HCI events' fields, parsed (events 41 to 47).
struct tAMP_PL_HCI_EVT {
  uint8_t status;
  uint8_t handle;
  uint8_t reason;
};
enum : uint8_t { AMP_LC_IN_USE = 2 };
enum : uint8_t { AMP_CTRL_TYPE_80211 = 1 };
enum : uint8_t { AMP_PL_IDLE = 0, AMP_PL_CREATING = 1, AMP_PL_ACCEPTING = 2, AMP_PL_OPERATING = 3, AMP_PL_DISCONNECTING = 4 };

// The local AMP controller information (Read Local AMP Info's fields).
struct tAMP_LC_INFO {
  uint32_t total_bw;
  uint32_t max_guar_bw;
  uint32_t min_latency;
  uint16_t pal_caps;
  uint16_t max_assoc_len;
  uint32_t max_pdu_size;
  uint32_t max_flush_to;
  uint32_t be_flush_to;
  uint8_t ctrl_type;
  uint8_t amp_status;
};

constexpr int AMP_LC_REQ_SLOTS = 4;
struct tAMP_LC_REQ {
  uint8_t id;  // 0: free
  uint16_t i_rh;
};

struct tAMP_LC {
  uint8_t in_use;
  uint8_t state;
  uint8_t lc_id;
  uint8_t amp_idx;
  uint8_t counted;
  uint8_t placeholder;
  uint8_t hci_info_valid;
  tAMP_LC_INFO info;
  uint8_t radio_on;
  tGKI_TIMER_LIST_ENTRY power_timer;
  // Peers waiting for a Get Info or Get AMP ASSOC Response, one slot per host.
  uint8_t info_pending;
  std::array<tAMP_LC_REQ, AMP_LC_REQ_SLOTS> info_req;
  tGKI_TIMER_LIST_ENTRY info_timer;
  uint8_t assoc_pending;
  std::array<tAMP_LC_REQ, AMP_LC_REQ_SLOTS> assoc_req;
  tGKI_TIMER_LIST_ENTRY assoc_timer;
  BT_HDR* p_assoc;  // the ASSOC being read for peers
  uint16_t assoc_len;
  uint16_t assoc_read_max;
  // A peer's Create Channel Request that waits for a physical link.
  uint16_t held_conn_cid;
  uint8_t held_conn_id;
  uint16_t held_move_cid;  // a channel move that waits for a physical link
  uint8_t cur_num_phs_lnks;
  tAMP_PL pl;
};

struct tAMP_LLCB {
  uint8_t in_use;
  uint8_t initiator;
  uint8_t state;
  uint8_t substate;
  uint16_t lcid;
  BD_ADDR bd_addr;
  tAMP_UUID uuid;
  tAMP_RCB* p_rcb;
  tAMP_PL* p_pl;
  uint8_t ctrl_id;
  tAMP_CONN_CRITERIA criteria;
  tL2CAP_CFG_INFO own_cfg;
  tL2CAP_CFG_INFO peer_cfg;
  // Disconnect bookkeeping.
  uint8_t disc_rsp_owed;
  uint8_t disc_cfm_owed;
  uint8_t disc_ind_owed;
  uint8_t ack_needed;
  uint8_t logical_link_disced;
  uint8_t sign_disc;
  uint16_t disc_result;
  tGKI_TIMER_LIST_ENTRY state_timer;
  tGKI_TIMER_LIST_ENTRY release_timer;
  uint16_t i_lc;
  uint16_t i_rh;
  uint16_t i_rc;
  tAMP_PL* p_pl_move;
  uint16_t psm;
  uint8_t cfg_mode;  // 1 first configuration, 2 reconfiguration
  // The AMP logical links: the one the channel runs on and a move's target.
  uint8_t ll_valid;
  uint8_t ll_status;
  uint16_t ll_handle;
  uint8_t move_ll_valid;
  uint8_t move_ll_status;
  uint16_t move_ll_handle;
  uint8_t move_ctrl_id;
  uint16_t move_rsp_result;
  uint8_t move_ll_create;  // 0 created, 1 failed, 2 being created, 3 not started
  tGKI_QUEUE held_rx_q;    // SDUs received before the AMP configuration ended
  uint8_t std_proc;        // the configuration runs the standard procedure
  uint8_t be_in;           // counted on the physical link's shared best-effort link
};

// The data of UL_GO_TO_WAIT and UL__BR_EDR_FROM_NONE.
struct tAMP_CONN_DESCR {
  uint8_t wait_reason;
  BD_ADDR bd_addr;
  uint16_t psm;
  tAMP_CONN_CRITERIA criteria;
  tAMP_UUID uuid;
  // UL_CREATE_FROM_NONE: the local controller and its physical link.
  uint16_t i_lc;
  uint16_t i_pl;
};

// The data of UL__SEND_AMP_INFO_ASSOC_REQ.
struct tAMP_TOPOLOGY {
  uint16_t i_lc;
  uint16_t i_rh;
  uint16_t i_rc;
};

// The data of PEER_CONN_REQ and PEER_CREATE_CHAN_REQ.
struct tAMP_PEER_CONN {
  BD_ADDR bd_addr;
  uint16_t psm;
  uint8_t id;
  uint8_t ctrl_id;
};

struct tAMP_CB {
  uint16_t a2mp_mtu;
  uint16_t ext_feat;
  uint8_t lcs_num;
  tAMP_LC lc;
  uint8_t rhs_num;
  std::array<tAMP_RH, AMP_MAX_REMOTE_HOSTS> rh;
  tL2CAP_AMP_HOOKS l2c_hooks;
  tL2CAP_APPL_INFO l2c_reg;
  std::array<tAMP_RCB, AMP_MAX_RCB> rcb;
  std::array<tAMP_LLCB, AMP_MAX_LLCB> llcb;
  uint8_t next_pl_handle;
  uint8_t next_ext_fs_id;
  uint32_t status_mask;
  tAMP_STATUS_CBACK p_status_cb;
  std::array<tAMP_CRIT_MAP_ENTRY, AMP_MAX_CRIT_MAP> crit_map;
  uint32_t as_thres_bredr;
  uint32_t as_thres_amp;
  uint8_t (*p_power_hook)(uint8_t amp_idx, BOOLEAN on);  // none registered here
};

extern tAMP_CB amp_cb;

// Traces: layer 35, written when the level is at least the kind's.
constexpr tBT_TRACE_TYPE kAmpErr = bt_trace_type(TRACE_LAYER_AMP, TRACE_ORG_STACK, TRACE_TYPE_ERROR);
constexpr tBT_TRACE_TYPE kAmpWarn = bt_trace_type(TRACE_LAYER_AMP, TRACE_ORG_STACK, TRACE_TYPE_WARNING);
constexpr tBT_TRACE_TYPE kAmpApi = bt_trace_type(TRACE_LAYER_AMP, TRACE_ORG_STACK, TRACE_TYPE_API);
constexpr tBT_TRACE_TYPE kAmpEvt = bt_trace_type(TRACE_LAYER_AMP, TRACE_ORG_STACK, TRACE_TYPE_EVENT);
constexpr tBT_TRACE_TYPE kAmpDbg = bt_trace_type(TRACE_LAYER_AMP, TRACE_ORG_STACK, TRACE_TYPE_DEBUG);
#define AMP_TRACE(min, type, ...)                                                           \
  do {                                                                                      \
    if (amp_trace_level.load(std::memory_order_relaxed) >= (min)) LogMsg(type, __VA_ARGS__); \
  } while (0)
#define AMP_TRACE_LIMITED(min, type, ...)                                                           \
  do {                                                                                              \
    if (amp_trace_level.load(std::memory_order_relaxed) >= (min)) LOGMSG_LIMITED(type, __VA_ARGS__); \
  } while (0)
#define AMP_ERROR(...) AMP_TRACE(1, kAmpErr, __VA_ARGS__)
#define AMP_WARNING(...) AMP_TRACE(2, kAmpWarn, __VA_ARGS__)
#define AMP_API(...) AMP_TRACE(3, kAmpApi, __VA_ARGS__)
#define AMP_EVENT(...) AMP_TRACE(4, kAmpEvt, __VA_ARGS__)
#define AMP_DEBUG(...) AMP_TRACE(5, kAmpDbg, __VA_ARGS__)
// Lines a peer can drive.
#define AMP_WARNING_LIMITED(...) AMP_TRACE_LIMITED(2, kAmpWarn, __VA_ARGS__)
#define AMP_EVENT_LIMITED(...) AMP_TRACE_LIMITED(4, kAmpEvt, __VA_ARGS__)

// --- state machine (amp_ll_sm.cc) --------------------------------------------
uint8_t amp_ll_sm_exec(tAMP_LLCB* p_llcb, uint8_t event, void* p_data);
const char* amp_ll_state_name(uint8_t state);

// --- set-up helpers, fallback, release (amp_conn.cc) ------------------------
uint16_t amp_start_l2cap_no_amp_connect(tAMP_RCB* p_rcb, uint16_t psm, const BD_ADDR bd_addr,
                                        const tL2CAP_ERTM_INFO* p_ertm, tAMP_CONN_CRITERIA criteria,
                                        const tAMP_UUID* p_uuid);
uint16_t amp_set_conn_descr_in_llcb(uint8_t wait_reason, uint16_t psm, tAMP_CONN_CRITERIA criteria,
                                    const BD_ADDR bd_addr, const tL2CAP_ERTM_INFO* p_ertm, const tAMP_UUID* p_uuid);
void amp_use_br_edr_for_one(tAMP_LLCB* p_llcb);
BOOLEAN amp_use_br_edr_for_all_on_rh(uint16_t i_rh);
BOOLEAN amp_use_br_edr_for_all_on_rh_rc(uint16_t i_rh, uint16_t i_rc);
BOOLEAN amp_amp_mgr_is_absent_on_rh(uint16_t i_rh);
tAMP_LLCB* amp_allocate_llcb(uint16_t cid, uint16_t psm);
void amp_deallocate_llcb(uint16_t cid);
uint8_t amp_go_to_full_disconn(tAMP_LLCB* p_llcb, BOOLEAN old_leg);
void amp_deallocate_llcb_on_full_disconn(uint16_t cid, BOOLEAN old_leg);

// --- L2CAP callbacks (amp_l2c.cc) --------------------------------------------
void amp_l2cap_if_init();
// The record L2CAP reports every AMP-managed PSM to.
void amp_l2cap_reg_fill();
void amp_sign_connect_ind(const BD_ADDR bd_addr, BOOLEAN connected);
uint8_t amp_chan_move_req(uint16_t cid);
void amp_chan_move_resp_conf(uint16_t lcid, uint16_t result, uint8_t is_rsp);

// --- A2MP messages (amp_a2mp.cc) ---------------------------------------------
void amp_sig_data_ind(const BD_ADDR bd_addr, BT_HDR* p_buf);
BOOLEAN amp_send_discov_request(tAMP_RH* p_rh);
BOOLEAN amp_prep_get_request(tAMP_RH* p_rh, tAMP_RC* p_rc, uint8_t code);
uint8_t amp_num_entries_in_ctrlr_list(uint8_t* p_list, uint16_t len);
void amp_has_change_notify_to_send();

// --- remote hosts and the best pair (amp_rh.cc) ------------------------------
uint16_t amp_add_rh(const BD_ADDR bd_addr);
BOOLEAN amp_remove_rh(const BD_ADDR bd_addr);
BOOLEAN amp_remove_rh_by_ind(uint16_t i_rh);
void amp_release_rc(tAMP_RH* p_rh, tAMP_RC* p_rc);
BOOLEAN amp_find_best_amp_ctrlr_pair(tAMP_RH* p_rh, uint8_t skip_id, tAMP_LC** pp_lc, tAMP_RC** pp_rc);
uint8_t amp_new_best_pair(tAMP_LC* p_lc, tAMP_RH* p_rh, tAMP_RC* p_rc);
BOOLEAN amp_find_pair_to_move_to(uint16_t cid, uint8_t* p_lc_id, uint8_t* p_rc_id);

// --- tables, lookups and counters (amp_utils.cc) -----------------------------
uint16_t amp_find_rhcb_free();
uint16_t amp_find_i_rh_by_bd_addr(const BD_ADDR bd_addr);
tAMP_RH* amp_find_p_rh_by_bd_addr(const BD_ADDR bd_addr);
uint16_t amp_get_rh_ind(const tAMP_RH* p_rh);
uint16_t amp_get_rc_ind(const tAMP_RH* p_rh, const tAMP_RC* p_rc);
uint16_t amp_find_rc_by_rh_rc_id(uint16_t i_rh, uint8_t ctrl_id);
uint16_t amp_match_get_info_msg_id(uint16_t i_rh, uint8_t id);
uint16_t amp_match_get_amp_assoc_msg_id(uint16_t i_rh, uint8_t id);
BOOLEAN amp_win_race(uint16_t i_rh);
uint16_t amp_find_lccb_by_lc_id(uint8_t lc_id);
BOOLEAN amp_no_local_ctrlrs();
tAMP_LLCB* amp_find_llcb_by_cid(uint16_t cid);
uint16_t amp_get_llcb_ind(const tAMP_LLCB* p_llcb);
uint16_t amp_find_llcb_by_bd_addr(uint16_t start, const BD_ADDR bd_addr);
uint16_t amp_find_llcb_by_bd_addr_uuid_starting(uint16_t start, const BD_ADDR bd_addr, const tAMP_UUID* p_uuid);
uint16_t amp_find_waiting_llcb_by_rh_starting(uint16_t i_rh, uint16_t start);
uint16_t amp_find_waiting_llcb_by_rh_rc_starting(uint16_t i_rh, uint16_t i_rc, uint16_t start);
void amp_deallocate_move_data(uint16_t cid);
tAMP_RCB* amp_allocate_rcb(uint16_t psm);
void amp_deallocate_rcb(tAMP_RCB* p_rcb);
tAMP_RCB* amp_find_rcb_by_psm(uint16_t psm);
tAMP_CRIT_MAP_ENTRY* amp_find_crit_map_entry_by_uuid(const BD_ADDR bd_addr, const tAMP_UUID* p_uuid);
tAMP_CRIT_MAP_ENTRY* amp_find_crit_map_entry_by_criteria(const BD_ADDR bd_addr, uint32_t criteria);
uint8_t amp_pass_data_to_l2cap(tAMP_LLCB* p_llcb, BT_HDR* p_buf);
BOOLEAN amp_incr_br_edr_auto_sw_cnt(tAMP_LLCB* p_llcb, uint32_t bytes);
BOOLEAN amp_incr_amp_ctrl_auto_sw_cnt(tAMP_LLCB* p_llcb, uint32_t bytes);
void amp_rh_auto_sw_tout(tAMP_RH* p_rh);
void amp_rc_auto_sw_tout(tAMP_RC* p_rc);
void amp_restart_au_timer(tAMP_RH* p_rh, tAMP_RC* p_rc);
BOOLEAN amp_power_ctrl_func(tAMP_LC* p_lc, BOOLEAN on);
void amp_refresh_power_timer(tAMP_LC* p_lc);
const char* amp_get_btu_ttype_name(uint16_t type);
bool amp_llcb_on_rh(const tAMP_LLCB& l, uint16_t i_rh);
// The UUID form of a service, 16-bit 0 for a null one.
tAMP_UUID amp_uuid_of(const tSDP_UUID* p_uuid);

// --- AMP keys (amp_sec.cc) ---------------------------------------------------
constexpr int AMP_KEY_LEN = 32;
// out = reverse(HMAC-SHA-256(reverse(key), key_id)); keys in stored order.
void amp_sec_hmac(const char* key_id, const uint8_t* key, uint8_t* out);
void amp_sec_calc_gamp(const BD_ADDR bd_addr, const uint8_t* key, uint8_t* out);
void amp_sec_get_new_gamp(const BD_ADDR bd_addr, const uint8_t* link_key, uint8_t* out);
// The dedicated key for a link to the peer into the link block; FALSE when
// the peer has no BR/EDR link key.
BOOLEAN amp_pl_get_amp_key(tAMP_PL* p_pl, const BD_ADDR bd_addr, uint8_t ctrl_type);
void amp_pl_save_amp_key(tAMP_PL* p_pl);
// TRUE when the local controller's physical link to that peer was told to go.
BOOLEAN amp_disconn_rcs_on_rh_starts(const BD_ADDR bd_addr);

// --- local AMP controller (amp_lc.cc) ---------------------------------------
enum : uint8_t { AMP_LC_TOUT_INFO = 1, AMP_LC_TOUT_ASSOC = 2, AMP_LC_TOUT_POWER = 3 };
constexpr uint16_t AMP_LC_READ_TOUT = 8;
BOOLEAN amp_save_static_ctrlr_info(tAMP_LC* p_lc, const uint8_t* p, uint16_t len);
void amp_process_rcvd_get_info_request(uint8_t id, uint8_t ctrl_id, uint16_t i_rh, uint16_t total);
void amp_process_rcvd_get_amp_assoc_request(uint8_t id, uint8_t ctrl_id, uint16_t i_rh, uint16_t total);
void amp_send_loc_amp_info_to_remotes(tAMP_LC* p_lc, uint8_t status);
void amp_send_loc_amp_assoc_to_remotes(tAMP_LC* p_lc, BOOLEAN failed);
void amp_lc_get_tout(tAMP_LC* p_lc, uint8_t kind);
// A2MP answers the local controller gives (amp_a2mp.cc).
BOOLEAN amp_send_get_info_response(uint8_t id, uint8_t ctrl_id, uint8_t status, const tAMP_LC_INFO* p_info,
                                   uint16_t i_rh);
BOOLEAN amp_send_get_assoc_response(uint8_t id, uint8_t ctrl_id, uint8_t status, const uint8_t* p_assoc,
                                    uint16_t len, uint16_t i_rh);
BOOLEAN amp_send_cmd_reject(uint8_t id, uint16_t i_rh);

// --- physical links (amp_pl.cc) ---------------------------------------------
tAMP_PL* amp_allocate_plcb(tAMP_LC* p_lc);
void amp_deallocate_plcb(tAMP_PL* p_pl, BOOLEAN count);
uint8_t amp_pl_sm_exec(tAMP_PL* p_pl, uint8_t event, void* p_data);
// Creation or acceptance failed: HCI and A2MP teardown as asked.
void amp_pl_sm_on_create_accept_fail(tAMP_PL* p_pl, BOOLEAN hci_disc, BOOLEAN a2mp_disc);
const char* amp_get_pl_substate_name(uint8_t state, uint8_t substate);
// The A2MP physical-link messages, whole (header first, len bytes).
void amp_rcvd_create_phys_link_request(const uint8_t* p_msg, uint16_t len, uint16_t i_rh);
void amp_rcvd_create_phys_link_response(const uint8_t* p_msg, uint16_t len, uint16_t i_rh);
void amp_rcvd_disconnect_phys_link_request(const uint8_t* p_msg, uint16_t len, uint16_t i_rh);
BOOLEAN amp_rcvd_disconnect_phys_link_response(const uint8_t* p_msg, uint16_t len, uint16_t i_rh);
BOOLEAN amp_start_phys_link_creation(uint16_t i_rh, uint16_t i_rc);
BOOLEAN amp_save_amp_assoc_to_accept(tAMP_PL* p_pl, uint16_t len, const uint8_t* p_assoc);
void amp_process_held_requests(tAMP_LC* p_lc, tAMP_PL* p_pl);
uint16_t amp_move_ll_from_pl(tAMP_PL* p_pl);
void amp_sec_comp(const uint8_t* bd_addr, void* p_ref_data, uint8_t result);
tAMP_PL* amp_find_phys_link_to_rc(tAMP_LC* p_lc, const tAMP_RC* p_rc);
tAMP_PL* amp_find_operational_phys_link_to_bd_addr(tAMP_LC* p_lc, const BD_ADDR bd_addr);
void amp_notif_llcbs_on_pl_disconn(uint16_t i_rh, uint16_t i_rc, uint16_t i_lc);
void amp_pl_status_notification(const tAMP_PL* p_pl);
// Timer types 92 and 93.
void amp_pl_timeout(tGKI_TIMER_LIST_ENTRY* p_tle);
// The inactivity timer (type 93): (re)started for secs, or stopped while it runs.
void amp_pl_start_inact_timer(tAMP_PL* p_pl, int secs);
void amp_pl_stop_inact_timer(tAMP_PL* p_pl);
// The last channel left the link: its end after the release time, or at
// once when the peer's controller is gone.
void amp_pl_last_channel_gone(tAMP_PL* p_pl);
// A fragment of a Read Local AMP ASSOC made for a physical link.
BOOLEAN amp_pl_local_assoc_frag(uint8_t handle, uint8_t status, uint16_t remaining, const uint8_t* p_frag,
                                uint16_t frag_len);
// The link key behind an AMP link must come from simple pairing, on an
// encrypted ACL link.
BOOLEAN amp_pl_peer_secure(const BD_ADDR bd_addr);
// The channels set going on an operating physical link; the logical-link
// side owns this (the least form is in amp_pl.cc until it lands).
uint8_t amp_start_l2cap_conn_for_pl(tAMP_PL* p_pl);
// The A2MP physical-link builders (amp_a2mp.cc); the request builders take
// their identifiers from and into the link.
BOOLEAN amp_send_create_phys_link_request(tAMP_PL* p_pl, uint16_t len, const uint8_t* p_assoc);
BOOLEAN amp_send_create_phys_link_response(uint8_t id, uint8_t loc_id, uint8_t rem_id, uint8_t status, uint16_t i_rh);
BOOLEAN amp_send_disconnect_phys_link_request(tAMP_PL* p_pl);
BOOLEAN amp_send_disconnect_phys_link_response(uint8_t id, uint8_t loc_id, uint8_t rem_id, uint8_t status,
                                               uint16_t i_rh);
// The physical-link machine's part in the local controller's coming and
// going (filled by the physical-link side; a null entry: none).
struct tAMP_PL_LC_HOOKS {
  // The controller was added: an accepting link waiting for it goes on.
  void (*lc_added)(tAMP_LC* p_lc);
  // The controller went while its link was up: the link is told to go (a
  // Disconnect Physical Link Request unless the peer asked) and its AMP
  // channels to move to BR/EDR; TRUE when some are moving.
  BOOLEAN (*lc_removed)(tAMP_LC* p_lc);
};
extern tAMP_PL_LC_HOOKS amp_pl_lc_hooks;
// The device manager's entries into the local controller (amp_init).
void amp_lc_register_with_btm();
BOOLEAN AMP_Remove_LC(uint16_t i_lc);
void AMP_DeviceResetComplete(uint16_t i_lc);
// --- AMP logical links (amp_ll_sm.cc, amp_ll_hci.cc) -------------------------
// Configuration substates on AMP and the moving substates.
enum : uint8_t {
  AMP_WAIT_CONFIG_IND_FIN_RSP = 6,
  AMP_WAIT_CONFIG_FINAL_RESP = 7,
  AMP_WAIT_CONFIG_CONTROL_IND = 8,
};
enum : uint8_t { SENT_MOVE_REQ = 4, RCVD_MOVE_IND = 5, SENT_FINAL_MOVE_RSP = 6, RCVD_FINAL_MOVE_RSP = 7 };
// Logical-link operations: 1..4 on the current link, 5..8 on a move's target.
enum : uint8_t {
  AMP_LL_OP_CREATE = 1,
  AMP_LL_OP_ACCEPT = 2,
  AMP_LL_OP_DISC = 3,
  AMP_LL_OP_FS_MODIFY = 4,
  AMP_LL_OP_MOVE_CREATE = 5,
  AMP_LL_OP_MOVE_ACCEPT = 6,
  AMP_LL_OP_MOVE_DISC = 7,
  AMP_LL_OP_MOVE_FS_MODIFY = 8,
};
// 0 nothing done (error), 1 nothing to do on the controller, 2 command queued,
// 3 wait for the shared best-effort link.
uint8_t amp_sm_start_log_link_oper(tAMP_LLCB* p_llcb, uint8_t oper);
uint8_t amp_sm_start_log_link_oper_immediately(tAMP_LLCB* p_llcb, uint8_t oper);
void amp_combine_config_req_conf(tL2CAP_CFG_INFO* p_rec, const tL2CAP_CFG_INFO* p_rsp);
void amp_sm_proc_final_cfg(tAMP_LLCB* p_llcb);
// A peer's final response that rejects our guaranteed flow with the flow it
// would take: ours (the transmit flow) becomes that one.
void amp_adjust_config_confirm(tAMP_LLCB* p_llcb, const tL2CAP_CFG_INFO* p_rsp);
BOOLEAN amp_sm_try_move_to_amp(tAMP_LLCB* p_llcb);
// The data of HCI_LOG_LINK_COMPL, HCI_DISC_LOG_LINK_COMPL and HCI_LOG_LINK_CANCEL_COMPL.
struct tAMP_LL_COMPL {
  uint8_t status;
  uint16_t handle;  // logical link
  uint8_t pl_handle;
  uint8_t fs_id;    // transmit flow-parameter id
  uint8_t reason;
};
// The best-effort logical link all best-effort channels of the physical link share.
struct tAMP_PL_BE {
  uint16_t count;  // best-effort channels on it
  uint8_t valid;
  uint8_t status;
  uint16_t handle;
  uint16_t held_move_cid;  // a peer's move to AMP that waits for the physical link
};
extern tAMP_PL_BE amp_pl_be;
// The physical link is operating: a held move request of a peer goes on.
void amp_ll_resume_held_move();
// The link a channel moves to is going with its host: the move is given up
// and the channel stays where it runs.
void amp_ll_give_up_move(tAMP_LLCB* p_llcb);
// A channel being configured on AMP that its criteria no longer allow goes
// down the normal disconnection path; the profile hears slot 5 with 0.
void amp_ll_drop_channel(tAMP_LLCB* p_llcb);
// A waiting channel passed its security check: its physical link is
// created (or awaited, or used when up).
uint8_t amp_pl_create_for_waiting(tAMP_LLCB* p_llcb);
// A channel of ours made on an operating physical link (the local CID, 0 on failure).
uint16_t amp_start_l2cap_connect(tAMP_PL* p_pl, tAMP_LC* p_lc, uint16_t psm, const BD_ADDR bd_addr,
                                 const tL2CAP_ERTM_INFO* p_ertm, tAMP_CONN_CRITERIA criteria, const tAMP_UUID* p_uuid);
// The physical link's remote controller id, 0 when it has none.
uint8_t amp_pl_rem_ctrl_id(const tAMP_PL* p_pl);
