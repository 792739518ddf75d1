// The OBEX server: starting and stopping, the response calls, the server
// state machine and its actions. Every verified request, response call and
// transport event of a session goes through obx_sr_sm_execute. Protocol task only.
#include <cstring>

#include "obex/obx_int.h"
#include "rfcomm/port_api.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/byte_io.h"

namespace {

// These values index obx_sr_action, so the order here and in that array must stay the same; a new
// action goes before SA_NUM in both. SA_NONE lies outside the array, and obx_sr_sm_execute tests
// for it before it indexes.
enum : uint8_t {
  SA_CLOSE_PORT, SA_CONNECTION_ERROR, SA_STATE, SA_CONNECT_IND, SA_WC_CONN_IND, SA_NC_TO, SA_CONNECT_RSP,
  SA_AUTH_IND, SA_SND_RSP, SA_SAVE_REQ, SA_SND_PART, SA_REJ_REQ, SA_ABORT_RSP, SA_OP_RSP, SA_GET_IND, SA_GET_REQ,
  SA_SESSION_IND, SA_SESS_CONN_IND, SA_WC_SESS_IND, SA_SESSION_RSP, SA_PUT_IND, SA_SRM_PUT_REQ, SA_SRM_PUT_RSP,
  SA_SRM_GET_FCS, SA_SRM_GET_RSP, SA_SRM_GET_REQ, SA_CLEAN_PORT, SA_DUP_ABORT, SA_NUM, SA_NONE = 255
};
// The order carries meaning. Requests are 0 to 7 and the answer to request e is e + 8, so PUT_R is
// 3 and PUT_C is 11. The API event of a request or an answer is its number here plus 1.
// obx_sr_sm_execute, sa_snd_part and prepend_rsp_msg compute with these distances.
enum : uint8_t { CONN_R = 0, SESS_R, DISCNT_R, PUT_R, GET_R, SETPATH_R, ACT_R, ABORT_R, CONN_C, SESS_C, DISCNT_C,
                 PUT_C, GET_C, SETPATH_C, ACT_C, ABORT_C, PORT_CLS, FCS_SET, STATE, TIMEOUT, BAD_REQ, TX_EMPTY };
constexpr int kNumEvt = 22;
constexpr int kNumState = 18;
// A mark in target_len, not a length: the server takes a CONNECT for whatever target.
// OBX_StartServer sets it when the given target is empty.
constexpr uint16_t kAnyTarget = 255;
// Upper bound for a GET request put together from several packets; merge_get_req refuses a
// continuation that would pass it.
constexpr uint16_t kMaxMergedGet = 8105;

// The state is set to next before the action runs, and 0 leaves it as it is. A nonzero return
// value of the action then replaces it, so the row gives only the default outcome.
struct tOBX_SM_ROW {
  uint8_t action;
  uint8_t next;
};
// One state's rows: the events it lists, each with its row.
struct tOBX_SR_TRANS {
  uint8_t state;
  uint32_t events;  // bit per event
  tOBX_SM_ROW row;
};

constexpr uint32_t B(uint8_t e) { return 1u << e; }
constexpr uint32_t kAllReq = B(CONN_R) | B(SESS_R) | B(DISCNT_R) | B(PUT_R) | B(GET_R) | B(SETPATH_R) | B(ACT_R) |
                             B(ABORT_R);
// kClose and kClean both close the transport but differ in what the profile learns. With kClose a
// pending API event survives and the request is still delivered; sa_clean_port clears the event
// first, so the request is freed unseen.
constexpr tOBX_SM_ROW kClose = {SA_CLOSE_PORT, OBX_SS_NOT_CONNECTED};
constexpr tOBX_SM_ROW kClean = {SA_CLEAN_PORT, OBX_SS_NOT_CONNECTED};
// The next state is 0 here, so a rejected request leaves the session where it was.
constexpr tOBX_SM_ROW kRej = {SA_REJ_REQ, 0};
constexpr tOBX_SM_ROW kSessInd = {SA_SESSION_IND, OBX_SS_SESS_INDICATED};
constexpr tOBX_SM_ROW kToDisc = {SA_NONE, OBX_SS_DISCNT_INDICATED};
constexpr tOBX_SM_ROW kToAbort = {SA_NONE, OBX_SS_ABORT_INDICATED};

// PORT_CLS (connection_error, NOT_CONN) and STATE (state, keep) hold in every state.
constexpr tOBX_SR_TRANS obx_sr_trans[] = {
    {OBX_SS_NOT_CONNECTED, B(CONN_R), {SA_CONNECT_IND, OBX_SS_CONN_INDICATED}},
    {OBX_SS_NOT_CONNECTED, B(SESS_R), {SA_SESS_CONN_IND, OBX_SS_SESS_INDICATED}},
    {OBX_SS_NOT_CONNECTED, (kAllReq & ~(B(CONN_R) | B(SESS_R))) | B(BAD_REQ), kRej},
    {OBX_SS_NOT_CONNECTED, B(TIMEOUT) | B(TX_EMPTY), {SA_NC_TO, OBX_SS_NOT_CONNECTED}},

    {OBX_SS_SESS_INDICATED, B(SESS_C), {SA_SESSION_RSP, OBX_SS_NOT_CONNECTED}},
    {OBX_SS_SESS_INDICATED, kAllReq | B(DISCNT_C) | B(BAD_REQ), kClose},

    {OBX_SS_CONN_INDICATED, B(CONN_C), {SA_CONNECT_RSP, OBX_SS_CONNECTED}},
    {OBX_SS_CONN_INDICATED, kAllReq | B(DISCNT_C) | B(BAD_REQ), kClose},

    {OBX_SS_WAIT_AUTH, B(CONN_R), {SA_AUTH_IND, OBX_SS_AUTH_INDICATED}},
    {OBX_SS_WAIT_AUTH, (kAllReq & ~B(CONN_R)) | B(DISCNT_C) | B(TIMEOUT) | B(BAD_REQ), kClose},

    {OBX_SS_AUTH_INDICATED, B(CONN_C) | B(SESS_C), {SA_CONNECT_RSP, OBX_SS_CONNECTED}},
    {OBX_SS_AUTH_INDICATED, kAllReq | B(DISCNT_C) | B(BAD_REQ), kClose},

    {OBX_SS_CONNECTED, B(CONN_R) | B(ABORT_R) | B(BAD_REQ), kRej},
    {OBX_SS_CONNECTED, B(SESS_R), kSessInd},
    {OBX_SS_CONNECTED, B(DISCNT_R), kToDisc},
    {OBX_SS_CONNECTED, B(PUT_R), {SA_PUT_IND, OBX_SS_PUT_INDICATED}},
    {OBX_SS_CONNECTED, B(GET_R), {SA_GET_IND, OBX_SS_GET_INDICATED}},
    {OBX_SS_CONNECTED, B(SETPATH_R), {SA_NONE, OBX_SS_SETPATH_INDICATED}},
    {OBX_SS_CONNECTED, B(ACT_R), {SA_NONE, OBX_SS_ACTION_INDICATED}},
    {OBX_SS_CONNECTED, B(DISCNT_C), kClose},

    {OBX_SS_DISCNT_INDICATED, B(DISCNT_C), {SA_SND_RSP, OBX_SS_WAIT_CLOSE}},
    {OBX_SS_DISCNT_INDICATED, B(SESS_R), {SA_SESSION_IND, OBX_SS_DISCNT_INDICATED}},
    {OBX_SS_DISCNT_INDICATED, B(CONN_R) | B(DISCNT_R) | B(ABORT_R) | B(TIMEOUT) | B(BAD_REQ), kClose},
    {OBX_SS_DISCNT_INDICATED, B(PUT_R) | B(GET_R) | B(SETPATH_R) | B(ACT_R), kClean},

    {OBX_SS_SETPATH_INDICATED, B(SETPATH_C), {SA_SND_RSP, OBX_SS_CONNECTED}},
    {OBX_SS_SETPATH_INDICATED, B(SESS_R) | B(DISCNT_R), kToDisc},
    {OBX_SS_SETPATH_INDICATED, B(CONN_R) | B(ABORT_R) | B(DISCNT_C) | B(BAD_REQ), kClose},
    {OBX_SS_SETPATH_INDICATED, B(PUT_R) | B(GET_R) | B(SETPATH_R) | B(ACT_R), kClean},

    {OBX_SS_ACTION_INDICATED, B(ACT_C), {SA_SND_RSP, OBX_SS_CONNECTED}},
    {OBX_SS_ACTION_INDICATED, B(SESS_R) | B(DISCNT_R), kToDisc},
    {OBX_SS_ACTION_INDICATED, B(CONN_R) | B(ABORT_R) | B(DISCNT_C) | B(BAD_REQ), kClose},
    {OBX_SS_ACTION_INDICATED, B(PUT_R) | B(GET_R) | B(SETPATH_R) | B(ACT_R), kClean},

    {OBX_SS_ABORT_INDICATED, B(ABORT_C), {SA_ABORT_RSP, OBX_SS_CONNECTED}},
    {OBX_SS_ABORT_INDICATED, B(PUT_C) | B(GET_C), {SA_OP_RSP, OBX_SS_ABORT_INDICATED}},
    {OBX_SS_ABORT_INDICATED, B(SESS_R) | B(DISCNT_R), kToDisc},
    {OBX_SS_ABORT_INDICATED, B(ABORT_R), {SA_DUP_ABORT, 0}},
    {OBX_SS_ABORT_INDICATED, (kAllReq & ~(B(SESS_R) | B(DISCNT_R) | B(ABORT_R))) | B(DISCNT_C) | B(BAD_REQ), kClose},

    {OBX_SS_PUT_INDICATED, B(PUT_C), {SA_SND_RSP, OBX_SS_PUT_TRANSACTION}},
    {OBX_SS_PUT_INDICATED, B(SESS_R), kSessInd},
    {OBX_SS_PUT_INDICATED, B(DISCNT_R), kToDisc},
    {OBX_SS_PUT_INDICATED, B(ABORT_R), kToAbort},
    {OBX_SS_PUT_INDICATED, B(CONN_R) | B(DISCNT_C) | B(BAD_REQ), kClose},
    {OBX_SS_PUT_INDICATED, B(PUT_R) | B(GET_R) | B(SETPATH_R) | B(ACT_R), kClean},

    {OBX_SS_GET_INDICATED, B(GET_C), {SA_SND_RSP, OBX_SS_GET_TRANSACTION}},
    {OBX_SS_GET_INDICATED, B(SESS_R), kSessInd},
    {OBX_SS_GET_INDICATED, B(DISCNT_R), kToDisc},
    {OBX_SS_GET_INDICATED, B(ABORT_R), kToAbort},
    {OBX_SS_GET_INDICATED, B(CONN_R) | B(DISCNT_C) | B(BAD_REQ), kClose},
    {OBX_SS_GET_INDICATED, B(PUT_R) | B(GET_R) | B(SETPATH_R) | B(ACT_R), kClean},

    {OBX_SS_PUT_TRANSACTION, B(PUT_R), {SA_NONE, OBX_SS_PUT_INDICATED}},
    {OBX_SS_PUT_TRANSACTION, B(SESS_R), kSessInd},
    {OBX_SS_PUT_TRANSACTION, B(DISCNT_R), kToDisc},
    {OBX_SS_PUT_TRANSACTION, B(ABORT_R), kToAbort},
    {OBX_SS_PUT_TRANSACTION, B(CONN_R) | B(GET_R) | B(SETPATH_R) | B(ACT_R) | B(DISCNT_C) | B(BAD_REQ), kClose},

    {OBX_SS_GET_TRANSACTION, B(GET_R), {SA_GET_REQ, OBX_SS_GET_INDICATED}},
    {OBX_SS_GET_TRANSACTION, B(SESS_R), kSessInd},
    {OBX_SS_GET_TRANSACTION, B(DISCNT_R), kToDisc},
    {OBX_SS_GET_TRANSACTION, B(ABORT_R), kToAbort},
    {OBX_SS_GET_TRANSACTION, B(CONN_R) | B(PUT_R) | B(SETPATH_R) | B(ACT_R) | B(DISCNT_C) | B(BAD_REQ), kClose},

    {OBX_SS_PUT_SRM, B(PUT_R), {SA_SRM_PUT_REQ, OBX_SS_PUT_SRM}},
    {OBX_SS_PUT_SRM, B(PUT_C), {SA_SRM_PUT_RSP, OBX_SS_PUT_SRM}},
    {OBX_SS_PUT_SRM, B(SESS_R), kSessInd},
    {OBX_SS_PUT_SRM, B(DISCNT_R), kToDisc},
    {OBX_SS_PUT_SRM, B(ABORT_R), kToAbort},
    {OBX_SS_PUT_SRM, B(CONN_R) | B(GET_R) | B(SETPATH_R) | B(ACT_R) | B(DISCNT_C) | B(BAD_REQ), kClose},

    {OBX_SS_GET_SRM, B(GET_R), {SA_SRM_GET_REQ, OBX_SS_GET_SRM}},
    {OBX_SS_GET_SRM, B(GET_C), {SA_SRM_GET_RSP, OBX_SS_GET_SRM}},
    {OBX_SS_GET_SRM, B(FCS_SET), {SA_SRM_GET_FCS, OBX_SS_GET_SRM}},
    {OBX_SS_GET_SRM, B(SESS_R), kSessInd},
    {OBX_SS_GET_SRM, B(DISCNT_R), kToDisc},
    {OBX_SS_GET_SRM, B(ABORT_R), kToAbort},
    {OBX_SS_GET_SRM, B(CONN_R) | B(PUT_R) | B(SETPATH_R) | B(ACT_R) | B(DISCNT_C) | B(BAD_REQ), kClose},

    {OBX_SS_PARTIAL_SENT, B(FCS_SET), {SA_SND_PART, 0}},
    {OBX_SS_PARTIAL_SENT, B(SESS_R) | B(DISCNT_R) | B(ABORT_R), {SA_SAVE_REQ, 0}},
    {OBX_SS_PARTIAL_SENT, B(CONN_R) | B(PUT_R) | B(GET_R) | B(SETPATH_R) | B(ACT_R) | B(DISCNT_C) | B(BAD_REQ),
     kClose},

    {OBX_SS_WAIT_CLOSE, B(CONN_R), {SA_WC_CONN_IND, OBX_SS_CONN_INDICATED}},
    {OBX_SS_WAIT_CLOSE, B(SESS_R), {SA_WC_SESS_IND, OBX_SS_SESS_INDICATED}},
    {OBX_SS_WAIT_CLOSE, (kAllReq & ~(B(CONN_R) | B(SESS_R))) | B(BAD_REQ), kRej},
    {OBX_SS_WAIT_CLOSE, B(TIMEOUT), {SA_NC_TO, OBX_SS_NOT_CONNECTED}},
};
// Row numbers are stored in a byte with 1 added, as 0 stands for an ignored event. The bound keeps
// them well inside that range.
static_assert(std::size(obx_sr_trans) < 0x7F);

struct tOBX_SR_TABLE {
  uint8_t entry[kNumEvt * kNumState];  // 0 ignore; else 1 + place in obx_sr_trans
};
// Expands the rows into the lookup table at compile time. States count from 1, so event 3 in state
// 5 lands in slot 3 * 18 + 5 - 1 = 58. If two rows name the same state and event, the earlier one
// wins, because a filled slot is not written again.
constexpr tOBX_SR_TABLE make_sr_table() {
  tOBX_SR_TABLE t{};
  uint8_t i = 1;
  for (const tOBX_SR_TRANS& tr : obx_sr_trans) {
    for (int e = 0; e < kNumEvt; ++e) {
      if ((tr.events & (1u << e)) != 0 && t.entry[e * kNumState + tr.state - 1] == 0) {
        t.entry[e * kNumState + tr.state - 1] = i;
      }
    }
    ++i;
  }
  return t;
}
// The (event, state) map: event * 18 + state - 1.
constexpr tOBX_SR_TABLE obx_ssm_entry_map = make_sr_table();

using tOBX_SR_ACT = uint8_t (*)(tOBX_SR_SESS_CB* p_scb, BT_HDR* p_pkt);
extern const tOBX_SR_ACT obx_sr_action[SA_NUM];

// Callbacks and nested events can free the session. The pattern in this file is to copy the handle
// first, make the call, then test here before touching the block again. The block sits in a fixed
// array, so the pointer alone would not show that the session ended.
bool scb_alive(tOBX_SR_SESS_CB* p_scb, tOBX_HANDLE handle) { return obx_sr_get_scb(handle) == p_scb; }

bool is_l2c(const tOBX_COMM_CB* p_lcb) { return p_lcb->p_send_fn == obx_l2c_snd_msg; }

// Takes over p_pkt: it goes to the profile, or is freed when there is no callback. Callers must
// not use the packet afterwards and must expect the session to be gone.
void sr_callback(tOBX_SR_SESS_CB* p_scb, tOBX_EVT event, const tOBX_EVT_PARAM& param, BT_HDR* p_pkt) {
  tOBX_SR_CB* p_cb = obx_sr_get_cb(p_scb->handle);
  if (p_cb != nullptr && p_cb->p_cback != nullptr) {
    p_cb->p_cback(p_scb->handle, event, param, p_pkt);
  } else if (p_pkt != nullptr) {
    GKI_freebuf(p_pkt);
  }
}

void close_transport(tOBX_SR_SESS_CB* p_scb) {
  if (p_scb->ll_cb.p_close_fn != nullptr && p_scb->ll_cb.id != 0) p_scb->ll_cb.p_close_fn(p_scb->ll_cb.id);
}

// A resumed SRM GET: the profile is asked for the next part through the transport's event.
void continue_resumed_get(tOBX_SR_SESS_CB* p_scb) {
  // Does nothing unless sa_session_rsp marked the session. The mark is cleared before the event is
  // sent, so one resume asks the profile once.
  if (!p_scb->resume_get) return;
  p_scb->resume_get = FALSE;
  tOBX_L2C_EVT_MSG msg = {};
  obx_l2c_snd_evt(&p_scb->ll_cb, msg, OBX_L2C_EVT_RESUME);
}

// A copy of the answer that ends an operation of a reliable session, kept until
// the client's next request shows that it arrived.
void keep_final(tOBX_SR_SESS_CB* p_scb, BT_HDR* p_pkt, uint8_t req) {
  // The older copy goes even when the session is not a reliable one. final_ssn is taken before
  // sa_snd_rsp counts the answer: with ssn 7 the copy is filed under 7 and ssn then becomes 8.
  // obx_sr_resend_final compares against the number filed here.
  obx_sr_drop_final(p_scb);
  if (p_scb->sess_st != OBX_SESS_ACTIVE) return;
  p_scb->p_final_rsp = obx_dup_pkt(p_pkt);
  p_scb->final_ssn = p_scb->ssn;
  p_scb->final_op = static_cast<uint8_t>(req & ~OBX_FINAL);
  std::memcpy(p_scb->final_id, p_scb->sess_info, OBX_SESSION_ID_SIZE);
}

// All answers to the peer leave through here. It takes p_pkt over as p_txmsg, does the sequence
// counting, and returns the state the session should have next. That is OBX_SS_PARTIAL_SENT when
// bytes remain, with the intended state parked in next_state.
uint8_t sa_snd_rsp(tOBX_SR_SESS_CB* p_scb, BT_HDR* p_pkt) {
  if (p_pkt == nullptr) return 0;
  const uint8_t code = p_pkt->len > 0 ? static_cast<uint8_t>(bt_hdr_data(p_pkt)[0] & ~OBX_FINAL) : 0;
  const uint8_t req = p_scb->cur_op;
  // OBX_REQ_ABORT in cur_op serves as the mark for "no request is owed an answer"; sa_abort_rsp
  // and sa_op_rsp test for it.
  p_scb->cur_op = OBX_REQ_ABORT;  // answered
  p_scb->rsp_code = code;
  p_scb->rsp_evt = p_pkt->event;
  obx_trace_pkt(p_pkt, obx_api_evt_to_disp_type(p_pkt->event));
  // This is already the state the table row or the caller has set, not the one in which the answer
  // was asked for. Callers that need a certain result therefore assign p_scb->state before they
  // call.
  const uint8_t state = p_scb->state;
  uint8_t result = state;
  // Any code but CONTINUE ends a running PUT or GET and leads back to CONNECTED. Single response
  // mode falls back to its enable bit then, unless OBX_SRM_ABORT is set, in which case the flags
  // stay as they are.
  if (code != OBX_RSP_CONTINUE && (state == OBX_SS_PUT_TRANSACTION || state == OBX_SS_GET_TRANSACTION ||
                                   state == OBX_SS_PUT_SRM || state == OBX_SS_GET_SRM)) {
    result = OBX_SS_CONNECTED;
    if ((p_scb->srm & OBX_SRM_ABORT) == 0) p_scb->srm &= OBX_SRM_ENABLE;
    keep_final(p_scb, p_pkt, req);
  }
  OBX_TRACE_DEBUG("obx_sa_snd_rsp sess_st:%d, event:%d", p_scb->sess_st, p_pkt->event);
  // Session answers stand outside the numbering, so only other answers advance ssn.
  if (p_scb->sess_st == OBX_SESS_ACTIVE && p_pkt->event != OBX_SESSION_RSP_EVT) p_scb->ssn++;
  if (p_scb->ll_cb.p_txmsg != nullptr) GKI_freebuf(p_scb->ll_cb.p_txmsg);
  p_scb->ll_cb.p_txmsg = p_pkt;
  const BOOLEAN sent = p_scb->ll_cb.p_send_fn != nullptr && p_scb->ll_cb.p_send_fn(&p_scb->ll_cb);
  // The rest is sent by sa_snd_part on a flow event, and the STATE event then moves the session to
  // next_state. A send that reports FALSE but leaves no p_txmsg has nothing to continue and takes
  // the normal path.
  if (!sent && p_scb->ll_cb.p_txmsg != nullptr) {
    p_scb->next_state = result;
    return OBX_SS_PARTIAL_SENT;
  }
  // In single response mode the client sends no request for the next part, so the profile is asked
  // for it right here through the pending event. A congested L2CAP channel delays this until
  // sa_srm_get_fcs runs. The SRMP flag holds it back for this one answer and is cleared below.
  if (state == OBX_SS_GET_SRM && code == OBX_RSP_CONTINUE && (p_scb->sess_flags & OBX_SR_SESS_FLAG_SRMP) == 0) {
    if (is_l2c(&p_scb->ll_cb) && p_scb->ll_cb.cong) {
      OBX_TRACE_DEBUG("obx_sa_snd_rsp cong:%d", p_scb->ll_cb.cong);
    } else {
      p_scb->api_evt = OBX_GET_REQ_EVT;
    }
  }
  p_scb->sess_flags &= static_cast<uint8_t>(~OBX_SR_SESS_FLAG_SRMP);
  if (p_scb->sess_st == OBX_SESS_SUSPENDING) {
    // The answer a SUSPEND waited for went: the profile now gets the suspend.
    p_scb->ssn++;
    p_scb->sess_st = OBX_SESS_SUSPEND;
    // sess_info is the record a session is resumed from: id in bytes 0-15, this server's nonce in
    // 16-19, connection id in 20-23, timeout in 24-27, peer MTU in 28-29, state in 30 and single
    // response mode flags in 31. Numbers are stored high byte first.
    p_scb->sess_info[30] = result;
    p_scb->param = {};
    p_scb->param.sess.ssn = p_scb->ssn;
    p_scb->param.sess.nssn = p_scb->ssn;
    p_scb->param.sess.sess_op = 2;
    p_scb->param.sess.sess_st = OBX_SESS_SUSPEND;
    std::memcpy(p_scb->param.sess.peer_addr, p_scb->peer_addr, BD_ADDR_LEN);
    p_scb->param.sess.p_sess_info = p_scb->sess_info;
    hvp::ByteReader tr(&p_scb->sess_info[24], 4);
    p_scb->param.sess.timeout = tr.u32be();
    p_scb->api_evt = OBX_SESSION_REQ_EVT;
    result = OBX_SS_SESS_INDICATED;
  }
  return result;
}

uint8_t sa_close_port(tOBX_SR_SESS_CB* p_scb, BT_HDR* p_pkt) {
  // With a pending event the request still goes to the profile: it is told, not answered.
  if (p_pkt != nullptr && p_scb->api_evt == OBX_NULL_EVT) GKI_freebuf(p_pkt);
  close_transport(p_scb);
  if (p_scb->p_saved_msg != nullptr) {
    GKI_freebuf(p_scb->p_saved_msg);
    p_scb->p_saved_msg = nullptr;
  }
  if (p_scb->p_next_req != nullptr) {
    GKI_freebuf(p_scb->p_next_req);
    p_scb->p_next_req = nullptr;
  }
  obx_free_buf(&p_scb->ll_cb);
  // The timer covers the wait for the transport to go away. A TIMEOUT event in NOT_CONNECTED runs
  // sa_nc_to, which closes again if a peer is still attached.
  obx_start_timer(&p_scb->ll_cb);
  return 0;
}

// Clearing the event first makes sa_close_port free the request, since without a pending event
// nobody else will take it.
uint8_t sa_clean_port(tOBX_SR_SESS_CB* p_scb, BT_HDR* p_pkt) {
  p_scb->api_evt = OBX_NULL_EVT;
  return sa_close_port(p_scb, p_pkt);
}

// Runs when the transport is gone, in whichever state. An active reliable session is first
// reported as suspended, then an open connection is reported closed, and last the transport fields
// are reset. The two callbacks can each end the session, hence the checks after them.
uint8_t sa_connection_error(tOBX_SR_SESS_CB* p_scb, BT_HDR* p_pkt) {
  OBX_TRACE_DEBUG("obx_sa_connection_error tx_mtu: %d, sess_st:%d state:%d, prev_state:%d", p_scb->ll_cb.tx_mtu,
                  p_scb->sess_st, p_scb->state, p_scb->prev_state);
  obx_free_buf(&p_scb->ll_cb);
  p_scb->resume_get = FALSE;
  const tOBX_HANDLE handle = p_scb->handle;
  if (p_scb->sess_st == OBX_SESS_ACTIVE) {
    // Suspended on the spot: the profile keeps the record to resume from.
    uint8_t saved = p_scb->prev_state == OBX_SS_PARTIAL_SENT ? p_scb->next_state : p_scb->prev_state;
    // Without single response mode, a request the profile had not answered is saved as the
    // transaction state before it. A request repeated after the resume then finds a row that
    // accepts it: PUT_R is taken in PUT_TRANSACTION, while in PUT_INDICATED it would close the
    // port.
    if ((p_scb->srm & OBX_SRM_ENGAGE) == 0) {
      if (saved == OBX_SS_PUT_INDICATED) saved = OBX_SS_PUT_TRANSACTION;
      if (saved == OBX_SS_GET_INDICATED) saved = OBX_SS_GET_TRANSACTION;
    }
    p_scb->sess_info[30] = saved;
    p_scb->sess_info[31] = p_scb->srm;
    OBX_TRACE_DEBUG("saved state:0x%x, srm:0x%x", saved, p_scb->srm);
    p_scb->sess_st = OBX_SESS_NONE;
    tOBX_EVT_PARAM param = {};
    param.sess.ssn = p_scb->ssn;
    param.sess.nssn = p_scb->ssn;
    // 0xFF is none of the session opcodes 0 to 4, so the profile can tell this suspend from one
    // the client asked for.
    param.sess.sess_op = 0xFF;
    param.sess.sess_st = OBX_SESS_ACTIVE;
    std::memcpy(param.sess.peer_addr, p_scb->peer_addr, BD_ADDR_LEN);
    param.sess.p_sess_info = p_scb->sess_info;
    param.sess.timeout = OBX_SESS_TIMEOUT_VALUE;
    sr_callback(p_scb, OBX_SUSPENDED_EVT, param, nullptr);
    if (!scb_alive(p_scb, handle)) {
      if (p_pkt != nullptr) GKI_freebuf(p_pkt);
      return 0;
    }
  }
  p_scb->sess_st = OBX_SESS_NONE;
  if (p_scb->p_saved_msg != nullptr) {
    GKI_freebuf(p_scb->p_saved_msg);
    p_scb->p_saved_msg = nullptr;
  }
  // Bit 0x80 marks a GET request that is still being collected from several packets. Its held part
  // was freed just above, so the mark has to go too.
  p_scb->sess_flags &= static_cast<uint8_t>(~0x80);
  // A nonzero tx_mtu stands for a connection the profile may know of. Zeroing it before the
  // callback means that a second close event does not report the close again.
  if (p_scb->ll_cb.tx_mtu != 0) {
    p_scb->ll_cb.tx_mtu = 0;
    obx_stop_timer(&p_scb->ll_cb.tle);
    p_scb->conn_id = 0;
    const tOBX_EVT_PARAM param = {};
    sr_callback(p_scb, OBX_CLOSE_IND_EVT, param, p_pkt);
    p_pkt = nullptr;
  }
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
  if (!scb_alive(p_scb, handle)) return 0;
  if (is_l2c(&p_scb->ll_cb)) {
    // An L2CAP channel ends with its connection, so the mapping, id and send function are cleared.
    // obx_add_port needs id 0 to see this session as free for a new listening port.
    obx_map_lcid(p_scb->ll_cb.id, 0);
    p_scb->ll_cb.id = 0;
    p_scb->ll_cb.p_send_fn = nullptr;
    p_scb->srm &= OBX_SRM_ENABLE;
    obx_add_port(handle);
  } else {
    // An RFCOMM server port outlives its connection and listens again.
    p_scb->srm &= OBX_SRM_ENABLE;
  }
  return 0;
}

// Second half of a partly sent answer: returns the state that sa_snd_rsp or its caller left in
// next_state.
uint8_t sa_state(tOBX_SR_SESS_CB* p_scb, BT_HDR* p_pkt) {
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
  return p_scb->next_state;
}

// The CONNECT's target against the server's; 0x20 when it is for this server.
uint8_t verify_target(tOBX_SR_CB* p_cb, tOBX_SR_SESS_CB* p_scb, BT_HDR* p_pkt) {
  // A connection id together with a target is refused as a bad request when the server has a
  // target, and also when it has none. A server with a target accepts a byte-for-byte equal target
  // or the session's own connection id, and the any-target mark accepts the rest. A server without
  // one accepts only a CONNECT that has neither header, and only if tx_mtu reaches the minimum.
  uint32_t cid = 0;
  OBX_Read4ByteHdr(p_pkt, OBX_HI_CONN_ID, &cid);
  uint8_t* p_target = nullptr;
  uint16_t tlen = 0;
  const bool has_target = OBX_ReadTargetHdr(p_pkt, &p_target, &tlen, 0);
  uint8_t rsp;
  if (p_cb->target_len != 0) {
    if (cid != 0 && has_target) {
      rsp = OBX_RSP_BAD_REQUEST;
    } else if (p_cb->target_len == kAnyTarget ||
               (has_target && tlen == p_cb->target_len && std::memcmp(p_target, p_cb->target, tlen) == 0) ||
               (cid != 0 && cid == p_scb->conn_id)) {
      rsp = OBX_RSP_OK;
    } else {
      rsp = OBX_RSP_SERVICE_UNAVAILABLE;
    }
  } else if (cid != 0) {
    rsp = has_target ? OBX_RSP_BAD_REQUEST : OBX_RSP_SERVICE_UNAVAILABLE;
  } else if (has_target) {
    rsp = OBX_RSP_SERVICE_UNAVAILABLE;
  } else {
    rsp = p_scb->ll_cb.tx_mtu >= OBX_MIN_MTU ? OBX_RSP_OK : OBX_RSP_FORBIDDEN;
  }
  OBX_TRACE_DEBUG("obx_verify_target rsp: %x, id:%x, code:%x", rsp, cid, bt_hdr_data(p_pkt)[0]);
  return rsp;
}

// A refused CONNECT: the request becomes its own answer.
uint8_t refuse_connect(tOBX_SR_SESS_CB* p_scb, BT_HDR* p_pkt, uint8_t rsp) {
  // Only the first byte changes: CONNECT requests and responses share the layout of version, flags
  // and packet size after the length, so the remaining bytes can go back as they came.
  bt_hdr_data(p_pkt)[0] = static_cast<uint8_t>(rsp | OBX_FINAL);
  p_pkt->event = OBX_CONNECT_RSP_EVT;
  // Set before sending, so that a partly sent refusal also ends in NOT_CONNECTED: sa_snd_rsp
  // copies this state into next_state.
  p_scb->state = OBX_SS_NOT_CONNECTED;
  const uint8_t r = sa_snd_rsp(p_scb, p_pkt);
  return r == OBX_SS_PARTIAL_SENT ? r : static_cast<uint8_t>(OBX_SS_NOT_CONNECTED);
}

uint8_t send_challenge(tOBX_SR_CB* p_cb, tOBX_SR_SESS_CB* p_scb, BT_HDR* p_pkt, uint8_t state) {
  BT_HDR* p_rsp = obx_unauthorize_rsp(p_cb, p_scb, p_pkt);
  if (p_rsp == nullptr) {
    // No challenge can be built: the connection cannot go on.
    close_transport(p_scb);
    return OBX_SS_NOT_CONNECTED;
  }
  // The caller picks where the challenge leads. sa_connect_ind passes WAIT_AUTH, where a second
  // CONNECT is expected, while sa_auth_ind passes NOT_CONNECTED for a client that came back
  // without an authentication response.
  p_scb->state = state;
  const uint8_t r = sa_snd_rsp(p_scb, p_rsp);
  return r == OBX_SS_PARTIAL_SENT ? r : state;
}

// Decides how a CONNECT goes on: refused for its target, challenged when the server authenticates,
// held for a password when the client sent a challenge, or passed to the profile. The pending
// event is cleared at the start, and only the paths that want the profile to hear of the request
// set it again.
uint8_t sa_connect_ind(tOBX_SR_SESS_CB* p_scb, BT_HDR* p_pkt) {
  p_scb->srm &= OBX_SRM_ENABLE;
  p_scb->api_evt = OBX_NULL_EVT;
  OBX_TRACE_DEBUG("obx_sa_connect_ind");
  tOBX_SR_CB* p_cb = obx_sr_get_cb(p_scb->handle);
  if (p_cb == nullptr) {
    GKI_freebuf(p_pkt);
    return OBX_SS_NOT_CONNECTED;
  }
  const uint8_t rsp = verify_target(p_cb, p_scb, p_pkt);
  if (rsp != OBX_RSP_OK) return refuse_connect(p_scb, p_pkt, rsp);
  // Only a server with a target hands out connection ids. An id that is already set is kept, as
  // after an earlier CONNECT of the same session that was answered with a challenge.
  if (p_cb->target_len != 0 && p_scb->conn_id == 0) {
    p_scb->conn_id = obx_sr_get_next_conn_id();
    OBX_TRACE_DEBUG(" **** obx_sr_get_next_conn_id (0x%08x)", p_scb->conn_id);
  }
  if (p_cb->p_auth != nullptr) return send_challenge(p_cb, p_scb, p_pkt, OBX_SS_WAIT_AUTH);
  // The client wants this server to prove itself. A copy is kept for OBX_Password, because the
  // original packet goes to the profile with OBX_PASSWORD_EVT.
  if (OBX_CheckHdr(p_pkt, OBX_HI_CHALLENGE) != nullptr) {
    if (p_scb->p_saved_msg != nullptr) GKI_freebuf(p_scb->p_saved_msg);
    p_scb->p_saved_msg = obx_dup_pkt(p_pkt);
    p_scb->api_evt = OBX_PASSWORD_EVT;
    return OBX_SS_AUTH_INDICATED;
  }
  if (p_scb->sess_st == OBX_SESS_ACTIVE) {
    // The session's connection: the record learns its id and the peer's MTU.
    hvp::ByteWriter w(&p_scb->sess_info[20], 4);
    w.u32be(p_scb->conn_id);
    hvp::ByteWriter m(&p_scb->sess_info[28], 2);
    m.u16be(p_scb->ll_cb.tx_mtu);
    tOBX_EVT_PARAM sp = {};
    sp.sess.ssn = p_scb->ssn;
    sp.sess.nssn = p_scb->ssn;
    sp.sess.sess_op = 0;
    sp.sess.sess_st = OBX_SESS_ACTIVE;
    std::memcpy(sp.sess.peer_addr, p_scb->peer_addr, BD_ADDR_LEN);
    sp.sess.p_sess_info = p_scb->sess_info;
    // The CONNECT's parameters are put aside during the session callback: a response call made
    // from inside it runs the state machine, which can clear p_scb->param.
    const tOBX_EVT_PARAM conn = p_scb->param;
    const tOBX_HANDLE handle = p_scb->handle;
    sr_callback(p_scb, OBX_SESSION_REQ_EVT, sp, nullptr);
    if (!scb_alive(p_scb, handle)) {
      GKI_freebuf(p_pkt);
      return 0;
    }
    p_scb->param = conn;
  }
  p_scb->api_evt = OBX_CONNECT_REQ_EVT;
  return 0;
}

// A CONNECT on a transport whose last connection was ended but not yet closed. The profile first
// gets the close of the old connection, so that opens and closes stay paired, and then the request
// is treated as a first CONNECT.
uint8_t sa_wc_conn_ind(tOBX_SR_SESS_CB* p_scb, BT_HDR* p_pkt) {
  obx_stop_timer(&p_scb->ll_cb.tle);
  const tOBX_EVT_PARAM empty = {};
  const tOBX_EVT_PARAM param = p_scb->param;
  const tOBX_HANDLE handle = p_scb->handle;
  sr_callback(p_scb, OBX_CLOSE_IND_EVT, empty, nullptr);
  if (!scb_alive(p_scb, handle)) {
    GKI_freebuf(p_pkt);
    return 0;
  }
  p_scb->param = param;
  return sa_connect_ind(p_scb, p_pkt);
}

// Reached by TIMEOUT and TX_EMPTY in NOT_CONNECTED. The second case lets a refusal leave
// completely before the transport is closed. A port that merely listens has no peer address and
// stays open.
uint8_t sa_nc_to(tOBX_SR_SESS_CB* p_scb, BT_HDR* p_pkt) {
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
  obx_stop_timer(&p_scb->ll_cb.tle);
  BD_ADDR addr;
  if (OBX_GetPeerAddr(p_scb->handle, addr) != 0) {
    close_transport(p_scb);
    p_scb->conn_id = 0;
  }
  return 0;
}

uint8_t sa_connect_rsp(tOBX_SR_SESS_CB* p_scb, BT_HDR* p_pkt) {
  if (p_scb->p_saved_msg != nullptr) {
    GKI_freebuf(p_scb->p_saved_msg);
    p_scb->p_saved_msg = nullptr;
  }
  const uint8_t code = p_pkt->len > 0 ? bt_hdr_data(p_pkt)[0] : 0;
  uint8_t next = OBX_SS_NOT_CONNECTED;
  // The row says CONNECTED, but only a plain OK earns that. An UNAUTHORIZED answer with a
  // challenge waits for the next CONNECT, and other codes, or UNAUTHORIZED without a challenge,
  // lead to NOT_CONNECTED.
  if (code == (OBX_RSP_OK | OBX_FINAL)) {
    next = OBX_SS_CONNECTED;
  } else if (code == (OBX_RSP_UNAUTHORIZED | OBX_FINAL) && OBX_CheckHdr(p_pkt, OBX_HI_CHALLENGE) != nullptr) {
    next = OBX_SS_WAIT_AUTH;
  }
  p_scb->state = next;
  const uint8_t r = sa_snd_rsp(p_scb, p_pkt);
  return r == OBX_SS_PARTIAL_SENT ? r : next;
}

uint8_t sa_auth_ind(tOBX_SR_SESS_CB* p_scb, BT_HDR* p_pkt) {
  p_scb->api_evt = OBX_NULL_EVT;
  tOBX_SR_CB* p_cb = obx_sr_get_cb(p_scb->handle);
  if (p_cb == nullptr) {
    GKI_freebuf(p_pkt);
    return OBX_SS_NOT_CONNECTED;
  }
  const uint8_t rsp = verify_target(p_cb, p_scb, p_pkt);
  if (rsp != OBX_RSP_OK) return refuse_connect(p_scb, p_pkt, rsp);
  // The client answered the challenge. The check itself happens in OBX_Password once the profile
  // has supplied the password, so a copy of the request is kept until then.
  if (OBX_CheckHdr(p_pkt, OBX_HI_AUTH_RSP) != nullptr) {
    if (p_scb->p_saved_msg != nullptr) GKI_freebuf(p_scb->p_saved_msg);
    p_scb->p_saved_msg = obx_dup_pkt(p_pkt);
    p_scb->api_evt = OBX_PASSWORD_EVT;
    return 0;
  }
  return send_challenge(p_cb, p_scb, p_pkt, OBX_SS_NOT_CONNECTED);
}

// While an answer is partly sent, a SESSION, DISCONNECT or ABORT cannot be served and is parked
// here. There is one place for it: a later one replaces and frees the earlier. sa_snd_part feeds
// it back when the answer is out.
uint8_t sa_save_req(tOBX_SR_SESS_CB* p_scb, BT_HDR* p_pkt) {
  if (p_scb->p_next_req != nullptr) GKI_freebuf(p_scb->p_next_req);
  p_scb->p_next_req = p_pkt;
  p_scb->api_evt = OBX_NULL_EVT;
  return 0;
}

// Sends on after a flow event. While bytes remain it returns 0 and the session stays in
// PARTIAL_SENT. Once all is out, nested events set the state, and returning 0 is then essential,
// because another value would overwrite what they decided.
uint8_t sa_snd_part(tOBX_SR_SESS_CB* p_scb, BT_HDR* p_pkt) {
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
  if (p_scb->ll_cb.p_send_fn == nullptr || !p_scb->ll_cb.p_send_fn(&p_scb->ll_cb) ||
      p_scb->ll_cb.p_txmsg != nullptr) {
    return 0;
  }
  const tOBX_HANDLE handle = p_scb->handle;
  obx_ssm_event(p_scb, OBX_STATE_SSM_EVT, nullptr);
  if (!scb_alive(p_scb, handle)) return 0;
  if (p_scb->state == OBX_SS_GET_SRM) continue_resumed_get(p_scb);
  if (p_scb->p_next_req != nullptr) {
    BT_HDR* p_req = p_scb->p_next_req;
    p_scb->p_next_req = nullptr;
    // Restores the pending event that sa_save_req cleared, so that the profile hears of the
    // request as if it had just arrived. The state machine event is the API event minus 1: a
    // parked ABORT has API event 8 and is replayed as 7.
    p_scb->api_evt = p_req->event;
    obx_ssm_event(p_scb, static_cast<uint8_t>(p_req->event >= 1 ? p_req->event - 1 : 0), p_req);
    if (!scb_alive(p_scb, handle)) return 0;
  }
  OBX_TRACE_DEBUG("obx_sa_snd_part state:%d, srm:0x%x, rsp_code:0x%x", p_scb->state, p_scb->srm, p_scb->rsp_code);
  // When an answer goes out in one piece, sa_snd_rsp asks the profile for the next part. For one
  // that was sent in pieces the request was skipped there and is made up for here.
  if (p_scb->state == OBX_SS_GET_SRM && p_scb->rsp_code == OBX_RSP_CONTINUE &&
      (p_scb->sess_flags & OBX_SR_SESS_FLAG_SRMP) == 0) {
    const tOBX_EVT_PARAM param = p_scb->param;
    sr_callback(p_scb, OBX_GET_REQ_EVT, param, nullptr);
  }
  if (scb_alive(p_scb, handle)) p_scb->sess_flags &= static_cast<uint8_t>(~OBX_SR_SESS_FLAG_SRMP);
  return 0;
}

// Answers SERVICE_UNAVAILABLE without the profile. The headers are written first and the 3-byte
// prefix is put in front of them. Without a buffer no answer goes out and the state is unchanged.
uint8_t sa_rej_req(tOBX_SR_SESS_CB* p_scb, BT_HDR* p_pkt) {
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
  p_scb->api_evt = OBX_NULL_EVT;
  BT_HDR* p_rsp = OBX_HdrInit(p_scb->handle, OBX_MIN_MTU);
  if (p_rsp == nullptr) return 0;
  if (p_scb->sess_st == OBX_SESS_ACTIVE) OBX_Add1ByteHdr(p_rsp, OBX_HI_SESSION_SN, static_cast<uint8_t>(p_scb->ssn + 1));
  if (p_scb->conn_id != 0) OBX_Add4ByteHdr(p_rsp, OBX_HI_CONN_ID, p_scb->conn_id);
  const uint8_t op[3] = {OBX_RSP_SERVICE_UNAVAILABLE | OBX_FINAL, 0, 0};
  p_rsp = obx_sr_prepend_msg(p_rsp, op, 3);
  if (p_rsp == nullptr) return 0;
  p_rsp->event = OBX_PUT_RSP_EVT;
  return sa_snd_rsp(p_scb, p_rsp) == OBX_SS_PARTIAL_SENT ? OBX_SS_PARTIAL_SENT : 0;
}

uint8_t sa_abort_rsp(tOBX_SR_SESS_CB* p_scb, BT_HDR* p_pkt) {
  // Outside single response mode the client expects one answer per request. If the profile answers
  // the ABORT while a PUT is still open, the client gets CONTINUE for the PUT and then the ABORT's
  // answer. If the PUT was answered already, cur_op shows it and the extra answer is left out.
  if (p_scb->cur_op != OBX_REQ_ABORT && (p_scb->srm & OBX_SRM_ENGAGE) == 0) {
    // The interrupted request is owed its answer first.
    if (BT_HDR* p_cont = obx_build_dummy_rsp(p_scb, OBX_RSP_CONTINUE)) {
      const uint8_t state = p_scb->state;
      sa_snd_rsp(p_scb, p_cont);
      p_scb->state = state;
    }
  }
  p_scb->srm &= OBX_SRM_ENABLE;
  return sa_snd_rsp(p_scb, p_pkt);
}

// A PUT or GET answer that the profile gives after an ABORT came in. It is sent if that request is
// still owed one, and otherwise freed, so that the client does not get two.
uint8_t sa_op_rsp(tOBX_SR_SESS_CB* p_scb, BT_HDR* p_pkt) {
  if (p_scb->cur_op != OBX_REQ_ABORT) {
    const uint8_t r = sa_snd_rsp(p_scb, p_pkt);
    return r == OBX_SS_PARTIAL_SENT ? r : 0;
  }
  OBX_TRACE_WARNING("OBX is not waiting for a rsp API!!");
  GKI_freebuf(p_pkt);
  return 0;
}

// Appends a continuation's headers to the held GET; null (both freed) when it cannot be merged.
BT_HDR* merge_get_req(BT_HDR* p_held, BT_HDR* p_next) {
  // The continuation's own prefix must not land in the middle of the merged packet. A leading
  // connection id is skipped as well, 5 bytes with its header code, since the first packet is the
  // place for it.
  uint16_t skip = OBX_HDRS_OFFSET;
  if (p_next->len >= OBX_HDRS_OFFSET + 5 && bt_hdr_data(p_next)[OBX_HDRS_OFFSET] == OBX_HI_CONN_ID) skip += 5;
  // The limit is tested against the full length of the new packet, before skip is taken off: 5000
  // held and 3200 new make 8200, over 8105, and are refused. A continuation with nothing after the
  // skipped part is refused too.
  if (p_next->len <= skip || static_cast<uint32_t>(p_held->len) + p_next->len > kMaxMergedGet) {
    OBX_PEER_WARNING("GET continuation of %d bytes cannot be merged into %d", p_next->len, p_held->len);
    GKI_freebuf(p_next);
    GKI_freebuf(p_held);
    return nullptr;
  }
  const uint16_t add = static_cast<uint16_t>(p_next->len - skip);
  const uint32_t need = BT_HDR_SIZE + p_held->offset + p_held->len + add;
  // When the held buffer is too small, the header, the offset gap and the data move to a large
  // one, so offsets stay valid. The old buffer is freed and p_held changes, which is why the
  // caller must go on with the returned pointer.
  if (GKI_get_buf_size(p_held) < need) {
    void* p_new = need > OBX_LRG_DATA_POOL_SIZE - 1 ? GKI_getpoolbuf(OBX_LRG_DATA_POOL_ID)
                                                    : GKI_getbuf(OBX_LRG_DATA_POOL_SIZE);
    if (p_new == nullptr || GKI_get_buf_size(p_new) < need) {
      if (p_new != nullptr) GKI_freebuf(p_new);
      GKI_freebuf(p_next);
      GKI_freebuf(p_held);
      return nullptr;
    }
    std::memcpy(p_new, p_held, BT_HDR_SIZE + p_held->offset + p_held->len);
    GKI_freebuf(p_held);
    p_held = static_cast<BT_HDR*>(p_new);
  }
  std::memcpy(bt_hdr_data(p_held) + p_held->len, bt_hdr_data(p_next) + skip, add);
  p_held->len = static_cast<uint16_t>(p_held->len + add);
  obx_adjust_packet_len(p_held);
  GKI_freebuf(p_next);
  return p_held;
}

// One more GET packet while a multi-packet request is being collected.
uint8_t collect_get(tOBX_SR_SESS_CB* p_scb, BT_HDR* p_pkt, bool answer_continue) {
  const bool final = p_pkt->len > 0 && (bt_hdr_data(p_pkt)[0] & OBX_FINAL) != 0;
  p_scb->api_evt = OBX_NULL_EVT;
  BT_HDR* p_held = p_scb->p_saved_msg;
  // Taken out of the session before merging, because merge_get_req can free it. From here on the
  // session holds no pointer to a buffer that may be gone.
  p_scb->p_saved_msg = nullptr;
  BT_HDR* p_merged = p_held != nullptr ? merge_get_req(p_held, p_pkt) : nullptr;
  if (p_held == nullptr) GKI_freebuf(p_pkt);
  if (p_merged == nullptr) {
    // Never a silently cut request: the collection ends with an error answer.
    p_scb->sess_flags &= static_cast<uint8_t>(~0x80);
    // This call runs the state machine again from within the action. The state it reaches is kept,
    // since the action then returns 0.
    OBX_GetRsp(p_scb->handle, OBX_RSP_BAD_REQUEST, nullptr);
    return 0;
  }
  if (!final) {
    p_scb->p_saved_msg = p_merged;
    if (answer_continue) OBX_GetRsp(p_scb->handle, OBX_RSP_CONTINUE, nullptr);
    return 0;
  }
  p_scb->sess_flags &= static_cast<uint8_t>(~0x80);
  // The merged packet starts with the opcode of the first, non-final piece, so the final bit is
  // added to show the profile a complete request. The callback is made directly because the
  // pending event was cleared above.
  bt_hdr_data(p_merged)[0] |= OBX_FINAL;
  obx_trace_pkt(p_merged, 0x85);
  const tOBX_EVT_PARAM param = p_scb->param;
  p_scb->param = {};
  sr_callback(p_scb, OBX_GET_REQ_EVT, param, p_merged);
  return 0;
}

uint8_t sa_get_ind(tOBX_SR_SESS_CB* p_scb, BT_HDR* p_pkt) {
  // Read at the start on purpose: OBX_GetRsp below goes through prepend_rsp_msg, which clears
  // OBX_SRM_REQING, and the wish for single response mode would be lost.
  const bool srm = (p_scb->srm & (OBX_SRM_ENABLE | OBX_SRM_REQING)) == (OBX_SRM_ENABLE | OBX_SRM_REQING);
  const bool final = p_pkt->len > 0 && (bt_hdr_data(p_pkt)[0] & OBX_FINAL) != 0;
  // Unless the server asked for non-final GETs, the profile sees only complete requests. The first
  // piece is kept in p_saved_msg, bit 0x80 marks the collection, and the client is told to
  // CONTINUE. Clearing the pending event keeps the packet from being handed out as well.
  if (!final && (p_scb->sess_flags & OBX_SR_SESS_FLAG_GET_NONF) == 0) {
    p_scb->sess_flags |= 0x80;
    if (p_scb->p_saved_msg != nullptr) GKI_freebuf(p_scb->p_saved_msg);
    p_scb->p_saved_msg = p_pkt;
    p_scb->api_evt = OBX_NULL_EVT;
    const tOBX_HANDLE handle = p_scb->handle;
    OBX_GetRsp(handle, OBX_RSP_CONTINUE, nullptr);
    if (!scb_alive(p_scb, handle)) return 0;
  }
  return srm ? static_cast<uint8_t>(OBX_SS_GET_SRM) : static_cast<uint8_t>(0);
}

uint8_t sa_get_req(tOBX_SR_SESS_CB* p_scb, BT_HDR* p_pkt) {
  OBX_TRACE_DEBUG("obx_sa_get_req srmp:0x%x final:%d", p_scb->sess_flags, p_scb->param.get.final);
  // Without a collection in progress this GET belongs to the profile. Returning 0 leaves the
  // pending event set, and obx_sr_sm_execute delivers the packet.
  if ((p_scb->sess_flags & 0x80) == 0) return 0;
  return collect_get(p_scb, p_pkt, true);
}

uint8_t sa_srm_get_req(tOBX_SR_SESS_CB* p_scb, BT_HDR* p_pkt) {
  OBX_TRACE_DEBUG("obx_sa_srm_get_req srm:0x%x srmp:0x%x final:%d", p_scb->srm, p_scb->sess_flags,
                  p_scb->param.get.final);
  if ((p_scb->sess_flags & 0x80) == 0) return 0;
  // Same collection as in sa_get_req, but no CONTINUE is sent between the pieces in single
  // response mode.
  return collect_get(p_scb, p_pkt, false);
}

// --- reliable sessions ---------------------------------------------------------------------------

constexpr uint8_t kMaxSessItems = 7;
enum : uint8_t { SP_ADDR = 0, SP_NONCE = 1, SP_SESS_ID = 2, SP_NSSN = 3, SP_TIMEOUT = 4, SP_OPCODE = 5, SP_OFFSET = 6 };
enum : uint8_t { SOP_CREATE = 0, SOP_CLOSE = 1, SOP_SUSPEND = 2, SOP_RESUME = 3, SOP_SET_TIMEOUT = 4 };

// The request's session parameters; num 0 when it has none.
uint8_t read_sess_items(BT_HDR* p_pkt, tOBX_TRIPLET* p_items) {
  uint8_t num = kMaxSessItems;
  if (p_pkt == nullptr || !OBX_ReadTriplet(p_pkt, OBX_HI_SESSION_PARAM, p_items, &num)) return 0;
  return num;
}

// The item of the tag with exactly len bytes (len 0: any length); null when absent.
const tOBX_TRIPLET* sess_item(const tOBX_TRIPLET* p_items, uint8_t num, uint8_t tag, uint8_t len) {
  const uint8_t ind = obx_read_triplet(p_items, num, tag);
  if (ind == num || p_items[ind].p_array == nullptr || (len != 0 && p_items[ind].len != len)) return nullptr;
  return &p_items[ind];
}

// The 16-byte id of a create or resume request from this session's peer; FALSE when the request cannot give one.
BOOLEAN make_sess_id(tOBX_SR_SESS_CB* p_scb, uint8_t* p_out, const tOBX_TRIPLET* p_items, uint8_t num) {
  // The request must name this session's peer address and bring a nonce of 4 to 16 bytes; a
  // missing or wrong one is refused before an id is derived.
  const uint8_t ia = obx_read_triplet(p_items, num, SP_ADDR);
  if (ia == num) {
    OBX_PEER_ERROR("No Device Addr parameter");
    return FALSE;
  }
  if (p_items[ia].len != BD_ADDR_LEN || std::memcmp(p_items[ia].p_array, p_scb->peer_addr, BD_ADDR_LEN) != 0) {
    OBX_PEER_ERROR("Bad Device Addr parameter");
    return FALSE;
  }
  const uint8_t in = obx_read_triplet(p_items, num, SP_NONCE);
  if (in == num || p_items[in].len < 4 || p_items[in].len > 16) {
    OBX_PEER_ERROR("No Nonce parameter");
    return FALSE;
  }
  BD_ADDR local;
  BTM_GetLocalDeviceAddr(local);
  // The id also depends on this server's nonce, so bytes 16-19 of sess_info must be in place
  // before the call. A create writes a new nonce there; a resume first copies the saved record, so
  // the same id comes out only for the same inputs.
  obx_session_id(p_out, p_scb->peer_addr, p_items[in].p_array, p_items[in].len, local, &p_scb->sess_info[16], 4);
  return TRUE;
}

// A session response with the code and the headers of p_hdrs (or none), sent from
// the session state; the session then goes back to `back` unless it is partly sent.
uint8_t send_sess_rsp(tOBX_SR_SESS_CB* p_scb, uint8_t code, BT_HDR* p_hdrs, uint8_t back) {
  if (p_hdrs == nullptr) p_hdrs = OBX_HdrInit(p_scb->handle, OBX_MIN_MTU);
  if (p_hdrs == nullptr) return back;
  uint8_t msg[5];
  hvp::ByteWriter w(msg, sizeof(msg));
  w.u8(static_cast<uint8_t>(code | OBX_FINAL));
  w.u16be(0);
  // The sequence number header is sent only while a session runs or waits to be suspended. It
  // carries ssn + 1, as in prepend_rsp_msg.
  if (p_scb->sess_st == OBX_SESS_ACTIVE || p_scb->sess_st == OBX_SESS_SUSPENDING) {
    w.u8(OBX_HI_SESSION_SN);
    w.u8(static_cast<uint8_t>(p_scb->ssn + 1));
  }
  BT_HDR* p_rsp = obx_sr_prepend_msg(p_hdrs, msg, static_cast<uint16_t>(w.pos()));
  if (p_rsp == nullptr) return back;
  p_rsp->event = OBX_SESSION_RSP_EVT;
  // Sent from SESS_I: a session answer ends no operation it interrupts.
  p_scb->state = OBX_SS_SESS_INDICATED;
  const uint8_t r = sa_snd_rsp(p_scb, p_rsp);
  if (r == OBX_SS_PARTIAL_SENT) {
    // sa_snd_rsp has parked SESS_INDICATED, the state forced above, and it must be replaced by the
    // one the interrupted operation needs.
    p_scb->next_state = back;
    return r;
  }
  return back;
}

// A session request answered at once; the pending event stays for the profile.
uint8_t sess_answer_now(tOBX_SR_SESS_CB* p_scb, uint8_t code, uint8_t back) {
  const tOBX_EVT evt = p_scb->api_evt;
  const tOBX_EVT_PARAM param = p_scb->param;
  p_scb->api_evt = OBX_NULL_EVT;
  const uint8_t r = send_sess_rsp(p_scb, code, nullptr, back);
  p_scb->api_evt = evt;
  p_scb->param = param;
  return r;
}

// Nothing for the profile: the request is the action's to free.
void drop_request(tOBX_SR_SESS_CB* p_scb, BT_HDR*& p_pkt) {
  p_scb->api_evt = OBX_NULL_EVT;
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
  p_pkt = nullptr;
}

// Session requests on a connection that is already in use. The table may have moved the state, so
// the one to return to is prev_state. Refusals are answered at once and the session goes back; an
// accepted suspend waits for the profile's OBX_SessionRsp, and result 0 keeps the state until
// then.
uint8_t sa_session_ind(tOBX_SR_SESS_CB* p_scb, BT_HDR* p_pkt) {
  tOBX_SR_CB* p_cb = obx_sr_get_cb(p_scb->handle);
  const uint8_t back = p_scb->prev_state;
  // Nonce 0 means the server was started without reliable sessions, which is why the create path
  // skips 0 when it counts the nonce up.
  if (p_cb == nullptr || p_cb->nonce == 0) {
    OBX_PEER_ERROR("reliable session is not supported by this server");
    drop_request(p_scb, p_pkt);
    return sess_answer_now(p_scb, OBX_RSP_NOT_IMPLEMENTED, back);
  }
  tOBX_TRIPLET items[kMaxSessItems];
  const uint8_t num = read_sess_items(p_pkt, items);
  const tOBX_TRIPLET* p_op = sess_item(items, num, SP_OPCODE, 1);
  if (p_op == nullptr) return sess_answer_now(p_scb, OBX_RSP_FORBIDDEN, back);
  const uint8_t op = p_op->p_array[0];
  p_scb->param.sess.sess_op = op;
  OBX_TRACE_DEBUG("sess_op :%d", op);
  const tOBX_SESS_ST old = p_scb->sess_st;
  uint8_t rsp = OBX_RSP_FORBIDDEN;
  uint8_t result = 0;
  switch (op) {
    case SOP_CREATE:
    // A session can be created or resumed only ahead of a connection, in sa_sess_conn_ind, so both
    // are refused here.
    case SOP_RESUME:
      drop_request(p_scb, p_pkt);
      return sess_answer_now(p_scb, OBX_RSP_SERVICE_UNAVAILABLE, back);
    case SOP_CLOSE: {
      const tOBX_TRIPLET* p_id = sess_item(items, num, SP_SESS_ID, OBX_SESSION_ID_SIZE);
      // The id must be that of the running session. sess_st is set to CLOSE before the answer
      // goes, and after it the session waits for the transport to close instead of returning to
      // the earlier state.
      if (p_scb->sess_st != OBX_SESS_NONE && p_id != nullptr &&
          std::memcmp(p_id->p_array, p_scb->sess_info, OBX_SESSION_ID_SIZE) == 0) {
        p_scb->sess_st = OBX_SESS_CLOSE;
        rsp = OBX_RSP_OK;
        result = sess_answer_now(p_scb, rsp, back);
        if (result != OBX_SS_PARTIAL_SENT) result = OBX_SS_WAIT_CLOSE;
      } else {
        result = sess_answer_now(p_scb, rsp, back);
      }
      break;
    }
    case SOP_SUSPEND: {
      if (p_scb->sess_st != OBX_SESS_ACTIVE) {
        result = sess_answer_now(p_scb, rsp, back);
        break;
      }
      rsp = OBX_RSP_OK;
      // Without a timeout item the suspended session does not expire: 0xFFFFFFFF is the value for
      // which OBX_AddSuspendedSession starts no timer.
      uint32_t tout = 0xFFFFFFFFu;
      uint8_t toa[4] = {0xFF, 0xFF, 0xFF, 0xFF};
      obx_read_timeout(items, num, &tout, toa);
      std::memcpy(&p_scb->sess_info[24], toa, 4);
      p_scb->sess_info[30] = back;
      p_scb->sess_info[31] = p_scb->srm;
      p_scb->sess_st = OBX_SESS_SUSPEND;
      if (back == OBX_SS_PUT_INDICATED || back == OBX_SS_GET_INDICATED) {
        // The profile owes an answer: the suspend is reported once it went.
        drop_request(p_scb, p_pkt);
        p_scb->sess_st = OBX_SESS_SUSPENDING;
        // The session goes back to the indicated state, because only there does the table accept
        // the profile's PUT or GET answer. When that answer has been sent, sa_snd_rsp sees
        // SUSPENDING and raises the session event itself.
        result = back;
        break;
      }
      p_scb->param.sess.ssn = p_scb->ssn;
      p_scb->param.sess.nssn = p_scb->ssn;
      p_scb->param.sess.sess_st = p_scb->sess_st;
      std::memcpy(p_scb->param.sess.peer_addr, p_scb->peer_addr, BD_ADDR_LEN);
      p_scb->param.sess.p_sess_info = p_scb->sess_info;
      p_scb->param.sess.timeout = tout;
      p_scb->param.sess.obj_offset = 0;
      break;
    }
    default:  // set timeout and unknown opcodes
      result = sess_answer_now(p_scb, rsp, back);
      break;
  }
  OBX_TRACE_DEBUG("obx_sa_session_ind tx_mtu: %d, sess_st:%d->%d, rsp_code:0x%x, now:%d pstate:%d",
                  p_scb->ll_cb.tx_mtu, old, p_scb->sess_st, rsp, result, back);
  return result;
}

// The answer of an accepted create or resume: its session parameters, sent through SESS_C.
void sess_accept(tOBX_SR_SESS_CB* p_scb, const tOBX_TRIPLET* p_items, uint8_t num, bool resume, uint32_t offset) {
  BT_HDR* p_hdrs = OBX_HdrInit(p_scb->handle, OBX_MIN_MTU);
  // Without a buffer the session cannot be confirmed. It is set back to NONE and the disconnect
  // response, given in SESS_INDICATED, closes the transport.
  if (p_hdrs == nullptr) {
    p_scb->sess_st = OBX_SESS_NONE;
    OBX_DisconnectRsp(p_scb->handle, OBX_RSP_INTERNAL_SERVER_ERROR, nullptr);
    return;
  }
  BD_ADDR local;
  BTM_GetLocalDeviceAddr(local);
  uint8_t nssn = p_scb->ssn;
  uint8_t off[4];
  hvp::ByteWriter ow(off, 4);
  ow.u32be(offset);
  uint8_t tval[4];
  // Six places cover the largest case: address, nonce, id, next sequence number, offset and
  // timeout.
  tOBX_TRIPLET out[6];
  uint8_t n = 0;
  out[n++] = {SP_ADDR, BD_ADDR_LEN, local};
  out[n++] = {SP_NONCE, 4, &p_scb->sess_info[16]};
  out[n++] = {SP_SESS_ID, OBX_SESSION_ID_SIZE, p_scb->sess_info};
  if (resume) {
    out[n++] = {SP_NSSN, 1, &nssn};
    if (offset != 0) out[n++] = {SP_OFFSET, 4, off};
  }
  uint32_t tout = 0xFFFFFFFFu;
  uint8_t toa[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  obx_read_timeout(p_items, num, &tout, toa);
  // A timeout below the server's own value is raised to it, and only then does the answer carry a
  // timeout item. With 600 configured, a client asking for 60 is told 600, while one asking for
  // 900 or naming none gets no item and keeps its value.
  if (tout < obx_cb.sess_tout_val) {
    tout = obx_cb.sess_tout_val;
    tOBX_TRIPLET t = {SP_TIMEOUT, 4, tval};
    obx_add_timeout(&t, tout, nullptr);
    out[n++] = t;
    hvp::ByteWriter tw(toa, 4);
    tw.u32be(tout);
  }
  std::memcpy(&p_scb->sess_info[24], toa, 4);
  OBX_AddTriplet(p_hdrs, OBX_HI_SESSION_PARAM, out, n);
  p_scb->param.sess.ssn = p_scb->ssn;
  p_scb->param.sess.nssn = p_scb->ssn;
  p_scb->param.sess.sess_st = OBX_SESS_ACTIVE;
  p_scb->param.sess.timeout = tout;
  std::memcpy(p_scb->param.sess.peer_addr, p_scb->peer_addr, BD_ADDR_LEN);
  p_scb->param.sess.p_sess_info = p_scb->sess_info;
  p_scb->param.sess.obj_offset = offset;
  // ACTIVE has to be set before the event below, because sa_session_rsp recognises a resumed
  // session by it.
  p_scb->sess_st = OBX_SESS_ACTIVE;
  uint8_t msg[3] = {OBX_RSP_OK | OBX_FINAL, 0, 0};
  BT_HDR* p_rsp = obx_sr_prepend_msg(p_hdrs, msg, 3);
  if (p_rsp == nullptr) return;
  p_rsp->event = OBX_SESSION_RSP_EVT;
  obx_ssm_event(p_scb, SESS_C, p_rsp);
}

// Session requests ahead of a connection. Create and resume are settled here without waiting for
// the profile: the id is checked or made, sess_accept sends the answer, and for a resume the
// profile is told afterwards.
uint8_t sa_sess_conn_ind(tOBX_SR_SESS_CB* p_scb, BT_HDR* p_pkt) {
  OBX_TRACE_DEBUG("obx_sa_sess_conn_ind");
  tOBX_SR_CB* p_cb = obx_sr_get_cb(p_scb->handle);
  const uint8_t back = p_scb->prev_state == OBX_SS_WAIT_CLOSE ? OBX_SS_WAIT_CLOSE : OBX_SS_NOT_CONNECTED;
  const tOBX_HANDLE handle = p_scb->handle;
  if (p_cb == nullptr || p_cb->nonce == 0) {
    OBX_PEER_ERROR("reliable session is not supported by this server");
    drop_request(p_scb, p_pkt);
    return sess_answer_now(p_scb, OBX_RSP_NOT_IMPLEMENTED, back);
  }
  tOBX_TRIPLET items[kMaxSessItems];
  const uint8_t num = read_sess_items(p_pkt, items);
  const tOBX_SESS_ST old = p_scb->sess_st;
  uint8_t rsp = OBX_RSP_FORBIDDEN;
  uint8_t op = 0xFF;
  uint32_t offset = 0;
  if (num == 0) {
    drop_request(p_scb, p_pkt);
    rsp = OBX_RSP_BAD_REQUEST;
  } else if (const tOBX_TRIPLET* p_op = sess_item(items, num, SP_OPCODE, 1); p_op != nullptr) {
    op = p_op->p_array[0];
    p_scb->param.sess.sess_op = op;
  }
  if (op == SOP_CREATE) {
    p_scb->api_evt = OBX_NULL_EVT;
    if (p_scb->sess_st != OBX_SESS_ACTIVE) {
      obx_find_suspended_session(p_scb, nullptr, 0);
      // The server's nonce goes into the record first, since make_sess_id reads it from there. The
      // counter then moves on, so that the next create gets another value.
      hvp::ByteWriter w(&p_scb->sess_info[16], 4);
      w.u32be(p_cb->nonce);
      if (++p_cb->nonce == 0) p_cb->nonce = 1;
      if (make_sess_id(p_scb, p_scb->sess_info, items, num)) {
        p_scb->sess_st = OBX_SESS_CREATE;
        p_scb->ssn = 0;
        rsp = OBX_RSP_OK;
      }
    }
  } else if (op == SOP_RESUME) {
    p_scb->api_evt = OBX_NULL_EVT;
    tOBX_SUSPEND_CB* p_s = obx_find_suspended_session(p_scb, items, num);
    rsp = OBX_RSP_SERVICE_UNAVAILABLE;
    if (p_s != nullptr) {
      uint8_t id[OBX_SESSION_ID_SIZE];
      // The record is copied before the check, as the id has to be recomputed with the nonce from
      // the time of creation. If it does not match, the copy is wiped below.
      std::memcpy(p_scb->sess_info, p_s->sess_info, OBX_SESSION_INFO_SIZE);
      obxu_dump_hex(p_scb->sess_info, "sess info", OBX_SESSION_INFO_SIZE);
      if (make_sess_id(p_scb, id, items, num) && std::memcmp(id, p_scb->sess_info, OBX_SESSION_ID_SIZE) == 0) {
        obx_stop_timer(&p_s->stle);
        // 0 frees the table entry, so a session can be resumed from it only once. Its timer was
        // stopped first.
        p_s->sess_st = 0;
        p_scb->sess_st = OBX_SESS_RESUME;
        p_scb->sess_flags |= OBX_SR_SESS_FLAG_RESUMED;
        uint8_t cl_ssn = p_s->ssn;
        uint32_t cl_offset = 0;
        if (const tOBX_TRIPLET* p_n = sess_item(items, num, SP_NSSN, 0); p_n != nullptr && p_n->len >= 1) {
          cl_ssn = p_n->p_array[0];
          cl_offset = obx_read_obj_offset(items, num);
        }
        OBX_TRACE_DEBUG("p_spndcb->offset: 0x%x srm:x%x", static_cast<unsigned>(p_s->offset), p_scb->sess_info[31]);
        p_scb->ssn = p_s->ssn;
        // In single response mode the two sides may have got to different points, and the earlier
        // one counts. With 5000 and ssn 9 saved here, a client at 4000 with ssn 7 resumes at 4000
        // and 7, while a client at 6000 resumes at 5000 and 9. Without that mode the client's
        // number is used.
        if ((p_scb->sess_info[31] & OBX_SRM_ENGAGE) != 0) {
          offset = p_s->offset;
          if (cl_offset != 0 && cl_offset < offset) {
            offset = cl_offset;
            p_scb->ssn = cl_ssn;
          }
        } else {
          p_scb->ssn = cl_ssn;
        }
        OBX_TRACE_DEBUG("offset: 0x%x ssn:%d obj_offset:0x%x srm:0x%x", static_cast<unsigned>(offset), p_scb->ssn,
                        static_cast<unsigned>(cl_offset), p_scb->sess_info[31]);
        rsp = OBX_RSP_OK;
      } else {
        // A record that is not this peer's stays for its owner.
        std::memset(p_scb->sess_info, 0, OBX_SESSION_INFO_SIZE);
      }
    }
  }
  OBX_TRACE_DEBUG("obx_sa_sess_conn_ind tx_mtu: %d, sess_st:%d->%d, rsp_code:0x%x, now:%d", p_scb->ll_cb.tx_mtu, old,
                  p_scb->sess_st, rsp, p_scb->state);
  if (rsp != OBX_RSP_OK) {
    // A refused create or resume gets no answer: the transport goes.
    const tOBX_EVT evt = p_scb->api_evt;
    const tOBX_EVT_PARAM param = p_scb->param;
    p_scb->api_evt = OBX_NULL_EVT;
    // OBX_DisconnectRsp raises DISCNT_C in SESS_INDICATED, whose row closes the port. The pending
    // event is set aside meanwhile, so the nested run does not deliver it. Afterwards an event
    // that was still pending takes the packet along, otherwise the packet is freed here.
    if (p_scb->sess_st == OBX_SESS_CREATE || p_scb->sess_st == OBX_SESS_RESUME) p_scb->sess_st = OBX_SESS_NONE;
    OBX_DisconnectRsp(handle, rsp, nullptr);
    if (!scb_alive(p_scb, handle)) {
      if (p_pkt != nullptr && evt == OBX_NULL_EVT) GKI_freebuf(p_pkt);
      return 0;
    }
    p_scb->api_evt = evt;
    p_scb->param = param;
    if (evt == OBX_NULL_EVT && p_pkt != nullptr) GKI_freebuf(p_pkt);
    return 0;
  }
  const bool resume = op == SOP_RESUME;
  p_scb->api_evt = OBX_NULL_EVT;
  sess_accept(p_scb, items, num, resume, offset);
  // The request can be freed only now: the items point into it, and sess_accept still reads the
  // timeout from them.
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
  if (!scb_alive(p_scb, handle)) return 0;
  p_scb->api_evt = OBX_NULL_EVT;
  if (resume && p_scb->sess_st == OBX_SESS_ACTIVE) {
    // The profile hears of the resume, then of the connection it brings back.
    tOBX_EVT_PARAM param = p_scb->param;
    sr_callback(p_scb, OBX_SESSION_REQ_EVT, param, nullptr);
    if (!scb_alive(p_scb, handle)) return 0;
    // A resumed connection sends no CONNECT that would state the peer's packet size, so it comes
    // from the record: bytes 0x04 and 0x00 give 1024. Values below the minimum are raised to it.
    const uint16_t mtu = static_cast<uint16_t>((p_scb->sess_info[28] << 8) | p_scb->sess_info[29]);
    p_scb->ll_cb.tx_mtu = mtu < OBX_MIN_MTU ? OBX_MIN_MTU : mtu;
    OBX_TRACE_DEBUG("RESUME tx_mtu: %d", p_scb->ll_cb.tx_mtu);
    param = {};
    param.conn.ssn = p_scb->ssn;
    std::memcpy(param.conn.peer_addr, p_scb->peer_addr, BD_ADDR_LEN);
    param.conn.mtu = p_scb->ll_cb.tx_mtu;
    param.conn.handle = p_scb->handle & 0xFF;
    sr_callback(p_scb, OBX_CONNECT_REQ_EVT, param, nullptr);
  }
  if (scb_alive(p_scb, handle)) p_scb->param = {};
  return 0;
}

// A running session gets the normal treatment. Otherwise the request may start a new session on
// the old transport, and only when that worked is the earlier connection reported as closed.
uint8_t sa_wc_sess_ind(tOBX_SR_SESS_CB* p_scb, BT_HDR* p_pkt) {
  if (p_scb->sess_st == OBX_SESS_ACTIVE) return sa_session_ind(p_scb, p_pkt);
  const tOBX_HANDLE handle = p_scb->handle;
  const uint8_t r = sa_sess_conn_ind(p_scb, p_pkt);
  if (scb_alive(p_scb, handle) && p_scb->sess_st == OBX_SESS_ACTIVE) {
    obx_stop_timer(&p_scb->ll_cb.tle);
    const tOBX_EVT_PARAM empty = {};
    sr_callback(p_scb, OBX_CLOSE_IND_EVT, empty, nullptr);
  }
  return r;
}

uint8_t sa_session_rsp(tOBX_SR_SESS_CB* p_scb, BT_HDR* p_pkt) {
  OBX_TRACE_DEBUG("obx_sa_session_rsp pstate:%d", p_scb->prev_state);
  p_scb->resume_get = FALSE;
  // prev_state is SESS_INDICATED only if the answer was raised from that state, as sess_accept
  // does. ACTIVE and the resume opcode tell it from the answers to close and suspend.
  const bool resumed = p_scb->sess_st == OBX_SESS_ACTIVE && p_scb->param.sess.sess_op == SOP_RESUME &&
                       p_scb->prev_state == OBX_SS_SESS_INDICATED;
  const uint8_t r = sa_snd_rsp(p_scb, p_pkt);
  OBX_TRACE_DEBUG("sess_st: %d op:%d", p_scb->sess_st, p_scb->param.sess.sess_op);
  if (p_scb->sess_st == OBX_SESS_CLOSE) return OBX_SS_WAIT_CLOSE;
  if (resumed) {
    p_scb->srm = p_scb->sess_info[31];
    hvp::ByteReader rd(&p_scb->sess_info[20], 4);
    p_scb->conn_id = rd.u32be();
    // The saved state comes from a record the profile may have stored, so a value outside the
    // table, or PARTIAL_SENT with no packet to go on with, falls back to CONNECTED.
    uint8_t state = p_scb->sess_info[30] & 0x7F;
    if (state < OBX_SS_NOT_CONNECTED || state >= OBX_SS_MAX || state == OBX_SS_PARTIAL_SENT) state = OBX_SS_CONNECTED;
    OBX_TRACE_DEBUG("new_state; %d Connection ID: 0x%x, srm:0x%x", state, static_cast<unsigned>(p_scb->conn_id),
                    p_scb->srm);
    p_scb->resume_get = state == OBX_SS_GET_SRM && (p_scb->srm & OBX_SRM_ENGAGE) != 0;
    if (r == OBX_SS_PARTIAL_SENT) {
      // The profile is asked for the next part only once this answer is out:
      // one it gave meanwhile would be dropped in PART, and the stream stall.
      p_scb->next_state = state;
      return r;
    }
    continue_resumed_get(p_scb);
    return state;
  }
  return r;
}

// If the client asked for single response mode and the server allows it, the PUT runs in its own
// state. The pending event is left alone, so the profile gets the request in both cases.
uint8_t sa_put_ind(tOBX_SR_SESS_CB* p_scb, BT_HDR*) {
  return (p_scb->srm & (OBX_SRM_ENABLE | OBX_SRM_REQING)) == (OBX_SRM_ENABLE | OBX_SRM_REQING)
             ? static_cast<uint8_t>(OBX_SS_PUT_SRM)
             : static_cast<uint8_t>(0);
}

uint8_t sa_srm_put_req(tOBX_SR_SESS_CB* p_scb, BT_HDR* p_pkt) {
  // Marks a non-final PUT as being with the profile; sa_srm_put_rsp removes the mark when the
  // answer comes.
  if (p_pkt->len > 0 && (bt_hdr_data(p_pkt)[0] & OBX_FINAL) == 0) p_scb->srm |= OBX_SRM_WAIT_UL;
  return 0;
}

uint8_t sa_srm_put_rsp(tOBX_SR_SESS_CB* p_scb, BT_HDR* p_pkt) {
  const uint8_t code = p_pkt->len > 0 ? static_cast<uint8_t>(bt_hdr_data(p_pkt)[0] & ~OBX_FINAL) : 0;
  // In single response mode most CONTINUE answers stay here. One goes out only when OBX_SRM_NEXT
  // is set, which prepend_rsp_msg does for the answer that accepts the mode, and which a final
  // code sets at this point. OBX_SRM_ABORT for error codes makes sa_snd_rsp keep the mode flags.
  if (code != OBX_RSP_CONTINUE) {
    p_scb->srm |= OBX_SRM_NEXT;
    if (code != OBX_RSP_OK) p_scb->srm |= OBX_SRM_ABORT;
  }
  p_scb->srm &= static_cast<uint8_t>(~OBX_SRM_WAIT_UL);
  OBX_TRACE_DEBUG("obx_sa_srm_put_rsp srm:0x%x rsp_code:0x%x", p_scb->srm, code);
  uint8_t r = 0;
  if ((p_scb->srm & OBX_SRM_NEXT) != 0) {
    p_scb->srm &= static_cast<uint8_t>(~OBX_SRM_NEXT);
    r = sa_snd_rsp(p_scb, p_pkt);
  } else {
    // An answer that is not sent still counts, so the sequence number keeps step with the requests
    // taken.
    if (p_scb->sess_st == OBX_SESS_ACTIVE) p_scb->ssn++;
    obx_start_timer(&p_scb->ll_cb);
    GKI_freebuf(p_pkt);
  }
  if (r != 0) {
    // The new state is stored here and not returned, because the loop below feeds waiting packets
    // to the state machine, which must already see it. The function then returns 0, so that
    // whatever those packets led to is kept.
    p_scb->prev_state = p_scb->state;
    p_scb->state = r;
  }
  const tOBX_HANDLE handle = p_scb->handle;
  bool first = true;
  while (scb_alive(p_scb, handle) && !GKI_queue_is_empty(&p_scb->ll_cb.rx_q)) {
    // The answer makes room for the packets that queued up meanwhile. They are handed on until
    // obx_sr_proc_pkt returns 0 for one, and flow control is looked at again after each while the
    // session exists.
    auto* p_next = static_cast<BT_HDR*>(GKI_dequeue(&p_scb->ll_cb.rx_q));
    const uint8_t dropped = obx_sr_proc_pkt(p_scb, p_next);
    if (scb_alive(p_scb, handle)) obx_flow_control(&p_scb->ll_cb);
    OBX_TRACE_DEBUG("obx_sa_srm_put_rsp rx_q.count: %d srm:0x%x, ret:%d", p_scb->ll_cb.rx_q.count, p_scb->srm,
                    dropped);
    if (!first && dropped == 0) break;
    if (first && dropped == 0) break;
    first = false;
  }
  return 0;
}

// Flow is open again, so the profile is asked for the next part, which sa_snd_rsp may have held
// back. If the channel is still congested, a later event has to do it.
uint8_t sa_srm_get_fcs(tOBX_SR_SESS_CB* p_scb, BT_HDR* p_pkt) {
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
  if (is_l2c(&p_scb->ll_cb) && p_scb->ll_cb.cong) {
    OBX_TRACE_DEBUG("obx_sa_srm_get_fcs cong:%d", p_scb->ll_cb.cong);
    return 0;
  }
  p_scb->api_evt = OBX_GET_REQ_EVT;
  return 0;
}

uint8_t sa_srm_get_rsp(tOBX_SR_SESS_CB* p_scb, BT_HDR* p_pkt) {
  OBX_TRACE_DEBUG("obx_sa_srm_get_rsp srm:0x%x", p_scb->srm);
  return sa_snd_rsp(p_scb, p_pkt);
}

// An ABORT while one is with the profile asks for the same: it is taken as
// that one, which alone is answered (closing here ended sessions whose
// client sent its ABORTs faster than they were answered).
uint8_t sa_dup_abort(tOBX_SR_SESS_CB* p_scb, BT_HDR* p_pkt) {
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
  p_scb->api_evt = OBX_NULL_EVT;
  OBX_PEER_WARNING("ABORT while an ABORT is answered: taken as that one");
  return 0;
}

const tOBX_SR_ACT obx_sr_action[SA_NUM] = {
    sa_close_port,  sa_connection_error, sa_state,       sa_connect_ind, sa_wc_conn_ind,   sa_nc_to,
    sa_connect_rsp, sa_auth_ind,         sa_snd_rsp,     sa_save_req,    sa_snd_part,      sa_rej_req,
    sa_abort_rsp,   sa_op_rsp,           sa_get_ind,     sa_get_req,     sa_session_ind,   sa_sess_conn_ind,
    sa_wc_sess_ind, sa_session_rsp,      sa_put_ind,     sa_srm_put_req, sa_srm_put_rsp,   sa_srm_get_fcs,
    sa_srm_get_rsp, sa_srm_get_req,      sa_clean_port,  sa_dup_abort};

// The port close and the state event apply in all states, so they are answered here and need no
// rows. For the others, false means that the state does not expect the event.
bool sr_row_of(uint8_t event, uint8_t state, tOBX_SM_ROW& row) {
  if (event == OBX_PORT_CLOSE_SSM_EVT) {
    row = {SA_CONNECTION_ERROR, OBX_SS_NOT_CONNECTED};
    return true;
  }
  if (event == OBX_STATE_SSM_EVT) {
    row = {SA_STATE, 0};
    return true;
  }
  // This bound also keeps the table index in range; the state was checked by obx_sr_sm_execute.
  if (event >= kNumEvt) return false;
  const uint8_t e = obx_ssm_entry_map.entry[event * kNumState + state - 1];
  if (e == 0) return false;
  row = obx_sr_trans[e - 1].row;
  return true;
}

bool is_plain_request(uint8_t event) {
  return event == SESS_R || event == DISCNT_R || event == PUT_R || event == GET_R || event == SETPATH_R ||
         event == ACT_R;
}

// Runs one event in a fixed order: find the row, set the next state, run the action, take over its
// state, then deliver the pending event. It can be entered again from inside an action or a
// callback, which is why the session is looked up by handle after such calls.
void obx_sr_sm_execute(tOBX_SR_SESS_CB* p_scb, uint8_t event, BT_HDR* p_pkt) {
  const uint8_t state = p_scb->state;
  if (state < 1 || state > kNumState) {
    OBX_TRACE_WARNING("Invalid state: %d", state);
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return;
  }
  OBX_TRACE_DEBUG("For Server SHandle 0x%x, State: %s, Event: %s/%d srm:0x%x ssn:%d", p_scb->handle,
                  obx_sr_get_state_name(state), obx_sr_get_event_name(event), event, p_scb->srm, p_scb->ssn);
  if (event == TX_EMPTY && state == OBX_SS_NOT_CONNECTED && p_scb->rsp_evt == OBX_SESSION_RSP_EVT) {
    // A session answer went: the CONNECT is to come on this transport, within the response timer.
    OBX_TRACE_DEBUG("session answer sent, the transport stays");
    return;
  }
  tOBX_SM_ROW row;
  // An ignored event still uses up its packet. The API response functions return success in that
  // case too.
  if (!sr_row_of(event, state, row)) {
    OBX_TRACE_WARNING("Ignore event %d in state %d", event, state);
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return;
  }
  // Actions see the new state in state and the old one in prev_state; sa_session_ind and
  // sa_connection_error rely on that.
  p_scb->prev_state = state;
  if (row.next != 0) p_scb->state = row.next;
  OBX_TRACE_DEBUG("possible new state = %s/%s/%d", obx_sr_get_state_name(p_scb->state),
                  obx_sr_get_state_name(p_scb->prev_state), p_scb->prev_state);
  const tOBX_HANDLE handle = p_scb->handle;
  // Requests are owned by the action or go with the pending event; responses are used up by the action.
  BT_HDR* p_give = event <= ABORT_R ? p_pkt : nullptr;
  if (row.action != SA_NONE) {
    // A return of 0 means "leave the state alone", including a state set by a nested event while
    // the action ran.
    const uint8_t r = obx_sr_action[row.action](p_scb, p_pkt);
    if (!scb_alive(p_scb, handle)) return;
    if (r != 0) {
      p_scb->state = r;
      OBX_TRACE_DEBUG("new state = %s (action)", obx_sr_get_state_name(r));
    }
  }
  if (p_scb->api_evt != OBX_NULL_EVT) {
    const tOBX_EVT evt = p_scb->api_evt;
    // Cleared before the callback, because the profile may answer from within it. The nested run
    // would otherwise find the same event pending and deliver it a second time.
    p_scb->api_evt = OBX_NULL_EVT;
    if (is_plain_request(event) && p_give != nullptr && OBX_CheckHdr(p_give, OBX_HI_CHALLENGE) != nullptr) {
      // A challenge belongs to CONNECT only: refused without the profile.
      GKI_freebuf(p_give);
      if (BT_HDR* p_rsp = obx_build_dummy_rsp(p_scb, OBX_RSP_BAD_REQUEST)) {
        // For a GET request, event 4, the refusal is raised as event 12, GET_C, and carries API
        // event 13, so it passes through the same row as a profile's answer.
        p_rsp->event = static_cast<uint8_t>(event + 9);
        obx_ssm_event(p_scb, static_cast<uint8_t>(event + 8), p_rsp);
      }
    } else {
      const tOBX_EVT_PARAM param = p_scb->param;
      sr_callback(p_scb, evt, param, p_give);
    }
    if (scb_alive(p_scb, handle)) p_scb->param = {};
  } else if (row.action == SA_NONE && p_pkt != nullptr) {
    GKI_freebuf(p_pkt);
  }
  if (scb_alive(p_scb, handle)) {
    OBX_TRACE_DEBUG("result state = %s ssn:%d", obx_sr_get_state_name(p_scb->state), p_scb->ssn);
  }
}

// Common path of the response calls. p_pkt may be null, and then an answer without profile headers
// is built. A packet that is passed in belongs to this function, on a bad handle as well, so the
// caller must not free it.
tOBX_STATUS prepend_rsp_msg(tOBX_HANDLE handle, uint8_t sm_evt, uint8_t rsp_code, BT_HDR* p_pkt) {
  tOBX_SR_SESS_CB* p_scb = obx_sr_get_scb(handle);
  if (p_scb == nullptr) {
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return OBX_BAD_HANDLE;
  }
  if (p_pkt == nullptr) {
    p_pkt = OBX_HdrInit(handle, OBX_MIN_MTU);
    if (p_pkt == nullptr) return OBX_NO_RESOURCES;
  }
  // The largest prefix is 7 bytes: 3 for code and length, 2 for the sequence number and 2 for the
  // SRM header.
  uint8_t msg[8];
  hvp::ByteWriter w(msg, sizeof(msg));
  w.u8(static_cast<uint8_t>(rsp_code | OBX_FINAL));
  w.u16be(0);
  if (p_scb->sess_st == OBX_SESS_ACTIVE || p_scb->sess_st == OBX_SESS_SUSPENDING) {
    w.u8(OBX_HI_SESSION_SN);
    w.u8(static_cast<uint8_t>(p_scb->ssn + 1));
  }
  if (sm_evt == DISCNT_C) p_scb->conn_id = 0;
  // The client's wish for single response mode is settled by the first answer. CONTINUE accepts it
  // and adds the SRM header; another code drops the wish, as the operation is over. For a PUT,
  // OBX_SRM_NEXT lets this one CONTINUE through sa_srm_put_rsp.
  if ((p_scb->srm & OBX_SRM_REQING) != 0) {
    p_scb->srm &= static_cast<uint8_t>(~OBX_SRM_REQING);
    if (rsp_code == OBX_RSP_CONTINUE) {
      p_scb->srm |= OBX_SRM_ENGAGE;
      w.u8(OBX_HI_SRM);
      w.u8(0x01);
      if (sm_evt == PUT_C) p_scb->srm |= OBX_SRM_NEXT;
    }
  }
  p_pkt = obx_sr_prepend_msg(p_pkt, msg, static_cast<uint16_t>(w.pos()));
  if (p_pkt == nullptr) return OBX_NO_RESOURCES;
  p_pkt->event = static_cast<uint8_t>(sm_evt + 1);
  obx_ssm_event(p_scb, sm_evt, p_pkt);
  return OBX_SUCCESS;
}

// The CONNECT response in front of the profile's headers.
BT_HDR* conn_rsp(tOBX_SR_CB* p_cb, tOBX_SR_SESS_CB* p_scb, uint8_t rsp_code, BT_HDR* p_pkt) {
  if (p_pkt == nullptr) {
    p_pkt = OBX_HdrInit(p_scb->handle, OBX_MIN_MTU);
    if (p_pkt == nullptr) return nullptr;
  }
  // At most 14 bytes are used: 7 for code, length, version, flags and packet size, 2 for the
  // sequence number and 5 for the connection id.
  uint8_t msg[16];
  hvp::ByteWriter w(msg, sizeof(msg));
  w.u8(static_cast<uint8_t>(rsp_code | OBX_FINAL));
  w.u16be(0);
  w.u8(OBX_VERSION);
  w.u8(0);
  w.u16be(p_scb->ll_cb.rx_mtu);
  if (p_scb->sess_st == OBX_SESS_ACTIVE) {
    w.u8(OBX_HI_SESSION_SN);
    w.u8(static_cast<uint8_t>(p_scb->ssn + 1));
  }
  if (rsp_code == OBX_RSP_OK && p_scb->conn_id != 0) {
    w.u8(OBX_HI_CONN_ID);
    w.u32be(p_scb->conn_id);
  }
  p_pkt = obx_sr_prepend_msg(p_pkt, msg, static_cast<uint16_t>(w.pos()));
  if (p_pkt == nullptr) return nullptr;
  p_pkt->event = OBX_CONNECT_RSP_EVT;
  // A server with a target of its own names it in a WHO header, unless the profile already added
  // one. The room is computed again first, because the prefix has changed the packet.
  if (p_cb->target_len != 0 && p_cb->target_len != kAnyTarget && OBX_CheckHdr(p_pkt, OBX_HI_WHO) == nullptr) {
    p_pkt->layer_specific = obx_pkt_room(p_pkt);
    if (OBX_AddWhoHdr(p_pkt, p_cb->target, p_cb->target_len)) obx_adjust_packet_len(p_pkt);
  }
  return p_pkt;
}

}  // namespace

void obx_sr_sm_event(tOBX_SR_SESS_CB* p_scb, uint8_t event, BT_HDR* p_pkt) { obx_sr_sm_execute(p_scb, event, p_pkt); }

void obx_sr_drop_final(tOBX_SR_SESS_CB* p_scb) {
  if (p_scb->p_final_rsp == nullptr) return;
  GKI_freebuf(p_scb->p_final_rsp);
  p_scb->p_final_rsp = nullptr;
}

// Covers a reliable session whose last answer was lost: the client repeats its request and gets
// the kept copy, not a new operation. Sequence number, opcode and session id must match and the
// session must be idle. FALSE means the request should be treated as a new one.
BOOLEAN obx_sr_resend_final(tOBX_SR_SESS_CB* p_scb, BT_HDR* p_req, uint8_t ssn) {
  const uint8_t code = p_req->len > 0 ? bt_hdr_data(p_req)[0] : 0;
  // A request that names an object starts an operation of its own.
  if (p_scb->p_final_rsp == nullptr || p_scb->final_ssn != ssn ||
      p_scb->final_op != static_cast<uint8_t>(code & ~OBX_FINAL) || OBX_CheckHdr(p_req, OBX_HI_NAME) != nullptr ||
      OBX_CheckHdr(p_req, OBX_HI_TYPE) != nullptr ||
      std::memcmp(p_scb->final_id, p_scb->sess_info, OBX_SESSION_ID_SIZE) != 0 ||
      p_scb->state != OBX_SS_CONNECTED) {
    return FALSE;
  }
  BT_HDR* p_rsp = obx_dup_pkt(p_scb->p_final_rsp);
  if (p_rsp == nullptr) return FALSE;
  OBX_TRACE_DEBUG("the final answer to ssn %d was lost: sent again", ssn);
  // Set back to the repeated number, since sa_snd_rsp counts it up again: for a repeat of 7, ssn
  // ends at 8 as after the first sending. A duplicate is sent, so the kept copy can serve once
  // more.
  p_scb->ssn = ssn;
  const uint8_t r = sa_snd_rsp(p_scb, p_rsp);
  if (r != p_scb->state) {
    p_scb->prev_state = p_scb->state;
    p_scb->state = r;
  }
  return TRUE;
}

// Needs an RFCOMM channel or a valid PSM. Steps that can fail undo what was done before them, and
// *p_handle is written only on success.
tOBX_STATUS OBX_StartServer(tOBX_START_PARAMS* p_start, tOBX_HANDLE* p_handle) {
  if (p_start == nullptr || p_handle == nullptr) return OBX_BAD_PARAMS;
  if (p_start->max_sessions > OBX_MAX_SR_SESSION) {
    OBX_TRACE_ERROR("OBX_StartServer bad max_sessions:%d (1-%d)", p_start->max_sessions, OBX_MAX_SR_SESSION);
    return OBX_BAD_PARAMS;
  }
  // An L2CAP PSM must be odd in its low byte and even in its high byte. 0x1001 masks to 0x0001 and
  // passes; 0x1101 gives 0x0101 and 0x1002 gives 0, so both fail.
  const bool psm_ok = (p_start->psm & 0x0101) == 0x0001;
  if (p_start->scn == 0 && !psm_ok) {
    OBX_TRACE_ERROR("OBX_StartServer bad scn:%d and psm:0x%x", p_start->scn, p_start->psm);
    return OBX_BAD_PARAMS;
  }
  if (p_start->max_sessions == 0) p_start->max_sessions = 1;
  tOBX_SR_START start = {};
  start.scn = p_start->scn;
  start.psm = psm_ok ? p_start->psm : 0;
  start.num_sess = p_start->max_sessions;
  start.srm = p_start->srm;
  start.get_nonf = p_start->get_nonf;
  start.nonce = p_start->nonce;
  start.max_suspend = p_start->max_suspend;
  const tOBX_HANDLE handle = obx_sr_alloc_cb(&start);
  if (handle == 0) return OBX_NO_RESOURCES;
  tOBX_SR_CB* p_cb = &obx_cb.server[handle - 1];
  // In use from here, so that lookups by handle find it.
  p_cb->p_cback = p_start->p_cback != nullptr ? p_start->p_cback
                                              : [](tOBX_HANDLE, tOBX_EVT, tOBX_EVT_PARAM, BT_HDR* p) {
                                                  // A server started without a callback gets this one,
                                                  // so packets meant for a profile are still freed.
                                                  if (p != nullptr) GKI_freebuf(p);
                                                };
  tOBX_SR_SESS_CB* p_scb = &obx_cb.sr_sess[p_cb->sess[0] - 1];
  // The sessions all get the MTU, but only the first one opens a port below. obx_add_port reads
  // the first session's value when it opens a port for another.
  for (uint8_t k = 0; k < p_cb->num_sess; ++k) obx_cb.sr_sess[p_cb->sess[k] - 1].ll_cb.rx_mtu = p_start->mtu;
  if (p_start->scn != 0) {
    const tOBX_STATUS st = obx_open_port(&p_scb->ll_cb, BT_BD_ANY, p_start->scn);
    if (st != OBX_SUCCESS) {
      obx_sr_free_cb(handle);
      return st;
    }
  }
  if (p_start->authenticate) {
    auto* p_auth = static_cast<tOBX_AUTH_INFO*>(GKI_getbuf(sizeof(tOBX_AUTH_INFO)));
    if (p_auth == nullptr) {
      // The port is already open at this point, so it is removed before the control block it
      // refers to is freed.
      if (p_start->scn != 0) RFCOMM_RemoveServer(p_scb->ll_cb.id);
      obx_sr_free_cb(handle);
      return OBX_NO_RESOURCES;
    }
    *p_auth = {};
    p_auth->auth_option = p_start->auth_option;
    // A realm that is too long is cut to the field. Without a realm pointer the length is reset to
    // 0, so it does not claim bytes that were not copied.
    p_auth->realm_len = p_start->realm_len < OBX_MAX_AUTH_REALM_SIZE ? p_start->realm_len : OBX_MAX_AUTH_REALM_SIZE;
    p_auth->realm_charset = p_start->realm_charset;
    if (p_auth->realm_len != 0 && p_start->p_realm != nullptr) {
      std::memcpy(p_auth->realm, p_start->p_realm, p_auth->realm_len);
    } else {
      p_auth->realm_len = 0;
    }
    p_cb->p_auth = p_auth;
  }
  p_cb->target_len = 0;
  if (p_start->p_target != nullptr) {
    if (p_start->p_target->len == 0) {
      p_cb->target_len = kAnyTarget;
    } else {
      // A longer target is cut to the field.
      p_cb->target_len = p_start->p_target->len <= OBX_MAX_TARGET_LEN ? p_start->p_target->len : OBX_MAX_TARGET_LEN;
      std::memcpy(p_cb->target, p_start->p_target->target, p_cb->target_len);
    }
  }
  OBX_TRACE_DEBUG("OBX_StartServer target len:%d, authenticate:%d handle:0x%x", p_cb->target_len,
                  p_start->authenticate, p_scb->handle);
  for (uint8_t k = 0; k < p_cb->num_sess; ++k) obx_cb.sr_sess[p_cb->sess[k] - 1].state = OBX_SS_NOT_CONNECTED;
  *p_handle = p_scb->handle;
  return OBX_SUCCESS;
}

tOBX_STATUS OBX_StopServer(tOBX_HANDLE handle) {
  tOBX_SR_CB* p_cb = obx_sr_get_cb(handle);
  if (p_cb == nullptr) return OBX_BAD_HANDLE;
  if (p_cb->p_suspend != nullptr) {
    for (uint8_t k = 0; k < p_cb->max_suspend; ++k) {
      // The timers lie inside the records, so the running ones must stop before the array is
      // freed.
      if (p_cb->p_suspend[k].sess_st != 0) obx_stop_timer(&p_cb->p_suspend[k].stle);
    }
    GKI_freebuf(p_cb->p_suspend);
    p_cb->p_suspend = nullptr;
  }
  for (uint8_t k = 0; k < p_cb->num_sess; ++k) {
    tOBX_SR_SESS_CB* p_scb = &obx_cb.sr_sess[p_cb->sess[k] - 1];
    if (p_scb->ll_cb.id == 0) continue;
    const bool rfc = p_scb->ll_cb.p_send_fn == obx_rfc_snd_msg;
    // Port and transport type are read before OBX_DisconnectRsp, which can reset them. The
    // callback test afterwards shows whether the server is still there, as the profile may have
    // reacted to the disconnect. Unmapping first means late port events find no control block.
    const uint16_t port = p_scb->ll_cb.id;
    OBX_DisconnectRsp(p_scb->handle, OBX_RSP_SERVICE_UNAVAILABLE, nullptr);
    if (rfc && obx_cb.server[(handle & 0xFF) - 1].p_cback != nullptr) {
      obx_map_port(port, 0);
      RFCOMM_RemoveServer(port);
    }
  }
  if (p_cb->psm != 0) AMP_Deregister(p_cb->psm);
  obx_sr_free_cb(handle);
  return OBX_SUCCESS;
}

tOBX_STATUS OBX_ConnectRsp(tOBX_HANDLE handle, uint8_t rsp_code, BT_HDR* p_pkt) {
  tOBX_SR_SESS_CB* p_scb = obx_sr_get_scb(handle);
  tOBX_SR_CB* p_cb = obx_sr_get_cb(handle);
  if (p_scb == nullptr || p_cb == nullptr) {
    OBX_TRACE_DEBUG("OBX_ConnectRsp Bad Handle: 0x%x", handle);
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return OBX_BAD_HANDLE;
  }
  // conn_rsp takes the profile's packet over, so nothing is left to free when it returns null.
  p_pkt = conn_rsp(p_cb, p_scb, rsp_code, p_pkt);
  if (p_pkt == nullptr) return OBX_NO_RESOURCES;
  obx_ssm_event(p_scb, OBX_CONNECT_CFM_SSM_EVT, p_pkt);
  return OBX_SUCCESS;
}

// What this does depends on the state. In DISCNT_INDICATED the answer is sent, in other states
// whose rows list DISCNT_C, such as CONNECTED, the transport is closed without one, and in
// NOT_CONNECTED the event is ignored.
tOBX_STATUS OBX_DisconnectRsp(tOBX_HANDLE handle, uint8_t rsp_code, BT_HDR* p_pkt) {
  return prepend_rsp_msg(handle, DISCNT_C, rsp_code, p_pkt);
}
tOBX_STATUS OBX_PutRsp(tOBX_HANDLE handle, uint8_t rsp_code, BT_HDR* p_pkt) {
  return prepend_rsp_msg(handle, PUT_C, rsp_code, p_pkt);
}
tOBX_STATUS OBX_GetRsp(tOBX_HANDLE handle, uint8_t rsp_code, BT_HDR* p_pkt) {
  return prepend_rsp_msg(handle, GET_C, rsp_code, p_pkt);
}
tOBX_STATUS OBX_SetPathRsp(tOBX_HANDLE handle, uint8_t rsp_code, BT_HDR* p_pkt) {
  return prepend_rsp_msg(handle, SETPATH_C, rsp_code, p_pkt);
}
tOBX_STATUS OBX_ActionRsp(tOBX_HANDLE handle, uint8_t rsp_code, BT_HDR* p_pkt) {
  return prepend_rsp_msg(handle, ACT_C, rsp_code, p_pkt);
}
tOBX_STATUS OBX_AbortRsp(tOBX_HANDLE handle, uint8_t rsp_code, BT_HDR* p_pkt) {
  return prepend_rsp_msg(handle, ABORT_C, rsp_code, p_pkt);
}

// The profile's answer to a suspend or close. Its packet holds headers only, which are copied
// behind a new 3-byte prefix. The packet is therefore freed here on the success path too.
tOBX_STATUS OBX_SessionRsp(tOBX_HANDLE handle, uint8_t rsp_code, uint8_t ssn, uint32_t offset, BT_HDR* p_pkt) {
  OBX_TRACE_API("OBX_SessionRsp");
  tOBX_SR_SESS_CB* p_scb = obx_sr_get_scb(handle);
  if (p_scb == nullptr) {
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return OBX_BAD_HANDLE;
  }
  const tOBX_SESS_ST old = p_scb->sess_st;
  if (rsp_code == OBX_RSP_OK && (old == OBX_SESS_CREATE || old == OBX_SESS_RESUME)) {
    OBX_TRACE_DEBUG("OBX_SessionRsp do not need to be called for CREATE and RESUME");
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return OBX_SUCCESS;
  }
  BT_HDR* p_rsp = OBX_HdrInit(handle, OBX_MIN_MTU);
  if (p_rsp == nullptr) {
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return OBX_NO_RESOURCES;
  }
  uint8_t* p = bt_hdr_data(p_rsp);
  p[0] = static_cast<uint8_t>(rsp_code | OBX_FINAL);
  p_rsp->len = 3;
  const uint16_t room = OBX_MIN_MTU - 3;
  if (rsp_code == OBX_RSP_OK) {
    if (p_pkt != nullptr && p_pkt->len != 0) {
      // The profile's headers must fit the 255-byte answer.
      if (p_pkt->len > room) {
        OBX_TRACE_ERROR("OBX_SessionRsp headers of %d bytes do not fit", p_pkt->len);
        GKI_freebuf(p_pkt);
        GKI_freebuf(p_rsp);
        return OBX_BAD_PARAMS;
      }
      std::memcpy(p + 3, bt_hdr_data(p_pkt), p_pkt->len);
      p_rsp->len = static_cast<uint16_t>(3 + p_pkt->len);
    }
    if (old == OBX_SESS_SUSPEND) {
      // The record is stored before the answer goes out, so a client that reconnects right after
      // it can find its session. The timeout comes from bytes 24-27, where sa_session_ind put it.
      p_scb->sess_st = OBX_SESS_SUSPENDED;
      hvp::ByteReader tr(&p_scb->sess_info[24], 4);
      const uint32_t tout = tr.u32be();
      OBX_AddSuspendedSession(handle, p_scb->peer_addr, p_scb->sess_info, tout, ssn, offset);
    }
    if (old == OBX_SESS_CLOSE) p_scb->sess_st = OBX_SESS_NONE;
  }
  obx_adjust_packet_len(p_rsp);
  p_rsp->event = OBX_SESSION_RSP_EVT;
  OBX_TRACE_DEBUG("Rsp sess_st:%d->%d status:%d", old, p_scb->sess_st, 0);
  obx_ssm_event(p_scb, SESS_C, p_rsp);
  // Tested by handle, since sending the answer can end the session.
  if (obx_sr_get_scb(handle) == p_scb) p_scb->param.sess.sess_st = 0;
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
  return OBX_SUCCESS;
}

tOBX_STATUS OBX_AddSuspendedSession(tOBX_HANDLE handle, const BD_ADDR bd_addr, const uint8_t* p_sess_info,
                                    uint32_t timeout, uint8_t ssn, uint32_t offset) {
  tOBX_SR_CB* p_cb = obx_sr_get_cb(handle);
  if (p_cb == nullptr || p_sess_info == nullptr || p_cb->max_suspend == 0) return OBX_BAD_HANDLE;
  if (p_cb->p_suspend == nullptr) {
    p_cb->p_suspend =
        static_cast<tOBX_SUSPEND_CB*>(GKI_getbuf(static_cast<uint16_t>(sizeof(tOBX_SUSPEND_CB) * p_cb->max_suspend)));
    if (p_cb->p_suspend == nullptr) return OBX_SUCCESS;
    for (uint8_t k = 0; k < p_cb->max_suspend; ++k) p_cb->p_suspend[k] = {};
  }
  int take = -1;
  int victim = -1;
  bool infinite = false;
  int32_t least = INT32_MAX;
  // Takes the first entry that is free or belongs to the same peer. Failing that, one without a
  // timer is given up, or else the one that would expire first: with 50, 20 and 90 ticks left, the
  // entry with 20 goes. The search runs on after a victim is found, as a free entry may still
  // follow.
  for (uint8_t k = 0; k < p_cb->max_suspend && take < 0; ++k) {
    tOBX_SUSPEND_CB* p_s = &p_cb->p_suspend[k];
    if (p_s->sess_st == 0 || std::memcmp(p_s->peer_addr, bd_addr, BD_ADDR_LEN) == 0) {
      take = k;
    } else if (!infinite) {
      if (p_s->stle.in_use == 0) {
        OBX_TRACE_DEBUG("[%d] infinite timeout", k);
        victim = k;
        infinite = true;
      } else {
        const int32_t remain = static_cast<int32_t>(btu_remaining_time(&p_s->stle));
        OBX_TRACE_DEBUG("[%d] remain_ticks: %d", k, static_cast<int>(remain));
        if (remain < least) {
          least = remain;
          victim = k;
        }
      }
    }
  }
  if (take < 0) {
    take = victim < 0 ? 0 : victim;
    OBX_TRACE_DEBUG("reuse entry [%d]", take);
  }
  tOBX_SUSPEND_CB* p_s = &p_cb->p_suspend[take];
  // The entry may still have a timer running for its former session, and that must not end the new
  // one.
  obx_stop_timer(&p_s->stle);
  std::memcpy(p_s->sess_info, p_sess_info, OBX_SESSION_INFO_SIZE);
  p_s->state = p_sess_info[30];
  p_s->sess_st = OBX_SESS_SUSPENDED;
  p_s->ssn = ssn;
  p_s->offset = offset;
  std::memcpy(p_s->peer_addr, bd_addr, BD_ADDR_LEN);
  p_s->stle.param = reinterpret_cast<uintptr_t>(p_s);
  if (timeout != 0xFFFFFFFFu) {
    // The timer takes a signed number of seconds, so a value such as 0x80000000 is capped at
    // 0x7FFFFFFF and does not turn negative.
    const int32_t secs = timeout > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(timeout);
    btu_start_timer(&p_s->stle, BTU_TTYPE_OBX_SVR_SESS_TO, secs);
  }
  return OBX_SUCCESS;
}

// Works on the CONNECT kept in p_saved_msg and fails without one. With server authentication the
// client's response is checked first; then a challenge from the client is answered, the OK is
// sent, and the profile gets the held CONNECT.
tOBX_STATUS OBX_Password(tOBX_HANDLE handle, const uint8_t* p_password, uint8_t password_len,
                         const uint8_t* p_userid, uint8_t userid_len) {
  tOBX_SR_SESS_CB* p_scb = obx_sr_get_scb(handle);
  tOBX_SR_CB* p_cb = obx_sr_get_cb(handle);
  if (p_scb == nullptr || p_cb == nullptr || p_scb->p_saved_msg == nullptr) return OBX_NO_RESOURCES;
  BT_HDR* p_held = p_scb->p_saved_msg;
  if (p_cb->p_auth != nullptr) {
    BT_HDR* p_rsp = nullptr;
    // The session lets go of the request while it is being checked and gets it back only if
    // neither a close nor a new challenge came out of it.
    p_scb->p_saved_msg = nullptr;
    const uint8_t rc = obx_sr_auth_connect(p_cb, p_scb, p_held, p_password, password_len, &p_rsp);
    if (rc == OBX_AUTH_CLOSE) return OBX_SUCCESS;
    if (rc == OBX_AUTH_CHALLENGE) {
      if (p_rsp != nullptr) {
        obx_ssm_event(p_scb, OBX_CONNECT_CFM_SSM_EVT, p_rsp);
      } else {
        close_transport(p_scb);
      }
      return OBX_SUCCESS;
    }
    p_scb->p_saved_msg = p_held;
  }
  BT_HDR* p_pkt = OBX_HdrInit(handle, OBX_MIN_MTU);
  if (p_pkt == nullptr) return OBX_NO_RESOURCES;
  if (OBX_CheckHdr(p_held, OBX_HI_CHALLENGE) != nullptr) {
    const uint8_t rc = obx_add_auth_rsp(p_pkt, p_held, p_password, password_len, p_userid, userid_len);
    // Only the new answer is freed. The CONNECT stays held, so the profile can call again with
    // other values.
    if (rc == 1) {
      GKI_freebuf(p_pkt);
      return OBX_BAD_PARAMS;
    }
  }
  if (p_cb->target_len == kAnyTarget) {
    uint8_t* p_t = nullptr;
    uint16_t tlen = 0;
    // A server that takes any target has none of its own to name, so the client's target is
    // returned in the WHO header. conn_rsp leaves this case out.
    if (OBX_ReadTargetHdr(p_held, &p_t, &tlen, 0)) OBX_AddWhoHdr(p_pkt, p_t, tlen);
  }
  // The held CONNECT goes to the profile, not with the answer.
  p_scb->p_saved_msg = nullptr;
  tOBX_EVT_PARAM param = {};
  param.conn.handle = p_scb->handle & 0xFF;
  param.conn.mtu = p_scb->ll_cb.tx_mtu;
  param.conn.ssn = p_scb->ssn;
  OBX_GetPeerAddr(p_scb->handle, param.conn.peer_addr);
  // The answer goes out before the profile hears of the connection. The parameters were collected
  // beforehand, and p_held is now owned by this function: it is freed on failure or when the
  // session has ended, and otherwise goes to the profile.
  const tOBX_STATUS st = OBX_ConnectRsp(handle, OBX_RSP_OK, p_pkt);
  if (st != OBX_SUCCESS) {
    GKI_freebuf(p_held);
    return st;
  }
  if (obx_sr_get_scb(handle) != p_scb) {
    GKI_freebuf(p_held);
    return OBX_SUCCESS;
  }
  sr_callback(p_scb, OBX_CONNECT_REQ_EVT, param, p_held);
  return OBX_SUCCESS;
}
