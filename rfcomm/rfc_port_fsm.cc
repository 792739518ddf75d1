// The DLC state machine of a port and the processing of the multiplexer
// control messages that concern one DLC or the whole multiplexer.
#include "rfcomm/port_ext.h"
#include "rfcomm/rfc_int.h"

namespace {

// Only logs; the event has no further effect, and freeing any buffer is up to the caller.
void port_error(const tPORT* p_port, uint8_t event) {
  RFCOMM_PEER_ERROR("Port error state %d event %d", p_port->rfc.state, event);
}

// Only UIH and DATA events carry a buffer. For others, such as ESTABLISH_RSP, p_data points to a
// plain result value that must not be given to GKI_freebuf.
void free_data(uint8_t event, void* p_data) {
  if ((event == RFC_DLC_EVT_UIH || event == RFC_DLC_EVT_DATA) && p_data != nullptr) GKI_freebuf(p_data);
}

// Shared default of the state handlers: it releases a buffer the event may carry, so that an
// unexpected UIH or DATA does not leak.
void ignored(const char* state_name, uint8_t event, void* p_data) {
  free_data(event, p_data);
  RFCOMM_PEER_WARNING("Port state %s Event ignored %d", state_name, event);
}

void sec_request(tPORT* p_port, BOOLEAN is_originator) {
  tRFC_MCB* p_mcb = p_port->rfc.p_mcb;
  // The server channel is the DLCI without its direction bit, so DLCI 6 and DLCI 7 both ask for
  // channel 3. The port is passed as the callback's reference, so a port that closes early has to
  // cancel the request.
  btm_sec_mx_access_request(p_mcb->bd_addr, BT_PSM_RFCOMM, is_originator, BTM_SEC_PROTO_RFCOMM, p_port->dlci >> 1,
                            rfc_sec_check_complete, p_port);
}

// A missing result reads as 0xFF, which is not BTM_SUCCESS, so the check counts as failed.
uint8_t sec_result(void* p_data) { return p_data != nullptr ? *static_cast<uint8_t*>(p_data) : 0xFF; }

void close_dlc(tPORT* p_port) {
  rfc_port_timer_start(p_port, RFC_DISC_TIMEOUT);
  p_port->rfc.state = RFC_DLC_STATE_DISC_WAIT_UA;
  // Replies still outstanding are given up: with the flags cleared, the control-message functions
  // below ignore a late PN, RPN, MSC or RLS response.
  p_port->rfc.expected_rsp = 0;
  rfc_send_disc(p_port->rfc.p_mcb, p_port->dlci);
}

// Here disc_rx_wait tells two kinds of closed port apart: 0 is an idle one, and any other value
// one that the peer has disconnected while received data still waits for the user.
void sm_closed(tPORT* p_port, uint8_t event, void* p_data) {
  tRFC_MCB* p_mcb = p_port->rfc.p_mcb;
  switch (event) {
    case RFC_DLC_EVT_SABME:
      if (p_port->disc_rx_wait != 0) {
        // The peer opens the channel again while the bytes of its last
        // connection still wait for the user: that one ends first (its bytes
        // offered with its close), then the new one comes to the listener,
        // so that no byte of one is taken for the other's.
        const uint8_t dlci = p_port->dlci;
        rfc_port_timer_stop(p_port);
        // Cleared first, so that if the same port takes the new SABM it follows the ordinary path
        // below and does not come back here.
        p_port->disc_rx_wait = 0;
        PORT_DlcReleaseInd(p_mcb, dlci);
        // The release may unbind this port, so the DLCI is looked up again instead of trusting
        // p_port; a listener is tried when no port holds it.
        tPORT* p_next = port_find_mcb_dlci_port(p_mcb, dlci);
        if (p_next == nullptr) p_next = port_find_listener(p_mcb, dlci);
        // A candidate that still holds old data is turned down too, which keeps the call below
        // from entering this branch again.
        if (p_next == nullptr || p_next->disc_rx_wait != 0) {
          rfc_send_dm(p_mcb, dlci, TRUE);
          return;
        }
        p_next->rfc.p_mcb = p_mcb;
        rfc_port_sm_execute(p_next, RFC_DLC_EVT_SABME, nullptr);
        return;
      }
      // This is the multiplexer's timer, not the port's. If it ran out during the security check,
      // sm_connected would start closing the multiplexer under the new channel.
      rfc_timer_stop(p_mcb);
      p_port->rfc.state = RFC_DLC_STATE_TERM_WAIT_SEC_CHECK;
      sec_request(p_port, FALSE);
      return;
    case RFC_DLC_EVT_OPEN:
      p_port->rfc.state = RFC_DLC_STATE_ORIG_WAIT_SEC_CHECK;
      sec_request(p_port, TRUE);
      return;
    case RFC_DLC_EVT_UA:
      return;
    case RFC_DLC_EVT_DM:
      // The peer has no such channel either, so the port is closed without an answer.
      rfc_port_closed(p_port);
      return;
    case RFC_DLC_EVT_UIH:
      // The data has no receiver. After freeing it, the peer is told with the same DM that answers
      // a DISC for a closed channel.
      GKI_freebuf(p_data);
      [[fallthrough]];
    case RFC_DLC_EVT_DISC:
      rfc_send_dm(p_mcb, p_port->dlci, FALSE);
      return;
    case RFC_DLC_EVT_TIMEOUT:
      if (p_port->disc_rx_wait != 0) {
        // sm_opened starts the count at 1 and each expiry with unread data adds one. With a limit
        // of 3, the first two expiries move it to 2 and 3 and the third ends the wait, so the user
        // gets three timer periods. An emptied queue ends it at the next expiry.
        if (p_port->rx.queue.count != 0 && p_port->disc_rx_wait < RFC_DISC_RX_WAIT_MAX) {
          ++p_port->disc_rx_wait;
          rfc_port_timer_start(p_port, RFC_DISC_TIMEOUT);
          return;
        }
        if (p_port->rx.queue.count != 0)
          RFCOMM_PEER_WARNING("closed DLC %d: %u received bytes never read", p_port->dlci, p_port->rx.queue_size);
        p_port->disc_rx_wait = 0;
        PORT_DlcReleaseInd(p_mcb, p_port->dlci);
        return;
      }
      // No unread data was being waited for, so the timeout is handed on as one that concerns the
      // whole multiplexer.
      Port_TimeOutCloseMux(p_mcb);
      port_error(p_port, event);
      return;
    default:
      ignored("closed", event, p_data);
  }
}

void sm_orig_wait_sec_check(tPORT* p_port, uint8_t event, void* p_data) {
  tRFC_MCB* p_mcb = p_port->rfc.p_mcb;
  switch (event) {
    case RFC_DLC_EVT_SEC_COMPLETE:
      // The SABM is held back until the security check has passed, so the peer sees nothing of a
      // channel that fails it.
      if (sec_result(p_data) == BTM_SUCCESS) {
        p_port->rfc.state = RFC_DLC_STATE_SABME_WAIT_UA;
        rfc_send_sabme(p_mcb, p_port->dlci);
        rfc_port_timer_start(p_port, RFC_PORT_T1_TIMEOUT);
        return;
      }
      p_port->rfc.state = RFC_DLC_STATE_CLOSED;
      p_mcb->is_disc_initiator = TRUE;
      // The MTU is 0 because no channel was opened.
      PORT_DlcEstablishCnf(p_mcb, p_port->dlci, 0, RFCOMM_SECURITY_ERR);
      return;
    case RFC_DLC_EVT_CLOSE:
      // The pending request holds a reference to this port, so it is cancelled before the port is
      // closed.
      btm_sec_abort_access_req(p_mcb->bd_addr);
      rfc_port_closed(p_port);
      return;
    case RFC_DLC_EVT_SABME:
    case RFC_DLC_EVT_OPEN:
      port_error(p_port, event);
      return;
    case RFC_DLC_EVT_UIH:
      GKI_freebuf(p_data);
      return;
    case RFC_DLC_EVT_DATA:
      RFCOMM_PEER_ERROR("Port error state Orig Wait Sec event Data");
      GKI_freebuf(p_data);
      return;
    default:
      ignored("orig_wait_sec_check", event, p_data);
  }
}

void sm_term_wait_sec_check(tPORT* p_port, uint8_t event, void* p_data) {
  tRFC_MCB* p_mcb = p_port->rfc.p_mcb;
  switch (event) {
    case RFC_DLC_EVT_SEC_COMPLETE:
      // A passed check does not open the channel yet. The port layer is asked first, and the state
      // stays here until its ESTABLISH_RSP arrives.
      if (sec_result(p_data) == BTM_SUCCESS) {
        // The port layer answers with RFCOMM_DlcEstablishRsp.
        PORT_DlcEstablishInd(p_mcb, p_port->dlci, p_mcb->peer_l2cap_mtu);
        return;
      }
      rfc_send_dm(p_mcb, p_port->dlci, TRUE);
      p_mcb->is_disc_initiator = TRUE;
      p_port->rfc.state = RFC_DLC_STATE_CLOSED;
      port_rfc_closed(p_port, PORT_MGMT_SEC_FAILED);
      return;
    case RFC_DLC_EVT_ESTABLISH_RSP: {
      const uint16_t result = rfc_event_result(p_data);
      if (result != RFCOMM_SUCCESS) {
        rfc_send_dm(p_mcb, p_port->dlci, TRUE);
        return;
      }
      // Set before the UA is sent, since the peer may send data as soon as it has the UA.
      p_port->rfc.state = RFC_DLC_STATE_OPENED;
      rfc_send_ua(p_mcb, p_port->dlci);
      return;
    }
    case RFC_DLC_EVT_DISC:
      // The peer gave up before the check finished. The request is cancelled first, so its result
      // does not arrive for a closed port.
      btm_sec_abort_access_req(p_mcb->bd_addr);
      p_port->rfc.state = RFC_DLC_STATE_CLOSED;
      rfc_send_ua(p_mcb, p_port->dlci);
      PORT_DlcReleaseInd(p_mcb, p_port->dlci);
      return;
    case RFC_DLC_EVT_SABME:
      // A repeated SABM needs no second check; the one under way leads to the answer for both.
      return;
    case RFC_DLC_EVT_OPEN:
    case RFC_DLC_EVT_CLOSE:
      port_error(p_port, event);
      return;
    case RFC_DLC_EVT_UIH:
      GKI_freebuf(p_data);
      return;
    case RFC_DLC_EVT_DATA:
      RFCOMM_PEER_ERROR("Port error state Term Wait Sec event Data");
      GKI_freebuf(p_data);
      return;
    default:
      ignored("term_wait_sec_check", event, p_data);
  }
}

void sm_sabme_wait_ua(tPORT* p_port, uint8_t event, void* p_data) {
  tRFC_MCB* p_mcb = p_port->rfc.p_mcb;
  switch (event) {
    case RFC_DLC_EVT_UA:
      rfc_port_timer_stop(p_port);
      p_port->rfc.state = RFC_DLC_STATE_OPENED;
      // The peer's frame limit, recorded by mx_answer_conf_ind, goes to the port layer as the
      // upper bound for this channel.
      PORT_DlcEstablishCnf(p_mcb, p_port->dlci, p_mcb->peer_l2cap_mtu, RFCOMM_SUCCESS);
      return;
    case RFC_DLC_EVT_DM:
      p_mcb->is_disc_initiator = TRUE;
      p_port->rfc.state = RFC_DLC_STATE_CLOSED;
      PORT_DlcEstablishCnf(p_mcb, p_port->dlci, p_mcb->peer_l2cap_mtu, RFCOMM_ERROR);
      return;
    case RFC_DLC_EVT_DISC:
      // The DISC is acknowledged as usual, but the local user is still waiting for an open, so it
      // gets a failed confirmation and not a release.
      rfc_send_ua(p_mcb, p_port->dlci);
      p_port->rfc.state = RFC_DLC_STATE_CLOSED;
      PORT_DlcEstablishCnf(p_mcb, p_port->dlci, p_mcb->peer_l2cap_mtu, RFCOMM_ERROR);
      return;
    case RFC_DLC_EVT_TIMEOUT:
      p_port->rfc.state = RFC_DLC_STATE_CLOSED;
      PORT_DlcEstablishCnf(p_mcb, p_port->dlci, p_mcb->peer_l2cap_mtu, RFCOMM_ERROR);
      return;
    case RFC_DLC_EVT_SABME:
      // Both sides are opening the same DLCI. The peer's SABM is accepted, and the port goes on
      // waiting for the UA to its own.
      rfc_send_ua(p_mcb, p_port->dlci);
      return;
    case RFC_DLC_EVT_CLOSE:
      // The SABM is already out, so closing needs a DISC and a wait for its answer.
      close_dlc(p_port);
      return;
    case RFC_DLC_EVT_UIH:
      GKI_freebuf(p_data);
      return;
    case RFC_DLC_EVT_OPEN:
    case RFC_DLC_EVT_ESTABLISH_RSP:
      port_error(p_port, event);
      return;
    default:
      ignored("sabme_wait_ua", event, p_data);
  }
}

void sm_opened(tPORT* p_port, uint8_t event, void* p_data) {
  tRFC_MCB* p_mcb = p_port->rfc.p_mcb;
  switch (event) {
    case RFC_DLC_EVT_UIH:
      // The buffer now belongs to the port layer, which is why this branch does not free it.
      PORT_DataInd(p_mcb, p_port->dlci, static_cast<BT_HDR*>(p_data));
      return;
    case RFC_DLC_EVT_DATA: {
      auto* p_buf = static_cast<BT_HDR*>(p_data);
      uint8_t credits = 0;
      {
        // Readers in other tasks return credits meanwhile.
        PortLock lock;
        // Credits for the peer ride on data that leaves room for the credit byte.
        if (p_mcb->flow == PORT_FC_CREDIT && p_buf->len < p_port->peer_mtu && !p_port->rx.user_fc &&
            p_port->credit_rx_max > p_port->credit_rx) {
          // Tops the peer up to the maximum: with credit_rx_max 10 and credit_rx 4, the frame
          // carries 6 credits and credit_rx becomes 10. Both steps happen under the lock, so a
          // reader in another task cannot grant the same credits again.
          credits = static_cast<uint8_t>(p_port->credit_rx_max - p_port->credit_rx);
          p_port->credit_rx = p_port->credit_rx_max;
        }
      }
      // Tells rfc_send_buf_uih how many credits to put in the frame, so it must be set for each
      // buffer, to 0 when there are none.
      p_buf->layer_specific = credits;
      // A frame the channel did not take carried its credits nowhere.
      if (rfc_send_buf_uih(p_mcb, p_port->dlci, p_buf) == L2CAP_DW_FAILED && credits != 0)
        port_credits_not_sent(p_port, credits);
      rfc_dec_credit(p_port);
      return;
    }
    case RFC_DLC_EVT_SABME:
      // A repeated SABM on an open channel suggests that the peer missed the first UA; it is sent
      // again and the state stays.
      rfc_send_ua(p_mcb, p_port->dlci);
      return;
    case RFC_DLC_EVT_UA:
      return;
    case RFC_DLC_EVT_DM:
      p_port->rfc.state = RFC_DLC_STATE_CLOSED;
      PORT_DlcReleaseInd(p_mcb, p_port->dlci);
      return;
    case RFC_DLC_EVT_DISC:
      p_port->rfc.state = RFC_DLC_STATE_CLOSED;
      // The peer's DISC is acknowledged at once, whether or not the user has read everything; only
      // the report to the port layer may be delayed.
      rfc_send_ua(p_mcb, p_port->dlci);
      if (p_port->rx.queue.count == 0) {
        PORT_DlcReleaseInd(p_mcb, p_port->dlci);
      } else {
        // Left readable until the user has read it (within a bound); only
        // this DLC ends then, the multiplexer's other ports stay.
        RFCOMM_TRACE_DEBUG("port queue is not empty");
        // Starts the count that the timeout branch of sm_closed continues. The port is closed for
        // the protocol but stays bound to its multiplexer and DLCI.
        p_port->disc_rx_wait = 1;
        rfc_port_timer_start(p_port, RFC_DISC_TIMEOUT);
      }
      return;
    case RFC_DLC_EVT_CLOSE:
      // Cleared so that the flag does not outlive the close it asked for.
      p_port->close_after_tx = FALSE;
      close_dlc(p_port);
      return;
    case RFC_DLC_EVT_TIMEOUT:
      // With this flag set, the timer limits how long unsent data may delay a close, and its
      // expiry concerns this port alone.
      if (p_port->close_after_tx) {
        // The peer took not all of it in time: the port closes anyway.
        RFCOMM_PEER_WARNING("port closed with %u bytes unsent", p_port->tx.queue_size);
        p_port->close_after_tx = FALSE;
        close_dlc(p_port);
        return;
      }
      // Otherwise a reply the port was waiting for, such as the one to an RPN, did not come, and
      // the matter goes to the multiplexer.
      Port_TimeOutCloseMux(p_mcb);
      port_error(p_port, event);
      return;
    case RFC_DLC_EVT_OPEN:
      port_error(p_port, event);
      return;
    default:
      ignored("opened", event, p_data);
  }
}

void sm_disc_wait_ua(tPORT* p_port, uint8_t event, void* p_data) {
  tRFC_MCB* p_mcb = p_port->rfc.p_mcb;
  switch (event) {
    case RFC_DLC_EVT_UA:
      p_mcb->is_disc_initiator = TRUE;
      rfc_port_closed(p_port);
      return;
    // A DM says the peer has no such channel, and a timeout that no answer will come; either way
    // nothing is left to close.
    case RFC_DLC_EVT_DM:
    case RFC_DLC_EVT_TIMEOUT:
      rfc_port_closed(p_port);
      return;
    case RFC_DLC_EVT_SABME:
    case RFC_DLC_EVT_DISC:
      // The channel is on its way down, so it is neither reopened nor closed a second time; the
      // port keeps waiting for the answer to its own DISC.
      rfc_send_dm(p_mcb, p_port->dlci, TRUE);
      return;
    case RFC_DLC_EVT_UIH:
      // Data the peer sent before it saw the DISC is dropped, since the user has already closed.
      GKI_freebuf(p_data);
      rfc_send_dm(p_mcb, p_port->dlci, FALSE);
      return;
    case RFC_DLC_EVT_DATA:
      GKI_freebuf(p_data);
      return;
    case RFC_DLC_EVT_OPEN:
    case RFC_DLC_EVT_ESTABLISH_RSP:
      port_error(p_port, event);
      return;
    default:
      ignored("disc_wait_ua", event, p_data);
  }
}

}  // namespace

