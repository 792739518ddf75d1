// RFCOMM's start and its side of the AMP channel API: the callbacks of PSM 3
// and the receive path from a channel to the multiplexer, a DLC or the
// control-message parser.
#include <cstring>

#include "rfcomm/port_ext.h"
#include "rfcomm/rfc_int.h"
#include "runtime/gki/bt_trace_level.h"
#include "runtime/gki/scrutil.h"

namespace {
constexpr tAMP_CONN_CRITERIA RFCOMM_CONN_CRITERIA = 1;

// The C/R bit of a command depends on which side opened the multiplexer. When the local side is
// the initiator, a peer frame with cr 0 is a command and one with cr 1 a response; when the peer
// is the initiator it is the reverse.
bool is_peer_command(const tRFC_MCB* p_mcb, uint8_t cr) { return cr == (p_mcb->is_initiator ? 0 : 1); }
}  // namespace

uint16_t RFCOMM_Init() {
  // Must come before the memset, which wipes the multiplexer and port records a release has to
  // work from.
  rfc_release_all();
  std::memset(&rfc_cb, 0, sizeof(rfc_cb));
  rfc_cb.trace_level = BT_TRACE_LEVEL_WARNING;
  rfc_cb.last_mux = MAX_BD_CONNECTIONS;
  return rfcomm_l2cap_if_init();
}

uint16_t rfcomm_l2cap_if_init() {
  // The callback table lives in rfc_cb, so it outlasts this call, but zeroing rfc_cb afterwards
  // would wipe it; RFCOMM_Init therefore clears first and registers last.
  tAMP_APPL_INFO& r = rfc_cb.reg_info;
  r = {};
  r.pAMP_ConnectInd_Cb = RFCOMM_ConnectInd;
  r.pAMP_ConnectCfm_Cb = RFCOMM_ConnectCnf;
  r.pAMP_ConfigInd_Cb = RFCOMM_ConfigInd;
  r.pAMP_ConfigCfm_Cb = RFCOMM_ConfigCnf;
  r.pAMP_DisconnectInd_Cb = RFCOMM_DisconnectInd;
  r.pAMP_QoSViolationInd_Cb = RFCOMM_QoSViolationInd;
  r.pAMP_DataInd_Cb = RFCOMM_BufDataInd;
  r.pAMP_CongestionStatus_Cb = RFCOMM_CongestionStatusInd;
  return AMP_Register(BT_PSM_RFCOMM, &r, RFCOMM_CONN_CRITERIA);
}

void RFCOMM_ConnectInd(const BD_ADDR bd_addr, uint16_t lcid, uint16_t, uint8_t id) {
  tRFC_MCB* p_mcb = rfc_alloc_multiplexer_channel(bd_addr, FALSE);
  if (p_mcb != nullptr && p_mcb->state == RFC_MX_STATE_IDLE) {
    // The channel is bound before the event runs, because sm_idle answers and configures through
    // p_mcb->lcid and later callbacks find the multiplexer by this lcid.
    rfc_save_lcid_mcb(p_mcb, lcid);
    p_mcb->lcid = lcid;
    rfc_mx_sm_execute(p_mcb, RFC_MX_EVT_CONN_IND, &id);
    return;
  }
  // Both sides opened at once: hold the peer's channel until ours resolves.
  // Only one is held; a further request is refused.
  if (p_mcb != nullptr && p_mcb->is_initiator && p_mcb->state == RFC_MX_STATE_WAIT_CONN_CNF &&
      p_mcb->pending_lcid == 0) {
    p_mcb->pending_lcid = lcid;
    p_mcb->pending_id = id;
    RFCOMM_TRACE_DEBUG("RFCOMM_ConnectInd start timer for collision, initiator's LCID(0x%x), acceptor's LCID(0x%x)",
                       p_mcb->lcid, lcid);
    // The spread keeps two colliding sides from giving up in step: the remainder plus 2 gives 2 to
    // 11, so a tick count of 57 waits 9. On expiry sm_wait_conn_cnf drops the local channel and
    // takes the held one.
    rfc_timer_start(p_mcb, static_cast<uint16_t>(GKI_get_tick_count() % 10 + 2));
    return;
  }
  rfc_save_lcid_mcb(nullptr, lcid);
  AMP_ConnectRsp(bd_addr, id, lcid, L2CAP_CONN_NO_RESOURCES, 0, nullptr, nullptr);
}

