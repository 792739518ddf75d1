// The phonebook access server's API, event handler and state machine.
#include <cstring>

#include "profiles/pbs/bta_pbs_int.h"
#include "profiles/sys/bta_obx_util.h"
#include "runtime/gki/gki.h"

// Turns the phonebook server's API calls and OBEX callbacks into messages, and runs those messages
// through a state machine driven by tables. The API functions and bta_pbs_obx_cback only build and
// post a message; bta_pbs_hdl_event receives it and, for everything but enable, hands it to
// bta_pbs_sm_execute, which looks up the state's row, stores the next state and then calls the
// action. All of this works on the single control block below. Enable has to come first, because
// no row of the idle table leads out of idle.
tBTA_PBS_CB bta_pbs_cb;

namespace {

const tBTA_SYS_REG bta_pbs_reg = {bta_pbs_hdl_event, BTA_PbsDisable};

// These values index bta_pbs_action, so both lists must keep the same order. That order is not the
// event order of the state tables: close stands before abort here, while the tables hold abort at
// event 9 and close at event 11. BTA_PBS_IGNORE must stay last, since it has no function and
// doubles as the count.
enum : uint8_t {
  BTA_PBS_API_DISABLE,
  BTA_PBS_API_AUTHRSP,
  BTA_PBS_API_ACCESSRSP,
  BTA_PBS_API_CLOSE,
  BTA_PBS_CI_READ,
  BTA_PBS_CI_OPEN,
  BTA_PBS_CI_VLIST,
  BTA_PBS_OBX_CONNECT,
  BTA_PBS_OBX_DISC,
  BTA_PBS_OBX_CLOSE,
  BTA_PBS_OBX_ABORT,
  BTA_PBS_OBX_PASSWORD,
  BTA_PBS_OBX_GET,
  BTA_PBS_OBX_SETPATH,
  BTA_PBS_APPL_TOUT,
  BTA_PBS_CONN_ERR_RSP,
  BTA_PBS_DISC_ERR_RSP,
  BTA_PBS_GASP_ERR_RSP,
  BTA_PBS_CLOSE_COMPLETE,
  BTA_PBS_IGNORE,
};

constexpr tBTA_PBS_ACTION bta_pbs_action[] = {
    bta_pbs_api_disable,  bta_pbs_api_authrsp,  bta_pbs_api_accessrsp, bta_pbs_api_close,    bta_pbs_ci_read_act,
    bta_pbs_ci_open_act,  bta_pbs_ci_vlist_act, bta_pbs_obx_connect,   bta_pbs_obx_disc,     bta_pbs_obx_close,
    bta_pbs_obx_abort,    bta_pbs_obx_password, bta_pbs_obx_get,       bta_pbs_obx_setpath,  bta_pbs_appl_tout,
    bta_pbs_conn_err_rsp, bta_pbs_disc_err_rsp, bta_pbs_gasp_err_rsp,  bta_pbs_close_complete,
};
// Catches an action added to only one of the two lists; it compares counts, so two swapped entries
// would still pass.
static_assert(sizeof(bta_pbs_action) / sizeof(bta_pbs_action[0]) == BTA_PBS_IGNORE);

// The low byte of an event is its row index, so 0x1811 gives 17, the last row. A new event needs a
// row in each of the five tables.
constexpr int kNumEvents = 18;  // 0x1800 .. 0x1811
struct Row {
  uint8_t action;
  uint8_t next;
};
using StateTbl = Row[kNumEvents];

constexpr uint8_t I = BTA_PBS_IGNORE;
constexpr uint8_t ID = BTA_PBS_IDLE_ST, LS = BTA_PBS_LISTEN_ST, WA = BTA_PBS_W4_AUTH_ST, CN = BTA_PBS_CONN_ST,
                  CL = BTA_PBS_CLOSING_ST;

// Idle ignores everything: a disable there stays idle, and the answers and
// close requests that reach a module that did not start change nothing.
constexpr StateTbl bta_pbs_st_idle = {
    {I, ID}, {I, ID}, {I, ID}, {I, ID}, {I, ID}, {I, ID}, {I, ID}, {I, ID}, {I, ID},
    {I, ID}, {I, ID}, {I, ID}, {I, ID}, {I, ID}, {I, ID}, {I, ID}, {I, ID}, {I, ID},
};
// A password challenge leads to the wait for the application's answer, while a connect request
// without one goes straight to connected.
constexpr StateTbl bta_pbs_st_listen = {
    {BTA_PBS_API_DISABLE, ID}, {I, LS}, {I, LS}, {BTA_PBS_API_CLOSE, LS}, {I, LS}, {I, LS},
    {I, LS}, {BTA_PBS_OBX_CONNECT, CN}, {I, LS}, {I, LS}, {BTA_PBS_OBX_PASSWORD, WA}, {I, LS},
    {I, LS}, {I, LS}, {I, LS}, {I, LS}, {I, LS}, {I, LS},
};
// The application's answer returns to listening, not to connected: the connect request that
// follows is then taken by the listen table. A connect request arriving before the answer gets the
// error response and the state stays.
constexpr StateTbl bta_pbs_st_w4_auth = {
    {BTA_PBS_API_DISABLE, ID}, {BTA_PBS_API_AUTHRSP, LS}, {I, WA}, {BTA_PBS_API_CLOSE, CL}, {I, WA}, {I, WA},
    {I, WA}, {BTA_PBS_CONN_ERR_RSP, WA}, {BTA_PBS_OBX_DISC, WA}, {I, WA}, {I, WA}, {BTA_PBS_OBX_CLOSE, CL},
    {I, WA}, {I, WA}, {BTA_PBS_APPL_TOUT, WA}, {I, WA}, {I, WA}, {I, WA},
};
constexpr StateTbl bta_pbs_st_connected = {
    {BTA_PBS_API_DISABLE, ID},   {I, CN},
    {BTA_PBS_API_ACCESSRSP, CN}, {BTA_PBS_API_CLOSE, CL},
    {BTA_PBS_CI_READ, CN},       {BTA_PBS_CI_OPEN, CN},
    {BTA_PBS_CI_VLIST, CN},      {BTA_PBS_CONN_ERR_RSP, CN},
    {BTA_PBS_OBX_DISC, CL},      {BTA_PBS_OBX_ABORT, CN},
    {I, WA},                     {BTA_PBS_OBX_CLOSE, CL},
    {BTA_PBS_OBX_GET, CN},       {BTA_PBS_OBX_SETPATH, CN},
    {BTA_PBS_APPL_TOUT, LS},     {I, CN},
    {BTA_PBS_GASP_ERR_RSP, CN},  {I, CN},
};
// A file or list answer (rows 4 to 6) that arrives while closing completes the close and returns
// to listening. Row 15 is the one way back to connected.
constexpr StateTbl bta_pbs_st_closing = {
    {BTA_PBS_API_DISABLE, ID},      {I, CL},
    {I, CL},                        {I, CL},
    {BTA_PBS_CLOSE_COMPLETE, LS},   {BTA_PBS_CLOSE_COMPLETE, LS},
    {BTA_PBS_CLOSE_COMPLETE, LS},   {BTA_PBS_CONN_ERR_RSP, CL},
    {I, CL},                        {BTA_PBS_OBX_ABORT, CL},
    {I, CL},                        {BTA_PBS_OBX_CLOSE, CL},
    {I, CL},                        {I, CL},
    {I, CL},                        {BTA_PBS_DISC_ERR_RSP, CN},
    {BTA_PBS_GASP_ERR_RSP, CL},     {BTA_PBS_CLOSE_COMPLETE, LS},
};
// Indexed by the state value, so the order here must follow the numbering of the states.
constexpr const StateTbl* bta_pbs_st_tbl[] = {&bta_pbs_st_idle, &bta_pbs_st_listen, &bta_pbs_st_w4_auth,
                                              &bta_pbs_st_connected, &bta_pbs_st_closing};

}  // namespace

