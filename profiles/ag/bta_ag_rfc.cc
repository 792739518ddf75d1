// The AG's RFCOMM ports: server ports of the registered services, the client
// port, and the port, management and data callbacks of each scb.
#include <algorithm>
#include <cstring>

#include "profiles/ag/bta_ag_int.h"
#include "rfcomm/port_api.h"

namespace {

// Ties each scb to its RFCOMM ports. Server and client ports get callbacks built for one scb
// handle, so a callback that is told only the port handle still knows its owner. The port and
// management callbacks change no state themselves: they check the port handle and post an event.
// Outgoing bytes go straight to the port while nothing is waiting, and otherwise into a bounded
// queue of chunks that is drained in order. A conn_handle of 0 means no connection, and the write,
// flush and close paths all test for it.
constexpr uint16_t BT_PSM_RFCOMM = 3;

// The template argument is the scb handle, which RFCOMM does not pass. Received data and
// transmit-empty both arrive here and the event code is not looked at, so one data event stands
// for either.
template <uint16_t N>
void bta_ag_port_cback(uint32_t, uint16_t port_handle) {
  tBTA_AG_SCB* p_scb = bta_ag_scb_by_idx(N);
  if (p_scb == nullptr) return;
  if (port_handle != p_scb->conn_handle) {
    AG_DEBUG("ag_port_cback ignoring handle:%d conn_handle = %d other handle = %d", port_handle, p_scb->conn_handle, N);
    return;
  }
  bta_ag_post(BTA_AG_RFC_DATA_EVT, N);
}

// An error becomes a close event only when it names the current connection, so trouble on an idle
// server port cannot close a live link.
template <uint16_t N>
void bta_ag_mgmt_cback(uint32_t code, uint16_t port_handle) {
  AG_DEBUG("ag_mgmt_cback : code = %u, port_handle = %d, handle = %d", code, port_handle, N);
  tBTA_AG_SCB* p_scb = bta_ag_scb_by_idx(N);
  if (p_scb == nullptr) return;
  if (code != PORT_SUCCESS) {
    if (port_handle == p_scb->conn_handle) {
      bta_ag_post_word(BTA_AG_RFC_CLOSE_EVT, N, port_handle);
    } else {
      AG_DEBUG("ag_mgmt_cback ignoring handle:%d", port_handle);
    }
    return;
  }
  // Before a connection exists, success on either server port means a peer has connected. With
  // server handles 3 and 4 and conn_handle 0, success on 4 posts an open event carrying 4; once
  // conn_handle is 4, success on 3 is ignored.
  const bool ours = p_scb->conn_handle != 0
                        ? port_handle == p_scb->conn_handle
                        : (port_handle == p_scb->serv_handle[0] || port_handle == p_scb->serv_handle[1]);
  if (!ours) {
    AG_ERROR("bta_ag_mgmt_cback: PORT_SUCCESS, ignoring handle = %d", port_handle);
    return;
  }
  bta_ag_post_word(BTA_AG_RFC_OPEN_EVT, N, port_handle);
}

// Passes the bytes on inside the callback, with no event and no AT parsing.
template <uint16_t N>
int bta_ag_data_cback(uint16_t, void* p_data, uint16_t len) {
  bta_ag_co_if()->tx_write(N, static_cast<const uint8_t*>(p_data), len);
  return 0;
}

// Member n serves scb handle n; only handles 1 and 2 exist.
tPORT_EVENT_CBACK* const bta_ag_port_cback_tbl[] = {bta_ag_port_cback<1>, bta_ag_port_cback<2>, bta_ag_port_cback<3>};
tPORT_MGMT_CBACK* const bta_ag_mgmt_cback_tbl[] = {bta_ag_mgmt_cback<1>, bta_ag_mgmt_cback<2>, bta_ag_mgmt_cback<3>};
tPORT_DATA_CBACK* const bta_ag_data_cback_tbl[] = {bta_ag_data_cback<1>, bta_ag_data_cback<2>, bta_ag_data_cback<3>};

// Scb handles start at 1 and the tables at 0, so handle 2 uses member 1.
int cb_index(const tBTA_AG_SCB* p_scb) { return bta_ag_scb_to_idx(p_scb) - 1; }

}  // namespace

