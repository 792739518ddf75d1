// The object push server's API, event handler and state machine.
#include <cstdio>
#include <cstring>

#include "profiles/op/bta_op_util.h"
#include "profiles/op/bta_ops_int.h"
#include "runtime/gki/bt_trace.h"

// The server's only control block. Posted events reach it through bta_ops_hdl_event, while
// bta_ops_internal_enable and bta_ops_internal_disable work on it directly in their caller's
// context.
tBTA_OPS_CB bta_ops_cb;

namespace {

constexpr tBT_TRACE_TYPE kDebug = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_DEBUG);

const tBTA_SYS_REG bta_ops_reg = {bta_ops_hdl_event, BTA_OpsDisable};

// Action numbers of the state tables; 13 ignores the event.
enum : uint8_t {
  BTA_OPS_API_DISABLE,
  BTA_OPS_API_ACCESSRSP,
  BTA_OPS_API_CLOSE,
  BTA_OPS_CI_WRITE,
  BTA_OPS_CI_READ,
  BTA_OPS_CI_OPEN,
  BTA_OPS_OBX_CONNECT,
  BTA_OPS_OBX_DISC,
  BTA_OPS_OBX_CLOSE,
  BTA_OPS_OBX_ABORT,
  BTA_OPS_OBX_PUT,
  BTA_OPS_OBX_GET,
  BTA_OPS_CLOSE_COMPLETE,
  // Equals the length of bta_ops_action, so it must never be used as an index; bta_ops_sm_execute
  // tests for it first. A new action goes before it, at the same position in both lists.
  BTA_OPS_IGNORE,
};

// Indexed by the action numbers above, which run write, read, open for the file answers, whereas
// the events run open, write, read. Only the state tables translate between the two orders.
constexpr tBTA_OPS_ACTION bta_ops_action[] = {
    bta_ops_api_disable, bta_ops_api_accessrsp, bta_ops_api_close, bta_ops_ci_write, bta_ops_ci_read,
    bta_ops_ci_open,     bta_ops_obx_connect,   bta_ops_obx_disc,  bta_ops_obx_close, bta_ops_obx_abort,
    bta_ops_obx_put,     bta_ops_obx_get,       bta_ops_close_complete,
};

// Row n of each state table belongs to event 0x0700 + n, so 0x070A (PUT) is row 10. The enable and
// AMP events from 0x070D up have no row and are handled in bta_ops_hdl_event.
constexpr int kNumEvents = 13;  // 0x0700 .. 0x070C
struct Row {
  uint8_t action;
  uint8_t next;
};
using StateTbl = Row[kNumEvents];

constexpr uint8_t I = BTA_OPS_IGNORE;
constexpr uint8_t ID = BTA_OPS_IDLE_ST, LS = BTA_OPS_LISTEN_ST, CN = BTA_OPS_CONN_ST, CL = BTA_OPS_CLOSING_ST;

constexpr StateTbl bta_ops_st_idle = {
    {I, ID}, {I, ID}, {I, ID}, {I, ID}, {I, ID}, {I, ID}, {I, ID},
    {I, ID}, {I, ID}, {I, ID}, {I, ID}, {I, ID}, {I, ID},
};
constexpr StateTbl bta_ops_st_listen = {
    {BTA_OPS_API_DISABLE, ID}, {I, LS}, {I, LS}, {I, LS}, {I, LS}, {I, LS}, {BTA_OPS_OBX_CONNECT, CN},
    {I, LS},                   {I, LS}, {I, LS}, {I, LS}, {I, LS}, {I, LS},
};
// A close from either side moves to closing rather than straight to listening, because a file call
// may still be unanswered. Requests and file answers otherwise leave the session connected.
constexpr StateTbl bta_ops_st_connected = {
    {BTA_OPS_API_DISABLE, ID}, {BTA_OPS_API_ACCESSRSP, CN}, {BTA_OPS_API_CLOSE, CL},
    {BTA_OPS_CI_OPEN, CN},     {BTA_OPS_CI_WRITE, CN},      {BTA_OPS_CI_READ, CN},
    {I, CN},                   {BTA_OPS_OBX_DISC, CL},      {BTA_OPS_OBX_ABORT, CN},
    {BTA_OPS_OBX_CLOSE, CL},   {BTA_OPS_OBX_PUT, CN},       {BTA_OPS_OBX_GET, CN},
    {I, CN},
};
// Any file answer arriving here completes the close and returns the server to listening, as does
// the close-complete event itself. New PUT and GET requests are ignored.
constexpr StateTbl bta_ops_st_closing = {
    {BTA_OPS_API_DISABLE, ID},    {I, CL},
    {I, CL},                      {BTA_OPS_CLOSE_COMPLETE, LS},
    {BTA_OPS_CLOSE_COMPLETE, LS}, {BTA_OPS_CLOSE_COMPLETE, LS},
    {I, CL},                      {I, CL},
    {BTA_OPS_OBX_ABORT, CL},      {BTA_OPS_OBX_CLOSE, CL},
    {I, CL},                      {I, CL},
    {BTA_OPS_CLOSE_COMPLETE, LS},
};
// Indexed by the state value, so the order must stay idle, listen, connected, closing (0 to 3).
constexpr const StateTbl* bta_ops_st_tbl[] = {&bta_ops_st_idle, &bta_ops_st_listen, &bta_ops_st_connected,
                                              &bta_ops_st_closing};

