// The signalling parser: several commands per packet, each turned into a
// channel event or answered here (echo, information).
#include <cstring>

#include "l2cap/l2c_int.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/byte_io.h"

namespace {

// Ends the wait for peer information on all channels of the link, with only the peer address set
// in the event data. Callers clear w4_info_rsp first, whether the wait ended by an answer, a
// reject or a timeout.
void info_rsp_to_all(tL2C_LCB* p_lcb) {
  tL2C_CONN_INFO ci{};
  std::memcpy(ci.bd_addr, p_lcb->remote_bd_addr, BD_ADDR_LEN);
  for (tL2C_CCB* p = p_lcb->p_first_ccb; p != nullptr;) {
    // Read before the event runs, so the walk does not touch p after its handler has had it.
    tL2C_CCB* p_next = p->p_next_ccb;
    l2c_csm_execute(p, L2CEVT_L2CAP_INFO_RSP, &ci);
    p = p_next;
  }
}

// Checks the request in steps, each with its own refusal code, and allocates a channel only after
// the PSM and the source CID have passed. A refusal therefore leaves no channel to undo.
void conn_req(tL2C_LCB* p_lcb, uint8_t code, uint8_t id, hvp::ByteReader& r) {
  const uint16_t psm = r.u16le();
  const uint16_t rcid = r.u16le();
  // Only the AMP form carries a controller id, so it needs 5 bytes where the plain form needs 4.
  const uint8_t ctrl_id = code == L2CAP_CMD_AMP_CONN_REQ ? r.u8() : 0;
  // Returns without an answer here: r is the caller's reader, so parse_cmds sees the failed read
  // and sends the reject for a short request.
  if (!r.ok()) return;
  tL2C_RCB* p_rcb = l2cu_find_rcb_by_psm(psm);
  if (p_rcb == nullptr) {
    if (code == L2CAP_CMD_AMP_CONN_REQ) {
      LOGMSG_LIMITED(kL2cWarn, "L2CAP - rcvd AMP conn req for unknown PSM: %d", psm);
    } else {
      LOGMSG_LIMITED(kL2cWarn, "L2CAP - rcvd conn req for unknown PSM: %d", psm);
    }
    l2cu_reject_connection(p_lcb, rcid, id, L2CAP_CONN_NO_PSM, code);
    return;
  }
  // A client-only registration takes no incoming channel, whichever request asks.
  if (p_rcb->api.pL2CA_ConnectInd_Cb == nullptr) {
    LOGMSG_LIMITED(kL2cWarn, "L2CAP - rcvd conn req for outgoing-only connection PSM: %d", psm);
    l2cu_reject_connection(p_lcb, rcid, id, L2CAP_CONN_NO_PSM, code);
    return;
  }
  // The requester's endpoint must be a dynamic CID it does not use yet.
  if (rcid < L2CAP_BASE_APPL_CID) {
    LOGMSG_LIMITED(kL2cWarn, "L2CAP - rcvd conn req with invalid source CID: 0x%04x", rcid);
    l2cu_reject_connection(p_lcb, rcid, id, L2CAP_CONN_INVALID_SOURCE_CID, code);
    return;
  }
  if (l2cu_find_ccb_by_remote_cid(p_lcb, rcid) != nullptr) {
    LOGMSG_LIMITED(kL2cWarn, "L2CAP - rcvd conn req for source CID already in use: 0x%04x", rcid);
    l2cu_reject_connection(p_lcb, rcid, id, L2CAP_CONN_SOURCE_CID_IN_USE, code);
    return;
  }
  tL2C_CCB* p_ccb = l2cu_allocate_ccb(p_lcb, 0);
  if (p_ccb == nullptr) {
    LOGMSG_LIMITED(kL2cErr, "L2CAP - unable to allocate CCB");
    l2cu_reject_connection(p_lcb, rcid, id, L2CAP_CONN_NO_RESOURCES, code);
    return;
  }
  // Filled in before the event, because ci carries neither the request's identifier nor the
  // controller id, and the response must repeat that identifier.
  p_ccb->remote_id = id;
  p_ccb->p_rcb = p_rcb;
  p_ccb->remote_cid = rcid;
  p_ccb->create_ctrl_id = ctrl_id;
  tL2C_CONN_INFO ci{};
  std::memcpy(ci.bd_addr, p_lcb->remote_bd_addr, BD_ADDR_LEN);
  ci.psm = psm;
  ci.remote_cid = rcid;
  l2c_csm_execute(p_ccb, L2CEVT_L2CAP_CONNECT_REQ, &ci);
}

// The peer names its own endpoint first and ours second, so the channel is looked up by the second
// CID. The first only travels in ci; it is not stored in the channel here.
void conn_rsp(tL2C_LCB* p_lcb, uint8_t id, hvp::ByteReader& r) {
  tL2C_CONN_INFO ci{};
  ci.remote_cid = r.u16le();
  const uint16_t lcid = r.u16le();
  ci.l2cap_result = r.u16le();
  ci.l2cap_status = r.u16le();
  if (!r.ok()) return;
  tL2C_CCB* p_ccb = l2cu_find_ccb_by_cid(p_lcb, lcid);
  if (p_ccb == nullptr) {
    LOGMSG_LIMITED(kL2cWarn, "L2CAP - no CCB for conn rsp, LCID: %d RCID: %d", lcid, ci.remote_cid);
    return;
  }
  // The identifier must be that of the request the channel has outstanding. With local_id 5, a
  // response under 4 is dropped and the channel's state stays as it was.
  if (p_ccb->local_id != id) {
    LOGMSG_LIMITED(kL2cWarn, "L2CAP - con rsp - bad ID. Exp: %d Got: %d", p_ccb->local_id, id);
    return;
  }
  std::memcpy(ci.bd_addr, p_lcb->remote_bd_addr, BD_ADDR_LEN);
  // Refusal is the default, so any result other than success or pending, including values unknown
  // here, becomes the negative event.
  uint16_t evt = L2CEVT_L2CAP_CONNECT_RSP_NEG;
  if (ci.l2cap_result == L2CAP_CONN_OK) evt = L2CEVT_L2CAP_CONNECT_RSP;
  if (ci.l2cap_result == L2CAP_CONN_PENDING) evt = L2CEVT_L2CAP_CONNECT_RSP_PND;
  l2c_csm_execute(p_ccb, evt, &ci);
}

// Has three outcomes once the fixed fields are read: an unknown CID gets a command reject,
// unusable options get a configuration reject, and only a fully understood request reaches the
// state machine.
void config_req(tL2C_LCB* p_lcb, uint8_t id, hvp::ByteReader& r) {
  const uint16_t lcid = r.u16le();
  tL2CAP_CFG_INFO cfg{};
  cfg.flags = r.u16le();
  if (!r.ok()) return;
  const std::span<const uint8_t> opts = r.rest();
  bool bad = false;
  uint16_t rej_len = l2cu_parse_cfg_options(opts.data(), static_cast<uint16_t>(opts.size()), &cfg, &bad);
  tL2C_CCB* p_ccb = l2cu_find_ccb_by_cid(p_lcb, lcid);
  if (p_ccb == nullptr) {
    LOGMSG_LIMITED(kL2cWarn, "L2CAP - rcvd cfg req for unknown CID: 0x%04x", lcid);
    // Our endpoint as the peer named it; the request names no other.
    l2cu_send_peer_cmd_reject(p_lcb, L2CAP_CMD_REJ_INVALID_CID, id, lcid, 0);
    return;
  }
  // Must be set before either path below, since l2cu_send_peer_config_rej and the event are given
  // the channel but no identifier.
  p_ccb->remote_id = id;
  // rej_len counts the bytes of unknown mandatory options, while bad marks a malformed list.
  // Either one keeps the partly filled cfg away from the state machine.
  if (rej_len != 0 || bad) {
    l2cu_send_peer_config_rej(p_ccb, opts.data(), static_cast<uint16_t>(opts.size()), rej_len);
    return;
  }
  l2c_csm_execute(p_ccb, L2CEVT_L2CAP_CONFIG_REQ, &cfg);
}

// Matches the response by our CID and by the identifier of our last request. The peer's options go
// to the state machine in cfg along with the result, for a refusal too.
void config_rsp(tL2C_LCB* p_lcb, uint8_t id, hvp::ByteReader& r) {
  const uint16_t lcid = r.u16le();
  tL2CAP_CFG_INFO cfg{};
  cfg.flags = r.u16le();
  cfg.result = r.u16le();
  if (!r.ok()) return;
  const std::span<const uint8_t> opts = r.rest();
  bool bad = false;
  l2cu_parse_cfg_options(opts.data(), static_cast<uint16_t>(opts.size()), &cfg, &bad);
  tL2C_CCB* p_ccb = l2cu_find_ccb_by_cid(p_lcb, lcid);
  if (p_ccb == nullptr) {
    LOGMSG_LIMITED(kL2cWarn, "L2CAP - rcvd cfg rsp for unknown CID: 0x%04x", lcid);
    return;
  }
  if (p_ccb->local_id != id) {
    LOGMSG_LIMITED(kL2cWarn, "L2CAP - cfg rsp - bad ID. Exp: %d Got: %d", p_ccb->local_id, id);
    return;
  }
  // Pending counts as a positive response, so the handler has to read cfg.result to tell it from a
  // final OK.
  const bool ok = cfg.result == L2CAP_CFG_OK || cfg.result == L2CAP_CFG_PENDING;
  l2c_csm_execute(p_ccb, ok ? L2CEVT_L2CAP_CONFIG_RSP : L2CEVT_L2CAP_CONFIG_RSP_NEG, &cfg);
}

// The request names our endpoint first and the peer's second. Both must belong to the same channel
// before it is acted on, but only an unknown CID of ours is answered with a reject.
void disc_req(tL2C_LCB* p_lcb, uint8_t id, hvp::ByteReader& r) {
  const uint16_t lcid = r.u16le();
  const uint16_t rcid = r.u16le();
  if (!r.ok()) return;
  tL2C_CCB* p_ccb = l2cu_find_ccb_by_cid(p_lcb, lcid);
  if (p_ccb == nullptr) {
    LOGMSG_LIMITED(kL2cWarn, "L2CAP - rcvd disc req for unknown CID: 0x%04x", lcid);
    l2cu_send_peer_cmd_reject(p_lcb, L2CAP_CMD_REJ_INVALID_CID, id, lcid, rcid);
    return;
  }
  if (p_ccb->remote_cid != rcid) return;  // not the peer's endpoint of it: discarded
  p_ccb->remote_id = id;
  tL2C_CONN_INFO ci{};
  std::memcpy(ci.bd_addr, p_lcb->remote_bd_addr, BD_ADDR_LEN);
  l2c_csm_execute(p_ccb, L2CEVT_L2CAP_DISCONNECT_REQ, &ci);
}

// The CIDs keep the order of our request, so here the peer's endpoint comes first and ours second,
// the reverse of disc_req.
void disc_rsp(tL2C_LCB* p_lcb, uint8_t id, hvp::ByteReader& r) {
  const uint16_t rcid = r.u16le();
  const uint16_t lcid = r.u16le();
  if (!r.ok()) return;
  tL2C_CCB* p_ccb = l2cu_find_ccb_by_cid(p_lcb, lcid);
  // A response must fit in all three: our CID, the peer's CID and the identifier. Otherwise it is
  // dropped without a log line, as a late or repeated one may be.
  if (p_ccb == nullptr || p_ccb->remote_cid != rcid || p_ccb->local_id != id) return;
  tL2C_CONN_INFO ci{};
  std::memcpy(ci.bd_addr, p_lcb->remote_bd_addr, BD_ADDR_LEN);
  l2c_csm_execute(p_ccb, L2CEVT_L2CAP_DISCONNECT_RSP, &ci);
}

// Handles a two-step exchange: the extended features come first, then the fixed channel mask if
// the features announce one. Channels are told at the end of the exchange, not between the steps.
void info_rsp(tL2C_LCB* p_lcb, hvp::ByteReader& r) {
  const uint16_t info_type = r.u16le();
  const uint16_t result = r.u16le();
  if (!r.ok()) return;
  // An answer nobody asked for changes nothing: the waiting channels go on
  // only with the exchange they wait for.
  if (!p_lcb->w4_info_rsp) {
    LOGMSG_LIMITED(kL2cWarn, "L2CAP - rcvd info rsp not asked for, type: %d", info_type);
    return;
  }
  // The wait is closed before anything else, so that the follow-up request below starts from a
  // stopped timer and a cleared flag.
  btu_stop_timer(&p_lcb->info_timer_entry);
  p_lcb->w4_info_rsp = FALSE;
  // Records that this type was answered, whatever the result: type 2 sets bit 0x04, type 3 sets
  // 0x08. The bound keeps the shift inside the 8-bit field.
  if (info_type < 8) p_lcb->info_rx_bits |= static_cast<uint8_t>(1u << info_type);
  if (info_type == L2CAP_EXTENDED_FEATURES_INFO_TYPE) {
    if (result == 0) {
      const uint32_t fea = r.u32le();
      // A truncated feature field leaves peer_ext_fea unchanged and skips the second request, so
      // the exchange ends as it does for a failed result.
      if (r.ok()) p_lcb->peer_ext_fea = fea;
      if (r.ok() && (fea & L2CAP_EXTFEA_FIXED_CHNLS)) {
        l2cu_send_peer_info_req(p_lcb, L2CAP_FIXED_CHANNELS_INFO_TYPE);
        // Skips info_rsp_to_all, so the channels keep waiting until the fixed channel answer has
        // been handled.
        return;
      }
    }
    l2cu_process_fixed_chnl_resp(p_lcb);
  } else if (info_type == L2CAP_FIXED_CHANNELS_INFO_TYPE) {
    if (result == 0) {
      uint8_t mask[8];
      // Read through a local buffer, so a short answer leaves the stored mask whole instead of
      // half overwritten.
      if (r.bytes(mask, sizeof(mask))) std::memcpy(p_lcb->peer_chnl_mask, mask, sizeof(mask));
    }
    l2cu_process_fixed_chnl_resp(p_lcb);
  }
  info_rsp_to_all(p_lcb);
}

// Move commands go to a channel only while the AMP manager is registered; the
// event carries the controller id (request) or the result (u16).
void move_cmd(tL2C_LCB* p_lcb, uint8_t code, uint8_t id, hvp::ByteReader& r) {
  const uint16_t icid = r.u16le();
  uint16_t value = 0;
  // The controller id is one byte on the wire but is widened to 16 bits, because the handler gets
  // a pointer to the same uint16_t in each case. The confirmation response has no value, and its
  // event gets a null pointer.
  if (code == L2CAP_CMD_AMP_MOVE_REQ) value = r.u8();
  if (code == L2CAP_CMD_AMP_MOVE_RSP || code == L2CAP_CMD_AMP_MOVE_CFM) value = r.u16le();
  if (!r.ok()) return;
  const bool amp = l2cb.is_amp_registered != 0;
  // Requests and confirmations name the peer's CID, answers ours.
  const bool by_remote = code == L2CAP_CMD_AMP_MOVE_REQ || code == L2CAP_CMD_AMP_MOVE_CFM;
  // Without a registered AMP manager this stays null, so the command ends on the same log-only
  // path as one for an unknown CID.
  tL2C_CCB* p_ccb =
      !amp ? nullptr : by_remote ? l2cu_find_ccb_by_remote_cid(p_lcb, icid) : l2cu_find_ccb_by_cid(p_lcb, icid);
  if (p_ccb == nullptr) {
    switch (code) {
      case L2CAP_CMD_AMP_MOVE_REQ:
        LOGMSG_LIMITED(kL2cWarn, "L2CAP - rcvd AMP move req for unknown CID: 0x%04x  Ctrlr: %u", icid, value);
        break;
      case L2CAP_CMD_AMP_MOVE_RSP:
        LOGMSG_LIMITED(kL2cWarn, "L2CAP - rcvd AMP move rsp for unknown CID: 0x%04x  Result: %u", icid, value);
        break;
      case L2CAP_CMD_AMP_MOVE_CFM:
        LOGMSG_LIMITED(kL2cWarn, "L2CAP - rcvd AMP move cfm for unknown CID: 0x%04x  Result: %u", icid, value);
        break;
      default:
        LOGMSG_LIMITED(kL2cWarn, "L2CAP - rcvd AMP move cfm_rsp for unknown CID: 0x%04x", icid);
        break;
    }
    return;
  }
  switch (code) {
    case L2CAP_CMD_AMP_MOVE_REQ:
      p_ccb->remote_id = id;
      l2c_csm_execute(p_ccb, L2CEVT_AMP_MOVE_REQ, &value);
      break;
    case L2CAP_CMD_AMP_MOVE_RSP:
      l2c_csm_execute(p_ccb, L2CEVT_AMP_MOVE_RSP, &value);
      break;
    case L2CAP_CMD_AMP_MOVE_CFM:
      // The response takes the identifier directly and goes out before the event, so it does not
      // depend on what the handler does to the channel.
      l2cu_send_peer_move_cfm_rsp(p_ccb, id);
      l2c_csm_execute(p_ccb, L2CEVT_AMP_MOVE_CFM, &value);
      break;
    default:
      l2c_csm_execute(p_ccb, L2CEVT_AMP_MOVE_CFM_RSP, nullptr);
      break;
  }
}

}  // namespace

