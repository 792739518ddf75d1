// Received packets to state-machine events: the opcode and response-code
// verifiers, the session checks of requests and responses, single response
// mode, receive flow control, the prepend of the opcode part, the
// session-parameter helpers and the hex dump.
#include <cstdio>
#include <cstring>

#include "l2cap/l2c_api.h"
#include "obex/obx_int.h"
#include "rfcomm/port_api.h"
#include "runtime/gki/byte_io.h"

// Turns received packets into state-machine events for both server and client. The two verifiers
// store the opcode and its event in the packet's receive header; obx_sr_proc_pkt and
// obx_cl_proc_pkt read them from there, so that header must be filled before either runs. These
// two check session, connection and authentication data, then pass the packet on to obx_ssm_event
// or obx_csm_event. The queue helpers share the stopped flag of the link, and the rest build or
// read opcode parts, session-parameter triplets and trace output.
uint8_t obx_verify_request(uint8_t opcode, tOBX_RX_HDR* p_rxh) {
  uint8_t evt = OBX_BAD_SM_EVT;
  const bool final = (opcode & OBX_FINAL) != 0;
  switch (opcode & ~OBX_FINAL) {
    case OBX_REQ_CONNECT:
      if (final) evt = OBX_CONNECT_REQ_SM_EVT;
      break;
    case OBX_REQ_DISCONNECT:
      if (final) evt = OBX_DISCONNECT_REQ_SM_EVT;
      break;
    // PUT and GET may span several packets, so they count with or without the final bit; the other
    // requests stay OBX_BAD_SM_EVT without it.
    case OBX_REQ_PUT:
      evt = OBX_PUT_REQ_SM_EVT;
      break;
    case OBX_REQ_GET:
      evt = OBX_GET_REQ_SM_EVT;
      break;
    case OBX_REQ_SETPATH:
      if (final) evt = OBX_SETPATH_REQ_SM_EVT;
      break;
    case OBX_REQ_ACTION:
      if (final) evt = OBX_ACTION_REQ_SM_EVT;
      break;
    case OBX_REQ_SESSION:
      if (final) evt = OBX_SESSION_REQ_SM_EVT;
      break;
    case OBX_REQ_ABORT:
      if (final) evt = OBX_ABORT_REQ_SM_EVT;
      break;
    default:
      break;
  }
  if (p_rxh != nullptr) {
    p_rxh->code = opcode;
    p_rxh->sm_evt = evt;
  }
  return evt;
}

// A response needs the final bit and a code listed in the zero-terminated obx_rsp_code; otherwise
// the event stays OBX_BAD_SM_EVT. Listed codes up to OBX_RSP_PARTIAL_CONTENT confirm success,
// higher ones failure, and CONTINUE has its own event. p_rxh may be null when only the event is
// wanted.
uint8_t obx_verify_response(uint8_t opcode, tOBX_RX_HDR* p_rxh) {
  uint8_t evt = OBX_BAD_SM_EVT;
  if ((opcode & OBX_FINAL) != 0) {
    const uint8_t code = opcode & ~OBX_FINAL;
    if (code == OBX_RSP_CONTINUE) {
      evt = OBX_CONT_CFM_SM_EVT;
    } else {
      for (const uint8_t* p = obx_rsp_code; *p != 0; ++p) {
        if (*p == code) {
          evt = code <= OBX_RSP_PARTIAL_CONTENT ? OBX_OK_CFM_SM_EVT : OBX_FAIL_CFM_SM_EVT;
          break;
        }
      }
    }
  }
  if (p_rxh != nullptr) {
    p_rxh->code = opcode;
    p_rxh->sm_evt = evt;
  }
  return evt;
}

