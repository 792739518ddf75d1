// AVCTP's control block: link, browse and connection blocks, the state table
// the link and browse blocks share, and the L2CAP bindings.
#pragma once

#include <cstdint>

#include "avctp/avct_api.h"
#include "l2cap/l2c_api.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/gki.h"

constexpr tBT_TRACE_TYPE kAvctErr = bt_trace_type(TRACE_LAYER_AVP, TRACE_ORG_STACK, TRACE_TYPE_ERROR);
constexpr tBT_TRACE_TYPE kAvctWarn = bt_trace_type(TRACE_LAYER_AVP, TRACE_ORG_STACK, TRACE_TYPE_WARNING);
constexpr tBT_TRACE_TYPE kAvctApi = bt_trace_type(TRACE_LAYER_AVP, TRACE_ORG_STACK, TRACE_TYPE_API);
constexpr tBT_TRACE_TYPE kAvctEvt = bt_trace_type(TRACE_LAYER_AVP, TRACE_ORG_STACK, TRACE_TYPE_EVENT);
constexpr tBT_TRACE_TYPE kAvctDbg = bt_trace_type(TRACE_LAYER_AVP, TRACE_ORG_STACK, TRACE_TYPE_DEBUG);
#define AVCT_TRACE(kind, type, ...)                                   \
  do {                                                                \
    if (avct_cb.trace_level > (kind)) LogMsg(type, __VA_ARGS__);      \
  } while (0)
// Lines a peer can drive go through a per-site rate limit.
#define AVCT_PEER_TRACE(kind, type, ...)                                  \
  do {                                                                    \
    if (avct_cb.trace_level > (kind)) LOGMSG_LIMITED(type, __VA_ARGS__);  \
  } while (0)
#define AVCT_TRACE_ERROR(...) AVCT_TRACE(TRACE_TYPE_ERROR, kAvctErr, __VA_ARGS__)
#define AVCT_TRACE_WARNING(...) AVCT_TRACE(TRACE_TYPE_WARNING, kAvctWarn, __VA_ARGS__)
#define AVCT_TRACE_API(...) AVCT_TRACE(TRACE_TYPE_API, kAvctApi, __VA_ARGS__)
#define AVCT_TRACE_EVENT(...) AVCT_TRACE(TRACE_TYPE_EVENT, kAvctEvt, __VA_ARGS__)
#define AVCT_TRACE_DEBUG(...) AVCT_TRACE(TRACE_TYPE_DEBUG, kAvctDbg, __VA_ARGS__)
#define AVCT_PEER_WARNING(...) AVCT_PEER_TRACE(TRACE_TYPE_WARNING, kAvctWarn, __VA_ARGS__)
#define AVCT_PEER_ERROR(...) AVCT_PEER_TRACE(TRACE_TYPE_ERROR, kAvctErr, __VA_ARGS__)

constexpr int AVCT_NUM_LINKS = 2;
constexpr int AVCT_NUM_CONN = 3;
// Packets one link holds while L2CAP is congested; a message that would not
// fit whole is dropped, so a peer that stops reading bounds what we keep.
constexpr int AVCT_MAX_TXQ = 24;

enum : uint8_t { AVCT_LCB_IDLE_ST = 0, AVCT_LCB_OPENING_ST, AVCT_LCB_OPEN_ST, AVCT_LCB_CLOSING_ST, AVCT_LCB_NUM_ST };
enum : uint8_t {
  AVCT_LCB_UL_BIND_EVT = 0,
  AVCT_LCB_UL_UNBIND_EVT,
  AVCT_LCB_UL_MSG_EVT,
  AVCT_LCB_INT_CLOSE_EVT,
  AVCT_LCB_LL_OPEN_EVT,
  AVCT_LCB_LL_CLOSE_EVT,
  AVCT_LCB_LL_MSG_EVT,
  AVCT_LCB_LL_CONG_EVT,
  AVCT_LCB_NUM_EVT
};
enum : uint8_t { AVCT_CH_IDLE = 0, AVCT_CH_CONN, AVCT_CH_CFG, AVCT_CH_OPEN };
enum : uint8_t { AVCT_L2C_CFG_IND_DONE = 0x01, AVCT_L2C_CFG_CFM_DONE = 0x02 };
enum : uint8_t { AVCT_ALOC_LCB = 0x01, AVCT_ALOC_BCB = 0x02 };
// Packet types.
enum : uint8_t { AVCT_PKT_TYPE_SINGLE = 0, AVCT_PKT_TYPE_START = 1, AVCT_PKT_TYPE_CONT = 2, AVCT_PKT_TYPE_END = 3 };
constexpr uint8_t AVCT_HDR_LEN_SINGLE = 3;
constexpr uint8_t AVCT_HDR_LEN_START = 4;
constexpr uint8_t AVCT_HDR_LEN_CONT = 1;
inline constexpr uint8_t avct_lcb_pkt_type_len[] = {3, 4, 1, 1};

struct tAVCT_LCB;
struct tAVCT_BCB;