// Decodes a list of type, length, value options into c and returns the total size of the mandatory
// options it does not know, headers included. *p_bad is only ever set, so the caller must clear it
// first. Fields decoded before a fault stay in c, and a repeated option overwrites the earlier
// one.
uint16_t l2cu_parse_cfg_options(const uint8_t* p, uint16_t len, tL2CAP_CFG_INFO* c, bool* p_bad) {
  hvp::ByteReader r(p, len);
  uint16_t rej_len = 0;
  while (r.remaining() >= 2) {
    const uint8_t type = r.u8();
    const uint8_t olen = r.u8();
    // Checked against what is left of this command, not the whole packet.
    hvp::ByteReader v = r.sub(olen);
    if (!r.ok()) {
      *p_bad = true;
      return rej_len;
    }
    // The top bit of the type marks a hint, an option that may be ignored if unknown. It is masked
    // off before the comparison, so 0x81 is decoded as an MTU option just like 0x01.
    const uint8_t t = type & ~L2CAP_CFG_OPTION_HINT;
    // This range also bounds the index into kL2capOptLen.
    if (t >= L2CAP_CFG_TYPE_MTU && t <= L2CAP_CFG_TYPE_EXT_FLOW) {
      // A known option with another length than its own is malformed.
      if (olen != kL2capOptLen[t]) {
        *p_bad = true;
        return rej_len;
      }
      // The length has been matched already, so the reads from v are not checked one by one. A
      // field added to a case must agree with the table: QoS reads 1+1+5*4 = 22 bytes, FCR 3*1+3*2
      // = 9.
      switch (t) {
        case L2CAP_CFG_TYPE_MTU:
          c->mtu_present = TRUE;
          c->mtu = v.u16le();
          break;
        case L2CAP_CFG_TYPE_FLUSH_TOUT:
          c->flush_to_present = TRUE;
          c->flush_to = v.u16le();
          break;
        case L2CAP_CFG_TYPE_QOS:
          c->qos_present = TRUE;
          c->qos.qos_flags = v.u8();
          c->qos.service_type = v.u8();
          c->qos.token_rate = v.u32le();
          c->qos.token_bucket_size = v.u32le();
          c->qos.peak_bandwidth = v.u32le();
          c->qos.latency = v.u32le();
          c->qos.delay_variation = v.u32le();
          break;
        case L2CAP_CFG_TYPE_FCR:
          c->fcr_present = TRUE;
          c->fcr.mode = v.u8();
          c->fcr.tx_win_sz = v.u8();
          c->fcr.max_transmit = v.u8();
          c->fcr.rtrans_tout = v.u16le();
          c->fcr.mon_tout = v.u16le();
          c->fcr.mps = v.u16le();
          break;
        case L2CAP_CFG_TYPE_FCS:
          c->fcs_present = TRUE;
          c->fcs = v.u8();
          break;
        case L2CAP_CFG_TYPE_EXT_FLOW:
          c->ext_flow_spec_present = TRUE;
          c->ext_flow_spec.id = v.u8();
          c->ext_flow_spec.stype = v.u8();
          c->ext_flow_spec.max_sdu_size = v.u16le();
          c->ext_flow_spec.sdu_inter_time = v.u32le();
          c->ext_flow_spec.access_latency = v.u32le();
          c->ext_flow_spec.flush_timeout = v.u32le();
          break;
      }
    } else if (!(type & L2CAP_CFG_OPTION_HINT)) {
      // Counts the value plus its type and length bytes, so an unknown option with a 4-byte value
      // adds 6. An unknown hint adds nothing and is skipped.
      rej_len = static_cast<uint16_t>(rej_len + olen + 2);
    }
  }
  if (r.remaining() != 0) *p_bad = true;  // a lone type byte
  return rej_len;
}

