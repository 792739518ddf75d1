// OBEX over an RFCOMM port: opening ports, rebuilding whole packets from the
// byte stream, sending (also in pieces), and the port callbacks, which only
// post to the protocol task.
#include <cstring>

#include "obex/obx_int.h"
#include "rfcomm/port_api.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/byte_io.h"

namespace {

// The port is asked to report these events to obx_rfc_cback. Connect and close are not in the
// mask: they come through obx_rfc_mgmt_cback, which posts them as PORT_EVT_CONNECTED or
// PORT_EVT_CLOSED in the same message type, so one handler per role sees both kinds.
constexpr uint32_t kObxPortEvents = PORT_EVT_RX_DATA | PORT_EVT_TX_EMPTY | PORT_EVT_FLOW_CHANGE | PORT_EVT_FLOW_ON;

struct tOBX_PORT_MSG {
  BT_HDR hdr;
  tOBX_PORT_EVT evt;
};

// The message carries both the control block and the port the event was raised for, since the
// block can be closed or reopened before the protocol task takes the message. live_lcb compares
// the two again on that side.
void post_port_evt(tOBX_COMM_CB* p_lcb, uint32_t events, uint16_t port_handle) {
  auto* p_msg = static_cast<tOBX_PORT_MSG*>(GKI_getbuf(sizeof(tOBX_PORT_MSG)));
  if (p_msg == nullptr) return;  // no buffer: the event is dropped
  const bool client = (p_lcb->handle & OBX_CL_HANDLE_MASK) != 0;
  p_msg->hdr.event = client ? BTU_EVT_OBX_CL : BTU_EVT_OBX_SR;
  p_msg->hdr.len = sizeof(tOBX_PORT_EVT);
  p_msg->hdr.offset = 0;
  p_msg->hdr.layer_specific = 0;
  p_msg->evt = {p_lcb, events, port_handle};
  GKI_send_msg(BTU_TASK, TASK_MBOX_0, p_msg);
}

// Drops the transport after a stream error: a client closes its port (the
// close comes back as an event), a server session closes at once.
void drop_transport(tOBX_COMM_CB* p_lcb) {
  // A half-built packet must go with its stream, or obx_reassemble would append the next
  // connection's first bytes to it.
  if (p_lcb->p_rxmsg != nullptr) {
    GKI_freebuf(p_lcb->p_rxmsg);
    p_lcb->p_rxmsg = nullptr;
  }
  if ((p_lcb->handle & OBX_CL_HANDLE_MASK) != 0) {
    obx_close_port(p_lcb->id);
  } else if (tOBX_SR_SESS_CB* p_scb = obx_lcb_2_sr_sess_cb(p_lcb)) {
    obx_ssm_event(p_scb, OBX_PORT_CLOSE_SSM_EVT, nullptr);
  }
}

// The transport an event message names, when it still has that port.
tOBX_COMM_CB* live_lcb(const tOBX_PORT_EVT* p_evt) {
  tOBX_COMM_CB* p_lcb = p_evt->p_lcb;
  if (p_lcb == nullptr || p_lcb->handle == 0) return nullptr;
  // A message for port 5 that is taken after the block was reopened on port 7 is dropped here.
  // Port 0 skips the test, because obx_rfc_mgmt_cback posts it for an open that failed before its
  // port was mapped.
  if (p_evt->port_handle != 0 && p_lcb->id != p_evt->port_handle) return nullptr;
  return p_lcb;
}

}  // namespace

