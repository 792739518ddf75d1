// The socket bridge's L2CAP sockets over the generic socket API's L2CAP
// channels. The control and data callbacks run in the host bridge's server
// thread, the socket API's callbacks in the protocol task; all of them hold
// bts_mutex.
#include "adaptation/btapp/btapp_bts_l2c.h"

#include <cstring>

#include "adaptation/btapp/btapp_bts.h"
#include "adaptation/btapp/btapp_dm.h"
#include "adaptation/hvp-if/server/hvp_if.h"
#include "gap/gap_api.h"
#include "profiles/jv/bta_jv_api.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/byte_io.h"
#include "runtime/gki/scrutil.h"

namespace {

constexpr tBTA_SEC kSecInAuthenticate = 0x02, kSecInEncrypt = 0x04, kSecOutAuthenticate = 0x10,
                   kSecOutEncrypt = 0x20;
constexpr int32_t kPending = BTS_BTA_HDL_PENDING;
// Buffers lent or handed to writes, all L2CAP sockets together.
constexpr int kPoolShare = 24;
// Per socket, before reading of its data connection stops.
constexpr int kMaxTxQ = 8;

struct tBTS_L2C_CHAN {
  bool in_use;
  bool server;
  int owner;
  uint16_t port;
  int32_t sock;
  uint16_t psm;
  int32_t hdl;  // the socket API's handle, kPending until its start or init event, -1 none
  uint32_t seq;  // order of the pending request
  int32_t dhdl;
  uint16_t peer_mtu;
  BD_ADDR bda;
  bool listening;  // the daemon listens for a client's data connection
  bool opened;     // the channel opened (its connect response went out)
  bool congested;
  bool rx_flow_on;
  BT_HDR* p_tx_buf;  // lent to the host bridge for the next read
  int tx_q;          // lent + in flight + waiting
  tGKI_QUEUE cong_q;  // refused by a congested channel, in order
  BT_HDR* p_rx_pend;  // peer bytes the data connection has not taken yet
  bool zombie;        // released while its request was in flight
};

tBTS_L2C_CHAN chans[BTS_L2C_MAX_CHANS];
uint32_t seq_counter = 0;
int share_used = 0;

// Write request ids: slot + 1 in the low byte, a generation above it.
struct tSLOT {
  BT_HDR* p_buf;
  uint32_t gen;
};
tSLOT slots[kPoolShare];
uint32_t slot_gen = 0;
uint32_t slot_put(BT_HDR* b) {
  for (uint32_t i = 0; i < kPoolShare; ++i) {
    if (slots[i].p_buf != nullptr) continue;
    slot_gen = (slot_gen + 1) & 0xFFFFFFu;
    slots[i] = {b, slot_gen};
    return slot_gen << 8 | (i + 1);
  }
  return 0;
}
BT_HDR* slot_take(uint32_t id) {
  const uint32_t i = (id & 0xFF) - 1;
  if (i >= kPoolShare || slots[i].p_buf == nullptr || slots[i].gen != id >> 8) return nullptr;
  BT_HDR* b = slots[i].p_buf;
  slots[i] = {};
  return b;
}

tGKI_TIMER_LIST_ENTRY retry_tle;

void ctrl_send(int owner, uint16_t id, const uint8_t* p, uint16_t len) {
  if (HVP_IF_CtrlSend(owner, SUB_BTS, id, p, len) != 0) BTS_ERROR("send %d failed (hdl %d)", id, owner);
}
int sub_port(const tBTS_L2C_CHAN* c) { return c->port - HVPIF_DYN_PORT_FIRST; }

void send_listen_rsp(int owner, int32_t status, uint16_t psm, int32_t port, int32_t sock) {
  uint8_t b[BTS_L2C_LISTEN_RSP_LEN];
  hvp::ByteWriter w(b, sizeof b);
  w.u32le(static_cast<uint32_t>(status));
  w.u32le(psm);
  w.u32le(static_cast<uint32_t>(port));
  w.u32le(static_cast<uint32_t>(sock));
  ctrl_send(owner, HVPIF_BTS_L2C_LISTEN_RSP, b, sizeof b);
}

void send_connect_rsp(const tBTS_L2C_CHAN* c, uint8_t status) {
  static const BD_ADDR kZero = {};
  uint8_t b[BTS_L2C_CONNECT_RSP_LEN];
  hvp::ByteWriter w(b, sizeof b);
  w.u8(status);
  w.u32le(static_cast<uint32_t>(status == 0 ? c->hdl : -1));
  w.u32le(status == 0 ? c->port : 0xFFFFFFFFu);
  w.bytes(status == 0 ? c->bda : kZero, BD_ADDR_LEN);
  w.u32le(c->psm);
  w.u32le(static_cast<uint32_t>(c->sock));
  ctrl_send(c->owner, HVPIF_BTS_L2C_CONNECT_RSP, b, sizeof b);
}

void send_disc(int owner, uint16_t id, uint8_t status, int32_t sock) {
  uint8_t b[BTS_L2C_DISC_LEN];
  hvp::ByteWriter w(b, sizeof b);
  w.u8(status);
  w.u32le(static_cast<uint32_t>(sock));
  ctrl_send(owner, id, b, sizeof b);
}

tBTS_L2C_CHAN* find(bool (*match)(const tBTS_L2C_CHAN&, int32_t), int32_t v, int owner = -2) {
  for (tBTS_L2C_CHAN& c : chans)
    if (c.in_use && !c.zombie && (owner == -2 || c.owner == owner) && match(c, v)) return &c;
  return nullptr;
}
bool by_hdl(const tBTS_L2C_CHAN& c, int32_t v) { return c.hdl == v && v >= 0 && v != kPending; }
bool by_sock(const tBTS_L2C_CHAN& c, int32_t v) { return c.sock == v; }
bool by_dhdl(const tBTS_L2C_CHAN& c, int32_t v) { return c.dhdl == v && v != -1; }
bool by_port(const tBTS_L2C_CHAN& c, int32_t v) { return c.port == v; }

// The oldest start (server) or connect waiting for its event.
tBTS_L2C_CHAN* first_pending(bool server) {
  tBTS_L2C_CHAN* best = nullptr;
  for (tBTS_L2C_CHAN& c : chans) {
    if (!c.in_use || c.hdl != kPending || c.server != server) continue;
    if (best == nullptr || c.seq - best->seq > 0x80000000u) best = &c;
  }
  return best;
}

void free_buf(BT_HDR* b) {
  GKI_freebuf(b);
  --share_used;
}

void update_rx_flow(tBTS_L2C_CHAN* c) {
  if (c->dhdl == -1) return;
  const bool on = c->p_tx_buf != nullptr && !c->congested && c->cong_q.count == 0;
  if (on == c->rx_flow_on) return;
  HVP_IF_SetupRxFlow(c->dhdl, on ? 1 : 0);
  c->rx_flow_on = on;
}

// Lends one buffer, sized to the peer's MTU, for the next read of the data connection.
void lend_rx_buf(tBTS_L2C_CHAN* c) {
  if (c->p_tx_buf != nullptr || c->dhdl == -1 || c->hdl < 0) return;
  BT_HDR* b = nullptr;
  if (c->peer_mtu != 0 && c->peer_mtu <= BTS_MAX_PEER_MTU && c->tx_q < kMaxTxQ && share_used < kPoolShare)
    b = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  if (b == nullptr) {
    HVP_IF_SetupRxBuf(c->dhdl, nullptr, 0);
    update_rx_flow(c);
    return;
  }
  ++share_used;
  *b = BT_HDR{};
  b->offset = BTS_RX_BUF_OFFSET;
  if (HVP_IF_SetupRxBuf(c->dhdl, bt_hdr_data(b), c->peer_mtu) != 0) {
    BTS_PRINT("setup rx buffer failed");
    free_buf(b);
    update_rx_flow(c);
    return;
  }
  c->p_tx_buf = b;
  ++c->tx_q;
  update_rx_flow(c);
}

void take_back_rx_buf(tBTS_L2C_CHAN* c) {
  if (c->p_tx_buf == nullptr) return;
  if (c->dhdl != -1) {
    HVP_IF_SetupRxFlow(c->dhdl, 0);
    HVP_IF_SetupRxBuf(c->dhdl, nullptr, 0);
    c->rx_flow_on = false;
  }
  free_buf(c->p_tx_buf);
  c->p_tx_buf = nullptr;
  --c->tx_q;
}

void relend_all() {
  for (tBTS_L2C_CHAN& c : chans)
    if (c.in_use && !c.zombie && c.dhdl != -1 && c.p_tx_buf == nullptr) lend_rx_buf(&c);
}

// Everything the channel holds goes: lent buffer, waiting writes, received
// bytes, data connection, port. Writes in flight are freed when their events come.
void chan_free(tBTS_L2C_CHAN* c) {
  take_back_rx_buf(c);
  while (auto* b = static_cast<BT_HDR*>(GKI_dequeue(&c->cong_q))) free_buf(b);
  if (c->p_rx_pend != nullptr) GKI_freebuf(c->p_rx_pend);
  c->p_rx_pend = nullptr;
  if (c->dhdl != -1) HVP_IF_DisconnectDatapath(c->dhdl);
  c->dhdl = -1;
  if (c->port != 0) {
    HVP_IF_CancelListener(c->owner, SUB_BTS, sub_port(c));
    wrp_free_dynamicport(SUB_BTS, c->port);
    c->port = 0;
  }
  if (c->hdl == kPending) {
    // Its start or connect is in flight: undone when its event comes.
    c->zombie = true;
    return;
  }
  *c = tBTS_L2C_CHAN{};
}

tBTS_L2C_CHAN* chan_alloc(int owner, int32_t sock) {
  for (tBTS_L2C_CHAN& c : chans) {
    if (c.in_use) continue;
    c = tBTS_L2C_CHAN{};
    const int port = wrp_alloc_dynamicport(SUB_BTS, sock);
    if (port < 0) return nullptr;
    c.in_use = true;
    c.owner = owner;
    c.sock = sock;
    c.port = static_cast<uint16_t>(port);
    c.hdl = -1;
    c.dhdl = -1;
    GKI_init_q(&c.cong_q);
    return &c;
  }
  return nullptr;
}

// ---- Peer to framework (protocol task) ----

void forward(tBTS_L2C_CHAN* c);
void retry_timeout(tGKI_TIMER_LIST_ENTRY*) {
  std::lock_guard<std::recursive_mutex> lock(bts_mutex);
  for (tBTS_L2C_CHAN& c : chans)
    if (c.in_use && !c.zombie && c.p_rx_pend != nullptr) forward(&c);
}

// In order and whole, as far as the data connection takes it now; the rest
// waits in GAP's queue (an enhanced channel holds the peer off there) and is
// tried again within a second.
void forward(tBTS_L2C_CHAN* c) {
  if (c->dhdl == -1 || c->hdl < 0) return;
  for (;;) {
    BT_HDR* b = c->p_rx_pend;
    c->p_rx_pend = nullptr;
    if (b == nullptr) {
      uint32_t n = 0;
      if (BTA_JvL2capReady(static_cast<uint32_t>(c->hdl), &n) != BTA_JV_SUCCESS || n == 0) return;
      const uint16_t want = static_cast<uint16_t>(n < 4000 ? n : 4000);
      b = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + want)));
      if (b == nullptr) return;
      *b = BT_HDR{};
      uint16_t got = 0;
      // The read's event comes back inside the call and sets the length.
      c->p_rx_pend = b;
      b->len = 0;
      if (BTA_JvL2capRead(static_cast<uint32_t>(c->hdl), 0, bt_hdr_data(b), want) != BTA_JV_SUCCESS) {
        c->p_rx_pend = nullptr;
        GKI_freebuf(b);
        return;
      }
      got = b->len;
      c->p_rx_pend = nullptr;
      if (got == 0) {
        GKI_freebuf(b);
        return;
      }
    }
    const int n = HVP_IF_SendDataSome(c->dhdl, bt_hdr_data(b), b->len);
    if (n < 0) {
      BTS_ERROR("send to data socket failed (%d)", c->dhdl);
      GKI_freebuf(b);
      return;
    }
    if (n < b->len) {
      b->offset = static_cast<uint16_t>(b->offset + n);
      b->len = static_cast<uint16_t>(b->len - n);
      c->p_rx_pend = b;
      if (!retry_tle.in_use) {
        retry_tle.param = reinterpret_cast<uintptr_t>(&retry_timeout);
        btu_start_timer(&retry_tle, BTU_TTYPE_USER_FUNC, 1);
      }
      return;
    }
    GKI_freebuf(b);
  }
}

