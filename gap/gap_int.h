// GAP's control block: the two request records, the find-by-name state and
// the channel blocks.
#pragma once

#include <cstdint>

#include "amp/amp_api.h"
#include "gap/gap_api.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/gki.h"

// ---- Traces: layer 14, a trace of kind k shows when the level is above k ----
constexpr tBT_TRACE_TYPE kGapErr = bt_trace_type(TRACE_LAYER_GAP, TRACE_ORG_STACK, TRACE_TYPE_ERROR);
constexpr tBT_TRACE_TYPE kGapWarn = bt_trace_type(TRACE_LAYER_GAP, TRACE_ORG_STACK, TRACE_TYPE_WARNING);
constexpr tBT_TRACE_TYPE kGapApi = bt_trace_type(TRACE_LAYER_GAP, TRACE_ORG_STACK, TRACE_TYPE_API);
constexpr tBT_TRACE_TYPE kGapEvt = bt_trace_type(TRACE_LAYER_GAP, TRACE_ORG_STACK, TRACE_TYPE_EVENT);
uint8_t gap_trace_level();
#define GAP_TRACE(kind, type, ...)                             \
  do {                                                         \
    if (gap_trace_level() > (kind)) LogMsg(type, __VA_ARGS__); \
  } while (0)
#define GAP_TRACE_ERROR(...) GAP_TRACE(TRACE_TYPE_ERROR, kGapErr, __VA_ARGS__)
#define GAP_TRACE_WARNING(...) GAP_TRACE(TRACE_TYPE_WARNING, kGapWarn, __VA_ARGS__)
#define GAP_TRACE_API(...) GAP_TRACE(TRACE_TYPE_API, kGapApi, __VA_ARGS__)
#define GAP_TRACE_EVENT(...) GAP_TRACE(TRACE_TYPE_EVENT, kGapEvt, __VA_ARGS__)
// Through a per-site rate limit, for lines a peer can drive.
#define GAP_PEER_WARNING(...)                                                            \
  do {                                                                                   \
    if (gap_trace_level() > TRACE_TYPE_WARNING) LOGMSG_LIMITED(kGapWarn, __VA_ARGS__);   \
  } while (0)
#define GAP_PEER_EVENT(...)                                                              \
  do {                                                                                   \
    if (gap_trace_level() > TRACE_TYPE_EVENT) LOGMSG_LIMITED(kGapEvt, __VA_ARGS__);      \
  } while (0)

// ---- Request records ----
struct tGAP_REQ {
  tGAP_CALLBACK* p_cback;      // completion
  tGAP_CALLBACK* p_inq_cback;  // inquiry results
  uint16_t event;              // request type: 2 inquiry, 3 discovery, 4 remote name
  uint8_t index;
  uint8_t in_use;
};
constexpr int GAP_MAX_BLOCKS = 2;

struct tGAP_FINDADDR_CB {
  tGAP_CALLBACK* p_cback;
  tBTM_INQ_INFO* p_cur_inq;
  tGAP_FINDADDR_RESULTS results;
  char devname[GAP_MAX_NAME_LEN + 1];
  uint8_t in_use;
};

// ---- Channel blocks ----
enum : uint8_t {
  GAP_CCB_STATE_IDLE = 0,
  GAP_CCB_STATE_LISTENING = 1,
  GAP_CCB_STATE_CONN_SETUP = 2,
  GAP_CCB_STATE_CFG_SETUP = 3,
  GAP_CCB_STATE_CONNECTED = 5,
};
enum : uint8_t {
  GAP_CCB_FLAGS_HIS_CFG_DONE = 0x02,
  GAP_CCB_FLAGS_MY_CFG_DONE = 0x04,
  GAP_CCB_FLAGS_SEC_DONE = 0x08,
  GAP_CCB_FLAGS_CONN_DONE = 0x0E,
};

struct tGAP_CCB {
  uint8_t con_state;
  uint8_t con_flags;
  uint8_t service_id;
  uint16_t gap_handle;
  uint16_t connection_id;
  BOOLEAN rem_addr_specified;
  BD_ADDR rem_dev_address;
  uint16_t psm;
  uint16_t rem_mtu_size;
  BOOLEAN is_congested;
  tGKI_QUEUE tx_queue;
  tGKI_QUEUE rx_queue;
  uint32_t rx_queue_size;  // bytes
  tGAP_CONN_CALLBACK* p_callback;
  tL2CAP_CFG_INFO cfg;
  tL2CAP_ERTM_INFO ertm_info;
  // Beyond the listed fields: what the bounds need.
  uint8_t mode;             // the confirmed channel mode (0 basic, 3 enhanced retransmission)
  uint8_t rem_id;           // the peer's connect request, answered once security has passed
  BOOLEAN accepting;        // an incoming channel waiting for its security check
  BOOLEAN closing;          // reporting its close: what was received can still be read
  BOOLEAN peer_closed;      // the close reported is the peer's own disconnect request
  BOOLEAN local_busy;       // the peer is held off until the user reads
  BOOLEAN flow_on_posted;   // a reader in another task asked the protocol task to lift it
  uint32_t rx_dropped;      // data dropped beyond the hard limit
};

struct tGAP_CONN {
  tAMP_APPL_INFO reg_info;
  tGAP_CCB ccb_pool[GAP_MAX_CONNECTIONS];
};

struct tGAP_CB {
  tGAP_REQ blk[GAP_MAX_BLOCKS];
  tBTM_CMPL_CB* btm_cback[GAP_MAX_BLOCKS];
  uint8_t trace_level;
  tGAP_FINDADDR_CB findaddr_cb;
  tBTM_INQ_INFO* cur_inqptr;
  tGAP_CONN conn;
};

extern tGAP_CB gap_cb;

// ---- Internal ----
tGAP_REQ* gap_allocate_cb();
void gap_free_cb(tGAP_REQ* p_cb);
BOOLEAN gap_is_service_busy(uint16_t request);
void gap_conn_init();
void gap_btm_cback0(void* p1);
void gap_btm_cback1(void* p1);
void gap_inq_results_cb(tBTM_INQ_RESULTS* p_results, uint8_t* p_eir);
void gap_find_addr_inq_cb(tBTM_INQ_CMPL* p);
void gap_find_addr_name_cb(void* p);
tGAP_STATUS gap_find_local_addr_by_name(const char* devname, BD_ADDR bd_addr);