// Updates the single response mode bits in *p_srm from the packet's headers and returns
// OBX_SRM_WAIT when the peer asks for a wait, else 0. A value of 0 means the mode is off, and the
// headers are not even read.
uint8_t obx_read_srm(uint8_t* p_srm, BOOLEAN is_client, BT_HDR* p_pkt) {
  if (*p_srm == 0) return 0;
  uint8_t srm = *p_srm;
  const uint8_t asked = srm & OBX_SRM_REQING;
  srm &= ~OBX_SRM_REQING;
  bool allow_param = false;
  uint8_t v = 0;
  if (OBX_Read1ByteHdr(p_pkt, OBX_HI_SRM, &v) && v == 1) {
    // A server only notes the peer's request here, while a client engages the mode only if it had
    // asked for it, so an unasked SRM header has no effect on it.
    if (!is_client) {
      srm |= OBX_SRM_REQING;
      allow_param = true;
    } else if (asked != 0) {
      srm |= OBX_SRM_ENGAGE;
      allow_param = true;
    }
  }
  // The wait parameter counts in the packet that carries a valid SRM header and then in an
  // unbroken run after it. The first packet without it clears OBX_SRM_PARAM_AL, and later ones are
  // ignored until a new SRM header.
  if (!allow_param && (srm & OBX_SRM_PARAM_AL) != 0) allow_param = true;
  uint8_t result = 0;
  if (allow_param && OBX_Read1ByteHdr(p_pkt, OBX_HI_SRM_PARAM, &v) && v == 1) {
    srm |= OBX_SRM_PARAM_AL;
    result = OBX_SRM_WAIT;
  } else {
    srm &= ~OBX_SRM_PARAM_AL;
  }
  *p_srm = srm;
  return result;
}

// Tells whether a request may leave out the connection ID because it continues a running
// operation. ABORT passes in every state, PUT and GET only in their own transaction or SRM states.
BOOLEAN obx_is_get_or_put_cont(tOBX_SR_SESS_CB* p_scb, uint8_t opcode) {
  const uint8_t code = opcode & ~OBX_FINAL;
  if (code == OBX_REQ_ABORT) return TRUE;
  if (code == OBX_REQ_PUT) return p_scb->state == OBX_SS_PUT_TRANSACTION || p_scb->state == OBX_SS_PUT_SRM;
  if (code == OBX_REQ_GET) return p_scb->state == OBX_SS_GET_TRANSACTION || p_scb->state == OBX_SS_GET_SRM;
  return FALSE;
}

