// The multiplexer state machine: one per peer, from the L2CAP channel's
// opening through DLCI 0's SABM/UA to its close.
#include "rfcomm/port_ext.h"
#include "rfcomm/rfc_int.h"

namespace {

// Basic mode only, default pools.
const tL2CAP_ERTM_INFO kRfcErtmInfo = {L2CAP_FCR_BASIC_MODE, L2CAP_FCR_CHAN_OPT_BASIC, 0xFF, 0xFF, 0xFF, 0xFF};

tSDP_UUID rfc_uuid() {
  tSDP_UUID u{};
  u.len = 2;
  u.uu.uuid16 = 0x0008;
  return u;
}

// Only logs: the event is dropped and the state stays as it was.
void mx_error(const tRFC_MCB* p_mcb, uint8_t event) {
  RFCOMM_PEER_ERROR("Mx error state %d event %d", p_mcb->state, event);
}

void mx_ignored(const tRFC_MCB* p_mcb, uint8_t event) {
  RFCOMM_TRACE_EVENT("RFCOMM MX ignored - evt:%d in state:%d", event, p_mcb->state);
}

// Records the peer frame limit and accepts the peer's configuration.
void mx_answer_conf_ind(tRFC_MCB* p_mcb, tL2CAP_CFG_INFO* p_cfg) {
  // Without a configuration nothing is sent and peer_cfg_rcvd stays as it was, so this event does
  // not bring mx_conf_done any closer.
  if (p_cfg == nullptr) return;
  if (p_cfg->mtu_present) {
    // The stored limit is what remains for user data after the RFCOMM framing. The test keeps the
    // unsigned subtraction from wrapping: an MTU at or below the overhead gives 1, and one that is
    // 2 above it gives 2.
    p_mcb->peer_l2cap_mtu = p_cfg->mtu > RFCOMM_FRAME_OVERHEAD ? static_cast<uint16_t>(p_cfg->mtu - RFCOMM_FRAME_OVERHEAD)
                                                                 : 1;
  } else {
    p_mcb->peer_l2cap_mtu = RFCOMM_DEFAULT_PEER_FRAME;
  }
  // The peer's structure is reused as the reply. With the flags cleared it carries just the
  // result, which is why the MTU has to be read first.
  p_cfg->mtu_present = FALSE;
  p_cfg->qos_present = FALSE;
  p_cfg->flush_to_present = FALSE;
  p_cfg->result = L2CAP_CFG_OK;
  AMP_ConfigRsp(p_mcb->lcid, p_cfg);
  p_mcb->peer_cfg_rcvd = TRUE;
}

// DLCI 0 is up on our side's start: the waiting ports go on.
void mx_start_done(tRFC_MCB* p_mcb) {
  // Reached from the initiator's UA and from the responder's SABM after a collision. The timer is
  // stopped and the state set before PORT_StartCnf, so ports that act at once find the multiplexer
  // connected.
  rfc_timer_stop(p_mcb);
  p_mcb->state = RFC_MX_STATE_CONNECTED;
  p_mcb->peer_ready = TRUE;
  PORT_StartCnf(p_mcb, RFCOMM_SUCCESS);
}

// When both directions are configured: the initiator opens DLCI 0, the
// responder waits for it.
void mx_conf_done(tRFC_MCB* p_mcb) {
  // Called after each half of the configuration, in whichever order they come; the first call
  // returns here and the second goes on. The state test keeps the step from running twice.
  if (!p_mcb->local_cfg_sent || !p_mcb->peer_cfg_rcvd || p_mcb->state != RFC_MX_STATE_CONFIGURE) return;
  if (p_mcb->is_initiator) {
    p_mcb->state = RFC_MX_STATE_SABME_WAIT_UA;
    rfc_send_sabme(p_mcb, RFCOMM_MX_DLCI);
    rfc_timer_start(p_mcb, RFC_T1_TIMEOUT);
  } else {
    p_mcb->state = RFC_MX_STATE_WAIT_SABME;
    // Bounds the wait for a peer that configures the channel but never opens DLCI 0; sm_wait_sabme
    // closes the channel on expiry.
    rfc_timer_start(p_mcb, RFC_T1_TIMEOUT);
  }
}

void sm_idle(tRFC_MCB* p_mcb, uint8_t event, void* p_data) {
  switch (event) {
    case RFC_MX_EVT_UA:
    case RFC_MX_EVT_DM:
      return;
    case RFC_MX_EVT_DISC:
      // There is no multiplexer to close, so the answer is DM and not UA.
      rfc_send_dm(p_mcb, RFCOMM_MX_DLCI, TRUE);
      return;
    case RFC_MX_EVT_START_REQ: {
      p_mcb->peer_l2cap_mtu = RFCOMM_DEFAULT_PEER_FRAME;
      p_mcb->state = RFC_MX_STATE_WAIT_CONN_CNF;
      const tSDP_UUID uuid = rfc_uuid();
      const uint16_t lcid = AMP_ConnectReq(BT_PSM_RFCOMM, p_mcb->bd_addr, &kRfcErtmInfo, &uuid);
      // An lcid of 0 means no channel was started and no confirmation will follow, so the state is
      // put back and the waiting ports are told here.
      if (lcid == 0) {
        p_mcb->state = RFC_MX_STATE_IDLE;
        PORT_StartCnf(p_mcb, RFCOMM_ERROR);
        return;
      }
      p_mcb->lcid = lcid;
      // RFCOMM_ConnectCnf and the other callbacks know only the lcid, so without this entry they
      // would not find the multiplexer.
      rfc_save_lcid_mcb(p_mcb, lcid);
      return;
    }
    case RFC_MX_EVT_CONN_IND: {
      // The identifier ties the answer to the peer's request. It points into the caller's frame
      // and is copied before anything else runs.
      const uint8_t id = p_data != nullptr ? *static_cast<uint8_t*>(p_data) : 0;
      // Covers the whole configuration phase; sm_configure handles the expiry.
      rfc_timer_start(p_mcb, RFC_CLOSE_TIMEOUT);
      p_mcb->state = RFC_MX_STATE_CONFIGURE;
      const tSDP_UUID uuid = rfc_uuid();
      AMP_ConnectRsp(p_mcb->bd_addr, id, p_mcb->lcid, L2CAP_CONN_OK, 0, &kRfcErtmInfo, &uuid);
      // Each direction is configured separately, so the responder sends its own request without
      // waiting for the peer's.
      rfc_mx_send_config_req(p_mcb);
      return;
    }
    case RFC_MX_EVT_START_RSP:
    case RFC_MX_EVT_CONN_CNF:
    case RFC_MX_EVT_CONF_CNF:
    case RFC_MX_EVT_CONF_IND:
      mx_error(p_mcb, event);
      return;
    default:
      mx_ignored(p_mcb, event);
  }
}

void sm_wait_conn_cnf(tRFC_MCB* p_mcb, uint8_t event, void* p_data) {
  switch (event) {
    case RFC_MX_EVT_TIMEOUT:
      // Must precede the retry, which overwrites p_mcb->lcid with the held channel; afterwards
      // this call would close the wrong one.
      AMP_DisconnectReq(p_mcb->lcid);
      if (p_mcb->pending_lcid != 0) {
        RFCOMM_TRACE_DEBUG("RFCOMM MX retry as acceptor in collision case - evt:%d in state:%d", event,
                           p_mcb->state);
        rfc_mx_retry_as_acceptor(p_mcb);
        return;
      }
      p_mcb->state = RFC_MX_STATE_IDLE;
      PORT_CloseInd(p_mcb);
      return;
    case RFC_MX_EVT_START_REQ:
      mx_error(p_mcb, event);
      return;
    case RFC_MX_EVT_CONN_CNF: {
      const uint16_t result = rfc_event_result(p_data);
      if (result != L2CAP_CONN_OK) {
        p_mcb->state = RFC_MX_STATE_IDLE;
        // The channel's own result code is handed to the ports, not a general RFCOMM error.
        PORT_StartCnf(p_mcb, result);
        return;
      }
      p_mcb->state = RFC_MX_STATE_CONFIGURE;
      rfc_mx_send_config_req(p_mcb);
      return;
    }
    case RFC_MX_EVT_CONF_IND:
      // The peer's request may overtake our connect confirmation. It is answered and remembered in
      // peer_cfg_rcvd, and mx_conf_done acts on it once the local half completes in the configure
      // state.
      mx_answer_conf_ind(p_mcb, static_cast<tL2CAP_CFG_INFO*>(p_data));
      return;
    case RFC_MX_EVT_DISC_IND:
      p_mcb->state = RFC_MX_STATE_IDLE;
      PORT_CloseInd(p_mcb);
      return;
    default:
      mx_ignored(p_mcb, event);
  }
}

void sm_configure(tRFC_MCB* p_mcb, uint8_t event, void* p_data) {
  switch (event) {
    case RFC_MX_EVT_TIMEOUT:
      p_mcb->state = RFC_MX_STATE_IDLE;
      L2CA_DisconnectReq(p_mcb->lcid);
      PORT_StartCnf(p_mcb, RFCOMM_ERROR);
      return;
    case RFC_MX_EVT_START_REQ:
    case RFC_MX_EVT_CONN_CNF:
      mx_error(p_mcb, event);
      return;
    case RFC_MX_EVT_CONF_CNF: {
      auto* p_cfg = static_cast<tL2CAP_CFG_INFO*>(p_data);
      // A missing configuration counts as a failure.
      const uint16_t result = p_cfg != nullptr ? p_cfg->result : static_cast<uint16_t>(L2CAP_CFG_FAILED_NO_REASON);
      RFCOMM_TRACE_EVENT("rfc_mx_conf_cnf p_cfg:%08x res:%d ", static_cast<unsigned>(reinterpret_cast<uintptr_t>(p_cfg)),
                         result);
      if (result != L2CAP_CFG_OK) {
        // Saved because PORT_StartCnf runs port code that may change the multiplexer before the
        // disconnect is sent.
        const uint16_t lcid = p_mcb->lcid;
        p_mcb->state = RFC_MX_STATE_IDLE;
        if (p_mcb->is_initiator) {
          PORT_StartCnf(p_mcb, result);
          AMP_DisconnectReq(lcid);
        }
        // Done for both roles, and last, since p_mcb must not be used after it.
        rfc_release_multiplexer_channel(p_mcb);
        return;
      }
      p_mcb->local_cfg_sent = TRUE;
      mx_conf_done(p_mcb);
      return;
    }
    case RFC_MX_EVT_CONF_IND:
      mx_answer_conf_ind(p_mcb, static_cast<tL2CAP_CFG_INFO*>(p_data));
      mx_conf_done(p_mcb);
      return;
    case RFC_MX_EVT_DISC_IND:
      p_mcb->state = RFC_MX_STATE_IDLE;
      PORT_CloseInd(p_mcb);
      return;
    default:
      mx_ignored(p_mcb, event);
  }
}

void sm_sabme_wait_ua(tRFC_MCB* p_mcb, uint8_t event, void*) {
  switch (event) {
    case RFC_MX_EVT_UA:
      mx_start_done(p_mcb);
      return;
    case RFC_MX_EVT_DM:
      // A DM arrives while the timer still runs, whereas on a timeout it has already expired; from
      // here both fail the start in the same way.
      rfc_timer_stop(p_mcb);
      [[fallthrough]];
    case RFC_MX_EVT_TIMEOUT:
    // Configuration events are not expected once DLCI 0 is being opened, so they end the attempt
    // instead of being ignored.
    case RFC_MX_EVT_CONF_CNF:
    case RFC_MX_EVT_CONF_IND:
      p_mcb->state = RFC_MX_STATE_IDLE;
      AMP_DisconnectReq(p_mcb->lcid);
      PORT_StartCnf(p_mcb, RFCOMM_ERROR);
      return;
    case RFC_MX_EVT_START_REQ:
    case RFC_MX_EVT_CONN_CNF:
      mx_error(p_mcb, event);
      return;
    case RFC_MX_EVT_DISC_IND:
      p_mcb->state = RFC_MX_STATE_IDLE;
      PORT_CloseInd(p_mcb);
      return;
    default:
      mx_ignored(p_mcb, event);
  }
}

// An ordinary start takes two passes: the SABM is reported with PORT_StartInd, and the port
// layer's answer comes back through RFCOMM_StartRsp as START_RSP. The state remains WAIT_SABME in
// between, and no UA goes out before that answer.
void sm_wait_sabme(tRFC_MCB* p_mcb, uint8_t event, void* p_data) {
  switch (event) {
    case RFC_MX_EVT_SABME:
      if (p_mcb->pending_lcid != 0) {
        // After a retry as acceptor the ports already wait for the start.
        p_mcb->pending_lcid = 0;
        // The UA goes first, so the peer has its answer before the ports begin sending on their
        // own DLCIs.
        rfc_send_ua(p_mcb, RFCOMM_MX_DLCI);
        mx_start_done(p_mcb);
        return;
      }
      rfc_timer_stop(p_mcb);
      PORT_StartInd(p_mcb);
      return;
    case RFC_MX_EVT_START_RSP: {
      // Points at the result argument of RFCOMM_StartRsp, which lives only as long as that call.
      const uint16_t result = rfc_event_result(p_data);
      if (result != RFCOMM_SUCCESS) {
        rfc_send_dm(p_mcb, RFCOMM_MX_DLCI, TRUE);
        return;
      }
      p_mcb->state = RFC_MX_STATE_CONNECTED;
      rfc_send_ua(p_mcb, RFCOMM_MX_DLCI);
      p_mcb->peer_ready = TRUE;
      return;
    }
    case RFC_MX_EVT_TIMEOUT:
    case RFC_MX_EVT_CONF_CNF:
    case RFC_MX_EVT_CONF_IND:
      p_mcb->state = RFC_MX_STATE_IDLE;
      L2CA_DisconnectReq(p_mcb->lcid);
      PORT_CloseInd(p_mcb);
      return;
    case RFC_MX_EVT_DISC_IND:
      p_mcb->state = RFC_MX_STATE_IDLE;
      PORT_CloseInd(p_mcb);
      return;
    default:
      mx_ignored(p_mcb, event);
  }
}

void sm_connected(tRFC_MCB* p_mcb, uint8_t event, void*) {
  switch (event) {
    case RFC_MX_EVT_DISC: {
      const uint16_t lcid = p_mcb->lcid;
      rfc_send_ua(p_mcb, RFCOMM_MX_DLCI);
      p_mcb->state = RFC_MX_STATE_IDLE;
      // Only the side that opened the channel closes it here; a responder leaves that to the peer.
      if (p_mcb->is_initiator) AMP_DisconnectReq(lcid);
      PORT_CloseInd(p_mcb);
      return;
    }
    // An expired timer in this state is treated as a request to close: DISC goes out on DLCI 0 and
    // the channel stays up until UA, DM or another timeout.
    case RFC_MX_EVT_TIMEOUT:
    case RFC_MX_EVT_CLOSE_REQ:
      rfc_timer_start(p_mcb, RFC_DISC_TIMEOUT);
      p_mcb->state = RFC_MX_STATE_DISC_WAIT_UA;
      rfc_send_disc(p_mcb, RFCOMM_MX_DLCI);
      return;
    case RFC_MX_EVT_DISC_IND:
      p_mcb->state = RFC_MX_STATE_IDLE;
      PORT_CloseInd(p_mcb);
      return;
    default:
      mx_ignored(p_mcb, event);
  }
}

void sm_disc_wait_ua(tRFC_MCB* p_mcb, uint8_t event, void*) {
  switch (event) {
    case RFC_MX_EVT_UA:
    case RFC_MX_EVT_DM:
    // The three ways the wait can end are handled alike: the channel goes either way, and
    // restart_required decides between release and reuse.
    case RFC_MX_EVT_TIMEOUT: {
      AMP_DisconnectReq(p_mcb->lcid);
      if (!p_mcb->restart_required) {
        rfc_release_multiplexer_channel(p_mcb);
        return;
      }
      // A port asked for this peer while the old multiplexer was closing:
      // a new channel, as initiator, keeping the bound ports.
      const tSDP_UUID uuid = rfc_uuid();
      const uint16_t lcid = AMP_ConnectReq(BT_PSM_RFCOMM, p_mcb->bd_addr, nullptr, &uuid);
      if (lcid == 0) {
        p_mcb->state = RFC_MX_STATE_IDLE;
        PORT_StartCnf(p_mcb, RFCOMM_ERROR);
        return;
      }
      // Callbacks for the new channel must lead to this multiplexer, which keeps its ports.
      rfc_save_lcid_mcb(p_mcb, lcid);
      p_mcb->lcid = lcid;
      while (void* p = GKI_dequeue(&p_mcb->cmd_q)) GKI_freebuf(p);
      rfc_timer_start(p_mcb, RFC_MCB_INIT_INACT_TIMER);
      // Flags left from the old channel would let mx_conf_done open DLCI 0 after just one half of
      // the new configuration.
      p_mcb->local_cfg_sent = FALSE;
      p_mcb->peer_cfg_rcvd = FALSE;
      p_mcb->restart_required = FALSE;
      // The old multiplexer may have been the responder; this one opens the channel, so it must
      // also be the one to send the SABM.
      p_mcb->is_initiator = TRUE;
      // The new multiplexer negotiates its own flow and starts uncongested.
      p_mcb->flow = PORT_FC_UNDEFINED;
      p_mcb->peer_ready = FALSE;
      p_mcb->l2cap_congested = FALSE;
      p_mcb->pending_lcid = 0;
      p_mcb->state = RFC_MX_STATE_WAIT_CONN_CNF;
      return;
    }
    case RFC_MX_EVT_DISC:
      rfc_send_ua(p_mcb, RFCOMM_MX_DLCI);
      return;
    case RFC_MX_EVT_START_REQ:
      // The request cannot start a channel while the old one is closing, so it is remembered and
      // acted on when the wait ends.
      p_mcb->restart_required = TRUE;
      return;
    case RFC_MX_EVT_CLOSE_REQ:
      return;
    case RFC_MX_EVT_DISC_IND:
      p_mcb->state = RFC_MX_STATE_IDLE;
      PORT_CloseInd(p_mcb);
      return;
    default:
      mx_ignored(p_mcb, event);
  }
}

}  // namespace

