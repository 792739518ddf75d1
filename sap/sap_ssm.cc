// The server state machine: states NOT_CONN, IDLE and BUSY, with the
// connection's sub-state deciding which messages may pass.
#include <cstring>

#include "rfcomm/port_api.h"
#include "runtime/btu/btu.h"
#include "sap/sap_int.h"

namespace {

// Action codes that the tables hold and sap_ssm_execute switches on. SAP_SACT_NONE has no case of
// its own there and lands in the default branch, which frees the message.
enum : uint8_t {
  SAP_SACT_RFC_OPEN,
  SAP_SACT_RFC_CLOSE,
  SAP_SACT_SERVER_STOP,
  SAP_SACT_IND,
  SAP_SACT_RESP,
  SAP_SACT_IDLE_REQ,
  SAP_SACT_BUSY_REQ,
  SAP_SACT_TIMEOUT,
  SAP_SACT_NONE,
};
// Marks a row that leaves the state alone; it lies outside the range of real states.
constexpr uint8_t SAP_SAME = 0xFF;

// One table cell. The next state is stored before the action runs, so an action sees the new state
// and may raise a further event from it.
struct tSAP_SSM_ROW {
  uint8_t action;
  uint8_t next;
};
using tSAP_SSM_TBL = tSAP_SSM_ROW[SAP_SSM_MAX_EVT + 1];

// Columns follow the event order of sap_ssm_execute_str_tbl. Without a connection only an open and
// a server stop do anything; a message that comes with any other event is freed.
constexpr tSAP_SSM_TBL sap_ssm_st_not_conn_table = {
    {SAP_SACT_RFC_OPEN, SAP_ST_IDLE}, {SAP_SACT_NONE, SAP_SAME}, {SAP_SACT_SERVER_STOP, SAP_SAME},
    {SAP_SACT_NONE, SAP_SAME},        {SAP_SACT_NONE, SAP_SAME}, {SAP_SACT_NONE, SAP_SAME},
    {SAP_SACT_NONE, SAP_SAME},        {SAP_SACT_NONE, SAP_SAME}};
// A client request enters BUSY even before it is checked. If the action then refuses it,
// SAP_SSM_INVALID_REQ_EVT brings the machine back to IDLE.
constexpr tSAP_SSM_TBL sap_ssm_st_idle_table = {
    {SAP_SACT_NONE, SAP_SAME},     {SAP_SACT_RFC_CLOSE, SAP_ST_NOT_CONN}, {SAP_SACT_SERVER_STOP, SAP_SAME},
    {SAP_SACT_IND, SAP_SAME},      {SAP_SACT_NONE, SAP_SAME},             {SAP_SACT_IDLE_REQ, SAP_ST_BUSY},
    {SAP_SACT_NONE, SAP_SAME},     {SAP_SACT_TIMEOUT, SAP_SAME}};
// Both a server response and an invalid request end BUSY. A further client request keeps it,
// because the first one still waits for its answer.
constexpr tSAP_SSM_TBL sap_ssm_st_busy_table = {
    {SAP_SACT_NONE, SAP_SAME},      {SAP_SACT_RFC_CLOSE, SAP_ST_NOT_CONN}, {SAP_SACT_SERVER_STOP, SAP_SAME},
    {SAP_SACT_IND, SAP_SAME},       {SAP_SACT_RESP, SAP_ST_IDLE},          {SAP_SACT_BUSY_REQ, SAP_SAME},
    {SAP_SACT_NONE, SAP_ST_IDLE},   {SAP_SACT_TIMEOUT, SAP_SAME}};
// Indexed by state, then by event, so the order here must match the state values.
constexpr const tSAP_SSM_ROW* sap_sr_st_tbl[SAP_ST_MAX] = {sap_ssm_st_not_conn_table, sap_ssm_st_idle_table,
                                                           sap_ssm_st_busy_table};

constexpr const char* sap_ssm_execute_str_tbl[SAP_SSM_MAX_EVT + 1] = {
    "SAP_SSM_RFC_OPEN_EVT",    "SAP_SSM_RFC_CLOSE_EVT",  "SAP_SSM_STOP_SERVER_EVT", "SAP_SSM_SERVER_IND_EVT",
    "SAP_SSM_SERVER_RESP_EVT", "SAP_SSM_CLIENT_REQ_EVT", "SAP_SSM_INVALID_REQ_EVT", "SAP_SSM_TIMEOUT_EVT"};
constexpr const char* sap_ssm_st_str_tbl[SAP_ST_MAX] = {"NOT_CONN", "IDLE", "BUSY"};
constexpr const char* sap_ssm_substate_str_tbl[SAP_SUB_MAX] = {"NEGOTIATING", "ACTIVE", "DISCONNECTING"};

void sap_ssm_setstate(uint8_t st) {
  if (st != sap_cb.state)
    SAP_TRACE_DEBUG("sap_ssm state change: from %s to %s", sap_ssm_st_str(sap_cb.state), sap_ssm_st_str(st));
  sap_cb.state = st;
}

// The event data is a local of the calling action, so the pointer holds only during the callback.
void sap_report(uint8_t event, tSAP_EVT_DATA* p_data) {
  if (sap_cb.p_cback != nullptr) sap_cb.p_cback(event, p_data);
}

// A request the sub-state does not allow: its response with ResultCode 1
// (error, no reason).
void sap_reject(const tSAP_MSG* p_req) {
  // The answer is sent directly and does not touch the state; a caller that must leave BUSY raises
  // SAP_SSM_INVALID_REQ_EVT itself. A TRANSFER_APDU_REQ (5), for example, is answered with
  // TRANSFER_APDU_RESP (6).
  tSAP_MSG rsp{};
  rsp.msg_id = p_req->msg_id <= SAP_MSGID_MAX ? req2rsp[p_req->msg_id] : static_cast<uint8_t>(SAP_ERROR_RESP);
  // ERROR_RESP goes out without parameters.
  if (rsp.msg_id != SAP_ERROR_RESP) {
    rsp.num_params = 1;
    rsp.params[0].param_id = SAP_PARAM_RESULT_CODE;
    rsp.params[0].value = SAP_RESULT_NO_REASON;
  }
  sap_util_fmt_and_send_msg(&rsp);
}

// Raises the request's server event; the CommandAPDU buffer passes to the user.
void sap_raise(tSAP_MSG* p_msg) {
  tSAP_EVT_DATA data{};
  // The id is not checked here: sap_ssm_req_evt lets only ids with an event through.
  const uint8_t evt = msgid2evt[p_msg->msg_id];
  if (p_msg->msg_id == SAP_CONNECT_REQ) {
    data.max_msg_size = static_cast<uint16_t>(p_msg->params[0].value);
    // Only pending: the size takes effect in sap_sact_resp, once the user accepts the connection.
    sap_cb.pending_max_msg_size = data.max_msg_size;
  } else if (p_msg->msg_id == SAP_TRANSFER_APDU_REQ) {
    if (p_msg->params[0].p_buf == nullptr) {
      // Not buffered: the user never sees a missing APDU.
      sap_reject(p_msg);
      // No user response will follow, so this event has to take the machine from BUSY back to
      // IDLE.
      sap_ssm_execute(SAP_SSM_INVALID_REQ_EVT, nullptr);
      return;
    }
    data.p_apdu = p_msg->params[0].p_buf;
    // Detached from the message, so that a later sap_util_free_msg cannot free the buffer the user
    // now holds.
    p_msg->params[0].p_buf = nullptr;
  }
  sap_report(evt, &data);
}

// Before a connection is agreed, only connect and disconnect requests reach the user. Others are
// answered here, and the machine returns to IDLE.
void sap_negotiating_req(tSAP_MSG* p_msg) {
  if (p_msg->msg_id == SAP_CONNECT_REQ || p_msg->msg_id == SAP_DISCONNECT_REQ) {
    sap_raise(p_msg);
    return;
  }
  SAP_TRACE_DEBUG("Client sent invalid message (MsgID=%i) while in negotiating state.", p_msg->msg_id);
  sap_reject(p_msg);
  sap_ssm_execute(SAP_SSM_INVALID_REQ_EVT, nullptr);
}

// Everything left from an earlier connection, queued output and a half-read message included, is
// dropped before the user hears of the new one.
void sap_sact_rfc_open(tSAP_MSG*, const uint8_t* bd_addr) {
  sap_cb.substate = SAP_SUB_NEGOTIATING;
  sap_cb.max_msg_size = 0;
  sap_cb.tx_len = 0;
  sap_util_parser_reset(&sap_cb.parser);
  tSAP_EVT_DATA data{};
  data.bd_addr = bd_addr;
  sap_report(SAP_RFC_OPEN_EVT, &data);
}

void sap_sact_rfc_close(tSAP_MSG*) {
  SAP_TRACE_DEBUG("Stopping disconnection timer");
  // A timer left running could expire during the next connection and close it.
  btu_stop_timer(&sap_cb.disc_tle);
  sap_cb.substate = SAP_SUB_NEGOTIATING;
  sap_cb.max_msg_size = 0;
  sap_cb.tx_len = 0;
  sap_util_parser_reset(&sap_cb.parser);
  sap_report(SAP_RFC_CLOSE_EVT, nullptr);
}

// Leaves the state as it is: in the tables only the RFCOMM close event leads back to NOT_CONN.
void sap_sact_server_stop(tSAP_MSG*) {
  sap_cb.started = FALSE;
  btu_stop_timer(&sap_cb.disc_tle);
  RFCOMM_RemoveServer(sap_cb.port_handle);
}

void sap_sact_ind(tSAP_MSG* p_msg) {
  const bool immediate = p_msg->msg_id == SAP_DISCONNECT_IND && p_msg->params[0].value == SAP_DISC_IMMEDIATE;
  // Only an immediate disconnect that was really sent or queued starts the wait for the link to
  // close; other indications leave the sub-state alone.
  if (sap_util_fmt_and_send_msg(p_msg) && immediate) {
    sap_cb.substate = SAP_SUB_DISCONNECTING;
    sap_util_start_disc_timer();
  }
}

// The sub-state decides what may go out: connect and disconnect responses while negotiating,
// anything while active, nothing while disconnecting. The table has already moved the machine to
// IDLE by now.
void sap_sact_resp(tSAP_MSG* p_msg) {
  const uint8_t msg_id = p_msg->msg_id;
  bool ok_connect = false;
  bool with_status = false;
  switch (sap_cb.substate) {
    case SAP_SUB_NEGOTIATING:
      if (msg_id != SAP_CONNECT_RESP && msg_id != SAP_DISCONNECT_RESP) {
        SAP_TRACE_ERROR("Sending MsgID %i not permitted in negotiating state.", msg_id);
        // Otherwise the formatter frees the value buffers; a refused message never gets there, so
        // they are freed here.
        sap_util_free_msg(p_msg);
        return;
      }
      if (msg_id == SAP_CONNECT_RESP) {
        const uint32_t status = p_msg->params[0].value;
        // Both results accept the connection, but with a call ongoing no status indication follows
        // the response.
        ok_connect = status == SAP_CONN_OK || status == SAP_CONN_OK_ONGOING_CALL;
        with_status = status == SAP_CONN_OK;
      }
      break;
    case SAP_SUB_ACTIVE:
      break;
    default:
      SAP_TRACE_ERROR("Sending MsgID %i not permitted in disconnecting state.", msg_id);
      sap_util_free_msg(p_msg);
      return;
  }
  const BOOLEAN sent = sap_util_fmt_and_send_msg(p_msg);
  if (ok_connect) {
    sap_cb.substate = SAP_SUB_ACTIVE;
    sap_cb.max_msg_size = sap_cb.pending_max_msg_size;
    // Sent after the connect response, so the client learns that it is connected before it gets
    // the card status.
    if (with_status) {
      tSAP_MSG ind{};
      ind.msg_id = SAP_STATUS_IND;
      ind.num_params = 1;
      ind.params[0].param_id = SAP_PARAM_STATUS_CHANGE;
      ind.params[0].value = sap_cb.card_status;
      sap_util_fmt_and_send_msg(&ind);
    }
  }
  // The client is now expected to close the link; the timer bounds that wait.
  if (sent && msg_id == SAP_DISCONNECT_RESP) {
    sap_cb.substate = SAP_SUB_DISCONNECTING;
    sap_util_start_disc_timer();
  }
}

// Runs with the state already BUSY. A second connect request in the active sub-state gets no
// answer and only returns the machine to IDLE.
void sap_sact_idle_req(tSAP_MSG* p_msg) {
  switch (sap_cb.substate) {
    case SAP_SUB_NEGOTIATING:
      sap_negotiating_req(p_msg);
      break;
    case SAP_SUB_ACTIVE:
      if (p_msg->msg_id == SAP_CONNECT_REQ) {
        SAP_TRACE_DEBUG("Client sent CONNECT_REQ in active sub-state.");
        sap_ssm_execute(SAP_SSM_INVALID_REQ_EVT, nullptr);
      } else {
        sap_raise(p_msg);
      }
      break;
    default:
      SAP_TRACE_DEBUG("Client sent invalid message (MsgID %i) in disconnecting state.", p_msg->msg_id);
      break;
  }
}

void sap_sact_busy_req(tSAP_MSG* p_msg) {
  switch (sap_cb.substate) {
    case SAP_SUB_NEGOTIATING:
      sap_negotiating_req(p_msg);
      break;
    case SAP_SUB_ACTIVE:
      // These three may overtake the request in progress. Any other is refused without
      // SAP_SSM_INVALID_REQ_EVT, so BUSY stays until the first request is answered.
      if (p_msg->msg_id == SAP_DISCONNECT_REQ || p_msg->msg_id == SAP_POWER_SIM_OFF_REQ ||
          p_msg->msg_id == SAP_RESET_SIM_REQ) {
        sap_raise(p_msg);
      } else {
        sap_reject(p_msg);
      }
      break;
    default:
      SAP_TRACE_DEBUG("Client sent invalid message (MsgID %i) in disconnecting state.", p_msg->msg_id);
      break;
  }
}

void sap_sact_timeout(tSAP_MSG*) { sap_rfc_close(sap_cb.port_handle); }

}  // namespace

