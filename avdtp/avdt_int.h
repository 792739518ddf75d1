// AVDTP internals: the control block, the channel (CCB) and stream (SCB)
// state machines, the adaptation layer's tables and the message layer.
#pragma once

#include <cstdint>

#include "avdtp/avdt_api.h"
#include "devmgr/btm_api.h"
#include "l2cap/l2c_api.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/bt_trace.h"

// --- traces ------------------------------------------------------------------
constexpr tBT_TRACE_TYPE kAvdtErr = bt_trace_type(TRACE_LAYER_AVP, TRACE_ORG_STACK, TRACE_TYPE_ERROR);
constexpr tBT_TRACE_TYPE kAvdtWarn = bt_trace_type(TRACE_LAYER_AVP, TRACE_ORG_STACK, TRACE_TYPE_WARNING);
constexpr tBT_TRACE_TYPE kAvdtApi = bt_trace_type(TRACE_LAYER_AVP, TRACE_ORG_STACK, TRACE_TYPE_API);
constexpr tBT_TRACE_TYPE kAvdtEvt = bt_trace_type(TRACE_LAYER_AVP, TRACE_ORG_STACK, TRACE_TYPE_EVENT);
constexpr tBT_TRACE_TYPE kAvdtDbg = bt_trace_type(TRACE_LAYER_AVP, TRACE_ORG_STACK, TRACE_TYPE_DEBUG);
// Output needs a level strictly above the kind: a level equal to TRACE_TYPE_WARNING prints no
// warnings. The arguments sit inside the if, so they are not evaluated when the trace is off and
// must not carry side effects the code relies on. The do/while(0) makes the macro a single
// statement that can stand in an unbraced if/else.
#define AVDT_TRACE(kind, type, ...)                                                                   \
  do {                                                                                                \
    if (avdt_trace_level.load(std::memory_order_relaxed) > (kind)) LOGMSG_LIMITED(type, __VA_ARGS__); \
  } while (0)
#define AVDT_TRACE_ERROR(...) AVDT_TRACE(TRACE_TYPE_ERROR, kAvdtErr, __VA_ARGS__)
#define AVDT_TRACE_WARNING(...) AVDT_TRACE(TRACE_TYPE_WARNING, kAvdtWarn, __VA_ARGS__)
#define AVDT_TRACE_API(...) AVDT_TRACE(TRACE_TYPE_API, kAvdtApi, __VA_ARGS__)
#define AVDT_TRACE_EVENT(...) AVDT_TRACE(TRACE_TYPE_EVENT, kAvdtEvt, __VA_ARGS__)
#define AVDT_TRACE_DEBUG(...) AVDT_TRACE(TRACE_TYPE_DEBUG, kAvdtDbg, __VA_ARGS__)

// --- message layer -------------------------------------------------------------
enum : uint8_t { AVDT_MSG_TYPE_CMD = 0, AVDT_MSG_TYPE_GRJ = 1, AVDT_MSG_TYPE_RSP = 2, AVDT_MSG_TYPE_REJ = 3 };
// A message that fits one packet travels as SINGLE. A longer one is split, so three packets go out
// as START, CONT, END. The numbers are those of the AVDTP signalling header and cannot be
// renumbered.
enum : uint8_t { AVDT_PKT_TYPE_SINGLE = 0, AVDT_PKT_TYPE_START = 1, AVDT_PKT_TYPE_CONT = 2, AVDT_PKT_TYPE_END = 3 };
// Both machines number their events below 0x80 (28 channel events, 48 stream events), which leaves
// bit 7 free as the marker. For example, AVDT_CCB_MSG_DISCOVER_CMD_EVT is 10 and becomes 0x8A when
// marked. Growing either list past 128 events would collide with it.
constexpr uint8_t AVDT_CCB_MKR = 0x80;  // a channel event in the event tables
// Parameters start this far into a message buffer (AVDTP and L2CAP headers).
constexpr uint16_t AVDT_MSG_OFFSET = 21;
constexpr uint8_t AVDT_CMD_POOL_ID = GKI_POOL_ID_2;
constexpr uint8_t AVDT_DATA_POOL_ID = GKI_POOL_ID_3;
constexpr uint16_t AVDT_MIN_MTU = L2CAP_MIN_MTU;  // 48