// Entry point for all DLC events. A buffer passed with UIH or DATA is given up by the caller, so
// paths that reach no handler free it here. Handlers can call back into this function and can
// unbind the port.
void rfc_port_sm_execute(tPORT* p_port, uint8_t event, void* p_data) {
  if (p_port == nullptr) {
    RFCOMM_TRACE_WARNING("NULL port event %d", event);
    free_data(event, p_data);
    return;
  }
  // Every row acts on the multiplexer; a port that lost it only drops what it was given.
  if (p_port->rfc.p_mcb == nullptr) {
    RFCOMM_PEER_WARNING("Port unbound state %d Event ignored %d", p_port->rfc.state, event);
    free_data(event, p_data);
    return;
  }
  switch (p_port->rfc.state) {
    case RFC_DLC_STATE_CLOSED: sm_closed(p_port, event, p_data); break;
    case RFC_DLC_STATE_SABME_WAIT_UA: sm_sabme_wait_ua(p_port, event, p_data); break;
    case RFC_DLC_STATE_ORIG_WAIT_SEC_CHECK: sm_orig_wait_sec_check(p_port, event, p_data); break;
    case RFC_DLC_STATE_TERM_WAIT_SEC_CHECK: sm_term_wait_sec_check(p_port, event, p_data); break;
    case RFC_DLC_STATE_OPENED: sm_opened(p_port, event, p_data); break;
    case RFC_DLC_STATE_DISC_WAIT_UA: sm_disc_wait_ua(p_port, event, p_data); break;
    // A state value outside the known ones must not leak the buffer.
    default: free_data(event, p_data); break;
  }
}

