// The data gateway module's control block, configuration, event handler and
// state machine.
#include <cstring>

#include "profiles/dg/bta_dg_int.h"
#include "runtime/gki/gki.h"

// There is no lock around this, so it relies on being used from the protocol task alone. Until
// enable it is all zeros, and lookups find nothing.
tBTA_DG_CB bta_dg_cb;

// In service order (serial port, dial-up, fax, LAN access), which is why the Bluetooth class
// numbers do not ascend.
const uint16_t bta_dg_uuid[BTA_DG_NUM_SERVICES] = {0x1101, 0x1103, 0x1111, 0x1102};
const uint8_t bta_dg_sec_id[BTA_DG_NUM_SERVICES] = {1, 3, 11, 1};
// In the same service order: LAN access gets 330, the others 1670.
const tBTA_DG_CFG bta_dg_cfg = {{1670, 1670, 1670, 330}};
const tBTA_DG_CFG* p_bta_dg_cfg = &bta_dg_cfg;
// [0] clears, [1] sets: DTR, RTS, RI, DCD.
const uint8_t bta_dg_sig[2][4] = {{2, 4, 6, 8}, {1, 3, 5, 7}};

const tBTA_SYS_REG bta_dg_reg = {bta_dg_hdl_event, BTA_DgDisable};

