// BNEP's blocks, its control messages both ways, its filters and the framing
// of received and sent frames.
#include <atomic>
#include <cstring>

#include "bnep/bnep_int.h"
#include "runtime/btu/btu.h"

using hvp::ByteReader;
using hvp::ByteWriter;

namespace {

std::atomic<tBNEP_TRACE_GATE> g_trace_gate{nullptr};

// Header bytes after the type byte, by frame type.
constexpr uint16_t bnep_frame_hdr_sizes[] = {14, 1, 2, 8, 8};

bool is_multicast(const uint8_t* a) { return (a[0] & 0x01) != 0; }

// A pool-3 buffer for a control message, payload at offset 15.
BT_HDR* bnepu_ctrl_buf() {
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  if (p == nullptr) return nullptr;
  p->offset = BNEP_MINIMUM_OFFSET;
  p->len = 0;
  p->event = 0;
  p->layer_specific = 0;
  return p;
}

ByteWriter bnepu_writer(BT_HDR* p) {
  return ByteWriter(bt_hdr_data(p), GKI_get_buf_size(p) - BT_HDR_SIZE - p->offset);
}

void bnepu_send_ctrl(tBNEP_CONN* p_bcb, BT_HDR* p, ByteWriter& w) {
  if (!w.ok()) {
    GKI_freebuf(p);
    return;
  }
  p->len = static_cast<uint16_t>(w.pos());
  bnepu_check_send_packet(p_bcb, p);
}

void bnep_send_filter_rsp(tBNEP_CONN* p_bcb, uint8_t type, uint16_t code, const char* no_buf) {
  BT_HDR* p = bnepu_ctrl_buf();
  if (p == nullptr) {
    BNEP_TRACE_ERROR("%s", no_buf);
    return;
  }
  ByteWriter w = bnepu_writer(p);
  w.u8(BNEP_FRAME_CONTROL);
  w.u8(type);
  w.u16be(code);
  bnepu_send_ctrl(p_bcb, p, w);
}

bool bnepu_connected(const tBNEP_CONN* p_bcb) {
  return p_bcb->con_state == BNEP_STATE_CONNECTED || (p_bcb->con_flags & BNEP_FLAGS_CONN_COMPLETED) != 0;
}

bool bnep_read_uuid(ByteReader& r, uint8_t len, tSDP_UUID* u) {
  u->len = len;
  if (len == 2) {
    u->uu.uuid16 = r.u16be();
  } else if (len == 4) {
    u->uu.uuid32 = r.u32be();
  } else {
    r.bytes(u->uu.uuid128, 16);
  }
  return r.ok();
}

void bnep_write_uuid(ByteWriter& w, const tSDP_UUID& u) {
  if (u.len == 2) {
    w.u16be(u.uu.uuid16);
  } else if (u.len == 4) {
    w.u32be(u.uu.uuid32);
  } else {
    w.bytes(u.uu.uuid128, 16);
  }
}

bool uuid_equal16(const tSDP_UUID& a, const tSDP_UUID& b) {
  return a.len == 2 && b.len == 2 && a.uu.uuid16 == b.uu.uuid16;
}

void bnepu_process_peer_filter_set(tBNEP_CONN* p_bcb, ByteReader& m, uint16_t len) {
  if (!bnepu_connected(p_bcb)) {
    BNEP_TRACE_DEBUG("BNEP received filter set from peer when there is no connection");
    return;
  }
  ByteReader list = m.sub(len);
  const uint8_t* raw = list.rest().data();
  ByteReader r(raw, len);
  if ((len % 4) != 0) {
    BNEP_TRACE_EVENT("BNEP - bad filter len: %d", len);
    bnep_send_filter_rsp(p_bcb, BNEP_FILTER_NET_TYPE_RESPONSE_MSG, BNEP_FILTER_CRL_BAD_RANGE, "BNEP - no buffer filter rsp");
    return;
  }
  uint16_t start[BNEP_MAX_PROT_FILTERS];
  uint16_t end[BNEP_MAX_PROT_FILTERS];
  const uint16_t num = static_cast<uint16_t>(len / 4);
  for (uint16_t i = 0; i < num; ++i) {
    const uint16_t s = r.u16be();
    const uint16_t e = r.u16be();
    if (s > e) {
      bnep_send_filter_rsp(p_bcb, BNEP_FILTER_NET_TYPE_RESPONSE_MSG, BNEP_FILTER_CRL_BAD_RANGE,
                           "BNEP - no buffer filter rsp");
      return;
    }
    if (i < BNEP_MAX_PROT_FILTERS) {
      start[i] = s;
      end[i] = e;
    }
  }
  if (num > BNEP_MAX_PROT_FILTERS) {
    bnep_send_filter_rsp(p_bcb, BNEP_FILTER_NET_TYPE_RESPONSE_MSG, BNEP_FILTER_CRL_MAX_REACHED,
                         "BNEP - no buffer filter rsp");
    return;
  }
  if (bnep_cb.p_filter_ind_cb != nullptr) bnep_cb.p_filter_ind_cb(p_bcb->handle, TRUE, BNEP_SUCCESS, len, raw);
  p_bcb->rcvd_num_filters = num;
  for (uint16_t i = 0; i < num; ++i) {
    p_bcb->rcvd_prot_filter_start[i] = start[i];
    p_bcb->rcvd_prot_filter_end[i] = end[i];
  }
  bnep_send_filter_rsp(p_bcb, BNEP_FILTER_NET_TYPE_RESPONSE_MSG, BNEP_FILTER_CRL_OK, "BNEP - no buffer filter rsp");
}

void bnepu_process_peer_multicast_filter_set(tBNEP_CONN* p_bcb, ByteReader& m, uint16_t len) {
  if (!bnepu_connected(p_bcb)) {
    BNEP_TRACE_DEBUG("BNEP received multicast filter set from peer when there is no connection");
    return;
  }
  ByteReader list = m.sub(len);
  const uint8_t* raw = list.rest().data();
  ByteReader r(raw, len);
  if ((len % 12) != 0) {
    BNEP_TRACE_EVENT("BNEP - bad filter len: %d", len);
    bnep_send_filter_rsp(p_bcb, BNEP_FILTER_MULTI_ADDR_RESPONSE_MSG, BNEP_FILTER_CRL_BAD_RANGE,
                         "BNEP - no buffer filter rsp");
    return;
  }
  if (len > BNEP_MAX_MULTI_FILTERS * 12) {
    BNEP_TRACE_EVENT("BNEP - Too many filters");
    bnep_send_filter_rsp(p_bcb, BNEP_FILTER_MULTI_ADDR_RESPONSE_MSG, BNEP_FILTER_CRL_MAX_REACHED,
                         "BNEP - no buffer filter rsp");
    return;
  }
  const uint16_t num = static_cast<uint16_t>(len / 12);
  BD_ADDR start[BNEP_MAX_MULTI_FILTERS];
  BD_ADDR end[BNEP_MAX_MULTI_FILTERS];
  for (uint16_t i = 0; i < num; ++i) {
    r.bytes(start[i], BD_ADDR_LEN);
    r.bytes(end[i], BD_ADDR_LEN);
    if (std::memcmp(start[i], end[i], BD_ADDR_LEN) > 0) {
      bnep_send_filter_rsp(p_bcb, BNEP_FILTER_MULTI_ADDR_RESPONSE_MSG, BNEP_FILTER_CRL_BAD_RANGE,
                           "BNEP - no buffer filter rsp");
      return;
    }
  }
  static const BD_ADDR kZero = {};
  p_bcb->rcvd_mcast_filters = num;
  for (uint16_t i = 0; i < num; ++i) {
    std::memcpy(p_bcb->rcvd_mcast_filter_start[i], start[i], BD_ADDR_LEN);
    std::memcpy(p_bcb->rcvd_mcast_filter_end[i], end[i], BD_ADDR_LEN);
  }
  if (num == 1 && std::memcmp(start[0], kZero, BD_ADDR_LEN) == 0 && std::memcmp(end[0], kZero, BD_ADDR_LEN) == 0)
    p_bcb->rcvd_mcast_filters = BNEP_NO_MCAST;
  BNEP_TRACE_EVENT("BNEP multicast filters %d", p_bcb->rcvd_mcast_filters);
  bnep_send_filter_rsp(p_bcb, BNEP_FILTER_MULTI_ADDR_RESPONSE_MSG, BNEP_FILTER_CRL_OK, "BNEP - no buffer filter rsp");
  if (bnep_cb.p_mfilter_ind_cb != nullptr) bnep_cb.p_mfilter_ind_cb(p_bcb->handle, TRUE, BNEP_SUCCESS, len, raw);
}

void bnepu_process_filter_rsp(tBNEP_CONN* p_bcb, uint16_t code, bool multi) {
  if (p_bcb->con_state != BNEP_STATE_CONNECTED && !(p_bcb->con_flags & BNEP_FLAGS_CONN_COMPLETED)) {
    if (multi) {
      BNEP_TRACE_ERROR("BNEP - multicast filter response in bad state %d", p_bcb->con_state);
    } else {
      BNEP_TRACE_ERROR("BNEP - filter response in bad state %d", p_bcb->con_state);
    }
    return;
  }
  const uint8_t flag = multi ? BNEP_FLAGS_MULTI_RESP_PEND : BNEP_FLAGS_FILTER_RESP_PEND;
  if (!(p_bcb->con_flags & flag)) {
    if (multi) {
      BNEP_TRACE_ERROR("BNEP - multicast filter response when not expecting");
    } else {
      BNEP_TRACE_ERROR("BNEP - filter response when not expecting");
    }
    return;
  }
  btu_stop_timer(&p_bcb->conn_tle);
  p_bcb->re_transmits = 0;
  p_bcb->con_flags &= static_cast<uint8_t>(~flag);
  const tBNEP_RESULT res = code == BNEP_FILTER_CRL_OK ? BNEP_SUCCESS : BNEP_SET_FILTER_FAIL;
  tBNEP_FILTER_IND_CB cb = multi ? bnep_cb.p_mfilter_ind_cb : bnep_cb.p_filter_ind_cb;
  if (cb != nullptr) cb(p_bcb->handle, FALSE, res, 0, nullptr);
}

void bnep_process_setup_conn_req(tBNEP_CONN* p_bcb, ByteReader& m, uint8_t len) {
  BNEP_TRACE_EVENT("BNEP - bnep_process_setup_conn_req for CID: 0x%x", p_bcb->l2cap_cid);
  if (p_bcb->con_state != BNEP_STATE_CONN_SETUP && p_bcb->con_state != BNEP_STATE_SEC_CHECKING &&
      p_bcb->con_state != BNEP_STATE_CONNECTED) {
    BNEP_TRACE_ERROR("BNEP - setup request in bad state %d", p_bcb->con_state);
    bnep_send_conn_responce(p_bcb, BNEP_SETUP_CONN_NOT_ALLOWED);
    return;
  }
  if (p_bcb->con_flags & BNEP_FLAGS_SETUP_RCVD) {
    BNEP_TRACE_EVENT("BNEP - Duplicate Setup message received while doing security check");
    return;
  }
  if (p_bcb->con_state == BNEP_STATE_CONNECTED) {
    p_bcb->prv_src_uuid = p_bcb->src_uuid;
    p_bcb->prv_dst_uuid = p_bcb->dst_uuid;
  } else if (p_bcb->con_flags & BNEP_FLAGS_IS_ORIG) {
    BNEP_TRACE_ERROR("BNEP - setup request when we are originator");
    bnep_send_conn_responce(p_bcb, BNEP_SETUP_CONN_NOT_ALLOWED);
    return;
  }
  if (len != 2 && len != 4 && len != 16) {
    BNEP_TRACE_ERROR("BNEP - Bad UID len %d in ConnReq", len);
    bnep_send_conn_responce(p_bcb, BNEP_SETUP_INVALID_UUID_SIZE);
    return;
  }
  tSDP_UUID local{}, remote{};
  bnep_read_uuid(m, len, &local);
  bnep_read_uuid(m, len, &remote);
  if (p_bcb->con_state == BNEP_STATE_CONNECTED && uuid_equal16(local, p_bcb->src_uuid) &&
      uuid_equal16(remote, p_bcb->dst_uuid)) {
    bnep_send_conn_responce(p_bcb, BNEP_SETUP_CONN_OK);
    return;
  }
  p_bcb->src_uuid = local;
  p_bcb->dst_uuid = remote;
  p_bcb->con_flags |= BNEP_FLAGS_SETUP_RCVD;
  p_bcb->con_state = BNEP_STATE_SEC_CHECKING;
  BNEP_TRACE_EVENT("BNEP initiating security check for incoming call for uuid 0x%x", bnep_uuid16(local));
  bnep_start_sec_check(p_bcb, FALSE);
}

void bnep_process_setup_conn_responce(tBNEP_CONN* p_bcb, uint16_t resp) {
  BNEP_TRACE_DEBUG("BNEP received setup responce");
  if (p_bcb->con_state != BNEP_STATE_CONN_SETUP) {
    BNEP_TRACE_ERROR("BNEP - setup response in bad state %d", p_bcb->con_state);
    return;
  }
  if (!(p_bcb->con_flags & BNEP_FLAGS_IS_ORIG)) {
    BNEP_TRACE_ERROR("BNEP - setup response when we are not originator");
    return;
  }
  if (resp == BNEP_SETUP_CONN_OK) {
    bnep_connected(p_bcb);
    return;
  }
  tBNEP_RESULT res = BNEP_CONN_FAILED;
  if (resp == BNEP_SETUP_INVALID_DEST_UUID) res = BNEP_CONN_FAILED_DST_UUID;
  else if (resp == BNEP_SETUP_INVALID_SRC_UUID) res = BNEP_CONN_FAILED_SRC_UUID;
  else if (resp == BNEP_SETUP_INVALID_UUID_SIZE) res = BNEP_CONN_FAILED_UUID_SIZE;
  if (p_bcb->con_flags & BNEP_FLAGS_CONN_COMPLETED) {
    BNEP_TRACE_EVENT("BNEP - role change response is %d", resp);
    p_bcb->src_uuid = p_bcb->prv_src_uuid;
    p_bcb->dst_uuid = p_bcb->prv_dst_uuid;
    p_bcb->con_state = BNEP_STATE_CONNECTED;
    btu_stop_timer(&p_bcb->conn_tle);
    p_bcb->re_transmits = 0;
    if (bnep_cb.p_conn_state_cb != nullptr) bnep_cb.p_conn_state_cb(p_bcb->handle, p_bcb->rem_bda, res, TRUE);
    return;
  }
  BNEP_TRACE_ERROR("BNEP - setup response %d is not OK", resp);
  L2CA_DisconnectReq(p_bcb->l2cap_cid);
  BD_ADDR bda;
  std::memcpy(bda, p_bcb->rem_bda, BD_ADDR_LEN);
  const uint16_t h = p_bcb->handle;
  bnepu_release_bcb(p_bcb);
  if (bnep_cb.p_conn_state_cb != nullptr) bnep_cb.p_conn_state_cb(h, bda, res, FALSE);
}

// Skips the extension headers at r; false when they do not fit.
bool bnep_skip_ext_headers(ByteReader& r) {
  for (;;) {
    const uint8_t t = r.u8();
    const uint8_t l = r.u8();
    r.skip(l);
    if (!r.ok()) return false;
    if (!(t & BNEP_EXTENSION_HEADER)) return true;
  }
}

}  // namespace

