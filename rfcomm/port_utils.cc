// Port control blocks: allocation, defaults, release, lookups, the MTU and
// credit limits, credit accounting and the flow decisions toward the user
// and toward the peer.
#include <algorithm>
#include <cstring>

#include "devmgr/btm_int.h"
#include "rfcomm/port_ext.h"
#include "rfcomm/port_int.h"
#include "rfcomm/rfc_int.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/gki.h"
#include "runtime/gki/scrutil.h"

const tPORT_STATE default_port_pars = {PORT_BAUD_RATE_9600, PORT_8_BITS, PORT_ONESTOPBIT, PORT_PARITY_NO,
                                       PORT_ODD_PARITY,     PORT_FC_OFF, 0,               PORT_XON_DC1,
                                       PORT_XOFF_DC3};

namespace {

// The L2CAP PDU that carries RFCOMM's largest frame: its 4-byte header plus
// the 1691-byte MTU RFCOMM asks for.
constexpr uint16_t kL2capPduMax = 4 + RFCOMM_L2CAP_MTU;
// RFCOMM's own framing inside that PDU is left out of the port MTU.
constexpr uint16_t kMtuFramingRoom = 10;

// How soon credits that could not be sent are offered again.
constexpr int32_t kCreditRetrySecs = 1;

// Protocol task (the retry timer): every port whose credits did not go
// offers them again; one that fails again re-arms the timer.
void port_credit_retry_timeout(tGKI_TIMER_LIST_ENTRY*) {
  for (tPORT& port : rfc_cb.port) {
    bool retry;
    {
      PortLock lock;
      retry = port.in_use && port.credit_retry;
      port.credit_retry = FALSE;
    }
    if (retry) port_flow_control_peer(&port, TRUE, 0);
  }
}

// Frees every buffer of the queue; the number freed. Caller holds the lock.
uint16_t free_queue(tGKI_QUEUE* p_q) {
  uint16_t n = 0;
  while (void* p = GKI_dequeue(p_q)) {
    GKI_freebuf(p);
    n++;
  }
  return n;
}

}  // namespace

void port_clear_block(tPORT* p_port) {
  // Only a block whose queues are empty may be cleared: linked buffers would be lost.
  std::memset(static_cast<void*>(p_port), 0, sizeof(tPORT));
  GKI_init_q(&p_port->tx.queue);
  GKI_init_q(&p_port->rx.queue);
}

tPORT* port_allocate_port(uint8_t dlci, const BD_ADDR bd_addr) {
  uint8_t yy = rfc_cb.last_port;
  for (int i = 0; i < MAX_RFC_PORTS; i++) {
    if (++yy >= MAX_RFC_PORTS) yy = 0;
    tPORT* p_port = &rfc_cb.port[yy];
    PortLock lock;
    if (p_port->in_use) continue;
    port_clear_block(p_port);
    p_port->in_use = TRUE;
    p_port->inx = static_cast<uint8_t>(yy + 1);
    p_port->dlci = dlci;
    bdcpy(p_port->bd_addr, bd_addr);
    port_set_defaults(p_port);
    rfc_cb.last_port = yy;
    RFCOMM_TRACE_DEBUG("port_allocate_port:%d", yy + 1);
    return p_port;
  }
  RFCOMM_TRACE_WARNING("port_allocate_port: no free port");
  return nullptr;
}

void port_set_defaults(tPORT* p_port) {
  PortLock lock;
  p_port->ev_mask = 0;
  p_port->p_callback = nullptr;
  p_port->port_ctrl = 0;
  p_port->line_status = 0;
  p_port->rx_flag_ev_pending = FALSE;
  p_port->peer_mtu = PORT_PEER_MTU_DEFAULT;
  p_port->user_port_pars = default_port_pars;
  p_port->peer_port_pars = default_port_pars;
  p_port->credit_tx = 0;
  p_port->credit_rx = 0;
  p_port->local_ctrl = tPORT_CTRL{};
  p_port->peer_ctrl = tPORT_CTRL{};
  free_queue(&p_port->tx.queue);
  free_queue(&p_port->rx.queue);
  p_port->tx.peer_fc = p_port->tx.user_fc = 0;
  p_port->rx.peer_fc = p_port->rx.user_fc = 0;
  p_port->tx.queue_size = p_port->rx.queue_size = 0;
}

