// The port layer's side of RFCOMM: the second half of a client's open, the
// answers to what the multiplexer and the DLC state machine indicate, and
// the end of a port's connection. Protocol task; queue changes under the
// kernel lock.
#include <algorithm>
#include <array>
#include <cstring>

#include "rfcomm/port_ext.h"
#include "rfcomm/port_int.h"
#include "rfcomm/rfc_int.h"
#include "runtime/gki/gki.h"
#include "runtime/gki/scrutil.h"

namespace {

// The peer's DTR/DSR, RTS/CTS and DCD dropped; RI and the upper bits stay.
constexpr uint8_t kPeerSignalsKeptOnClose = 0xF4;

// Every port bound to the multiplexer, taken before any callback can change the bindings.
int ports_of_mcb(const tRFC_MCB* p_mcb, std::array<tPORT*, MAX_RFC_PORTS>& out) {
  int n = 0;
  for (tPORT& port : rfc_cb.port) {
    if (port.in_use && port.rfc.p_mcb == p_mcb) out[n++] = &port;
  }
  return n;
}

void call_mgmt(tPORT* p_port, uint32_t code) {
  tPORT_MGMT_CBACK* p_cb;
  {
    PortLock lock;
    p_cb = p_port->p_mgmt_callback;
  }
  if (p_cb != nullptr) p_cb(code, p_port->inx);
}

bool uses_port_negotiation(const tPORT* p_port) {
  return p_port->uuid == UUID_SERVCLASS_DIALUP_NETWORKING || p_port->uuid == UUID_SERVCLASS_FAX;
}

// The DLC opened (either direction): connected events, management 0.
// False when the user's callbacks ended the port meanwhile.
bool port_connected(tPORT* p_port) {
  {
    PortLock lock;
    p_port->state = PORT_STATE_OPENED;
  }
  port_report_events(p_port, PORT_EVT_CONNECTED);
  if (!p_port->in_use || p_port->state != PORT_STATE_OPENED) return false;
  call_mgmt(p_port, PORT_SUCCESS);
  return p_port->in_use && p_port->state == PORT_STATE_OPENED;
}

}  // namespace

void port_report_events(tPORT* p_port, uint32_t events) {
  tPORT_EVENT_CBACK* p_cb;
  uint32_t masked;
  uint16_t handle;
  {
    PortLock lock;
    p_cb = p_port->p_callback;
    masked = events & p_port->ev_mask;
    handle = p_port->inx;
  }
  if (p_cb != nullptr && masked != 0) p_cb(masked, handle);
}

int port_open_continue(tPORT* p_port) {
  RFCOMM_TRACE_EVENT("port_open_continue, p_port:%p", static_cast<void*>(p_port));
  tRFC_MCB* p_mcb = rfc_alloc_multiplexer_channel(p_port->bd_addr, TRUE);
  if (p_mcb == nullptr) {
    RFCOMM_TRACE_WARNING("port_open_continue no mx channel");
    port_release_port(p_port);
    return PORT_RES_NO_PORT;
  }
  {
    PortLock lock;
    p_port->rfc.p_mcb = p_mcb;
  }
  p_mcb->port_inx[p_port->dlci] = p_port->inx;
  port_select_mtu(p_port);

  if (p_mcb->state == RFC_MX_STATE_CONNECTED) {
    RFCOMM_ParNegReq(p_mcb, p_port->dlci, p_port->mtu);
  } else if (p_mcb->state == RFC_MX_STATE_IDLE || p_mcb->state == RFC_MX_STATE_DISC_WAIT_UA) {
    RFCOMM_StartReq(p_mcb);
  } else {
    // Being set up: PORT_StartCnf sends the PN.
    RFCOMM_TRACE_DEBUG("port_open_continue: mx state(%d) mx channel is openning", p_mcb->state);
  }
  return PORT_SUCCESS;
}

void port_start_control(tPORT* p_port) {
  if (p_port->rfc.p_mcb == nullptr) return;
  RFCOMM_ControlReq(p_port->rfc.p_mcb, p_port->dlci, &p_port->local_ctrl);
}

void port_start_par_neg(tPORT* p_port) {
  if (p_port->rfc.p_mcb == nullptr) return;
  RFCOMM_PortNegReq(p_port->rfc.p_mcb, p_port->dlci, &p_port->user_port_pars);
}

