// The file transfer server's API, event handler and state machine.
#include <cstring>

#include "profiles/ft/bta_fts_int.h"
#include "profiles/sys/bta_obx_util.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/gki.h"

// Turns application calls and OBEX callbacks into messages and runs the file transfer server's
// state machine on them. The API functions and bta_fts_obx_cback copy what they are given into a
// buffer and post it. bta_fts_hdl_event later takes enabling and channel moves itself and gives
// other events to bta_fts_sm_execute, which stores the next state and calls the action. The
// actions work on bta_fts_cb, whose obx_oper then decides whether the power manager hears busy or
// idle.
tBTA_FTS_CB bta_fts_cb;

namespace {

constexpr tBT_TRACE_TYPE kDebug = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_DEBUG);

const tBTA_SYS_REG bta_fts_reg = {bta_fts_hdl_event, BTA_FtsDisable};

// These values index bta_fts_action, so both lists must keep the same order. BTA_FTS_IGNORE comes
// last and has no function behind it.
enum : uint8_t {
  BTA_FTS_API_DISABLE,
  BTA_FTS_API_AUTHRSP,
  BTA_FTS_API_ACCESSRSP,
  BTA_FTS_API_CLOSE,
  BTA_FTS_CI_WRITE,
  BTA_FTS_CI_READ,
  BTA_FTS_CI_OPEN,
  BTA_FTS_CI_DIRENTRY,
  BTA_FTS_OBX_CONNECT,
  BTA_FTS_OBX_DISC,
  BTA_FTS_OBX_CLOSE,
  BTA_FTS_OBX_ABORT,
  BTA_FTS_OBX_PASSWORD,
  BTA_FTS_OBX_PUT,
  BTA_FTS_OBX_GET,
  BTA_FTS_OBX_SETPATH,
  BTA_FTS_CI_RESUME,
  BTA_FTS_OBX_ACTION,
  BTA_FTS_SESSION_REQ,
  BTA_FTS_APPL_TOUT,
  BTA_FTS_CONN_ERR_RSP,
  BTA_FTS_DISC_ERR_RSP,
  BTA_FTS_GASP_ERR_RSP,
  BTA_FTS_CLOSE_COMPLETE,
  BTA_FTS_DISABLE_CMPL,
  BTA_FTS_IGNORE,
};

constexpr tBTA_FTS_ACTION bta_fts_action[] = {
    bta_fts_api_disable,  bta_fts_api_authrsp,   bta_fts_api_accessrsp, bta_fts_api_close,    bta_fts_ci_write,
    bta_fts_ci_read,      bta_fts_ci_open,       bta_fts_ci_direntry,   bta_fts_obx_connect,  bta_fts_obx_disc,
    bta_fts_obx_close,    bta_fts_obx_abort,     bta_fts_obx_password,  bta_fts_obx_put,      bta_fts_obx_get,
    bta_fts_obx_setpath,  bta_fts_ci_resume,     bta_fts_obx_action,    bta_fts_session_req,  bta_fts_appl_tout,
    bta_fts_conn_err_rsp, bta_fts_disc_err_rsp,  bta_fts_gasp_err_rsp,  bta_fts_close_complete, bta_fts_disable_cmpl,
};
// This catches a missing or extra entry, but not two entries that have changed places.
static_assert(sizeof(bta_fts_action) / sizeof(bta_fts_action[0]) == BTA_FTS_IGNORE);

constexpr int kNumEvents = 23;  // 0x0800 .. 0x0816
struct Row {
  uint8_t action;
  uint8_t next;
};
using StateTbl = Row[kNumEvents];

constexpr uint8_t I = BTA_FTS_IGNORE;
constexpr uint8_t ID = BTA_FTS_IDLE_ST, LS = BTA_FTS_LISTEN_ST, WA = BTA_FTS_W4_AUTH_ST, CN = BTA_FTS_CONN_ST,
                  CL = BTA_FTS_CLOSING_ST;

