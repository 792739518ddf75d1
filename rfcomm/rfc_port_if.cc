// The requests through which the port layer drives RFCOMM's DLCs.
#include <algorithm>

#include "rfcomm/port_ext.h"
#include "rfcomm/rfc_int.h"

namespace {

// Turns calls from the port layer into either events for a port's state machine or control
// messages to the peer. Establish, release and data requests go through rfc_port_sm_execute, while
// parameter, modem and line status requests are written directly with the rfc_send helpers. A
// request of the second kind marks the answer it awaits in expected_rsp, sends, then starts the
// port's T2 timer; the negotiation responses leave no such state. This lookup accepts a null
// multiplexer, so callers need to test just the resulting port.
tPORT* bound_port(tRFC_MCB* p_mcb, uint8_t dlci) { return p_mcb != nullptr ? port_find_mcb_dlci_port(p_mcb, dlci) : nullptr; }

bool connected(const tRFC_MCB* p_mcb) { return p_mcb != nullptr && p_mcb->state == RFC_MX_STATE_CONNECTED; }

// MSC and RLS are sent only on a port whose user side and DLC are both open.
tPORT* open_port(tRFC_MCB* p_mcb, uint8_t dlci) {
  tPORT* p_port = bound_port(p_mcb, dlci);
  if (p_port == nullptr || p_port->state != PORT_STATE_OPENED || p_port->rfc.state != RFC_DLC_STATE_OPENED)
    return nullptr;
  return p_port;
}

}  // namespace

void RFCOMM_DlcEstablishReq(tRFC_MCB* p_mcb, uint8_t dlci, uint16_t) {
  tPORT* p_port = bound_port(p_mcb, dlci);
  if (p_port == nullptr) return;
  if (!connected(p_mcb)) {
    // The state machine is not run without a connected multiplexer; the failure is confirmed at
    // once so that the opener is not left waiting for an answer.
    PORT_DlcEstablishCnf(p_mcb, dlci, 0, RFCOMM_ERROR);
    return;
  }
  rfc_port_sm_execute(p_port, RFC_DLC_EVT_OPEN, nullptr);
}

void RFCOMM_DlcEstablishRsp(tRFC_MCB* p_mcb, uint8_t dlci, uint16_t, uint16_t result) {
  tPORT* p_port = bound_port(p_mcb, dlci);
  if (p_port == nullptr) return;
  // Accepting needs a live multiplexer, so a lost one is reported as a release. A refusal still
  // reaches the state machine, whatever the multiplexer's state.
  if (result == RFCOMM_SUCCESS && !connected(p_mcb)) {
    PORT_DlcReleaseInd(p_mcb, dlci);
    return;
  }
  rfc_port_sm_execute(p_port, RFC_DLC_EVT_ESTABLISH_RSP, &result);
}

void RFCOMM_DlcReleaseReq(tRFC_MCB* p_mcb, uint8_t dlci) {
  tPORT* p_port = bound_port(p_mcb, dlci);
  if (p_port != nullptr) rfc_port_sm_execute(p_port, RFC_DLC_EVT_CLOSE, nullptr);
}

void RFCOMM_DataReq(tRFC_MCB* p_mcb, uint8_t dlci, BT_HDR* p_buf) {
  tPORT* p_port = bound_port(p_mcb, dlci);
  if (p_port == nullptr) {
    // The request takes over the buffer, so it has to be freed here when no port exists to receive
    // it.
    if (p_buf != nullptr) GKI_freebuf(p_buf);
    return;
  }
  if (p_buf == nullptr) return;
  rfc_port_sm_execute(p_port, RFC_DLC_EVT_DATA, p_buf);
}

