// The A/V module's control blocks, messages and internal functions.
#pragma once

#include <cstdint>

#include "avctp/avrc_api.h"
#include "avdtp/avdt_api.h"
#include "profiles/av/bta_av_api.h"
#include "profiles/av/bta_av_co.h"
#include "profiles/sys/bta_sys.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/scrutil.h"
#include "runtime/gki/utl.h"
#include "sdp/sdp_api.h"
#include "runtime/gki/sdp_types.h"

// The five codes share the high byte 0x05 and differ only in the low byte, one for each trace
// macro below.
constexpr tBT_TRACE_TYPE BTA_AV_TRC_ERROR = 0x0500;
constexpr tBT_TRACE_TYPE BTA_AV_TRC_WARNING = 0x0501;
constexpr tBT_TRACE_TYPE BTA_AV_TRC_API = 0x0502;
constexpr tBT_TRACE_TYPE BTA_AV_TRC_EVENT = 0x0503;
constexpr tBT_TRACE_TYPE BTA_AV_TRC_DEBUG = 0x0504;
// A relaxed load is enough: the level only gates output, and no other data is published through
// it.
inline bool bta_av_trc(uint8_t level) { return appl_trace_level.load(std::memory_order_relaxed) >= level; }
// The level is tested first, so the arguments are evaluated only when the trace is on and must
// have no side effects. The do and while (0) wrapper makes the macro one statement, usable in an
// if without braces.
#define APPL_TRACE_ERROR(...) \
  do { if (bta_av_trc(BT_TRACE_LEVEL_ERROR)) LOGMSG_LIMITED(BTA_AV_TRC_ERROR, __VA_ARGS__); } while (0)
#define APPL_TRACE_WARNING(...) \
  do { if (bta_av_trc(BT_TRACE_LEVEL_WARNING)) LOGMSG_LIMITED(BTA_AV_TRC_WARNING, __VA_ARGS__); } while (0)
#define APPL_TRACE_API(...) \
  do { if (bta_av_trc(BT_TRACE_LEVEL_API)) LOGMSG_LIMITED(BTA_AV_TRC_API, __VA_ARGS__); } while (0)
#define APPL_TRACE_EVENT(...) \
  do { if (bta_av_trc(BT_TRACE_LEVEL_EVENT)) LOGMSG_LIMITED(BTA_AV_TRC_EVENT, __VA_ARGS__); } while (0)
#define APPL_TRACE_DEBUG(...) \
  do { if (bta_av_trc(BT_TRACE_LEVEL_DEBUG)) LOGMSG_LIMITED(BTA_AV_TRC_DEBUG, __VA_ARGS__); } while (0)