// Rows in event order 0x0800 .. 0x0816.
constexpr StateTbl bta_fts_st_idle = {
    {I, ID}, {I, ID}, {I, ID}, {I, ID}, {I, ID}, {I, ID}, {I, ID}, {I, ID}, {I, ID}, {I, ID}, {I, ID}, {I, ID},
    {I, ID}, {I, ID}, {I, ID}, {I, ID}, {BTA_FTS_CI_RESUME, LS}, {I, ID}, {I, ID}, {I, ID}, {I, ID}, {I, ID},
    {I, ID},
};
// A connect event leads straight to connected, while a password request first waits for the
// application's answer.
constexpr StateTbl bta_fts_st_listen = {
    {BTA_FTS_API_DISABLE, LS}, {I, LS}, {I, LS}, {BTA_FTS_API_CLOSE, LS}, {I, LS}, {I, LS}, {I, LS}, {I, LS},
    {BTA_FTS_OBX_CONNECT, CN}, {I, LS}, {I, LS}, {BTA_FTS_OBX_PASSWORD, WA}, {I, LS}, {I, LS}, {I, LS}, {I, LS},
    {I, LS}, {I, LS}, {I, LS}, {I, LS}, {I, LS}, {I, LS}, {BTA_FTS_DISABLE_CMPL, ID},
};
// The application's answer returns the server to listening, not to connected: the next connect
// event, looked up in the listen table, completes the move. A connect event that comes before the
// answer gets the error response.
constexpr StateTbl bta_fts_st_w4_auth = {
    {BTA_FTS_API_DISABLE, WA}, {BTA_FTS_API_AUTHRSP, LS}, {I, WA}, {BTA_FTS_API_CLOSE, CL}, {I, WA}, {I, WA},
    {I, WA}, {I, WA}, {BTA_FTS_CONN_ERR_RSP, WA}, {BTA_FTS_OBX_DISC, WA}, {I, WA}, {I, WA},
    {BTA_FTS_OBX_CLOSE, CL}, {I, WA}, {I, WA}, {I, WA}, {I, WA}, {I, WA}, {BTA_FTS_APPL_TOUT, WA}, {I, WA},
    {I, WA}, {I, WA}, {BTA_FTS_DISABLE_CMPL, ID},
};
// The connect event is handled as a session request here, since bta_fts_obx_cback gives session
// requests and suspensions the same code as a connect request.
constexpr StateTbl bta_fts_st_connected = {
    {BTA_FTS_API_DISABLE, CN}, {I, CN}, {BTA_FTS_API_ACCESSRSP, CN}, {BTA_FTS_API_CLOSE, CL},
    {BTA_FTS_CI_WRITE, CN}, {BTA_FTS_CI_READ, CN}, {BTA_FTS_CI_OPEN, CN}, {BTA_FTS_CI_DIRENTRY, CN},
    {BTA_FTS_SESSION_REQ, CN}, {BTA_FTS_OBX_DISC, CL}, {BTA_FTS_OBX_ABORT, CN}, {I, WA},
    {BTA_FTS_OBX_CLOSE, CL}, {BTA_FTS_OBX_PUT, CN}, {BTA_FTS_OBX_GET, CN}, {BTA_FTS_OBX_SETPATH, CN},
    {I, CN}, {BTA_FTS_OBX_ACTION, CN}, {BTA_FTS_APPL_TOUT, LS}, {I, CN}, {BTA_FTS_GASP_ERR_RSP, CN}, {I, CN},
    {BTA_FTS_DISABLE_CMPL, ID},
};
// The file callbacks at indexes 4 to 7 no longer continue a transfer: each completes the close and
// leads to listening. Event 0x0813 is the one way back to connected.
constexpr StateTbl bta_fts_st_closing = {
    {BTA_FTS_API_DISABLE, CL}, {I, CL}, {I, CL}, {I, CL}, {BTA_FTS_CLOSE_COMPLETE, LS},
    {BTA_FTS_CLOSE_COMPLETE, LS}, {BTA_FTS_CLOSE_COMPLETE, LS}, {BTA_FTS_CLOSE_COMPLETE, LS},
    {BTA_FTS_CONN_ERR_RSP, CL}, {I, CL}, {BTA_FTS_OBX_ABORT, CL}, {I, CL}, {BTA_FTS_OBX_CLOSE, CL}, {I, CL},
    {I, CL}, {I, CL}, {I, CL}, {I, CL}, {I, CL}, {BTA_FTS_DISC_ERR_RSP, CN}, {BTA_FTS_GASP_ERR_RSP, CL},
    {BTA_FTS_CLOSE_COMPLETE, LS}, {BTA_FTS_DISABLE_CMPL, ID},
};
// Indexed by the state value, so the order must follow the state constants 0 to 4.
constexpr const StateTbl* bta_fts_st_tbl[] = {&bta_fts_st_idle, &bta_fts_st_listen, &bta_fts_st_w4_auth,
                                              &bta_fts_st_connected, &bta_fts_st_closing};