void port_start_close(tPORT* p_port) {
  uint32_t events;
  {
    PortLock lock;
    p_port->line_status |= LINE_STATUS_FAILED;
    const uint8_t old_signals = p_port->peer_ctrl.modem_signal;
    p_port->peer_ctrl.modem_signal &= kPeerSignalsKeptOnClose;
    events = port_get_signal_changes(p_port, old_signals, p_port->peer_ctrl.modem_signal);
  }
  events |= PORT_EVT_CLOSED | PORT_EVT_LINE_ERROR;
  port_report_events(p_port, events);
  if (!p_port->in_use || p_port->state == PORT_STATE_CLOSED) return;  // ended by its callback

  if (p_port->rfc.p_mcb != nullptr && p_port->rfc.state != RFC_DLC_STATE_CLOSED) {
    bool draining;
    {
      PortLock lock;
      draining = p_port->rfc.state == RFC_DLC_STATE_OPENED && p_port->tx.queue.count != 0;
      if (draining) p_port->close_after_tx = TRUE;
    }
    if (draining) {
      // What the user wrote before closing still reaches the peer: the DISC
      // goes once the queue is empty, or when the bound runs out.
      RFCOMM_TRACE_EVENT("port_start_close: %u bytes queued, DISC after them", p_port->tx.queue_size);
      rfc_port_timer_start(p_port, RFC_CLOSE_DRAIN_TIMEOUT);
      (void)port_rfc_send_tx_data(p_port);
      return;
    }
    // Released when the DLC ends (management code 19).
    RFCOMM_DlcReleaseReq(p_port->rfc.p_mcb, p_port->dlci);
    return;
  }
  call_mgmt(p_port, PORT_MGMT_CLOSED);
  if (!p_port->in_use || p_port->state == PORT_STATE_CLOSED) return;
  port_release_port(p_port);
}

void PORT_StartInd(tRFC_MCB* p_mcb) {
  RFCOMM_TRACE_EVENT("PORT_StartInd");
  for (const tPORT& port : rfc_cb.port) {
    if (port.rfc.p_mcb == nullptr || port.rfc.p_mcb == p_mcb) {
      RFCOMM_StartRsp(p_mcb, RFCOMM_SUCCESS);
      return;
    }
  }
  RFCOMM_StartRsp(p_mcb, RFCOMM_ERROR);
}

void PORT_StartCnf(tRFC_MCB* p_mcb, uint16_t result) {
  RFCOMM_TRACE_EVENT("PORT_StartCnf result:%d", result);
  std::array<tPORT*, MAX_RFC_PORTS> ports{};
  const int n = ports_of_mcb(p_mcb, ports);
  if (result != 0) {
    RFCOMM_TRACE_WARNING("PORT_StartCnf failed result:%d", result);
    // Freed first, so a user that retries from its callback gets a fresh block.
    rfc_release_multiplexer_channel(p_mcb);
  }
  for (int i = 0; i < n; i++) {
    tPORT* p_port = ports[i];
    if (!p_port->in_use || p_port->rfc.p_mcb != p_mcb) continue;
    if (result == 0) {
      RFCOMM_ParNegReq(p_mcb, p_port->dlci, p_port->mtu);
      continue;
    }
    {
      PortLock lock;
      p_port->rfc.p_mcb = nullptr;
    }
    port_report_events(p_port, PORT_EVT_CLOSED);
    if (!p_port->in_use) continue;
    call_mgmt(p_port, PORT_MGMT_START_FAILED);
    if (!p_port->in_use) continue;
    port_release_port(p_port);
  }
  if (n == 0) rfc_check_mcb_active(p_mcb);
}