// Internal events.
enum : uint16_t {
  // Main machine events, 0x1200 to 0x1208. The stream group is pinned at 0x1209, so one more entry
  // here would collide with it unless the later bases move as well.
  BTA_AV_API_DISABLE_EVT = 0x1200,
  BTA_AV_API_REMOTE_CMD_EVT,
  BTA_AV_API_VENDOR_CMD_EVT,
  BTA_AV_API_VENDOR_RSP_EVT,
  BTA_AV_API_META_RSP_EVT,
  BTA_AV_API_RC_CLOSE_EVT,
  BTA_AV_AVRC_OPEN_EVT,
  BTA_AV_AVRC_MSG_EVT,
  BTA_AV_AVRC_NONE_EVT,
  // stream events
  BTA_AV_API_OPEN_EVT = 0x1209,
  // Numbers run on from 0x1209 to 0x122A, one below the pinned start of the non-state group.
  // Inserting an event means moving that base too.
  BTA_AV_API_CLOSE_EVT,
  BTA_AV_AP_START_EVT,
  BTA_AV_AP_STOP_EVT,
  BTA_AV_API_RECONFIG_EVT,
  BTA_AV_API_PROTECT_REQ_EVT,
  BTA_AV_API_PROTECT_RSP_EVT,
  BTA_AV_API_RC_OPEN_EVT,
  // The per-stream form of data ready. BTA_AV_CI_SRC_DATA_READY_EVT in the non-state group is a
  // separate event, matching the call-in that names only a channel.
  BTA_AV_SRC_DATA_READY_EVT,
  BTA_AV_CI_SETCONFIG_OK_EVT,
  BTA_AV_CI_SETCONFIG_FAIL_EVT,
  BTA_AV_SDP_DISC_OK_EVT,
  BTA_AV_SDP_DISC_FAIL_EVT,
  BTA_AV_STR_DISC_OK_EVT,
  BTA_AV_STR_DISC_FAIL_EVT,
  BTA_AV_STR_GETCAP_OK_EVT,
  BTA_AV_STR_GETCAP_FAIL_EVT,
  BTA_AV_STR_OPEN_OK_EVT,
  BTA_AV_STR_OPEN_FAIL_EVT,
  BTA_AV_STR_START_OK_EVT,
  BTA_AV_STR_START_FAIL_EVT,
  BTA_AV_STR_CLOSE_EVT,
  BTA_AV_STR_CONFIG_IND_EVT,
  BTA_AV_STR_SECURITY_IND_EVT,
  BTA_AV_STR_SECURITY_CFM_EVT,
  BTA_AV_STR_WRITE_CFM_EVT,
  BTA_AV_STR_SUSPEND_CFM_EVT,
  BTA_AV_STR_RECONFIG_CFM_EVT,
  BTA_AV_AVRC_TIMER_EVT,
  BTA_AV_AVDT_CONNECT_EVT,
  BTA_AV_AVDT_DISCONNECT_EVT,
  BTA_AV_ROLE_CHANGE_EVT,
  BTA_AV_AVDT_DELAY_RPT_EVT,
  BTA_AV_ACP_CONNECT_EVT,
  // non-state
  BTA_AV_API_ENABLE_EVT = 0x122B,
  // Non-state events lie outside both machines' ranges. bta_av_api_deregister and similar handlers
  // therefore take only the message, with no control block.
  BTA_AV_API_REGISTER_EVT,
  BTA_AV_API_DEREGISTER_EVT,
  BTA_AV_API_DISCONNECT_EVT,
  BTA_AV_CI_SRC_DATA_READY_EVT,
  BTA_AV_SIG_CHG_EVT,
  BTA_AV_SIG_TIMER_EVT,
  BTA_AV_SDP_AVRC_DISC_EVT,
  BTA_AV_AVRC_CLOSE_EVT,
  BTA_AV_CONN_CHG_EVT,
  BTA_AV_DEREG_COMP_EVT,
  BTA_AV_AVDT_RPT_CONN_EVT,
  BTA_AV_API_START_EVT,
  BTA_AV_API_STOP_EVT,
};
// Subtracting this from a stream event gives a zero-based row: BTA_AV_AP_START_EVT is 0x120B,
// hence row 2. The first and last markers must follow any change at the ends of the group.
constexpr uint16_t BTA_AV_FIRST_SSM_EVT = BTA_AV_API_OPEN_EVT;
constexpr uint16_t BTA_AV_LAST_SSM_EVT = BTA_AV_ACP_CONNECT_EVT;
constexpr uint16_t BTA_AV_FIRST_NSM_EVT = BTA_AV_API_ENABLE_EVT;
// The upper bound for a valid event, so an event appended after BTA_AV_API_STOP_EVT must be named
// here instead.
constexpr uint16_t BTA_AV_LAST_EVT = BTA_AV_API_STOP_EVT;
// 0x122A - 0x1209 + 1 = 34, so rows run from 0 to 33.
constexpr uint8_t BTA_AV_NUM_SSM_EVT = BTA_AV_LAST_SSM_EVT - BTA_AV_FIRST_SSM_EVT + 1;  // 34