void BTA_PbsEnable(uint8_t sec_mask, const char* p_service_name, const char* p_root_path, BOOLEAN enable_authen,
                   uint8_t realm_len, const uint8_t* p_realm, tBTA_PBS_CBACK* p_cback, uint8_t app_id) {
  // Task switching is held off while the handler table changes, so no other task runs in the
  // middle of the registration.
  GKI_sched_lock();
  bta_sys_register(BTA_ID_PBS, &bta_pbs_reg);
  GKI_sched_unlock();
  const uint16_t max = p_bta_fs_cfg->max_path_len;
  // One buffer holds the message, then the root path with room for max characters and a
  // terminator, so the path lives exactly as long as the message.
  auto* p = static_cast<tBTA_PBS_API_ENABLE*>(GKI_getbuf(static_cast<uint16_t>(sizeof(tBTA_PBS_API_ENABLE) + max + 1)));
  if (p == nullptr) return;
  // Clearing the tail as well is what terminates the path: strncpy writes at most max bytes and
  // leaves the last one zero.
  std::memset(static_cast<void*>(p), 0, sizeof(*p) + max + 1);
  p->hdr.event = BTA_PBS_API_ENABLE_EVT;
  p->p_cback = p_cback;
  if (p_service_name != nullptr) std::strncpy(p->servname, p_service_name, BTA_PBS_SERVICE_NAME_LEN);
  p->p_root_path = reinterpret_cast<char*>(p + 1);
  if (p_root_path != nullptr) std::strncpy(p->p_root_path, p_root_path, max);
  // Clipped before the copy, so an overlong realm is cut instead of running past the field; a null
  // realm is stored with length 0.
  if (realm_len > BTA_PBS_REALM_LEN) realm_len = BTA_PBS_REALM_LEN;
  if (p_realm != nullptr) std::memcpy(p->realm, p_realm, realm_len);
  p->realm_len = p_realm != nullptr ? realm_len : 0;
  // Authentication and encryption in both directions.
  p->sec_mask = static_cast<uint8_t>(sec_mask | 0x36);
  p->app_id = app_id;
  p->auth_enabled = enable_authen;
  bta_sys_sendmsg(p);
}