// Turns a colliding initiator into the responder on the held channel, while the ports already
// bound to the multiplexer stay bound.
void rfc_mx_retry_as_acceptor(tRFC_MCB* p_mcb) {
  rfc_save_lcid_mcb(nullptr, p_mcb->lcid);
  p_mcb->is_initiator = FALSE;
  // pending_lcid keeps its value on purpose: sm_wait_sabme reads it to tell a retry from an
  // ordinary incoming start, and clears it there.
  p_mcb->lcid = p_mcb->pending_lcid;
  // Only sm_idle accepts the CONN_IND event sent below.
  p_mcb->state = RFC_MX_STATE_IDLE;
  rfc_save_lcid_mcb(p_mcb, p_mcb->lcid);
  // As responder the local side's DLCIs take the direction bit.
  for (uint8_t n = 0; n <= RFCOMM_MAX_SCN; ++n) {
    const uint8_t even = static_cast<uint8_t>(2 * n);
    // Entries are port numbers counted from 1, so 0 means no port on this DLCI. For n = 3 a port
    // on DLCI 6 moves to DLCI 7, both in the table and in the port itself.
    if (p_mcb->port_inx[even] == 0) continue;
    const uint8_t inx = p_mcb->port_inx[even];
    p_mcb->port_inx[even + 1] = inx;
    p_mcb->port_inx[even] = 0;
    if (inx >= 1 && inx <= MAX_RFC_PORTS) rfc_cb.port[inx - 1].dlci = static_cast<uint8_t>(even + 1);
    RFCOMM_TRACE_DEBUG("RFCOMM MX - DLCI:%d -> %d", even, even + 1);
  }
  uint8_t id = p_mcb->pending_id;
  rfc_mx_sm_execute(p_mcb, RFC_MX_EVT_CONN_IND, &id);
}

void RFCOMM_ConnectCnf(uint16_t lcid, uint16_t result) {
  tRFC_MCB* p_mcb = rfc_find_lcid_mcb(lcid);
  if (p_mcb == nullptr) {
    RFCOMM_PEER_ERROR("RFCOMM_ConnectCnf LCID:0x%x", lcid);
    return;
  }
  // A held peer channel means a collision: if our request failed, the peer's channel is used
  // instead, and if it succeeded, the peer's is refused.
  if (p_mcb->pending_lcid != 0) {
    if (result != L2CAP_CONN_OK) {
      RFCOMM_TRACE_DEBUG("RFCOMM_ConnectCnf retry as acceptor on pending LCID(0x%x)", p_mcb->pending_lcid);
      rfc_mx_retry_as_acceptor(p_mcb);
      return;
    }
    RFCOMM_TRACE_DEBUG("RFCOMM_ConnectCnf peer gave up pending LCID(0x%x)", p_mcb->pending_lcid);
    // Through the channel API, which then forgets the channel's owner.
    AMP_ConnectRsp(p_mcb->bd_addr, p_mcb->pending_id, p_mcb->pending_lcid, L2CAP_CONN_NO_RESOURCES, 0, nullptr, nullptr);
    // Left set, it would make a later timeout or SABM look like part of this collision.
    p_mcb->pending_lcid = 0;
  }
  p_mcb->lcid = lcid;
  rfc_mx_sm_execute(p_mcb, RFC_MX_EVT_CONN_CNF, &result);
}

void RFCOMM_ConfigInd(uint16_t lcid, tL2CAP_CFG_INFO* p_cfg) {
  tRFC_MCB* p_mcb = rfc_find_lcid_mcb(lcid);
  if (p_mcb == nullptr) {
    RFCOMM_PEER_ERROR("RFCOMM_ConfigInd LCID:0x%x", lcid);
    return;
  }
  rfc_mx_sm_execute(p_mcb, RFC_MX_EVT_CONF_IND, p_cfg);
}

void RFCOMM_ConfigCnf(uint16_t lcid, tL2CAP_CFG_INFO* p_cfg) {
  tRFC_MCB* p_mcb = rfc_find_lcid_mcb(lcid);
  if (p_mcb == nullptr) {
    RFCOMM_PEER_ERROR("RFCOMM_ConfigCnf no MCB LCID:0x%x", lcid);
    return;
  }
  rfc_mx_sm_execute(p_mcb, RFC_MX_EVT_CONF_CNF, p_cfg);
}