// Stream states.
enum : uint8_t {
  BTA_AV_INIT_SST = 0,
  BTA_AV_INCOMING_SST,
  BTA_AV_OPENING_SST,
  BTA_AV_OPEN_SST,
  BTA_AV_RCFG_SST,
  BTA_AV_CLOSING_SST,
  // A count, six, and not a state; it must stay last.
  BTA_AV_NUM_SST,
};
// Main states.
enum : uint8_t { BTA_AV_INIT_ST = 0, BTA_AV_OPEN_ST = 1 };

// role bits
enum : uint8_t { BTA_AV_ROLE_AD_INT = 0x00, BTA_AV_ROLE_AD_ACP = 0x01, BTA_AV_ROLE_START_INT = 0x10,
                 // Bits combined with the connection role. BTA_AV_ROLE_AD_INT is zero and cannot
                 // be tested with &; the initiator is recognised by BTA_AV_ROLE_AD_ACP being
                 // clear.
                 BTA_AV_ROLE_SUSPEND = 0x20, BTA_AV_ROLE_SUSPEND_OPT = 0x40 };
// wait bits
enum : uint8_t {
  // Separate bits, because a stream can wait for several things at once; clear only the one that
  // has been settled.
  BTA_AV_WAIT_ACP_CAPS_ON = 0x01,
  BTA_AV_WAIT_ACP_CAPS_STARTED = 0x02,
  BTA_AV_WAIT_ROLE_SW_RES_OPEN = 0x04,
  BTA_AV_WAIT_ROLE_SW_RES_START = 0x08,
  BTA_AV_WAIT_ROLE_SW_STARTED = 0x10,
  BTA_AV_WAIT_ROLE_SW_RETRY = 0x20,
  BTA_AV_WAIT_CHECK_RC = 0x40,
  BTA_AV_WAIT_ROLE_SW_FAILED = 0x80,
};
// Covers the four role-switch waits, 0x04 + 0x08 + 0x10 + 0x20 = 0x3C. BTA_AV_WAIT_ROLE_SW_FAILED,
// 0x80, is left out, so clearing with this mask keeps a recorded failure.
constexpr uint8_t BTA_AV_WAIT_ROLE_SW_BITS = 0x3C;
// q_tag
enum : uint8_t { BTA_AV_Q_TAG_NONE = 0, BTA_AV_Q_TAG_OPEN = 1, BTA_AV_Q_TAG_START = 2, BTA_AV_Q_TAG_STREAM = 3 };
// role-switch results
enum : uint8_t { BTA_AV_RS_NONE = 0, BTA_AV_RS_OK = 1, BTA_AV_RS_FAIL = 2, BTA_AV_RS_DONE = 3 };
// coll_mask
enum : uint8_t { BTA_AV_COLL_INC_TMR = 0x01, BTA_AV_COLL_API_CALLED = 0x02 };
// remote-control block status
enum : uint8_t { BTA_AV_RC_ROLE_INT = 0x00, BTA_AV_RC_ROLE_ACP = 0x10, BTA_AV_RC_CONN_MASK = 0x20 };

// Sizes sep_info in each stream block, so no more than 20 of a peer's end points can be kept.
constexpr uint8_t BTA_AV_NUM_SEPS = 20;
constexpr uint16_t BTA_AV_DISC_BUF_SIZE = 1000;
constexpr uint16_t BTA_AV_MAX_SEC_DATA = 400;
constexpr uint8_t BTA_AV_MAX_SEPS = 2;  // local end points per stream
constexpr uint8_t BTA_AV_RECONFIG_RETRY = 7;
constexpr int32_t BTA_AV_RC_DISC_TIME_VAL = 3500;
constexpr int32_t BTA_AV_ROLE_SW_GUARD_MS = 1000;
constexpr int32_t BTA_AV_CLOSE_REQ_TIME_VAL = 4000;
constexpr int32_t BTA_AV_SIG_TIME_VAL = 8000;
constexpr int32_t BTA_AV_ACP_SIG_TIME_VAL = 2000;
// The 48 stream actions declared at the end of this header would take indexes 0 to 47, which
// leaves 48 as the first value that names none of them. Another action needs a higher value here,
// or its index would read as no action.
constexpr uint8_t BTA_AV_ACTION_NONE = 48;
constexpr uint8_t BTA_AV_NUM_LCB = 3;  // the third: an AVRCP-only peer
// 96, the first RTP payload type of the dynamic range, used because SBC has no fixed one.
constexpr uint8_t BTA_AV_SBC_PT = 0x60;
constexpr uint8_t AVDT_MEDIA_AUDIO = 0;
constexpr uint8_t L2CAP_ROLE_ALLOW_SWITCH = 0x80;
constexpr uint8_t L2CAP_ROLE_DISALLOW_SWITCH = 0x40;
constexpr uint16_t L2CAP_FLUSH_CHANS_ALL = 0xFFFF;
// The capturing service is bit 19 of the 24-bit class of device; with the low byte dropped it
// becomes 0x0800.
constexpr uint16_t BTM_COD_SERVICE_CAPTURING = 0x0800;