void port_release_port(tPORT* p_port) {
  {
    PortLock lock;
    free_queue(&p_port->rx.queue);
    p_port->rx.queue_size = 0;
    free_queue(&p_port->tx.queue);
    p_port->tx.queue_size = 0;
    p_port->close_after_tx = FALSE;
    p_port->disc_rx_wait = 0;
    p_port->state = PORT_STATE_CLOSED;
  }
  // The DLC still runs: the release completes when it closes.
  if (p_port->rfc.state != RFC_DLC_STATE_CLOSED) return;

  RFCOMM_TRACE_DEBUG("rfc_port_closed DONE");
  tRFC_MCB* const p_mcb = p_port->rfc.p_mcb;
  if (p_mcb != nullptr) {
    // The DLCI may belong to a client that waited for this port's DLC.
    if (p_port->dlci < RFCOMM_DLCI_TABLE_SIZE && p_mcb->port_inx[p_port->dlci] == p_port->inx)
      p_mcb->port_inx[p_port->dlci] = 0;
    // A client waiting for this DLCI takes it before the multiplexer is found idle.
    if (p_mcb->state != RFC_MX_STATE_IDLE) port_open_waiting();
    rfc_check_mcb_active(p_mcb);
  }
  rfc_port_timer_stop(p_port);

  if (!p_port->keep_port_handle) {
    RFCOMM_TRACE_DEBUG("port_release_port:Clean-up handle:%d", p_port->inx);
    {
      PortLock lock;
      port_clear_block(p_port);
    }
    if (p_mcb == nullptr) port_open_waiting();
    return;
  }

  RFCOMM_TRACE_DEBUG("port_release_port:Initialize handle:%d", p_port->inx);
  PortLock lock;
  const tPORT_STATE user_pars = p_port->user_port_pars;
  const uint32_t mask = p_port->ev_mask;
  tPORT_EVENT_CBACK* const p_cb = p_port->p_callback;
  port_set_defaults(p_port);
  p_port->user_port_pars = user_pars;
  p_port->ev_mask = mask;
  p_port->p_callback = p_cb;
  p_port->mtu = p_port->keep_mtu;
  p_port->rfc.p_mcb = nullptr;
  p_port->rfc.expected_rsp = 0;
  p_port->state = PORT_STATE_OPENING;
  p_port->local_ctrl.modem_signal = p_port->default_signal_state;
  if (p_port->is_server) p_port->dlci &= 0xFE;
  bdcpy(p_port->bd_addr, bd_addr_any);
}

tRFC_MCB* port_find_mcb(const BD_ADDR bd_addr) {
  for (tRFC_MCB& mcb : rfc_cb.rfc_mcb) {
    if (mcb.state != RFC_MX_STATE_IDLE && bdcmp(mcb.bd_addr, bd_addr) == 0) return &mcb;
  }
  return nullptr;
}

tPORT* port_find_mcb_dlci_port(tRFC_MCB* p_mcb, uint8_t dlci) {
  if (p_mcb == nullptr || dlci > RFCOMM_MAX_DLCI) return nullptr;
  const uint8_t inx = p_mcb->port_inx[dlci];
  if (inx == 0 || inx > MAX_RFC_PORTS) return nullptr;
  return &rfc_cb.port[inx - 1];
}

tPORT* port_find_dlci_port(uint8_t dlci) {
  for (tPORT& port : rfc_cb.port) {
    // A client waiting for an old DLC is unbound too, but listens for nobody.
    if (!port.in_use || port.rfc.p_mcb != nullptr || port.wait_old_dlc) continue;
    if (port.dlci == dlci) return &port;
    // A server port is created with the even DLCI and answers either direction.
    if ((dlci & 0x01) && port.dlci == dlci - 1) {
      port.dlci = dlci;
      return &port;
    }
  }
  return nullptr;
}

tPORT* port_find_listener(tRFC_MCB* p_mcb, uint8_t dlci) {
  if (dlci > RFCOMM_MAX_DLCI) return nullptr;
  tPORT* p_port = port_find_dlci_port(dlci);
  if (p_port != nullptr) p_mcb->port_inx[dlci] = p_port->inx;
  return p_port;
}

tPORT* port_find_port(uint8_t dlci, const BD_ADDR bd_addr) {
  for (tPORT& port : rfc_cb.port) {
    if (port.in_use && port.dlci == dlci && bdcmp(port.bd_addr, bd_addr) == 0) return &port;
  }
  return nullptr;
}