// Checks a request against the session and hands it to the server state machine. The packet is
// used up in every case: freed here or passed to obx_ssm_event. Returns 1 only when a left-over
// PUT was dropped, and 0 otherwise, also after a final answer was sent again.
uint8_t obx_sr_proc_pkt(tOBX_SR_SESS_CB* p_scb, BT_HDR* p_pkt) {
  tOBX_RX_HDR* p_rxh = obx_rx_hdr(p_pkt);
  uint8_t sm_evt = p_rxh->sm_evt;
  const uint8_t code = p_rxh->code;
  p_scb->param = {};
  p_scb->api_evt = static_cast<tOBX_EVT>(p_pkt->event);
  p_scb->param.other.final = (code & OBX_FINAL) != 0;
  uint32_t conn_id = 0;
  const BOOLEAN has_cid = OBX_Read4ByteHdr(p_pkt, OBX_HI_CONN_ID, &conn_id);
  uint8_t ssn = 0;
  const BOOLEAN has_ssn = OBX_Read1ByteHdr(p_pkt, OBX_HI_SESSION_SN, &ssn);

  if ((p_scb->srm & OBX_SRM_ABORT) != 0) {
    uint8_t num_body = 0;
    const uint8_t num = OBX_ReadNumHdrs(p_pkt, &num_body);
    // Counts headers other than body, connection ID and sequence number. A PUT with one of each
    // gives 3 - 1 - 1 - 1 = 0 and is a left-over; one that also carries another header gives 1 and
    // is treated as a new request.
    const uint8_t other = static_cast<uint8_t>(num - num_body - (has_cid ? 1 : 0) - (has_ssn ? 1 : 0));
    if (sm_evt == OBX_PUT_REQ_SM_EVT && other == 0) {
      // A left-over of an SRM PUT already ended by an error response.
      p_scb->ssn = static_cast<uint8_t>(ssn + 1);
      GKI_freebuf(p_pkt);
      p_scb->api_evt = OBX_NULL_EVT;
      return 1;
    }
    // A new request ends the skipping: only the enable bit survives, so the abort mark and any
    // engaged mode are gone.
    p_scb->srm &= OBX_SRM_ENABLE;
  }

  uint8_t rsp = OBX_RSP_OK;
  if (p_scb->sess_st == OBX_SESS_ACTIVE && (p_scb->sess_flags & OBX_SR_SESS_FLAG_RESUMED) != 0 && has_ssn &&
      (ssn == p_scb->ssn || static_cast<uint8_t>(ssn + 1) == p_scb->ssn) && obx_sr_resend_final(p_scb, p_pkt, ssn)) {
    // The first request after a resume repeats the one whose answer ended its
    // operation and went with the link: that same answer goes again.
    p_scb->sess_flags &= ~OBX_SR_SESS_FLAG_RESUMED;
    GKI_freebuf(p_pkt);
    p_scb->api_evt = OBX_NULL_EVT;
    return 0;
  }
  // In an active session each request must carry the expected sequence number. SESSION and ABORT
  // are exempt from this check.
  if (p_scb->sess_st == OBX_SESS_ACTIVE && sm_evt != OBX_SESSION_REQ_SM_EVT && sm_evt != OBX_ABORT_REQ_SM_EVT) {
    if (!has_ssn) {
      rsp = OBX_RSP_BAD_REQUEST;
    } else if (ssn == p_scb->ssn) {
      p_scb->param.other.ssn = ssn;
      // The client has moved on: its last answer arrived.
      obx_sr_drop_final(p_scb);
    } else if ((p_scb->sess_flags & OBX_SR_SESS_FLAG_RESUMED) != 0 && static_cast<uint8_t>(ssn + 1) == p_scb->ssn) {
      // After a resume the client may repeat its last request, so the expected number steps back
      // by one: with 6 expected, a 5 is accepted and becomes current. The cast lets 255 count as
      // the number before 0.
      p_scb->ssn = ssn;
      p_scb->param.other.ssn = ssn;
    } else {
      rsp = OBX_RSP_BAD_REQUEST;
    }
    p_scb->sess_flags &= ~OBX_SR_SESS_FLAG_RESUMED;
  }

  // A CONNECT or SETPATH too short for its fixed fields is refused.
  if ((sm_evt == OBX_CONNECT_REQ_SM_EVT && p_pkt->len < OBX_CONN_HDRS_OFFSET) ||
      (sm_evt == OBX_SETPATH_REQ_SM_EVT && p_pkt->len < OBX_SETPATH_HDRS_OFFSET)) {
    OBX_PEER_WARNING("short request 0x%x len:%d", code, p_pkt->len);
    sm_evt = OBX_BAD_REQ_SSM_EVT;
    p_scb->api_evt = OBX_NULL_EVT;
  }

  if (sm_evt == OBX_CONNECT_REQ_SM_EVT) {
    hvp::ByteReader r(bt_hdr_data(p_pkt), p_pkt->len);
    // Skips opcode, two length bytes, version and flags to reach the peer's packet length.
    r.skip(5);
    uint16_t mtu = r.u16be();
    if (mtu > OBX_MAX_MTU) mtu = OBX_MAX_MTU;
    // Only 0 is raised: a smaller length stays, so a server without target can refuse it.
    if (mtu == 0) mtu = OBX_MIN_MTU;
    p_scb->param.conn.handle = p_scb->handle & 0xFF;
    p_scb->param.conn.mtu = mtu;
    OBX_GetPeerAddr(p_scb->handle, p_scb->param.conn.peer_addr);
    p_scb->ll_cb.tx_mtu = mtu;
  } else if (sm_evt == OBX_SESSION_REQ_SM_EVT) {
    if (has_cid) {
      OBX_PEER_ERROR("Session command should not use Connection ID: 0x%x", conn_id);
      sm_evt = OBX_BAD_REQ_SSM_EVT;
    }
  } else if (sm_evt != OBX_BAD_SM_EVT && sm_evt != OBX_BAD_REQ_SSM_EVT) {
    bool ok;
    if (has_cid) {
      ok = conn_id == p_scb->conn_id;
    } else {
      // Without a connection ID the request passes if this session has none either, or if it
      // continues a GET, PUT or ABORT.
      ok = p_scb->conn_id == 0 || obx_is_get_or_put_cont(p_scb, code);
    }
    OBX_TRACE_DEBUG("Connection ID: 0x%x/0x%x state:%d", conn_id, p_scb->conn_id, p_scb->state);
    if (!ok) {
      sm_evt = OBX_BAD_REQ_SSM_EVT;
      p_scb->api_evt = OBX_NULL_EVT;
    }
  }

  if (sm_evt == OBX_PUT_REQ_SM_EVT) {
    // Only a PUT that is complete in one packet can be classified here. No body header means
    // delete, an empty end-of-body means create, and anything else is a plain put.
    if ((code & OBX_FINAL) != 0 && p_scb->state == OBX_SS_CONNECTED) {
      uint8_t* p_body = nullptr;
      uint16_t body_len = 0;
      BOOLEAN end = FALSE;
      const uint8_t nb = OBX_ReadBodyHdr(p_pkt, &p_body, &body_len, &end);
      uint8_t type = OBX_PT_PUT;
      if (nb == 0) {
        type = OBX_PT_DELETE;
      } else if (end && body_len == 0) {
        type = OBX_PT_CREATE;
      }
      p_scb->param.put.type = type;
      OBX_TRACE_API("Put request type: %d", type);
    }
  } else if (sm_evt == OBX_SETPATH_REQ_SM_EVT) {
    hvp::ByteReader r(bt_hdr_data(p_pkt), p_pkt->len);
    r.skip(3);
    p_scb->param.sp.flag = r.u8();
  }

  p_scb->sess_flags |= obx_read_srm(&p_scb->srm, FALSE, p_pkt);

  // An abort, or a request already marked bad by now, leaves cur_op as it was, so it still names
  // the earlier operation.
  if (sm_evt != OBX_ABORT_REQ_SM_EVT && sm_evt != OBX_BAD_REQ_SSM_EVT) {
    p_scb->cur_op = (code & OBX_FINAL) != 0 ? code : static_cast<uint8_t>(code & ~OBX_FINAL);
  }
  // A failed sequence check takes effect only here and overrides whatever event the checks above
  // chose.
  if (rsp != OBX_RSP_OK) sm_evt = OBX_BAD_REQ_SSM_EVT;
  // Both values are copied first, because the event may change the session block and hands the
  // packet away.
  const tOBX_HANDLE handle = p_scb->handle;
  const bool rfc = p_scb->ll_cb.p_send_fn == obx_rfc_snd_msg;
  obx_ssm_event(p_scb, sm_evt, p_pkt);
  // The session now taken, the server's next session listens for the next client.
  if (sm_evt == OBX_CONNECT_REQ_SM_EVT && rfc) obx_add_port(handle);
  return 0;
}

