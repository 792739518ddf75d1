// The AG module's control block, event handler, state machine and lookups.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "profiles/ag/bta_ag_int.h"
#include "rfcomm/port_api.h"
#include "runtime/gki/bt_trace.h"

// Takes the messages addressed to the audio gateway and turns them into actions on its connection
// blocks. bta_ag_hdl_event deals with enable, disable and flow control itself and passes the rest
// to bta_ag_sm_execute, after allocating a block for a registration or looking one up by handle.
// The state machine is purely table driven: state and event select a row with the next state and
// up to two actions. Timers and helper posts come back in through the same message path, carrying
// handles instead of pointers. The call-out table at the end starts as a set of empty functions,
// so it can be called before one is installed.
tBTA_AG_CB bta_ag_cb;

const uint16_t bta_ag_uuid[BTA_AG_NUM_IDX] = {UUID_SERVCLASS_HEADSET_AUDIO_GATEWAY, UUID_SERVCLASS_AG_HANDSFREE};
const uint8_t bta_ag_sec_id[BTA_AG_NUM_IDX] = {12, 29};
const uint8_t bta_ag_svc_id[BTA_AG_NUM_IDX] = {BTA_AG_HSP_SERVICE_ID, BTA_AG_HFP_SERVICE_ID};
const uint32_t bta_ag_svc_mask[BTA_AG_NUM_IDX] = {BTA_HSP_SERVICE_MASK, BTA_HFP_SERVICE_MASK};

void bta_ag_trace(uint8_t kind, const char* fmt, ...) {
  // A line passes only if the level is above its kind: errors, kind 0, need level 1, and debug
  // lines, kind 4, need level 5.
  if (appl_trace_level.load() <= kind) return;
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  // Longer text is cut to 255 characters and a terminator.
  std::vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  // Peers drive most of these lines: each kind has its own limit.
  static hvp_log_limit limits[5];
  // The finished text goes through "%s" so that percent signs in it are not read as conversions. A
  // kind outside the array shares the limit of kind 0.
  LogMsgLimited(&limits[kind < 5 ? kind : 0], bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, kind), "%s", text);
}

