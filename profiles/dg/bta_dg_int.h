// The data gateway module's internals: messages, control blocks, the state
// machine and its actions.
#pragma once

#include <atomic>
#include <cstdint>

#include "profiles/dg/bta_dg_api.h"
#include "profiles/dg/bta_dg_co.h"
#include "profiles/sys/bta_sys.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/sdp_types.h"

// The id sits above the low byte of the module's event codes: id 4 gives events from 0x400.
constexpr tBTA_SYS_ID BTA_ID_DG = 4;

// The comparison is strict, so level 0 prints nothing and kind 0 needs level 1. A relaxed load is
// enough because the level guards no other data.
inline bool bta_dg_trc(uint8_t kind) { return appl_trace_level.load(std::memory_order_relaxed) > kind; }
// The arguments are evaluated only when the level lets the line through, so they must have no side
// effects. The do/while makes the macro a single statement, usable in an unbraced if/else.
#define BTA_DG_TRACE(kind, ...)                                                                          \
  do {                                                                                                   \
    if (bta_dg_trc(kind)) LogMsg(bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, kind), __VA_ARGS__); \
  } while (0)
#define APPL_TRACE_ERROR(...) BTA_DG_TRACE(TRACE_TYPE_ERROR, __VA_ARGS__)
#define APPL_TRACE_WARNING(...) BTA_DG_TRACE(TRACE_TYPE_WARNING, __VA_ARGS__)
#define APPL_TRACE_API(...) BTA_DG_TRACE(TRACE_TYPE_API, __VA_ARGS__)
#define APPL_TRACE_EVENT(...) BTA_DG_TRACE(TRACE_TYPE_EVENT, __VA_ARGS__)
#define APPL_TRACE_DEBUG(...) BTA_DG_TRACE(TRACE_TYPE_DEBUG, __VA_ARGS__)

// The order is a contract: the low byte of an event is its row in each state table, so 0x409 (port
// open) is row 9. Moving or inserting an event up to 0x411 means changing all four tables. The
// last three have no row and are dealt with in bta_dg_hdl_event.
enum : uint16_t {
  BTA_DG_CLOSE_REQ_EVT = BTA_SYS_EVT_START(BTA_ID_DG),  // 0x400
  BTA_DG_SHUTDOWN_REQ_EVT,
  BTA_DG_LISTEN_REQ_EVT,
  BTA_DG_OPEN_REQ_EVT,
  BTA_DG_TX_READY_EVT,
  BTA_DG_RX_READY_EVT,
  BTA_DG_TX_FLOW_EVT,
  BTA_DG_RX_WRITEBUF_EVT,
  BTA_DG_CONTROL_REQ_EVT,
  BTA_DG_PORT_OPEN_EVT,
  BTA_DG_PORT_CLOSE_EVT,
  BTA_DG_PORT_TX_EMPTY_EVT,
  BTA_DG_PORT_RX_DATA_EVT,
  BTA_DG_PORT_FLOW_EVT,
  BTA_DG_PORT_MODEM_EVT,
  BTA_DG_DISC_RESULT_EVT,
  BTA_DG_DISC_OK_EVT,
  BTA_DG_DISC_FAIL_EVT,  // 0x411: the last row of the state tables
  BTA_DG_DISABLE_REQ_EVT,
  BTA_DG_ENABLE_REQ_EVT,
  BTA_DG_PORT_CBACK_EVT,  // 0x414
};
// Counts 0x400 to 0x411. It sizes the state tables and is the bound that bta_dg_sm_execute checks.
constexpr int BTA_DG_NUM_SM_EVTS = 18;

// The values index bta_dg_st_tbl. Init must stay 0, since a newly cleared block starts there.
enum : uint8_t { BTA_DG_INIT_ST = 0, BTA_DG_OPENING_ST = 1, BTA_DG_OPEN_ST = 2, BTA_DG_CLOSING_ST = 3 };

// The port events the module asks for.
constexpr uint32_t BTA_DG_PORT_EV_MASK = 0x30D1D;

// The discovery buffer: the wanted name, then the discovery database (larger
// than a 32-bit build's 414 bytes: the database's nodes hold pointers).
constexpr uint16_t BTA_DG_DISC_NAME_LEN = BTA_DG_SERVICE_NAME_LEN + 1;
constexpr uint16_t BTA_DG_DISC_DB_SIZE = 1024;
// 36 + 1024 = 1060 bytes.
constexpr uint16_t BTA_DG_DISC_BUF_SIZE = BTA_DG_DISC_NAME_LEN + BTA_DG_DISC_DB_SIZE;
// Port handles run from 1 to 32; one outside that range is never mapped to a block.
constexpr int BTA_DG_NUM_PORT_HANDLES = 32;