// Takes a response through to the client state machine. The packet is freed on the short CONNECT
// path and otherwise goes to obx_csm_event, so the caller must not use it afterwards.
void obx_cl_proc_pkt(tOBX_CL_CB* p_cb, BT_HDR* p_pkt) {
  tOBX_RX_HDR* p_rxh = obx_rx_hdr(p_pkt);
  const uint8_t sm_evt = p_rxh->sm_evt;
  p_cb->rsp_code = p_rxh->code & ~OBX_FINAL;
  const bool connect_rsp = p_cb->state == OBX_CS_CONNECT_REQ_SENT;
  // The event follows from the client's state, not from the packet, and must be set before the
  // trace call below, which derives its display type from it.
  p_pkt->event = connect_rsp ? OBX_CONNECT_RSP_EVT : OBX_PUT_RSP_EVT;
  if (connect_rsp && p_pkt->len < OBX_CONN_HDRS_OFFSET) {
    // No answer fits a malformed response: the transport goes.
    OBX_PEER_WARNING("short CONNECT response len:%d - Disconnecting", p_pkt->len);
    GKI_freebuf(p_pkt);
    if (p_cb->ll_cb.p_close_fn != nullptr && p_cb->ll_cb.id != 0) p_cb->ll_cb.p_close_fn(p_cb->ll_cb.id);
    return;
  }
  if (connect_rsp) {
    hvp::ByteReader r(bt_hdr_data(p_pkt), p_pkt->len);
    r.skip(5);
    uint16_t mtu = r.u16be();
    if (mtu > OBX_MAX_MTU) mtu = OBX_MAX_MTU;
    // As on the server side, a length of 0 is replaced by the minimum, while other small values
    // are kept.
    if (mtu == 0) mtu = OBX_MIN_MTU;
    p_cb->param.conn.handle = p_cb->ll_cb.handle;
    p_cb->param.conn.mtu = mtu;
    std::memcpy(p_cb->param.conn.peer_addr, p_cb->peer_addr, BD_ADDR_LEN);
    p_cb->ll_cb.tx_mtu = mtu;
    uint32_t cid = 0;
    if (OBX_Read4ByteHdr(p_pkt, OBX_HI_CONN_ID, &cid)) {
      p_cb->conn_id = cid;
      OBX_TRACE_DEBUG("Connection ID: 0x%x", cid);
    }
  }
  if (p_cb->sess_st == OBX_SESS_ACTIVE) {
    uint8_t ssn = 0;
    if (OBX_Read1ByteHdr(p_pkt, OBX_HI_SESSION_SN, &ssn)) {
      p_cb->param.other.ssn = ssn;
      OBX_TRACE_DEBUG("ssn:%d", ssn);
    }
  }
  obx_trace_pkt(p_pkt, static_cast<uint8_t>(obx_api_evt_to_disp_type(p_pkt->event) | 0x80));

  // The server was challenged, so an OK counts only with a digest equal to the one held in p_auth.
  // A missing p_auth, a missing triplet or a wrong length fails just like a mismatch.
  if (p_cb->auth_state == OBX_AS_CHALLENGED && p_cb->rsp_code == OBX_RSP_OK) {
    tOBX_TRIPLET items[3];
    uint8_t num = 3;
    bool good = false;
    if (p_cb->p_auth != nullptr && OBX_ReadTriplet(p_pkt, OBX_HI_AUTH_RSP, items, &num)) {
      const uint8_t ind = obx_read_triplet(items, num, OBX_DIGEST_RSP_TAG);
      // Only a whole digest is compared.
      if (ind < num && items[ind].len == OBX_DIGEST_SIZE && p_cb->p_auth->len >= OBX_DIGEST_SIZE &&
          std::memcmp(items[ind].p_array, bt_hdr_data(p_cb->p_auth), OBX_DIGEST_SIZE) == 0) {
        good = true;
      }
    }
    if (!good) {
      OBX_PEER_ERROR("Failed - server does not provide good digest");
      // The failure travels in auth_state and rsp_code; sm_evt keeps the value from the receive
      // header.
      p_cb->auth_state = OBX_AS_BAD_DIGEST;
      p_cb->rsp_code = OBX_RSP_FAILED;
    }
    // The expected digest serves for one comparison and is released whatever the outcome.
    if (p_cb->p_auth != nullptr) {
      GKI_freebuf(p_cb->p_auth);
      p_cb->p_auth = nullptr;
    }
  }
  p_cb->srmp = obx_read_srm(&p_cb->srm, TRUE, p_pkt);
  obx_csm_event(p_cb, sm_evt, p_pkt);
}