// --- channel state machine -----------------------------------------------------
enum : uint8_t { AVDT_CCB_IDLE_ST, AVDT_CCB_OPENING_ST, AVDT_CCB_OPEN_ST, AVDT_CCB_CLOSING_ST, AVDT_CCB_NUM_ST };
// Values follow from position, so inserting an event renumbers all those after it, and
// AVDT_CCB_NUM_EVT must stay last to remain the count. Within the API request, API response,
// received command and received response groups, the signals keep the order discover, getcap,
// start, suspend.
enum : uint8_t {
  AVDT_CCB_API_DISCOVER_REQ_EVT,
  AVDT_CCB_API_GETCAP_REQ_EVT,
  AVDT_CCB_API_START_REQ_EVT,
  AVDT_CCB_API_SUSPEND_REQ_EVT,
  AVDT_CCB_API_DISCOVER_RSP_EVT,
  AVDT_CCB_API_GETCAP_RSP_EVT,
  AVDT_CCB_API_START_RSP_EVT,
  AVDT_CCB_API_SUSPEND_RSP_EVT,
  AVDT_CCB_API_CONNECT_REQ_EVT,
  AVDT_CCB_API_DISCONNECT_REQ_EVT,
  AVDT_CCB_MSG_DISCOVER_CMD_EVT,
  AVDT_CCB_MSG_GETCAP_CMD_EVT,
  AVDT_CCB_MSG_START_CMD_EVT,
  AVDT_CCB_MSG_SUSPEND_CMD_EVT,
  AVDT_CCB_MSG_DISCOVER_RSP_EVT,
  AVDT_CCB_MSG_GETCAP_RSP_EVT,
  AVDT_CCB_MSG_START_RSP_EVT,
  AVDT_CCB_MSG_SUSPEND_RSP_EVT,
  AVDT_CCB_RCVRSP_EVT,
  AVDT_CCB_SENDMSG_EVT,
  AVDT_CCB_RET_TOUT_EVT,
  AVDT_CCB_RSP_TOUT_EVT,
  AVDT_CCB_IDLE_TOUT_EVT,
  AVDT_CCB_UL_OPEN_EVT,
  AVDT_CCB_UL_CLOSE_EVT,
  AVDT_CCB_LL_OPEN_EVT,
  AVDT_CCB_LL_CLOSE_EVT,
  AVDT_CCB_LL_CONG_EVT,
  AVDT_CCB_NUM_EVT,
};