// The peer's bytes that came before the data connection did: nothing else
// calls for them while the peer waits for an answer (protocol task).
void forward_job(const uint8_t* p_data, uint16_t len) {
  int32_t fd = -1;
  if (len != sizeof fd) return;
  std::memcpy(&fd, p_data, sizeof fd);
  std::lock_guard<std::recursive_mutex> lock(bts_mutex);
  if (tBTS_L2C_CHAN* c = find(by_dhdl, fd); c != nullptr && c->p_rx_pend == nullptr) forward(c);
}

// ---- Framework to peer ----

// Re-sends the held buffers in order, in the protocol task, before anything newer.
void flush_congested(tBTS_L2C_CHAN* c) {
  while (!c->congested && c->hdl >= 0) {
    auto* b = static_cast<BT_HDR*>(GKI_getfirst(&c->cong_q));
    if (b == nullptr) break;
    uint16_t w = 0;
    GAP_ConnWriteData(static_cast<uint16_t>(c->hdl), bt_hdr_data(b), b->len, &w);
    if (w < b->len) {
      b->offset = static_cast<uint16_t>(b->offset + w);
      b->len = static_cast<uint16_t>(b->len - w);
      break;
    }
    GKI_dequeue(&c->cong_q);
    free_buf(b);
    --c->tx_q;
  }
}