void BTA_PbsDisable() {
  bta_sys_deregister(BTA_ID_PBS);
  bta_obx_post(BTA_PBS_API_DISABLE_EVT);
}

void BTA_PbsClose() { bta_obx_post(BTA_PBS_API_CLOSE_EVT); }

void BTA_PbsAuthRsp(const char* p_password, const char* p_userid) {
  auto* p = static_cast<tBTA_PBS_API_AUTHRSP*>(GKI_getbuf(sizeof(tBTA_PBS_API_AUTHRSP)));
  if (p == nullptr) return;
  std::memset(static_cast<void*>(p), 0, sizeof(*p));
  p->hdr.event = BTA_PBS_API_AUTHRSP_EVT;
  if (p_password != nullptr) {
    // The length stops at the field size and no terminator is copied, so readers must go by
    // key_len; a null password leaves it 0. The user id works the same way.
    p->key_len = static_cast<uint8_t>(strnlen(p_password, BTA_PBS_PASSWORD_LEN));
    std::memcpy(p->key, p_password, p->key_len);
  }
  if (p_userid != nullptr) {
    p->user_id_len = static_cast<uint8_t>(strnlen(p_userid, BTA_PBS_USERID_LEN));
    std::memcpy(p->user_id, p_userid, p->user_id_len);
  }
  bta_sys_sendmsg(p);
}

void BTA_PbsAccessRsp(tBTA_PBS_OPER oper, tBTA_PBS_ACCESS_TYPE access, const char* p_name) {
  const uint16_t max = p_bta_fs_cfg->max_path_len;
  auto* p =
      static_cast<tBTA_PBS_API_ACCESSRSP*>(GKI_getbuf(static_cast<uint16_t>(sizeof(tBTA_PBS_API_ACCESSRSP) + max + 1)));
  if (p == nullptr) return;
  // Only the fixed part is cleared here, unlike in BTA_PbsEnable, so the name behind it needs its
  // terminators written by hand, both for the null case and at max.
  std::memset(static_cast<void*>(p), 0, sizeof(*p));
  p->hdr.event = BTA_PBS_API_ACCESSRSP_EVT;
  p->oper = oper;
  p->flag = access;
  p->p_name = reinterpret_cast<char*>(p + 1);
  p->p_name[0] = '\0';
  if (p_name != nullptr) {
    std::strncpy(p->p_name, p_name, max);
    p->p_name[max] = '\0';
  }
  bta_sys_sendmsg(p);
}