void BNEP_SetTraceGate(tBNEP_TRACE_GATE p_gate) { g_trace_gate.store(p_gate, std::memory_order_relaxed); }

void bnep_trace_gate(BT_HDR* p_buf, uint8_t is_recv) {
  if (tBNEP_TRACE_GATE g = g_trace_gate.load(std::memory_order_relaxed)) g(p_buf, is_recv);
}

uint16_t bnep_uuid16(const tSDP_UUID& u) {
  if (u.len == 2) return u.uu.uuid16;
  if (u.len == 4) return static_cast<uint16_t>(u.uu.uuid32);
  return static_cast<uint16_t>((u.uu.uuid128[2] << 8) | u.uu.uuid128[3]);
}

tBNEP_CONN* bnepu_find_bcb_by_cid(uint16_t cid) {
  for (tBNEP_CONN& b : bnep_cb.bcb)
    if (b.con_state != BNEP_STATE_IDLE && b.l2cap_cid == cid) return &b;
  return nullptr;
}

tBNEP_CONN* bnepu_find_bcb_by_bd_addr(const uint8_t* p_bda) {
  for (tBNEP_CONN& b : bnep_cb.bcb)
    if (b.con_state != BNEP_STATE_IDLE && std::memcmp(b.rem_bda, p_bda, BD_ADDR_LEN) == 0) return &b;
  return nullptr;
}