tOBX_STATUS obx_open_port(tOBX_COMM_CB* p_lcb, const BD_ADDR bd_addr, uint8_t scn) {
  obx_free_buf(p_lcb);
  if (p_lcb->rx_mtu < OBX_MIN_MTU) p_lcb->rx_mtu = OBX_MIN_MTU;
  if (p_lcb->rx_mtu > OBX_MAX_MTU) p_lcb->rx_mtu = OBX_MAX_MTU;
  OBX_TRACE_DEBUG("obx_open_port rxmtu:%d, cbmtu:%d", p_lcb->rx_mtu, p_lcb->rx_mtu + 1);
  const bool client = (p_lcb->handle & OBX_CL_HANDLE_MASK) != 0;
  // Until obx_map_port ties the port to the handle, obx_rfc_mgmt_cback cannot find the block by
  // port. This pointer lets it report a failed client open in that gap. The error returns below
  // clear it, so that a later failure is not charged to this block.
  if (client) obx_cb.p_temp_lcb = p_lcb;
  uint16_t port = 0;
  const int rc = RFCOMM_CreateConnection(OBX_UUID_OBEX, scn, client ? FALSE : TRUE,
                                         static_cast<uint16_t>(p_lcb->rx_mtu + 1), bd_addr, &port, obx_rfc_mgmt_cback);
  if (rc != PORT_SUCCESS) {
    if (client) obx_cb.p_temp_lcb = nullptr;
    return OBX_NO_RESOURCES;
  }
  if (!obx_map_port(port, p_lcb->handle)) {
    RFCOMM_RemoveConnection(port);
    if (client) obx_cb.p_temp_lcb = nullptr;
    return OBX_NO_RESOURCES;
  }
  // The block is filled in before the callbacks are set. p_send_fn also tells the transport type:
  // the event handler and obx_add_port treat a session as RFCOMM when it equals obx_rfc_snd_msg.
  p_lcb->id = port;
  p_lcb->p_send_fn = obx_rfc_snd_msg;
  p_lcb->p_close_fn = obx_close_port;
  PORT_SetEventCallback(port, obx_rfc_cback);
  PORT_SetEventMask(port, kObxPortEvents);
  return OBX_SUCCESS;
}

void obx_close_port(uint16_t port_handle) { RFCOMM_RemoveConnection(port_handle); }

// TRUE means nothing is left to send. Otherwise the unsent rest stays in p_txmsg for another call:
// of a 1000-byte packet with 400 bytes written, offset grows by 400 and len becomes 600. A failed
// write counts as 0 bytes written, so the whole packet is kept.
BOOLEAN obx_rfc_snd_msg(tOBX_COMM_CB* p_lcb) {
  BT_HDR* p_pkt = p_lcb->p_txmsg;
  if (p_pkt == nullptr) return TRUE;
  obx_stop_timer(&p_lcb->tle);
  uint16_t written = 0;
  const int rc = PORT_WriteData(p_lcb->id, bt_hdr_data(p_pkt), p_pkt->len, &written);
  if (rc != PORT_SUCCESS) written = 0;
  obx_start_timer(p_lcb);
  if (written >= p_pkt->len) {
    GKI_freebuf(p_pkt);
    p_lcb->p_txmsg = nullptr;
    return TRUE;
  }
  // The rest goes when the port reports transmit empty or flow on.
  p_pkt->offset = static_cast<uint16_t>(p_pkt->offset + written);
  p_pkt->len = static_cast<uint16_t>(p_pkt->len - written);
  return FALSE;
}

void obx_rfc_cback(uint32_t code, uint16_t port_handle) {
  tOBX_COMM_CB* p_lcb = obx_port_handle_2cb(port_handle);
  if (p_lcb == nullptr) {
    OBX_TRACE_WARNING("Can not find control block");
    return;
  }
  post_port_evt(p_lcb, code, port_handle);
}

void obx_rfc_mgmt_cback(uint32_t code, uint16_t port_handle) {
  const uint32_t events = code == PORT_SUCCESS ? PORT_EVT_CONNECTED : PORT_EVT_CLOSED;
  tOBX_COMM_CB* p_lcb = obx_port_handle_2cb(port_handle);
  if (p_lcb == nullptr) {
    if (code != PORT_SUCCESS && obx_cb.p_temp_lcb != nullptr) {
      post_port_evt(obx_cb.p_temp_lcb, PORT_EVT_CLOSED, 0);
      obx_cb.p_temp_lcb = nullptr;
      return;
    }
    OBX_TRACE_WARNING("mgmt cback: Can not find control block");
    return;
  }
  if (obx_cb.p_temp_lcb == p_lcb) obx_cb.p_temp_lcb = nullptr;
  post_port_evt(p_lcb, events, port_handle);
}