void PORT_ParNegInd(tRFC_MCB* p_mcb, uint8_t dlci, uint16_t mtu, uint8_t cl, uint8_t k) {
  RFCOMM_TRACE_EVENT("PORT_ParNegInd dlci:%d mtu:%d", dlci, mtu);
  tPORT* p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  if (p_port == nullptr) {
    p_port = port_find_listener(p_mcb, dlci);
    if (p_port == nullptr) {
      // Nobody listens on that channel.
      rfc_send_dm(p_mcb, dlci, FALSE);
      rfc_check_mcb_active(p_mcb);
      RFCOMM_TRACE_DEBUG("PORT_ParNegInd: port not found");
      return;
    }
  }
  bdcpy(p_port->bd_addr, p_mcb->bd_addr);
  port_select_mtu(p_port);
  {
    PortLock lock;
    p_port->rfc.p_mcb = p_mcb;
    p_port->mtu = std::min(p_port->mtu, mtu);
    // A PN on an open DLC must not lift it above what the channel carries.
    p_port->peer_mtu = p_mcb->peer_l2cap_mtu != 0 ? std::min(p_port->mtu, p_mcb->peer_l2cap_mtu) : p_port->mtu;
  }

  if (p_mcb->flow == PORT_FC_UNDEFINED) p_mcb->flow = (cl != 0) ? PORT_FC_CREDIT : PORT_FC_TS710;

  uint8_t our_cl = RFCOMM_PN_CONV_LAYER_TYPE_1;
  uint8_t our_k = 0;
  if (p_mcb->flow == PORT_FC_CREDIT && cl != 0) {
    port_get_credits(p_port, k);
    {
      PortLock lock;
      p_port->credit_rx = std::min<uint16_t>(port_credit_rx_limit(p_port), PORT_CREDIT_RX_INITIAL);
      our_k = static_cast<uint8_t>(p_port->credit_rx);
    }
    our_cl = RFCOMM_PN_CONV_LAYER_CBFC_R;
  }
  RFCOMM_ParNegRsp(p_mcb, dlci, p_port->mtu, our_cl, our_k);
}

void PORT_ParNegCnf(tRFC_MCB* p_mcb, uint8_t dlci, uint16_t mtu, uint8_t cl, uint8_t k) {
  RFCOMM_TRACE_EVENT("PORT_ParNegCnf dlci:%d mtu:%d cl:%d k:%d", dlci, mtu, cl, k);
  tPORT* p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  if (p_port == nullptr) return;

  // Only an exact acceptance makes the multiplexer credit-based.
  if (p_mcb->flow == PORT_FC_UNDEFINED) p_mcb->flow = (cl == RFCOMM_PN_CONV_LAYER_CBFC_R) ? PORT_FC_CREDIT : PORT_FC_TS710;
  {
    PortLock lock;
    p_port->mtu = std::min(p_port->mtu, mtu);
    p_port->peer_mtu = p_mcb->peer_l2cap_mtu != 0 ? std::min(p_port->mtu, p_mcb->peer_l2cap_mtu) : p_port->mtu;
  }
  if (p_mcb->flow == PORT_FC_CREDIT) port_get_credits(p_port, k);
  if (p_port->state == PORT_STATE_OPENING) RFCOMM_DlcEstablishReq(p_mcb, dlci, p_port->mtu);
}

void PORT_DlcEstablishInd(tRFC_MCB* p_mcb, uint8_t dlci, uint16_t mtu) {
  RFCOMM_TRACE_EVENT("PORT_DlcEstablishInd dlci:%d mtu:%d", dlci, mtu);
  tPORT* p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  if (p_port == nullptr) {
    RFCOMM_DlcEstablishRsp(p_mcb, dlci, 0, RFCOMM_ERROR);
    return;
  }
  if (p_port->state == PORT_STATE_CLOSING || p_port->state == PORT_STATE_CLOSED || p_port->refuse_incoming) {
    // Its user closed it while the security check ran (refused and finished),
    // or it takes no connection now (refused; a server listens on).
    RFCOMM_DlcEstablishRsp(p_mcb, dlci, 0, RFCOMM_ERROR);
    port_rfc_closed(p_port, PORT_MGMT_CLOSED);
    return;
  }
  // A peer that skipped PN leaves the receive limits unset.
  if (p_port->rx_buf_critical == 0) port_select_mtu(p_port);
  {
    PortLock lock;
    if (mtu != 0 && mtu < p_port->peer_mtu) p_port->peer_mtu = mtu;
  }
  rfc_timer_stop(p_mcb);
  RFCOMM_DlcEstablishRsp(p_mcb, dlci, p_port->mtu, RFCOMM_SUCCESS);
  if (!port_connected(p_port)) return;
  // The peer's MSC came before the DLC was open, when ours could not go:
  // it goes now, or this side could never send.
  if ((p_port->port_ctrl & PORT_CTRL_IND_RECEIVED) && !(p_port->port_ctrl & PORT_CTRL_REQ_SENT))
    port_start_control(p_port);
}