// The server's enable and disable come once each, and the adaptation waits
// for their events: a flood of other messages that holds every buffer for a
// moment must not lose them. Their poster waits for a buffer (up to 5 s),
// unless it is the task that frees them.
void* control_buf(uint16_t size) {
  // A full wait is 500 delays of 10 ms and 501 tries before null is returned. On BTU_TASK the
  // first failure returns at once.
  for (uint32_t waited = 0;; waited += 10) {
    if (void* p = GKI_getbuf(size)) return p;
    if (waited >= 5000 || GKI_get_taskid() == BTU_TASK) return nullptr;
    GKI_delay(10);
  }
}

void report_link(tBTA_FTS_CB* p_cb, tBTA_FTS_EVT evt, uint8_t v) {
  tBTA_FTS d{};
  d.link = v;
  if (p_cb->p_cback != nullptr) p_cb->p_cback(evt, &d);
}

}  // namespace

void BTA_FtsEnable(uint8_t sec_mask, const char* p_service_name, const char* p_root_path, BOOLEAN enable_authen,
                   uint8_t realm_len, const uint8_t* p_realm, tBTA_FTS_CBACK* p_cback, uint8_t app_id) {
  GKI_sched_lock();
  bta_sys_register(BTA_ID_FTS, &bta_fts_reg);
  GKI_sched_unlock();
  const uint16_t max = p_bta_fs_cfg->max_path_len;
  auto* p = static_cast<tBTA_FTS_API_ENABLE*>(control_buf(static_cast<uint16_t>(sizeof(tBTA_FTS_API_ENABLE) + max + 1)));
  if (p == nullptr) return;
  // The zero fill covers the path text too and supplies the terminators: strncpy writes none when
  // the source fills its limit, and both targets are one byte longer than that limit.
  std::memset(p, 0, sizeof(*p) + max + 1);
  p->hdr.event = BTA_FTS_API_ENABLE_EVT;
  p->p_cback = p_cback;
  if (p_service_name != nullptr) std::strncpy(p->servname, p_service_name, BTA_FTS_SERVICE_NAME_LEN);
  p->p_root_path = reinterpret_cast<char*>(p + 1);
  if (p_root_path != nullptr) std::strncpy(p->p_root_path, p_root_path, max);
  if (realm_len > BTA_FTS_REALM_LEN) realm_len = BTA_FTS_REALM_LEN;
  if (p_realm != nullptr) std::memcpy(p->realm, p_realm, realm_len);
  p->realm_len = p_realm != nullptr ? realm_len : 0;
  p->sec_mask = sec_mask;
  p->app_id = app_id;
  p->auth_enabled = enable_authen;
  bta_sys_sendmsg(p);
}

void BTA_FtsDisable() {
  bta_sys_deregister(BTA_ID_FTS);
  auto* p = static_cast<BT_HDR*>(control_buf(sizeof(BT_HDR)));
  if (p == nullptr) return;
  p->event = BTA_FTS_API_DISABLE_EVT;
  p->layer_specific = 0;
  bta_sys_sendmsg(p);
}

void BTA_FtsClose() { bta_obx_post(BTA_FTS_API_CLOSE_EVT); }

void BTA_FtsAuthRsp(const char* p_password, const char* p_userid) {
  auto* p = static_cast<tBTA_FTS_API_AUTHRSP*>(GKI_getbuf(sizeof(tBTA_FTS_API_AUTHRSP)));
  if (p == nullptr) return;
  std::memset(p, 0, sizeof(*p));
  p->hdr.event = BTA_FTS_API_AUTHRSP_EVT;
  if (p_password != nullptr) {
    // The stored length marks the end of the key: a password of BTA_FTS_PASSWORD_LEN characters or
    // more fills the array and leaves no terminator. The user id works the same way.
    p->key_len = static_cast<uint8_t>(strnlen(p_password, BTA_FTS_PASSWORD_LEN));
    std::memcpy(p->key, p_password, p->key_len);
  }
  if (p_userid != nullptr) {
    p->user_id_len = static_cast<uint8_t>(strnlen(p_userid, BTA_FTS_USERID_LEN));
    std::memcpy(p->user_id, p_userid, p->user_id_len);
  }
  bta_sys_sendmsg(p);
}