// Reads in stages of 1 byte for the opcode, 2 for the length, then the rest, and asks for no more
// than the current packet lacks, so bytes of the next one stay in the port. For a length field of
// 0x001A the last stage wants 26 - 3 = 23 bytes. Null with *p_bad FALSE means the packet is not
// complete yet: what has arrived stays in p_rxmsg and the next call goes on from there.
BT_HDR* obx_reassemble(tOBX_COMM_CB* p_lcb, uint8_t (*p_verify)(uint8_t, tOBX_RX_HDR*), tOBX_READ_FN p_read,
                       void* p_ctx, BOOLEAN* p_bad) {
  *p_bad = FALSE;
  for (;;) {
    if (p_lcb->p_rxmsg == nullptr) {
      // No buffer now: the bytes stay in the port for the next data event.
      p_lcb->p_rxmsg = OBX_HdrInit(static_cast<tOBX_HANDLE>(p_lcb->handle | OBX_HANDLE_RX_MTU_MASK), 8106);
      if (p_lcb->p_rxmsg == nullptr) return nullptr;
      std::memset(obx_rx_hdr(p_lcb->p_rxmsg), 0, sizeof(tOBX_RX_HDR));
    }
    BT_HDR* p_pkt = p_lcb->p_rxmsg;
    tOBX_RX_HDR* p_rxh = obx_rx_hdr(p_pkt);
    uint8_t* p_data = bt_hdr_data(p_pkt);
    uint16_t want;
    if (p_pkt->len == 0) {
      want = 1;
    } else if (p_pkt->len < 3) {
      want = static_cast<uint16_t>(3 - p_pkt->len);
    } else {
      want = static_cast<uint16_t>(p_rxh->pkt_len - p_pkt->len);
    }
    uint16_t got = 0;
    const int rc = p_read(p_ctx, p_data + p_pkt->len, want, &got);
    if (rc != PORT_SUCCESS) OBX_PEER_WARNING("Error %d returned from PORT_Read_Data, len:%d", rc, got);
    if (rc != PORT_SUCCESS || got == 0) {
      // An idle transport holds no empty buffer (they may be large ones).
      if (p_pkt->len == 0) {
        GKI_freebuf(p_pkt);
        p_lcb->p_rxmsg = nullptr;
      }
      return nullptr;
    }
    if (got > want) got = want;
    // The opcode is checked while it is the only byte read, before its length field is believed.
    // On a bad one the buffer stays in p_rxmsg, and drop_transport frees it when the call came
    // through obx_read_data.
    if (p_pkt->len == 0 && p_verify(p_data[0], p_rxh) == OBX_BAD_SM_EVT) {
      OBX_PEER_WARNING("bad opcode:0x%x - Disconnecting", p_data[0]);
      *p_bad = TRUE;
      return nullptr;
    }
    p_pkt->len = static_cast<uint16_t>(p_pkt->len + got);
    // pkt_len 0 means the length has not been read yet. No accepted packet can have that value,
    // since lengths under 3 are refused just below.
    if (p_pkt->len == 3 && p_rxh->pkt_len == 0) {
      hvp::ByteReader r(p_data + 1, 2);
      const uint16_t len = r.u16be();
      const uint32_t capacity = GKI_get_buf_size(p_pkt) - BT_HDR_SIZE - p_pkt->offset;
      // A length of 3 is a packet without headers. 4 would leave one byte after the prefix, and
      // the shortest OBEX header takes two. The capacity test keeps the later reads inside this
      // buffer even when rx_mtu would allow more.
      if (len < 3 || len == 4 || len > p_lcb->rx_mtu || len > capacity) {
        OBX_PEER_WARNING("Received bad packet len -Disconnecting: %d RX MTU: %x", len, p_lcb->rx_mtu);
        *p_bad = TRUE;
        return nullptr;
      }
      p_rxh->pkt_len = len;
    }
    if (p_pkt->len >= 3 && p_pkt->len == p_rxh->pkt_len) {
      OBX_TRACE_DEBUG("got a packet. opcode:0x%x", p_rxh->code);
      // Ownership passes to the caller here, and the next call starts a fresh buffer.
      p_lcb->p_rxmsg = nullptr;
      p_pkt->layer_specific = obx_pkt_room(p_pkt);
      return p_pkt;
    }
  }
}

namespace {

int port_read(void* p_ctx, uint8_t* p_data, uint16_t max_len, uint16_t* p_len) {
  return PORT_ReadData(*static_cast<uint16_t*>(p_ctx), p_data, max_len, p_len);
}

}  // namespace