void port_select_mtu(tPORT* p_port) {
  if (p_port->mtu != 0) {
    RFCOMM_TRACE_DEBUG("port_select_mtu application selected %d", p_port->mtu);
  } else {
    const uint16_t packet_size = btm_get_max_packet_size(p_port->bd_addr);
    if (packet_size == 0) {
      RFCOMM_TRACE_WARNING("port_select_mtu bad packet size");
      p_port->mtu = PORT_PEER_MTU_DEFAULT;
    } else if (packet_size > kL2capPduMax) {
      p_port->mtu = RFCOMM_DEFAULT_MTU;
      RFCOMM_TRACE_DEBUG("port_select_mtu selected %d based on l2cap PDU size", p_port->mtu);
    } else {
      // The most whole ACL packets that carry one L2CAP PDU, less the framing.
      p_port->mtu = static_cast<uint16_t>((kL2capPduMax / packet_size) * packet_size - kMtuFramingRoom);
      RFCOMM_TRACE_DEBUG("port_select_mtu selected %d based on connection speed", p_port->mtu);
    }
  }
  const uint16_t mtu = std::max<uint16_t>(p_port->mtu, 1);
  p_port->credit_rx_max = static_cast<uint16_t>(std::min<uint32_t>(PORT_RX_HIGH_WM / mtu, PORT_RX_BUF_HIGH_WM));
  p_port->credit_rx_low = static_cast<uint16_t>(std::min<uint32_t>(PORT_RX_LOW_WM / mtu, PORT_RX_BUF_LOW_WM));
  p_port->rx_buf_critical =
      static_cast<uint16_t>(std::min<uint32_t>(PORT_RX_CRITICAL_WM / mtu, PORT_RX_BUF_CRITICAL_WM));
  RFCOMM_TRACE_DEBUG("port_select_mtu credit_rx_max %d, credit_rx_low %d, rx_buf_critical %d", p_port->credit_rx_max,
                     p_port->credit_rx_low, p_port->rx_buf_critical);
}

void port_get_credits(tPORT* p_port, uint8_t k) {
  PortLock lock;
  p_port->credit_tx = k;
  if (p_port->credit_tx == 0) p_port->tx.peer_fc = TRUE;
}

void rfc_inc_credit(tPORT* p_port, uint8_t credit) {
  tRFC_MCB* p_mcb = p_port->rfc.p_mcb;
  if (p_mcb == nullptr || p_mcb->flow != PORT_FC_CREDIT) return;
  bool blocked;
  {
    PortLock lock;  // writers in other tasks read the credits and the flow flag
    // The peer's credit bytes are outside input: the count saturates instead of wrapping.
    const uint32_t sum = static_cast<uint32_t>(p_port->credit_tx) + credit;
    p_port->credit_tx = static_cast<uint16_t>(std::min<uint32_t>(sum, 0xFFFF));
    blocked = p_port->tx.peer_fc != 0;
    RFCOMM_TRACE_EVENT("rfc_inc_credit:%d", p_port->credit_tx);
  }
  if (blocked) PORT_FlowInd(p_mcb, p_port->dlci, TRUE);
}

void rfc_dec_credit(tPORT* p_port) {
  tRFC_MCB* p_mcb = p_port->rfc.p_mcb;
  if (p_mcb == nullptr || p_mcb->flow != PORT_FC_CREDIT) return;
  PortLock lock;
  if (p_port->credit_tx > 0) p_port->credit_tx--;
  if (p_port->credit_tx == 0) p_port->tx.peer_fc = TRUE;
}

void port_credits_not_sent(tPORT* p_port, uint16_t credits) {
  {
    PortLock lock;
    // Only what this frame held: reads meanwhile have lowered the count already.
    p_port->credit_rx = credits > p_port->credit_rx ? 0 : static_cast<uint16_t>(p_port->credit_rx - credits);
    p_port->credit_retry = TRUE;
  }
  RFCOMM_PEER_WARNING("port %d: %d credits not sent, offered again", p_port->inx, credits);
  // A peer without credits sends nothing that could bring a read: the timer
  // offers them again however quiet the port is.
  rfc_cb.credit_tle.param = reinterpret_cast<uintptr_t>(&port_credit_retry_timeout);
  btu_start_timer(&rfc_cb.credit_tle, BTU_TTYPE_USER_FUNC, kCreditRetrySecs);
}

uint16_t port_credit_rx_limit(const tPORT* p_port) {
  uint16_t ports = 0;
  for (const tPORT& p : rfc_cb.port)
    if (p.in_use && p.rfc.p_mcb != nullptr && p.rfc.p_mcb->flow == PORT_FC_CREDIT) ports++;
  if (p_port->rfc.p_mcb == nullptr || p_port->rfc.p_mcb->flow != PORT_FC_CREDIT) ports++;  // not counted yet
  const uint16_t fair = static_cast<uint16_t>(PORT_RX_SHARE / std::max<uint16_t>(ports, 1));
  return std::min<uint16_t>(p_port->credit_rx_max, std::max<uint16_t>(fair, PORT_CREDIT_RX_MIN));
}