namespace {

// Codes 2..16 that are even ask for an answer.
bool is_request(uint8_t code) { return code >= L2CAP_CMD_CONN_REQ && code <= L2CAP_CMD_AMP_MOVE_CFM && (code & 1) == 0; }

// A C-frame above our signalling MTU gets one Command Reject with the MTU,
// under the identifier of its first request; one of responses only is
// dropped.
void reject_oversized(tL2C_LCB* p_lcb, const uint8_t* p, uint16_t pkt_len) {
  // Walks the headers alone, without looking into the commands. A response with an 8-byte body at
  // offset 0 puts the next header at offset 12, and the first request found is answered and ends
  // the walk.
  hvp::ByteReader pkt(p, pkt_len);
  while (pkt.remaining() >= L2CAP_CMD_OVERHEAD) {
    const uint8_t code = pkt.u8();
    const uint8_t id = pkt.u8();
    const uint16_t cmd_len = pkt.u16le();
    // Tested before the length, so a request whose body runs past the available bytes is still
    // answered.
    if (is_request(code)) {
      l2cu_send_peer_cmd_reject(p_lcb, L2CAP_CMD_REJ_MTU_EXCEEDED, id, L2CAP_SIG_MTU, 0);
      return;
    }
    // A length beyond the frame ends the walk: the reader stands still at
    // its end, and the loop would never finish.
    if (cmd_len > pkt.remaining()) return;
    pkt.skip(cmd_len);
  }
}

// Declared ahead because process_l2cap_cmd calls it before its definition.
void parse_cmds(tL2C_LCB* p_lcb, const uint8_t* p, uint16_t pkt_len);

}  // namespace