void jv_write(const tBTA_JV_L2CAP_WRITE& e) {
  BT_HDR* b = slot_take(e.req_id);
  if (b == nullptr) return;
  tBTS_L2C_CHAN* c = find(by_hdl, static_cast<int32_t>(e.handle));
  if (c == nullptr) {
    // The socket went while the write was in flight.
    free_buf(b);
    return;
  }
  if (e.status == BTA_JV_SUCCESS && e.len >= b->len) {
    free_buf(b);
    --c->tx_q;
  } else {
    b->offset = static_cast<uint16_t>(b->offset + e.len);
    b->len = static_cast<uint16_t>(b->len - e.len);
    GKI_enqueue(&c->cong_q, b);
    if (!c->congested) flush_congested(c);
  }
  relend_all();
  update_rx_flow(c);
}

// ---- Socket API events (protocol task) ----

void jv_open(const tBTA_JV_L2CAP_OPEN& e) {
  tBTS_L2C_CHAN* c = find(by_hdl, static_cast<int32_t>(e.handle));
  if (c == nullptr) {
    BTA_JvL2capClose(e.handle);
    return;
  }
  bdcpy(c->bda, e.rem_bda);
  c->opened = true;
  c->peer_mtu = static_cast<uint16_t>(e.tx_mtu > 0 && e.tx_mtu < BTS_MAX_PEER_MTU ? e.tx_mtu : BTS_MAX_PEER_MTU);
  BTS_PRINT("l2cap open hdl %u, peer mtu %d", e.handle, c->peer_mtu);
  if (c->server) {
    int fd = -1;
    if (HVP_IF_ConnectDatapath(c->owner, &fd, SUB_BTS, sub_port(c)) != 0) {
      BTS_ERROR("no acceptor on port %d", c->port);
      send_connect_rsp(c, 1);
      BTA_JvL2capClose(e.handle);
      chan_free(c);
      return;
    }
    c->dhdl = fd;
    // The bridge reads a connection it made at once, and the framework may
    // write as soon as it accepts: nothing is read before a buffer is lent.
    HVP_IF_SetupRxFlow(fd, 0);
    c->rx_flow_on = false;
    send_connect_rsp(c, 0);
    lend_rx_buf(c);
    forward(c);
    return;
  }
  c->listening = HVP_IF_SetupListener(c->owner, SUB_BTS, sub_port(c)) == 0;
  send_connect_rsp(c, c->listening ? 0 : 1);
  if (!c->listening) {
    BTA_JvL2capClose(e.handle);
    chan_free(c);
  }
}