namespace {

using tBTA_DG_ACTION = void (*)(tBTA_DG_SCB*, tBTA_DG_DATA*);
// Indexed by the action enum, so the two orders must match: BTA_DG_RFC_OPEN is 10, and entry 10 is
// bta_dg_rfc_open. A missing entry would compile and leave a null pointer at the end.
constexpr tBTA_DG_ACTION bta_dg_action[BTA_DG_IGNORE] = {
    bta_dg_del_record, bta_dg_shutdown,    bta_dg_close,     bta_dg_set_dealloc, bta_dg_rx_path,  bta_dg_tx_path,
    bta_dg_fc_state,   bta_dg_writebuf,    bta_dg_control,   bta_dg_rfc_control, bta_dg_rfc_open, bta_dg_rfc_close,
    bta_dg_dealloc,    bta_dg_disc_result, bta_dg_do_disc,   bta_dg_open,        bta_dg_free_db,  bta_dg_setup_server,
};

// A row: first action, second action, next state (kKeep: unchanged).
constexpr uint8_t kKeep = 0xFF;
struct tBTA_DG_ROW {
  uint8_t act1, act2, next;
};
constexpr uint8_t X = BTA_DG_IGNORE;
// Runs nothing and keeps the state.
constexpr tBTA_DG_ROW kIgn = {X, X, kKeep};

using tBTA_DG_ST_TBL = tBTA_DG_ROW[BTA_DG_NUM_SM_EVTS];

// A new block starts here, and a server stays here until a peer connects and PORT_OPEN arrives. A
// close request is ignored, so a waiting server ends by shutdown, which frees the block at once as
// there is no connection to wait for. RX_WRITEBUF has an action in all four tables because its
// message carries a buffer that someone must take over.
constexpr tBTA_DG_ST_TBL bta_dg_st_init = {
    /* CLOSE_REQ */ kIgn,
    /* SHUTDOWN_REQ */ {BTA_DG_SHUTDOWN, BTA_DG_DEALLOC, BTA_DG_INIT_ST},
    /* LISTEN_REQ */ {BTA_DG_SETUP_SERVER, X, BTA_DG_INIT_ST},
    /* OPEN_REQ */ {BTA_DG_DO_DISC, X, BTA_DG_OPENING_ST},
    /* TX_READY */ kIgn,
    /* RX_READY */ kIgn,
    /* TX_FLOW */ kIgn,
    /* RX_WRITEBUF */ {BTA_DG_WRITEBUF, X, kKeep},
    /* CONTROL_REQ */ kIgn,
    /* PORT_OPEN */ {BTA_DG_RFC_OPEN, X, BTA_DG_OPEN_ST},
    /* PORT_CLOSE */ kIgn,
    /* PORT_TX_EMPTY */ kIgn,
    /* PORT_RX_DATA */ kIgn,
    /* PORT_FLOW */ kIgn,
    /* PORT_MODEM */ {BTA_DG_RFC_CONTROL, X, kKeep},
    /* DISC_RESULT */ kIgn,
    /* DISC_OK */ kIgn,
    /* DISC_FAIL */ kIgn,
};

// A client's path: discovery, then the port. DISC_OK frees the database before opening, so
// bta_dg_open can use only what was saved in the block. DISC_FAIL frees it too, then goes through
// the same close action as a lost port.
constexpr tBTA_DG_ST_TBL bta_dg_st_opening = {
    /* CLOSE_REQ */ {BTA_DG_CLOSE, X, BTA_DG_CLOSING_ST},
    /* SHUTDOWN_REQ */ kIgn,
    /* LISTEN_REQ */ kIgn,
    /* OPEN_REQ */ kIgn,
    /* TX_READY */ kIgn,
    /* RX_READY */ kIgn,
    /* TX_FLOW */ kIgn,
    /* RX_WRITEBUF */ {BTA_DG_WRITEBUF, X, kKeep},
    /* CONTROL_REQ */ kIgn,
    /* PORT_OPEN */ {BTA_DG_RFC_OPEN, X, BTA_DG_OPEN_ST},
    /* PORT_CLOSE */ {BTA_DG_RFC_CLOSE, X, BTA_DG_INIT_ST},
    /* PORT_TX_EMPTY */ kIgn,
    /* PORT_RX_DATA */ kIgn,
    /* PORT_FLOW */ kIgn,
    /* PORT_MODEM */ {BTA_DG_RFC_CONTROL, X, kKeep},
    /* DISC_RESULT */ {BTA_DG_DISC_RESULT, X, kKeep},
    /* DISC_OK */ {BTA_DG_FREE_DB, BTA_DG_OPEN, kKeep},
    /* DISC_FAIL */ {BTA_DG_FREE_DB, BTA_DG_RFC_CLOSE, BTA_DG_INIT_ST},
};

// TX means towards the application and RX towards the peer. So received port data runs the TX
// path, while an emptied port or a port flow change runs the RX path. TX_FLOW records the new flow
// state first, so the TX path that follows acts on it.
constexpr tBTA_DG_ST_TBL bta_dg_st_open = {
    /* CLOSE_REQ */ {BTA_DG_CLOSE, X, BTA_DG_CLOSING_ST},
    /* SHUTDOWN_REQ */ {BTA_DG_SHUTDOWN, X, BTA_DG_CLOSING_ST},
    /* LISTEN_REQ */ kIgn,
    /* OPEN_REQ */ kIgn,
    /* TX_READY */ {BTA_DG_TX_PATH, X, kKeep},
    /* RX_READY */ {BTA_DG_RX_PATH, X, kKeep},
    /* TX_FLOW */ {BTA_DG_FC_STATE, BTA_DG_TX_PATH, kKeep},
    /* RX_WRITEBUF */ {BTA_DG_WRITEBUF, X, kKeep},
    /* CONTROL_REQ */ {BTA_DG_CONTROL, X, kKeep},
    /* PORT_OPEN */ kIgn,
    /* PORT_CLOSE */ {BTA_DG_RFC_CLOSE, X, BTA_DG_INIT_ST},
    /* PORT_TX_EMPTY */ {BTA_DG_RX_PATH, X, kKeep},
    /* PORT_RX_DATA */ {BTA_DG_TX_PATH, X, kKeep},
    /* PORT_FLOW */ {BTA_DG_RX_PATH, X, kKeep},
    /* PORT_MODEM */ {BTA_DG_RFC_CONTROL, X, kKeep},
    /* DISC_RESULT */ kIgn,
    /* DISC_OK */ kIgn,
    /* DISC_FAIL */ kIgn,
};

// Waits for PORT_CLOSE while data can still move. A port that opens after the close request is
// closed again. If the close came during discovery, the discovery result ends the wait: the
// database is freed and the block returns to init. A shutdown here marks the block for release
// later instead of freeing it under an open port.
constexpr tBTA_DG_ST_TBL bta_dg_st_closing = {
    /* CLOSE_REQ */ kIgn,
    /* SHUTDOWN_REQ */ {BTA_DG_DEL_RECORD, BTA_DG_SET_DEALLOC, BTA_DG_CLOSING_ST},
    /* LISTEN_REQ */ kIgn,
    /* OPEN_REQ */ kIgn,
    /* TX_READY */ {BTA_DG_TX_PATH, X, kKeep},
    /* RX_READY */ kIgn,
    /* TX_FLOW */ {BTA_DG_FC_STATE, BTA_DG_TX_PATH, kKeep},
    /* RX_WRITEBUF */ {BTA_DG_WRITEBUF, X, kKeep},
    /* CONTROL_REQ */ {BTA_DG_CONTROL, X, kKeep},
    /* PORT_OPEN */ {BTA_DG_CLOSE, X, kKeep},
    /* PORT_CLOSE */ {BTA_DG_RFC_CLOSE, X, BTA_DG_INIT_ST},
    /* PORT_TX_EMPTY */ {BTA_DG_RX_PATH, X, kKeep},
    /* PORT_RX_DATA */ {BTA_DG_TX_PATH, X, kKeep},
    /* PORT_FLOW */ {BTA_DG_RX_PATH, X, kKeep},
    /* PORT_MODEM */ {BTA_DG_RFC_CONTROL, X, kKeep},
    /* DISC_RESULT */ {BTA_DG_FREE_DB, BTA_DG_RFC_CLOSE, BTA_DG_INIT_ST},
    /* DISC_OK */ kIgn,
    /* DISC_FAIL */ kIgn,
};

// In the order of the state enum, which is the index.
constexpr const tBTA_DG_ROW* bta_dg_st_tbl[] = {bta_dg_st_init, bta_dg_st_opening, bta_dg_st_open, bta_dg_st_closing};

// Without an adaptation: both paths pull, and nothing is read or written.
uint8_t no_init(uint16_t, uint8_t) { return BTA_DG_RX_PULL | BTA_DG_TX_PULL; }
void no_open(uint16_t, uint8_t, uint8_t, uint16_t) {}
void no_close(uint16_t, uint8_t) {}
void no_tx_path(uint16_t, uint8_t) {}
void no_rx_path(uint16_t, uint8_t, uint16_t) {}
// The call-out owns the buffer, so even the table that drops data has to free it, or the pool
// would run dry.
void no_tx_writebuf(uint16_t, uint8_t, BT_HDR* p_buf) { GKI_freebuf(p_buf); }
void no_tx_write(uint16_t, uint8_t, const uint8_t*, uint16_t) {}
void no_rx_flow(uint16_t, uint8_t, uint8_t) {}
void no_control(uint16_t, uint8_t, uint8_t, uint8_t) {}
// Filled by position, so the order must follow the fields of tBTA_DG_CO_IF.
constexpr tBTA_DG_CO_IF kNoCo = {no_init,        no_open,     no_close,   no_tx_path, no_rx_path,
                                 no_tx_writebuf, no_tx_write, no_rx_flow, no_control};
// Atomic, so a table can be installed from another thread while the protocol task reads the
// pointer. It starts at the default table and never becomes null, so callers need no check.
std::atomic<const tBTA_DG_CO_IF*> g_co_if{&kNoCo};

// These events come with the flow of data and would flood the trace.
bool quiet_event(uint16_t event) {
  return event == BTA_DG_TX_READY_EVT || event == BTA_DG_RX_READY_EVT || event == BTA_DG_PORT_TX_EMPTY_EVT ||
         event == BTA_DG_PORT_RX_DATA_EVT;
}

}  // namespace