void PORT_DlcEstablishCnf(tRFC_MCB* p_mcb, uint8_t dlci, uint16_t mtu, uint16_t result) {
  RFCOMM_TRACE_EVENT("PORT_DlcEstablishCnf dlci:%d mtu:%d result:%d", dlci, mtu, result);
  tPORT* p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  if (p_port == nullptr) return;
  if (result != 0) {
    port_rfc_closed(p_port, PORT_MGMT_START_FAILED);
    return;
  }
  {
    PortLock lock;
    if (mtu != 0 && mtu < p_port->peer_mtu) p_port->peer_mtu = mtu;
  }
  rfc_timer_stop(p_mcb);
  if (!port_connected(p_port)) return;
  if (uses_port_negotiation(p_port)) {
    RFCOMM_PortNegReq(p_mcb, dlci, nullptr);
  } else {
    port_start_control(p_port);
  }
}

void PORT_PortNegInd(tRFC_MCB* p_mcb, uint8_t dlci, tPORT_STATE* p_pars, uint16_t param_mask) {
  RFCOMM_TRACE_EVENT("PORT_PortNegInd");
  tPORT* p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  if (p_port == nullptr) {
    p_port = port_find_listener(p_mcb, dlci);
    if (p_port == nullptr) {
      RFCOMM_PortNegRsp(p_mcb, dlci, p_pars, 0);
      return;
    }
    // Bound as a PN binds it, so no other multiplexer takes it meanwhile.
    bdcpy(p_port->bd_addr, p_mcb->bd_addr);
    port_select_mtu(p_port);
    PortLock lock;
    p_port->rfc.p_mcb = p_mcb;
  }
  p_port->peer_port_pars = *p_pars;
  RFCOMM_PortNegRsp(p_mcb, dlci, p_pars, param_mask);
}

void PORT_PortNegCnf(tRFC_MCB* p_mcb, uint8_t dlci, tPORT_STATE*, uint16_t result) {
  RFCOMM_TRACE_EVENT("PORT_PortNegCnf result:%d", result);
  tPORT* p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  if (p_port == nullptr) {
    RFCOMM_PEER_WARNING("PORT_PortNegCnf no port");
    return;
  }
  if (result != 0) {
    RFCOMM_DlcReleaseReq(p_mcb, dlci);
    port_rfc_closed(p_port, PORT_MGMT_PORT_NEG_FAILED);
    return;
  }
  if (!(p_port->port_ctrl & PORT_CTRL_REQ_SENT)) {
    port_start_control(p_port);
  } else {
    RFCOMM_PEER_WARNING("PORT_PortNegCnf Control Already sent");
  }
}

void PORT_ControlInd(tRFC_MCB* p_mcb, uint8_t dlci, tPORT_CTRL* p_pars) {
  RFCOMM_TRACE_EVENT("PORT_ControlInd");
  tPORT* p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  if (p_port == nullptr) return;

  uint32_t events;
  {
    PortLock lock;
    events = port_get_signal_changes(p_port, p_port->peer_ctrl.modem_signal, p_pars->modem_signal);
    p_port->peer_ctrl = *p_pars;
  }
  if (p_port->port_ctrl & PORT_CTRL_REQ_SENT) {
    if (!(p_port->port_ctrl & PORT_CTRL_IND_RECEIVED)) {
      events |= PORT_EVT_CONNECTED;
      if (p_port->port_ctrl & PORT_CTRL_REQ_CONFIRMED) events |= port_rfc_send_tx_data(p_port);
    }
  } else {
    port_start_control(p_port);
  }
  p_port->port_ctrl |= PORT_CTRL_IND_RECEIVED | PORT_CTRL_IND_RESPONDED;
  if (p_pars->break_signal) events |= PORT_EVT_BREAK;
  port_report_events(p_port, events);
  RFCOMM_TRACE_EVENT("PORT_ControlInd DTR_DSR : %d, RTS_CTS : %d, RI : %d, DCD : %d",
                     (p_pars->modem_signal & PORT_DTRDSR_ON) ? 1 : 0, (p_pars->modem_signal & PORT_CTSRTS_ON) ? 1 : 0,
                     (p_pars->modem_signal & PORT_RING_ON) ? 1 : 0, (p_pars->modem_signal & PORT_DCD_ON) ? 1 : 0);
}