void bta_ag_setup_port(tBTA_AG_SCB* p_scb, uint16_t handle) {
  const int i = cb_index(p_scb);
  // The data callback takes the bytes away from PORT_ReadData, so it is installed in pass-through
  // mode only.
  if (bta_ag_cb.parse_mode == BTA_AG_PASS_THROUGH) PORT_SetDataCallback(handle, bta_ag_data_cback_tbl[i]);
  // Transmit-empty too: answers waiting in the scb's queue go out then.
  PORT_SetEventMask(handle, PORT_EVT_RX_DATA | PORT_EVT_TX_EMPTY);
  PORT_SetEventCallback(handle, bta_ag_port_cback_tbl[i]);
}

// Needs the channel numbers that bta_ag_create_records stores in the profile table. A service
// whose server cannot be created is logged and the loop goes on with the next.
void bta_ag_start_servers(tBTA_AG_SCB* p_scb, uint32_t services) {
  for (int i = 0; i < BTA_AG_NUM_IDX; ++i) {
    if ((services & bta_ag_svc_mask[i]) == 0) continue;
    // Set before the server exists, so that the security level is in place when the first peer can
    // connect.
    BTM_SetSecurityLevel(FALSE, "", bta_ag_sec_id[i], p_scb->serv_sec_mask, BT_PSM_RFCOMM, BTM_SEC_PROTO_RFCOMM,
                         bta_ag_cb.profile[i].scn);
    const int st = RFCOMM_CreateConnection(bta_ag_uuid[i], bta_ag_cb.profile[i].scn, TRUE, BTA_AG_MTU, bd_addr_any,
                                           &p_scb->serv_handle[i], bta_ag_mgmt_cback_tbl[cb_index(p_scb)]);
    if (st == PORT_SUCCESS) {
      bta_ag_setup_port(p_scb, p_scb->serv_handle[i]);
    } else {
      AG_DEBUG("bta_ag_start_servers: RFCOMM_CreateConnection returned error:%d", st);
    }
  }
}

void bta_ag_close_servers(tBTA_AG_SCB* p_scb, uint32_t services) {
  for (int i = 0; i < BTA_AG_NUM_IDX; ++i) {
    if ((services & bta_ag_svc_mask[i]) == 0) continue;
    RFCOMM_RemoveServer(p_scb->serv_handle[i]);
    // Zeroed so that the management callback no longer matches the removed port.
    p_scb->serv_handle[i] = 0;
  }
}

void bta_ag_rfc_do_open(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data) {
  const uint8_t svc = p_scb->conn_service;
  BTM_SetSecurityLevel(TRUE, "", bta_ag_sec_id[svc], p_scb->cli_sec_mask, BT_PSM_RFCOMM, BTM_SEC_PROTO_RFCOMM,
                       p_scb->peer_scn);
  if (RFCOMM_CreateConnection(bta_ag_uuid[svc], p_scb->peer_scn, FALSE, BTA_AG_MTU, p_scb->peer_addr,
                              &p_scb->conn_handle, bta_ag_mgmt_cback_tbl[cb_index(p_scb)]) == PORT_SUCCESS) {
    bta_ag_setup_port(p_scb, p_scb->conn_handle);
    AG_DEBUG("bta_ag_rfc_do_open : conn_handle = %d", p_scb->conn_handle);
  } else {
    // No port means no management callback will report the failure, so the close event is run here
    // directly.
    bta_ag_sm_execute(p_scb, BTA_AG_RFC_CLOSE_EVT, p_data);
  }
}

// With a port, the end is reported through the management callback. Without one nothing would
// report it, so the close event is posted here and the scb does not wait for ever.
void bta_ag_rfc_do_close(tBTA_AG_SCB* p_scb, tBTA_AG_DATA*) {
  if (p_scb->conn_handle != 0) {
    RFCOMM_RemoveConnection(p_scb->conn_handle);
  } else {
    bta_ag_post(BTA_AG_RFC_CLOSE_EVT, bta_ag_scb_to_idx(p_scb));
  }
}

void bta_ag_rfc_data(tBTA_AG_SCB* p_scb, tBTA_AG_DATA*) {
  // Done first and in both parse modes, because the same event also signals that the port can take
  // more.
  bta_ag_port_flush(p_scb);
  if (bta_ag_cb.parse_mode == BTA_AG_PASS_THROUGH) return;  // received bytes went to the data callback
  uint8_t buf[BTA_AG_AT_MAX_LEN];
  for (;;) {
    uint16_t len = 0;
    if (PORT_ReadData(p_scb->conn_handle, buf, sizeof(buf), &len) != PORT_SUCCESS || len == 0) break;
    bta_ag_at_parse(&p_scb->at_cb, buf, len);
    // The parser's answers may have closed the connection.
    if (!p_scb->in_use || p_scb->conn_handle == 0) break;
    // A short read means the port is drained; a full buffer may have left more behind, so the loop
    // reads again.
    if (len < sizeof(buf)) break;
  }
}