void copy_name(char* p_dst, const char* p_src) {
  std::memset(p_dst, 0, BTA_OPS_SERVICE_NAME_LEN + 1);
  if (p_src != nullptr) std::snprintf(p_dst, BTA_OPS_SERVICE_NAME_LEN + 1, "%s", p_src);
}

// The descriptor has to become -1 after the wipe, because 0 is a valid one. The object size starts
// at all ones, not at zero, which would read as an empty object.
void reset_cb(tBTA_OPS_CB* p_cb) {
  std::memset(p_cb, 0, sizeof(*p_cb));
  p_cb->fd = -1;
  p_cb->obj_size = 0xFFFFFFFF;
}

// Wipes the whole control block before copying, so nothing of an earlier session survives. The
// state is already listening when bta_ops_enable runs next.
void store_settings(tBTA_OPS_CB* p_cb, const tBTA_OPS_API_ENABLE* p) {
  reset_cb(p_cb);
  p_cb->p_cback = p->p_cback;
  p_cb->app_id = p->app_id;
  p_cb->srm = p->srm;
  p_cb->sec_mask = p->sec_mask;
  copy_name(p_cb->name, p->name);
  p_cb->state = BTA_OPS_LISTEN_ST;
}

void report(tBTA_OPS_CB* p_cb, tBTA_OPS_EVT event, tBTA_OPS* p_data) {
  if (p_cb->p_cback != nullptr) p_cb->p_cback(event, p_data);
}

}  // namespace

// Packs the settings into a message and returns; the control block changes only when
// bta_ops_hdl_event handles it. The name is copied, so the caller's string need not outlive the
// call.
void BTA_OpsEnable(uint8_t sec_mask, tBTA_OP_FMT_MASK formats, const char* p_service_name, tBTA_OPS_CBACK* p_cback,
                   BOOLEAN srm, uint8_t app_id) {
  bta_sys_register(BTA_ID_OPS, &bta_ops_reg);
  auto* p = static_cast<tBTA_OPS_API_ENABLE*>(GKI_getbuf(sizeof(tBTA_OPS_API_ENABLE)));
  if (p == nullptr) return;
  std::memset(p, 0, sizeof(*p));
  p->hdr.event = BTA_OPS_API_ENABLE_EVT;
  copy_name(p->name, p_service_name);
  p->p_cback = p_cback;
  p->formats = formats;
  p->sec_mask = sec_mask;
  p->srm = srm;
  p->app_id = app_id;
  p->is_restore = FALSE;
  bta_sys_sendmsg(p);
}

void BTA_OpsDisable() {
  bta_sys_deregister(BTA_ID_OPS);
  bta_op_post(BTA_OPS_API_DISABLE_EVT);
}

void BTA_OpsClose() { bta_op_post(BTA_OPS_API_CLOSE_EVT); }