struct tAVCT_CCB {
  tAVCT_CONN_REG cc;
  tAVCT_LCB* p_lcb;
  tAVCT_BCB* p_bcb;
  uint8_t ch_close;
  uint8_t allocated;
};

struct tAVCT_LCB {
  uint16_t peer_mtu;
  uint16_t ch_result;
  uint16_t ch_lcid;
  uint8_t allocated;
  uint8_t state;
  uint8_t ch_state;
  uint8_t ch_flags;
  BT_HDR* p_rx_msg;
  uint16_t conflict_lcid;
  BD_ADDR peer_addr;
  tGKI_QUEUE tx_q;
  BOOLEAN cong;
};

struct tAVCT_BCB {
  uint16_t peer_mtu;
  uint16_t ch_result;
  uint16_t ch_lcid;
  uint8_t allocated;
  uint8_t state;
  uint8_t ch_state;
  uint8_t ch_flags;
  BT_HDR* p_tx_msg;
  uint8_t ch_close;
};

struct tAVCT_CB {
  tAVCT_LCB lcb[AVCT_NUM_LINKS];
  tAVCT_BCB bcb[AVCT_NUM_LINKS];
  tAVCT_CCB ccb[AVCT_NUM_CONN];
  uint16_t mtu;
  uint16_t mtu_br;
  uint8_t trace_level;
};
extern tAVCT_CB avct_cb;

// Data of a message request.
struct tAVCT_UL_MSG {
  BT_HDR* p_buf;
  tAVCT_CCB* p_ccb;
  uint8_t label;
  uint8_t cr;
};

union tAVCT_LCB_EVT {
  tAVCT_UL_MSG ul_msg;
  BT_HDR* p_buf;
  tAVCT_CCB* p_ccb;
  uint16_t result;
  BOOLEAN cong;
};

extern const tL2CAP_APPL_INFO avct_l2c_appl;
extern const tL2CAP_APPL_INFO avct_l2c_br_appl;
extern const tL2CAP_ERTM_INFO avct_l2c_br_etm_opt;
extern const tL2CAP_FCR_OPTS avct_l2c_br_fcr_opts_def;

// The shared state table: the row of a state and event.
void avct_st_row(uint8_t state, uint8_t event, uint8_t* a1, uint8_t* a2, uint8_t* next);
const char* avct_st_name(uint8_t state);
const char* avct_evt_name(uint8_t event);

// Link blocks.
void avct_lcb_event(tAVCT_LCB* p_lcb, uint8_t event, tAVCT_LCB_EVT* p_data);
void avct_bcb_event(tAVCT_BCB* p_bcb, uint8_t event, tAVCT_LCB_EVT* p_data);
tAVCT_LCB* avct_lcb_alloc(const BD_ADDR bd_addr);
void avct_lcb_dealloc(tAVCT_LCB* p_lcb, tAVCT_LCB_EVT* p_data);
tAVCT_LCB* avct_lcb_by_bd(const BD_ADDR bd_addr);
tAVCT_LCB* avct_lcb_by_lcid(uint16_t lcid);
tAVCT_CCB* avct_lcb_has_pid(tAVCT_LCB* p_lcb, uint16_t pid);
BOOLEAN avct_lcb_last_ccb(tAVCT_LCB* p_lcb, tAVCT_CCB* p_ccb_last);
tAVCT_BCB* avct_bcb_by_lcb(tAVCT_LCB* p_lcb);
tAVCT_LCB* avct_lcb_by_bcb(tAVCT_BCB* p_bcb);
tAVCT_BCB* avct_bcb_by_lcid(uint16_t lcid);
uint8_t avct_bcb_last_ccb(tAVCT_BCB* p_bcb, tAVCT_CCB* p_ccb_last);
void avct_close_bcb(tAVCT_LCB* p_lcb, tAVCT_LCB_EVT* p_data);

// Connection blocks.
tAVCT_CCB* avct_ccb_alloc(const tAVCT_CONN_REG* p_cc);
void avct_ccb_dealloc(tAVCT_CCB* p_ccb, uint8_t event, uint16_t result, const BD_ADDR bd_addr);
uint8_t avct_ccb_to_idx(const tAVCT_CCB* p_ccb);
tAVCT_CCB* avct_ccb_by_idx(uint8_t idx);

// Makes room for hdr bytes and L2CAP's before the data, moving the data
// only when the buffer holds it; FALSE when it does not fit.
bool avct_make_room(BT_HDR* p_buf, uint16_t hdr);
// The PID of a whole message (bytes 1-2).
uint16_t avct_msg_pid(const BT_HDR* p_buf);
// Hands a whole message to its connection, or answers a command for a PID
// no connection serves on lcid; frees what it does not pass on.
void avct_route_msg(BT_HDR* p_buf, tAVCT_CCB* p_ccb, uint16_t lcid, uint16_t channel);

// Sends our configuration request on a control or browsing channel.
void avct_l2c_send_cfg(uint16_t lcid, BOOLEAN browse);