namespace {

// One past the last action index, so it can mark an empty slot without clashing with an action.
constexpr uint8_t BTA_AG_IGNORE = 31;
enum : uint8_t {
  // These values index bta_ag_action, so both lists must keep the same order.
  REGISTER = 0, DEREGISTER, START_OPEN, RFC_DO_OPEN, RFC_DO_CLOSE, START_DEREG, START_CLOSE, RFC_OPEN,
  RFC_ACP_OPEN, RFC_CLOSE, RFC_FAIL, RFC_DATA, DISC_INT_RES, DISC_FAIL, DISC_ACP_RES, FREE_DB, SCO_CONN_OPEN,
  SCO_CONN_CLOSE, SCO_LISTEN, SCO_OPEN, SCO_CLOSE, SCO_SHUTDOWN, POST_SCO_OPEN, POST_SCO_CLOSE, SVC_CONN_OPEN,
  RESULT, SETCODEC, SEND_RING, CI_SCO_DATA, CI_RX_DATA, RCVD_SLC_READY, NUM_ACTIONS
};
// Fails when an action is added without moving BTA_AG_IGNORE: the new one would get index 31 and
// be skipped as empty. It checks the count, not the order.
static_assert(NUM_ACTIONS == 31);

using tBTA_AG_ACTION = void (*)(tBTA_AG_SCB*, tBTA_AG_DATA*);
// An entry missing at the end would compile and leave a null pointer, as the size comes from
// NUM_ACTIONS.
constexpr tBTA_AG_ACTION bta_ag_action[NUM_ACTIONS] = {
    bta_ag_register,      bta_ag_deregister,      bta_ag_start_open,     bta_ag_rfc_do_open,
    bta_ag_rfc_do_close,  bta_ag_start_dereg,     bta_ag_start_close,    bta_ag_rfc_open,
    bta_ag_rfc_acp_open,  bta_ag_rfc_close,       bta_ag_rfc_fail,       bta_ag_rfc_data,
    bta_ag_disc_int_res,  bta_ag_disc_fail,       bta_ag_disc_acp_res,   bta_ag_free_db,
    bta_ag_sco_conn_open, bta_ag_sco_conn_close,  bta_ag_sco_listen,     bta_ag_sco_open,
    bta_ag_sco_close,     bta_ag_sco_shutdown,    bta_ag_post_sco_open,  bta_ag_post_sco_close,
    bta_ag_svc_conn_open, bta_ag_result,          bta_ag_setcodec,       bta_ag_send_ring,
    bta_ag_ci_sco_data,   bta_ag_ci_rx_data,      bta_ag_rcvd_slc_ready,
};

// An empty act1 ends the row, so a single action must stand in act1, not in act2.
struct tROW {
  uint8_t act1, act2, next;
};
constexpr uint8_t X = BTA_AG_IGNORE;
constexpr uint8_t I = BTA_AG_INIT_ST, O = BTA_AG_OPENING_ST, P = BTA_AG_OPEN_ST, C = BTA_AG_CLOSING_ST;

// The rows go by position, one per event low byte. A row missing at the end would be zero-filled,
// which reads as REGISTER twice, not as ignored.
constexpr tROW bta_ag_st_init[BTA_AG_MAX_SM_EVT + 1] = {
    {REGISTER, X, I},      {DEREGISTER, X, I}, {START_OPEN, X, O},     {X, X, I},   {X, X, I}, {X, X, I},
    {X, X, I},             {X, X, I},          {RFC_ACP_OPEN, SCO_LISTEN, P},       {X, X, I}, {X, X, I},
    {X, X, I},             {SCO_CONN_OPEN, X, I}, {SCO_CONN_CLOSE, X, I}, {FREE_DB, X, I}, {X, X, I},
    {X, X, I},             {X, X, I},          {X, X, I},              {X, X, I},   {X, X, I}, {X, X, I},
    {X, X, I},
};
// Discovery drives this state: its result (row 15) and its success (row 16) stay here, the latter
// starting the RFCOMM open, while a failure (row 17) returns to init.
constexpr tROW bta_ag_st_opening[BTA_AG_MAX_SM_EVT + 1] = {
    {X, X, O},           {RFC_DO_CLOSE, START_DEREG, C}, {X, X, O}, {RFC_DO_CLOSE, X, C}, {X, X, O}, {X, X, O},
    {X, X, O},           {X, X, O},            {RFC_OPEN, SCO_LISTEN, P}, {RFC_FAIL, X, I}, {X, X, O},
    {X, X, O},           {SCO_CONN_OPEN, X, O}, {SCO_CONN_CLOSE, X, O}, {X, X, O}, {DISC_INT_RES, X, O},
    {RFC_DO_OPEN, X, O}, {DISC_FAIL, X, I},    {X, X, O},             {X, X, O},   {X, X, O}, {X, X, O},
    {X, X, O},
};
// The one state that handles results, AT data, ring and service timeouts. A lost port (row 9) goes
// straight to init, while a requested close passes through closing.
constexpr tROW bta_ag_st_open[BTA_AG_MAX_SM_EVT + 1] = {
    {X, X, P},        {START_CLOSE, START_DEREG, C}, {X, X, P},   {START_CLOSE, X, C}, {SCO_OPEN, X, P},
    {SCO_CLOSE, X, P}, {RESULT, X, P},   {SETCODEC, X, P},          {X, X, P},           {RFC_CLOSE, X, I},
    {X, X, P},        {RFC_DATA, X, P},  {SCO_CONN_OPEN, POST_SCO_OPEN, P}, {SCO_CONN_CLOSE, POST_SCO_CLOSE, P},
    {DISC_ACP_RES, X, P}, {X, X, P},     {X, X, P},                 {X, X, P},           {CI_RX_DATA, X, P},
    {SEND_RING, X, P}, {SVC_CONN_OPEN, X, P}, {CI_SCO_DATA, X, P},  {RCVD_SLC_READY, X, P},
};
// Waits for the port to close (row 9) or for an outstanding discovery to end (row 15); only these
// two lead back to init through the table.
constexpr tROW bta_ag_st_closing[BTA_AG_MAX_SM_EVT + 1] = {
    {X, X, C},         {START_DEREG, X, C}, {X, X, C}, {X, X, C}, {X, X, C}, {X, X, C},
    {X, X, C},         {X, X, C},           {X, X, C}, {RFC_CLOSE, X, I}, {X, X, C},
    {X, X, C},         {SCO_CONN_OPEN, X, C}, {SCO_CONN_CLOSE, POST_SCO_CLOSE, C}, {FREE_DB, X, C},
    {FREE_DB, X, I},   {X, X, C},           {X, X, C}, {X, X, C}, {X, X, C}, {X, X, C}, {X, X, C},
    {X, X, C},
};
// Indexed by the state value, so the order must follow the state enum.
constexpr const tROW* bta_ag_st_tbl[] = {bta_ag_st_init, bta_ag_st_opening, bta_ag_st_open, bta_ag_st_closing};

// Hands out the first free block, zeroed and therefore in the init state, or null when both are
// taken.
tBTA_AG_SCB* bta_ag_scb_alloc() {
  for (int i = 0; i < BTA_AG_NUM_SCB; ++i) {
    tBTA_AG_SCB* p_scb = &bta_ag_cb.scb[i];
    if (!p_scb->in_use) {
      std::memset(p_scb, 0, sizeof(*p_scb));
      p_scb->in_use = TRUE;
      p_scb->sco_idx = BTM_INVALID_SCO_INDEX;
      p_scb->act_timer.p_cback = bta_ag_timer_cback;
      // Lets the timer callback, which gets only the timer entry, find its block.
      p_scb->act_timer.param = reinterpret_cast<uintptr_t>(p_scb);
      AG_DEBUG("bta_ag_scb_alloc %d", bta_ag_scb_to_idx(p_scb));
      return p_scb;
    }
  }
  AG_WARNING("Out of ag scbs");
  return nullptr;
}

}  // namespace