void PORT_ControlCnf(tRFC_MCB* p_mcb, uint8_t dlci, tPORT_CTRL*) {
  RFCOMM_TRACE_EVENT("PORT_ControlCnf");
  tPORT* p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  if (p_port == nullptr) return;

  uint32_t events = 0;
  if (!(p_port->port_ctrl & PORT_CTRL_REQ_CONFIRMED)) {
    p_port->port_ctrl |= PORT_CTRL_REQ_CONFIRMED;
    if (p_port->port_ctrl & PORT_CTRL_IND_RECEIVED) events = PORT_EVT_CONNECTED | port_rfc_send_tx_data(p_port);
  } else if (p_port->port_ctrl & PORT_CTRL_IND_RECEIVED) {
    events = port_rfc_send_tx_data(p_port);
  }
  if (events != 0) port_report_events(p_port, events);
}

void PORT_LineStatusInd(tRFC_MCB* p_mcb, uint8_t dlci, uint8_t line_status) {
  RFCOMM_TRACE_EVENT("PORT_LineStatusInd");
  tPORT* p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  if (p_port == nullptr) return;
  {
    PortLock lock;
    p_port->line_status |= line_status;
  }
  uint32_t events = 0;
  if (line_status & PORT_ERR_OVERRUN) events |= PORT_EVT_OVERRUN;
  if (line_status & LINE_STATUS_ERRORS) events |= PORT_EVT_LINE_ERROR;
  port_report_events(p_port, events);
}

void PORT_DataInd(tRFC_MCB* p_mcb, uint8_t dlci, BT_HDR* p_buf) {
  RFCOMM_TRACE_EVENT("PORT_DataInd with data length %d", p_buf->len);
  tPORT* p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  if (p_port == nullptr) {
    GKI_freebuf(p_buf);
    return;
  }
  if (p_buf->len > p_port->mtu) {
    // The peer broke the negotiated frame size.
    RFCOMM_PEER_WARNING("PORT_DataInd: frame of %d bytes above MTU %d dropped", p_buf->len, p_port->mtu);
    GKI_freebuf(p_buf);
    return;
  }

  tPORT_DATA_CBACK* p_data_cb;
  {
    PortLock lock;
    p_data_cb = p_port->p_data_callback;
  }
  if (p_data_cb != nullptr) {
    port_flow_control_peer(p_port, TRUE, 1);
    p_data_cb(p_port->inx, bt_hdr_data(p_buf), p_buf->len);
    GKI_freebuf(p_buf);
    return;
  }

  bool overrun;
  bool rx_char = false;
  bool user_off;
  {
    PortLock lock;
    overrun = p_port->rx.queue_size + p_buf->len > PORT_RX_CRITICAL_WM ||
              p_port->rx.queue.count >= p_port->rx_buf_critical;
    if (!overrun) {
      const uint8_t ev_char = p_port->user_port_pars.rx_char1;
      if (ev_char != 0 && (p_port->ev_mask & PORT_EVT_RX_EVENT_CHAR))
        rx_char = std::memchr(bt_hdr_data(p_buf), ev_char, p_buf->len) != nullptr;
      GKI_enqueue(&p_port->rx.queue, p_buf);
      p_port->rx.queue_size += p_buf->len;
    }
  }
  if (overrun) {
    RFCOMM_TRACE_EVENT("PORT_DataInd. Buffer over run. Dropping the buffer");
    GKI_freebuf(p_buf);
    RFCOMM_LineStatusReq(p_mcb, dlci, PORT_ERR_OVERRUN);
    return;
  }
  port_flow_control_peer(p_port, FALSE, 0);
  {
    PortLock lock;
    user_off = p_port->rx.user_fc != 0;
    if (user_off && rx_char) p_port->rx_flag_ev_pending = TRUE;
  }
  if (user_off) return;
  port_report_events(p_port, PORT_EVT_RX_DATA | (rx_char ? PORT_EVT_RX_EVENT_CHAR : 0u));
}