// Lets the peer send again after obx_queue_rx stopped it. The stopped flag pairs each stop with
// one restart, so calling this on a running link does nothing. The send function tells whether the
// link is L2CAP or RFCOMM.
void obx_flow_control(tOBX_COMM_CB* p_lcb) {
  OBX_TRACE_DEBUG("obx_flow_control stopped:%d", p_lcb->stopped);
  if (!p_lcb->stopped) return;
  if (p_lcb->p_send_fn == obx_l2c_snd_msg) {
    L2CA_FlowControl(p_lcb->id, TRUE);
  } else {
    PORT_FlowControl(p_lcb->id, TRUE);
  }
  p_lcb->stopped = FALSE;
}

void obx_queue_rx(tOBX_COMM_CB* p_lcb, BT_HDR* p_pkt) {
  GKI_enqueue(&p_lcb->rx_q, p_pkt);
  // The packet is queued before the test, so with a limit of 3 the fourth one stops the peer.
  // Packets that still arrive after that are queued as well, without a second stop call.
  if (p_lcb->rx_q.count > obx_cb.max_rx_qcount && !p_lcb->stopped) {
    p_lcb->stopped = TRUE;
    if (p_lcb->p_send_fn == obx_l2c_snd_msg) {
      L2CA_FlowControl(p_lcb->id, FALSE);
    } else {
      PORT_FlowControl(p_lcb->id, FALSE);
    }
  }
}