// ---- messages ----
struct tBTA_AV_API_ENABLE {
  // Every message starts with its BT_HDR, so code holding just a BT_HDR pointer can read the event
  // before it knows the message type. Keep hdr first in any new message.
  BT_HDR hdr;
  tBTA_AV_CBACK* p_cback;
  uint16_t features;
  uint8_t sec_mask;
};
struct tBTA_AV_API_REG {
  BT_HDR hdr;
  // An array in spite of its prefix: the name travels inside the message, so the caller's string
  // need not outlive the call. The extra byte is for the terminator.
  char p_service_name[BTA_AV_SERVICE_NAME_LEN + 1];
  uint8_t app_id;
};
struct tBTA_AV_API_OPEN {
  BT_HDR hdr;
  BD_ADDR bd_addr;
  BOOLEAN use_rc;
  uint8_t sec_mask;
  // Not an argument of BTA_AvOpen. It takes a BTA_AV_RS value, so a request kept over a role
  // switch can carry the outcome with it.
  uint8_t switch_res;
};
struct tBTA_AV_API_STOP {
  BT_HDR hdr;
  BOOLEAN suspend;
  // BTA_AvStop has no such argument, so the value is decided inside the module.
  BOOLEAN flush;
};
struct tBTA_AV_API_DISCNT {
  BT_HDR hdr;
  BD_ADDR bd_addr;
};
struct tBTA_AV_API_PROTECT_REQ {
  BT_HDR hdr;
  uint8_t* p_data;
  uint16_t len;
};
struct tBTA_AV_API_PROTECT_RSP {
  BT_HDR hdr;
  uint8_t* p_data;
  uint16_t len;
  uint8_t error_code;
};
struct tBTA_AV_API_REMOTE_CMD {
  BT_HDR hdr;
  tAVRC_MSG_PASS msg;
  uint8_t label;
};
struct tBTA_AV_API_VENDOR {
  BT_HDR hdr;
  tAVRC_MSG_VENDOR msg;
  uint8_t label;
};
struct tBTA_AV_API_OPEN_RC {
  BT_HDR hdr;
};
struct tBTA_AV_API_CLOSE_RC {
  BT_HDR hdr;
};
struct tBTA_AV_API_META_RSP {
  BT_HDR hdr;
  // Tells a response from a command. There is one event for both, BTA_AV_API_META_RSP_EVT,
  // although the API has separate BTA_AvMetaCmd and BTA_AvMetaRsp calls.
  BOOLEAN is_rsp;
  uint8_t label;
  uint8_t rsp_code;
  // A second buffer beside the message. Freeing the message does not free the packet, so a path
  // that drops the message has to deal with both.
  BT_HDR* p_pkt;
};
struct tBTA_AV_API_RCFG {
  BT_HDR hdr;
  // The codec bytes are held in the message, but the protection data below is only pointed to and
  // needs storage that lasts until the message is handled.
  uint8_t codec_info[AVDT_CODEC_SIZE];
  uint8_t* p_protect_info;
  uint8_t num_protect;
  BOOLEAN suspend;
  uint8_t sep_info_idx;
};
struct tBTA_AV_CI_SETCONFIG {
  BT_HDR hdr;
  uint8_t err_code;
  uint8_t category;
  uint8_t num_seid;
  // Must not point at the caller's own array: bta_av_co_audio_setconfig passes one from its stack,
  // which is gone by the time a posted message is handled.
  uint8_t* p_seid;
  BOOLEAN recfg_needed;
};
// An AVDTP event for a stream.
struct tBTA_AV_STR_MSG {
  BT_HDR hdr;
  // Held by value, as are msg and the address, so the message does not depend on the memory the
  // AVDTP callback was given.
  tAVDT_SEP_CONFIG cfg;
  tAVDT_CTRL msg;
  BD_ADDR bd_addr;
  uint8_t handle;
  uint8_t avdt_event;
  BOOLEAN initiator;
};
struct tBTA_AV_RC_MSG {
  BT_HDR hdr;
  uint8_t handle;
  uint8_t label;
  uint8_t opcode;
  tAVRC_MSG msg;
};
struct tBTA_AV_RC_CONN_CHG {
  BT_HDR hdr;
  uint8_t handle;
  BD_ADDR peer_addr;
};
struct tBTA_AV_CONN_CHG {
  BT_HDR hdr;
  BD_ADDR peer_addr;
  BOOLEAN is_up;
};
struct tBTA_AV_ROLE_RES {
  BT_HDR hdr;
  uint8_t new_role;
  uint8_t hci_status;
};
struct tBTA_AV_SDP_RES {
  BT_HDR hdr;
  uint8_t status;
};
// hdr.event decides which member may be read. A message can be allocated at the size of its own
// structure, so reading through a larger member could run past the buffer. The two remote-control
// open and close requests consist of a header alone and need no member.
union tBTA_AV_DATA {
  BT_HDR hdr;
  tBTA_AV_API_ENABLE api_enable;
  tBTA_AV_API_REG api_reg;
  tBTA_AV_API_OPEN api_open;
  tBTA_AV_API_STOP api_stop;
  tBTA_AV_API_DISCNT api_discnt;
  tBTA_AV_API_PROTECT_REQ api_protect_req;
  tBTA_AV_API_PROTECT_RSP api_protect_rsp;
  tBTA_AV_API_REMOTE_CMD api_remote_cmd;
  tBTA_AV_API_VENDOR api_vendor;
  tBTA_AV_API_META_RSP api_meta_rsp;
  tBTA_AV_API_RCFG api_reconfig;
  tBTA_AV_CI_SETCONFIG ci_setconfig;
  tBTA_AV_STR_MSG str_msg;
  tBTA_AV_RC_MSG rc_msg;
  tBTA_AV_RC_CONN_CHG rc_conn_chg;
  tBTA_AV_CONN_CHG conn_chg;
  tBTA_AV_ROLE_RES role_res;
  tBTA_AV_SDP_RES sdp_res;
};