void RFCOMM_DisconnectInd(uint16_t lcid, BOOLEAN is_conf_needed) {
  // Answered before the lookup, so the peer gets its response even when no multiplexer owns the
  // channel.
  if (is_conf_needed) AMP_DisconnectRsp(lcid);
  tRFC_MCB* p_mcb = rfc_find_lcid_mcb(lcid);
  if (p_mcb == nullptr) {
    RFCOMM_PEER_WARNING("RFCOMM_DisconnectInd LCID:0x%x", lcid);
    return;
  }
  rfc_mx_sm_execute(p_mcb, RFC_MX_EVT_DISC_IND, nullptr);
}

void RFCOMM_QoSViolationInd(const BD_ADDR) {}

void RFCOMM_CongestionStatusInd(uint16_t lcid, BOOLEAN is_congested) {
  tRFC_MCB* p_mcb = rfc_find_lcid_mcb(lcid);
  if (p_mcb == nullptr) {
    RFCOMM_PEER_ERROR("RFCOMM_CongestionStatusInd dropped LCID:0x%x", lcid);
    return;
  }
  rfc_process_l2cap_congestion(p_mcb, is_congested);
}

// Takes over p_buf: each path either frees it or passes it on to the handler of the message or
// data.
void RFCOMM_BufDataInd(uint16_t lcid, BT_HDR* p_buf) {
  if (p_buf == nullptr) return;
  rfc_trace_gate(p_buf, 1);
  tRFC_MCB* p_mcb = rfc_find_lcid_mcb(lcid);
  if (p_mcb == nullptr) {
    RFCOMM_PEER_WARNING("RFCOMM_BufDataInd LCID:0x%x", lcid);
    GKI_freebuf(p_buf);
    return;
  }
  // One frame record in rfc_cb serves all channels, so dlci and credit are copied out before
  // handlers run that might lead to another parse.
  tRFC_FRAME_INFO* p_frame = &rfc_cb.rfc_frame;
  const uint8_t event = rfc_parse_data(p_mcb, p_frame, p_buf);
  if (event == RFC_EVT_BAD_FRAME) {
    GKI_freebuf(p_buf);
    return;
  }
  const uint8_t dlci = p_frame->dlci;
  if (dlci == RFCOMM_MX_DLCI) {
    if (event == RFC_EVT_UIH) {
      rfc_process_mx_message(p_mcb, p_buf);
      return;
    }
    GKI_freebuf(p_buf);
    // The frame event goes in unchanged as a multiplexer event, so the RFC_EVT and RFC_MX_EVT
    // values must agree for these frames; the same holds for the DLC events below.
    rfc_mx_sm_execute(p_mcb, event, nullptr);
    return;
  }
  tPORT* p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  if (p_port == nullptr) {
    if (event == RFC_EVT_SABME) {
      p_port = port_find_listener(p_mcb, dlci);
      if (p_port == nullptr) {
        rfc_send_dm(p_mcb, dlci, TRUE);
        GKI_freebuf(p_buf);
        return;
      }
      // The listener needs its multiplexer now, since rfc_port_sm_execute drops events for an
      // unbound port.
      p_port->rfc.p_mcb = p_mcb;
    } else {
      // Only a command earns a DM; a stray response is dropped, so two sides cannot keep answering
      // each other.
      if (is_peer_command(p_mcb, p_frame->cr)) rfc_send_dm(p_mcb, dlci, p_frame->pf);
      GKI_freebuf(p_buf);
      return;
    }
  }
  if (event == RFC_EVT_UIH) {
    const uint8_t credit = p_frame->credit;
    // A frame without data can still bring credits, which are handled below.
    if (p_buf->len > 0) {
      rfc_port_sm_execute(p_port, RFC_DLC_EVT_UIH, p_buf);
    } else {
      GKI_freebuf(p_buf);
    }
    // The port may have gone while the data was handled.
    if (credit != 0 && p_port->in_use && p_port->rfc.p_mcb == p_mcb) rfc_inc_credit(p_port, credit);
    return;
  }
  GKI_freebuf(p_buf);
  rfc_port_sm_execute(p_port, event, nullptr);
}