void PORT_FlowInd(tRFC_MCB* p_mcb, uint8_t dlci, BOOLEAN enable_data) {
  RFCOMM_TRACE_EVENT("PORT_FlowInd fc:%d", enable_data);
  if (dlci == 0) {
    {
      PortLock lock;
      p_mcb->peer_ready = enable_data;
    }
    std::array<tPORT*, MAX_RFC_PORTS> ports{};
    const int n = ports_of_mcb(p_mcb, ports);
    for (int i = 0; i < n; i++) {
      tPORT* p_port = ports[i];
      if (!p_port->in_use || p_port->rfc.p_mcb != p_mcb || p_port->rfc.state != RFC_DLC_STATE_OPENED) continue;
      // Drained first: the flow state reported is the one the drain left.
      uint32_t events = port_rfc_send_tx_data(p_port);
      events |= port_flow_control_user(p_port);
      port_report_events(p_port, events);
    }
    return;
  }
  tPORT* p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  if (p_port == nullptr) return;
  {
    PortLock lock;
    p_port->tx.peer_fc = !enable_data;
  }
  uint32_t events = port_rfc_send_tx_data(p_port);
  {
    PortLock lock;
    events |= port_flow_control_user(p_port);
  }
  port_report_events(p_port, events);
}

uint32_t port_rfc_send_tx_data(tPORT* p_port) {
  uint32_t events = 0;
  {
    PortLock lock;
    if (p_port->tx.queue.count == 0 || p_port->tx_sending) return 0;
    p_port->tx_sending = 1;
  }
  // One sender at a time keeps the order; the kernel lock is taken per
  // buffer and never held across RFCOMM, whose congestion report can come
  // back up through the user's callbacks within the call.
  for (;;) {
    BT_HDR* p_buf = nullptr;
    tRFC_MCB* p_mcb = nullptr;
    uint8_t dlci = 0;
    {
      PortLock lock;
      p_mcb = p_port->rfc.p_mcb;
      if (p_port->in_use && !p_port->tx.peer_fc && p_mcb != nullptr && p_mcb->peer_ready)
        p_buf = static_cast<BT_HDR*>(GKI_dequeue(&p_port->tx.queue));
      if (p_buf == nullptr) {
        if (p_port->tx.queue.count == 0) events |= PORT_EVT_TX_EMPTY;
        p_port->tx_sending = 0;
        events |= port_flow_control_user(p_port);
        break;
      }
      p_port->tx.queue_size -= std::min<uint32_t>(p_port->tx.queue_size, p_buf->len);
      dlci = p_port->dlci;
      RFCOMM_TRACE_DEBUG("Sending RFCOMM_DataReq tx.queue_size=%u", p_port->tx.queue_size);
    }
    RFCOMM_DataReq(p_mcb, dlci, p_buf);
    events |= PORT_EVT_TX_DONE;
  }
  port_close_if_drained(p_port);
  PortLock lock;
  return events & p_port->ev_mask;
}

void port_close_if_drained(tPORT* p_port) {
  tRFC_MCB* p_mcb = nullptr;
  {
    PortLock lock;
    if (!p_port->close_after_tx || p_port->tx.queue.count != 0 || p_port->tx_sending) return;
    p_port->close_after_tx = FALSE;
    p_mcb = p_port->rfc.p_mcb;
  }
  rfc_port_timer_stop(p_port);
  if (p_mcb != nullptr && p_port->rfc.state == RFC_DLC_STATE_OPENED) RFCOMM_DlcReleaseReq(p_mcb, p_port->dlci);
}

void PORT_DlcReleaseInd(tRFC_MCB* p_mcb, uint8_t dlci) {
  RFCOMM_TRACE_EVENT("PORT_DlcReleaseInd");
  tPORT* p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  if (p_port == nullptr) return;
  port_rfc_closed(p_port, PORT_MGMT_CLOSED);
}

void PORT_CloseInd(tRFC_MCB* p_mcb) {
  RFCOMM_TRACE_EVENT("PORT_CloseInd");
  std::array<tPORT*, MAX_RFC_PORTS> ports{};
  const int n = ports_of_mcb(p_mcb, ports);
  for (int i = 0; i < n; i++) {
    if (ports[i]->in_use && ports[i]->rfc.p_mcb == p_mcb) port_rfc_closed(ports[i], PORT_MGMT_MUX_LOST);
  }
  rfc_release_multiplexer_channel(p_mcb);
  port_open_waiting();
}