tBNEP_CONN* bnepu_allocate_bcb(const uint8_t* p_rem_bda) {
  for (uint16_t i = 0; i < BNEP_MAX_CONNECTIONS; ++i) {
    tBNEP_CONN* p = &bnep_cb.bcb[i];
    if (p->con_state != BNEP_STATE_IDLE) continue;
    std::memset(p, 0, sizeof(*p));
    std::memcpy(p->rem_bda, p_rem_bda, BD_ADDR_LEN);
    GKI_init_timer_list_entry(&p->conn_tle);
    p->conn_tle.param = reinterpret_cast<uintptr_t>(p);
    GKI_init_q(&p->xmit_q);
    p->handle = static_cast<uint16_t>(i + 1);
    return p;
  }
  return nullptr;
}

void bnepu_release_bcb(tBNEP_CONN* p_bcb) {
  btu_stop_timer(&p_bcb->conn_tle);
  if (p_bcb->p_pending_data != nullptr) {
    GKI_freebuf(p_bcb->p_pending_data);
    p_bcb->p_pending_data = nullptr;
  }
  p_bcb->con_state = BNEP_STATE_IDLE;
  p_bcb->con_flags = 0;
  while (void* p = GKI_dequeue(&p_bcb->xmit_q)) GKI_freebuf(p);
}