void bta_ag_app_cback(uint8_t event, tBTA_AG* p_data) {
  if (bta_ag_cb.p_cback != nullptr) bta_ag_cb.p_cback(event, p_data);
}

// Returns a block to the free state. The timer, AT parser, queue and discovery database must be
// released before the memset, which wipes the only references this block has to them. Ports,
// records and the SCO link are not touched, so the caller has to close those first.
void bta_ag_scb_dealloc(tBTA_AG_SCB* p_scb) {
  AG_DEBUG("bta_ag_scb_dealloc %d", bta_ag_scb_to_idx(p_scb));
  bta_sys_stop_timer(&p_scb->act_timer);
  bta_ag_at_reinit(&p_scb->at_cb);
  bta_ag_port_purge(p_scb);
  if (p_scb->p_disc_db != nullptr) GKI_freebuf(p_scb->p_disc_db);
  std::memset(p_scb, 0, sizeof(*p_scb));
  // The memset has just wiped this, and zero does not stand for an absent link.
  p_scb->sco_idx = BTM_INVALID_SCO_INDEX;
}

// Handles start at 1 so that 0 can mean none: scb[0] gives 1 and scb[1] gives 2. The pointer must
// point into the global array.
uint16_t bta_ag_scb_to_idx(const tBTA_AG_SCB* p_scb) { return static_cast<uint16_t>((p_scb - bta_ag_cb.scb) + 1); }

// Refuses 0, numbers above 2 and blocks not in use, so a message that arrives after its block was
// freed is dropped here.
tBTA_AG_SCB* bta_ag_scb_by_idx(uint16_t idx) {
  if (idx == 0 || idx > BTA_AG_NUM_SCB) {
    AG_DEBUG("ag scb idx %d out of range", idx);
    return nullptr;
  }
  tBTA_AG_SCB* p_scb = &bta_ag_cb.scb[idx - 1];
  if (!p_scb->in_use) {
    AG_WARNING("ag scb idx %d not allocated", idx);
    return nullptr;
  }
  return p_scb;
}

// Hands-free wins when both service bits are set, and a mask with neither gives headset.
uint8_t bta_ag_service_to_idx(uint32_t services) { return (services & BTA_HFP_SERVICE_MASK) ? BTA_AG_HFP : BTA_AG_HSP; }