// For a caller that may hold only the start of a frame: avail is the number of bytes readable at p
// and limits the walk, while pkt_len is the frame's full length and is only logged.
void l2c_reject_oversized_cmd(tL2C_LCB* p_lcb, const uint8_t* p, uint16_t avail, uint16_t pkt_len) {
  LOGMSG_LIMITED(kL2cWarn, "L2CAP - C-frame of %u bytes above the signalling MTU", pkt_len);
  reject_oversized(p_lcb, p, avail);
}

// Entry point for one signalling packet. One above the signalling MTU is refused as a whole, and
// none of its commands is carried out. Otherwise the answer budget is set up around parse_cmds.
void process_l2cap_cmd(tL2C_LCB* p_lcb, const uint8_t* p, uint16_t pkt_len) {
  if (pkt_len > L2CAP_SIG_MTU) {
    l2c_reject_oversized_cmd(p_lcb, p, pkt_len, pkt_len);
    return;
  }
  // Whatever one C-frame asks, it gets a bounded number of answers.
  const uint8_t nested = l2cb.in_sig_rx;
  const uint16_t left = l2cb.sig_answers_left;
  // Both values are saved above and put back below, so a call made while another packet is being
  // parsed returns the outer one its own flag and remaining count. A new early return between here
  // and the restore would break that.
  l2cb.in_sig_rx = TRUE;
  l2cb.sig_answers_left = L2CAP_MAX_ANSWERS_PER_PKT;
  parse_cmds(p_lcb, p, pkt_len);
  l2cb.in_sig_rx = nested;
  l2cb.sig_answers_left = left;
}