void jv_close(const tBTA_JV_L2CAP_CLOSE& e) {
  tBTS_L2C_CHAN* c = find(by_hdl, static_cast<int32_t>(e.handle));
  if (c == nullptr) return;
  BTS_PRINT("l2cap closed hdl %u, remotely initiated %d", e.handle, e.async);
  if (!c->server && !c->opened) {
    // Refused or failed before it opened: the connect's answer says so.
    send_connect_rsp(c, 1);
    c->hdl = -1;
    chan_free(c);
    return;
  }
  // What the data connection has not taken yet goes first.
  forward(c);
  send_disc(c->owner, HVPIF_BTS_L2C_DISC_IND, e.status, c->sock);
  c->hdl = -1;
  chan_free(c);
}

void jv_start_or_init(bool server, tBTA_JV_STATUS status, uint32_t handle) {
  tBTS_L2C_CHAN* c = first_pending(server);
  if (c == nullptr) return;
  if (c->zombie) {
    if (status == BTA_JV_SUCCESS) BTA_JvL2capClose(handle);
    *c = tBTS_L2C_CHAN{};
    return;
  }
  if (status != BTA_JV_SUCCESS) {
    c->hdl = -1;
    if (server) {
      send_listen_rsp(c->owner, 1, c->psm, -1, c->sock);
    } else {
      send_connect_rsp(c, 1);
    }
    chan_free(c);
    return;
  }
  c->hdl = static_cast<int32_t>(handle);
  if (server) send_listen_rsp(c->owner, 0, c->psm, c->port, c->sock);
}