void BTA_FtsAccessRsp(tBTA_FT_OPER oper, tBTA_FT_ACCESS access, const char* p_name) {
  const uint16_t max = p_bta_fs_cfg->max_path_len;
  auto* p = static_cast<tBTA_FTS_API_ACCESSRSP*>(GKI_getbuf(static_cast<uint16_t>(sizeof(tBTA_FTS_API_ACCESSRSP) + max + 1)));
  if (p == nullptr) return;
  p->hdr.event = BTA_FTS_API_ACCESSRSP_EVT;
  p->oper = oper;
  p->flag = access;
  p->p_name = reinterpret_cast<char*>(p + 1);
  // This buffer is not zeroed, so the terminator is written by hand, here for a null name and
  // below for a name of max characters or more.
  p->p_name[0] = '\0';
  if (p_name != nullptr) {
    std::strncpy(p->p_name, p_name, max);
    p->p_name[max] = '\0';
  }
  bta_sys_sendmsg(p);
}

void bta_fts_obx_cback(tOBX_HANDLE handle, tOBX_EVT obx_event, tOBX_EVT_PARAM param, BT_HDR* p_pkt) {
  uint16_t event;
  switch (obx_event) {
    case OBX_CONNECT_REQ_EVT:
    case OBX_SESSION_REQ_EVT:
    case OBX_SUSPENDED_EVT: event = BTA_FTS_OBX_CONN_EVT; break;
    case OBX_DISCONNECT_REQ_EVT: event = BTA_FTS_OBX_DISC_EVT; break;
    case OBX_PUT_REQ_EVT: event = BTA_FTS_OBX_PUT_EVT; break;
    case OBX_GET_REQ_EVT: event = BTA_FTS_OBX_GET_EVT; break;
    case OBX_SETPATH_REQ_EVT: event = BTA_FTS_OBX_SETPATH_EVT; break;
    case OBX_ABORT_REQ_EVT: event = BTA_FTS_OBX_ABORT_EVT; break;
    case OBX_ACTION_REQ_EVT: event = BTA_FTS_OBX_ACTION_EVT; break;
    case OBX_CLOSE_IND_EVT: event = BTA_FTS_OBX_CLOSE_EVT; break;
    case OBX_PASSWORD_EVT: event = BTA_FTS_OBX_PASSWORD_EVT; break;
    case OBX_MOVE_CH_EVT: event = param.move.ctrl_id != 0 ? BTA_FTS_OBX_TO_AMP_EVT : BTA_FTS_OBX_TO_BREDR_EVT; break;
    case OBX_TIMEOUT_EVT: return;
    // An unlisted event that carries a packet is handled as a disconnect request; one without a
    // packet is dropped.
    default:
      if (p_pkt == nullptr) return;
      event = BTA_FTS_OBX_DISC_EVT;
      break;
  }
  auto* p = static_cast<tBTA_FTS_OBX_EVT*>(GKI_getbuf(sizeof(tBTA_FTS_OBX_EVT)));
  // With no message to carry the packet, it is freed here and the event is lost.
  if (p == nullptr) {
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return;
  }
  p->hdr.event = event;
  p->handle = handle;
  p->param = param;
  p->p_pkt = p_pkt;
  p->obx_event = obx_event;
  std::memset(p->sess_info, 0, sizeof p->sess_info);
  // The session record lives in the OBEX layer: the message carries a copy.
  if ((obx_event == OBX_SESSION_REQ_EVT || obx_event == OBX_SUSPENDED_EVT) && param.sess.p_sess_info != nullptr) {
    std::memcpy(p->sess_info, param.sess.p_sess_info, OBX_SESSION_INFO_SIZE);
    // The copied parameter still holds the OBEX layer's pointer, so it is aimed at the copy in
    // this message. A plain copy of the struct would go on pointing into this buffer.
    p->param.sess.p_sess_info = p->sess_info;
  }
  bta_sys_sendmsg(p);
}