// ---- control blocks ----
struct tBTA_AV_SEP {
  uint8_t av_handle;
  uint8_t codec_type;
};

// Declared ahead because the action type takes a pointer to this block, while the block itself
// points to a table of such actions.
struct tBTA_AV_SCB;
using tBTA_AV_ACT = void (*)(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data);

// Everything one stream needs between events. The handlers return to the task after each message,
// so whatever must survive until the next result has to be stored here.
struct tBTA_AV_SCB {
  // The action and call-out tables are reached through the block, so the stream machine need not
  // name the A2DP functions directly.
  const tBTA_AV_ACT* p_act_tbl;
  const tBTA_AV_CO_FUNCTS* p_cos;
  tSDP_DISCOVERY_DB* p_disc_db;
  tBTA_AV_SEP seps[BTA_AV_MAX_SEPS];
  tAVDT_SEP_CONFIG* p_cap;
  // q_tag tells whether this queue or q_open below is in use. Set the tag together with the
  // contents, or a reader will look in the wrong place.
  tGKI_QUEUE a2d_q;  // q_tag 3
  tBTA_AV_API_OPEN q_open;  // q_tag 1: the open request kept during a role switch
  tAVDT_SEP_INFO sep_info[BTA_AV_NUM_SEPS];
  tAVDT_SEP_CONFIG cfg;
  tGKI_TIMER_LIST_ENTRY timer;
  BD_ADDR peer_addr;
  uint16_t l2c_cid;
  uint16_t stream_mtu;
  uint16_t avdt_version;
  uint8_t sec_mask;
  uint8_t codec_type;
  uint8_t media_type;
  BOOLEAN cong;
  uint8_t open_status;
  tBTA_AV_CHNL chnl;
  tBTA_AV_HNDL hndl;
  uint16_t cur_psc_mask;
  uint8_t avdt_handle;
  // The slot number, which bta_av_dt_cback also takes to find the AVDTP callback for this stream.
  uint8_t hdi;  // index 0 or 1
  // Bounds the valid part of sep_info and must not exceed BTA_AV_NUM_SEPS.
  uint8_t num_seps;
  uint8_t num_disc_snks;
  uint8_t sep_info_idx;
  uint8_t sep_idx;
  uint8_t rcfg_idx;
  uint8_t state;
  uint8_t avdt_label;
  uint8_t app_id;
  uint8_t num_recfg;
  uint8_t role;
  uint8_t l2c_bufs;
  uint8_t rc_handle;
  BOOLEAN use_rc;
  BOOLEAN started;
  uint8_t co_started;
  BOOLEAN recfg_sup;
  BOOLEAN suspend_sup;
  BOOLEAN deregistring;
  BOOLEAN sco_suspend;
  uint8_t coll_mask;
  // A second saved open request, apart from q_open, so storing one does not overwrite the other.
  tBTA_AV_API_OPEN open_api;
  // Holds BTA_AV_WAIT bits and is to be changed bit by bit, since other waits may be pending.
  uint8_t wait;
  uint8_t q_tag;
};