void l2c_cback(tBTA_JV_EVT event, tBTA_JV* p) {
  if (p == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(bts_mutex);
  switch (event) {
    case BTA_JV_L2CAP_START_EVT: jv_start_or_init(true, p->l2c_start.status, p->l2c_start.handle); break;
    case BTA_JV_L2CAP_CL_INIT_EVT: jv_start_or_init(false, p->l2c_cl_init.status, p->l2c_cl_init.handle); break;
    case BTA_JV_L2CAP_OPEN_EVT: jv_open(p->l2c_open); break;
    case BTA_JV_L2CAP_CLOSE_EVT: jv_close(p->l2c_close); break;
    case BTA_JV_L2CAP_DATA_IND_EVT:
      if (tBTS_L2C_CHAN* c = find(by_hdl, static_cast<int32_t>(p->data_ind.handle)); c != nullptr && c->p_rx_pend == nullptr)
        forward(c);
      break;
    case BTA_JV_L2CAP_READ_EVT:
      // A read of forward(): its byte count lands in the buffer's header.
      for (tBTS_L2C_CHAN& c : chans)
        if (c.in_use && c.p_rx_pend != nullptr && bt_hdr_data(c.p_rx_pend) == p->l2c_read.p_data)
          c.p_rx_pend->len = p->l2c_read.status == BTA_JV_SUCCESS ? p->l2c_read.len : 0;
      break;
    case BTA_JV_L2CAP_CONG_EVT:
      if (tBTS_L2C_CHAN* c = find(by_hdl, static_cast<int32_t>(p->l2c_cong.handle))) {
        c->congested = p->l2c_cong.cong != 0;
        if (!c->congested) {
          flush_congested(c);
          relend_all();
        }
        update_rx_flow(c);
      }
      break;
    case BTA_JV_L2CAP_WRITE_EVT: jv_write(p->l2c_write); break;
    default: break;
  }
}

// ---- Framework requests (server thread) ----

tBTA_SEC mask_of(uint32_t auth, uint32_t enc, bool server) {
  tBTA_SEC m = 0;
  if (auth != 0) m |= server ? kSecInAuthenticate : kSecOutAuthenticate;
  if (enc != 0) m |= server ? kSecInEncrypt : kSecOutEncrypt;
  return m;
}

void listen_req(int h, hvp::ByteReader& r) {
  const uint32_t psm = r.u32le(), auth = r.u32le(), enc = r.u32le();
  const int32_t sock = static_cast<int32_t>(r.u32le());
  BTS_PRINT("l2cap listen psm 0x%x, sock %d", psm, sock);
  tBTS_L2C_CHAN* c = psm <= 0xFFFF && find(by_sock, sock, h) == nullptr ? chan_alloc(h, sock) : nullptr;
  if (c == nullptr) {
    send_listen_rsp(h, 1, static_cast<uint16_t>(psm), -1, sock);
    return;
  }
  c->server = true;
  c->psm = static_cast<uint16_t>(psm);
  c->hdl = kPending;
  c->seq = ++seq_counter;
  if (BTA_JvL2capStartServer(mask_of(auth, enc, true), BTA_JV_ROLE_SLAVE, c->psm, BTS_L2C_RX_MTU, l2c_cback) !=
      BTA_JV_SUCCESS) {
    c->hdl = -1;
    send_listen_rsp(h, 1, c->psm, -1, sock);
    chan_free(c);
  }
}

void connect_req(int h, hvp::ByteReader& r) {
  const uint32_t psm = r.u32le();
  BD_ADDR bda;
  for (int i = BD_ADDR_LEN - 1; i >= 0; --i) bda[i] = r.u8();
  const uint32_t auth = r.u32le(), enc = r.u32le();
  const int32_t sock = static_cast<int32_t>(r.u32le());
  BTS_PRINT("l2cap connect psm 0x%x, sock %d", psm, sock);
  tBTS_L2C_CHAN* c = psm <= 0xFFFF && find(by_sock, sock, h) == nullptr ? chan_alloc(h, sock) : nullptr;
  if (c == nullptr) {
    tBTS_L2C_CHAN tmp{};
    tmp.owner = h;
    tmp.sock = sock;
    tmp.psm = static_cast<uint16_t>(psm);
    send_connect_rsp(&tmp, 1);
    return;
  }
  c->psm = static_cast<uint16_t>(psm);
  bdcpy(c->bda, bda);
  c->hdl = kPending;
  c->seq = ++seq_counter;
  if (BTA_JvL2capConnect(mask_of(auth, enc, false), BTA_JV_ROLE_MASTER, c->psm, BTS_L2C_RX_MTU, bda, l2c_cback) !=
      BTA_JV_SUCCESS) {
    c->hdl = -1;
    send_connect_rsp(c, 1);
    chan_free(c);
  }
}

void disc_req(int h, hvp::ByteReader& r) {
  const int32_t sock = static_cast<int32_t>(r.u32le());
  tBTS_L2C_CHAN* c = find(by_sock, sock, h);
  if (c == nullptr) {
    send_disc(h, HVPIF_BTS_L2C_DISC_RSP, 1, sock);
    return;
  }
  if (c->hdl >= 0) BTA_JvL2capClose(static_cast<uint32_t>(c->hdl));
  const int owner = c->owner;
  c->hdl = c->hdl == kPending ? kPending : -1;
  chan_free(c);
  send_disc(owner, HVPIF_BTS_L2C_DISC_RSP, 0, sock);
}

}  // namespace