// Null covers three cases: no port, an incomplete packet, and a bad stream whose transport was
// just dropped. After the last one the session may be gone, so the receive loops look the handle
// up again instead of relying on the pointer.
BT_HDR* obx_read_data(tOBX_COMM_CB* p_lcb, uint8_t (*p_verify)(uint8_t, tOBX_RX_HDR*)) {
  if (p_lcb->id == 0) return nullptr;
  uint16_t port = p_lcb->id;
  BOOLEAN bad = FALSE;
  BT_HDR* p_pkt = obx_reassemble(p_lcb, p_verify, port_read, &port, &bad);
  if (bad) drop_transport(p_lcb);
  return p_pkt;
}

void obx_cl_proc_evt(void* p_data) {
  const auto* p_evt = static_cast<const tOBX_PORT_EVT*>(p_data);
  tOBX_COMM_CB* p_lcb = live_lcb(p_evt);
  tOBX_CL_CB* p_cb = obx_lcb_2_clcb(p_lcb);
  if (p_cb == nullptr) {
    OBX_TRACE_ERROR("Could not find control block for handle: 0x%x", p_lcb != nullptr ? p_lcb->handle : 0);
    return;
  }
  const uint32_t ev = p_evt->port_event;
  if (ev & PORT_EVT_CLOSED) {
    obx_csm_event(p_cb, OBX_PORT_CLOSE_CSM_EVT, nullptr);
    return;
  }
  // A port takes no data before it is open: what waits may go now.
  if (ev & PORT_EVT_CONNECTED) obx_csm_event(p_cb, OBX_FCS_SET_CSM_EVT, nullptr);
  if (ev & PORT_EVT_TX_EMPTY) obx_csm_event(p_cb, OBX_TX_EMPTY_CSM_EVT, nullptr);
  if (ev & PORT_EVT_RX_DATA) {
    const tOBX_HANDLE handle = p_cb->ll_cb.handle;
    while (obx_cl_get_cb(handle) == p_cb) {
      BT_HDR* p_pkt = obx_read_data(&p_cb->ll_cb, obx_verify_response);
      if (p_pkt == nullptr) break;
      // While older packets wait in rx_q a new one has to join them, or it would overtake them.
      if (GKI_queue_is_empty(&p_cb->ll_cb.rx_q)) {
        obx_cl_proc_pkt(p_cb, p_pkt);
      } else {
        obx_queue_rx(&p_cb->ll_cb, p_pkt);
      }
    }
  }
  if ((ev & (PORT_EVT_FLOW_CHANGE | PORT_EVT_FLOW_ON)) == (PORT_EVT_FLOW_CHANGE | PORT_EVT_FLOW_ON) &&
      obx_lcb_2_clcb(p_lcb) == p_cb) {
    OBX_TRACE_EVENT("cl flow control event - FCS SET ----");
    obx_csm_event(p_cb, OBX_FCS_SET_CSM_EVT, nullptr);
  }
}