struct tBTA_AV_RCB {
  // BTA_AV_RC_ROLE_ACP and BTA_AV_RC_CONN_MASK are bits in it: an accepted, connected block has
  // both, 0x30. The initiator role is zero and so shows only as the absence of 0x10.
  uint8_t status;
  uint8_t handle;
  // Stream 0 is stored as 1 and stream 1 as 2, so a zeroed block belongs to no stream. Subtract 1
  // before indexing p_scb.
  uint8_t shdl;  // stream index + 1, 0 none
  uint8_t lidx;
  uint16_t peer_features;
};

struct tBTA_AV_LCB {
  BD_ADDR addr;
  uint8_t conn_msk;
  uint8_t lidx;
};

struct tBTA_AV_CB {
  // One pointer for each stream slot, matching the size of bta_av_scb_tbl.
  tBTA_AV_SCB* p_scb[BTA_AV_NUM_STRS];
  tSDP_DISCOVERY_DB* p_disc_db;
  tBTA_AV_CBACK* p_cback;
  tBTA_AV_RCB rcb[BTA_AV_NUM_RCB];
  tBTA_AV_LCB lcb[BTA_AV_NUM_LCB];
  tGKI_TIMER_LIST_ENTRY sig_tmr;
  // Separate from sig_tmr, so both timers can run at once; bta_av_acp_sig_timer_cback is the
  // callback for this one.
  tGKI_TIMER_LIST_ENTRY acp_sig_tmr;
  uint32_t sdp_a2d_handle;
  uint32_t sdp_vdp_handle;
  uint16_t features;
  uint8_t sec_mask;
  tBTA_AV_HNDL handle;  // SDP owner
  BOOLEAN sco_occupied;
  uint8_t disabling;
  uint8_t disc;
  // BTA_AV_INIT_ST or BTA_AV_OPEN_ST, the main machine's state. Each stream has its own state
  // field with the BTA_AV_*_SST values.
  uint8_t state;
  uint8_t conn_audio;
  uint8_t conn_video;
  uint8_t conn_lcb;
  uint8_t audio_open_cnt;
  uint8_t reg_audio;
  uint8_t reg_video;
  uint8_t rc_acp_handle;
  uint8_t rc_acp_idx;
  uint8_t rs_idx;
  uint8_t audio_streams;
  uint8_t video_streams;
};
// Contains no lock. API callers in other tasks reach it through posted messages and must not touch
// it directly.
extern tBTA_AV_CB bta_av_cb;
extern tBTA_AV_SCB bta_av_scb_tbl[BTA_AV_NUM_STRS];
// Declared without a size, so users of this header cannot check an index with sizeof; the limit
// has to come from BTA_AV_ACTION_NONE.
extern const tBTA_AV_ACT bta_av_a2d_action[];
extern const tBTA_SYS_REG bta_av_reg;