// The pointer is stored, not the table, so the table must outlive its use.
void bta_dg_co_install(const tBTA_DG_CO_IF* p_if) { g_co_if.store(p_if != nullptr ? p_if : &kNoCo); }
const tBTA_DG_CO_IF* bta_dg_co_if() { return g_co_if.load(); }

// Takes the lowest free block, so handles are reused: with 1 and 3 busy, the next is 2. Returns
// null when all five are taken, and the handler then drops the listen or open request.
tBTA_DG_SCB* bta_dg_scb_alloc() {
  for (int i = 0; i < BTA_DG_NUM_CONN; ++i) {
    tBTA_DG_SCB* p = &bta_dg_cb.scb[i];
    if (p->in_use) continue;
    *p = tBTA_DG_SCB{};
    // Set after the wipe, which would otherwise clear it.
    p->in_use = TRUE;
    APPL_TRACE_DEBUG("bta_dg_scb_alloc %d", i + 1);
    return p;
  }
  APPL_TRACE_WARNING("Out of scbs");
  return nullptr;
}

void bta_dg_scb_dealloc(tBTA_DG_SCB* p_scb) {
  APPL_TRACE_DEBUG("bta_dg_scb_dealloc %d", bta_dg_scb_to_idx(p_scb));
  // The map entry goes before the block is wiped, since the wipe loses the port handle. A block
  // that never had a port holds 0 and is skipped.
  if (p_scb->port_handle >= 1 && p_scb->port_handle <= BTA_DG_NUM_PORT_HANDLES)
    bta_dg_cb.hdl_to_scb[p_scb->port_handle - 1] = 0;
  *p_scb = tBTA_DG_SCB{};
}