void bta_fts_sm_execute(tBTA_FTS_CB* p_cb, uint16_t event, tBTA_FTS_DATA* p_data) {
  // The low byte is the table index: 0x080D, a PUT, gives 13. The enable code 0x0817 gives 23 and
  // would be turned away below, which is why bta_fts_hdl_event takes it earlier.
  const uint8_t ev = static_cast<uint8_t>(event & 0xFF);
  if (ev >= kNumEvents || p_cb->state > BTA_FTS_CLOSING_ST) return;
  const Row row = (*bta_fts_st_tbl[p_cb->state])[ev];
  // The state changes before the action runs, so the action sees the new state, and a state that
  // it sets itself is not overwritten afterwards.
  p_cb->state = row.next;
  // An ignored OBEX event must still give up its packet. The range test leaves out 0x0810, which
  // bta_fts_obx_cback does not post, so p_pkt must not be read from its message.
  if (row.action != BTA_FTS_IGNORE) {
    bta_fts_action[row.action](p_cb, p_data);
  } else if (event >= BTA_FTS_OBX_CONN_EVT && event <= BTA_FTS_OBX_ACTION_EVT && event != BTA_FTS_CI_SESSION_EVT &&
             p_data->obx_evt.p_pkt != nullptr) {
    // bta_fts_discard_data
    GKI_freebuf(p_data->obx_evt.p_pkt);
    p_data->obx_evt.p_pkt = nullptr;
  }
}

BOOLEAN bta_fts_hdl_event(BT_HDR* p_msg) {
  tBTA_FTS_CB* p_cb = &bta_fts_cb;
  auto* p_data = reinterpret_cast<tBTA_FTS_DATA*>(p_msg);
  switch (p_msg->event) {
    case BTA_FTS_API_ENABLE_EVT:
      bta_fts_api_enable(p_cb, p_data);
      return TRUE;
    case BTA_FTS_OBX_TO_AMP_EVT:
      LogMsg(kDebug, "BTA FTS informs DM/PM it's over AMP");
      bta_sys_amp(BTA_ID_FTS, p_cb->app_id, p_cb->bd_addr);
      // Value 2 matches neither test below, so busy and idle reports stop until the link moves
      // back or the server is listening again.
      p_cb->pm_state = 2;
      report_link(p_cb, BTA_FTS_LINK_MOVED_EVT, 3);
      return TRUE;
    case BTA_FTS_OBX_TO_BREDR_EVT:
      LogMsg(kDebug, "BTA FTS informs DM/PM it's over BR/EDR");
      bta_sys_idle(BTA_ID_FTS, p_cb->app_id, p_cb->bd_addr);
      p_cb->pm_state = 1;
      report_link(p_cb, BTA_FTS_LINK_MOVED_EVT, 2);
      return TRUE;
    default:
      break;
  }
  bta_fts_sm_execute(p_cb, p_msg->event, p_data);
  // Reports go out on a change only. With pm_state 1 and obx_oper 2, a file GET, busy is reported
  // once and pm_state becomes 0; when obx_oper is back to FTS_OP_NONE, idle is reported and
  // pm_state becomes 1.
  if (p_cb->state == BTA_FTS_CONN_ST) {
    if (p_cb->pm_state == 1 && p_cb->obx_oper != FTS_OP_NONE) {
      LogMsg(kDebug, "BTA FTS informs DM/PM busy state");
      bta_sys_busy(BTA_ID_FTS, p_cb->app_id, p_cb->bd_addr);
      p_cb->pm_state = 0;
    } else if (p_cb->pm_state == 0 && p_cb->obx_oper == FTS_OP_NONE) {
      LogMsg(kDebug, "BTA FTS informs DM/PM idle state");
      bta_sys_idle(BTA_ID_FTS, p_cb->app_id, p_cb->bd_addr);
      p_cb->pm_state = 1;
    }
  } else if (p_cb->state == BTA_FTS_LISTEN_ST) {
    // Starting from 0 makes the next connection report idle after its first event that leaves no
    // operation running.
    p_cb->pm_state = 0;
  }
  return TRUE;
}