namespace {
// Writes what the port takes now; the count written.
uint16_t port_write_some(uint16_t handle, const uint8_t* p, uint16_t len) {
  uint16_t done = 0;
  while (done < len) {
    uint16_t n = 0;
    // Success with a count of 0 means the port is full; stopping here avoids spinning.
    if (PORT_WriteData(handle, p + done, static_cast<uint16_t>(len - done), &n) != PORT_SUCCESS || n == 0) break;
    done = static_cast<uint16_t>(done + n);
  }
  return done;
}
}  // namespace

void bta_ag_port_purge(tBTA_AG_SCB* p_scb) {
  while (void* p = GKI_dequeue(&p_scb->tx_q)) GKI_freebuf(p);
  // Must stay equal to the sum of the queued lengths, or the limit in bta_ag_port_write would be
  // wrong.
  p_scb->tx_q_bytes = 0;
}

void bta_ag_port_flush(tBTA_AG_SCB* p_scb) {
  while (BT_HDR* p_buf = static_cast<BT_HDR*>(GKI_getfirst(&p_scb->tx_q))) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(p_buf + 1) + p_buf->offset;
    const uint16_t n = p_scb->conn_handle != 0 ? port_write_some(p_scb->conn_handle, p, p_buf->len) : 0;
    p_buf->offset = static_cast<uint16_t>(p_buf->offset + n);
    p_buf->len = static_cast<uint16_t>(p_buf->len - n);
    p_scb->tx_q_bytes = static_cast<uint16_t>(p_scb->tx_q_bytes - n);
    // The port is full or gone, so the rest stays at the head. A chunk of 100 bytes of which 60
    // were taken keeps offset 60 and len 40, and the next flush resumes there.
    if (p_buf->len != 0) return;
    GKI_freebuf(GKI_dequeue(&p_scb->tx_q));
  }
}

void bta_ag_port_write(tBTA_AG_SCB* p_scb, const char* p_data, uint16_t len) {
  if (p_scb->conn_handle == 0 || len == 0) return;
  const auto* p = reinterpret_cast<const uint8_t*>(p_data);
  uint16_t done = 0;
  // Written directly only when nothing waits, or the new bytes would overtake older answers.
  if (GKI_queue_is_empty(&p_scb->tx_q)) done = port_write_some(p_scb->conn_handle, p, len);
  if (done == len) return;
  // The rest is queued whole or not at all.
  if (p_scb->tx_q_bytes + (len - done) > BTA_AG_TX_Q_MAX) {
    AG_WARNING("bta_ag_port_write: peer not reading, %u bytes dropped", len - done);
    return;
  }
  // Waiting answers share chunks, so that a peer's many short answers hold
  // few buffers.
  while (done < len) {
    BT_HDR* p_last = static_cast<BT_HDR*>(GKI_getfirst(&p_scb->tx_q));
    while (p_last != nullptr && GKI_getnext(p_last) != nullptr) p_last = static_cast<BT_HDR*>(GKI_getnext(p_last));
    uint16_t room = 0;
    if (p_last != nullptr) {
      // Counted from the end of the data; bytes already sent from the front are not reused. Offset
      // 60 and len 40 leave BTA_AG_TX_CHUNK less 100.
      room = static_cast<uint16_t>(BTA_AG_TX_CHUNK - p_last->offset - p_last->len);
    }
    // Zero covers both an empty queue and a full last chunk.
    if (room == 0) {
      p_last = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR) + BTA_AG_TX_CHUNK));
      if (p_last == nullptr) {
        AG_WARNING("bta_ag_port_write: no buffer, %u bytes dropped", len - done);
        return;
      }
      p_last->offset = 0;
      p_last->len = 0;
      GKI_enqueue(&p_scb->tx_q, p_last);
      room = BTA_AG_TX_CHUNK;
    }
    const uint16_t n = std::min<uint16_t>(room, static_cast<uint16_t>(len - done));
    std::memcpy(reinterpret_cast<uint8_t*>(p_last + 1) + p_last->offset + p_last->len, p + done, n);
    p_last->len = static_cast<uint16_t>(p_last->len + n);
    p_scb->tx_q_bytes = static_cast<uint16_t>(p_scb->tx_q_bytes + n);
    done = static_cast<uint16_t>(done + n);
  }
}