// p_scb must point into bta_dg_cb.scb. The third block gives 3; counting from 1 leaves 0 to mean
// none.
uint16_t bta_dg_scb_to_idx(const tBTA_DG_SCB* p_scb) { return static_cast<uint16_t>(p_scb - bta_dg_cb.scb + 1); }

// The index may come from an application and be out of date, so both its range and the block's
// in_use are checked.
tBTA_DG_SCB* bta_dg_scb_by_idx(uint16_t idx) {
  if (idx < 1 || idx > BTA_DG_NUM_CONN) {
    APPL_TRACE_WARNING("scb idx %d out of range", idx);
    return nullptr;
  }
  tBTA_DG_SCB* p = &bta_dg_cb.scb[idx - 1];
  if (!p->in_use) {
    APPL_TRACE_WARNING("scb idx %d not allocated", idx);
    return nullptr;
  }
  return p;
}

// A port handle of 0 or 33 leaves idx at 0, which fails the next test just as an unmapped port
// does.
tBTA_DG_SCB* bta_dg_scb_by_handle(uint16_t port_handle) {
  uint8_t idx = 0;
  if (port_handle >= 1 && port_handle <= BTA_DG_NUM_PORT_HANDLES) idx = bta_dg_cb.hdl_to_scb[port_handle - 1];
  if (idx >= 1 && idx <= BTA_DG_NUM_CONN && bta_dg_cb.scb[idx - 1].in_use) return &bta_dg_cb.scb[idx - 1];
  APPL_TRACE_WARNING("No scb for port handle %d", port_handle);
  return nullptr;
}

void bta_dg_sm_execute(tBTA_DG_SCB* p_scb, uint16_t event, tBTA_DG_DATA* p_data) {
  if (!quiet_event(event))
    APPL_TRACE_EVENT("DG scb=%d event=0x%x state=%d", bta_dg_scb_to_idx(p_scb), event, p_scb->state);
  const uint16_t row = event & BT_SUB_EVT_MASK;
  // Events without a row, such as 0x412, are ignored.
  if (row >= BTA_DG_NUM_SM_EVTS || p_scb->state > BTA_DG_CLOSING_ST) return;
  const tBTA_DG_ROW r = bta_dg_st_tbl[p_scb->state][row];
  // The state changes before the actions run. An action may raise another event, which must see
  // the new state, or may free the block. Writing the state afterwards would undo the nested
  // change or mark a cleared block.
  if (r.next != kKeep) p_scb->state = r.next;
  if (r.act1 != BTA_DG_IGNORE) bta_dg_action[r.act1](p_scb, p_data);
  // A first action that freed the block leaves nothing for the second.
  if (r.act2 != BTA_DG_IGNORE && p_scb->in_use) bta_dg_action[r.act2](p_scb, p_data);
}