namespace {

// Splits the packet into commands and handles them strictly in order. A 4-byte header comes before
// each body, so a connection request with 4 bytes of data followed by an information request with
// 2 fills 8 + 6 = 14 bytes. Fewer than 4 bytes left over are ignored.
void parse_cmds(tL2C_LCB* p_lcb, const uint8_t* p, uint16_t pkt_len) {
  hvp::ByteReader pkt(p, pkt_len);
  while (pkt.remaining() >= L2CAP_CMD_OVERHEAD) {
    const uint8_t code = pkt.u8();
    const uint8_t id = pkt.u8();
    const uint16_t cmd_len = pkt.u16le();
    // With a wrong length the start of the next command is unknown, so the rest of the packet is
    // dropped. In a 12-byte packet, a first cmd_len of 10 exceeds the 8 bytes left; commands
    // handled earlier keep their effect.
    if (cmd_len > pkt.remaining()) {
      LOGMSG_LIMITED(kL2cWarn, "Command len bad  pkt_len: %d  cmd_len: %d  code: %d", pkt_len, cmd_len, code);
      return;
    }
    // Gives the handler a reader limited to this command and moves pkt past it, so the next header
    // is found however much of the body the handler reads.
    hvp::ByteReader r = pkt.sub(cmd_len);
    switch (code) {
      case L2CAP_CMD_REJECT: {
        const uint16_t reason = r.u16le();
        if (!r.ok()) break;
        // A peer that does not know information requests rejects them. That counts as the end of
        // the wait, and the channels go on without the peer's features.
        if (reason == L2CAP_CMD_REJ_NOT_UNDERSTOOD && p_lcb->w4_info_rsp) {
          btu_stop_timer(&p_lcb->info_timer_entry);
          p_lcb->w4_info_rsp = FALSE;
          info_rsp_to_all(p_lcb);
        } else if (reason == L2CAP_CMD_REJ_MTU_EXCEEDED) {
          L2C_WARNING_LIMITED("L2CAP - MTU rej Handle: %d MTU: %d", p_lcb->handle, r.u16le());
        } else if (reason == L2CAP_CMD_REJ_INVALID_CID) {
          // The CIDs are given from the peer's side, so its own endpoint comes first and ours
          // second.
          const uint16_t rcid = r.u16le();
          const uint16_t lcid = r.u16le();
          if (!r.ok()) break;
          L2C_WARNING_LIMITED("L2CAP - rej with CID invalid, LCID: 0x%04x RCID: 0x%04x", lcid, rcid);
          tL2C_CCB* p_ccb = l2cu_find_ccb_by_cid(p_lcb, lcid);
          // The peer no longer knows this channel, so it is ended by the event for a lost link
          // rather than by a disconnect request. Both CIDs must match, or the reject is only
          // logged.
          if (p_ccb != nullptr && p_ccb->remote_cid == rcid) l2c_csm_execute(p_ccb, L2CEVT_LP_DISCONNECT_IND, nullptr);
        }
        break;
      }
      case L2CAP_CMD_CONN_REQ:
      case L2CAP_CMD_AMP_CONN_REQ:
        conn_req(p_lcb, code, id, r);
        break;
      case L2CAP_CMD_CONN_RSP:
      case L2CAP_CMD_AMP_CONN_RSP:
        conn_rsp(p_lcb, id, r);
        break;
      case L2CAP_CMD_CONFIG_REQ:
        config_req(p_lcb, id, r);
        break;
      case L2CAP_CMD_CONFIG_RSP:
        config_rsp(p_lcb, id, r);
        break;
      case L2CAP_CMD_DISC_REQ:
        disc_req(p_lcb, id, r);
        break;
      case L2CAP_CMD_DISC_RSP:
        disc_rsp(p_lcb, id, r);
        break;
      case L2CAP_CMD_ECHO_REQ:
        // The echo data is not sent back: the response is always empty.
        l2cu_send_peer_echo_rsp(p_lcb, id, nullptr, 0);
        break;
      case L2CAP_CMD_ECHO_RSP:
        if (p_lcb->p_echo_rsp_cb != nullptr) {
          tL2CA_ECHO_RSP_CB cb = p_lcb->p_echo_rsp_cb;
          // Cleared before the call, so the callback runs once per registration, and one it
          // registers itself is not wiped afterwards.
          p_lcb->p_echo_rsp_cb = nullptr;
          cb(L2CAP_PING_RESULT_OK);
        }
        break;
      case L2CAP_CMD_INFO_REQ: {
        const uint16_t info_type = r.u16le();
        // A request too short for its type gets no response here; the check after the switch
        // rejects it.
        if (r.ok()) l2cu_send_peer_info_rsp(p_lcb, id, info_type);
        break;
      }
      case L2CAP_CMD_INFO_RSP:
        info_rsp(p_lcb, r);
        break;
      case L2CAP_CMD_AMP_MOVE_REQ:
      case L2CAP_CMD_AMP_MOVE_RSP:
      case L2CAP_CMD_AMP_MOVE_CFM:
      case L2CAP_CMD_AMP_MOVE_CFM_RSP:
        move_cmd(p_lcb, code, id, r);
        break;
      default:
        // Rejected; the commands after it are still answered, in order.
        LOGMSG_LIMITED(kL2cWarn, "L2CAP - bad cmd code: %d", code);
        l2cu_send_peer_cmd_reject(p_lcb, L2CAP_CMD_REJ_NOT_UNDERSTOOD, id, 0, 0);
        continue;
    }
    // A request too short for its fields is not understood either.
    if (!r.ok() && is_request(code)) {
      LOGMSG_LIMITED(kL2cWarn, "L2CAP - short cmd code: %d len: %d", code, cmd_len);
      l2cu_send_peer_cmd_reject(p_lcb, L2CAP_CMD_REJ_NOT_UNDERSTOOD, id, 0, 0);
    }
  }
}

}  // namespace

// Ends the wait when the peer has not answered, so that channels are not held up for good. It does
// nothing if an answer or a reject has already cleared the flag.
void l2c_info_timeout(tL2C_LCB* p_lcb) {
  if (!p_lcb->w4_info_rsp) return;
  for (tL2C_CCB* p = p_lcb->p_first_ccb; p != nullptr; p = p->p_next_ccb) {
    // While any channel is still in a security step, the timer is started again and the wait stays
    // open. One such channel is enough to hold back the event for all of them.
    if (p->chnl_state == CST_ORIG_W4_SEC_COMP || p->chnl_state == CST_TERM_W4_SEC_COMP) {
      btu_start_timer(&p_lcb->info_timer_entry, BTU_TTYPE_L2CAP_INFO, 3);
      return;
    }
  }
  p_lcb->w4_info_rsp = FALSE;
  // The wait is over in any case, but the event is sent only on a link that is neither idle nor
  // being taken down and that still has channels.
  if (p_lcb->link_state != LINK_IDLE && p_lcb->link_state != LINK_DISCONNECTING && p_lcb->p_first_ccb != nullptr) {
    info_rsp_to_all(p_lcb);
  }
}