bool btapp_bts_l2c_ctrl(int handle, uint16_t msg_id, const uint8_t* p_params, uint16_t len) {
  hvp::ByteReader r(p_params, p_params != nullptr ? len : 0);
  struct Row {
    uint16_t id, len;
    void (*fn)(int, hvp::ByteReader&);
  };
  static constexpr Row kRows[] = {{HVPIF_BTS_L2C_LISTEN_REQ, BTS_L2C_LISTEN_REQ_LEN, listen_req},
                                  {HVPIF_BTS_L2C_CONNECT_REQ, BTS_L2C_CONNECT_REQ_LEN, connect_req},
                                  {HVPIF_BTS_L2C_DISC_REQ, BTS_L2C_DISC_REQ_LEN, disc_req}};
  for (const Row& row : kRows) {
    if (row.id != msg_id) continue;
    if (!r.has(row.len)) {
      BTS_ERROR("l2cap message %d: %zu bytes, %d needed", msg_id, r.remaining(), row.len);
      return true;
    }
    row.fn(handle, r);
    return true;
  }
  if (msg_id >= HVPIF_BTS_L2C_LISTEN_REQ && msg_id <= HVPIF_BTS_L2C_DISC_IND) return true;  // ours, never in
  if (msg_id == HVPIF_DATA_CHAN_IND && r.has(6)) {
    const uint16_t sp = r.u16le();
    const int32_t fd = static_cast<int32_t>(r.u32le());
    tBTS_L2C_CHAN* c = find(by_port, wrp_getport(SUB_BTS, sp), handle);
    if (c == nullptr || !c->listening || c->dhdl != -1) return false;
    c->listening = false;
    c->dhdl = fd;
    c->rx_flow_on = true;
    lend_rx_buf(c);
    if (!btapp_dm_post_job(BTU_TASK, forward_job, &fd, sizeof fd)) BTS_ERROR("forward not posted (%d)", fd);
    return true;
  }
  if (msg_id == HVPIF_DATA_CH_DISC_IND && r.has(6)) {
    r.u16le();
    const int32_t fd = static_cast<int32_t>(r.u32le());
    tBTS_L2C_CHAN* c = find(by_dhdl, fd, handle);
    if (c == nullptr) return false;
    // The bridge has closed it and reads into nothing any more.
    if (c->p_tx_buf != nullptr) {
      free_buf(c->p_tx_buf);
      c->p_tx_buf = nullptr;
      --c->tx_q;
    }
    c->dhdl = -1;
    c->rx_flow_on = false;
    return true;
  }
  if (msg_id == HVPIF_DISC_RX_BUF_PENDING && r.has(4 + sizeof(uintptr_t))) {
    const int32_t fd = static_cast<int32_t>(r.u32le());
    uintptr_t addr = 0;
    uint8_t raw[sizeof addr];
    r.bytes(raw, sizeof raw);
    std::memcpy(&addr, raw, sizeof addr);
    tBTS_L2C_CHAN* c = find(by_dhdl, fd, handle);
    if (c == nullptr || c->p_tx_buf == nullptr || reinterpret_cast<uintptr_t>(bt_hdr_data(c->p_tx_buf)) != addr)
      return false;
    free_buf(c->p_tx_buf);
    c->p_tx_buf = nullptr;
    --c->tx_q;
    return true;
  }
  return false;
}

