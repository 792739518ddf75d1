// RFCOMM's control block and the multiplexer's utilities: the channel map,
// block allocation, timers, the command queue, congestion, the idle check,
// and the DLC helpers (security answer, port close).
#include <atomic>
#include <cstring>

#include "rfcomm/port_ext.h"
#include "rfcomm/rfc_int.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/byte_io.h"
#include "runtime/gki/scrutil.h"

tRFCOMM_CB rfc_cb;

namespace {
// Kept apart from rfc_cb so that RFCOMM_Init leaves it.
std::atomic<tRFC_TRACE_GATE> g_trace_gate{nullptr};

bool is_mcb(const void* p) {
  for (const tRFC_MCB& m : rfc_cb.rfc_mcb)
    if (&m == p) return true;
  return false;
}

bool is_port(const void* p) {
  for (const tPORT& port : rfc_cb.port)
    if (&port == p) return true;
  return false;
}

void free_cmd_q(tRFC_MCB* p_mcb) {
  while (void* p = GKI_dequeue(&p_mcb->cmd_q)) GKI_freebuf(p);
}
}  // namespace

// The level is written from the trace-level table's task and read here.
uint8_t rfc_trace_level() { return std::atomic_ref<uint8_t>(rfc_cb.trace_level).load(std::memory_order_relaxed); }

uint8_t PORT_SetTraceLevel(uint8_t new_level) {
  std::atomic_ref<uint8_t> level(rfc_cb.trace_level);
  if (new_level != 0xFF) level.store(new_level, std::memory_order_relaxed);
  return level.load(std::memory_order_relaxed);
}

void RFCOMM_SetTraceGate(tRFC_TRACE_GATE p_gate) { g_trace_gate.store(p_gate, std::memory_order_relaxed); }

void rfc_trace_gate(BT_HDR* p_buf, uint8_t is_recv) {
  if (tRFC_TRACE_GATE g = g_trace_gate.load(std::memory_order_relaxed)) g(p_buf, is_recv);
}

// Stops every running timer and frees every held buffer, so that a new
// start does not leave entries of the old block in the timer list.
void rfc_release_all() {
  btu_stop_timer(&rfc_cb.credit_tle);
  for (tRFC_MCB& m : rfc_cb.rfc_mcb) {
    rfc_timer_stop(&m);
    free_cmd_q(&m);
  }
  for (tPORT& p : rfc_cb.port) {
    rfc_port_timer_stop(&p);
    while (void* b = GKI_dequeue(&p.tx.queue)) GKI_freebuf(b);
    while (void* b = GKI_dequeue(&p.rx.queue)) GKI_freebuf(b);
  }
}

void rfc_save_lcid_mcb(tRFC_MCB* p_mcb, uint16_t lcid) {
  const uint16_t i = static_cast<uint16_t>(lcid - RFCOMM_L2CAP_BASE_CID);
  if (i < RFC_MAX_L2CAP_CHANNELS) rfc_cb.p_rfc_lcid_mcb[i] = p_mcb;
}

tRFC_MCB* rfc_find_lcid_mcb(uint16_t lcid) {
  const uint16_t i = static_cast<uint16_t>(lcid - RFCOMM_L2CAP_BASE_CID);
  if (i >= RFC_MAX_L2CAP_CHANNELS) {
    if (lcid > RFCOMM_L2CAP_BASE_CID + RFC_MAX_L2CAP_CHANNELS - 1) RFCOMM_PEER_ERROR("rfc_find_lcid_mcb LCID:0x%x", lcid);
    return nullptr;
  }
  tRFC_MCB* p_mcb = rfc_cb.p_rfc_lcid_mcb[i];
  if (p_mcb == nullptr) return nullptr;
  if (p_mcb->lcid != lcid) {
    RFCOMM_PEER_WARNING("rfc_find_lcid_mcb LCID reused LCID:0x%x current:0x%x", lcid, p_mcb->lcid);
    return nullptr;
  }
  return p_mcb;
}

tRFC_MCB* rfc_alloc_multiplexer_channel(const BD_ADDR bd_addr, BOOLEAN is_initiator) {
  for (tRFC_MCB& m : rfc_cb.rfc_mcb) {
    if (m.state != RFC_MX_STATE_IDLE && bdcmp(m.bd_addr, bd_addr) == 0) {
      if (m.state == RFC_MX_STATE_CONNECTED) rfc_timer_stop(&m);
      return &m;
    }
  }
  int start = rfc_cb.last_mux + 1;
  if (start >= MAX_BD_CONNECTIONS) start = 0;
  for (int k = 0; k < MAX_BD_CONNECTIONS; ++k) {
    const int j = (start + k) % MAX_BD_CONNECTIONS;
    tRFC_MCB* p = &rfc_cb.rfc_mcb[j];
    if (p->state != RFC_MX_STATE_IDLE) continue;
    rfc_release_multiplexer_channel(p);
    bdcpy(p->bd_addr, bd_addr);
    GKI_init_q(&p->cmd_q);
    p->is_initiator = is_initiator ? 1 : 0;
    rfc_timer_start(p, RFC_MCB_INIT_INACT_TIMER);
    rfc_cb.last_mux = static_cast<uint8_t>(j);
    return p;
  }
  return nullptr;
}