uint16_t port_tx_buf_limit() {
  uint16_t ports = 0;
  for (const tPORT& p : rfc_cb.port)
    if (p.in_use && p.state == PORT_STATE_OPENED) ports++;
  const uint16_t fair = static_cast<uint16_t>(PORT_TX_SHARE / std::max<uint16_t>(ports, 1));
  return std::min<uint16_t>(PORT_TX_BUF_HIGH_WM, std::max<uint16_t>(fair, PORT_TX_BUF_MIN));
}

uint32_t port_flow_control_user(tPORT* p_port) {
  PortLock lock;
  const BOOLEAN fc = p_port->tx.peer_fc || p_port->rfc.p_mcb == nullptr || !p_port->rfc.p_mcb->peer_ready ||
                     p_port->tx.queue_size > PORT_TX_HIGH_WM || p_port->tx.queue.count > port_tx_buf_limit();
  if (p_port->tx.user_fc == fc) return 0;
  p_port->tx.user_fc = fc;
  return fc ? PORT_EVT_FLOW_CHANGE : (PORT_EVT_FLOW_CHANGE | PORT_EVT_FLOW_ON);
}

uint32_t port_get_signal_changes(tPORT* p_port, uint8_t old_signals, uint8_t signal) {
  const uint8_t changed = old_signals ^ signal;
  uint32_t events = 0;
  if (changed & PORT_DTRDSR_ON) {
    events |= PORT_EVT_DSR_CHANGE;
    if (signal & PORT_DTRDSR_ON) events |= PORT_EVT_DSR_ON;
  }
  if (changed & PORT_CTSRTS_ON) {
    events |= PORT_EVT_CTS_CHANGE;
    if (signal & PORT_CTSRTS_ON) events |= PORT_EVT_CTS_ON;
  }
  if (changed & PORT_RING_ON) events |= PORT_EVT_RI_CHANGE;
  if (changed & PORT_DCD_ON) {
    events |= PORT_EVT_DCD_CHANGE;
    if (signal & PORT_DCD_ON) events |= PORT_EVT_DCD_ON;
  }
  return events & p_port->ev_mask;
}

void port_flow_control_peer(tPORT* p_port, BOOLEAN enable, uint16_t count) {
  tRFC_MCB* p_mcb = p_port->rfc.p_mcb;
  if (p_mcb == nullptr) return;

  if (p_mcb->flow == PORT_FC_CREDIT) {
    if (!enable) {
      // Credits are simply not returned while the queue is full.
      PortLock lock;
      if (p_port->rx.queue.count >= p_port->credit_rx_max) p_port->rx.peer_fc = TRUE;
      return;
    }
    uint8_t give = 0;
    {
      PortLock lock;
      p_port->credit_rx = count > p_port->credit_rx ? 0 : static_cast<uint16_t>(p_port->credit_rx - count);
      // Many busy ports share the receive bound: each gets fewer credits.
      const uint16_t limit = port_credit_rx_limit(p_port);
      if (p_port->credit_rx > std::min<uint16_t>(p_port->credit_rx_low, limit / 2)) return;
      if (p_port->rx.user_fc || p_port->credit_rx >= limit) return;
      give = static_cast<uint8_t>(limit - p_port->credit_rx);
      // Held for the frame, so that no other top-up counts them again; the
      // frame not taken gives them back.
      p_port->credit_rx = limit;
    }
    if (!rfc_send_credit(p_mcb, p_port->dlci, give)) {
      port_credits_not_sent(p_port, give);
      return;
    }
    PortLock lock;
    p_port->rx.peer_fc = FALSE;
    return;
  }

  if (!enable) {
    {
      PortLock lock;
      if (p_port->rx.peer_fc ||
          (p_port->rx.queue_size <= PORT_RX_HIGH_WM && p_port->rx.queue.count <= PORT_RX_BUF_HIGH_WM))
        return;
      p_port->rx.peer_fc = TRUE;
    }
    RFCOMM_TRACE_EVENT("PORT_DataInd Data reached HW. Sending FC set.");
    RFCOMM_FlowReq(p_mcb, p_port->dlci, FALSE);
    return;
  }
  bool resume;
  {
    PortLock lock;
    if (!p_port->rx.peer_fc || p_port->rx.queue_size >= PORT_RX_LOW_WM || p_port->rx.queue.count > PORT_RX_BUF_LOW_WM - 1)
      return;
    p_port->rx.peer_fc = FALSE;
    resume = !p_port->rx.user_fc;
  }
  if (resume) RFCOMM_FlowReq(p_mcb, p_port->dlci, TRUE);
}