// ---- main ----
BOOLEAN bta_av_hdl_event(BT_HDR* p_msg);
// Takes 16 bits because stream messages carry the handle in the header's layer_specific field, as
// bta_av_post_hdr shows.
tBTA_AV_SCB* bta_av_hndl_to_scb(uint16_t handle);
void bta_av_sm_execute(tBTA_AV_CB* p_cb, uint16_t event, tBTA_AV_DATA* p_data);
void bta_av_ssm_execute(tBTA_AV_SCB* p_scb, uint16_t event, tBTA_AV_DATA* p_data);
BOOLEAN bta_av_switch_if_needed(tBTA_AV_SCB* p_scb);
BOOLEAN bta_av_link_role_ok(tBTA_AV_SCB* p_scb, uint8_t bits);
void bta_av_restore_switch();
uint16_t bta_av_chk_mtu(tBTA_AV_SCB* p_scb, uint16_t mtu);
BOOLEAN bta_av_chk_start(tBTA_AV_SCB* p_scb);
void bta_av_dup_audio_buf(tBTA_AV_SCB* p_scb, BT_HDR* p_buf);
void bta_av_conn_cback(uint8_t handle, const uint8_t* bd_addr, uint8_t event, tAVDT_CTRL* p_data);
// Has the stream index that the AVDTP callback signature lacks. That is why each slot has its own
// small callback below: which function is called identifies the stream.
void bta_av_proc_stream_evt(uint8_t handle, const uint8_t* bd_addr, uint8_t event, tAVDT_CTRL* p_data, int index);
void bta_av_stream0_cback(uint8_t handle, const uint8_t* bd_addr, uint8_t event, tAVDT_CTRL* p_data);
void bta_av_stream1_cback(uint8_t handle, const uint8_t* bd_addr, uint8_t event, tAVDT_CTRL* p_data);
BOOLEAN bta_av_is_rcfg_sst(tBTA_AV_SCB* p_scb);
BOOLEAN bta_av_is_scb_opening(tBTA_AV_SCB* p_scb);
BOOLEAN bta_av_is_scb_incoming(tBTA_AV_SCB* p_scb);
void bta_av_set_scb_sst_init(tBTA_AV_SCB* p_scb);
// The stream's AVDTP callback by slot.
tAVDT_CTRL_CBACK bta_av_dt_cback(uint8_t hdi);
// Posts a short stream message (event, handle) or runs none when no buffer.
void bta_av_post_hdr(uint16_t event, uint16_t layer_specific);