// --- stream state machine -------------------------------------------------------
enum : uint8_t {
  // Idle is 0, so a zero-filled stream block starts out in the idle state. The channel states
  // above follow the same rule.
  AVDT_SCB_IDLE_ST,
  AVDT_SCB_CONF_ST,
  AVDT_SCB_OPENING_ST,
  AVDT_SCB_OPEN_ST,
  AVDT_SCB_STREAM_ST,
  AVDT_SCB_CLOSING_ST,
  AVDT_SCB_NUM_ST,
};
// Numbered by position like the channel events, with AVDT_SCB_NUM_EVT as the count. The API events
// come first, then peer messages as commands, responses and rejects, then the transport channel
// events, and last the closing of the channel itself.
enum : uint8_t {
  AVDT_SCB_API_REMOVE_EVT,
  AVDT_SCB_API_WRITE_REQ_EVT,
  AVDT_SCB_API_GETCONFIG_REQ_EVT,
  AVDT_SCB_API_DELAY_RPT_REQ,
  AVDT_SCB_API_SETCONFIG_REQ_EVT,
  AVDT_SCB_API_OPEN_REQ_EVT,
  AVDT_SCB_API_CLOSE_REQ_EVT,
  AVDT_SCB_API_RECONFIG_REQ_EVT,
  AVDT_SCB_API_SECURITY_REQ_EVT,
  AVDT_SCB_API_ABORT_REQ_EVT,
  AVDT_SCB_API_GETCONFIG_RSP_EVT,
  AVDT_SCB_API_SETCONFIG_RSP_EVT,
  AVDT_SCB_API_SETCONFIG_REJ_EVT,
  AVDT_SCB_API_OPEN_RSP_EVT,
  AVDT_SCB_API_CLOSE_RSP_EVT,
  AVDT_SCB_API_RECONFIG_RSP_EVT,
  AVDT_SCB_API_SECURITY_RSP_EVT,
  AVDT_SCB_API_ABORT_RSP_EVT,
  AVDT_SCB_MSG_SETCONFIG_CMD_EVT,
  AVDT_SCB_MSG_GETCONFIG_CMD_EVT,
  AVDT_SCB_MSG_OPEN_CMD_EVT,
  AVDT_SCB_MSG_START_CMD_EVT,
  AVDT_SCB_MSG_SUSPEND_CMD_EVT,
  AVDT_SCB_MSG_CLOSE_CMD_EVT,
  AVDT_SCB_MSG_ABORT_CMD_EVT,
  AVDT_SCB_MSG_RECONFIG_CMD_EVT,
  AVDT_SCB_MSG_SECURITY_CMD_EVT,
  AVDT_SCB_MSG_DELAY_RPT_CMD_EVT,
  AVDT_SCB_MSG_DELAY_RPT_RSP_EVT,
  AVDT_SCB_MSG_SETCONFIG_RSP_EVT,
  AVDT_SCB_MSG_GETCONFIG_RSP_EVT,
  AVDT_SCB_MSG_OPEN_RSP_EVT,
  AVDT_SCB_MSG_START_RSP_EVT,
  AVDT_SCB_MSG_SUSPEND_RSP_EVT,
  AVDT_SCB_MSG_CLOSE_RSP_EVT,
  AVDT_SCB_MSG_ABORT_RSP_EVT,
  AVDT_SCB_MSG_RECONFIG_RSP_EVT,
  AVDT_SCB_MSG_SECURITY_RSP_EVT,
  // Just four signals have a reject event of their own here: SETCONFIG, OPEN, START and SUSPEND.
  AVDT_SCB_MSG_SETCONFIG_REJ_EVT,
  AVDT_SCB_MSG_OPEN_REJ_EVT,
  AVDT_SCB_MSG_START_REJ_EVT,
  AVDT_SCB_MSG_SUSPEND_REJ_EVT,
  AVDT_SCB_TC_TOUT_EVT,
  AVDT_SCB_TC_OPEN_EVT,
  AVDT_SCB_TC_CLOSE_EVT,
  AVDT_SCB_TC_CONG_EVT,
  AVDT_SCB_TC_DATA_EVT,
  AVDT_SCB_CC_CLOSE_EVT,
  AVDT_SCB_NUM_EVT,
};
// Opening and closing share one set of distinct values, so a single byte can hold either kind,
// with 0 for neither.
enum : uint8_t { AVDT_CLOSE_NONE = 0, AVDT_CLOSE_INT = 1, AVDT_OPEN_ACP = 2, AVDT_OPEN_INT = 3 };
constexpr int32_t AVDT_SCB_TC_TOUT = 10;

// --- adaptation layer -----------------------------------------------------------
enum : uint8_t { AVDT_CHAN_SIG = 0, AVDT_CHAN_MEDIA = 1, AVDT_CHAN_REPORT = 2 };
constexpr uint8_t AVDT_NUM_RT_TBL = 7;  // TCIDs per peer
// Ten entries counted from 0x40: channel id 0x43 is entry 3, and 0x4A would be entry 10, one past
// the end.
constexpr uint8_t AVDT_NUM_LCID = 10;   // L2CAP channel ids 0x40..0x49
// Unused is 0, so zero-filled table entries count as free.
enum : uint8_t {
  AVDT_AD_ST_UNUSED = 0,
  AVDT_AD_ST_IDLE = 1,
  AVDT_AD_ST_ACP = 2,
  AVDT_AD_ST_INT = 3,
  AVDT_AD_ST_CONN = 4,
  AVDT_AD_ST_CFG = 5,
  AVDT_AD_ST_OPEN = 6,
  AVDT_AD_ST_SEC_INT = 7,
  AVDT_AD_ST_SEC_ACP = 8,
};
// These are bits, combined in cfg_flags. L2CAP configures each direction separately, so a channel
// is ready only when both DONE bits are set, in whichever order they arrive. A channel we
// initiated then reads 0x01 | 0x02 | 0x04 = 0x07, and an accepted one 0x0B.
enum : uint8_t { AVDT_L2C_CFG_IND_DONE = 0x01, AVDT_L2C_CFG_CFM_DONE = 0x02, AVDT_L2C_CFG_CONN_INT = 0x04,
                 AVDT_L2C_CFG_CONN_ACP = 0x08 };