// Translates an OBEX event into a module event and posts it with the packet attached. From then on
// the packet belongs to the message: an action takes it, or bta_pbs_sm_execute frees it when the
// event is ignored.
void bta_pbs_obx_cback(tOBX_HANDLE handle, tOBX_EVT obx_event, tOBX_EVT_PARAM param, BT_HDR* p_pkt) {
  uint16_t event;
  switch (obx_event) {
    case OBX_CONNECT_REQ_EVT: event = BTA_PBS_OBX_CONN_EVT; break;
    case OBX_DISCONNECT_REQ_EVT: event = BTA_PBS_OBX_DISC_EVT; break;
    case OBX_ABORT_REQ_EVT: event = BTA_PBS_OBX_ABORT_EVT; break;
    case OBX_PASSWORD_EVT: event = BTA_PBS_OBX_PASSWORD_EVT; break;
    case OBX_CLOSE_IND_EVT: event = BTA_PBS_OBX_CLOSE_EVT; break;
    case OBX_GET_REQ_EVT: event = BTA_PBS_OBX_GET_EVT; break;
    case OBX_SETPATH_REQ_EVT: event = BTA_PBS_OBX_SETPATH_EVT; break;
    case OBX_PUT_REQ_EVT:
      // A put is refused on the spot and never reaches the state machine, so its packet is
      // released here.
      OBX_PutRsp(handle, OBX_RSP_BAD_REQUEST, nullptr);
      if (p_pkt != nullptr) GKI_freebuf(p_pkt);
      return;
    case OBX_TIMEOUT_EVT: return;
    default:
      if (p_pkt == nullptr) return;
      // An unlisted event that carries a packet travels as a disconnect; obx_event keeps the
      // original code, by which the two can be told apart.
      event = BTA_PBS_OBX_DISC_EVT;
      break;
  }
  auto* p = static_cast<tBTA_PBS_OBX_EVENT*>(GKI_getbuf(sizeof(tBTA_PBS_OBX_EVENT)));
  if (p == nullptr) {
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return;
  }
  std::memset(static_cast<void*>(p), 0, sizeof(*p));
  p->hdr.event = event;
  p->handle = handle;
  p->param = param;
  p->p_pkt = p_pkt;
  p->obx_event = obx_event;
  bta_sys_sendmsg(p);
}

void bta_pbs_sm_execute(tBTA_PBS_CB* p_cb, uint16_t event, tBTA_PBS_DATA* p_data) {
  const uint8_t ev = static_cast<uint8_t>(event & 0xFF);
  if (ev >= kNumEvents || p_cb->state > BTA_PBS_CLOSING_ST) return;
  const Row row = (*bta_pbs_st_tbl[p_cb->state])[ev];
  // The next state is stored before the action runs, so an action sees the new state and may
  // overwrite it.
  p_cb->state = row.next;
  if (row.action != BTA_PBS_IGNORE) {
    // No action will take the packet of an ignored OBEX event, so it is freed here. The range test
    // relies on the OBEX events being numbered without gaps from connect to setpath.
    bta_pbs_action[row.action](p_cb, p_data);
  } else if (event >= BTA_PBS_OBX_CONN_EVT && event <= BTA_PBS_OBX_SETPATH_EVT && p_data != nullptr &&
             p_data->obx_evt.p_pkt != nullptr) {
    GKI_freebuf(p_data->obx_evt.p_pkt);
    p_data->obx_evt.p_pkt = nullptr;
  }
}

BOOLEAN bta_pbs_hdl_event(BT_HDR* p_msg) {
  auto* p_data = reinterpret_cast<tBTA_PBS_DATA*>(p_msg);
  if (p_msg->event == BTA_PBS_API_ENABLE_EVT) {
    // Enable bypasses the tables, as idle would ignore it.
    bta_pbs_api_enable(&bta_pbs_cb, p_data);
  } else {
    bta_pbs_sm_execute(&bta_pbs_cb, p_msg->event, p_data);
  }
  return TRUE;
}