void bnep_send_conn_req(tBNEP_CONN* p_bcb) {
  BNEP_TRACE_DEBUG("BNEP sending setup req with dst uuid %x", bnep_uuid16(p_bcb->dst_uuid));
  BT_HDR* p = bnepu_ctrl_buf();
  if (p == nullptr) {
    BNEP_TRACE_ERROR("BNEP - not able to send connection request");
    return;
  }
  ByteWriter w = bnepu_writer(p);
  w.u8(BNEP_FRAME_CONTROL);
  w.u8(BNEP_SETUP_CONNECTION_REQUEST_MSG);
  w.u8(static_cast<uint8_t>(p_bcb->dst_uuid.len));
  bnep_write_uuid(w, p_bcb->dst_uuid);
  bnep_write_uuid(w, p_bcb->src_uuid);
  bnepu_send_ctrl(p_bcb, p, w);
}

void bnep_send_conn_responce(tBNEP_CONN* p_bcb, uint16_t resp_code) {
  BT_HDR* p = bnepu_ctrl_buf();
  if (p == nullptr) {
    BNEP_TRACE_ERROR("BNEP - not able to send connection response");
    return;
  }
  ByteWriter w = bnepu_writer(p);
  w.u8(BNEP_FRAME_CONTROL);
  w.u8(BNEP_SETUP_CONNECTION_RESPONSE_MSG);
  w.u16be(resp_code);
  bnepu_send_ctrl(p_bcb, p, w);
}