// Gives the handle of the first block in use with this address, whatever its state, or 0 for a
// null or unknown address.
uint16_t bta_ag_idx_by_bdaddr(const uint8_t* peer_addr) {
  if (peer_addr != nullptr) {
    for (int i = 0; i < BTA_AG_NUM_SCB; ++i) {
      const tBTA_AG_SCB* p_scb = &bta_ag_cb.scb[i];
      if (p_scb->in_use && bdcmp(peer_addr, p_scb->peer_addr) == 0) return bta_ag_scb_to_idx(p_scb);
    }
  }
  AG_WARNING("No ag scb for peer addr");
  return 0;
}

BOOLEAN bta_ag_other_scb_open(const tBTA_AG_SCB* p_curr_scb) {
  for (int i = 0; i < BTA_AG_NUM_SCB; ++i) {
    const tBTA_AG_SCB* p_scb = &bta_ag_cb.scb[i];
    // A block that is still opening or already closing does not count.
    if (p_scb->in_use && p_scb != p_curr_scb && p_scb->state == BTA_AG_OPEN_ST) return TRUE;
  }
  AG_DEBUG("No other ag scb open");
  return FALSE;
}

// Allocates room for the word as well and zeroes it, so an action that reads it finds 0. Without a
// free buffer the event is lost and the caller is not told.
void bta_ag_post(uint16_t event, uint16_t handle) {
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(tBTA_AG_DISC_RESULT)));
  if (p == nullptr) return;
  std::memset(p, 0, sizeof(tBTA_AG_DISC_RESULT));
  p->event = event;
  p->layer_specific = handle;
  bta_sys_sendmsg(p);
}

void bta_ag_post_word(uint16_t event, uint16_t handle, uint16_t word) {
  auto* p = static_cast<tBTA_AG_DISC_RESULT*>(GKI_getbuf(sizeof(tBTA_AG_DISC_RESULT)));
  if (p == nullptr) return;
  std::memset(p, 0, sizeof(*p));
  p->hdr.event = event;
  p->hdr.layer_specific = handle;
  p->status = word;  // the port handle of an RFCOMM message sits at the same place
  bta_sys_sendmsg(p);
}

// Only posts the event, so the work is done when the message is handled and the block is looked up
// again by its handle.
void bta_ag_timer_cback(void* p) {
  auto* p_tle = static_cast<tGKI_TIMER_LIST_ENTRY*>(p);
  auto* p_scb = reinterpret_cast<tBTA_AG_SCB*>(p_tle->param);
  bta_ag_post(p_tle->event, bta_ag_scb_to_idx(p_scb));
}

// Looks up the row for the current state and event and runs it. For example, a port close, 0x509,
// in the open state takes row 9, runs bta_ag_rfc_close and leaves the block in init.
void bta_ag_sm_execute(tBTA_AG_SCB* p_scb, uint16_t event, tBTA_AG_DATA* p_data) {
  AG_EVENT("AG evt (hdl 0x%04x): State %d, Event 0x%04x", bta_ag_scb_to_idx(p_scb), p_scb->state, event);
  const uint8_t row = static_cast<uint8_t>(event & 0x00FF);
  if (row > BTA_AG_MAX_SM_EVT) {
    AG_ERROR("AG evt out of range, ignoring...");
    return;
  }
  const tROW& r = bta_ag_st_tbl[p_scb->state][row];
  // Set before the actions run, so that an action which frees the block or feeds in another event
  // has the last word on the state.
  p_scb->state = r.next;
  if (r.act1 == BTA_AG_IGNORE) return;
  bta_ag_action[r.act1](p_scb, p_data);
  if (r.act2 != BTA_AG_IGNORE) bta_ag_action[r.act2](p_scb, p_data);
}