// Not interchangeable with the similar names above: AVDT_INT is 0, while AVDT_AD_ST_INT and
// AVDT_OPEN_INT are both 3.
enum : uint8_t { AVDT_INT = 0, AVDT_ACP = 1 };

// One L2CAP channel of one peer. ccb_idx and tcid together name the matching route,
// rt_tbl[ccb_idx][tcid], so both must stay within that table's bounds.
struct tAVDT_TC_TBL {
  // The two MTUs are independent: peer_mtu limits what we may send on the channel, my_mtu what the
  // peer may send to us.
  uint16_t peer_mtu;
  uint16_t my_mtu;
  uint16_t my_flush_to;
  uint16_t lcid;
  uint8_t tcid;
  uint8_t ccb_idx;
  uint8_t state;
  uint8_t cfg_flags;
  uint8_t id;
};
struct tAVDT_RT_TBL {
  uint16_t lcid;
  uint8_t scb_hdl;
};
struct tAVDT_AD {
  // The first index is the peer's position in avdt_cb.ccb, the second its TCID, 0 to 6. TCIDs are
  // therefore unique only within one peer.
  tAVDT_RT_TBL rt_tbl[AVDT_NUM_LINKS][AVDT_NUM_RT_TBL];
  tAVDT_TC_TBL tc_tbl[AVDT_NUM_TC_TBL];
  // Leads from an L2CAP channel id to its tc_tbl entry by index, so incoming traffic finds its
  // entry without a search. From there ccb_idx and tcid give the route and its stream handle.
  uint8_t lcid_tbl[AVDT_NUM_LCID];
};
// Data of TC_OPEN_EVT.
struct tAVDT_OPEN_DATA {
  uint8_t type;
  // Upper limit for a packet sent on the new channel, so media has to be cut to fit it.
  uint16_t peer_mtu;
  uint16_t lcid;
};
// Data of TC_CLOSE_EVT.
struct tAVDT_SCB_TC_CLOSE {
  // The AVDT_AD_ST_ value from before the close, carried by value because the table entry may
  // already have moved on. It tells the loss of an open channel from a failure while still
  // connecting or configuring.
  uint8_t old_tc_state;
  uint8_t tcid;
  uint8_t type;
};

// --- control blocks --------------------------------------------------------------
struct tAVDT_CCB {
  BD_ADDR peer_addr;
  // A single timer entry serves the retransmit, response and idle timeouts, so only one of these
  // waits can be running at a time.
  tGKI_TIMER_LIST_ENTRY timer_entry;
  // Commands and responses queue separately, so our answer to the peer need not wait behind a
  // command of ours that is still unanswered.
  tGKI_QUEUE cmd_q;
  tGKI_QUEUE rsp_q;
  tAVDT_CTRL_CBACK proc_cback;
  tAVDT_CTRL_CBACK p_conn_cback;
  // Untyped because the procedures return different things: discover fills a tAVDT_SEP_INFO array,
  // getcap a tAVDT_SEP_CONFIG. The memory belongs to the requester and has to stay valid until the
  // procedure's callback has run.
  void* p_proc_data;
  // The command, the message being sent and the message being received have separate pointers,
  // because sending and receiving can each be part way through a fragmented message at the same
  // moment.
  BT_HDR* p_curr_cmd;
  BT_HDR* p_curr_msg;
  BT_HDR* p_rx_msg;
  bool allocated;
  uint8_t state;
  bool ll_opened;
  // There is one proc_cback, one p_proc_data and one proc_param, so a second discover or getcap
  // must not start while this is set; it would overwrite the first one's result pointers.
  bool proc_busy;
  uint8_t proc_param;
  bool cong;
  // The AVDTP transaction label has four bits on the wire, so usable values are 0 to 15 and 15 is
  // followed by 0.
  uint8_t label;
  bool reconn;
  uint8_t ret_count;
};

// Data of API_WRITE_REQ_EVT.
struct tAVDT_SCB_APIWRITE {
  BT_HDR* p_buf;
  uint32_t time_stamp;
  tGKI_QUEUE frag_q;
  uint8_t* p_data;
  uint32_t data_len;
  uint8_t m_pt;
};