bool btapp_bts_l2c_data(int dhdl, const uint8_t* p_data, int len) {
  tBTS_L2C_CHAN* c = find(by_dhdl, dhdl);
  if (c == nullptr) return false;
  BT_HDR* b = c->p_tx_buf;
  // Read into the bridge's own buffer just before the lent one was set up
  // (the framework wrote the moment it accepted): taken over when it fits.
  if (b != nullptr && p_data != nullptr && p_data != bt_hdr_data(b) && len > 0 && len <= c->peer_mtu) {
    std::memcpy(bt_hdr_data(b), p_data, static_cast<size_t>(len));
    p_data = bt_hdr_data(b);
  }
  if (b == nullptr || p_data != bt_hdr_data(b) || len < 0 || len > c->peer_mtu) {
    BTS_ASSERT("rx not in lent buffer", len);
    HVP_IF_SetupRxFlow(dhdl, 0);
    c->rx_flow_on = false;
    return true;
  }
  c->p_tx_buf = nullptr;
  b->len = static_cast<uint16_t>(len);
  if (len == 0 || c->hdl < 0) {
    free_buf(b);
    --c->tx_q;
  } else {
    // At most the peer's MTU: GAP sends it as one SDU.
    const uint32_t id = slot_put(b);
    if (id == 0 || BTA_JvL2capWrite(static_cast<uint32_t>(c->hdl), id, bt_hdr_data(b), b->len) != BTA_JV_SUCCESS) {
      if (id != 0) slot_take(id);
      GKI_enqueue(&c->cong_q, b);
    }
  }
  lend_rx_buf(c);
  return true;
}

void btapp_bts_l2c_free_all(int handle) {
  for (tBTS_L2C_CHAN& c : chans) {
    if (!c.in_use || c.zombie || c.owner != handle) continue;
    if (c.hdl >= 0) BTA_JvL2capClose(static_cast<uint32_t>(c.hdl));
    if (c.hdl != kPending) c.hdl = -1;
    chan_free(&c);
  }
}

void btapp_bts_l2c_init() {
  for (tBTS_L2C_CHAN& c : chans) {
    if (c.in_use && c.p_rx_pend != nullptr) GKI_freebuf(c.p_rx_pend);
    c = tBTS_L2C_CHAN{};
  }
  for (tSLOT& s : slots) s = {};
  share_used = 0;
  seq_counter = 0;
}
