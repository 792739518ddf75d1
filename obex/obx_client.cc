// The OBEX client: the request calls, the client state machine and its
// actions. Every request, received response and transport event goes through
// obx_cl_sm_execute. Protocol task only.
#include <cstring>

#include "obex/obx_int.h"
#include "rfcomm/port_api.h"
#include "runtime/gki/byte_io.h"

namespace {

// Actions, in table order.
enum : uint8_t {
  // These numbers index obx_cl_action, so their order must match that array's. CA_NUM gives the
  // array its size. CA_NONE lies outside it, and obx_cl_sm_execute handles it before the lookup.
  CA_SND_REQ, CA_NOTIFY, CA_CONNECT_ERROR, CA_STATE, CA_CLOSE_PORT, CA_CONNECT_FAIL, CA_DISCNT_REQ,
  CA_START_TIMER, CA_FAIL_RSP, CA_SND_PART, CA_CONNECT_OK, CA_SESSION_OK, CA_SESSION_CONT, CA_SESSION_GET,
  CA_SESSION_FAIL, CA_ABORT, CA_SND_PUT_REQ, CA_SND_GET_REQ, CA_SRM_SND_REQ, CA_SRM_PUT_REQ, CA_SRM_GET_REQ,
  CA_SRM_PUT_NOTIFY, CA_SRM_GET_NOTIFY, CA_SAVE_RSP, CA_SAVE_REQ, CA_NUM, CA_NONE = 255
};

// Events run from 0 (CONN_R) to 15 (TIMEOUT).
constexpr int kNumEvt = 16;
// States count from 1, which leaves 0 free to mean "keep the state", both in a row's next field
// and in an action's return value.
constexpr int kNumState = 17;

// The machine applies next before it runs the action, so an action sees the new state in
// p_cb->state and the old one in prev_state. A non-zero result from the action then replaces next.
struct tOBX_SM_ROW {
  uint8_t action;
  uint8_t next;  // 0: keep
};
// One legal (state, event) pair. A pair without a row is ignored and its packet freed.
struct tOBX_CL_TRANS {
  uint8_t state;
  uint8_t event;
  tOBX_SM_ROW row;
};

// The shared rows (present in several states).
constexpr tOBX_SM_ROW kAll1 = {CA_SND_REQ, OBX_CS_DISCNT_REQ_SENT};
constexpr tOBX_SM_ROW kAll2 = {CA_SND_REQ, OBX_CS_ABORT_REQ_SENT};
// next stays 0 because notify reads the current state to choose the event it reports, then returns
// the state to move to.
constexpr tOBX_SM_ROW kAll3 = {CA_NOTIFY, 0};
// next stays 0 for the same reason: ca_fail_rsp looks up the response event by the state in which
// the request was waiting.
constexpr tOBX_SM_ROW kAll6 = {CA_FAIL_RSP, 0};
// The state is already NOT_CONNECTED when ca_close_port runs, so whatever the close raises
// straight away meets that state.
constexpr tOBX_SM_ROW kAll7 = {CA_CLOSE_PORT, OBX_CS_NOT_CONNECTED};

// The values must equal those of the OBX_..._SM_EVT and OBX_..._CSM_EVT constants, because row_of
// indexes the map with the event it is given while the map is built from these names.
enum : uint8_t { CONN_R = 0, SESS_R, DISCNT_R, PUT_R, GET_R, SETPATH_R, ACT_R, ABORT_R, OK_C, CONT_C, FAIL_C,
                 PORT_CLS, TX_EMPTY, FCS_SET, STATE, TIMEOUT };

// A pair may appear once: make_cl_table would let a second row for the same pair replace the
// first. Rows can be added in whatever order, since the map is rebuilt from the array at compile
// time. Where a CONTINUE row names a TRANSACTION state, notify runs with that state already set
// and tests for it.
constexpr tOBX_CL_TRANS obx_cl_trans[] = {
    {OBX_CS_NOT_CONNECTED, CONN_R, {CA_SND_REQ, OBX_CS_CONNECT_REQ_SENT}},
    {OBX_CS_NOT_CONNECTED, SESS_R, {CA_SND_REQ, OBX_CS_SESSION_REQ_SENT}},
    {OBX_CS_NOT_CONNECTED, TX_EMPTY, kAll7},
    {OBX_CS_NOT_CONNECTED, TIMEOUT, {CA_SESSION_FAIL, OBX_CS_NOT_CONNECTED}},

    {OBX_CS_SESSION_REQ_SENT, DISCNT_R, kAll7},
    {OBX_CS_SESSION_REQ_SENT, GET_R, {CA_SESSION_GET, 0}},
    {OBX_CS_SESSION_REQ_SENT, OK_C, {CA_SESSION_OK, OBX_CS_NOT_CONNECTED}},
    {OBX_CS_SESSION_REQ_SENT, CONT_C, {CA_SESSION_CONT, 0}},
    {OBX_CS_SESSION_REQ_SENT, FAIL_C, {CA_SESSION_FAIL, OBX_CS_NOT_CONNECTED}},
    {OBX_CS_SESSION_REQ_SENT, TIMEOUT, {CA_SESSION_CONT, 0}},

    {OBX_CS_CONNECT_REQ_SENT, DISCNT_R, {CA_DISCNT_REQ, 0}},
    {OBX_CS_CONNECT_REQ_SENT, OK_C, {CA_CONNECT_OK, 0}},
    {OBX_CS_CONNECT_REQ_SENT, FAIL_C, {CA_CONNECT_FAIL, OBX_CS_UNAUTH}},
    {OBX_CS_CONNECT_REQ_SENT, TIMEOUT, kAll7},

    {OBX_CS_UNAUTH, CONN_R, {CA_SND_REQ, OBX_CS_CONNECT_REQ_SENT}},
    {OBX_CS_UNAUTH, DISCNT_R, kAll7},

    {OBX_CS_CONNECTED, SESS_R, {CA_SND_REQ, OBX_CS_SESSION_REQ_SENT}},
    {OBX_CS_CONNECTED, DISCNT_R, kAll1},
    {OBX_CS_CONNECTED, PUT_R, {CA_SND_PUT_REQ, OBX_CS_PUT_REQ_SENT}},
    {OBX_CS_CONNECTED, GET_R, {CA_SND_GET_REQ, OBX_CS_GET_REQ_SENT}},
    {OBX_CS_CONNECTED, SETPATH_R, {CA_SND_REQ, OBX_CS_SETPATH_REQ_SENT}},
    {OBX_CS_CONNECTED, ACT_R, {CA_SND_REQ, OBX_CS_ACTION_REQ_SENT}},
    {OBX_CS_CONNECTED, ABORT_R, {CA_ABORT, OBX_CS_CONNECTED}},

    {OBX_CS_DISCNT_REQ_SENT, DISCNT_R, kAll7},
    {OBX_CS_DISCNT_REQ_SENT, OK_C, {CA_NOTIFY, OBX_CS_NOT_CONNECTED}},
    {OBX_CS_DISCNT_REQ_SENT, CONT_C, {CA_START_TIMER, 0}},
    {OBX_CS_DISCNT_REQ_SENT, FAIL_C, kAll7},
    {OBX_CS_DISCNT_REQ_SENT, TIMEOUT, kAll7},

    {OBX_CS_OP_UNAUTH, DISCNT_R, kAll7},
    {OBX_CS_OP_UNAUTH, PUT_R, {CA_SND_REQ, OBX_CS_PUT_REQ_SENT}},
    {OBX_CS_OP_UNAUTH, GET_R, {CA_SND_REQ, OBX_CS_GET_REQ_SENT}},
    {OBX_CS_OP_UNAUTH, SETPATH_R, {CA_SND_REQ, OBX_CS_SETPATH_REQ_SENT}},
    {OBX_CS_OP_UNAUTH, ACT_R, {CA_SND_REQ, OBX_CS_ACTION_REQ_SENT}},
    {OBX_CS_OP_UNAUTH, ABORT_R, {CA_NONE, OBX_CS_CONNECTED}},

    {OBX_CS_SETPATH_REQ_SENT, DISCNT_R, kAll1},
    {OBX_CS_SETPATH_REQ_SENT, OK_C, kAll3},
    {OBX_CS_SETPATH_REQ_SENT, FAIL_C, kAll6},
    {OBX_CS_ACTION_REQ_SENT, DISCNT_R, kAll1},
    {OBX_CS_ACTION_REQ_SENT, OK_C, kAll3},
    {OBX_CS_ACTION_REQ_SENT, FAIL_C, kAll6},

    {OBX_CS_ABORT_REQ_SENT, DISCNT_R, kAll1},
    {OBX_CS_ABORT_REQ_SENT, OK_C, kAll3},
    {OBX_CS_ABORT_REQ_SENT, CONT_C, {CA_START_TIMER, 0}},
    {OBX_CS_ABORT_REQ_SENT, FAIL_C, {CA_NOTIFY, OBX_CS_CONNECTED}},

    {OBX_CS_PUT_REQ_SENT, SESS_R, {CA_SND_REQ, OBX_CS_SESSION_REQ_SENT}},
    {OBX_CS_PUT_REQ_SENT, DISCNT_R, kAll7},
    {OBX_CS_PUT_REQ_SENT, ACT_R, kAll2},
    {OBX_CS_PUT_REQ_SENT, ABORT_R, kAll2},
    {OBX_CS_PUT_REQ_SENT, OK_C, kAll3},
    {OBX_CS_PUT_REQ_SENT, CONT_C, {CA_NOTIFY, OBX_CS_PUT_TRANSACTION}},
    {OBX_CS_PUT_REQ_SENT, FAIL_C, kAll6},

    {OBX_CS_GET_REQ_SENT, SESS_R, {CA_SND_REQ, OBX_CS_SESSION_REQ_SENT}},
    {OBX_CS_GET_REQ_SENT, DISCNT_R, kAll1},
    {OBX_CS_GET_REQ_SENT, ACT_R, kAll2},
    {OBX_CS_GET_REQ_SENT, ABORT_R, kAll2},
    {OBX_CS_GET_REQ_SENT, OK_C, kAll3},
    {OBX_CS_GET_REQ_SENT, CONT_C, {CA_NOTIFY, OBX_CS_GET_TRANSACTION}},
    {OBX_CS_GET_REQ_SENT, FAIL_C, kAll6},

    {OBX_CS_PUT_TRANSACTION, SESS_R, {CA_SND_REQ, OBX_CS_SESSION_REQ_SENT}},
    {OBX_CS_PUT_TRANSACTION, DISCNT_R, kAll7},
    {OBX_CS_PUT_TRANSACTION, PUT_R, {CA_SND_REQ, OBX_CS_PUT_REQ_SENT}},
    {OBX_CS_PUT_TRANSACTION, ACT_R, kAll2},
    {OBX_CS_PUT_TRANSACTION, ABORT_R, kAll2},

    {OBX_CS_GET_TRANSACTION, SESS_R, {CA_SND_REQ, OBX_CS_SESSION_REQ_SENT}},
    {OBX_CS_GET_TRANSACTION, DISCNT_R, kAll1},
    {OBX_CS_GET_TRANSACTION, GET_R, {CA_SND_REQ, OBX_CS_GET_REQ_SENT}},
    {OBX_CS_GET_TRANSACTION, ACT_R, kAll2},
    {OBX_CS_GET_TRANSACTION, ABORT_R, kAll2},

    {OBX_CS_PUT_SRM, SESS_R, {CA_SND_REQ, OBX_CS_SESSION_REQ_SENT}},
    {OBX_CS_PUT_SRM, DISCNT_R, kAll7},
    {OBX_CS_PUT_SRM, PUT_R, {CA_SRM_PUT_REQ, OBX_CS_PUT_SRM}},
    {OBX_CS_PUT_SRM, ACT_R, {CA_SRM_SND_REQ, OBX_CS_ABORT_REQ_SENT}},
    {OBX_CS_PUT_SRM, ABORT_R, {CA_SRM_SND_REQ, OBX_CS_ABORT_REQ_SENT}},
    {OBX_CS_PUT_SRM, OK_C, kAll3},
    {OBX_CS_PUT_SRM, CONT_C, {CA_SRM_PUT_NOTIFY, OBX_CS_PUT_SRM}},
    {OBX_CS_PUT_SRM, FAIL_C, kAll6},

    {OBX_CS_GET_SRM, SESS_R, {CA_SND_REQ, OBX_CS_SESSION_REQ_SENT}},
    {OBX_CS_GET_SRM, DISCNT_R, kAll7},
    {OBX_CS_GET_SRM, GET_R, {CA_SRM_GET_REQ, OBX_CS_GET_SRM}},
    {OBX_CS_GET_SRM, ACT_R, {CA_SRM_SND_REQ, OBX_CS_ABORT_REQ_SENT}},
    {OBX_CS_GET_SRM, ABORT_R, {CA_SRM_SND_REQ, OBX_CS_ABORT_REQ_SENT}},
    {OBX_CS_GET_SRM, OK_C, kAll3},
    {OBX_CS_GET_SRM, CONT_C, {CA_SRM_GET_NOTIFY, OBX_CS_GET_SRM}},
    {OBX_CS_GET_SRM, FAIL_C, kAll6},

    {OBX_CS_PARTIAL_SENT, SESS_R, {CA_SAVE_REQ, OBX_CS_PARTIAL_SENT}},
    {OBX_CS_PARTIAL_SENT, ACT_R, {CA_SAVE_REQ, OBX_CS_PARTIAL_SENT}},
    {OBX_CS_PARTIAL_SENT, ABORT_R, {CA_SAVE_REQ, OBX_CS_PARTIAL_SENT}},
    {OBX_CS_PARTIAL_SENT, DISCNT_R, kAll7},
    {OBX_CS_PARTIAL_SENT, OK_C, {CA_SAVE_RSP, 0}},
    {OBX_CS_PARTIAL_SENT, CONT_C, {CA_SAVE_RSP, 0}},
    {OBX_CS_PARTIAL_SENT, FAIL_C, {CA_SAVE_RSP, 0}},
    {OBX_CS_PARTIAL_SENT, FCS_SET, {CA_SND_PART, 0}},
};

// A dense map of 16 * 17 = 272 one-byte entries, so that a lookup needs no search through the
// rows.
struct tOBX_CL_TABLE {
  // 0: ignore; else 1 + the row's place in obx_cl_trans (or a shared row).
  uint8_t entry[kNumEvt * kNumState];
};

constexpr tOBX_CL_TABLE make_cl_table() {
  tOBX_CL_TABLE t{};
  // Numbering starts at 1 so that 0 can stand for "no row". The assertion below on the number of
  // rows keeps this 8-bit counter from wrapping round to 0.
  uint8_t i = 1;
  for (const tOBX_CL_TRANS& tr : obx_cl_trans) {
    // For example, GET_R (4) in state 5 lands at 4 * 17 + 5 - 1 = 72.
    t.entry[tr.event * kNumState + tr.state - 1] = i++;
  }
  return t;
}
// The (event, state) map: event * 17 + state - 1.
constexpr tOBX_CL_TABLE obx_csm_entry_map = make_cl_table();
// PORT_CLS and STATE hold in every state (row_of); the map holds the rest.
static_assert(std::size(obx_cl_trans) < 0xFF);

// Per state 1..16, the event of a response that ends it.
constexpr uint8_t obx_cl_state_2_event_map[] = {
    OBX_CLOSE_IND_EVT,    OBX_SESSION_RSP_EVT, OBX_CONNECT_RSP_EVT, OBX_NULL_EVT,       OBX_ABORT_RSP_EVT,
    OBX_CLOSE_IND_EVT,    OBX_NULL_EVT,        OBX_SETPATH_RSP_EVT, OBX_ACTION_RSP_EVT, OBX_ABORT_RSP_EVT,
    OBX_PUT_RSP_EVT,      OBX_GET_RSP_EVT,     OBX_PUT_RSP_EVT,     OBX_GET_RSP_EVT,    OBX_PUT_RSP_EVT,
    OBX_GET_RSP_EVT};

using tOBX_CL_ACT = uint8_t (*)(tOBX_CL_CB* p_cb, BT_HDR* p_pkt);
// An action returns 0 to keep the state, or the state to enter. It takes over p_pkt: it sends,
// stores or frees it, or calls report and leaves it untouched so that obx_cl_sm_execute can hand
// it to the profile. After report the packet must not be freed by the action, except where it
// reports without one, as ca_abort does.
extern const tOBX_CL_ACT obx_cl_action[CA_NUM];

// The profile's callback may close the client, so code that goes on afterwards must ask here
// first. The handle has to be copied before the callback. The pointer is compared and not
// followed, so a stale p_cb does no harm in this test.
bool cl_alive(tOBX_CL_CB* p_cb, tOBX_HANDLE handle) { return obx_cl_get_cb(handle) == p_cb; }

// Only marks the event. obx_cl_sm_execute delivers it once the action has returned and the new
// state is in place, together with rsp_code, param and the packet the action was given.
void report(tOBX_CL_CB* p_cb, tOBX_EVT event, BT_HDR* p_pkt) {
  p_cb->api_evt = event;
  (void)p_pkt;
}

BT_HDR* connect_pkt(tOBX_CL_CB* p_cb, BT_HDR* p_pkt);
BT_HDR* build_sess_req(tOBX_CL_CB* p_cb, const tOBX_TRIPLET* p_items, uint8_t num);

void close_transport(tOBX_CL_CB* p_cb) {
  // An id of 0 means that no transport is open. The client itself stays allocated here;
  // ca_connect_error frees it when the port close event arrives.
  if (p_cb->ll_cb.p_close_fn != nullptr && p_cb->ll_cb.id != 0) p_cb->ll_cb.p_close_fn(p_cb->ll_cb.id);
}

// Calls the profile now, with the response code and the parameter block; the packet passes to it.
void callback_now(tOBX_CL_CB* p_cb, tOBX_EVT event, uint8_t rsp, BT_HDR* p_pkt) {
  // Taken as a copy, since the profile may issue a request from inside the callback and so change
  // p_cb->param, or lose the client altogether.
  tOBX_EVT_PARAM param = p_cb->param;
  if (p_cb->p_cback != nullptr) {
    p_cb->p_cback(p_cb->ll_cb.handle, event, rsp, param, p_pkt);
  } else if (p_pkt != nullptr) {
    GKI_freebuf(p_pkt);
  }
}

// Takes over p_pkt. Returns 0 when the lower layer took the whole packet or there was none, and
// OBX_CS_PARTIAL_SENT when a part is still waiting in p_txmsg. Callers must have set p_cb->state
// to the state that follows the request, because it is saved here for later.
uint8_t do_send(tOBX_CL_CB* p_cb, BT_HDR* p_pkt) {
  if (p_pkt == nullptr) return 0;
  // Remembers whether the request had the final bit in its opcode; notify checks the response
  // against it, and the PUT streaming code uses it to know when to stop asking for data.
  if (p_pkt->len > 0) p_cb->final = (bt_hdr_data(p_pkt)[0] & OBX_FINAL) != 0;
  if (p_cb->p_saved_req != nullptr) GKI_freebuf(p_cb->p_saved_req);
  // OBX_AuthResponse rebuilds the request from this copy. It must be made before the send, which
  // hands the original to the lower layer.
  p_cb->p_saved_req = obx_dup_pkt(p_pkt);
  obx_trace_pkt(p_pkt, obx_api_evt_to_disp_type(p_pkt->event));
  // Bit 0 is set when a session is resumed without SRM engaged, and tells ca_abort that an
  // interrupted operation may still need a real ABORT. Sending a request ends that condition.
  p_cb->srmp &= static_cast<uint8_t>(~0x01);
  // The packet already carries the current number, so the counter moves on for the next one. When
  // a response is reported, the number in param replaces it.
  if (p_cb->sess_st == OBX_SESS_ACTIVE) p_cb->ssn++;
  if (p_cb->ll_cb.p_txmsg != nullptr) GKI_freebuf(p_cb->ll_cb.p_txmsg);
  p_cb->ll_cb.p_txmsg = p_pkt;
  if (p_cb->ll_cb.p_send_fn == nullptr || !p_cb->ll_cb.p_send_fn(&p_cb->ll_cb)) {
    if (p_cb->ll_cb.p_txmsg != nullptr) {
      // The state to return to once the rest has gone. Example: a PUT from CONNECTED has already
      // moved to PUT_REQ_SENT; that is saved here, the client waits in PARTIAL_SENT, and
      // ca_snd_part brings it back to PUT_REQ_SENT through the STATE event.
      p_cb->next_state = p_cb->state;
      return OBX_CS_PARTIAL_SENT;
    }
  }
  return 0;
}

uint8_t ca_snd_req(tOBX_CL_CB* p_cb, BT_HDR* p_pkt) { return do_send(p_cb, p_pkt); }

// Reports a response; report_put_s_check: a response in PUT_S must be awaited.
uint8_t notify(tOBX_CL_CB* p_cb, BT_HDR* p_pkt, bool put_s_check) {
  // The state here is the one the row has already set. A CONTINUE to a PUT therefore arrives as
  // PUT_TRANSACTION and a disconnect answer as NOT_CONNECTED, while an OK to a PUT still shows
  // PUT_REQ_SENT.
  const uint8_t state = p_cb->state;
  const uint8_t rsp = p_cb->rsp_code;
  tOBX_EVT event = state >= 1 && state <= 16 ? obx_cl_state_2_event_map[state - 1] : static_cast<uint8_t>(OBX_NULL_EVT);
  const bool is_cont = rsp == OBX_RSP_CONTINUE;
  const bool op_state = state == OBX_CS_PUT_REQ_SENT || state == OBX_CS_GET_REQ_SENT ||
                        state == OBX_CS_PUT_TRANSACTION || state == OBX_CS_GET_TRANSACTION ||
                        state == OBX_CS_PUT_SRM || state == OBX_CS_GET_SRM;
  // Two answers break the protocol: a CONTINUE to a final PUT, and a closing answer to a request
  // without the final bit. Example: a non-final PUT answered with OK has is_cont false and final
  // false, so it lands here. A CONTINUE to a final GET is normal, which is why the first test
  // names the PUT state.
  if ((is_cont && state == OBX_CS_PUT_TRANSACTION && p_cb->final) || (!is_cont && !p_cb->final)) {
    OBX_PEER_ERROR("final:%d on the request mismatch the responde code:0x%x", p_cb->final, rsp);
    const tOBX_HANDLE handle = p_cb->ll_cb.handle;
    p_cb->next_state = OBX_CS_NOT_CONNECTED;
    // Runs the machine a second time, inside this action, to enter NOT_CONNECTED before the
    // profile is called. A request it makes from the callback is then judged by that state.
    obx_csm_event(p_cb, OBX_STATE_CSM_EVT, nullptr);
    p_cb->ssn = p_cb->param.other.ssn;
    callback_now(p_cb, event, rsp, p_pkt);
    p_cb->param = {};
    // TX_EMPTY has a row in NOT_CONNECTED alone, and that row closes the port. It comes after the
    // callback so that the profile gets the response before the link goes.
    if (cl_alive(p_cb, handle)) obx_csm_event(p_cb, OBX_TX_EMPTY_CSM_EVT, nullptr);
    return 0;
  }
  uint8_t result = 0;
  if (state == OBX_CS_NOT_CONNECTED) {
    // The state map would give the close indication for NOT_CONNECTED. Here the state was entered
    // by the answer to a DISCONNECT, so that answer is reported instead.
    event = OBX_DISCONNECT_RSP_EVT;
    bool closing = false;
    if (p_cb->sess_st == OBX_SESS_ACTIVE && p_cb->prev_state == OBX_CS_DISCNT_REQ_SENT) {
      // Disconnected in a reliable session: the session is closed too.
      const uint8_t op = 1;
      // Tag 5 carries the opcode, 1 for close, and tag 2 the session id kept at the start of
      // sess_info.
      const tOBX_TRIPLET items[2] = {{5, 1, const_cast<uint8_t*>(&op)}, {2, OBX_SESSION_ID_SIZE, p_cb->sess_info}};
      if (BT_HDR* p_close = build_sess_req(p_cb, items, 2)) {
        p_cb->sess_st = OBX_SESS_CLOSE;
        const tOBX_HANDLE handle = p_cb->ll_cb.handle;
        // The nested event below may use and clear p_cb->param, so the disconnect answer's values
        // are put aside and restored for the report.
        const tOBX_EVT_PARAM param = p_cb->param;
        obx_csm_event(p_cb, OBX_SESSION_REQ_SM_EVT, p_close);
        if (!cl_alive(p_cb, handle)) {
          // With the client gone, obx_cl_sm_execute returns without reporting, so the packet has
          // to be freed here.
          GKI_freebuf(p_pkt);
          return 0;
        }
        p_cb->param = param;
        // The transport must stay up for the answer to the session close. ca_session_ok closes it
        // when that answer comes. If no request could be built, the transport is closed at once
        // below.
        closing = true;
      }
    }
    report(p_cb, event, p_pkt);
    if (!closing) close_transport(p_cb);
    p_cb->ssn = p_cb->param.other.ssn;
    return 0;
  } else if (state == OBX_CS_CONNECT_REQ_SENT) {
    report(p_cb, OBX_CONNECT_RSP_EVT, p_pkt);
    // The connect failed on this side's judgement or the server's. The profile is told at once, so
    // the event marked by report just above is cleared again; otherwise it would be delivered
    // twice, the second time with a packet already given away. The disconnect then runs through
    // ca_discnt_req, which picks between a DISCONNECT packet and a plain close.
    if (rsp == OBX_RSP_FAILED) {
      const tOBX_HANDLE handle = p_cb->ll_cb.handle;
      callback_now(p_cb, OBX_CONNECT_RSP_EVT, rsp, p_pkt);
      p_cb->api_evt = OBX_NULL_EVT;
      p_cb->param = {};
      if (cl_alive(p_cb, handle)) OBX_DisconnectReq(handle, nullptr);
      return 0;
    }
    result = OBX_CS_CONNECTED;
  } else if (state == OBX_CS_ABORT_REQ_SENT) {
    // The abort ends the operation, so the engaged and waiting bits go. The enable bit stays, and
    // the next PUT or GET may ask for SRM again.
    p_cb->srm &= OBX_SRM_ENABLE;
    report(p_cb, OBX_ABORT_RSP_EVT, p_pkt);
    result = OBX_CS_CONNECTED;
  } else if (op_state) {
    if (is_cont) {
      if ((p_cb->srm & OBX_SRM_ENGAGE) != 0) {
        // The server has agreed to SRM, so the exchange leaves the one-request, one-response
        // states. If the state is already PUT_SRM or GET_SRM, result stays 0 and nothing moves.
        if (state == OBX_CS_PUT_TRANSACTION) result = OBX_CS_PUT_SRM;
        if (state == OBX_CS_GET_TRANSACTION) result = OBX_CS_GET_SRM;
        // While a PUT streams, the server has no reason to send CONTINUE unless the client was
        // told to wait for one. An unexpected one closes the link without a report.
        if (put_s_check && (p_cb->srm & OBX_SRM_WAIT) == 0) {
          OBX_PEER_ERROR("unexpected PUT response. disconnect now!!");
          GKI_freebuf(p_pkt);
          close_transport(p_cb);
          return 0;
        }
        // This response used up the wait. If srmp still carries the wait bit, another one is due
        // before the client may stream on.
        p_cb->srm &= static_cast<uint8_t>(~OBX_SRM_WAIT);
        if ((p_cb->srmp & OBX_SRM_WAIT) != 0) p_cb->srm |= OBX_SRM_WAIT;
      }
      report(p_cb, event, p_pkt);
    } else {
      OBX_TRACE_DEBUG("disengage srm:0x%x", p_cb->srm);
      // The last response of the operation: SRM is given up down to its enable bit, and the client
      // returns to CONNECTED.
      p_cb->srm &= OBX_SRM_ENABLE;
      report(p_cb, event, p_pkt);
      result = OBX_CS_CONNECTED;
    }
  } else if (state == OBX_CS_SETPATH_REQ_SENT || state == OBX_CS_ACTION_REQ_SENT) {
    report(p_cb, event, p_pkt);
    result = OBX_CS_CONNECTED;
  } else {
    GKI_freebuf(p_pkt);
    return 0;
  }
  p_cb->ssn = p_cb->param.other.ssn;
  return result;
}

uint8_t ca_notify(tOBX_CL_CB* p_cb, BT_HDR* p_pkt) { return notify(p_cb, p_pkt, false); }

// Runs on a port close, whatever the state. In an active session the profile first gets
// OBX_SUSPENDED_EVT with what it needs to resume, then OBX_CLOSE_IND_EVT with the packet. The
// client is freed before both, so neither callback can use the old handle to send.
uint8_t ca_connect_error(tOBX_CL_CB* p_cb, BT_HDR* p_pkt) {
  // The client goes before the profile hears of it: what it is told is copied out first.
  uint8_t sess_info[OBX_SESSION_INFO_SIZE];
  // Layout of the block as this code uses it: the session id at the start, the local nonce from
  // byte 16, the connection id from 20, the timeout from 24, the peer's MTU from 28, the saved
  // state in 30 and the SRM bits in 31.
  std::memcpy(sess_info, p_cb->sess_info, sizeof(sess_info));
  tOBX_EVT_PARAM param = {};
  const tOBX_HANDLE handle = p_cb->ll_cb.handle;
  const tOBX_CL_CBACK p_cback = p_cb->p_cback;
  const bool suspend = p_cb->sess_st == OBX_SESS_ACTIVE;
  if (suspend) {
    // The row has already set NOT_CONNECTED, so the state in which the link was lost is in
    // prev_state. If a request was only partly sent, the state that matters is the one it was
    // heading for.
    uint8_t saved = p_cb->prev_state == OBX_CS_PARTIAL_SENT ? p_cb->next_state : p_cb->prev_state;
    if ((p_cb->srm & OBX_SRM_ENGAGE) == 0) {
      // Marks a link lost without SRM, where the two sides may disagree by one request. resume_ok
      // accepts a neighbouring sequence number only with this flag.
      saved |= 0x80;
    } else if ((saved & 0x7F) == OBX_CS_GET_SRM) {
      p_cb->srm &= static_cast<uint8_t>(~OBX_SRM_WAIT_UL);
    }
    sess_info[30] = saved;
    sess_info[31] = p_cb->srm;
    OBX_TRACE_DEBUG("obx_ca_connect_error saved state:0x%x, srm:0x%x", saved, p_cb->srm);
    param.sess.ssn = p_cb->ssn;
    // Matches none of the session opcodes, since the profile did not ask for this suspend.
    param.sess.sess_op = 0xFF;
    param.sess.sess_st = OBX_SESS_ACTIVE;
    std::memcpy(param.sess.peer_addr, p_cb->peer_addr, BD_ADDR_LEN);
    // Points at the local array, so the profile must copy the 32nd byte and all before it during
    // the callback; the pointer is dead afterwards.
    param.sess.p_sess_info = sess_info;
    param.sess.timeout = OBX_SESS_TIMEOUT_VALUE;
  }
  // Must come after the copies above and before the callbacks. The code below works from locals
  // and does not touch p_cb again.
  obx_cl_free_cb(p_cb);
  if (p_cback != nullptr) {
    if (suspend) p_cback(handle, OBX_SUSPENDED_EVT, OBX_RSP_OK, param, nullptr);
    p_cback(handle, OBX_CLOSE_IND_EVT, 0, param, p_pkt);
  } else if (p_pkt != nullptr) {
    GKI_freebuf(p_pkt);
  }
  return 0;
}

uint8_t ca_state(tOBX_CL_CB* p_cb, BT_HDR* p_pkt) {
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
  // Whoever raises the STATE event sets next_state first; returning it makes obx_cl_sm_execute
  // enter that state.
  return p_cb->next_state;
}

uint8_t ca_close_port(tOBX_CL_CB* p_cb, BT_HDR* p_pkt) {
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
  close_transport(p_cb);
  return 0;
}

// An "unauthorized" answer without a challenge header gives the profile nothing to respond to, so
// the callers treat it as a plain failure.
bool has_challenge(BT_HDR* p_pkt) { return p_pkt != nullptr && OBX_CheckHdr(p_pkt, OBX_HI_CHALLENGE) != nullptr; }

uint8_t ca_fail_rsp(tOBX_CL_CB* p_cb, BT_HDR* p_pkt) {
  p_cb->srm &= OBX_SRM_ENABLE;
  if (p_cb->rsp_code == OBX_RSP_UNAUTHORIZED && has_challenge(p_pkt)) {
    if (p_cb->p_auth != nullptr) GKI_freebuf(p_cb->p_auth);
    // A copy, because the original goes to the profile with the password event. OBX_AuthResponse
    // reads the challenge from it later.
    p_cb->p_auth = obx_dup_pkt(p_pkt);
    report(p_cb, OBX_PASSWORD_EVT, p_pkt);
    // OP_UNAUTH takes the repeated PUT, GET, SETPATH or ACTION, and an ABORT there just returns to
    // CONNECTED without sending.
    return OBX_CS_OP_UNAUTH;
  }
  const uint8_t state = p_cb->state;
  // The state still names the request, so a refused SETPATH is reported as OBX_SETPATH_RSP_EVT
  // with the server's code.
  report(p_cb, state >= 1 && state <= 16 ? obx_cl_state_2_event_map[state - 1] : static_cast<uint8_t>(OBX_NULL_EVT), p_pkt);
  p_cb->ssn = p_cb->param.other.ssn;
  return OBX_CS_CONNECTED;
}

uint8_t ca_connect_fail(tOBX_CL_CB* p_cb, BT_HDR* p_pkt) {
  if (p_cb->rsp_code == OBX_RSP_UNAUTHORIZED && has_challenge(p_pkt)) {
    if (p_cb->p_auth != nullptr) GKI_freebuf(p_cb->p_auth);
    p_cb->p_auth = obx_dup_pkt(p_pkt);
    report(p_cb, OBX_PASSWORD_EVT, p_pkt);
    return OBX_CS_UNAUTH;
  }
  const tOBX_HANDLE handle = p_cb->ll_cb.handle;
  callback_now(p_cb, OBX_CONNECT_RSP_EVT, p_cb->rsp_code, p_pkt);
  p_cb->param = {};
  // The state is UNAUTH by now, and its disconnect row only closes the port. No DISCONNECT packet
  // goes to a server that refused the connection.
  if (cl_alive(p_cb, handle)) obx_csm_event(p_cb, OBX_DISCONNECT_REQ_SM_EVT, nullptr);
  return 0;
}

// Builds the packet without raising an event, so that ca_discnt_req can send it from inside the
// machine. The session number and connection id are added when the client has them. Returns null
// when no packet can be had.
BT_HDR* build_disconnect(tOBX_CL_CB* p_cb) {
  BT_HDR* p_pkt = OBX_HdrInit(p_cb->ll_cb.handle, OBX_MIN_MTU);
  if (p_pkt == nullptr) return nullptr;
  if (p_cb->sess_st == OBX_SESS_ACTIVE) OBX_Add1ByteHdr(p_pkt, OBX_HI_SESSION_SN, p_cb->ssn);
  if (p_cb->conn_id != OBX_INVALID_CONN_ID) OBX_Add4ByteHdr(p_pkt, OBX_HI_CONN_ID, p_cb->conn_id);
  const uint8_t op[3] = {OBX_REQ_DISCONNECT | OBX_FINAL, 0, 0};
  p_pkt = obx_cl_prepend_msg(p_cb, p_pkt, op, 3);
  if (p_pkt != nullptr) p_pkt->event = OBX_DISCONNECT_REQ_EVT;
  return p_pkt;
}

uint8_t ca_discnt_req(tOBX_CL_CB* p_cb, BT_HDR* p_pkt) {
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
  uint8_t result = 0;
  // With a bad digest the server itself has accepted the connection, so it is sent a proper
  // DISCONNECT. In the other cases no connection stands yet and dropping the transport is enough.
  if (p_cb->auth_state == OBX_AS_BAD_DIGEST) {
    BT_HDR* p_disc = build_disconnect(p_cb);
    if (p_disc != nullptr) {
      // The row keeps the state, so it is set by hand; do_send saves it as the state to return to
      // after a partial send.
      p_cb->state = OBX_CS_DISCNT_REQ_SENT;
      result = do_send(p_cb, p_disc);
      if (result == 0) result = OBX_CS_DISCNT_REQ_SENT;
    } else {
      close_transport(p_cb);
    }
  } else {
    close_transport(p_cb);
  }
  p_cb->auth_state = OBX_AS_NONE;
  return result;
}

uint8_t ca_start_timer(tOBX_CL_CB* p_cb, BT_HDR* p_pkt) {
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
  // A CONTINUE to a DISCONNECT or ABORT is not the final answer, so the wait for that answer
  // starts afresh.
  obx_start_timer(&p_cb->ll_cb);
  return 0;
}

// Replays one response from the queue through the normal packet path. Flow control is looked at
// again afterwards, since a place in the queue has been freed, but only if the client outlived the
// packet.
void process_next_rsp(tOBX_CL_CB* p_cb) {
  if (GKI_queue_is_empty(&p_cb->ll_cb.rx_q)) return;
  auto* p_rsp = static_cast<BT_HDR*>(GKI_dequeue(&p_cb->ll_cb.rx_q));
  obx_cl_proc_pkt(p_cb, p_rsp);
  if (obx_cl_get_cb(p_cb->ll_cb.handle) == p_cb) obx_flow_control(&p_cb->ll_cb);
}

// Goes on with a partly sent request when the lower layer can take data again. Once everything has
// gone, the order is: return to the saved state, send the request held meanwhile, then handle a
// response held meanwhile.
uint8_t ca_snd_part(tOBX_CL_CB* p_cb, BT_HDR* p_pkt) {
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
  if (p_cb->ll_cb.p_send_fn == nullptr || !p_cb->ll_cb.p_send_fn(&p_cb->ll_cb)) return 0;
  // Some of the packet is still waiting, so the client stays in PARTIAL_SENT until the next
  // FCS_SET.
  if (p_cb->ll_cb.p_txmsg != nullptr) return 0;
  const tOBX_HANDLE handle = p_cb->ll_cb.handle;
  obx_csm_event(p_cb, OBX_STATE_CSM_EVT, nullptr);
  if (!cl_alive(p_cb, handle)) return 0;
  // While a session is being created, p_next_req holds the profile's headers for the later CONNECT
  // and not a finished request, so it must stay where it is.
  if (p_cb->p_next_req != nullptr && p_cb->sess_st != OBX_SESS_CREATE) {
    BT_HDR* p_next = p_cb->p_next_req;
    p_cb->p_next_req = nullptr;
    // API request events count from 1 and machine events from 0: an event of 8 becomes 7, ABORT_R.
    const uint8_t sm_evt = p_next->event >= 1 ? static_cast<uint8_t>(p_next->event - 1) : 0;
    obx_csm_event(p_cb, sm_evt, p_next);
    if (!cl_alive(p_cb, handle)) return 0;
  }
  if (!GKI_queue_is_empty(&p_cb->ll_cb.rx_q)) {
    // Handled ahead of the prompt below, because a queued response may end the PUT and then no
    // more data is wanted.
    process_next_rsp(p_cb);
  } else if (p_cb->state == OBX_CS_PUT_SRM && (p_cb->srm & OBX_SRM_WAIT) == 0 && p_cb->final == 0) {
    // The PUT is streaming and not finished, so the profile is asked for the next part with a
    // CONTINUE made up here; the server sent none.
    p_cb->param = {};
    callback_now(p_cb, OBX_PUT_RSP_EVT, OBX_RSP_CONTINUE, nullptr);
  }
  return 0;
}

// Completes the session block with values known only now. The profile hears of the session first,
// here, and of the connection second, through notify.
uint8_t ca_connect_ok(tOBX_CL_CB* p_cb, BT_HDR* p_pkt) {
  if (p_cb->sess_st == OBX_SESS_ACTIVE) {
    // The connection id and the MTU are what a resume needs, since it sends no new CONNECT.
    // OBX_ResumeSession and ca_session_ok read them back from these places.
    hvp::ByteWriter w(p_cb->sess_info + 20, 4);
    w.u32be(p_cb->conn_id);
    hvp::ByteWriter m(p_cb->sess_info + 28, 2);
    m.u16be(p_cb->ll_cb.tx_mtu);
    // The connect response's parameters step aside for the session report and are put back for
    // notify.
    tOBX_EVT_PARAM saved = p_cb->param;
    p_cb->param = {};
    p_cb->param.sess.sess_op = 0;
    p_cb->param.sess.sess_st = OBX_SESS_ACTIVE;
    p_cb->param.sess.p_sess_info = p_cb->sess_info;
    p_cb->param.sess.ssn = saved.other.ssn;
    const tOBX_HANDLE handle = p_cb->ll_cb.handle;
    callback_now(p_cb, OBX_SESSION_RSP_EVT, OBX_RSP_OK, nullptr);
    if (!cl_alive(p_cb, handle)) {
      GKI_freebuf(p_pkt);
      return 0;
    }
    p_cb->param = saved;
  }
  return notify(p_cb, p_pkt, false);
}

// In CONNECTED there is normally nothing to abort, so the answer is made up here. After a resume
// that interrupted an operation, the server may still hold that operation, and then a real ABORT
// is sent.
uint8_t ca_abort(tOBX_CL_CB* p_cb, BT_HDR* p_pkt) {
  if ((p_cb->srmp & 0x01) != 0 && p_cb->prev_state != OBX_CS_CONNECTED) {
    // Set before do_send, which saves the current state for a partial send; the row itself says
    // CONNECTED.
    p_cb->state = OBX_CS_ABORT_REQ_SENT;
    const uint8_t r = do_send(p_cb, p_pkt);
    return r != 0 ? r : static_cast<uint8_t>(OBX_CS_ABORT_REQ_SENT);
  }
  p_cb->srmp &= static_cast<uint8_t>(~0x01);
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
  // The packet was the profile's own request and is freed, so obx_cl_sm_execute checks for this
  // action and passes a null packet.
  report(p_cb, OBX_ABORT_RSP_EVT, nullptr);
  return 0;
}

// Under SRM the server does not answer each PUT packet, so the profile is prompted for more data
// from here. The response code is kept across the callback, since requests made inside it run
// through the machine again.
void local_continue(tOBX_CL_CB* p_cb) {
  const uint8_t rsp = p_cb->rsp_code;
  p_cb->param = {};
  callback_now(p_cb, OBX_PUT_RSP_EVT, OBX_RSP_CONTINUE, nullptr);
  p_cb->rsp_code = rsp;
}

uint8_t ca_snd_put_req(tOBX_CL_CB* p_cb, BT_HDR* p_pkt) {
  uint8_t r = do_send(p_cb, p_pkt);
  // With SRM already engaged the first PUT goes straight to streaming. After a partial send the
  // streaming state becomes the one to return to, and ca_snd_part gives the prompt later.
  if ((p_cb->srm & OBX_SRM_ENGAGE) != 0) {
    if (r == OBX_CS_PARTIAL_SENT) {
      p_cb->next_state = OBX_CS_PUT_SRM;
    } else {
      r = OBX_CS_PUT_SRM;
      if ((p_cb->srm & OBX_SRM_WAIT) == 0) {
        // The state must be in place before the callback: an OBX_PutReq made inside it has to find
        // PUT_SRM and its row, or it would be handled as a request in PUT_REQ_SENT, where it is
        // ignored.
        p_cb->state = OBX_CS_PUT_SRM;
        local_continue(p_cb);
      }
    }
  }
  return r;
}

uint8_t ca_snd_get_req(tOBX_CL_CB* p_cb, BT_HDR* p_pkt) {
  uint8_t r = do_send(p_cb, p_pkt);
  // The GET asked for SRM, so the client waits in GET_SRM even before the server has agreed. If
  // the answer shows that it did not, ca_srm_get_notify falls back to the ordinary exchange.
  if ((p_cb->srm & OBX_SRM_ENABLE) != 0) {
    if (r == OBX_CS_PARTIAL_SENT) {
      p_cb->next_state = OBX_CS_GET_SRM;
    } else {
      r = OBX_CS_GET_SRM;
    }
    // The profile is waiting for the first part, so the first response may go up at once.
    p_cb->srm &= static_cast<uint8_t>(~OBX_SRM_WAIT_UL);
  }
  return r;
}

// Sends the request that breaks off a streaming PUT or GET, and drops the response held in the
// queue, which belongs to the operation being broken off.
uint8_t ca_srm_snd_req(tOBX_CL_CB* p_cb, BT_HDR* p_pkt) {
  p_cb->srm &= static_cast<uint8_t>(~OBX_SRM_WAIT_UL);
  const uint8_t r = do_send(p_cb, p_pkt);
  if (!GKI_queue_is_empty(&p_cb->ll_cb.rx_q)) GKI_freebuf(GKI_dequeue(&p_cb->ll_cb.rx_q));
  return r;
}

uint8_t ca_srm_put_req(tOBX_CL_CB* p_cb, BT_HDR* p_pkt) {
  const uint8_t r = do_send(p_cb, p_pkt);
  // Prompts for the next part when this one has gone completely, was not the last and no response
  // is awaited. An OBX_PutReq made inside the callback comes back here one level deeper; the chain
  // ends with the final packet, a wait or a partial send.
  if (r != OBX_CS_PARTIAL_SENT && !p_cb->final && (p_cb->srm & OBX_SRM_WAIT) == 0) local_continue(p_cb);
  return r;
}

// Under SRM the server keeps sending by itself, so the profile's GET is not sent: it merely allows
// one more part to go up. Example: part 1 is reported, part 2 arrives and is held in rx_q; this
// call clears WAIT_UL and replays part 2.
uint8_t ca_srm_get_req(tOBX_CL_CB* p_cb, BT_HDR* p_pkt) {
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
  obx_start_timer(&p_cb->ll_cb);
  p_cb->srm &= static_cast<uint8_t>(~OBX_SRM_WAIT_UL);
  // Nothing is transmitted, yet the number still advances by one for each part asked for in a
  // session.
  if (p_cb->sess_st == OBX_SESS_ACTIVE) p_cb->ssn++;
  process_next_rsp(p_cb);
  return 0;
}

uint8_t ca_srm_put_notify(tOBX_CL_CB* p_cb, BT_HDR* p_pkt) { return notify(p_cb, p_pkt, true); }

uint8_t ca_srm_get_notify(tOBX_CL_CB* p_cb, BT_HDR* p_pkt) {
  if ((p_cb->srm & OBX_SRM_ENGAGE) == 0) {
    // The server did not engage SRM. notify picks its event and result by state, so the ordinary
    // GET state is set first; from here each part needs a GET request of its own.
    p_cb->state = OBX_CS_GET_TRANSACTION;
    const uint8_t r = notify(p_cb, p_pkt, false);
    return r != 0 ? r : static_cast<uint8_t>(OBX_CS_GET_TRANSACTION);
  }
  if ((p_cb->srm & OBX_SRM_WAIT_UL) != 0) {
    // The profile has not asked for the next part yet.
    GKI_enqueue_head(&p_cb->ll_cb.rx_q, p_pkt);
    return 0;
  }
  // One part per request: this part goes up now, and the next one is held until ca_srm_get_req
  // clears the bit.
  p_cb->srm |= OBX_SRM_WAIT_UL;
  p_cb->srm &= static_cast<uint8_t>(~OBX_SRM_WAIT);
  report(p_cb, OBX_GET_RSP_EVT, p_pkt);
  p_cb->ssn = p_cb->param.other.ssn;
  return 0;
}

uint8_t ca_save_rsp(tOBX_CL_CB* p_cb, BT_HDR* p_pkt) {
  // A response that arrives before its request has gone completely waits here, and ca_snd_part
  // replays it.
  if (p_pkt != nullptr) GKI_enqueue(&p_cb->ll_cb.rx_q, p_pkt);
  return 0;
}

uint8_t ca_save_req(tOBX_CL_CB* p_cb, BT_HDR* p_pkt) {
  // There is one place for a waiting request, so a newer one replaces it. SESSION, ACTION and
  // ABORT requests come here; a PUT or GET made in PARTIAL_SENT has no row and is dropped.
  if (p_cb->p_next_req != nullptr) {
    OBX_TRACE_WARNING("free next req: 0x%x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(p_cb->p_next_req)));
    GKI_freebuf(p_cb->p_next_req);
  }
  p_cb->p_next_req = p_pkt;
  return 0;
}

// --- reliable sessions ---------------------------------------------------------------------------

constexpr uint8_t kMaxSessItems = 7;
// Tags of the session parameters. The request builders write some of them as plain numbers: {5, 1,
// &op} is the opcode item.
enum : uint8_t { SP_ADDR = 0, SP_NONCE = 1, SP_SESS_ID = 2, SP_NSSN = 3, SP_TIMEOUT = 4, SP_OPCODE = 5, SP_OFFSET = 6 };
// Values of the opcode item, also reported to the profile as sess_op. OBX_SessionReq takes 1, 2
// and 4 from its caller.
enum : uint8_t { SOP_CREATE = 0, SOP_CLOSE = 1, SOP_SUSPEND = 2, SOP_RESUME = 3, SOP_SET_TIMEOUT = 4 };

// A session request holding the items; null when no packet can be had.
BT_HDR* build_sess_req(tOBX_CL_CB* p_cb, const tOBX_TRIPLET* p_items, uint8_t num) {
  BT_HDR* p_pkt = OBX_HdrInit(p_cb->ll_cb.handle, OBX_MIN_MTU);
  if (p_pkt == nullptr) return nullptr;
  // On failure the packet is still owned here and must be freed; once it is passed to
  // obx_cl_prepend_msg, only the returned pointer counts.
  if (!OBX_AddTriplet(p_pkt, OBX_HI_SESSION_PARAM, p_items, num)) {
    GKI_freebuf(p_pkt);
    return nullptr;
  }
  const uint8_t op[3] = {OBX_REQ_SESSION | OBX_FINAL, 0, 0};
  p_pkt = obx_cl_prepend_msg(p_cb, p_pkt, op, 3);
  if (p_pkt != nullptr) p_pkt->event = OBX_SESSION_REQ_EVT;
  return p_pkt;
}

const tOBX_TRIPLET* sess_item(const tOBX_TRIPLET* p_items, uint8_t num, uint8_t tag) {
  const uint8_t ind = obx_read_triplet(p_items, num, tag);
  // An index not below num means that the tag is absent. With num 0, as for an answer without
  // parameters, the result is null for each tag.
  return ind < num && p_items[ind].p_array != nullptr ? &p_items[ind] : nullptr;
}

// The CONNECT held while the session was created goes now, in the session or without it.
void send_held_connect(tOBX_CL_CB* p_cb) {
  // The held packet has just the profile's headers and may be null, in which case connect_pkt
  // starts an empty one. The field is cleared first because connect_pkt takes the packet over.
  BT_HDR* p_hdrs = p_cb->p_next_req;
  p_cb->p_next_req = nullptr;
  BT_HDR* p_req = connect_pkt(p_cb, p_hdrs);
  if (p_req == nullptr) {
    close_transport(p_cb);
    return;
  }
  // Both callers run with the state already at NOT_CONNECTED, where a CONNECT is accepted.
  obx_csm_event(p_cb, OBX_CONNECT_REQ_SM_EVT, p_req);
}

// Prepares p_cb->param for a session report sent with callback_now. p_sess_info points at the
// client's own block, so the profile sees the values of that moment and must copy what it wants to
// keep.
void sess_param(tOBX_CL_CB* p_cb, uint8_t op, uint32_t timeout) {
  p_cb->param = {};
  p_cb->param.sess.ssn = p_cb->ssn;
  p_cb->param.sess.sess_op = op;
  p_cb->param.sess.sess_st = p_cb->sess_st;
  std::memcpy(p_cb->param.sess.peer_addr, p_cb->peer_addr, BD_ADDR_LEN);
  p_cb->param.sess.p_sess_info = p_cb->sess_info;
  p_cb->param.sess.timeout = timeout;
  p_cb->param.sess.obj_offset = p_cb->obj_offset;
}

// A RESUME answer: TRUE when its next sequence number fits what this client sent.
bool resume_ok(tOBX_CL_CB* p_cb, const tOBX_TRIPLET* p_items, uint8_t num) {
  const tOBX_TRIPLET* p_n = sess_item(p_items, num, SP_NSSN);
  if (p_n == nullptr || p_n->len != 1) {
    OBX_PEER_ERROR("RESUME:do not have valid NSSN tag");
    return false;
  }
  const uint8_t nssn = p_n->p_array[0];
  // The low seven bits are the state to return to; 0x80 is set when the link was lost without SRM.
  // A suspend the profile asked for is saved without the flag.
  const uint8_t saved = p_cb->sess_info[30];
  if ((p_cb->sess_info[31] & OBX_SRM_ENGAGE) != 0) {
    if ((saved & 0x7F) == OBX_CS_PUT_SRM && sess_item(p_items, num, SP_OFFSET) == nullptr && nssn == p_cb->ssn) {
      // The server is past the PUT (no offset) and took all this client sent:
      // its last answer went with the link. The last request goes again under
      // the number it answered, and the server sends that answer again.
      p_cb->ssn = static_cast<uint8_t>(nssn - 1);
      OBX_TRACE_DEBUG("RESUME:the answer to ssn %d was lost: asked again", p_cb->ssn);
      return true;
    }
    const uint32_t offset = obx_read_obj_offset(p_items, num);
    // The server has less of the object than this client counted, so both the offset and the
    // number go back to the server's. Example: 5000 here and 4000 there makes obj_offset 4000. A
    // higher offset changes nothing.
    if (offset < p_cb->obj_offset) {
      p_cb->obj_offset = offset;
      p_cb->ssn = nssn;
    }
    OBX_TRACE_DEBUG("RESUME:SRM is engaged and object offset:0x%x (0x%x)", static_cast<unsigned>(offset),
                    static_cast<unsigned>(p_cb->obj_offset));
    return true;
  }
  if (nssn == p_cb->ssn) {
    const uint8_t st = saved & 0x7F;
    // The flag and a REQ_SENT state together mean that a request was out and unanswered when the
    // link went. With a suspend that was asked for, or in another state, equal numbers need no
    // step back.
    if ((saved & 0x80) != 0 && (st == OBX_CS_PUT_REQ_SENT || st == OBX_CS_GET_REQ_SENT)) {
      // The server answered the last PUT or GET and the answer went with the
      // link: that request goes again under the number answered, so the
      // server answers it again (the same chunk read, or written once).
      p_cb->ssn = static_cast<uint8_t>(nssn - 1);
      OBX_TRACE_DEBUG("RESUME:the answer to ssn %d was lost: asked again", p_cb->ssn);
      return true;
    }
    OBX_TRACE_DEBUG("RESUME:nssn matches expected ssn");
    return true;
  }
  // The server did not get the last request and still expects its number, so the client steps back
  // by one. The cast keeps the count in eight bits: ssn 0 matches nssn 255.
  if ((saved & 0x80) != 0 && nssn == static_cast<uint8_t>(p_cb->ssn - 1)) {
    p_cb->ssn = nssn;
    OBX_TRACE_DEBUG("RESUME:nssn matches expected(ssn-1)");
    return true;
  }
  // One ahead is accepted too, and ssn stays as it is. After a suspend that was asked for, both
  // neighbours are refused and only an exact match passes.
  if ((saved & 0x80) != 0 && nssn == static_cast<uint8_t>(p_cb->ssn + 1)) {
    OBX_TRACE_DEBUG("RESUME:nssn matches expected(ssn+1)");
    return true;
  }
  if ((saved & 0x80) == 0) OBX_PEER_ERROR("RESUME:bad NSSN:%d (%d)", nssn, p_cb->ssn);
  return false;
}

// Handles the OK to a session request; sess_st tells which request it answers. The row has already
// set NOT_CONNECTED, so the branches below start from there: a created session sends its CONNECT,
// a suspended or closed one drops the link, and a resumed one jumps to its saved state.
uint8_t ca_session_ok(tOBX_CL_CB* p_cb, BT_HDR* p_pkt) {
  tOBX_TRIPLET items[kMaxSessItems];
  uint8_t num = kMaxSessItems;
  if (p_pkt == nullptr || !OBX_ReadTriplet(p_pkt, OBX_HI_SESSION_PARAM, items, &num)) num = 0;
  uint32_t tout = 0;
  // Keeps the timeout in the session block and in tout, from which it is reported to the profile.
  obx_read_timeout(items, num, &tout, &p_cb->sess_info[24]);
  const tOBX_HANDLE handle = p_cb->ll_cb.handle;
  const uint8_t rsp = p_cb->rsp_code;
  bool ok = false;
  // A suspend or close answer needs no parameters: the server's carry none of their own.
  switch (p_cb->sess_st) {
    case OBX_SESS_CREATE: {
      const tOBX_TRIPLET* p_id = sess_item(items, num, SP_SESS_ID);
      const tOBX_TRIPLET* p_addr = sess_item(items, num, SP_ADDR);
      const tOBX_TRIPLET* p_nonce = sess_item(items, num, SP_NONCE);
      // The id must have its exact size, the address that of a device address, and the nonce 4 to
      // 16 bytes, before the id is computed from them.
      if (p_id == nullptr || p_id->len != OBX_SESSION_ID_SIZE || p_addr == nullptr || p_addr->len != BD_ADDR_LEN ||
          p_nonce == nullptr || p_nonce->len < 4 || p_nonce->len > 16) {
        OBX_PEER_ERROR("session create answer lacks its id, address or nonce");
        break;
      }
      BD_ADDR local;
      BTM_GetLocalDeviceAddr(local);
      // Both sides derive the id from the two addresses and nonces. It is computed here as well,
      // and a server that sends a different one fails the creation.
      obx_session_id(p_cb->sess_info, local, &p_cb->sess_info[16], 4, p_addr->p_array, p_nonce->p_array,
                     p_nonce->len);
      obxu_dump_hex(p_cb->sess_info, "cl sess id", OBX_SESSION_ID_SIZE);
      obxu_dump_hex(p_id->p_array, "sr sess id", OBX_SESSION_ID_SIZE);
      if (std::memcmp(p_cb->sess_info, p_id->p_array, OBX_SESSION_ID_SIZE) != 0) {
        OBX_PEER_ERROR("verify session id failed");
        break;
      }
      p_cb->sess_st = OBX_SESS_ACTIVE;
      // Numbering starts at 0 with the CONNECT that follows, whose packet gets its session number
      // because sess_st is already ACTIVE.
      p_cb->ssn = 0;
      GKI_freebuf(p_pkt);
      send_held_connect(p_cb);
      return 0;
    }
    case OBX_SESS_SUSPEND:
      // The session outlives the link: the profile gets the block, then the transport is closed.
      // SUSPENDED is the state OBX_ResumeSession asks for.
      p_cb->sess_st = OBX_SESS_SUSPENDED;
      p_cb->sess_info[31] = p_cb->srm;
      GKI_freebuf(p_pkt);
      sess_param(p_cb, SOP_SUSPEND, tout);
      callback_now(p_cb, OBX_SESSION_RSP_EVT, rsp, nullptr);
      p_cb->param = {};
      if (cl_alive(p_cb, handle)) close_transport(p_cb);
      return 0;
    case OBX_SESS_CLOSE:
      // Set before the report, so that the profile sees the session as gone; the transport is
      // closed after the callback.
      p_cb->sess_st = OBX_SESS_NONE;
      GKI_freebuf(p_pkt);
      sess_param(p_cb, SOP_CLOSE, tout);
      callback_now(p_cb, OBX_SESSION_RSP_EVT, rsp, nullptr);
      p_cb->param = {};
      if (cl_alive(p_cb, handle)) close_transport(p_cb);
      return 0;
    case OBX_SESS_RESUME:
      ok = resume_ok(p_cb, items, num);
      break;
    default:
      break;
  }
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
  if (!ok) {
    if (p_cb->sess_st == OBX_SESS_CLOSE) p_cb->sess_st = OBX_SESS_NONE;
    // Raised without a packet in NOT_CONNECTED, this reaches ca_session_fail, which reports
    // OBX_RSP_FAILED and closes the link. The missing packet keeps it from taking this for a
    // server without session support.
    obx_csm_event(p_cb, OBX_TIMEOUT_CSM_EVT, nullptr);
    return 0;
  }
  // Resumed: the session goes on from the state it was saved in.
  p_cb->sess_st = OBX_SESS_ACTIVE;
  p_cb->srm = p_cb->sess_info[31];
  uint8_t state = p_cb->sess_info[30] & 0x7F;
  // The saved byte may hold a state that cannot be resumed, so a value outside CONNECTED to
  // GET_SRM becomes CONNECTED.
  if (state < OBX_CS_CONNECTED || state > OBX_CS_GET_SRM) state = OBX_CS_CONNECTED;
  if ((p_cb->srm & OBX_SRM_ENGAGE) == 0) {
    // The interrupted operation, if any, is the profile's to go on with or to abort.
    state = OBX_CS_CONNECTED;
    // Makes a following OBX_AbortReq send a real ABORT, because the server may still have the
    // operation open.
    p_cb->srmp |= 0x01;
  } else if (state == OBX_CS_GET_SRM) {
    // Parts arriving now are held until the profile calls OBX_GetReq.
    p_cb->srm |= OBX_SRM_WAIT_UL;
  }
  // The state is changed here and not by obx_cl_sm_execute, so prev_state is kept up by hand;
  // ca_abort tests it.
  p_cb->prev_state = p_cb->state;
  p_cb->state = state;
  hvp::ByteReader mr(&p_cb->sess_info[28], 2);
  const uint16_t mtu = mr.u16be();
  // The MTU from the saved block is brought within the allowed range, since no CONNECT negotiates
  // it again.
  p_cb->ll_cb.tx_mtu = mtu < OBX_MIN_MTU ? OBX_MIN_MTU : (mtu > OBX_MAX_MTU ? OBX_MAX_MTU : mtu);
  OBX_TRACE_DEBUG("RESUME: tx_mtu: %d", p_cb->ll_cb.tx_mtu);
  sess_param(p_cb, SOP_RESUME, tout);
  callback_now(p_cb, OBX_SESSION_RSP_EVT, rsp, nullptr);
  if (!cl_alive(p_cb, handle)) return 0;
  p_cb->param = {};
  p_cb->param.conn.ssn = p_cb->ssn;
  std::memcpy(p_cb->param.conn.peer_addr, p_cb->peer_addr, BD_ADDR_LEN);
  p_cb->param.conn.mtu = p_cb->ll_cb.tx_mtu;
  p_cb->param.conn.handle = handle;
  // No CONNECT was exchanged, but the profile is given the connect report it would get for one,
  // after the session report.
  callback_now(p_cb, OBX_CONNECT_RSP_EVT, OBX_RSP_OK, nullptr);
  if (cl_alive(p_cb, handle)) p_cb->param = {};
  return 0;
}

uint8_t ca_session_fail(tOBX_CL_CB* p_cb, BT_HDR* p_pkt) {
  const bool creating = p_cb->sess_st == OBX_SESS_CREATE;
  const uint8_t rsp = p_cb->rsp_code;
  // Tells a refusal by the server, which brings a packet, from a timeout or a failed check, which
  // brings none.
  const bool answered = p_pkt != nullptr;
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
  // Cleared before the held CONNECT is built, so that connect_pkt leaves the session number out.
  p_cb->sess_st = OBX_SESS_NONE;
  const tOBX_HANDLE handle = p_cb->ll_cb.handle;
  p_cb->param = {};
  if (creating && answered && rsp != OBX_RSP_OK) {
    // The server keeps no sessions: the CONNECT goes without one.
    callback_now(p_cb, OBX_SESSION_RSP_EVT, rsp, nullptr);
    if (cl_alive(p_cb, handle)) send_held_connect(p_cb);
    return 0;
  }
  callback_now(p_cb, OBX_SESSION_RSP_EVT, OBX_RSP_FAILED, nullptr);
  if (cl_alive(p_cb, handle)) close_transport(p_cb);
  return 0;
}

uint8_t ca_srm_get_req(tOBX_CL_CB* p_cb, BT_HDR* p_pkt);

// CONTINUE (or TIMEOUT) while a session request is outstanding.
uint8_t ca_session_cont(tOBX_CL_CB* p_cb, BT_HDR* p_pkt) {
  // A timeout carries no packet and changes nothing here.
  if (p_pkt == nullptr) return 0;
  // The state in which the session request was made. If a GET was running, its data may still
  // arrive before the session answer and is passed on; other responses are dropped.
  const uint8_t before = p_cb->prev_state;
  if (before == OBX_CS_GET_SRM) {
    // The same gate as in ca_srm_get_notify: one part goes up per request of the profile, further
    // ones wait in the queue.
    if ((p_cb->srm & OBX_SRM_WAIT_UL) != 0) {
      GKI_enqueue_head(&p_cb->ll_cb.rx_q, p_pkt);
      return 0;
    }
    p_cb->srm |= OBX_SRM_WAIT_UL;
    report(p_cb, OBX_GET_RSP_EVT, p_pkt);
    return 0;
  }
  if (before == OBX_CS_GET_REQ_SENT || before == OBX_CS_GET_TRANSACTION) {
    report(p_cb, OBX_GET_RSP_EVT, p_pkt);
    return 0;
  }
  GKI_freebuf(p_pkt);
  return 0;
}

uint8_t ca_session_get(tOBX_CL_CB* p_cb, BT_HDR* p_pkt) {
  // Lets the profile go on drawing the held parts of a streaming GET while the session request is
  // out. With another earlier state the request is dropped.
  if (p_cb->prev_state == OBX_CS_GET_SRM) return ca_srm_get_req(p_cb, p_pkt);
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
  return 0;
}

const tOBX_CL_ACT obx_cl_action[CA_NUM] = {
    ca_snd_req,      ca_notify,         ca_connect_error, ca_state,          ca_close_port,
    ca_connect_fail, ca_discnt_req,     ca_start_timer,   ca_fail_rsp,       ca_snd_part,
    ca_connect_ok,   ca_session_ok,     ca_session_cont,  ca_session_get,    ca_session_fail,
    ca_abort,        ca_snd_put_req,    ca_snd_get_req,   ca_srm_snd_req,    ca_srm_put_req,
    ca_srm_get_req,  ca_srm_put_notify, ca_srm_get_notify, ca_save_rsp,      ca_save_req};

// Finds the row for an event; false means the event is to be ignored. The state must be 1 to 17,
// or the index leaves the map. OBX_SessionReq also uses it to ask in advance whether a request
// would be taken.
bool row_of(uint8_t event, uint8_t state, tOBX_SM_ROW& row) {
  if (event == OBX_PORT_CLOSE_CSM_EVT) {
    row = {CA_CONNECT_ERROR, OBX_CS_NOT_CONNECTED};
    return true;
  }
  if (event == OBX_STATE_CSM_EVT) {
    row = {CA_STATE, 0};
    return true;
  }
  if (event >= kNumEvt) return false;
  const uint8_t e = obx_csm_entry_map.entry[event * kNumState + state - 1];
  if (e == 0) return false;
  row = obx_cl_trans[e - 1].row;
  return true;
}

// The order is fixed: enter the row's state, run the action, enter the state it returned, then
// deliver the event it marked. Actions and callbacks may call back into this function. Example, a
// GET without SRM: CONNECTED goes to GET_REQ_SENT, a CONTINUE moves it to GET_TRANSACTION and is
// reported, the next GET returns it to GET_REQ_SENT, and the OK makes notify return CONNECTED.
void obx_cl_sm_execute(tOBX_CL_CB* p_cb, uint8_t event, BT_HDR* p_pkt) {
  const uint8_t state = p_cb->state;
  if (state < 1 || state > kNumState) {
    OBX_TRACE_WARNING("Invalid state: %d", state);
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return;
  }
  OBX_TRACE_DEBUG("Client Handle 0x%x, State: %s, event: %s srm:0x%x", p_cb->ll_cb.handle,
                  obx_cl_get_state_name(state), obx_cl_get_event_name(event), p_cb->srm);
  tOBX_SM_ROW row;
  if (!row_of(event, state, row)) {
    OBX_TRACE_WARNING("Ignore event %s(%d) in state %s(%d)", obx_cl_get_event_name(event), event,
                      obx_cl_get_state_name(state), state);
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return;
  }
  // prev_state changes only with a real change of state, so a row that names the current state
  // keeps the record of where the client came from.
  if (row.next != 0 && row.next != state) {
    p_cb->prev_state = state;
    p_cb->state = row.next;
    OBX_TRACE_DEBUG("possible new state = %s", obx_cl_get_state_name(row.next));
  }
  const tOBX_HANDLE handle = p_cb->ll_cb.handle;
  if (row.action == CA_NONE) {
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return;
  }
  const uint8_t r = obx_cl_action[row.action](p_cb, p_pkt);
  if (!cl_alive(p_cb, handle)) return;  // the client went with its transport
  // Compared with the present state and not the one at entry, since the action may have moved it,
  // by hand or through a nested event.
  if (r != 0 && r != p_cb->state) {
    p_cb->prev_state = p_cb->state;
    p_cb->state = r;
    OBX_TRACE_DEBUG("new state = %s (action)", obx_cl_get_state_name(r));
  }
  if (p_cb->api_evt != OBX_NULL_EVT) {
    const tOBX_EVT evt = p_cb->api_evt;
    const uint8_t rsp = p_cb->rsp_code;
    // Both the event and the parameters are taken out before the callback. A request made inside
    // it runs this function again, which would otherwise deliver the same event a second time.
    p_cb->api_evt = OBX_NULL_EVT;
    const tOBX_EVT_PARAM param = p_cb->param;
    p_cb->param = {};
    // A local report carries no packet; the response's packet goes with any other.
    BT_HDR* p_give = (row.action == CA_ABORT) ? nullptr : p_pkt;
    if (p_cb->p_cback != nullptr) {
      p_cb->p_cback(handle, evt, rsp, param, p_give);
    } else if (p_give != nullptr) {
      GKI_freebuf(p_give);
    }
  }
  OBX_TRACE_DEBUG("result state = %s/%d", obx_cl_get_state_name(p_cb->state), p_cb->state);
}

// Builds the opcode part of PUT, GET, DISCONNECT, ABORT and ACTION and drives the machine.
tOBX_STATUS prepend_req_msg(tOBX_HANDLE handle, uint8_t sm_evt, uint8_t opcode, BT_HDR* p_pkt) {
  // OBX_SUCCESS means that the request was built and given to the machine. A state without a row
  // for it still drops it, with a warning in the trace and nothing reported to the caller.
  tOBX_CL_CB* p_cb = obx_cl_get_cb(handle);
  if (p_cb == nullptr) {
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return OBX_BAD_HANDLE;
  }
  if (p_pkt == nullptr) {
    p_pkt = OBX_HdrInit(handle, OBX_MIN_MTU);
    if (p_pkt == nullptr) return OBX_NO_RESOURCES;
  }
  // Enough for the longest case: 3 bytes of opcode and length, 2 of session number, 5 of
  // connection id and 2 of SRM make 12.
  uint8_t msg[16];
  hvp::ByteWriter w(msg, sizeof(msg));
  w.u8(opcode);
  w.u16be(0);
  if (p_cb->sess_st == OBX_SESS_ACTIVE) {
    w.u8(OBX_HI_SESSION_SN);
    w.u8(p_cb->ssn);
  }
  const uint8_t code = opcode & ~OBX_FINAL;
  // The connection id belongs in the first packet of an operation, so a PUT that continues from
  // PUT_TRANSACTION goes without it. ABORT and DISCONNECT carry it in whatever state they are
  // made.
  if (p_cb->conn_id != OBX_INVALID_CONN_ID &&
      (p_cb->state == OBX_CS_CONNECTED || p_cb->state == OBX_CS_OP_UNAUTH || code == OBX_REQ_ABORT ||
       code == OBX_REQ_DISCONNECT)) {
    w.u8(OBX_HI_CONN_ID);
    w.u32be(p_cb->conn_id);
  }
  if ((p_cb->srm & OBX_SRM_ENABLE) != 0 && p_cb->state == OBX_CS_CONNECTED &&
      (code == OBX_REQ_PUT || code == OBX_REQ_GET)) {
    if (code == OBX_REQ_PUT) {
      uint8_t num_body = 0;
      const uint8_t num = OBX_ReadNumHdrs(p_pkt, &num_body);
      // In CONNECTED, a PUT made up of body headers alone is a late part of an object whose
      // transfer has ended; sending it would start a new one. One Body header gives 1 == 1 and is
      // dropped, Name and Body give 2 against 1 and pass, and an empty packet passes as well.
      if (p_pkt->len != 0 && num == num_body) {
        OBX_TRACE_WARNING("it is left-over, drop it");
        GKI_freebuf(p_pkt);
        return OBX_BAD_PARAMS;
      }
    }
    // A PUT must wait for the first response before it may stream; a GET sends nothing further by
    // itself and needs no wait bit.
    p_cb->srm |= code == OBX_REQ_PUT ? static_cast<uint8_t>(OBX_SRM_REQING | OBX_SRM_WAIT) : static_cast<uint8_t>(OBX_SRM_REQING);
    w.u8(OBX_HI_SRM);
    w.u8(0x01);
    OBX_TRACE_DEBUG("cb srm: 0x%x/0x%x", p_cb->srm, p_cb->srmp);
  }
  p_pkt = obx_cl_prepend_msg(p_cb, p_pkt, msg, static_cast<uint16_t>(w.pos()));
  if (p_pkt == nullptr) return OBX_NO_RESOURCES;
  // Later steps rely on this number: ca_snd_part turns it back into a machine event, and
  // OBX_AuthResponse uses it to find where the headers start.
  p_pkt->event = obx_sm_evt_to_api_evt(sm_evt);
  obx_csm_event(p_cb, sm_evt, p_pkt);
  return OBX_SUCCESS;
}

// Builds the CONNECT from the profile's headers, or from an empty packet when p_pkt is null, and
// returns null when no packet can be had.
BT_HDR* connect_pkt(tOBX_CL_CB* p_cb, BT_HDR* p_pkt) {
  if (p_pkt == nullptr) {
    p_pkt = OBX_HdrInit(p_cb->ll_cb.handle, OBX_MIN_MTU);
    if (p_pkt == nullptr) return nullptr;
  }
  // Exactly the longest case: 7 fixed bytes and 2 for the session number.
  uint8_t msg[9];
  hvp::ByteWriter w(msg, sizeof(msg));
  w.u8(OBX_REQ_CONNECT | OBX_FINAL);
  w.u16be(0);
  w.u8(OBX_VERSION);
  w.u8(0);
  w.u16be(p_cb->ll_cb.rx_mtu);
  if (p_cb->sess_st == OBX_SESS_ACTIVE) {
    w.u8(OBX_HI_SESSION_SN);
    w.u8(p_cb->ssn);
  }
  // A new connection starts with SRM allowed but not engaged; bits left from an earlier operation
  // are dropped.
  if (p_cb->srm != 0) p_cb->srm = OBX_SRM_ENABLE;
  p_pkt = obx_cl_prepend_msg(p_cb, p_pkt, msg, static_cast<uint16_t>(w.pos()));
  if (p_pkt != nullptr) p_pkt->event = OBX_CONNECT_REQ_EVT;
  return p_pkt;
}

}  // namespace

// The way into the machine from other source files, since the function itself is local to this
// one.
void obx_cl_sm_event(tOBX_CL_CB* p_cb, uint8_t event, BT_HDR* p_pkt) { obx_cl_sm_execute(p_cb, event, p_pkt); }

tOBX_STATUS OBX_ConnectReq(const BD_ADDR bd_addr, uint8_t scn, uint16_t mtu, tOBX_CL_CBACK p_cback,
                           tOBX_HANDLE* p_handle, BT_HDR* p_pkt) {
  if (p_handle == nullptr) {
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return OBX_BAD_PARAMS;
  }
  // The handle is read as well as written: a valid one reuses its client, so the caller must set
  // it beforehand, to OBX_HANDLE_NULL for a new client.
  tOBX_CL_CB* p_cb = obx_cl_get_cb(*p_handle);
  if (p_cb == nullptr) p_cb = obx_cl_alloc_cb();
  if (p_cb == nullptr) {
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return OBX_NO_RESOURCES;
  }
  // With a link already up, the opening is skipped and just the CONNECT goes out; OBX_AuthResponse
  // depends on that. In that case mtu, p_cback and the address are not taken over.
  if (p_cb->ll_cb.id == 0) {
    if (mtu < OBX_MIN_MTU) mtu = OBX_MIN_MTU;
    if (mtu > OBX_MAX_MTU) mtu = OBX_MAX_MTU;
    p_cb->ll_cb.rx_mtu = mtu;
    p_cb->state = OBX_CS_NOT_CONNECTED;
    p_cb->p_cback = p_cback;
    std::memcpy(p_cb->peer_addr, bd_addr, BD_ADDR_LEN);
    *p_handle = p_cb->ll_cb.handle;
    const tOBX_STATUS st = obx_open_port(&p_cb->ll_cb, bd_addr, scn);
    if (st != OBX_SUCCESS) {
      OBX_TRACE_ERROR("Error opening port for scn: %d", scn);
      // The client is given back even if the caller's handle had named an existing one, and the
      // handle is cleared to match.
      obx_cl_free_cb(p_cb);
      *p_handle = OBX_HANDLE_NULL;
      if (p_pkt != nullptr) GKI_freebuf(p_pkt);
      return st;
    }
  }
  *p_handle = p_cb->ll_cb.handle;
  BT_HDR* p_req = connect_pkt(p_cb, p_pkt);
  if (p_req == nullptr) return OBX_NO_RESOURCES;
  obx_csm_event(p_cb, OBX_CONNECT_REQ_SM_EVT, p_req);
  return OBX_SUCCESS;
}

// Reserves a client and records how to reach the server, by L2CAP PSM or RFCOMM channel, without
// opening a link. OBX_CreateSession or, with a saved session block, OBX_ResumeSession follows.
tOBX_STATUS OBX_AllocSession(const uint8_t* p_session_info, uint8_t scn, uint16_t* p_psm, tOBX_CL_CBACK p_cback,
                             tOBX_HANDLE* p_handle) {
  if (p_handle == nullptr) return OBX_BAD_PARAMS;
  tOBX_CL_CB* p_cb = nullptr;
  bool is_new = false;
  if (p_session_info != nullptr) {
    p_cb = obx_cl_get_suspended_cb(p_handle, p_session_info);
    if (p_cb == nullptr) return OBX_NO_RESOURCES;
    p_cb->srm = p_cb->sess_info[31];
  } else {
    p_cb = obx_cl_get_cb(*p_handle);
    if (p_cb == nullptr) {
      p_cb = obx_cl_alloc_cb();
      is_new = true;
    }
    if (p_cb == nullptr) return OBX_NO_RESOURCES;
  }
  p_cb->scn = 0;
  // A suspended session found above must keep its state, because OBX_ResumeSession refuses a
  // handle in another one.
  if (p_cb->sess_st != OBX_SESS_SUSPENDED) p_cb->sess_st = OBX_SESS_NONE;
  p_cb->psm = 0;
  // A valid PSM has an odd low byte and an even high byte: 0x1001 passes, 0x1101 does not. The PSM
  // is preferred, and the channel is used when none valid was offered. The registered value is
  // written back to the caller.
  if (p_psm != nullptr && (*p_psm & 0x0101) == 0x0001) {
    const uint16_t psm = obx_register_l2c(p_cb, *p_psm);
    p_cb->psm = psm;
    *p_psm = psm;
  } else if (scn != 0) {
    p_cb->scn = scn;
  }
  if (p_cb->psm == 0 && p_cb->scn == 0) {
    // A client that existed before the call stays allocated; only one made here is given back.
    if (is_new) obx_cl_free_cb(p_cb);
    return OBX_NO_RESOURCES;
  }
  p_cb->p_cback = p_cback;
  *p_handle = p_cb->ll_cb.handle;
  p_cb->state = OBX_CS_NOT_CONNECTED;
  return OBX_SUCCESS;
}

tOBX_STATUS OBX_CreateSession(const BD_ADDR bd_addr, uint16_t mtu, BOOLEAN srm, uint32_t nonce, tOBX_HANDLE handle,
                              BT_HDR* p_pkt) {
  tOBX_CL_CB* p_cb = obx_cl_get_cb(handle);
  // Needs a handle fresh from OBX_AllocSession: not connected and without a session.
  if (p_cb == nullptr || p_cb->state != OBX_CS_NOT_CONNECTED || p_cb->sess_st != OBX_SESS_NONE) {
    OBX_TRACE_ERROR("bad state: %d, or sess_st:%d", p_cb != nullptr ? p_cb->state : 0,
                    p_cb != nullptr ? p_cb->sess_st : 0);
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return OBX_NO_RESOURCES;
  }
  if (p_cb->ll_cb.id == 0) {
    if (mtu < OBX_MIN_MTU) mtu = OBX_MIN_MTU;
    if (mtu > OBX_MAX_MTU) mtu = OBX_MAX_MTU;
    p_cb->ll_cb.rx_mtu = mtu;
    std::memcpy(p_cb->peer_addr, bd_addr, BD_ADDR_LEN);
    tOBX_STATUS st;
    if (p_cb->psm != 0) {
      st = obx_open_l2c(p_cb, bd_addr);
    } else if (p_cb->scn != 0) {
      st = obx_open_port(&p_cb->ll_cb, bd_addr, p_cb->scn);
    } else {
      st = OBX_NO_RESOURCES;
    }
    if (st != OBX_SUCCESS) {
      // The handle is no longer valid after a failed open, so the caller has to start again from
      // OBX_AllocSession.
      obx_cl_free_cb(p_cb);
      if (p_pkt != nullptr) GKI_freebuf(p_pkt);
      return st;
    }
  }
  p_cb->srm = srm ? OBX_SRM_ENABLE : 0;
  // A nonce of 0 asks for a plain connection without a session, made by the CONNECT at the end.
  if (nonce != 0) {
    // The session first; the CONNECT is held until it is created.
    BD_ADDR local;
    BTM_GetLocalDeviceAddr(local);
    p_cb->nonce = nonce;
    hvp::ByteWriter nw(&p_cb->sess_info[16], 4);
    // Kept in the session block, where ca_session_ok finds it to check the server's id and
    // OBX_ResumeSession to send it again.
    nw.u32be(nonce);
    uint8_t op = 0;
    uint8_t tv[4];
    // Opcode 0 (create), the local address, the nonce and the timeout. The last counts only if
    // obx_add_timeout fills it in, which is why num starts at 3.
    tOBX_TRIPLET items[4] = {{5, 1, &op}, {0, BD_ADDR_LEN, local}, {1, 4, &p_cb->sess_info[16]}, {4, 4, tv}};
    uint8_t num = 3;
    if (obx_add_timeout(&items[3], obx_cb.sess_tout_val, nullptr)) {
      std::memcpy(&p_cb->sess_info[24], tv, 4);
      num = 4;
    }
    BT_HDR* p_req = build_sess_req(p_cb, items, num);
    if (p_req == nullptr) {
      obx_cl_free_cb(p_cb);
      if (p_pkt != nullptr) GKI_freebuf(p_pkt);
      return OBX_NO_RESOURCES;
    }
    if (p_cb->p_next_req != nullptr) GKI_freebuf(p_cb->p_next_req);
    p_cb->p_next_req = p_pkt;
    // Set after the request is built and before the event, since the answer is interpreted by this
    // value and ca_snd_part uses it to leave the held CONNECT alone.
    p_cb->sess_st = OBX_SESS_CREATE;
    obx_csm_event(p_cb, OBX_SESSION_REQ_SM_EVT, p_req);
    return OBX_SUCCESS;
  }
  BT_HDR* p_req = connect_pkt(p_cb, p_pkt);
  if (p_req == nullptr) return OBX_NO_RESOURCES;
  obx_csm_event(p_cb, OBX_CONNECT_REQ_SM_EVT, p_req);
  return OBX_SUCCESS;
}

// Closes (1), suspends (2) or sets the timeout of (4) a session. sess_st changes only once the
// request has been built, so a refused or failed call leaves the session as it was.
tOBX_STATUS OBX_SessionReq(tOBX_HANDLE handle, uint8_t opcode, uint32_t timeout) {
  tOBX_CL_CB* p_cb = obx_cl_get_cb(handle);
  if (p_cb == nullptr) return OBX_NO_RESOURCES;
  OBX_TRACE_API("OBX_SessionReq st:%d opcode:%d", p_cb->state, opcode);
  const tOBX_SESS_ST old = p_cb->sess_st;
  tOBX_SESS_ST next = old;
  uint8_t op = opcode;
  uint8_t tv[4];
  tOBX_TRIPLET items[2] = {{5, 1, &op}, {}};
  uint8_t num = 1;
  tOBX_STATUS st = OBX_SUCCESS;
  tOBX_SM_ROW row;
  // A state that takes no session request leaves the session as it is.
  const bool takes = row_of(OBX_SESSION_REQ_SM_EVT, p_cb->state, row);
  switch (opcode) {
    case 2:
    case 4:
      if (p_cb->sess_st != OBX_SESS_ACTIVE || !takes) {
        OBX_TRACE_ERROR(opcode == 2 ? "Handle is not in a right state: %d for SUSPEND"
                                    : "Handle is not in a right state: %d for SET_TIME",
                        p_cb->sess_st);
        st = OBX_BAD_HANDLE;
        break;
      }
      if (timeout == 0) {
        timeout = obx_cb.sess_tout_val;
        // SRM doubles the default timeout. The limit keeps the doubling within 32 bits: 0x7FFFFFFF
        // becomes 0xFFFFFFFE, while a larger value stays as it is.
        if ((p_cb->srm & OBX_SRM_ENABLE) != 0 && timeout <= 0x7FFFFFFFu) timeout *= 2;
      }
      items[1] = {4, 4, tv};
      if (obx_add_timeout(&items[1], timeout, nullptr)) num = 2;
      next = opcode == 2 ? static_cast<uint8_t>(OBX_SESS_SUSPEND) : static_cast<uint8_t>(OBX_SESS_TIMEOUT);
      break;
    case 1:
      if (p_cb->sess_st == OBX_SESS_NONE || !takes) {
        OBX_TRACE_ERROR("Handle is not in a right state: %d for CLOSE", p_cb->sess_st);
        st = OBX_BAD_HANDLE;
        break;
      }
      // A close names the session by its id, so the server can tell which one is meant.
      items[1] = {2, OBX_SESSION_ID_SIZE, p_cb->sess_info};
      num = 2;
      next = OBX_SESS_CLOSE;
      break;
    default:
      OBX_TRACE_ERROR("bad session opcode :%d", opcode);
      st = OBX_BAD_PARAMS;
      break;
  }
  BT_HDR* p_req = nullptr;
  if (st == OBX_SUCCESS) {
    p_req = build_sess_req(p_cb, items, num);
    if (p_req == nullptr) st = OBX_NO_RESOURCES;
  }
  if (st == OBX_SUCCESS && opcode == 2) {
    // Must be saved before the event below moves the client on. If a request is only partly sent,
    // the state it is heading for is the one to resume.
    const uint8_t saved = p_cb->state == OBX_CS_PARTIAL_SENT ? p_cb->next_state : p_cb->state;
    p_cb->sess_info[30] = saved;
    p_cb->sess_info[31] = p_cb->srm;
    OBX_TRACE_DEBUG("suspend saved st:%d, srm:0x%x", saved, p_cb->srm);
  }
  if (st == OBX_SUCCESS) p_cb->sess_st = next;
  OBX_TRACE_DEBUG("OBX_SessionReq, sess_st:%d->%d opcode:%d status:%d", old, p_cb->sess_st, opcode, st);
  if (p_req != nullptr) obx_csm_event(p_cb, OBX_SESSION_REQ_SM_EVT, p_req);
  return st;
}

// Works on a handle prepared by OBX_AllocSession with a saved block. ssn and offset come from the
// profile, which got them with the suspend. The outcome arrives later through ca_session_ok, which
// checks the server's numbers with resume_ok.
tOBX_STATUS OBX_ResumeSession(const BD_ADDR bd_addr, uint8_t ssn, uint32_t offset, tOBX_HANDLE handle) {
  tOBX_CL_CB* p_cb = obx_cl_get_cb(handle);
  if (p_cb == nullptr) return OBX_NO_RESOURCES;
  if (p_cb->sess_st != OBX_SESS_SUSPENDED) {
    OBX_TRACE_ERROR("Handle is not in a right state: %d for RESUME", p_cb->sess_st);
    return OBX_BAD_HANDLE;
  }
  BD_ADDR local;
  BTM_GetLocalDeviceAddr(local);
  uint8_t op = 3;
  uint8_t nssn = ssn;
  uint8_t off[4];
  hvp::ByteWriter ow(off, 4);
  ow.u32be(offset);
  tOBX_TRIPLET items[6] = {{5, 1, &op}, {0, BD_ADDR_LEN, local}, {1, 4, &p_cb->sess_info[16]},
                           {2, OBX_SESSION_ID_SIZE, p_cb->sess_info}};
  uint8_t num = 4;
  // The next sequence number and the offset are sent only for a session with SRM engaged, and the
  // offset only when it is not 0. The two spare places in items are for them.
  if ((p_cb->sess_info[31] & OBX_SRM_ENGAGE) != 0) {
    items[num++] = {3, 1, &nssn};
    if (offset != 0) items[num++] = {6, 4, off};
  }
  BT_HDR* p_req = build_sess_req(p_cb, items, num);
  if (p_req == nullptr) return OBX_NO_RESOURCES;
  if (p_cb->ll_cb.id == 0) {
    p_cb->ll_cb.rx_mtu = OBX_MAX_MTU;
    std::memcpy(p_cb->peer_addr, bd_addr, BD_ADDR_LEN);
    OBX_TRACE_DEBUG("scn: %d, psm:0x%x", p_cb->scn, p_cb->psm);
    tOBX_STATUS st = OBX_NO_RESOURCES;
    if (p_cb->psm != 0) {
      st = obx_open_l2c(p_cb, bd_addr);
    } else if (p_cb->scn != 0) {
      st = obx_open_port(&p_cb->ll_cb, bd_addr, p_cb->scn);
    }
    if (st != OBX_SUCCESS) {
      // Unlike OBX_CreateSession, a failed open keeps the client, so the session stays suspended
      // and the resume can be tried again.
      GKI_freebuf(p_req);
      return st;
    }
  }
  if (offset != 0) p_cb->obj_offset = offset;
  // Taken from the block, where ca_connect_ok stored it, since no CONNECT answer will bring it
  // again.
  hvp::ByteReader cr(&p_cb->sess_info[20], 4);
  p_cb->conn_id = cr.u32be();
  p_cb->ssn = ssn;
  p_cb->param.other.ssn = ssn;
  p_cb->sess_st = OBX_SESS_RESUME;
  // The session request needs NOT_CONNECTED here; the state to go on from stays in sess_info until
  // the server agrees.
  p_cb->state = OBX_CS_NOT_CONNECTED;
  obx_csm_event(p_cb, OBX_SESSION_REQ_SM_EVT, p_req);
  return OBX_SUCCESS;
}

tOBX_STATUS OBX_DisconnectReq(tOBX_HANDLE handle, BT_HDR* p_pkt) {
  return prepend_req_msg(handle, OBX_DISCONNECT_REQ_SM_EVT, OBX_REQ_DISCONNECT | OBX_FINAL, p_pkt);
}

tOBX_STATUS OBX_PutReq(tOBX_HANDLE handle, BOOLEAN final, BT_HDR* p_pkt) {
  return prepend_req_msg(handle, OBX_PUT_REQ_SM_EVT, final ? (OBX_REQ_PUT | OBX_FINAL) : OBX_REQ_PUT, p_pkt);
}

tOBX_STATUS OBX_GetReq(tOBX_HANDLE handle, BOOLEAN final, BT_HDR* p_pkt) {
  OBX_TRACE_API("OBX_GetReq final: 0x%x", final);
  return prepend_req_msg(handle, OBX_GET_REQ_SM_EVT, final ? (OBX_REQ_GET | OBX_FINAL) : OBX_REQ_GET, p_pkt);
}

// Builds its own opcode part because SETPATH has two more fixed bytes, flags and constants, before
// the headers. With them the longest case is 12 of the 16 bytes.
tOBX_STATUS OBX_SetPathReq(tOBX_HANDLE handle, uint8_t flags, BT_HDR* p_pkt) {
  tOBX_CL_CB* p_cb = obx_cl_get_cb(handle);
  if (p_cb == nullptr) {
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return OBX_BAD_HANDLE;
  }
  if (p_pkt == nullptr) {
    p_pkt = OBX_HdrInit(handle, OBX_MIN_MTU);
    if (p_pkt == nullptr) return OBX_NO_RESOURCES;
  }
  uint8_t msg[16];
  hvp::ByteWriter w(msg, sizeof(msg));
  w.u8(OBX_REQ_SETPATH | OBX_FINAL);
  w.u16be(0);
  // Only the two low flag bits go out.
  w.u8(flags & 0x03);
  w.u8(0);
  if (p_cb->sess_st == OBX_SESS_ACTIVE) {
    w.u8(OBX_HI_SESSION_SN);
    w.u8(p_cb->ssn);
  }
  if (p_cb->conn_id != OBX_INVALID_CONN_ID) {
    w.u8(OBX_HI_CONN_ID);
    w.u32be(p_cb->conn_id);
  }
  p_pkt = obx_cl_prepend_msg(p_cb, p_pkt, msg, static_cast<uint16_t>(w.pos()));
  if (p_pkt == nullptr) return OBX_NO_RESOURCES;
  p_pkt->event = OBX_SETPATH_REQ_EVT;
  obx_csm_event(p_cb, OBX_SETPATH_REQ_SM_EVT, p_pkt);
  return OBX_SUCCESS;
}

tOBX_STATUS OBX_ActionReq(tOBX_HANDLE handle, uint8_t action, BT_HDR* p_pkt) {
  // Unlike the other requests, an ACTION cannot go without headers, so a null packet is refused.
  if (p_pkt == nullptr) {
    if (action == OBX_ACT_PERMISSION) {
      OBX_TRACE_ERROR("OBX_ActionReq must include Name & Permission Header for Set Object Permission action");
    } else {
      OBX_TRACE_ERROR("OBX_ActionReq must include Name & DestName Header for Copy/Move action");
    }
    return OBX_BAD_PARAMS;
  }
  if (obx_cl_get_cb(handle) == nullptr) {
    GKI_freebuf(p_pkt);
    return OBX_BAD_HANDLE;
  }
  // A non-zero event marks a packet that does not come fresh from the header calls, and it is
  // refused.
  if (p_pkt->event != 0) {
    GKI_freebuf(p_pkt);
    return OBX_BAD_PARAMS;
  }
  // The Action Id goes in front of the profile's headers, in a packet of its own:
  // the profile's packet has no room before its headers.
  const uint32_t need = p_pkt->len + 2u;
  // Asks for 16 bytes beyond what is needed, held within 16 bits. Example: 20 bytes of headers
  // need 22 with the Action Id, so 38 are requested.
  BT_HDR* p_new = OBX_HdrInit(handle, static_cast<uint16_t>(need + 16 > 0xFFFF ? 0xFFFF : need + 16));
  // layer_specific is the room left in the packet, and it must hold the Action Id and the copied
  // headers.
  if (p_new == nullptr || p_new->layer_specific < need) {
    if (p_new != nullptr) GKI_freebuf(p_new);
    GKI_freebuf(p_pkt);
    return OBX_NO_RESOURCES;
  }
  uint8_t* d = bt_hdr_data(p_new);
  d[0] = OBX_HI_ACTION_ID;
  d[1] = action;
  std::memcpy(d + 2, bt_hdr_data(p_pkt), p_pkt->len);
  p_new->len = static_cast<uint16_t>(need);
  // The bytes were written directly, so the length and the room left are brought up to date by
  // hand for the calls that follow.
  p_new->layer_specific = static_cast<uint16_t>(p_new->layer_specific - need);
  GKI_freebuf(p_pkt);
  return prepend_req_msg(handle, OBX_ACTION_REQ_SM_EVT, OBX_REQ_ACTION | OBX_FINAL, p_new);
}

tOBX_STATUS OBX_AbortReq(tOBX_HANDLE handle, BT_HDR* p_pkt) {
  return prepend_req_msg(handle, OBX_ABORT_REQ_SM_EVT, OBX_REQ_ABORT | OBX_FINAL, p_pkt);
}

tOBX_STATUS OBX_GetPortHandle(tOBX_HANDLE handle, uint16_t* p_port_handle) {
  tOBX_CL_CB* p_cb = obx_cl_get_cb(handle);
  if (p_cb == nullptr) return OBX_BAD_HANDLE;
  BD_ADDR addr;
  uint16_t lcid = 0;
  // The RFCOMM send function shows that the link runs over a port. Over L2CAP, or with a port not
  // connected, there is no port handle to give.
  if (p_cb->ll_cb.id == 0 || p_cb->ll_cb.p_send_fn != obx_rfc_snd_msg ||
      PORT_CheckConnection(p_cb->ll_cb.id, addr, &lcid) != PORT_SUCCESS) {
    return OBX_NO_RESOURCES;
  }
  if (p_port_handle != nullptr) *p_port_handle = p_cb->ll_cb.id;
  return OBX_SUCCESS;
}

// Answers a challenge by sending the refused request again with an authentication response in
// front. It needs the two copies kept earlier: the server's challenge in p_auth and the request in
// p_saved_req. With authenticate set, a CONNECT also challenges the server in turn.
tOBX_STATUS OBX_AuthResponse(tOBX_HANDLE handle, const uint8_t* p_password, uint8_t password_len,
                             const uint8_t* p_userid, uint8_t userid_len, BOOLEAN authenticate) {
  tOBX_CL_CB* p_cb = obx_cl_get_cb(handle);
  if (p_cb == nullptr || p_cb->p_auth == nullptr || p_cb->p_saved_req == nullptr) return OBX_NO_RESOURCES;
  BT_HDR* p_saved = p_cb->p_saved_req;
  if (p_saved->len < 1) return OBX_NO_RESOURCES;
  const uint8_t req = bt_hdr_data(p_saved)[0];
  const uint8_t code = req & ~OBX_FINAL;
  if (code != OBX_REQ_CONNECT && code != OBX_REQ_PUT && code != OBX_REQ_GET && code != OBX_REQ_SETPATH) {
    OBX_TRACE_WARNING("Authenticate on bad request: %d", req);
    return OBX_NO_RESOURCES;
  }
  BT_HDR* p_pkt = OBX_HdrInit(handle, OBX_LRG_DATA_POOL_SIZE);
  if (p_pkt == nullptr) return OBX_NO_RESOURCES;
  uint8_t ssn = 0;
  if (OBX_Read1ByteHdr(p_saved, OBX_HI_SESSION_SN, &ssn)) {
    OBX_Add1ByteHdr(p_pkt, OBX_HI_SESSION_SN, static_cast<uint8_t>(ssn + 1));
  }
  uint8_t* p_target = nullptr;
  uint16_t target_len = 0;
  if (OBX_ReadTargetHdr(p_saved, &p_target, &target_len, 0)) OBX_AddTargetHdr(p_pkt, p_target, target_len);
  const uint8_t rc = obx_add_auth_rsp(p_pkt, p_cb->p_auth, p_password, password_len, p_userid, userid_len);
  if (rc == 1) {
    GKI_freebuf(p_pkt);
    return OBX_BAD_PARAMS;
  }
  if (rc == 2) {
    // A challenge without a usable nonce: nothing to answer.
    GKI_freebuf(p_pkt);
    return OBX_SUCCESS;
  }
  bool challenged = false;
  if (authenticate && code == OBX_REQ_CONNECT) {
    uint8_t expect[OBX_DIGEST_SIZE];
    if (!obx_add_challenge(p_pkt, nullptr, p_password, password_len, expect)) {
      GKI_freebuf(p_pkt);
      return OBX_NO_RESOURCES;
    }
    // The authentication buffer now holds the digest the server must answer with.
    GKI_freebuf(p_cb->p_auth);
    // p_auth changes its meaning here from the server's challenge to the expected digest, so the
    // response above has to be built before this point.
    p_cb->p_auth = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(BT_HDR_SIZE + OBX_DIGEST_SIZE)));
    if (p_cb->p_auth == nullptr) {
      GKI_freebuf(p_pkt);
      return OBX_NO_RESOURCES;
    }
    p_cb->p_auth->offset = 0;
    p_cb->p_auth->len = OBX_DIGEST_SIZE;
    std::memcpy(bt_hdr_data(p_cb->p_auth), expect, OBX_DIGEST_SIZE);
    std::memset(expect, 0, sizeof(expect));
    p_cb->auth_state = OBX_AS_CHALLENGED;
    // Keeps the buffer from being freed at the end, since the digest is needed when the server
    // answers.
    challenged = true;
  }
  // The other headers of the request follow, without those rebuilt above.
  static constexpr uint8_t kDrop[] = {OBX_HI_CONN_ID, OBX_HI_TARGET, OBX_HI_CHALLENGE, OBX_HI_AUTH_RSP,
                                      OBX_HI_SESSION_SN, 0};
  // The offset of the first header depends on the kind of request, found by its event (1 to 15).
  // An event out of that range uses the third entry.
  const uint16_t start = obx_hdr_start_offset[p_saved->event >= 1 && p_saved->event <= 15 ? p_saved->event - 1 : 2];
  if (p_saved->len > start) {
    const uint16_t n = static_cast<uint16_t>(p_saved->len - start);
    // Checked once for the whole rest, including headers dropped below, so a request that would
    // just fit without them is refused too.
    if (n > p_pkt->layer_specific) {
      GKI_freebuf(p_pkt);
      return OBX_NO_RESOURCES;
    }
    // Walk the saved request's headers, keeping those not rebuilt.
    uint8_t* p_s = bt_hdr_data(p_saved) + start;
    uint16_t pos = 0;
    while (pos < n) {
      const uint16_t len = obx_read_header_len(p_s + pos, static_cast<uint16_t>(n - pos));
      // A header whose length cannot be read ends the walk; what was copied before it is still
      // sent.
      if (len == 0) break;
      bool drop = false;
      for (const uint8_t* d = kDrop; *d != 0; ++d) drop = drop || *d == p_s[pos];
      if (!drop) {
        std::memcpy(bt_hdr_data(p_pkt) + p_pkt->len, p_s + pos, len);
        p_pkt->len = static_cast<uint16_t>(p_pkt->len + len);
        p_pkt->layer_specific = static_cast<uint16_t>(p_pkt->layer_specific - len);
      }
      pos = static_cast<uint16_t>(pos + len);
    }
  }
  // Taken before the request is repeated. do_send replaces p_saved_req and frees the old copy, so
  // p_saved must not be read after the calls below.
  const BOOLEAN final = (req & OBX_FINAL) != 0;
  tOBX_STATUS st;
  switch (code) {
    case OBX_REQ_CONNECT: {
      tOBX_HANDLE h = handle;
      // A local copy of the handle is passed because OBX_ConnectReq writes through the pointer.
      // The link is still up, so the channel number 0 is not used to open one.
      st = OBX_ConnectReq(p_cb->peer_addr, 0, p_cb->ll_cb.rx_mtu, p_cb->p_cback, &h, p_pkt);
      break;
    }
    case OBX_REQ_PUT:
      st = OBX_PutReq(handle, final, p_pkt);
      break;
    case OBX_REQ_GET:
      st = OBX_GetReq(handle, final, p_pkt);
      break;
    default: {
      // The flags are the fourth byte of a SETPATH, after the opcode and the two length bytes.
      const uint8_t flags = p_saved->len > 3 ? bt_hdr_data(p_saved)[3] : 0;
      st = OBX_SetPathReq(handle, flags, p_pkt);
      break;
    }
  }
  // The used challenge is dropped after a successful repeat, provided the client still exists.
  // After a failure it stays, so the profile can answer again.
  if (obx_cl_get_cb(handle) == p_cb && !challenged && st == OBX_SUCCESS && p_cb->p_auth != nullptr) {
    GKI_freebuf(p_cb->p_auth);
    p_cb->p_auth = nullptr;
  }
  return st;
}