// ---- remote control and signalling (main machine actions and non-state) ----
void bta_av_disable(tBTA_AV_CB* p_cb, tBTA_AV_DATA* p_data);
// Main machine actions take the control block and the message, whereas the non-state handlers from
// bta_av_api_deregister on take the message alone. The two kinds cannot share a function table.
void bta_av_rc_opened(tBTA_AV_CB* p_cb, tBTA_AV_DATA* p_data);
void bta_av_rc_remote_cmd(tBTA_AV_CB* p_cb, tBTA_AV_DATA* p_data);
void bta_av_rc_vendor_cmd(tBTA_AV_CB* p_cb, tBTA_AV_DATA* p_data);
void bta_av_rc_vendor_rsp(tBTA_AV_CB* p_cb, tBTA_AV_DATA* p_data);
void bta_av_rc_free_rsp(tBTA_AV_CB* p_cb, tBTA_AV_DATA* p_data);
void bta_av_rc_free_msg(tBTA_AV_CB* p_cb, tBTA_AV_DATA* p_data);
void bta_av_rc_meta_rsp(tBTA_AV_CB* p_cb, tBTA_AV_DATA* p_data);
void bta_av_rc_msg(tBTA_AV_CB* p_cb, tBTA_AV_DATA* p_data);
void bta_av_rc_close(tBTA_AV_CB* p_cb, tBTA_AV_DATA* p_data);
void bta_av_api_deregister(tBTA_AV_DATA* p_data);
void bta_av_api_disconnect(tBTA_AV_DATA* p_data);
void bta_av_sig_chg(tBTA_AV_DATA* p_data);
void bta_av_sig_timer(tBTA_AV_DATA* p_data);
void bta_av_rc_disc_done(tBTA_AV_DATA* p_data);
void bta_av_rc_closed(tBTA_AV_DATA* p_data);
void bta_av_conn_chg(tBTA_AV_DATA* p_data);
void bta_av_dereg_comp(tBTA_AV_DATA* p_data);
uint8_t bta_av_rc_create(tBTA_AV_CB* p_cb, uint8_t role, uint8_t shdl, uint8_t lidx);
void bta_av_del_rc(tBTA_AV_RCB* p_rcb);
void bta_av_rc_disc(uint8_t disc);
// Expects the stream index plus 1, as stored in the block, so stream 0 is looked up with 1.
tBTA_AV_RCB* bta_av_get_rcb_by_shdl(uint8_t shdl);
tBTA_AV_LCB* bta_av_find_lcb(const BD_ADDR addr, uint8_t op);
void bta_av_stream_chg(tBTA_AV_SCB* p_scb, BOOLEAN started);
uint8_t bta_av_proc_meta_cmd(uint8_t* p_rsp, uint8_t* p_rc_rsp, BT_HDR* p_pkt);
int bta_av_get_queue_sz(uint8_t hdi);

// ---- stream actions ----
void bta_av_do_disc_a2d(tBTA_AV_SCB*, tBTA_AV_DATA*);
// Stream actions all match tBTA_AV_ACT so that they can sit in bta_av_a2d_action, even where one
// of the arguments is of no use to them.
void bta_av_cleanup(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_free_sdb(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_config_ind(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_disconnect_req(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_security_req(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_security_rsp(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_setconfig_rsp(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_st_rc_timer(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_str_opened(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_security_ind(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_security_cfm(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_do_close(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_connect_req(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_sdp_failed(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_disc_results(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_disc_res_as_acp(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_open_failed(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_getcap_results(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_setconfig_rej(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_discover_req(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_conn_failed(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_do_start(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_str_stopped(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_reconfig(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_data_path(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_start_ok(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_start_failed(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_str_closed(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_clr_cong(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_suspend_cfm(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_rcfg_str_ok(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_rcfg_failed(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_rcfg_connect(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_rcfg_discntd(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_suspend_cont(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_rcfg_cfm(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_rcfg_open(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_security_rej(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_open_rc(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_chk_2nd_start(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_save_caps(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_set_use_rc(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_cco_close(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_switch_role(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_role_res(tBTA_AV_SCB*, tBTA_AV_DATA*);
void bta_av_delay_co(tBTA_AV_SCB*, tBTA_AV_DATA*);
// The 48th stream action. One declared after it would be the 49th, with index 48, the value
// BTA_AV_ACTION_NONE holds now.
void bta_av_open_at_inc(tBTA_AV_SCB*, tBTA_AV_DATA*);
// Receives only the timer entry, so it does not fit the action table and has to find its stream or
// control block by other means.
void bta_av_acp_sig_timer_cback(tGKI_TIMER_LIST_ENTRY* p_tle);