void bnep_send_command_not_understood(tBNEP_CONN* p_bcb, uint8_t cmd_code) {
  BT_HDR* p = bnepu_ctrl_buf();
  if (p == nullptr) return;
  ByteWriter w = bnepu_writer(p);
  w.u8(BNEP_FRAME_CONTROL);
  w.u8(BNEP_CONTROL_COMMAND_NOT_UNDERSTOOD);
  w.u8(cmd_code);
  bnepu_send_ctrl(p_bcb, p, w);
}

void bnepu_send_peer_our_filters(tBNEP_CONN* p_bcb) {
  BT_HDR* p = bnepu_ctrl_buf();
  if (p == nullptr) {
    BNEP_TRACE_ERROR("BNEP - no buffer send filters");
    return;
  }
  ByteWriter w = bnepu_writer(p);
  w.u8(BNEP_FRAME_CONTROL);
  w.u8(BNEP_FILTER_NET_TYPE_SET_MSG);
  w.u16be(static_cast<uint16_t>(4 * p_bcb->sent_num_filters));
  for (uint16_t i = 0; i < p_bcb->sent_num_filters; ++i) {
    w.u16be(p_bcb->sent_prot_filter_start[i]);
    w.u16be(p_bcb->sent_prot_filter_end[i]);
  }
  bnepu_send_ctrl(p_bcb, p, w);
  p_bcb->con_flags |= BNEP_FLAGS_FILTER_RESP_PEND;
  btu_start_timer(&p_bcb->conn_tle, BTU_TTYPE_BNEP, BNEP_FILTER_SET_TIMEOUT);
}

void bnepu_send_peer_our_multi_filters(tBNEP_CONN* p_bcb) {
  BT_HDR* p = bnepu_ctrl_buf();
  if (p == nullptr) {
    BNEP_TRACE_ERROR("BNEP - no buffer to send multicast filters");
    return;
  }
  ByteWriter w = bnepu_writer(p);
  w.u8(BNEP_FRAME_CONTROL);
  w.u8(BNEP_FILTER_MULTI_ADDR_SET_MSG);
  w.u16be(static_cast<uint16_t>(12 * p_bcb->sent_mcast_filters));
  for (uint16_t i = 0; i < p_bcb->sent_mcast_filters; ++i) {
    w.bytes(p_bcb->sent_mcast_filter_start[i], BD_ADDR_LEN);
    w.bytes(p_bcb->sent_mcast_filter_end[i], BD_ADDR_LEN);
  }
  bnepu_send_ctrl(p_bcb, p, w);
  p_bcb->con_flags |= BNEP_FLAGS_MULTI_RESP_PEND;
  btu_start_timer(&p_bcb->conn_tle, BTU_TTYPE_BNEP, BNEP_FILTER_SET_TIMEOUT);
}

void bnepu_check_send_packet(tBNEP_CONN* p_bcb, BT_HDR* p_buf) {
  BNEP_TRACE_EVENT("BNEP - bnepu_check_send_packet for CID: 0x%x", p_bcb->l2cap_cid);
  if (p_bcb->con_flags & BNEP_FLAGS_L2CAP_CONGESTED) {
    if (p_bcb->xmit_q.count >= BNEP_MAX_XMITQ_DEPTH) {
      BNEP_TRACE_EVENT("BNEP - congested, dropping buf, CID: 0x%x", p_bcb->l2cap_cid);
      GKI_freebuf(p_buf);
    } else {
      GKI_enqueue(&p_bcb->xmit_q, p_buf);
    }
    return;
  }
  bnep_trace_gate(p_buf, FALSE);
  L2CA_DataWrite(p_bcb->l2cap_cid, p_buf);
}

void bnepu_build_bnep_hdr(tBNEP_CONN* p_bcb, BT_HDR* p_buf, uint16_t protocol, const uint8_t* p_src_addr,
                          const uint8_t* p_dest_addr, BOOLEAN fw_ext_present) {
  const bool our_src =
      p_src_addr == nullptr || std::memcmp(p_src_addr, bnep_cb.my_bda, BD_ADDR_LEN) == 0;
  const bool to_peer = std::memcmp(p_dest_addr, p_bcb->rem_bda, BD_ADDR_LEN) == 0;
  uint8_t type;
  if (our_src) {
    type = to_peer ? BNEP_FRAME_COMPRESSED_ETHERNET : BNEP_FRAME_COMPRESSED_ETHERNET_DEST_ONLY;
  } else {
    type = to_peer ? BNEP_FRAME_COMPRESSED_ETHERNET_SRC_ONLY : BNEP_FRAME_GENERAL_ETHERNET;
  }
  const uint16_t hdr_len = static_cast<uint16_t>(1 + bnep_frame_hdr_sizes[type]);
  if (p_buf->offset < hdr_len + BNEP_MINIMUM_OFFSET) {
    std::memmove(reinterpret_cast<uint8_t*>(p_buf + 1) + BNEP_WRITE_OFFSET, bt_hdr_data(p_buf), p_buf->len);
    p_buf->offset = BNEP_WRITE_OFFSET;
  }
  p_buf->offset = static_cast<uint16_t>(p_buf->offset - hdr_len);
  p_buf->len = static_cast<uint16_t>(p_buf->len + hdr_len);
  ByteWriter w(bt_hdr_data(p_buf), hdr_len);
  w.u8(static_cast<uint8_t>(type | (fw_ext_present ? BNEP_EXTENSION_HEADER : 0)));
  if (type == BNEP_FRAME_GENERAL_ETHERNET || type == BNEP_FRAME_COMPRESSED_ETHERNET_DEST_ONLY)
    w.bytes(p_dest_addr, BD_ADDR_LEN);
  if (type == BNEP_FRAME_GENERAL_ETHERNET || type == BNEP_FRAME_COMPRESSED_ETHERNET_SRC_ONLY)
    w.bytes(p_src_addr, BD_ADDR_LEN);
  w.u16be(protocol);
}