struct tAVDT_SCB {
  tAVDT_CS cs;
  // The configuration in force is kept apart from the requested one, so a refused request leaves
  // curr_cfg intact.
  tAVDT_SEP_CONFIG curr_cfg;
  tAVDT_SEP_CONFIG req_cfg;
  tGKI_TIMER_LIST_ENTRY timer_entry;
  BT_HDR* p_pkt;
  tAVDT_CCB* p_ccb;
  // RTP sequence numbers are 16 bits wide, so wrapping from 65535 to 0 is normal.
  uint16_t media_seq;
  bool allocated;
  bool in_use;
  uint8_t role;
  bool remove;
  uint8_t state;
  uint8_t peer_seid;
  uint8_t curr_evt;
  bool cong;
  uint8_t close_code;
  tGKI_QUEUE frag_q;
  uint32_t frag_off;
  uint32_t frag_org_len;
  // Moves together with next_frag_len: after 1000 of 5000 bytes are queued, the pointer has
  // advanced by 1000 and the length reads 4000. Changing one without the other would send wrong
  // bytes or run past the data.
  uint8_t* p_next_frag;
  uint32_t next_frag_len;  // bytes left to fragment
  uint8_t* p_media_buf;
  uint32_t media_buf_len;
};

// Data of stream events: a message, a write request, a TC open/close, a
// received buffer, or a congestion flag.
union tAVDT_SCB_EVT {
  // Nothing in the union records which member is valid; the event number passed alongside decides.
  // A handler shared by several events must read only the member that each of them fills.
  tAVDT_SIG_MSG msg;
  tAVDT_SCB_APIWRITE apiwrite;
  tAVDT_OPEN_DATA open;
  tAVDT_SCB_TC_CLOSE close;
  bool llcong;
  BT_HDR* p_pkt;
};

// Data of channel events.
struct tAVDT_CCB_API_DISCOVER {
  tAVDT_CTRL_CBACK p_cback;
  tAVDT_SEP_INFO* p_sep_info;
  // Capacity of p_sep_info in entries. A peer may report more endpoints than this, and the extra
  // ones must not be written.
  uint8_t num_seps;
};
struct tAVDT_CCB_API_GETCAP {
  tAVDT_EVT_HDR single;
  tAVDT_CTRL_CBACK p_cback;
  tAVDT_SEP_CONFIG* p_cfg;
};
struct tAVDT_CCB_API_CONNECT {
  tAVDT_CTRL_CBACK p_cback;
  uint8_t sec_mask;
};
union tAVDT_CCB_EVT {
  // As with the stream events, the event number alone tells which member is set.
  tAVDT_CCB_API_DISCOVER discover;
  tAVDT_CCB_API_GETCAP getcap;
  tAVDT_CCB_API_CONNECT connect;
  tAVDT_CCB_API_CONNECT disconnect;  // p_cback only
  tAVDT_SIG_MSG msg;
  tAVDT_MULTI start;
  uint8_t err_code;
  bool llcong;
  uint8_t opener;  // LL_OPEN_EVT: 1 when the peer opened the channel
};

using tAVDT_CCB_ACTION = void (*)(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT* p_data);
using tAVDT_SCB_ACTION = void (*)(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data);
// The action tables are reached through bare pointers without a length, so these counts are their
// bounds: indexes 0 to 35 here and 0 to 58 for streams. Adding an action means raising the count
// too.
constexpr uint8_t AVDT_CCB_NUM_ACTIONS = 36;
constexpr uint8_t AVDT_SCB_NUM_ACTIONS = 59;

// The layer's whole state in one instance. Channels and streams live in fixed arrays and are
// converted to and from indexes or handles, so a tAVDT_CCB or tAVDT_SCB pointer passed to those
// conversions must point into these arrays, not at a copy.
struct tAVDT_CB {
  tAVDT_REG rcb;
  tAVDT_CCB ccb[AVDT_NUM_LINKS];
  tAVDT_SCB scb[AVDT_NUM_SEPS];
  tAVDT_AD ad;
  // Both table pointers have to be set before the first event is dispatched, since actions are
  // called through them.
  const tAVDT_CCB_ACTION* p_ccb_act;
  const tAVDT_SCB_ACTION* p_scb_act;
  // Layer-wide connection callback, separate from the p_conn_cback that each channel block holds
  // for itself.
  tAVDT_CTRL_CBACK p_conn_cback;
};
extern tAVDT_CB avdt_cb;
extern const tL2CAP_APPL_INFO avdt_l2c_appl;