void port_open_waiting() {
  for (tPORT& port : rfc_cb.port) {
    if (!port.in_use || !port.wait_old_dlc) continue;
    bool blocked = false;
    for (const tPORT& old : rfc_cb.port) {
      // A port let go by its user whose DLC has closed no longer holds the DLCI.
      if (&old == &port || !old.in_use || old.is_server || old.wait_old_dlc || old.dlci != port.dlci ||
          bdcmp(old.bd_addr, port.bd_addr) != 0 ||
          ((old.state == PORT_STATE_CLOSING || old.state == PORT_STATE_CLOSED) &&
           old.rfc.state == RFC_DLC_STATE_CLOSED))
        continue;
      blocked = true;
    }
    if (blocked) continue;
    {
      PortLock lock;
      port.wait_old_dlc = FALSE;
    }
    tPORT_MGMT_CBACK* const p_mgmt = port.p_mgmt_callback;
    const uint16_t handle = port.inx;
    // A failed open frees the port; its user hears of it as of a failed start.
    if (port_open_continue(&port) != PORT_SUCCESS && p_mgmt != nullptr) p_mgmt(PORT_MGMT_START_FAILED, handle);
  }
}

void Port_TimeOutCloseMux(tRFC_MCB* p_mcb) {
  RFCOMM_TRACE_EVENT("Port_TimeOutCloseMux");
  std::array<tPORT*, MAX_RFC_PORTS> ports{};
  const int n = ports_of_mcb(p_mcb, ports);
  for (int i = 0; i < n; i++) {
    if (ports[i]->in_use && ports[i]->rfc.p_mcb == p_mcb) port_rfc_closed(ports[i], PORT_MGMT_MUX_TIMEOUT);
  }
}

void port_rfc_closed(tPORT* p_port, uint8_t res) {
  if (p_port->state == PORT_STATE_OPENING && p_port->is_server) {
    // A listening server's incoming attempt failed: it keeps listening, untold.
    RFCOMM_TRACE_EVENT("port_rfc_closed in OPENING state ignored");
    rfc_port_timer_stop(p_port);
    p_port->rfc.state = RFC_DLC_STATE_CLOSED;
    tRFC_MCB* p_mcb = p_port->rfc.p_mcb;
    {
      PortLock lock;
      if (p_mcb != nullptr && p_port->dlci < RFCOMM_DLCI_TABLE_SIZE) p_mcb->port_inx[p_port->dlci] = 0;
      p_port->rfc.p_mcb = nullptr;
      p_port->dlci &= 0xFE;
      // What the failed peer negotiated does not carry over to the next one.
      if (p_port->keep_port_handle) p_port->mtu = p_port->keep_mtu;
      p_port->peer_mtu = PORT_PEER_MTU_DEFAULT;
      bdcpy(p_port->bd_addr, bd_addr_any);
    }
    if (p_mcb != nullptr) rfc_check_mcb_active(p_mcb);
    return;
  }

  // What the peer sent and the user has not read is offered once more, while
  // it can still be read, even to a user that holds its flow off: the queue
  // goes with the port (a peer's multiplexer may end right after its DISC).
  bool unread;
  {
    PortLock lock;
    unread = p_port->rx.queue.count != 0 && p_port->state == PORT_STATE_OPENED;
  }
  if (unread) {
    port_report_events(p_port, PORT_EVT_RX_DATA);
    if (!p_port->in_use || p_port->state == PORT_STATE_CLOSED) return;  // ended by its callback
  }

  const uint8_t state_before = p_port->state;
  uint32_t events = 0;
  if (state_before == PORT_STATE_OPENING || state_before == PORT_STATE_OPENED) {
    PortLock lock;
    p_port->line_status |= LINE_STATUS_FAILED;
    const uint8_t old_signals = p_port->peer_ctrl.modem_signal;
    p_port->peer_ctrl.modem_signal &= kPeerSignalsKeptOnClose;
    events = port_get_signal_changes(p_port, old_signals, p_port->peer_ctrl.modem_signal);
    events |= PORT_EVT_CLOSED & p_port->ev_mask;
  }
  RFCOMM_TRACE_EVENT("port_rfc_closed state:%d sending events:%x", state_before, events);
  if (events != 0) {
    port_report_events(p_port, events);
    // Its user may have removed it from the callback; CLOSING still finishes here.
    if (!p_port->in_use || p_port->state == PORT_STATE_CLOSED ||
        (p_port->state == PORT_STATE_OPENING && state_before != PORT_STATE_OPENING))
      return;
  }
  call_mgmt(p_port, res);
  if (!p_port->in_use || p_port->state == PORT_STATE_CLOSED ||
      (p_port->state == PORT_STATE_OPENING && state_before != PORT_STATE_OPENING))
    return;
  p_port->rfc.state = RFC_DLC_STATE_CLOSED;
  port_release_port(p_port);
}