void BTA_OpsAccessRsp(tBTA_OP_OPER oper, tBTA_OP_ACCESS access, const char* p_name) {
  const uint16_t max = p_bta_fs_cfg->max_path_len;
  // One buffer holds the record and the path behind it. With a longest path of 255 characters, 256
  // bytes follow the record, the last one for the terminator.
  auto* p = static_cast<tBTA_OPS_API_ACCESSRSP*>(GKI_getbuf(static_cast<uint16_t>(sizeof(tBTA_OPS_API_ACCESSRSP) + max + 1)));
  if (p == nullptr) return;
  p->hdr.event = BTA_OPS_API_ACCESSRSP_EVT;
  p->oper = oper;
  p->access = access;
  p->p_name = reinterpret_cast<char*>(p + 1);
  p->p_name[0] = '\0';
  if (p_name != nullptr) {
    // strncpy leaves no terminator when the source has max characters or more, hence the explicit
    // one on the next line. A longer path is cut to max.
    std::strncpy(p->p_name, p_name, max);
    p->p_name[max] = '\0';
  }
  bta_sys_sendmsg(p);
}

void bta_ops_obx_cback(tOBX_HANDLE handle, tOBX_EVT obx_event, tOBX_EVT_PARAM param, BT_HDR* p_pkt) {
  uint16_t event;
  switch (obx_event) {
    case OBX_CONNECT_REQ_EVT: event = BTA_OPS_OBX_CONN_EVT; break;
    case OBX_DISCONNECT_REQ_EVT: event = BTA_OPS_OBX_DISC_EVT; break;
    case OBX_PUT_REQ_EVT: event = BTA_OPS_OBX_PUT_EVT; break;
    case OBX_GET_REQ_EVT: event = BTA_OPS_OBX_GET_EVT; break;
    case OBX_ABORT_REQ_EVT: event = BTA_OPS_OBX_ABORT_EVT; break;
    case OBX_CLOSE_IND_EVT: event = BTA_OPS_OBX_CLOSE_EVT; break;
    // A timeout is dropped here and never reaches the state machine.
    case OBX_TIMEOUT_EVT: return;
    case OBX_MOVE_CH_EVT: event = param.move.ctrl_id != 0 ? BTA_OPS_OVER_AMP_EVT : BTA_OPS_OVER_BREDR_EVT; break;
    default:
      // A request the server does not serve ends the session.
      if (p_pkt == nullptr) return;
      event = BTA_OPS_OBX_DISC_EVT;
      break;
  }
  auto* p = static_cast<tBTA_OPS_OBX_EVT*>(GKI_getbuf(sizeof(tBTA_OPS_OBX_EVT)));
  if (p == nullptr) {
    // The event is lost, not its packet's buffer.
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return;
  }
  // From here the message carries the packet: the action that handles the event takes it over, or
  // bta_ops_sm_execute frees it when the state ignores the event.
  p->hdr.event = event;
  p->handle = handle;
  p->param = param;
  p->p_pkt = p_pkt;
  p->obx_event = obx_event;
  bta_sys_sendmsg(p);
}

void bta_ops_sm_execute(tBTA_OPS_CB* p_cb, uint16_t event, tBTA_OPS_DATA* p_data) {
  // The low byte selects the row: 0x070B gives 11, the GET row. Values of 13 and more are dropped
  // before any table is read.
  const uint8_t ev = static_cast<uint8_t>(event & 0xFF);
  if (ev >= kNumEvents || p_cb->state > BTA_OPS_CLOSING_ST) return;
  const Row row = (*bta_ops_st_tbl[p_cb->state])[ev];
  // The new state is stored before the action runs, so an action that feeds another event into the
  // machine has it looked up in the new state.
  p_cb->state = row.next;
  if (row.action != BTA_OPS_IGNORE) {
    bta_ops_action[row.action](p_cb, p_data);
  } else if (event >= BTA_OPS_OBX_CONN_EVT && event <= BTA_OPS_OBX_GET_EVT && p_data->obx_evt.p_pkt != nullptr) {
    // No action runs for an ignored request, so its packet would leak if it were not freed here.
    // The event range is checked first because other messages have no obx_evt member in use.
    GKI_freebuf(p_data->obx_evt.p_pkt);
    p_data->obx_evt.p_pkt = nullptr;
  }
}