// --- control messages ------------------------------------------------------------

void rfc_process_pn(tRFC_MCB* p_mcb, BOOLEAN is_command, tRFC_FRAME_INFO* p_frame) {
  const auto& pn = p_frame->pn;
  // A command goes on without a port lookup, because a peer may negotiate a DLCI before any port
  // is bound to it; a response needs the port that asked.
  if (is_command) {
    if (p_mcb->state == RFC_MX_STATE_DISC_WAIT_UA) {
      // A new channel cannot be set up on a closing multiplexer, so the peer is refused right away
      // and need not wait for a timeout.
      rfc_send_dm(p_mcb, pn.dlci, FALSE);
      RFCOMM_PEER_WARNING("***** MX PN while disconnecting *****");
      return;
    }
    PORT_ParNegInd(p_mcb, pn.dlci, pn.mtu, pn.conv_layer, pn.k);
    return;
  }
  tPORT* p_port = port_find_mcb_dlci_port(p_mcb, pn.dlci);
  // A response counts only while one is awaited. A late or repeated one is dropped, so the
  // negotiation is not confirmed twice and no unrelated timer is stopped.
  if (p_port == nullptr || !(p_port->rfc.expected_rsp & RFC_RSP_PN)) return;
  p_port->rfc.expected_rsp &= static_cast<uint8_t>(~RFC_RSP_PN);
  rfc_port_timer_stop(p_port);
  PORT_ParNegCnf(p_mcb, pn.dlci, pn.mtu, pn.conv_layer, pn.k);
}