// Does not free the message on any path and returns TRUE even for events it drops.
BOOLEAN bta_ag_hdl_event(BT_HDR* p_msg) {
  auto* p_data = reinterpret_cast<tBTA_AG_DATA*>(p_msg);
  switch (p_msg->event) {
    case BTA_AG_API_ENABLE_EVT: {
      // Runs in the protocol task: nothing else touches the block meanwhile.
      // A block still in use from before (enabled again before its close
      // ended) gives back its ports, records, link, timer and buffers first.
      for (auto& scb : bta_ag_cb.scb) scb.dealloc = scb.in_use;
      // Starts only after the pass above has marked all blocks in use, so while the first is torn
      // down the second already counts as leaving.
      for (auto& scb : bta_ag_cb.scb) {
        if (!scb.in_use) continue;
        bta_ag_del_records(&scb, p_data);
        bta_ag_close_servers(&scb, scb.reg_services);
        if (scb.conn_handle != 0) RFCOMM_RemoveConnection(scb.conn_handle);
        if (scb.sco_idx != BTM_INVALID_SCO_INDEX) BTM_RemoveSco(scb.sco_idx);
        bta_ag_scb_dealloc(&scb);
      }
      // Must follow the teardown, which still needs the handles and profile entries held here.
      std::memset(&bta_ag_cb, 0, sizeof(bta_ag_cb));
      for (auto& scb : bta_ag_cb.scb) scb.sco_idx = BTM_INVALID_SCO_INDEX;
      // Stored before the report below, which goes out through this pointer.
      bta_ag_cb.p_cback = p_data->api_enable.p_cback;
      bta_ag_cb.parse_mode = p_data->api_enable.parse_mode;
      bta_ag_co_if()->init();
      bta_ag_app_cback(BTA_AG_ENABLE_EVT, nullptr);
      break;
    }
    case BTA_AG_API_DISABLE_EVT:
      for (auto& scb : bta_ag_cb.scb) {
        // The event passed differs from the one in the message header, which still says disable.
        // The callback stays in place, so the actions can still report to the application.
        if (scb.in_use) bta_ag_sm_execute(&scb, BTA_AG_API_DEREGISTER_EVT, p_data);
      }
      break;
    case BTA_AG_CI_RX_FLOW_EVT:
      if (tBTA_AG_SCB* p_scb = bta_ag_scb_by_idx(p_msg->layer_specific)) {
        if (p_scb->conn_handle != 0) PORT_FlowControl(p_scb->conn_handle, p_data->disc_result.status ? TRUE : FALSE);
      }
      break;
    case BTA_AG_API_REGISTER_EVT: {
      // A registration has no handle yet, so layer_specific is not looked at; with no free block
      // the message goes no further.
      tBTA_AG_SCB* p_scb = bta_ag_scb_alloc();
      if (p_scb != nullptr) bta_ag_sm_execute(p_scb, p_msg->event, p_data);
      break;
    }
    case BTA_AG_API_RESULT_EVT:
      // Runs the same message on each block in use; any other handle falls through to the normal
      // lookup.
      if (p_msg->layer_specific == BTA_AG_HANDLE_ALL) {
        for (auto& scb : bta_ag_cb.scb) {
          if (scb.in_use) bta_ag_sm_execute(&scb, p_msg->event, p_data);
        }
        break;
      }
      [[fallthrough]];
    default:
      if (tBTA_AG_SCB* p_scb = bta_ag_scb_by_idx(p_msg->layer_specific)) bta_ag_sm_execute(p_scb, p_msg->event, p_data);
      break;
  }
  return TRUE;
}

// ---- call-outs ----------------------------------------------------------------

namespace {
void co_init() {}
void co_tx_write(uint16_t, const uint8_t*, uint16_t) {}
void co_data_open(uint16_t, uint8_t) {}
void co_data_close(uint16_t) {}
void co_audio_state(uint16_t, uint8_t, uint8_t) {}
// Stands in until a real table is installed, which spares the callers a null check.
constexpr tBTA_AG_CO_IF kNoCo = {co_init, co_tx_write, co_data_open, co_data_close, co_audio_state};
std::atomic<const tBTA_AG_CO_IF*> g_co_if{&kNoCo};
}  // namespace

// Only the pointer is kept, so the table must outlive its use. Null restores the empty functions.
// Its init runs when an enable message is handled, so a table installed later misses that call.
void bta_ag_co_install(const tBTA_AG_CO_IF* p_if) { g_co_if.store(p_if != nullptr ? p_if : &kNoCo); }
const tBTA_AG_CO_IF* bta_ag_co_if() { return g_co_if.load(); }