void rfc_release_multiplexer_channel(tRFC_MCB* p_mcb) {
  if (p_mcb == nullptr) return;
  rfc_timer_stop(p_mcb);
  free_cmd_q(p_mcb);
  std::memset(p_mcb, 0, sizeof(*p_mcb));
}

void rfc_timer_start(tRFC_MCB* p_mcb, uint16_t timeout) {
  p_mcb->tle.param = reinterpret_cast<uintptr_t>(p_mcb);
  btu_start_timer(&p_mcb->tle, BTU_TTYPE_RFCOMM_MFC, timeout);
}

void rfc_timer_stop(tRFC_MCB* p_mcb) { btu_stop_timer(&p_mcb->tle); }

void rfc_port_timer_start(tPORT* p_port, uint16_t timeout) {
  p_port->rfc.tle.param = reinterpret_cast<uintptr_t>(p_port);
  btu_start_timer(&p_port->rfc.tle, BTU_TTYPE_RFCOMM_PORT, timeout);
}

void rfc_port_timer_stop(tPORT* p_port) { btu_stop_timer(&p_port->rfc.tle); }

void rfcomm_process_timeout(tGKI_TIMER_LIST_ENTRY* p_tle) {
  if (p_tle == nullptr) return;
  void* p = reinterpret_cast<void*>(p_tle->param);
  if (p_tle->event == BTU_TTYPE_RFCOMM_MFC && is_mcb(p) && &static_cast<tRFC_MCB*>(p)->tle == p_tle) {
    rfc_mx_sm_execute(static_cast<tRFC_MCB*>(p), RFC_MX_EVT_TIMEOUT, nullptr);
  } else if (p_tle->event == BTU_TTYPE_RFCOMM_PORT && is_port(p) && &static_cast<tPORT*>(p)->rfc.tle == p_tle) {
    rfc_port_sm_execute(static_cast<tPORT*>(p), RFC_DLC_EVT_TIMEOUT, nullptr);
  }
}

namespace {

enum class tCMD_KIND { kCommand, kAnswer, kCredit };

// What a framed frame is, read from its own bytes: a credit-only UIH on a
// data DLC, an answer (UA, DM, a multiplexer response) or one of our commands.
tCMD_KIND cmd_kind(const BT_HDR* p, uint8_t* p_dlci) {
  hvp::ByteReader r(bt_hdr_data(p), p->len);
  const uint8_t addr = r.u8();
  const uint8_t ctrl = static_cast<uint8_t>(r.u8() & ~RFCOMM_PF);
  const uint8_t len = r.u8();
  *p_dlci = static_cast<uint8_t>(addr >> RFCOMM_SHIFT_DLCI);
  if (ctrl == RFCOMM_UA || ctrl == RFCOMM_DM) return tCMD_KIND::kAnswer;
  if (ctrl != RFCOMM_UIH || !r.ok()) return tCMD_KIND::kCommand;
  if (*p_dlci != RFCOMM_MX_DLCI) return tCMD_KIND::kCredit;
  if (len == RFCOMM_EA) return tCMD_KIND::kCommand;
  const uint8_t type = r.u8();
  return r.ok() && (type & RFCOMM_CR_MASK) == 0 ? tCMD_KIND::kAnswer : tCMD_KIND::kCommand;
}

// Credits for a DLC already waiting in the queue take the new ones: the
// credit byte lies outside the FCS, which covers address and control only.
bool merge_credit(tRFC_MCB* p_mcb, const BT_HDR* p_new, uint8_t dlci) {
  constexpr uint16_t kCreditAt = 3;
  if (p_new->len <= kCreditAt) return false;
  const uint8_t add = bt_hdr_data(const_cast<BT_HDR*>(p_new))[kCreditAt];
  for (auto* p = static_cast<BT_HDR*>(GKI_getfirst(&p_mcb->cmd_q)); p != nullptr;
       p = static_cast<BT_HDR*>(GKI_getnext(p))) {
    uint8_t d;
    if (p->len <= kCreditAt || cmd_kind(p, &d) != tCMD_KIND::kCredit || d != dlci) continue;
    uint8_t* c = bt_hdr_data(p) + kCreditAt;
    if (*c > 0xFF - add) continue;
    *c = static_cast<uint8_t>(*c + add);
    return true;
  }
  return false;
}

// Makes room for an answer or a credit in a full queue: one of our own
// commands goes (the oldest), which our timers recover.
bool drop_own_command(tRFC_MCB* p_mcb) {
  for (auto* p = static_cast<BT_HDR*>(GKI_getfirst(&p_mcb->cmd_q)); p != nullptr;
       p = static_cast<BT_HDR*>(GKI_getnext(p))) {
    uint8_t d;
    if (cmd_kind(p, &d) != tCMD_KIND::kCommand) continue;
    GKI_freebuf(GKI_remove_from_queue(&p_mcb->cmd_q, p));
    return true;
  }
  return false;
}

}  // namespace