void rfc_process_rpn(tRFC_MCB* p_mcb, BOOLEAN is_command, BOOLEAN is_request, tRFC_FRAME_INFO* p_frame) {
  const auto& rpn = p_frame->rpn;
  const uint8_t dlci = rpn.dlci;
  tPORT* p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  // A request only asks for the current values, so its fields are not read: a mask of 0 leaves s
  // unchanged below.
  const uint16_t mask = is_request ? 0 : rpn.param_mask;
  // Starts from the values last known for the peer, or zeros without a port, and then overlays the
  // fields marked in the mask. A command that changes just the bit rate thus keeps the stored
  // parity and stop bits.
  tPORT_STATE s = p_port != nullptr ? p_port->peer_port_pars : tPORT_STATE{};
  if (mask & RFCOMM_RPN_PM_BIT_RATE) s.baud_rate = rpn.baud_rate;
  if (mask & RFCOMM_RPN_PM_DATA_BITS) s.byte_size = rpn.byte_size;
  if (mask & RFCOMM_RPN_PM_STOP_BITS) s.stop_bits = rpn.stop_bits;
  if (mask & RFCOMM_RPN_PM_PARITY) s.parity = rpn.parity;
  if (mask & RFCOMM_RPN_PM_PARITY_TYPE) s.parity_type = rpn.parity_type;
  if (mask & RFCOMM_RPN_PM_FC_MASK) s.fc_type = rpn.fc_type;
  if (mask & RFCOMM_RPN_PM_XON_CHAR) s.xon_char = rpn.xon_char;
  if (mask & RFCOMM_RPN_PM_XOFF_CHAR) s.xoff_char = rpn.xoff_char;

  if (p_port == nullptr) {
    // Commands go on even without a port; a response nobody can have asked for is dropped.
    if (is_command) PORT_PortNegInd(p_mcb, dlci, &s, mask);
    return;
  }
  if (is_command) {
    if (is_request) {
      rfc_send_rpn(p_mcb, dlci, FALSE, &p_port->peer_port_pars, 0);
      return;
    }
    PORT_PortNegInd(p_mcb, dlci, &s, mask);
    return;
  }
  // A reference, so the flags set and cleared below change the port itself.
  uint8_t& expected = p_port->rfc.expected_rsp;
  if (!(expected & (RFC_RSP_RPN | RFC_RSP_RPN_REPLY))) return;
  rfc_port_timer_stop(p_port);
  // The negotiation has two stages: RFC_RSP_RPN_REPLY awaits the peer's current settings, and
  // RFC_RSP_RPN its answer to a flow control proposal.
  if (expected & RFC_RSP_RPN_REPLY) {
    expected &= static_cast<uint8_t>(~RFC_RSP_RPN_REPLY);
    p_port->peer_port_pars = s;
    // The peer already uses one of the two accepted kinds of flow control, so there is nothing to
    // propose.
    if (s.fc_type == RFCOMM_FC_RTR_ON_BOTH || s.fc_type == RFCOMM_FC_RTC_ON_BOTH) {
      PORT_PortNegCnf(p_mcb, dlci, &s, RFCOMM_SUCCESS);
      return;
    }
    // Propose RTS/CTS flow control.
    p_port->peer_port_pars.fc_type = RFCOMM_FC_RTR_ON_BOTH;
    // Marked before the command is sent, as the answer would otherwise be dropped as unexpected.
    expected |= RFC_RSP_RPN;
    rfc_send_rpn(p_mcb, dlci, TRUE, &p_port->peer_port_pars, RFCOMM_RPN_PM_RTR);
    rfc_port_timer_start(p_port, RFC_T2_TIMEOUT);
    return;
  }
  expected &= static_cast<uint8_t>(~RFC_RSP_RPN);
  // The peer accepts a proposal by returning its mask bits. The comparison needs every bit of one
  // pair, so an answer that confirms only part of it counts as a refusal.
  if ((mask & RFCOMM_RPN_PM_RTR) == RFCOMM_RPN_PM_RTR || (mask & RFCOMM_RPN_PM_RTC) == RFCOMM_RPN_PM_RTC) {
    PORT_PortNegCnf(p_mcb, dlci, &s, RFCOMM_SUCCESS);
    return;
  }
  // peer_port_pars.fc_type remembers what was proposed last and so picks the next step: RTS/CTS,
  // then DTR/DSR, then none. Each refusal moves one step down, so the exchange ends after two
  // proposals at most.
  if (p_port->peer_port_pars.fc_type == RFCOMM_FC_RTR_ON_BOTH) {
    // RTS/CTS refused: propose DTR/DSR.
    p_port->peer_port_pars.fc_type = RFCOMM_FC_RTC_ON_BOTH;
    expected |= RFC_RSP_RPN;
    rfc_send_rpn(p_mcb, dlci, TRUE, &p_port->peer_port_pars, RFCOMM_RPN_PM_RTC);
    rfc_port_timer_start(p_port, RFC_T2_TIMEOUT);
  } else if (p_port->peer_port_pars.fc_type == RFCOMM_FC_RTC_ON_BOTH) {
    // Both refused: no flow control.
    p_port->peer_port_pars.fc_type = PORT_FC_OFF;
    // Running without flow control is still a success, so the port's opening goes on.
    PORT_PortNegCnf(p_mcb, dlci, &s, RFCOMM_SUCCESS);
  }
}