// Releases what the link still holds: the partly handled receive message, the queued packets and
// the pending send message. The pointers are nulled, so a second call finds nothing to free.
void obx_free_buf(tOBX_COMM_CB* p_lcb) {
  if (p_lcb->p_rxmsg != nullptr) {
    OBX_TRACE_WARNING("obx_free_buf release p_rxmsg");
    GKI_freebuf(p_lcb->p_rxmsg);
    p_lcb->p_rxmsg = nullptr;
  }
  if (!GKI_queue_is_empty(&p_lcb->rx_q)) {
    OBX_TRACE_WARNING("obx_free_buf release rx_q");
    while (void* p = GKI_dequeue(&p_lcb->rx_q)) GKI_freebuf(p);
  }
  if (p_lcb->p_txmsg != nullptr) {
    OBX_TRACE_WARNING("obx_free_buf release p_txmsg");
    GKI_freebuf(p_lcb->p_txmsg);
    p_lcb->p_txmsg = nullptr;
  }
}

namespace {

// Puts the opcode part in front of the headers, in the free space below offset. A null packet gets
// a new buffer first. On refusal the packet is freed and null returned, so the caller must go on
// with the returned pointer only. At least 3 bytes are needed, since the length field occupies the
// second and third.
BT_HDR* prepend(BT_HDR* p_pkt, const uint8_t* p_data, uint16_t data_len) {
  if (p_pkt == nullptr) {
    p_pkt = OBX_HdrInit(0, 255);
    if (p_pkt == nullptr) return nullptr;
  }
  // The prepend area holds the opcode part; anything larger is a caller's fault.
  if (data_len > p_pkt->offset - sizeof(tOBX_RX_HDR) || data_len < 3 ||
      static_cast<uint32_t>(p_pkt->len) + data_len > 0xFFFF) {
    GKI_freebuf(p_pkt);
    return nullptr;
  }
  p_pkt->offset = static_cast<uint16_t>(p_pkt->offset - data_len);
  uint8_t* p = bt_hdr_data(p_pkt);
  std::memcpy(p, p_data, data_len);
  p_pkt->len = static_cast<uint16_t>(p_pkt->len + data_len);
  // The length covers the whole packet: 7 bytes put before 20 give 27, written as 00 1B over
  // whatever the caller had there.
  hvp::ByteWriter w(p + 1, 2);
  w.u16be(p_pkt->len);
  // Lowered by the bytes just added and held at 0, as the unsigned field would otherwise wrap to a
  // large value.
  p_pkt->layer_specific = p_pkt->layer_specific > data_len ? static_cast<uint16_t>(p_pkt->layer_specific - data_len) : 0;
  return p_pkt;
}

}  // namespace

BT_HDR* obx_cl_prepend_msg(tOBX_CL_CB*, BT_HDR* p_pkt, const uint8_t* p_data, uint16_t data_len) {
  return prepend(p_pkt, p_data, data_len);
}

BT_HDR* obx_sr_prepend_msg(BT_HDR* p_pkt, const uint8_t* p_data, uint16_t data_len) {
  return prepend(p_pkt, p_data, data_len);
}

// --- session parameters ---------------------------------------------------------------------

uint8_t obx_read_triplet(const tOBX_TRIPLET* p_trip, uint8_t num_trip, uint8_t tag) {
  for (uint8_t i = 0; i < num_trip; ++i) {
    if (p_trip[i].tag == tag) return i;
  }
  // Not found is reported as num_trip, so callers must compare the index before using it.
  return num_trip;
}