BOOLEAN rfc_check_send_cmd(tRFC_MCB* p_mcb, BT_HDR* p_buf) {
  BOOLEAN kept = TRUE;
  if (p_buf != nullptr) {
    uint8_t dlci = 0;
    const tCMD_KIND kind = cmd_kind(p_buf, &dlci);
    if (kind == tCMD_KIND::kCredit && p_mcb->cmd_q.count != 0 && merge_credit(p_mcb, p_buf, dlci)) {
      GKI_freebuf(p_buf);
    } else if (p_mcb->cmd_q.count >= RFC_MAX_CMD_Q &&
               (kind == tCMD_KIND::kCommand || !drop_own_command(p_mcb))) {
      // A peer that keeps the channel congested must not take every buffer.
      // What the peer waits for (answers, credits) is kept over our own
      // commands; only a queue full of answers drops one, which takes a peer
      // sending far more commands than its DLCs can have outstanding.
      RFCOMM_PEER_WARNING("RFCOMM command queue full, frame dropped");
      GKI_freebuf(p_buf);
      kept = FALSE;
    } else {
      GKI_enqueue(&p_mcb->cmd_q, p_buf);
    }
  }
  while (!p_mcb->l2cap_congested) {
    auto* p = static_cast<BT_HDR*>(GKI_dequeue(&p_mcb->cmd_q));
    if (p == nullptr) break;
    rfc_trace_gate(p, 0);
    AMP_DataWrite(p_mcb->lcid, p);
  }
  return kept;
}

void rfc_process_l2cap_congestion(tRFC_MCB* p_mcb, BOOLEAN is_congested) {
  p_mcb->l2cap_congested = is_congested ? 1 : 0;
  if (!is_congested) rfc_check_send_cmd(p_mcb, nullptr);
  // One peer's FCoff holds back its own multiplexer only; congestion stops
  // the data whatever the peer said, and the flow resumes when both ended.
  PORT_FlowInd(p_mcb, 0, !is_congested && !p_mcb->peer_fcoff);
}

void rfc_check_mcb_active(tRFC_MCB* p_mcb) {
  for (uint8_t inx : p_mcb->port_inx) {
    if (inx != 0) {
      p_mcb->is_disc_initiator = FALSE;
      return;
    }
  }
  if (p_mcb->is_disc_initiator) {
    p_mcb->is_disc_initiator = FALSE;
    rfc_mx_sm_execute(p_mcb, RFC_MX_EVT_CLOSE_REQ, nullptr);
    return;
  }
  rfc_timer_start(p_mcb, RFC_MCB_RELEASE_INACT_TIMER);
}

void rfc_sec_check_complete(const uint8_t*, void* p_ref_data, tBTM_STATUS res) {
  if (!is_port(p_ref_data)) return;
  auto* p_port = static_cast<tPORT*>(p_ref_data);
  if (!p_port->in_use || (p_port->rfc.state != RFC_DLC_STATE_ORIG_WAIT_SEC_CHECK &&
                          p_port->rfc.state != RFC_DLC_STATE_TERM_WAIT_SEC_CHECK))
    return;
  uint8_t result = static_cast<uint8_t>(res);
  rfc_port_sm_execute(p_port, RFC_DLC_EVT_SEC_COMPLETE, &result);
}

void rfc_port_closed(tPORT* p_port) {
  RFCOMM_TRACE_DEBUG("rfc_port_closed");
  rfc_port_timer_stop(p_port);
  p_port->rfc.state = RFC_DLC_STATE_CLOSED;
  tRFC_MCB* p_mcb = p_port->rfc.p_mcb;
  if (p_mcb != nullptr) {
    if (p_port->dlci < RFCOMM_DLCI_TABLE_SIZE) p_mcb->port_inx[p_port->dlci] = 0;
    // A client waiting for this DLCI takes it before the multiplexer is found idle.
    if (p_mcb->state != RFC_MX_STATE_IDLE) port_open_waiting();
    rfc_check_mcb_active(p_mcb);
  }
  port_rfc_closed(p_port, PORT_MGMT_CLOSED);
}