void obx_sr_proc_evt(void* p_data) {
  const auto* p_evt = static_cast<const tOBX_PORT_EVT*>(p_data);
  tOBX_COMM_CB* p_lcb = live_lcb(p_evt);
  tOBX_SR_SESS_CB* p_scb = obx_lcb_2_sr_sess_cb(p_lcb);
  // An event of an RFCOMM port is also dropped when the session has since moved to another kind of
  // transport.
  if (p_scb == nullptr || p_lcb->p_send_fn != obx_rfc_snd_msg) {
    OBX_TRACE_ERROR("Could not find control block for handle: 0x%x", p_lcb != nullptr ? p_lcb->handle : 0);
    return;
  }
  const uint32_t ev = p_evt->port_event;
  const tOBX_HANDLE handle = p_scb->handle;
  if (ev & PORT_EVT_CONNECTED) {
    p_scb->ll_cb.tx_mtu = OBX_MIN_MTU;
    obx_start_timer(&p_scb->ll_cb);
    PORT_CheckConnection(p_scb->ll_cb.id, p_scb->peer_addr, nullptr);
  }
  if (ev & PORT_EVT_CLOSED) {
    obx_ssm_event(p_scb, OBX_PORT_CLOSE_SSM_EVT, nullptr);
    return;
  }
  if (ev & PORT_EVT_RX_DATA) {
    while (obx_sr_get_scb(handle) == p_scb && p_scb->ll_cb.p_send_fn == obx_rfc_snd_msg) {
      BT_HDR* p_pkt = obx_read_data(&p_scb->ll_cb, obx_verify_request);
      if (p_pkt == nullptr) break;
      p_pkt->event = obx_sm_evt_to_api_evt(obx_rx_hdr(p_pkt)->sm_evt);
      obx_trace_pkt(p_pkt, static_cast<uint8_t>(obx_api_evt_to_disp_type(p_pkt->event) | 0x80));
      if (GKI_queue_is_empty(&p_scb->ll_cb.rx_q)) {
        obx_sr_proc_pkt(p_scb, p_pkt);
      } else {
        obx_queue_rx(&p_scb->ll_cb, p_pkt);
      }
    }
  }
  // Handling the packets above may have ended the session, so the remaining bits are used only if
  // the handle still leads to this block.
  if (obx_sr_get_scb(handle) != p_scb) return;
  if (ev & PORT_EVT_TX_EMPTY) obx_ssm_event(p_scb, OBX_TX_EMPTY_SSM_EVT, nullptr);
  if ((ev & (PORT_EVT_FLOW_CHANGE | PORT_EVT_FLOW_ON)) == (PORT_EVT_FLOW_CHANGE | PORT_EVT_FLOW_ON)) {
    OBX_TRACE_EVENT("sr flow control event - FCS SET ----");
    obx_ssm_event(p_scb, OBX_FCS_SET_SSM_EVT, nullptr);
  }
}

void obx_add_port(tOBX_HANDLE obx_handle) {
  tOBX_SR_CB* p_cb = obx_sr_get_cb(obx_handle);
  if (p_cb == nullptr || p_cb->scn == 0 || p_cb->num_sess == 0) return;
  tOBX_SR_SESS_CB* p_first = nullptr;
  tOBX_SR_SESS_CB* p_free = nullptr;
  for (uint8_t k = 0; k < p_cb->num_sess; ++k) {
    tOBX_SR_SESS_CB* p_scb = &obx_cb.sr_sess[p_cb->sess[k] - 1];
    if (p_first == nullptr) p_first = p_scb;
    const bool rfc = p_scb->ll_cb.p_send_fn == obx_rfc_snd_msg;
    // One listening port per server is enough, so nothing is opened while an unconnected RFCOMM
    // session still has its port. Otherwise the first session without a transport gets a new one,
    // with the receive MTU of the server's first session.
    if (rfc && p_scb->ll_cb.id != 0 && p_scb->state == OBX_SS_NOT_CONNECTED) return;  // one still listens
    if (p_free == nullptr && p_scb->ll_cb.id == 0) p_free = p_scb;
  }
  if (p_free == nullptr) return;
  p_free->ll_cb.rx_mtu = p_first->ll_cb.rx_mtu;
  if (obx_open_port(&p_free->ll_cb, BT_BD_ANY, p_cb->scn) == OBX_SUCCESS) p_free->state = OBX_SS_NOT_CONNECTED;
}

// Builds an answer without the profile: 3 bytes of code and length, or 8 when the session has a
// connection id (3 + 1 + 4). The event is preset to the PUT answer, and a caller answering
// something else must overwrite it.
BT_HDR* obx_build_dummy_rsp(tOBX_SR_SESS_CB* p_scb, uint8_t rsp_code) {
  BT_HDR* p_pkt = OBX_HdrInit(p_scb->handle, 255);
  if (p_pkt == nullptr) return nullptr;
  uint8_t* p = bt_hdr_data(p_pkt);
  hvp::ByteWriter w(p, 8);
  w.u8(static_cast<uint8_t>(rsp_code | OBX_FINAL));
  const bool cid = p_scb->conn_id != 0;
  w.u16be(cid ? 8 : 3);
  if (cid) {
    w.u8(OBX_HI_CONN_ID);
    w.u32be(p_scb->conn_id);
  }
  p_pkt->len = static_cast<uint16_t>(w.pos());
  p_pkt->layer_specific = static_cast<uint16_t>(p_pkt->layer_specific - p_pkt->len);
  p_pkt->event = OBX_PUT_RSP_EVT;
  return p_pkt;
}