// Writes the timeout as a triplet with a 4-byte big-endian value: 600 becomes 00 00 02 58. p_array
// must point to 4 writable bytes. 0xFFFFFFFF adds no triplet, yet p_param receives the timeout
// either way.
BOOLEAN obx_add_timeout(tOBX_TRIPLET* p_trip, uint32_t timeout, tOBX_SESS_EVT* p_param) {
  BOOLEAN added = FALSE;
  if (timeout != 0xFFFFFFFFu && p_trip != nullptr && p_trip->p_array != nullptr) {
    p_trip->tag = 4;
    p_trip->len = 4;
    hvp::ByteWriter w(p_trip->p_array, 4);
    w.u32be(timeout);
    added = TRUE;
  }
  if (p_param != nullptr) p_param->timeout = timeout;
  return added;
}

// Settles on the smaller of the own and the peer's timeout: 600 here and 300 there give 300. An
// own value of 0 is first replaced by the one stored at p_toa. The result goes back to both
// places, and a missing triplet or one of another length leaves the own value standing.
uint32_t obx_read_timeout(const tOBX_TRIPLET* p_trip, uint8_t num, uint32_t* p_timeout, uint8_t* p_toa) {
  uint32_t tout = *p_timeout;
  if (tout == 0) {
    hvp::ByteReader r(p_toa, 4);
    tout = r.u32be();
  }
  const uint8_t ind = obx_read_triplet(p_trip, num, 4);
  if (ind < num && p_trip[ind].len == 4) {
    hvp::ByteReader r(p_trip[ind].p_array, 4);
    const uint32_t peer = r.u32be();
    OBX_TRACE_DEBUG("obx_read_timeout %d/%d", static_cast<int>(tout), static_cast<int>(peer));
    if (peer < tout) tout = peer;
  }
  OBX_TRACE_DEBUG("new timeout %d", static_cast<int>(tout));
  hvp::ByteWriter w(p_toa, 4);
  w.u32be(tout);
  *p_timeout = tout;
  return tout;
}

// Returns the object offset from its triplet, or 0 if it is absent, shorter than 4 bytes or too
// large for 32 bits. A caller cannot tell these cases from a real offset of 0.
uint32_t obx_read_obj_offset(const tOBX_TRIPLET* p_trip, uint8_t num) {
  const uint8_t ind = obx_read_triplet(p_trip, num, 6);
  if (ind == num || p_trip[ind].len < 4 || p_trip[ind].p_array == nullptr) return 0;
  const uint8_t len = p_trip[ind].len;
  const uint8_t* p = p_trip[ind].p_array;
  // Bytes before the last four must be zero: 00 00 00 00 00 00 10 00 yields 4096, while a 1 in any
  // of the first four yields 0.
  for (uint8_t i = 0; i + 4 < len; ++i) {
    if (p[i] != 0) return 0;
  }
  hvp::ByteReader r(p + len - 4, 4);
  return r.u32be();
}

void obxu_dump_hex(const uint8_t* p, const char* p_title, uint16_t len) {
  if (obx_trace_level.load(std::memory_order_relaxed) <= BT_TRACE_LEVEL_DEBUG - 1 || p == nullptr) return;
  OBX_TRACE_DEBUG("%s:", p_title != nullptr ? p_title : "");
  for (uint16_t off = 0; off < len; off += 16) {
    // A full row needs 6 characters for the offset, 48 for the bytes and a terminator, 55 of the
    // 56 available.
    char hex[16 * 3 + 8];
    char asc[17];
    int pos = std::snprintf(hex, sizeof(hex), "%04x: ", off);
    int k = 0;
    for (; k < 16 && off + k < len; ++k) {
      const uint8_t b = p[off + k];
      pos += std::snprintf(hex + pos, sizeof(hex) - static_cast<size_t>(pos), "%02x ", b);
      asc[k] = (b >= 0x20 && b <= 0x7A) ? static_cast<char>(b) : '.';
    }
    // Fills a short last row with blanks, three per missing byte, so that the text column stays
    // aligned.
    for (int j = k; j < 16; ++j) pos += std::snprintf(hex + pos, sizeof(hex) - static_cast<size_t>(pos), "   ");
    asc[k] = 0;
    OBX_TRACE_DEBUG("    %s  %s", hex, asc);
  }
}