void RFCOMM_ParNegReq(tRFC_MCB* p_mcb, uint8_t dlci, uint16_t mtu) {
  tPORT* p_port = bound_port(p_mcb, dlci);
  if (p_port == nullptr || !connected(p_mcb)) return;
  uint8_t cl = RFCOMM_PN_CONV_LAYER_TYPE_1;
  uint8_t k = 0;
  // Credits are offered while the flow scheme is undecided or already credit based. The count
  // stored in credit_rx is the same one announced to the peer as k, so both sides start from one
  // number.
  if (p_mcb->flow == PORT_FC_UNDEFINED || p_mcb->flow == PORT_FC_CREDIT) {
    p_port->credit_rx = std::min<uint16_t>(port_credit_rx_limit(p_port), PORT_CREDIT_RX_INITIAL);
    cl = RFCOMM_PN_CONV_LAYER_CBFC_I;
    k = static_cast<uint8_t>(p_port->credit_rx);
  }
  p_port->rfc.expected_rsp |= RFC_RSP_PN;
  rfc_send_pn(p_mcb, dlci, TRUE, mtu, cl, k);
  rfc_port_timer_start(p_port, RFC_T2_TIMEOUT);
}

// The responses need no bound port: the port layer also answers for DLCIs it refuses.
void RFCOMM_ParNegRsp(tRFC_MCB* p_mcb, uint8_t dlci, uint16_t mtu, uint8_t cl, uint8_t k) {
  if (connected(p_mcb)) rfc_send_pn(p_mcb, dlci, FALSE, mtu, cl, k);
}

void RFCOMM_PortNegReq(tRFC_MCB* p_mcb, uint8_t dlci, const tPORT_STATE* p_pars) {
  tPORT* p_port = bound_port(p_mcb, dlci);
  if (p_port == nullptr) return;
  if (!connected(p_mcb)) {
    PORT_PortNegCnf(p_mcb, dlci, nullptr, RFCOMM_ERROR);
    return;
  }
  if (p_pars != nullptr) {
    p_port->rfc.expected_rsp |= RFC_RSP_RPN;
    rfc_send_rpn(p_mcb, dlci, TRUE, p_pars, RFCOMM_RPN_PM_MASK);
  } else {
    // A query for the peer's settings waits under its own bit, which keeps its answer distinct
    // from the answer to a proposal.
    p_port->rfc.expected_rsp |= RFC_RSP_RPN_REPLY;
    rfc_send_rpn(p_mcb, dlci, TRUE, nullptr, 0);
  }
  rfc_port_timer_start(p_port, RFC_T2_TIMEOUT);
}

void RFCOMM_PortNegRsp(tRFC_MCB* p_mcb, uint8_t dlci, const tPORT_STATE* p_pars, uint16_t param_mask) {
  if (connected(p_mcb)) rfc_send_rpn(p_mcb, dlci, FALSE, p_pars, param_mask);
}

void RFCOMM_ControlReq(tRFC_MCB* p_mcb, uint8_t dlci, const tPORT_CTRL* p_pars) {
  tPORT* p_port = open_port(p_mcb, dlci);
  if (p_port == nullptr || p_pars == nullptr) return;
  p_port->port_ctrl |= PORT_CTRL_REQ_SENT;
  p_port->rfc.expected_rsp |= RFC_RSP_MSC;
  rfc_send_msc(p_mcb, dlci, TRUE, p_pars);
  rfc_port_timer_start(p_port, RFC_T2_TIMEOUT);
}

void RFCOMM_FlowReq(tRFC_MCB* p_mcb, uint8_t dlci, uint8_t enable) {
  tPORT* p_port = open_port(p_mcb, dlci);
  if (p_port == nullptr) return;
  // The fc bit means stop, hence the inversion: enable 1 stores 0. Storing it in local_ctrl sends
  // the current modem signals along with it, since an MSC carries both.
  p_port->local_ctrl.fc = enable ? 0 : 1;
  p_port->rfc.expected_rsp |= RFC_RSP_MSC;
  rfc_send_msc(p_mcb, dlci, TRUE, &p_port->local_ctrl);
  rfc_port_timer_start(p_port, RFC_T2_TIMEOUT);
}

void RFCOMM_LineStatusReq(tRFC_MCB* p_mcb, uint8_t dlci, uint8_t status) {
  tPORT* p_port = open_port(p_mcb, dlci);
  if (p_port == nullptr) return;
  p_port->rfc.expected_rsp |= RFC_RSP_RLS;
  rfc_send_rls(p_mcb, dlci, TRUE, static_cast<uint8_t>(status | RFCOMM_RLS_ERROR));
  rfc_port_timer_start(p_port, RFC_T2_TIMEOUT);
}