void rfc_process_msc(tRFC_MCB* p_mcb, BOOLEAN is_command, tRFC_FRAME_INFO* p_frame) {
  const auto& msc = p_frame->msc;
  tPORT* p_port = port_find_mcb_dlci_port(p_mcb, msc.dlci);
  if (p_port == nullptr) return;
  tPORT_CTRL pars{};
  const uint8_t sig = msc.signals;
  // Translates the signal bits on the wire into the port layer's own: RTC and DV together become
  // PORT_DTRDSR_ON and PORT_DCD_ON.
  pars.modem_signal = static_cast<uint8_t>(((sig & RFCOMM_MSC_RTC) ? PORT_DTRDSR_ON : 0) |
                                           ((sig & RFCOMM_MSC_RTR) ? PORT_CTSRTS_ON : 0) |
                                           ((sig & RFCOMM_MSC_IC) ? PORT_RING_ON : 0) |
                                           ((sig & RFCOMM_MSC_DV) ? PORT_DCD_ON : 0));
  pars.fc = (sig & RFCOMM_MSC_FC) ? 1 : 0;
  // The duration has meaning only when the message carried a break field; 0 stands for no break.
  pars.break_signal = msc.break_present ? msc.break_duration : 0;
  pars.discard_buffers = 0;
  pars.break_signal_seq = 1;
  if (is_command) {
    // The response returns the signals just received.
    rfc_send_msc(p_mcb, msc.dlci, FALSE, &pars);
    // With credit-based flow control the credits decide when to send, so the FC bit is left out of
    // account.
    if (p_mcb->flow != PORT_FC_CREDIT) {
      p_port->peer_ctrl.fc = pars.fc;
      // Reported only on a change. FC set means the peer cannot receive, hence the negation: fc 1
      // reports sending as disabled.
      if (pars.fc != p_port->tx.peer_fc) PORT_FlowInd(p_mcb, msc.dlci, !pars.fc);
    }
    PORT_ControlInd(p_mcb, msc.dlci, &pars);
    return;
  }
  // Only an awaited response stops the timer and is confirmed; others are dropped.
  if (!(p_port->rfc.expected_rsp & RFC_RSP_MSC)) return;
  p_port->rfc.expected_rsp &= static_cast<uint8_t>(~RFC_RSP_MSC);
  rfc_port_timer_stop(p_port);
  PORT_ControlCnf(p_mcb, msc.dlci, &pars);
}