BOOLEAN bta_dg_hdl_event(BT_HDR* p_msg) {
  tBTA_DG_DATA* p_data = reinterpret_cast<tBTA_DG_DATA*>(p_msg);
  tBTA_DG_SCB* p_scb;
  switch (p_msg->event) {
    case BTA_DG_CLOSE_REQ_EVT:
    case BTA_DG_SHUTDOWN_REQ_EVT:
    case BTA_DG_DISC_RESULT_EVT:
      // These three carry a DG handle; a discovery result arrives before the client has a port to
      // be found by.
      if ((p_scb = bta_dg_scb_by_idx(p_msg->layer_specific)) != nullptr) bta_dg_sm_execute(p_scb, p_msg->event, p_data);
      break;
    case BTA_DG_LISTEN_REQ_EVT:
    case BTA_DG_OPEN_REQ_EVT:
      if ((p_scb = bta_dg_scb_alloc()) != nullptr) bta_dg_sm_execute(p_scb, p_msg->event, p_data);
      break;
    case BTA_DG_RX_WRITEBUF_EVT:
      if ((p_scb = bta_dg_scb_by_handle(p_msg->layer_specific)) != nullptr) {
        // Ownership passes with the call, so p_msg must not be touched after it.
        bta_dg_sm_execute(p_scb, p_msg->event, p_data);
      } else {
        GKI_freebuf(p_msg);  // nobody took it
      }
      return FALSE;
    case BTA_DG_DISABLE_REQ_EVT:
      for (tBTA_DG_SCB& s : bta_dg_cb.scb) {
        if (!s.in_use) continue;
        // A server waiting in init is freed on the spot, whereas a connected block moves to
        // closing and is finished by a later port event. The blocks stay in place in the array, so
        // freeing one does not disturb the loop.
        bta_dg_sm_execute(&s, s.is_server ? BTA_DG_SHUTDOWN_REQ_EVT : BTA_DG_CLOSE_REQ_EVT, p_data);
      }
      break;
    case BTA_DG_ENABLE_REQ_EVT: {
      tBTA_DG_CBACK* cb = p_data->api_enable.p_cback;
      // Clears all blocks and port mappings, so handles given out earlier no longer resolve. The
      // callback is stored after this, and called last, when the module is ready for use.
      bta_dg_cb = tBTA_DG_CB{};
      bta_dg_cb.p_cback = cb;
      if (cb != nullptr) cb(BTA_DG_ENABLE_EVT, nullptr);
      break;
    }
    case BTA_DG_PORT_CBACK_EVT: {
      // The block may be gone by the time a queued port event is handled; the message is then just
      // freed.
      if ((p_scb = bta_dg_scb_by_handle(p_msg->layer_specific)) == nullptr) break;
      static constexpr struct {
        uint32_t bits;
        uint16_t event;
      } kOrder[] = {{0x10000, BTA_DG_PORT_FLOW_EVT},
                    {0x4, BTA_DG_PORT_TX_EMPTY_EVT},
                    {0x1, BTA_DG_PORT_RX_DATA_EVT},
                    {0x118, BTA_DG_PORT_MODEM_EVT}};
      // One message is replayed as separate events in the order of kOrder. For example, 0x10005
      // gives flow, TX empty, then RX data. The three bits of 0x118 together raise a single modem
      // event.
      for (const auto& o : kOrder) {
        // The block may have gone with an earlier event.
        if ((p_data->port_cback.event & o.bits) != 0 && p_scb->in_use) bta_dg_sm_execute(p_scb, o.event, p_data);
      }
      break;
    }
    default:
      // What is left is keyed by port handle, call-ins and port events alike.
      if ((p_scb = bta_dg_scb_by_handle(p_msg->layer_specific)) != nullptr) bta_dg_sm_execute(p_scb, p_msg->event, p_data);
      break;
  }
  return TRUE;
}