tBNEP_RESULT bnep_is_packet_allowed(tBNEP_CONN* p_bcb, const uint8_t* p_dest_addr, uint16_t* protocol,
                                    BOOLEAN fw_ext_present, uint8_t* p_data, uint16_t* p_len) {
  bool refused = false;
  size_t ext_len = 0;
  if (fw_ext_present) {
    ByteReader r(p_data, *p_len);
    if (!bnep_skip_ext_headers(r)) return BNEP_IGNORE_CMD;  // our own caller's headers do not fit
    ext_len = r.pos();
  }
  if (p_bcb->rcvd_num_filters != 0) {
    uint16_t proto = *protocol;
    if (proto == 0x8100) {
      ByteReader r(p_data + ext_len, *p_len - ext_len);
      r.skip(2);
      proto = r.u16be();
    }
    bool in_range = false;
    for (uint16_t i = 0; i < p_bcb->rcvd_num_filters; ++i)
      if (proto >= p_bcb->rcvd_prot_filter_start[i] && proto <= p_bcb->rcvd_prot_filter_end[i]) in_range = true;
    if (!in_range) {
      BNEP_TRACE_DEBUG("Ignoring protocol 0x%x in BNEP data write", proto);
      refused = true;
    }
  }
  if (!refused && is_multicast(p_dest_addr) && p_bcb->rcvd_mcast_filters != 0) {
    bool in_range = false;
    if (p_bcb->rcvd_mcast_filters != BNEP_NO_MCAST) {
      for (uint16_t i = 0; i < p_bcb->rcvd_mcast_filters; ++i)
        if (std::memcmp(p_dest_addr, p_bcb->rcvd_mcast_filter_start[i], BD_ADDR_LEN) >= 0 &&
            std::memcmp(p_dest_addr, p_bcb->rcvd_mcast_filter_end[i], BD_ADDR_LEN) <= 0)
          in_range = true;
    }
    if (!in_range) {
      BNEP_TRACE_DEBUG("Ignoring multicast address %x.%x.%x.%x.%x.%x in BNEP data write", p_dest_addr[0],
                       p_dest_addr[1], p_dest_addr[2], p_dest_addr[3], p_dest_addr[4], p_dest_addr[5]);
      refused = true;
    }
  }
  if (!refused) return BNEP_SUCCESS;
  if (!fw_ext_present) return BNEP_IGNORE_CMD;
  // The extension headers still go, without the frame they came with.
  if (*protocol == 0x8100 && ext_len + 4 <= *p_len) {
    p_data[ext_len + 2] = 0;
    p_data[ext_len + 3] = 0;
    *p_len = static_cast<uint16_t>(ext_len + 4);
  } else {
    *protocol = 0;
    *p_len = static_cast<uint16_t>(ext_len);
  }
  return BNEP_SUCCESS;
}