struct tBTA_DG_API_ENABLE {
  BT_HDR hdr;
  tBTA_DG_CBACK* p_cback;
};
struct tBTA_DG_API_LISTEN {
  BT_HDR hdr;
  char name[BTA_DG_SERVICE_NAME_LEN + 1];
  tBTA_SEC sec_mask;
  tBTA_SERVICE_ID service;
  uint8_t app_id;
};
struct tBTA_DG_API_OPEN {
  BT_HDR hdr;
  char name[BTA_DG_SERVICE_NAME_LEN + 1];
  BD_ADDR bd_addr;
  tBTA_SEC sec_mask;
  tBTA_SERVICE_ID service;
  uint8_t app_id;
};
struct tBTA_DG_CI_TX_FLOW {
  BT_HDR hdr;
  uint8_t enable;
};
struct tBTA_DG_CI_CONTROL {
  BT_HDR hdr;
  uint8_t signals;
  uint8_t values;
};
struct tBTA_DG_DISC_RESULT {
  BT_HDR hdr;
  uint16_t status;
};
// The event field is a bit mask, so one message can report several port events; the handler splits
// it into separate state machine events.
struct tBTA_DG_PORT_CBACK_MSG {
  BT_HDR hdr;
  uint32_t event;
};
// Each member begins with the BT_HDR, so hdr can be read whichever message arrived. The other
// members are valid only for their own message. An action may be run with a different one: disable
// passes a bare header to the close and shutdown actions, and port events pass port_cback.
union tBTA_DG_DATA {
  BT_HDR hdr;
  tBTA_DG_API_ENABLE api_enable;
  tBTA_DG_API_LISTEN api_listen;
  tBTA_DG_API_OPEN api_open;
  tBTA_DG_CI_TX_FLOW ci_tx_flow;
  tBTA_DG_CI_CONTROL ci_control;
  tBTA_DG_DISC_RESULT disc_result;
  tBTA_DG_PORT_CBACK_MSG port_cback;
};

// One listening server or one client connection. Its place in the array plus 1 is the DG handle. A
// free block is all zeros.
struct tBTA_DG_SCB {
  char name[BTA_DG_SERVICE_NAME_LEN + 1];
  BD_ADDR peer_addr;
  // bta_dg_scb_dealloc clears this pointer without freeing the buffer, so the buffer has to be
  // released first, which is the job of the BTA_DG_FREE_DB rows.
  uint8_t* p_disc_buf;  // a kernel buffer while a client discovers
  uint32_t sdp_handle;
  // 0 while there is no port; otherwise it leads back to this block through hdl_to_scb.
  uint16_t port_handle;
  uint16_t mtu;
  tBTA_SERVICE_ID service;
  tBTA_SEC sec_mask;
  uint8_t peer_flow;
  uint8_t app_flow;
  uint8_t in_use;
  uint8_t dealloc;
  // Decides what disable does to the block: a server is shut down, a client is closed.
  uint8_t is_server;
  uint8_t state;
  uint8_t app_id;
  uint8_t scn;
  uint8_t data_cfg;
};

struct tBTA_DG_CB {
  tBTA_DG_SCB scb[BTA_DG_NUM_CONN];
  // With port handle 7 on the third block, hdl_to_scb[6] is 3.
  uint8_t hdl_to_scb[BTA_DG_NUM_PORT_HANDLES];  // port handle - 1 -> DG handle, 0 none
  tBTA_DG_CBACK* p_cback;
};
extern tBTA_DG_CB bta_dg_cb;

struct tBTA_DG_CFG {
  uint16_t mtu[BTA_DG_NUM_SERVICES];
};
extern const tBTA_DG_CFG bta_dg_cfg;
extern const tBTA_DG_CFG* p_bta_dg_cfg;
extern const uint16_t bta_dg_uuid[BTA_DG_NUM_SERVICES];
extern const uint8_t bta_dg_sec_id[BTA_DG_NUM_SERVICES];
extern const uint8_t bta_dg_sig[2][4];
extern const tBTA_SYS_REG bta_dg_reg;

// Returns FALSE when the message has been handed on or freed already, TRUE when it is still the
// dispatcher's to free.
BOOLEAN bta_dg_hdl_event(BT_HDR* p_msg);
void bta_dg_sm_execute(tBTA_DG_SCB* p_scb, uint16_t event, tBTA_DG_DATA* p_data);
tBTA_DG_SCB* bta_dg_scb_alloc();
void bta_dg_scb_dealloc(tBTA_DG_SCB* p_scb);
tBTA_DG_SCB* bta_dg_scb_by_idx(uint16_t idx);
tBTA_DG_SCB* bta_dg_scb_by_handle(uint16_t port_handle);
uint16_t bta_dg_scb_to_idx(const tBTA_DG_SCB* p_scb);

// Actions, in the order of bta_dg_action.
enum : uint8_t {
  BTA_DG_DEL_RECORD,
  BTA_DG_SHUTDOWN,
  BTA_DG_CLOSE,
  BTA_DG_SET_DEALLOC,
  BTA_DG_RX_PATH,
  BTA_DG_TX_PATH,
  BTA_DG_FC_STATE,
  BTA_DG_WRITEBUF,
  BTA_DG_CONTROL,
  BTA_DG_RFC_CONTROL,
  BTA_DG_RFC_OPEN,
  BTA_DG_RFC_CLOSE,
  BTA_DG_DEALLOC,
  BTA_DG_DISC_RESULT,
  BTA_DG_DO_DISC,
  BTA_DG_OPEN,
  BTA_DG_FREE_DB,
  BTA_DG_SETUP_SERVER,
  // Stands for "no action". As the last value it is also the count of real actions and the size of
  // bta_dg_action, so a new action goes before it.
  BTA_DG_IGNORE,  // 18
};
// Actions share this signature so that one table can hold them. By the time an action runs,
// p_scb->state already holds the row's next state.
void bta_dg_del_record(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data);
void bta_dg_shutdown(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data);
void bta_dg_close(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data);
void bta_dg_set_dealloc(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data);
void bta_dg_rx_path(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data);
void bta_dg_tx_path(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data);
void bta_dg_fc_state(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data);
void bta_dg_writebuf(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data);
void bta_dg_control(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data);
void bta_dg_rfc_control(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data);
void bta_dg_rfc_open(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data);
void bta_dg_rfc_close(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data);
void bta_dg_dealloc(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data);
void bta_dg_disc_result(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data);
void bta_dg_do_disc(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data);
void bta_dg_open(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data);
void bta_dg_free_db(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data);
void bta_dg_setup_server(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data);