const char* sap_ssm_st_str(uint8_t st) { return st < SAP_ST_MAX ? sap_ssm_st_str_tbl[st] : "UNKNOWN"; }
const char* sap_ssm_substate_str(uint8_t st) { return st < SAP_SUB_MAX ? sap_ssm_substate_str_tbl[st] : "UNKNOWN"; }

// Looks up the cell for state and event, stores the next state, then runs the action. Actions may
// call this again: an APDU request while negotiating goes IDLE to BUSY, is rejected, and the
// nested invalid-request event goes BUSY to IDLE.
void sap_ssm_execute(uint8_t event, tSAP_MSG* p_msg) {
  if (event > SAP_SSM_MAX_EVT) {
    SAP_TRACE_DEBUG("sap_ssm unknown evt 0x%x", event);
    return;
  }
  if (sap_cb.state == SAP_ST_NOT_CONN) {
    SAP_TRACE_DEBUG("sap_ssm evt=%s st=%s", sap_ssm_execute_str_tbl[event], sap_ssm_st_str(sap_cb.state));
  } else {
    SAP_TRACE_DEBUG("sap_ssm evt=%s st=%s substate=%s", sap_ssm_execute_str_tbl[event], sap_ssm_st_str(sap_cb.state),
                    sap_ssm_substate_str(sap_cb.substate));
  }
  // Repairs a state out of range before it is used as an index.
  if (sap_cb.state >= SAP_ST_MAX) sap_cb.state = SAP_ST_NOT_CONN;
  const tSAP_SSM_ROW row = sap_sr_st_tbl[sap_cb.state][event];
  // Must come before the action: stored afterwards, BUSY would overwrite the IDLE set by a nested
  // event.
  if (row.next != SAP_SAME) sap_ssm_setstate(row.next);
  switch (row.action) {
    case SAP_SACT_RFC_OPEN:
      sap_sact_rfc_open(p_msg, sap_cb.peer_addr);
      break;
    case SAP_SACT_RFC_CLOSE:
      sap_sact_rfc_close(p_msg);
      break;
    case SAP_SACT_SERVER_STOP:
      sap_sact_server_stop(p_msg);
      break;
    case SAP_SACT_IND:
      sap_sact_ind(p_msg);
      break;
    case SAP_SACT_RESP:
      sap_sact_resp(p_msg);
      break;
    case SAP_SACT_IDLE_REQ:
      sap_sact_idle_req(p_msg);
      break;
    case SAP_SACT_BUSY_REQ:
      sap_sact_busy_req(p_msg);
      break;
    case SAP_SACT_TIMEOUT:
      sap_sact_timeout(p_msg);
      break;
    default:
      SAP_TRACE_DEBUG("sap_ssm ignoring evt %s", sap_ssm_execute_str_tbl[event]);
      // What the machine did not take is not kept.
      if (p_msg != nullptr) sap_util_free_msg(p_msg);
      break;
  }
}

// Responses, indications and unknown ids have no request event. They are answered with ERROR_RESP
// outside the state machine, so the state does not change.
void sap_ssm_req_evt(tSAP_MSG* p_msg) {
  const uint8_t id = p_msg->msg_id;
  if (id <= SAP_MSGID_MAX && msgid2evt[id] != SAP_NO_EVT) {
    sap_ssm_execute(SAP_SSM_CLIENT_REQ_EVT, p_msg);
    return;
  }
  SAP_TRACE_DEBUG("Received invalid message (MsgID %i)", id);
  sap_util_free_msg(p_msg);
  tSAP_MSG err{};
  err.msg_id = SAP_ERROR_RESP;
  sap_util_fmt_and_send_msg(&err);
}