bool bnep_process_control_packet(tBNEP_CONN* p_bcb, ByteReader& in, bool is_ext) {
  ByteReader ext;
  ByteReader* m = &in;
  if (is_ext) {
    const uint8_t ext_len = in.u8();
    ext = in.sub(ext_len);
    if (!in.ok()) {
      BNEP_TRACE_ERROR("BNEP - bad ctl pkt length: %d", static_cast<int>(ext_len));
      return false;
    }
    m = &ext;
  }
  const int rem_len = static_cast<int>(m->remaining());
  const uint8_t ctrl_type = m->u8();
  if (!m->ok()) {
    BNEP_TRACE_ERROR("BNEP - bad ctl pkt length: %d", rem_len);
    return false;
  }
  BNEP_TRACE_EVENT("BNEP processing control packet rem_len %d, is_ext %d, ctrl_type %d", rem_len, is_ext,
                   ctrl_type);
  switch (ctrl_type) {
    case BNEP_CONTROL_COMMAND_NOT_UNDERSTOOD: {
      const uint8_t t = m->u8();
      if (!m->ok()) break;
      BNEP_TRACE_ERROR("BNEP Received Cmd not understood for ctl pkt type: %d", t);
      return true;
    }
    case BNEP_SETUP_CONNECTION_REQUEST_MSG: {
      const uint8_t n = m->u8();
      if (!m->ok() || m->remaining() < 2u * n) {
        BNEP_TRACE_ERROR("BNEP Received Setup message with bad length");
        return false;
      }
      if (is_ext) {
        m->skip(2u * n);
      } else {
        ByteReader u = m->sub(2u * n);
        bnep_process_setup_conn_req(p_bcb, u, n);
      }
      return true;
    }
    case BNEP_SETUP_CONNECTION_RESPONSE_MSG: {
      const uint16_t code = m->u16be();
      if (!m->ok()) break;
      if (!is_ext) bnep_process_setup_conn_responce(p_bcb, code);
      return true;
    }
    case BNEP_FILTER_NET_TYPE_SET_MSG:
    case BNEP_FILTER_MULTI_ADDR_SET_MSG: {
      const uint16_t len = m->u16be();
      if (!m->ok() || m->remaining() < len) {
        if (ctrl_type == BNEP_FILTER_NET_TYPE_SET_MSG) {
          BNEP_TRACE_ERROR("BNEP Received Filter set message with bad length");
        } else {
          BNEP_TRACE_ERROR("BNEP Received Multicast Filter Set message with bad length");
        }
        return false;
      }
      if (ctrl_type == BNEP_FILTER_NET_TYPE_SET_MSG) {
        bnepu_process_peer_filter_set(p_bcb, *m, len);
      } else {
        bnepu_process_peer_multicast_filter_set(p_bcb, *m, len);
      }
      return true;
    }
    case BNEP_FILTER_NET_TYPE_RESPONSE_MSG:
    case BNEP_FILTER_MULTI_ADDR_RESPONSE_MSG: {
      const uint16_t code = m->u16be();
      if (!m->ok()) break;
      bnepu_process_filter_rsp(p_bcb, code, ctrl_type == BNEP_FILTER_MULTI_ADDR_RESPONSE_MSG);
      return true;
    }
    default:
      BNEP_TRACE_ERROR("BNEP - bad ctl pkt type: %d", ctrl_type);
      bnep_send_command_not_understood(p_bcb, ctrl_type);
      // Its length is unknown: outside an extension nothing after it can be read.
      return is_ext;
  }
  BNEP_TRACE_ERROR("BNEP - bad ctl pkt length: %d", rem_len);
  return false;
}

void bnep_process_pending_ext(tBNEP_CONN* p_bcb) {
  BT_HDR* p = p_bcb->p_pending_data;
  if (p == nullptr) return;
  p_bcb->p_pending_data = nullptr;
  ByteReader r(bt_hdr_data(p), p->len);
  for (;;) {
    const uint8_t t = r.u8();
    if (!r.ok()) break;
    if ((t & 0x7F) == 0) {  // a control extension
      if (!bnep_process_control_packet(p_bcb, r, true)) break;
    } else {
      const uint8_t l = r.u8();
      if (!r.skip(l)) break;
    }
    if (!(t & BNEP_EXTENSION_HEADER)) break;
    if (p_bcb->con_state == BNEP_STATE_IDLE) break;
  }
  GKI_freebuf(p);
}