void rfc_process_rls(tRFC_MCB* p_mcb, BOOLEAN is_command, tRFC_FRAME_INFO* p_frame) {
  const auto& rls = p_frame->rls;
  if (is_command) {
    // The port layer hears of the line status before it is returned to the peer as the response.
    PORT_LineStatusInd(p_mcb, rls.dlci, rls.line_status);
    rfc_send_rls(p_mcb, rls.dlci, FALSE, rls.line_status);
    return;
  }
  tPORT* p_port = port_find_mcb_dlci_port(p_mcb, rls.dlci);
  // Nothing is reported upward for a response; it only ends the wait and its timer.
  if (p_port == nullptr || !(p_port->rfc.expected_rsp & RFC_RSP_RLS)) return;
  p_port->rfc.expected_rsp &= static_cast<uint8_t>(~RFC_RSP_RLS);
  rfc_port_timer_stop(p_port);
}

void rfc_process_nsc(tRFC_MCB*, tRFC_FRAME_INFO*) {}

// The response needs no action, but the buffer was handed over and has to be freed.
void rfc_process_test_rsp(tRFC_MCB*, BT_HDR* p_buf) { GKI_freebuf(p_buf); }

void rfc_process_fcon(tRFC_MCB* p_mcb, BOOLEAN is_command) {
  // A response only acknowledges our own command and must not change the peer's flow state.
  if (!is_command) return;
  p_mcb->peer_fcoff = FALSE;
  rfc_send_fcon(p_mcb, FALSE);
  // Two separate conditions can stop sending: the peer's FCOFF and congestion of the channel. The
  // ports resume only when both are gone, so with l2cap_congested still set this just records the
  // change. DLCI 0 stands for the whole multiplexer.
  if (!p_mcb->l2cap_congested) PORT_FlowInd(p_mcb, 0, TRUE);
}

void rfc_process_fcoff(tRFC_MCB* p_mcb, BOOLEAN is_command) {
  if (!is_command) return;
  p_mcb->peer_fcoff = TRUE;
  // Stops the ports before the command is acknowledged, without a look at congestion, since either
  // condition alone is enough to stop.
  PORT_FlowInd(p_mcb, 0, FALSE);
  rfc_send_fcoff(p_mcb, FALSE);
}