// --- message layer ------------------------------------------------------------------
// p_hdl: the local handles the command concerns (one, or START/SUSPEND's list).
void avdt_msg_send_cmd(tAVDT_CCB* p_ccb, const uint8_t* p_hdl, uint8_t num_hdl, uint8_t sig_id, tAVDT_SIG_MSG* p_params);
// Responses a peer may have waiting at once; more are dropped.
constexpr uint16_t AVDT_MAX_RSP_Q = 8;
void avdt_msg_send_rsp(tAVDT_CCB* p_ccb, uint8_t sig_id, tAVDT_SIG_MSG* p_params);
void avdt_msg_send_rej(tAVDT_CCB* p_ccb, uint8_t sig_id, tAVDT_SIG_MSG* p_params);
// A general reject answers a signal id that is not recognised, whereas a plain reject refuses a
// known command and gives an error code.
void avdt_msg_send_grej(tAVDT_CCB* p_ccb, uint8_t sig_id, tAVDT_SIG_MSG* p_params);
BOOLEAN avdt_msg_send(tAVDT_CCB* p_ccb, BT_HDR* p_msg);
// Fragments arrive in separate calls, so the partly built message is kept in the channel's
// p_rx_msg in between.
BT_HDR* avdt_msg_asmbl(tAVDT_CCB* p_ccb, BT_HDR* p_buf);
void avdt_msg_ind(tAVDT_CCB* p_ccb, BT_HDR* p_buf);
// The configuration parser, for the fuzz target and tests.
uint8_t avdt_msg_prs_cfg(tAVDT_SEP_CONFIG* p_cfg, const uint8_t* p, uint16_t len, uint8_t* p_elem, uint8_t sig_id);
// cap is the room at p in bytes, and the return value is a length.
uint16_t avdt_msg_bld_cfg(uint8_t* p, uint16_t cap, const tAVDT_SEP_CONFIG* p_cfg);
// Indexed by signal id, so an id received from the peer must be checked against AVDT_SIG_MAX
// first. Entries that are channel events carry AVDT_CCB_MKR, which has to be removed before use as
// an event number.
extern const uint8_t avdt_msg_rej_2_evt[AVDT_SIG_MAX];
// The local handles stored in front of a command's parameters.
uint8_t avdt_msg_cmd_handles(const BT_HDR* p_cmd, uint8_t* p_hdl, uint8_t max);

// --- channel state machine --------------------------------------------------------------
void avdt_ccb_init();
void avdt_ccb_event(tAVDT_CCB* p_ccb, uint8_t event, tAVDT_CCB_EVT* p_data);
tAVDT_CCB* avdt_ccb_by_bd(const BD_ADDR bd_addr);
tAVDT_CCB* avdt_ccb_alloc(const BD_ADDR bd_addr);
// Has the tAVDT_CCB_ACTION signature, like avdt_ccb_cmd_fail, so it can be an entry in the action
// table as well as be called directly.
void avdt_ccb_dealloc(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT* p_data);
uint8_t avdt_ccb_to_idx(const tAVDT_CCB* p_ccb);
tAVDT_CCB* avdt_ccb_by_idx(uint8_t idx);
void avdt_ccb_cmd_fail(tAVDT_CCB* p_ccb, tAVDT_CCB_EVT* p_data);
// Reports a command that never went out as failed through its reject event.
void avdt_ccb_sig_fail(tAVDT_CCB* p_ccb, uint8_t sig_id, const uint8_t* p_hdl, uint8_t num_hdl, uint8_t err);
const char* avdt_ccb_evt_name(uint8_t event);
const char* avdt_ccb_st_name(uint8_t state);