void bnep_data_ind(uint16_t l2cap_cid, BT_HDR* p_buf) {
  bnep_trace_gate(p_buf, TRUE);
  tBNEP_CONN* p_bcb = bnepu_find_bcb_by_cid(l2cap_cid);
  if (p_bcb == nullptr) {
    BNEP_TRACE_WARNING("BNEP - Rcvd L2CAP data, unknown CID: 0x%x", l2cap_cid);
    GKI_freebuf(p_buf);
    return;
  }
  uint8_t* const p_start = bt_hdr_data(p_buf);
  const uint16_t rem_len = p_buf->len;
  ByteReader r(p_start, rem_len);
  const uint8_t type_byte = r.u8();
  const uint8_t type = type_byte & 0x7F;
  const bool extension_present = (type_byte & BNEP_EXTENSION_HEADER) != 0;
  if (!r.ok() || (type <= BNEP_FRAME_COMPRESSED_ETHERNET_DEST_ONLY &&
                  (rem_len > BNEP_MTU_SIZE || rem_len <= bnep_frame_hdr_sizes[type]))) {
    BNEP_TRACE_EVENT("BNEP - rcvd frame, bad len: %d  type: 0x%02x", rem_len, type);
    p_bcb->bad_pkts_rcvd++;
    GKI_freebuf(p_buf);
    return;
  }
  if (type > BNEP_FRAME_COMPRESSED_ETHERNET_DEST_ONLY) {
    BNEP_TRACE_EVENT("BNEP - rcvd frame, unknown type: 0x%02x", type);
    p_bcb->bad_pkts_rcvd++;
    GKI_freebuf(p_buf);
    return;
  }

  if (p_bcb->con_state != BNEP_STATE_CONNECTED && !(p_bcb->con_flags & BNEP_FLAGS_CONN_COMPLETED) &&
      type != BNEP_FRAME_CONTROL) {
    BNEP_TRACE_WARNING("BNEP - Ignored L2CAP data while in state: %d, CID: 0x%x", p_bcb->con_state, l2cap_cid);
    if (extension_present) {
      r.skip(bnep_frame_hdr_sizes[type]);
      for (;;) {
        const uint8_t t = r.u8();
        const uint8_t l = r.u8();
        ByteReader e = r.sub(l);
        if (!r.ok()) break;
        if ((t & 0x7F) == 0) {
          const uint8_t ct = e.u8();
          if (e.ok() && ct > BNEP_FILTER_MULTI_ADDR_RESPONSE_MSG) bnep_send_command_not_understood(p_bcb, ct);
        }
        if (!(t & BNEP_EXTENSION_HEADER)) break;
      }
    }
    GKI_freebuf(p_buf);
    return;
  }

  if (type == BNEP_FRAME_CONTROL) {
    // A setup request before the connection is up keeps its extensions for
    // the user's answer.
    if (extension_present && p_bcb->con_state != BNEP_STATE_CONNECTED && rem_len >= 3 &&
        p_start[1] == BNEP_SETUP_CONNECTION_REQUEST_MSG) {
      const size_t used = 3u + 2u * p_start[2];
      if (used < rem_len && p_bcb->p_pending_data == nullptr) {
        auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
        if (p != nullptr) {
          p->offset = 0;
          p->event = 0;
          p->layer_specific = 0;
          p->len = static_cast<uint16_t>(rem_len - used);
          std::memcpy(bt_hdr_data(p), p_start + used, p->len);
          p_bcb->p_pending_data = p;
        }
      }
      bnep_process_control_packet(p_bcb, r, false);
      GKI_freebuf(p_buf);
      return;
    }
    bool go = bnep_process_control_packet(p_bcb, r, false);
    bool more = extension_present;
    while (go && more && p_bcb->con_state != BNEP_STATE_IDLE) {
      const uint8_t t = r.u8();
      if (!r.ok()) break;
      more = (t & BNEP_EXTENSION_HEADER) != 0;
      if ((t & 0x7F) == 0) {
        go = bnep_process_control_packet(p_bcb, r, true);
      } else {
        const uint8_t l = r.u8();
        go = r.skip(l);
      }
    }
    GKI_freebuf(p_buf);
    return;
  }

  BD_ADDR src, dst;
  std::memcpy(src, p_bcb->rem_bda, BD_ADDR_LEN);
  std::memcpy(dst, bnep_cb.my_bda, BD_ADDR_LEN);
  if (type == BNEP_FRAME_GENERAL_ETHERNET || type == BNEP_FRAME_COMPRESSED_ETHERNET_DEST_ONLY)
    r.bytes(dst, BD_ADDR_LEN);
  if (type == BNEP_FRAME_GENERAL_ETHERNET || type == BNEP_FRAME_COMPRESSED_ETHERNET_SRC_ONLY)
    r.bytes(src, BD_ADDR_LEN);
  const uint16_t protocol = r.u16be();
  BOOLEAN fw_ext = FALSE;
  bool more = extension_present;
  while (more && r.ok()) {
    const size_t at = r.pos();
    const uint8_t t = r.u8();
    if (!r.ok()) break;
    if ((t & 0x7F) != 0) {
      BNEP_TRACE_EVENT("Data extension type 0x%x found", t & 0x7F);
      // It and what follows stay in front of the payload.
      r = ByteReader(p_start, rem_len);
      r.skip(at);
      fw_ext = TRUE;
      break;
    }
    more = (t & BNEP_EXTENSION_HEADER) != 0;
    if (!bnep_process_control_packet(p_bcb, r, true) || p_bcb->con_state == BNEP_STATE_IDLE) {
      GKI_freebuf(p_buf);
      return;
    }
  }
  if (!r.ok()) {
    p_bcb->bad_pkts_rcvd++;
    GKI_freebuf(p_buf);
    return;
  }
  const uint16_t used = static_cast<uint16_t>(r.pos());
  p_buf->offset = static_cast<uint16_t>(p_buf->offset + used);
  p_buf->len = static_cast<uint16_t>(p_buf->len - used);
  if (bnep_cb.p_data_buf_cb != nullptr) {
    bnep_cb.p_data_buf_cb(p_bcb->handle, src, dst, protocol, p_buf, fw_ext);
  } else if (bnep_cb.p_data_ind_cb != nullptr) {
    bnep_cb.p_data_ind_cb(p_bcb->handle, src, dst, protocol, bt_hdr_data(p_buf), p_buf->len, fw_ext);
    GKI_freebuf(p_buf);
  } else {
    GKI_freebuf(p_buf);
  }
}