void rfc_mx_send_config_req(tRFC_MCB* p_mcb) {
  RFCOMM_TRACE_EVENT("rfc_mx_send_config_req");
  // Starts zeroed, so the MTU is the one option marked present and no stray flag asks for anything
  // else.
  tL2CAP_CFG_INFO cfg{};
  cfg.mtu_present = TRUE;
  cfg.mtu = RFCOMM_L2CAP_MTU;
  AMP_ConfigReq(p_mcb->lcid, &cfg);
}

// Runs one event to its end within the call. A handler may release the multiplexer, as
// sm_disc_wait_ua does, so a caller should not rely on p_mcb afterwards.
void rfc_mx_sm_execute(tRFC_MCB* p_mcb, uint8_t event, void* p_data) {
  if (p_mcb == nullptr) return;
  switch (p_mcb->state) {
    case RFC_MX_STATE_IDLE: sm_idle(p_mcb, event, p_data); break;
    case RFC_MX_STATE_WAIT_CONN_CNF: sm_wait_conn_cnf(p_mcb, event, p_data); break;
    case RFC_MX_STATE_CONFIGURE: sm_configure(p_mcb, event, p_data); break;
    case RFC_MX_STATE_SABME_WAIT_UA: sm_sabme_wait_ua(p_mcb, event, p_data); break;
    case RFC_MX_STATE_WAIT_SABME: sm_wait_sabme(p_mcb, event, p_data); break;
    case RFC_MX_STATE_CONNECTED: sm_connected(p_mcb, event, p_data); break;
    case RFC_MX_STATE_DISC_WAIT_UA: sm_disc_wait_ua(p_mcb, event, p_data); break;
    default: break;
  }
}

void RFCOMM_StartReq(tRFC_MCB* p_mcb) { rfc_mx_sm_execute(p_mcb, RFC_MX_EVT_START_REQ, nullptr); }

// The result travels as a pointer to this argument, which works because the handler reads it
// before the call returns.
void RFCOMM_StartRsp(tRFC_MCB* p_mcb, uint16_t result) { rfc_mx_sm_execute(p_mcb, RFC_MX_EVT_START_RSP, &result); }