// --- stream state machine --------------------------------------------------------------
void avdt_scb_init();
void avdt_scb_event(tAVDT_SCB* p_scb, uint8_t event, tAVDT_SCB_EVT* p_data);
tAVDT_SCB* avdt_scb_alloc(const tAVDT_CS* p_cs);
void avdt_scb_dealloc(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data);
uint8_t avdt_scb_to_hdl(const tAVDT_SCB* p_scb);
tAVDT_SCB* avdt_scb_by_hdl(uint8_t hdl);
uint8_t avdt_scb_verify(tAVDT_CCB* p_ccb, uint8_t state, const uint8_t* p_seid, uint16_t num_seid, uint8_t* p_err_code);
// Works in place, replacing local handles with the peer's endpoint ids. Whoever still needs the
// handles must copy them first, which is why avdt_msg_send_cmd takes them as a separate argument.
void avdt_scb_peer_seid_list(tAVDT_MULTI* p_multi);
uint32_t avdt_scb_gen_ssrc(const tAVDT_SCB* p_scb);
const char* avdt_scb_st_name(uint8_t state);
const char* avdt_scb_evt_name(uint8_t event);
// Media path.
void avdt_scb_hdl_write_req(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data);
void avdt_scb_chk_snd_pkt(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data);
void avdt_scb_free_pkt(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data);
void avdt_scb_clr_pkt(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data);
void avdt_scb_drop_pkt(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data);
void avdt_scb_hdl_pkt(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data);
const uint8_t* avdt_scb_hdl_report(tAVDT_SCB* p_scb, const uint8_t* p, uint16_t len);
// The data pointer and length are passed by address so that the caller sees how far fragmenting
// got. What remains can then be stored in p_next_frag and next_frag_len and continued later.
void avdt_scb_queue_frags(tAVDT_SCB* p_scb, uint8_t** pp_data, uint32_t* p_data_len, tGKI_QUEUE* pq);

// --- adaptation layer ---------------------------------------------------------------------
void avdt_ad_init();
uint8_t avdt_ad_type_to_tcid(uint8_t type, const tAVDT_SCB* p_scb);
tAVDT_TC_TBL* avdt_ad_tc_tbl_by_st(uint8_t type, const tAVDT_CCB* p_ccb, uint8_t state);
tAVDT_TC_TBL* avdt_ad_tc_tbl_by_lcid(uint16_t lcid);
tAVDT_TC_TBL* avdt_ad_tc_tbl_alloc(const tAVDT_CCB* p_ccb);
uint8_t avdt_ad_tc_tbl_to_idx(const tAVDT_TC_TBL* p_tbl);
tAVDT_TC_TBL* avdt_ad_tc_tbl_by_type(uint8_t type, const tAVDT_CCB* p_ccb, const tAVDT_SCB* p_scb);
void avdt_ad_tc_close_ind(tAVDT_TC_TBL* p_tbl, uint16_t reason);
void avdt_ad_tc_open_ind(tAVDT_TC_TBL* p_tbl);
void avdt_ad_tc_cong_ind(tAVDT_TC_TBL* p_tbl, BOOLEAN is_congested);
void avdt_ad_tc_data_ind(tAVDT_TC_TBL* p_tbl, BT_HDR* p_buf);
uint8_t avdt_ad_write_req(uint8_t type, const tAVDT_CCB* p_ccb, const tAVDT_SCB* p_scb, BT_HDR* p_buf);
// role is AVDT_INT when we start the channel and AVDT_ACP when we wait for the peer to do so.
void avdt_ad_open_req(uint8_t type, tAVDT_CCB* p_ccb, tAVDT_SCB* p_scb, uint8_t role);
void avdt_ad_close_req(uint8_t type, tAVDT_CCB* p_ccb, tAVDT_SCB* p_scb);
// The L2CAP channel id of a peer's channel of this kind and stream, 0 when none.
uint16_t avdt_ad_lcid(uint8_t type, const tAVDT_CCB* p_ccb, const tAVDT_SCB* p_scb);
void avdt_trace_gate(BT_HDR* p_buf, uint8_t is_recv);

// Security results arrive asynchronously. This one serves connections we originate and the next
// one those the peer opens, matching the AVDT_AD_ST_SEC_INT and AVDT_AD_ST_SEC_ACP states.
void avdt_sec_check_complete_orig(const uint8_t* bd_addr, void* p_ref_data, tBTM_STATUS res);
void avdt_sec_check_complete_term(const uint8_t* bd_addr, void* p_ref_data, tBTM_STATUS res);