BOOLEAN bta_ops_hdl_event(BT_HDR* p_msg) {
  tBTA_OPS_CB* p_cb = &bta_ops_cb;
  auto* p_data = reinterpret_cast<tBTA_OPS_DATA*>(p_msg);
  switch (p_msg->event) {
    case BTA_OPS_API_ENABLE_EVT:
      store_settings(p_cb, &p_data->api_enable);
      bta_ops_enable(p_cb, &p_data->api_enable);
      return TRUE;
    case BTA_OPS_OVER_AMP_EVT:
    case BTA_OPS_OVER_BREDR_EVT: {
      const bool amp = p_msg->event == BTA_OPS_OVER_AMP_EVT;
      // Channel moves bypass the state tables: they change only the power state and are reported
      // to the application in whichever state the server is.
      p_cb->pm_state = bta_op_pm_moved("OPS", BTA_ID_OPS, p_cb->app_id, p_cb->bd_addr, amp);
      tBTA_OPS d{};
      d.amp_state = amp ? 2 : 1;
      report(p_cb, BTA_OPS_AMP_SWITCH_EVT, &d);
      return TRUE;
    }
    default:
      break;
  }
  bta_ops_sm_execute(p_cb, p_msg->event, p_data);
  if (p_cb->state == BTA_OPS_CONN_ST) {
    // Runs after every event handled by the machine, so the busy flag reflects the operation as
    // the action left it: busy while a GET or PUT is in progress, idle otherwise.
    bta_op_pm_report("OPS", BTA_ID_OPS, p_cb->app_id, p_cb->bd_addr, true, p_cb->obx_oper != OPS_OP_NONE,
                     &p_cb->pm_state);
  } else if (p_cb->state == BTA_OPS_LISTEN_ST) {
    // Back to not reported, so the next connection's first power report is not suppressed by the
    // value left from the last one.
    p_cb->pm_state = 0;
  }
  return TRUE;
}

BOOLEAN bta_ops_is_idle_state() { return bta_ops_cb.state == BTA_OPS_IDLE_ST; }
BOOLEAN bta_ops_is_listen_state() { return bta_ops_cb.state == BTA_OPS_LISTEN_ST; }

BOOLEAN bta_ops_get_config(uint8_t* p_sec_mask, tBTA_OP_FMT_MASK* p_formats, char* p_service_name,
                           tBTA_OPS_CBACK** pp_cback, BOOLEAN* p_srm, uint8_t* p_app_id) {
  const tBTA_OPS_CB& cb = bta_ops_cb;
  if (p_sec_mask != nullptr) *p_sec_mask = cb.sec_mask;
  if (p_formats != nullptr) *p_formats = cb.formats;
  if (p_service_name != nullptr) std::memcpy(p_service_name, cb.name, BTA_OPS_SERVICE_NAME_LEN);
  if (pp_cback != nullptr) *pp_cback = cb.p_cback;
  if (p_srm != nullptr) *p_srm = cb.srm;
  if (p_app_id != nullptr) *p_app_id = cb.app_id;
  return cb.srm;
}

// Does the work of BTA_OpsEnable without a message: settings and server start are complete when it
// returns. It does not register the handler with bta_sys, and it passes is_restore on to
// bta_ops_enable.
void bta_ops_internal_enable(uint8_t sec_mask, tBTA_OP_FMT_MASK formats, const char* p_service_name,
                             tBTA_OPS_CBACK* p_cback, BOOLEAN srm, uint8_t app_id, BOOLEAN is_restore) {
  LogMsg(kDebug, "bta_ops_internal_enable() is_restore=%d", is_restore);
  tBTA_OPS_API_ENABLE e{};
  copy_name(e.name, p_service_name);
  e.p_cback = p_cback;
  e.formats = formats;
  e.sec_mask = sec_mask;
  e.srm = srm;
  e.app_id = app_id;
  e.is_restore = is_restore;
  store_settings(&bta_ops_cb, &e);
  bta_ops_enable(&bta_ops_cb, &e);
}

void bta_ops_internal_disable() {
  LogMsg(kDebug, "bta_ops_internal_disable()");
  // A message on the stack is enough, since the machine runs to its end before this returns. In
  // the idle state the event is ignored, so disabling twice does nothing.
  tBTA_OPS_DATA msg{};
  msg.hdr.event = BTA_OPS_API_DISABLE_EVT;
  bta_ops_sm_execute(&bta_ops_cb, BTA_OPS_API_DISABLE_EVT, &msg);
}
