// The socket bridge: framework RFCOMM sockets (bind, listen, accept, connect,
// close) over the generic socket API, their bytes over the host bridge's
// dynamic data ports.
#include "adaptation/btapp/btapp_bts.h"

#include <cstring>
#include <new>

#include "adaptation/bta_co/bta_jv_co_app.h"
#include "adaptation/btapp/btapp_bts_l2c.h"
#include "adaptation/hvp-if/server/hvp_if.h"
#include "devmgr/btm_api.h"
#include "platform/local_socket.h"
#include "profiles/jv/bta_jv_api.h"
#include "profiles/jv/bta_jv_co.h"
#include "rfcomm/port_api.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/byte_io.h"

tBTAPP_BTS_MAIN bts_main;
std::recursive_mutex bts_mutex;

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Security flags of the requests: incoming and outgoing authentication and encryption.
constexpr tBTA_SEC kSecInAuthenticate = 0x02, kSecInEncrypt = 0x04, kSecOutAuthenticate = 0x10,
                   kSecOutEncrypt = 0x20;

const char* bta_jv_evt_name(tBTA_JV_EVT e) { return e < BTA_JV_NUM_EVT_NAMES ? jv_evt[e] : "?"; }

uint32_t pend_counter = 0;

// Buffers handed to socket API writes, found again by the write's 32-bit
// request id: slot + 1 in the low byte, a generation above it, so that a
// stale id never names a later buffer.
struct tTX_SLOT {
  BT_HDR* p_buf;
  uint32_t gen;
  uint32_t chan_uid;  // the channel and its connection the write was for
  uint32_t sess;
};
tTX_SLOT tx_slots[BTS_POOL_SHARE];
uint32_t tx_gen = 0;

// 0 when no slot is free (cannot happen while the share bounds the buffers).
uint32_t tx_slot_put(BT_HDR* b, uint32_t chan_uid, uint32_t sess) {
  for (uint32_t i = 0; i < BTS_POOL_SHARE; ++i) {
    if (tx_slots[i].p_buf != nullptr) continue;
    tx_gen = (tx_gen + 1) & 0xFFFFFFu;
    tx_slots[i] = {b, tx_gen, chan_uid, sess};
    return tx_gen << 8 | (i + 1);
  }
  return 0;
}
BT_HDR* tx_slot_take(uint32_t id, tTX_SLOT* p_out = nullptr) {
  const uint32_t i = (id & 0xFF) - 1;
  if (i >= BTS_POOL_SHARE || tx_slots[i].p_buf == nullptr || tx_slots[i].gen != id >> 8) return nullptr;
  BT_HDR* b = tx_slots[i].p_buf;
  if (p_out != nullptr) *p_out = tx_slots[i];
  tx_slots[i] = {};
  return b;
}
uint32_t chan_uid_counter = 0;
// Receive buffers lent or in flight, all channels together.
int32_t pool_share_used = 0;

bool in_list(const tBTAPP_BTS_CHAN* p) { return p != &bts_main.head; }

void list_init() {
  bts_main.head.p_next = &bts_main.head;
  bts_main.head.p_prev = &bts_main.head;
  bts_main.count = 0;
}

int sub_port(const tBTAPP_BTS_CHAN* p) { return p->port - HVPIF_DYN_PORT_FIRST; }

// ---- Sending -------------------------------------------------------------------

void ctrl_send(int owner, uint16_t id, const uint8_t* p, uint16_t len) {
  if (HVP_IF_CtrlSend(owner, SUB_BTS, id, p, len) != 0) BTS_ERROR("send %s failed (hdl %d)", dump_msg_id(id), owner);
}

void send_bind_rsp(int owner, int32_t status, int32_t port, int32_t sock) {
  uint8_t b[BTS_BIND_RSP_LEN];
  hvp::ByteWriter w(b, sizeof b);
  w.u32le(static_cast<uint32_t>(status));
  w.u32le(static_cast<uint32_t>(port));
  w.u32le(static_cast<uint32_t>(sock));
  ctrl_send(owner, HVPIF_BTS_RFC_BIND_RSP, b, sizeof b);
}

void send_listen_rsp(int owner, int32_t rc_chan, uint8_t scn, int32_t hdl, int32_t status, int32_t L) {
  uint8_t b[BTS_LISTEN_RSP_LEN];
  hvp::ByteWriter w(b, sizeof b);
  w.u32le(static_cast<uint32_t>(rc_chan));
  w.u8(scn);
  w.u32le(static_cast<uint32_t>(hdl));
  w.u32le(static_cast<uint32_t>(status));
  w.u32le(static_cast<uint32_t>(L));
  ctrl_send(owner, HVPIF_BTS_RFC_LISTEN_RSP, b, sizeof b);
}

void write_reversed(hvp::ByteWriter* w, const uint8_t* bda) {
  for (int i = BD_ADDR_LEN - 1; i >= 0; --i) w->u8(bda[i]);
}

void send_con_rsp(const tBTAPP_BTS_CHAN* p, uint8_t status, int32_t hdl, const uint8_t* bda) {
  static const BD_ADDR kZero = {};
  uint8_t b[BTS_CON_RSP_LEN];
  hvp::ByteWriter w(b, sizeof b);
  w.u8(status);
  w.u32le(static_cast<uint32_t>(hdl));
  w.u32le(static_cast<uint32_t>(p->port));
  w.bytes(bda != nullptr ? bda : kZero, BD_ADDR_LEN);
  w.u8(static_cast<uint8_t>(p->scn));
  w.u32le(static_cast<uint32_t>(p->D));
  ctrl_send(p->owner, HVPIF_BTS_RFC_CON_RSP, b, sizeof b);
}

// ---- Channel list -----------------------------------------------------------------

bool matches(const tBTAPP_BTS_CHAN* p, int key, int32_t v) {
  switch (key) {
    case BTS_KEY_RC_CHAN_LISTEN: return p->rc_chan == v && p->L != -1;
    case BTS_KEY_RC_CHAN: return p->rc_chan == v && p->L == -1;
    case BTS_KEY_DHDL: return p->dhdl == v;
    case BTS_KEY_BTA_HDL: return p->bta_hdl == v;
    case BTS_KEY_SOCK: return p->L == v || p->D == v;
    case BTS_KEY_SCN: return p->scn == v;
    case BTS_KEY_PORT: return p->port == v;
    default: return false;
  }
}

// A channel of that client only: one framework process never reaches
// another's sockets (their socket ids may also be the same numbers).
tBTAPP_BTS_CHAN* find_owned(int key, int32_t v, int owner) {
  for (tBTAPP_BTS_CHAN* p = bts_main.head.p_next; in_list(p); p = p->p_next)
    // A closing socket is the framework's no more; only its data connection's events still find it.
    if (!p->zombie && p->owner == owner && (!p->closing || key == BTS_KEY_DHDL) && matches(p, key, v)) return p;
  return nullptr;
}

tBTAPP_BTS_CHAN* find_closing_listener(int32_t port, int owner) {
  for (tBTAPP_BTS_CHAN* p = bts_main.head.p_next; in_list(p); p = p->p_next)
    if (!p->zombie && p->owner == owner && p->closing && p->listening && matches(p, BTS_KEY_PORT, port)) return p;
  return nullptr;
}

tBTAPP_BTS_CHAN* bts_chan_alloc_add(int owner) {
  if (bts_main.count >= BTS_MAX_CHANS) {
    BTS_ERROR("no mem");
    return nullptr;
  }
  auto* p = new (std::nothrow) tBTAPP_BTS_CHAN{};
  if (p == nullptr) {
    BTS_ERROR("no mem");
    return nullptr;
  }
  p->owner = owner;
  p->uid = ++chan_uid_counter;
  p->port = 0;
  p->type = BTS_TYPE_FILLING;
  p->dhdl = -1;
  p->bta_hdl = -1;
  p->phdl = BTS_NO_PORT_HDL;
  p->peer_mtu = 0xFFFF;
  p->sec_id = 0xFF;
  p->use_co = 0xFF;
  p->scn = p->rc_chan = p->L = p->D = -1;
  GKI_init_q(&p->cong_q);
  GKI_init_q(&p->rx_held);
  for (auto& w : p->next) GKI_init_q(&w.q);
  p->p_prev = bts_main.head.p_prev;
  p->p_next = &bts_main.head;
  bts_main.head.p_prev->p_next = p;
  bts_main.head.p_prev = p;
  ++bts_main.count;
  BTS_PRINT("success (tot %d)", bts_main.count);
  return p;
}

void free_buf(BT_HDR* p_buf) {
  GKI_freebuf(p_buf);
  --pool_share_used;
}

void bts_chan_unlink_free(tBTAPP_BTS_CHAN* p) {
  p->p_prev->p_next = p->p_next;
  p->p_next->p_prev = p->p_prev;
  while (auto* b = static_cast<BT_HDR*>(GKI_dequeue(&p->cong_q))) {
    BTS_ERROR("free congested buffer [%p]", static_cast<void*>(b));
    free_buf(b);
  }
  if (p->p_rx_pend != nullptr) GKI_freebuf(p->p_rx_pend);
  while (auto* b = static_cast<BT_HDR*>(GKI_dequeue(&p->rx_held))) GKI_freebuf(b);
  for (auto& w : p->next)
    while (auto* b = static_cast<BT_HDR*>(GKI_dequeue(&w.q))) GKI_freebuf(b);
  delete p;
  --bts_main.count;
}

// Takes the lent buffer back from the host bridge: once this returns, the
// bridge no longer reads into it, so it can be freed.
void take_back_rx_buf(tBTAPP_BTS_CHAN* p) {
  if (p->p_tx_buf == nullptr) return;
  if (p->dhdl != -1) {
    HVP_IF_SetupRxFlow(p->dhdl, 0);
    HVP_IF_SetupRxBuf(p->dhdl, nullptr, 0);
    p->rx_flow_on = false;
  }
  BTS_PRINT("tx_q:%d, GKI_free:%p, free left over tx_q buffer", p->tx_q, static_cast<void*>(p->p_tx_buf));
  free_buf(p->p_tx_buf);
  p->p_tx_buf = nullptr;
  --p->tx_q;
}

void forget_rx_pend(tBTAPP_BTS_CHAN* p);

void bts_chan_free(tBTAPP_BTS_CHAN* p) {
  BTS_PRINT("p = %p, tx_q:%d, tx_buf:%p", static_cast<void*>(p), p->tx_q, static_cast<void*>(p->p_tx_buf));
  take_back_rx_buf(p);
  // Its data connection and the bridge's block go with it.
  if (p->dhdl != -1) {
    HVP_IF_DisconnectDatapath(p->dhdl);
    forget_rx_pend(p);
    p->dhdl = -1;
  }
  if (p->port != 0) {
    HVP_IF_CancelListener(p->owner, SUB_BTS, sub_port(p));
    wrp_free_dynamicport(SUB_BTS, p->port);
    p->port = 0;
  }
  if (p->bta_hdl == BTS_BTA_HDL_PENDING) {
    // Its start or connect is still in flight: the record stays, out of every
    // lookup, until that event comes and is undone.
    p->zombie = true;
    p->owner = -1;
    p->L = p->D = -1;
    BTS_PRINT("pending request, kept until its event");
    return;
  }
  bts_chan_unlink_free(p);
  BTS_PRINT("success (tot %d)", bts_main.count);
  bts_chan_dump_all();
}

// The oldest listen (server) or connect (client) request waiting for its event.
tBTAPP_BTS_CHAN* first_pending(bool server) {
  tBTAPP_BTS_CHAN* best = nullptr;
  for (tBTAPP_BTS_CHAN* p = bts_main.head.p_next; in_list(p); p = p->p_next) {
    if (p->bta_hdl != BTS_BTA_HDL_PENDING || p->server != server) continue;
    if (best == nullptr || p->pend_seq - best->pend_seq > 0x80000000u) best = p;
  }
  return best;
}

// ---- Data path ----------------------------------------------------------------------

// Buffers on their way to RFCOMM, the one lent for reading not counted.
int32_t queued(const tBTAPP_BTS_CHAN* p) { return p->tx_q - (p->p_tx_buf != nullptr ? 1 : 0); }

// Reading of the data connection runs while a buffer is lent (at most
// BTS_MAX_TX_Q are out, the lent one counted), RFCOMM takes data and nothing
// waits to be re-sent.
void update_rx_flow(tBTAPP_BTS_CHAN* p) {
  if (p->dhdl == -1) return;
  const bool on = p->p_tx_buf != nullptr && !p->congested && p->cong_q.count == 0;
  if (on == p->rx_flow_on) return;
  HVP_IF_SetupRxFlow(p->dhdl, on ? 1 : 0);
  p->rx_flow_on = on;
}

// rx_q is read from the port in the protocol task only (jv_forward_data_to_jni).
void bts_update_stats(tBTAPP_BTS_CHAN* p) {
  if (p->tx_q > p->tx_q_max) p->tx_q_max = p->tx_q;
  if (p->rx_q > p->rx_q_max) p->rx_q_max = p->rx_q;
  static hvp_log_limit lim;
  uint32_t rep;
  if (hvp_log_limit_pass(&lim, &rep))
    std::fprintf(stdout, "%s: [%s] ts %10d, bta hdl %d, diff %08d, tx_q %d (%d), rx_q %d (%d)\n", "bts_log_tstamps_us",
                 "update stats", 0, p->bta_hdl, 0, p->tx_q, p->tx_q_max, p->rx_q, p->rx_q_max);
  std::fflush(stdout);
}

// Lends one buffer to the host bridge for the next read of the data connection.
bool rfc_setup_rx_buf(tBTAPP_BTS_CHAN* p) {
  BTAPP_DEBUG("%s on btahdl %d", "rfc_setup_rx_buf", p->bta_hdl);
  if (p->p_tx_buf != nullptr || p->dhdl == -1 || p->dhdl_ended) return p->p_tx_buf != nullptr;
  BT_HDR* b = nullptr;
  if (p->peer_mtu == 0 || p->peer_mtu > BTS_MAX_PEER_MTU) {
    BTS_ASSERT("rfcomm pool not tuned", p->peer_mtu);
  } else if (p->tx_q >= BTS_MAX_TX_Q) {
    BTAPP_DEBUG(" %s Tx queue full, flow off on btahdl %d", "rfc_setup_rx_buf", p->bta_hdl);
  } else if (pool_share_used < BTS_POOL_SHARE) {
    b = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  }
  if (b == nullptr) {
    // Nothing is lent: the bridge must not read this connection until one is.
    HVP_IF_SetupRxBuf(p->dhdl, nullptr, 0);
    HVP_IF_SetupRxFlow(p->dhdl, 0);
    p->rx_flow_on = false;
    if (p->tx_q < BTS_MAX_TX_Q) BTS_PRINT("out of buffers");
    return false;
  }
  ++pool_share_used;
  b->event = 0;
  b->offset = BTS_RX_BUF_OFFSET;
  b->len = 0;
  b->layer_specific = 0;
  ++p->tx_q;
  p->p_tx_buf = b;
  bts_update_stats(p);
  if (HVP_IF_SetupRxBuf(p->dhdl, bt_hdr_data(b), p->peer_mtu) != 0) {
    BTS_PRINT("setup rx buffer failed");
    p->p_tx_buf = nullptr;
    --p->tx_q;
    free_buf(b);
    HVP_IF_SetupRxFlow(p->dhdl, 0);
    p->rx_flow_on = false;
    return false;
  }
  update_rx_flow(p);
  return p->tx_q < BTS_MAX_TX_Q;
}

// A channel that could not get a buffer tries again when buffers come back.
void relend_all() {
  for (tBTAPP_BTS_CHAN* p = bts_main.head.p_next; in_list(p); p = p->p_next)
    // A closed connection told before the one holding the port sends nothing.
    if (!p->zombie && p->dhdl != -1 && p->p_tx_buf == nullptr && p->bta_hdl >= 0 && p->phdl != BTS_NO_PORT_HDL &&
        !p->disc_held)
      rfc_setup_rx_buf(p);
}

void forward_to_framework(tBTAPP_BTS_CHAN* p);

// The port belongs to the protocol task: the flow goes on from there, by a
// read of no bytes whose answer comes back in that task.
constexpr uint32_t kFlowOnReq = 0xF100u;  // never a write's id: its low byte names no slot
// The same way a closing socket's drain bound gets its timer in that task.
constexpr uint32_t kDrainReq = 0xF200u;
uint8_t flow_dummy;
// How long a closed socket's bytes may take to reach RFCOMM.
constexpr uint32_t kCloseDrainSecs = 10;

void deliver_job(const uint8_t* p_data, uint16_t len);

void data_path_start(tBTAPP_BTS_CHAN* p) {
  if (p->disc_held) {
    // The peer is gone: only its last bytes go, in the protocol task, then the end.
    HVP_IF_SetupRxFlow(p->dhdl, 0);
    p->rx_flow_on = false;
    if (!btapp_dm_post_job(BTU_TASK, deliver_job, &p->uid, sizeof p->uid)) BTS_ERROR("delivery not posted");
    return;
  }
  rfc_setup_rx_buf(p);
  BTAPP_EVENT("Set rfc flow on");
  BTA_JvRfcommRead(static_cast<uint32_t>(p->bta_hdl), kFlowOnReq, &flow_dummy, 0);
}

void arm_retry_timer();

void jv_rfc_read(const tBTA_JV_RFCOMM_READ& e) {
  if (e.req_id == kDrainReq) {
    arm_retry_timer();
    return;
  }
  if (e.req_id != kFlowOnReq || e.status != BTA_JV_SUCCESS) return;
  tBTAPP_BTS_CHAN* p = bts_chan_find_by_key(BTS_KEY_BTA_HDL, static_cast<int32_t>(e.handle));
  if (p == nullptr || p->phdl == BTS_NO_PORT_HDL || p->dhdl == -1) return;
  forward_to_framework(p);  // what came before the connection was up; the peer goes on
}


// ---- Socket API callbacks (protocol task) ----------------------------------------------

void bts_retrieve_port_handle(tBTAPP_BTS_CHAN* p) {
  const uint16_t ph = BTA_JvRfcommGetPortHdl(static_cast<uint32_t>(p->bta_hdl));
  if (ph == 0xFFFF) {
    BTS_ERROR("failed to get port handle, bta hdl %d", p->bta_hdl);
    p->phdl = BTS_NO_PORT_HDL;
    return;
  }
  p->phdl = ph;
  BTS_PRINT("port handle %d", ph);
}

void bts_retrieve_peer_mtu(tBTAPP_BTS_CHAN* p) {
  tPORT_QUEUE_STATUS st{};
  if (p->phdl == BTS_NO_PORT_HDL || PORT_GetQueueStatus(p->phdl, &st) != PORT_SUCCESS) {
    BTS_ASSERT("port handle not set", p->phdl);
    return;
  }
  p->peer_mtu = st.mtu_size;
  BTS_PRINT("retrieved peer mtu = %d", p->peer_mtu);
}

// The peer waits until the framework's data connection is up.
void hold_off_peer(tBTAPP_BTS_CHAN* p) {
  BTAPP_EVENT("Set rfc flow off until data socket up");
  if (p->phdl != BTS_NO_PORT_HDL) PORT_FlowControl(p->phdl, FALSE);
  p->peer_held = true;
}

void jv_rfc_srv_listen_started(const tBTA_JV_RFCOMM_START& e) {
  BTS_PRINT("handle %d", e.handle);
  tBTAPP_BTS_CHAN* p = first_pending(true);
  if (p == nullptr) {
    BTS_ASSERT("chan not found", e.handle);
    return;
  }
  p->pend_seq = 0;
  if (p->zombie) {
    // Its socket went while the server started: stop it again.
    if (e.status == BTA_JV_SUCCESS) BTA_JvRfcommStopServer(static_cast<uint8_t>(p->scn));
    if (p->scn > 0) BTM_FreeSCN(static_cast<uint8_t>(p->scn));
    bts_chan_unlink_free(p);
    return;
  }
  if (e.status == BTA_JV_SUCCESS) {
    p->bta_hdl = static_cast<int32_t>(e.handle);
    send_listen_rsp(p->owner, p->rc_chan, static_cast<uint8_t>(p->scn), p->bta_hdl, 0, p->L);
  } else {
    BTS_PRINT("failed with status %d", e.status);
    p->bta_hdl = -1;
    send_listen_rsp(p->owner, p->rc_chan, 0xFF, -1, 1, p->L);
  }
}

void update_refusal(tBTAPP_BTS_CHAN* p);

void jv_rfc_srv_connect_ind(const tBTA_JV_RFCOMM_OPEN& e) {
  BTS_PRINT("jvapi_rfcomm_connect_ind, handle %d, status %d", e.handle, e.status);
  tBTAPP_BTS_CHAN* p = nullptr;
  for (tBTAPP_BTS_CHAN* q = bts_main.head.p_next; in_list(q) && p == nullptr; q = q->p_next)
    if (!q->zombie && q->server && q->bta_hdl == static_cast<int32_t>(e.handle & 0xFF)) p = q;
  if (p == nullptr) {
    BTS_PRINT("No listener channel found, disconnect connection");
    BTA_JvRfcommClose(e.handle);
    return;
  }
  if (p->refused_late > 0) {
    // A refusal still on its way closes this connection: it is never told.
    --p->refused_late;
    p->refused_open = true;
    BTS_ERROR("connection while another waits on scn %d, closed", p->scn);
    return;
  }
  if (p->disc_held) {
    // The connection before still hands its last bytes over: this one is
    // told after its end (and after those of the ones waiting before it).
    if (p->n_next == BTS_MAX_WAITING) {
      BTS_ERROR("connection while another waits on scn %d, closed", p->scn);
      p->refused_open = true;
      BTA_JvRfcommClose(e.handle);
      return;
    }
    auto& w = p->next[p->n_next++];
    w.closed = false;
    w.status = e.status;
    std::memcpy(w.bda, e.rem_bda, BD_ADDR_LEN);
    bts_retrieve_port_handle(p);
    bts_retrieve_peer_mtu(p);
    hold_off_peer(p);
    update_refusal(p);
    return;
  }
  ++p->sess;
  bts_retrieve_port_handle(p);
  bts_retrieve_peer_mtu(p);
  hold_off_peer(p);
  uint8_t b[BTS_CON_IND_LEN];
  hvp::ByteWriter w(b, sizeof b);
  w.u8(e.status);
  w.u32le(static_cast<uint32_t>(p->bta_hdl));
  write_reversed(&w, e.rem_bda);
  w.u32le(static_cast<uint32_t>(p->L));
  ctrl_send(p->owner, HVPIF_BTS_RFC_CON_IND, b, sizeof b);
}

void jv_rfc_cl_init_evt(const tBTA_JV_RFCOMM_CL_INIT& e) {
  BTS_PRINT("CL init status: %d, handle:%d, security id: %d", e.status, e.handle, e.sec_id);
  tBTAPP_BTS_CHAN* p = first_pending(false);
  if (p == nullptr) {
    BTS_ASSERT("chan not found", e.handle);
    return;
  }
  p->pend_seq = 0;
  if (p->zombie) {
    if (e.status == BTA_JV_SUCCESS) BTA_JvRfcommClose(e.handle);
    bts_chan_unlink_free(p);
    return;
  }
  p->sec_id = e.sec_id;
  p->use_co = e.use_co;
  if (e.status != BTA_JV_SUCCESS) {
    p->bta_hdl = -1;
    send_con_rsp(p, 1, -1, nullptr);
    bts_chan_free(p);
    return;
  }
  p->bta_hdl = static_cast<int32_t>(e.handle);
}

void jv_rfc_cl_open_evt(const tBTA_JV_RFCOMM_OPEN& e) {
  BTS_PRINT("handle %d, status %d, bd %02x:%02x:%02x:%02x:%02x:%02x", e.handle, e.status, e.rem_bda[0], e.rem_bda[1],
            e.rem_bda[2], e.rem_bda[3], e.rem_bda[4], e.rem_bda[5]);
  tBTAPP_BTS_CHAN* p = bts_chan_find_by_key(BTS_KEY_BTA_HDL, static_cast<int32_t>(e.handle));
  if (p == nullptr || p->server) {
    BTS_ASSERT("chan not found", e.handle);
    BTA_JvRfcommClose(e.handle);
    return;
  }
  ++p->sess;
  bts_retrieve_port_handle(p);
  bts_retrieve_peer_mtu(p);
  hold_off_peer(p);
  p->listening = HVP_IF_SetupListener(p->owner, SUB_BTS, sub_port(p)) == 0;
  if (!p->listening) {
    // The data port's name is taken: the framework could never reach this
    // connection, and whoever holds the name must not get it.
    BTS_ERROR("no data listener on port %d, connection closed", p->port);
    send_con_rsp(p, 1, -1, nullptr);
    BTA_JvRfcommClose(e.handle);
    bts_chan_free(p);
    return;
  }
  send_con_rsp(p, e.status != 0 ? 1 : 0, p->bta_hdl, e.rem_bda);
}

void finish_close(tBTAPP_BTS_CHAN* p, bool jv_close);
void peer_closed(tBTAPP_BTS_CHAN* p, uint8_t port_status);

void send_con_ind(const tBTAPP_BTS_CHAN* p, uint8_t status, const uint8_t* bda) {
  uint8_t b[BTS_CON_IND_LEN];
  hvp::ByteWriter w(b, sizeof b);
  w.u8(status);
  w.u32le(static_cast<uint32_t>(p->bta_hdl));
  write_reversed(&w, bda);
  w.u32le(static_cast<uint32_t>(p->L));
  ctrl_send(p->owner, HVPIF_BTS_RFC_CON_IND, b, sizeof b);
}

// Received bytes the framework will not get.
void drop_rx(tBTAPP_BTS_CHAN* p) {
  forget_rx_pend(p);
  while (auto* b = static_cast<BT_HDR*>(GKI_dequeue(&p->rx_held))) GKI_freebuf(b);
}

// While every waiting place is taken the port refuses new connections
// before they open, so that no peer writes into one that is closed unheard.
void update_refusal(tBTAPP_BTS_CHAN* p) {
  const bool full = p->n_next >= BTS_MAX_WAITING;
  if (full == p->refusing) return;
  const uint16_t ph = BTA_JvRfcommGetPortHdl(static_cast<uint32_t>(p->bta_hdl));
  if (ph != 0xFFFF && PORT_RefuseConnections(ph, full ? TRUE : FALSE) == PORT_SUCCESS) p->refusing = full;
}

// The server's oldest waiting connection becomes the channel's own.
void activate_next(tBTAPP_BTS_CHAN* p) {
  tBTAPP_BTS_CHAN::tWAITING w = p->next[0];
  for (int i = 1; i < p->n_next; ++i) p->next[i - 1] = p->next[i];
  --p->n_next;
  GKI_init_q(&p->next[p->n_next].q);
  update_refusal(p);
  while (auto* b = static_cast<BT_HDR*>(GKI_dequeue(&w.q))) GKI_enqueue(&p->rx_held, b);
  ++p->sess;
  send_con_ind(p, w.status, w.bda);
  if (w.closed) peer_closed(p, w.port_status);
}

// The peer's close is told, after every byte it sent went to the data
// connection; that connection then carries nothing more and ends with the
// framework's acknowledgement.
void tell_disc(tBTAPP_BTS_CHAN* p, uint8_t port_status) {
  int32_t sock = p->L != -1 ? p->L : p->D;
  if (sock == -1) BTS_ASSERT("no valid sockets", sock);
  BTS_PRINT("scn  %d, sock %d", p->scn, sock);
  uint8_t b[BTS_DISC_IND_LEN];
  hvp::ByteWriter w(b, sizeof b);
  w.u8(port_status);
  w.u32le(static_cast<uint32_t>(p->scn));
  w.u32le(static_cast<uint32_t>(sock));
  ctrl_send(p->owner, HVPIF_BTS_RFC_DISC_IND, b, sizeof b);
  p->disc_held = false;
  drop_rx(p);
  if (p->dhdl != -1) {
    take_back_rx_buf(p);
    p->dhdl_ended = true;
  }
  ++p->sess;
  if (p->n_next > 0) activate_next(p);
}

// The port handle is not touched: a waiting connection told after its end
// never had it, while one opened behind it may still hold it.
void peer_closed(tBTAPP_BTS_CHAN* p, uint8_t port_status) {
  if (p->p_rx_pend == nullptr && p->rx_held.count == 0) {
    tell_disc(p, port_status);
    return;
  }
  p->disc_held = true;
  p->disc_status = port_status;
  p->disc_deadline = GKI_get_tick_count() + GKI_SECS_TO_TICKS(kCloseDrainSecs);
  arm_retry_timer();
  forward_to_framework(p);  // may end it at once
}

void jv_rfc_close(const tBTA_JV_RFCOMM_CLOSE& e) {
  BTS_PRINT("hdl %d, status %d, remotely initiated %d, result %d, port status %d", e.handle, e.status, e.async,
            e.status, e.port_status);
  tBTAPP_BTS_CHAN* p = bts_chan_find_by_key(BTS_KEY_BTA_HDL, static_cast<int32_t>(e.handle));
  if (p == nullptr) {
    BTS_PRINT("channel already disconnected");
    return;
  }
  if (p->server && p->refused_open) {
    // A refused connection ended: no connection told or waiting did.
    p->refused_open = false;
    if (e.async) ++p->refused_late;
    return;
  }
  if (p->server && p->refused_late > 0 && !e.async && e.status != BTA_JV_SUCCESS) {
    --p->refused_late;  // the refusal found the port listening
    return;
  }
  if (p->n_next > 0) {
    // The newest waiting connection ended: its bytes stay until it is told.
    auto& w = p->next[p->n_next - 1];
    if (!w.closed) {
      w.closed = true;
      w.port_status = static_cast<uint8_t>(e.port_status);
      p->phdl = BTS_NO_PORT_HDL;
    }
    return;
  }
  // The connection is gone: the lent buffer is taken back before it is freed.
  take_back_rx_buf(p);
  while (auto* b = static_cast<BT_HDR*>(GKI_dequeue(&p->cong_q))) {
    free_buf(b);
    --p->tx_q;
  }
  p->congested = false;
  p->peer_held = false;
  if (p->closing) {
    // The peer went while the framework's close waited for the data: the
    // close is done, nothing more is told.
    p->phdl = BTS_NO_PORT_HDL;
    ++p->sess;
    if (!p->server) p->bta_hdl = -1;
    finish_close(p, false);
    return;
  }
  if (!e.async) {
    uint8_t b[BTS_CLOSE_CFM_LEN];
    hvp::ByteWriter w(b, sizeof b);
    w.u8(static_cast<uint8_t>(e.port_status));
    w.u32le(static_cast<uint32_t>(p->bta_hdl));
    ctrl_send(p->owner, HVPIF_BTS_RFC_CLOSE_CFM, b, sizeof b);
    // No connection any more; a server's port listens again by itself.
    p->phdl = BTS_NO_PORT_HDL;
    ++p->sess;
  }
  // A client's session is gone with its handle, which the next session may
  // get: nothing of that one must reach this socket, nor a close of this
  // socket end that one.
  if (!p->server) p->bta_hdl = -1;
  if (e.async) {
    p->phdl = BTS_NO_PORT_HDL;
    peer_closed(p, static_cast<uint8_t>(e.port_status));
  }
}

// Peer to framework, in order and whole: what the channel holds, then what
// the port holds, as far as the framework's connection takes it now. The
// rest waits (in the port, whose flow control then holds the peer back) and
// is tried again within a second.
void forward_to_framework(tBTAPP_BTS_CHAN* p);

// Where a closing socket's drain is checked from: the thread that reads the
// data connection, a socket API event, or the drain tick.
enum class tCLOSE_CHECK { kReader, kEvent, kTick };
void try_finish_close(tBTAPP_BTS_CHAN* p, tCLOSE_CHECK from);

tGKI_TIMER_LIST_ENTRY bts_retry_tle;

void flush_congested(tBTAPP_BTS_CHAN* p);

// Held writes that no congestion holds back: the port took less than was
// offered without turning the flow off (it had no buffer), so no flow-on
// will come to send them.
bool held_unblocked(const tBTAPP_BTS_CHAN* p) {
  return !p->zombie && !p->congested && p->cong_q.count != 0 && p->phdl != BTS_NO_PORT_HDL;
}

void bts_retry_timeout(tGKI_TIMER_LIST_ENTRY*) {
  Lock lock(bts_mutex);
  bool again = false;
  bool sent = false;
  for (tBTAPP_BTS_CHAN* p = bts_main.head.p_next; in_list(p);) {
    tBTAPP_BTS_CHAN* next = p->p_next;
    if (held_unblocked(p)) {
      const int32_t before = p->tx_q;
      flush_congested(p);
      sent = sent || p->tx_q != before;
      update_rx_flow(p);
    }
    if (!p->zombie && (p->p_rx_pend != nullptr || p->disc_held)) forward_to_framework(p);
    if (!p->zombie && p->closing) {
      try_finish_close(p, tCLOSE_CHECK::kTick);  // may free p
    }
    p = next;
  }
  if (sent) relend_all();
  for (tBTAPP_BTS_CHAN* p = bts_main.head.p_next; in_list(p); p = p->p_next)
    if (!p->zombie && (p->closing || p->p_rx_pend != nullptr || p->disc_held || held_unblocked(p))) again = true;
  if (again) arm_retry_timer();
}

tBTAPP_BTS_CHAN* chan_by_uid(uint32_t uid);

void deliver_job(const uint8_t* p_data, uint16_t len) {
  uint32_t uid = 0;
  if (len != sizeof uid) return;
  std::memcpy(&uid, p_data, sizeof uid);
  Lock lock(bts_mutex);
  tBTAPP_BTS_CHAN* p = chan_by_uid(uid);
  if (p != nullptr && !p->zombie && p->disc_held) forward_to_framework(p);
}

// Protocol task only.
void arm_retry_timer() {
  if (bts_retry_tle.in_use) return;
  bts_retry_tle.param = reinterpret_cast<uintptr_t>(&bts_retry_timeout);
  btu_start_timer(&bts_retry_tle, BTU_TTYPE_USER_FUNC, 1);
}

void forget_rx_pend(tBTAPP_BTS_CHAN* p) {
  if (p->p_rx_pend == nullptr) return;
  GKI_freebuf(p->p_rx_pend);
  p->p_rx_pend = nullptr;
}

// Buffers a channel holds for the framework before its port's flow stops
// the peer, and at most, with the credits the peer may still hold (10): the
// rest stays in the port, under its own bounds.
constexpr int kRxHeldMax = 8;
constexpr int kRxHeldCap = kRxHeldMax + 10;

// Everything the port received goes to the channel's queue (a waiting
// connection's to its own), so that a close of the peer loses none of it.
void take_from_port(tBTAPP_BTS_CHAN* p) {
  if (p->phdl == BTS_NO_PORT_HDL) return;
  tGKI_QUEUE* q = p->n_next > 0 ? &p->next[p->n_next - 1].q : &p->rx_held;
  for (bool cleared = false;;) {
    // Reads return credits unless the flow is off: it goes off first.
    if (!p->peer_held && q->count >= kRxHeldMax) hold_off_peer(p);
    if (q->count >= kRxHeldCap) return;
    BT_HDR* b = nullptr;
    const int rc = PORT_Read(p->phdl, &b);
    if (rc == PORT_RES_LINE_ERROR && !cleared) {
      uint16_t errs = 0;
      tPORT_QUEUE_STATUS st{};
      PORT_ClearError(p->phdl, &errs, &st);
      cleared = true;
      continue;
    }
    if (rc != PORT_SUCCESS) {
      BTS_PRINT("PORT_ReadData error status:%d", rc);
      return;
    }
    if (b == nullptr) return;
    BTAPP_DEBUG("jv_forward_data_to_jni %d bytes on hdl %d", b->len, p->bta_hdl);
    tPORT_QUEUE_STATUS st{};
    if (PORT_GetQueueStatus(p->phdl, &st) == PORT_SUCCESS) p->rx_q = st.in_queue_size;
    bts_update_stats(p);
    GKI_enqueue(q, b);
  }
}

// The peer sends while the framework's connection is up and takes what the channel holds.
void update_peer_flow(tBTAPP_BTS_CHAN* p) {
  if (p->phdl == BTS_NO_PORT_HDL || !p->peer_held) return;
  if (p->dhdl == -1 || p->dhdl_ended || p->n_next > 0 || p->rx_held.count >= kRxHeldMax) return;
  if (PORT_FlowControl(p->phdl, TRUE) == PORT_SUCCESS) p->peer_held = false;
}

void forward_to_framework(tBTAPP_BTS_CHAN* p) {
  take_from_port(p);
  while (p->dhdl != -1 && !p->dhdl_ended) {
    BT_HDR* b = p->p_rx_pend;
    if (b == nullptr) b = static_cast<BT_HDR*>(GKI_dequeue(&p->rx_held));
    if (b == nullptr) break;
    p->p_rx_pend = nullptr;
    const int n = HVP_IF_SendDataSome(p->dhdl, bt_hdr_data(b), b->len);
    if (n < 0) {
      BTS_ERROR("send to data socket failed (%d)", p->dhdl);
      GKI_freebuf(b);
      break;
    }
    if (n < b->len) {
      b->offset = static_cast<uint16_t>(b->offset + n);
      b->len = static_cast<uint16_t>(b->len - n);
      p->p_rx_pend = b;
      arm_retry_timer();
      break;
    }
    GKI_freebuf(b);
  }
  update_peer_flow(p);
  if (!p->disc_held) return;
  const bool sent = p->dhdl != -1 && !p->dhdl_ended && p->p_rx_pend == nullptr && p->rx_held.count == 0;
  const bool late = static_cast<int32_t>(GKI_get_tick_count() - p->disc_deadline) >= 0;
  if (!sent && !late) return;
  if (!sent) BTS_ERROR("peer closed: its last bytes not taken after %u s, dropped", kCloseDrainSecs);
  tell_disc(p, p->disc_status);
}

void jv_forward_data_to_jni(const tBTA_JV_DATA_IND& e) {
  BTS_PRINT("BTA_JV_RFCOMM_DATA_IND_EVT bta hdl %d", e.handle);
  tBTAPP_BTS_CHAN* p = bts_chan_find_by_key(BTS_KEY_BTA_HDL, static_cast<int32_t>(e.handle));
  if (p == nullptr) {
    BTS_ERROR("chan not found");
    return;
  }
  // The channel keeps the data; it goes once the framework's connection is up.
  if (p->dhdl == -1) BTS_ASSERT("data socket not up", p->dhdl);
  forward_to_framework(p);
}

// Re-sends the held buffers in order, right here in the protocol task, so
// that no write still waiting in the task's mailbox overtakes them.
void flush_congested(tBTAPP_BTS_CHAN* p) {
  while (!p->congested && p->phdl != BTS_NO_PORT_HDL) {
    auto* b = static_cast<BT_HDR*>(GKI_getfirst(&p->cong_q));
    if (b == nullptr) break;
    BTS_PRINT("flow enabled, flush congested queue [p_buf = %p]", static_cast<void*>(b));
    uint16_t n = 0;
    const int rc = PORT_WriteData(p->phdl, bt_hdr_data(b), b->len, &n);
    if (rc != PORT_SUCCESS && n == 0) break;
    if (n < b->len) {
      b->offset = static_cast<uint16_t>(b->offset + n);
      b->len = static_cast<uint16_t>(b->len - n);
      break;
    }
    GKI_dequeue(&p->cong_q);
    free_buf(b);
    --p->tx_q;
  }
}

tBTAPP_BTS_CHAN* chan_by_uid(uint32_t uid) {
  for (tBTAPP_BTS_CHAN* p = bts_main.head.p_next; in_list(p); p = p->p_next)
    if (p->uid == uid) return p;
  return nullptr;
}

void jv_rfc_write(const tBTA_JV_RFCOMM_WRITE& e) {
  BTAPP_DEBUG("buffer transmitted (%x), status %d", static_cast<unsigned>(e.req_id), e.status);
  // The slot names the channel and connection the write was for: the
  // event's handle may already belong to a later session.
  tTX_SLOT slot{};
  BT_HDR* b = tx_slot_take(e.req_id, &slot);
  if (b == nullptr) return;
  tBTAPP_BTS_CHAN* p = chan_by_uid(slot.chan_uid);
  if (p == nullptr || p->sess != slot.sess || p->phdl == BTS_NO_PORT_HDL) {
    // The channel or its connection went while the write was in flight.
    free_buf(b);
    if (p != nullptr) --p->tx_q;
    relend_all();
    if (p != nullptr) try_finish_close(p, tCLOSE_CHECK::kEvent);
    return;
  }
  if (e.status == BTA_JV_SUCCESS && e.len >= b->len) {
    free_buf(b);
    --p->tx_q;
  } else {
    if (e.status == BTA_JV_SUCCESS) {
      b->offset = static_cast<uint16_t>(b->offset + e.len);
      b->len = static_cast<uint16_t>(b->len - e.len);
    }
    BTS_PRINT("write failed due to %d, enqueue in congested queue", e.status);
    GKI_enqueue(&p->cong_q, b);
    if (!p->congested) flush_congested(p);
    if (held_unblocked(p)) arm_retry_timer();
  }
  bts_update_stats(p);
  relend_all();
  update_rx_flow(p);
  try_finish_close(p, tCLOSE_CHECK::kEvent);
}

void jv_rfc_cong(const tBTA_JV_RFCOMM_CONG& e) {
  BTAPP_DEBUG("jv_rfc_cong hdl %d, cong %d, status %d", e.handle, e.cong, e.status);
  tBTAPP_BTS_CHAN* p = bts_chan_find_by_key(BTS_KEY_BTA_HDL, static_cast<int32_t>(e.handle));
  if (p == nullptr) return;
  p->congested = e.cong != 0;
  if (!p->congested) {
    flush_congested(p);
    relend_all();
    if (held_unblocked(p)) arm_retry_timer();
  }
  update_rx_flow(p);
  try_finish_close(p, tCLOSE_CHECK::kEvent);
}

void bts_rfcomm_srv_cback(tBTA_JV_EVT event, tBTA_JV* p_data) {
  if (p_data == nullptr) return;
  Lock lock(bts_mutex);
  BTAPP_DEBUG("event=%s", bta_jv_evt_name(event));
  switch (event) {
    case BTA_JV_RFCOMM_OPEN_EVT: jv_rfc_srv_connect_ind(p_data->rfc_open); break;
    case BTA_JV_RFCOMM_CLOSE_EVT: jv_rfc_close(p_data->rfc_close); break;
    case BTA_JV_RFCOMM_START_EVT:
      BTS_PRINT("[BTA_JV_RFCOMM_START_EVT] start status: %d, handle:%d, security id: %d", p_data->rfc_start.status,
                p_data->rfc_start.handle, p_data->rfc_start.sec_id);
      jv_rfc_srv_listen_started(p_data->rfc_start);
      break;
    case BTA_JV_RFCOMM_DATA_IND_EVT: jv_forward_data_to_jni(p_data->data_ind); break;
    case BTA_JV_RFCOMM_CONG_EVT: jv_rfc_cong(p_data->rfc_cong); break;
    case BTA_JV_RFCOMM_WRITE_EVT: jv_rfc_write(p_data->rfc_write); break;
    case BTA_JV_RFCOMM_READ_EVT: jv_rfc_read(p_data->rfc_read); break;
    default: break;
  }
}

void bts_rfcomm_cl_cback(tBTA_JV_EVT event, tBTA_JV* p_data) {
  if (p_data == nullptr) return;
  Lock lock(bts_mutex);
  BTS_PRINT("%s", bta_jv_evt_name(event));
  switch (event) {
    case BTA_JV_RFCOMM_OPEN_EVT: jv_rfc_cl_open_evt(p_data->rfc_open); break;
    case BTA_JV_RFCOMM_CLOSE_EVT: jv_rfc_close(p_data->rfc_close); break;
    case BTA_JV_RFCOMM_CL_INIT_EVT: jv_rfc_cl_init_evt(p_data->rfc_cl_init); break;
    case BTA_JV_RFCOMM_DATA_IND_EVT: jv_forward_data_to_jni(p_data->data_ind); break;
    case BTA_JV_RFCOMM_CONG_EVT: jv_rfc_cong(p_data->rfc_cong); break;
    case BTA_JV_RFCOMM_READ_EVT:
      if (p_data->rfc_read.req_id != kFlowOnReq && p_data->rfc_read.req_id != kDrainReq)
        BTS_PRINT("BTA_JV_RFCOMM_READ_EVT   FIXME");
      jv_rfc_read(p_data->rfc_read);
      break;
    case BTA_JV_RFCOMM_WRITE_EVT: jv_rfc_write(p_data->rfc_write); break;
    default: break;
  }
}

void jvapi_if_dm_cback(tBTA_JV_EVT event, tBTA_JV*) { BTS_PRINT("%s", bta_jv_evt_name(event)); }

// ---- Framework requests (server thread) ----------------------------------------------

void hvpif_rfc_bind_req(int h, hvp::ByteReader& r) {
  const int32_t rc_chan = static_cast<int32_t>(r.u32le());
  const int32_t sock = static_cast<int32_t>(r.u32le());
  const int port = wrp_alloc_dynamicport(SUB_BTS, sock);
  if (port < 0) {
    BTS_ERROR("no ports available");
    send_bind_rsp(h, 1, -1, sock);
    return;
  }
  tBTAPP_BTS_CHAN* p = bts_chan_alloc_add(h);
  if (p == nullptr) {
    BTS_ASSERT("bts chan alloc failed", 0);
    wrp_free_dynamicport(SUB_BTS, port);
    send_bind_rsp(h, 1, -1, sock);
    return;
  }
  p->type = BTS_TYPE_RFCOMM;
  p->server = true;
  p->rc_chan = rc_chan;
  p->port = static_cast<uint16_t>(port);
  send_bind_rsp(h, 0, port, sock);
}

void hvpif_rfc_listen_req(int h, hvp::ByteReader& r) {
  const int32_t req_scn = static_cast<int32_t>(r.u32le());
  const uint32_t auth = r.u32le(), enc = r.u32le(), master = r.u32le();
  const int32_t L = static_cast<int32_t>(r.u32le());
  const int32_t port = static_cast<int32_t>(r.u32le());
  tBTAPP_BTS_CHAN* p = find_owned(BTS_KEY_PORT, port, h);
  if (p == nullptr || !p->server || p->bta_hdl != -1 || p->scn != -1) {
    BTS_ASSERT("chan not found", port);
    return;
  }
  uint8_t scn = static_cast<uint8_t>(req_scn);
  if (BTM_TryAllocateSCN(scn)) {
    BTS_PRINT("Allocated supplied server channel %d", scn);
  } else {
    scn = BTM_AllocateSCN();
    BTS_PRINT("Allocated dynamic server channel %d (supplied %d)", scn, req_scn);
  }
  p->L = L;
  if (scn == 0) {
    BTS_PRINT("start server failed due to %d", 0);
    send_listen_rsp(h, p->rc_chan, 0xFF, -1, 1, L);
    return;
  }
  p->scn = scn;
  p->bta_hdl = BTS_BTA_HDL_PENDING;
  p->pend_seq = ++pend_counter;
  tBTA_SEC mask = 0;
  if (auth != 0) mask |= kSecInAuthenticate;
  if (enc != 0) mask |= kSecInEncrypt;
  const tBTA_JV_ROLE role = master == 0 ? 1 : 0;
  BTS_PRINT("start rfcomm server on scn %d, role %d, sec_mask 0x%x, hvpifport %d", scn, role, mask, p->port);
  const int rc = BTA_JvRfcommStartServer(mask, role, scn, 1, bts_rfcomm_srv_cback);
  if (rc != BTA_JV_SUCCESS) {
    // The socket stays bound; its cancel or close frees the server channel.
    BTS_PRINT("start server failed due to %d", rc);
    p->bta_hdl = -1;
    p->pend_seq = 0;
    send_listen_rsp(h, p->rc_chan, 0xFF, -1, 1, L);
  }
}

void stop_server(tBTAPP_BTS_CHAN* p) {
  if (p->scn <= 0) return;
  BTA_JvRfcommStopServer(static_cast<uint8_t>(p->scn));
  BTM_FreeSCN(static_cast<uint8_t>(p->scn));
  p->scn = -1;
}

void hvpif_rfc_listen_cancel(int h, hvp::ByteReader& r) {
  r.u32le();
  const int32_t L = static_cast<int32_t>(r.u32le());
  tBTAPP_BTS_CHAN* p = find_owned(BTS_KEY_SOCK, L, h);
  if (p == nullptr || !p->server || p->L != L) {
    BTS_ASSERT("chan not found", L);
    return;
  }
  bts_chan_dump_all();
  if (p->phdl == BTS_NO_PORT_HDL) {
    if (p->bta_hdl != BTS_BTA_HDL_PENDING) stop_server(p);
    bts_chan_free(p);
    return;
  }
  p->L = -1;
  p->lstpnd = 1;
  BTS_PRINT("active connection for this port, mark channel and remove server once connection is closed");
}

// Runs without bts_mutex held by its caller: the connect to the framework's
// listener may wait (bounded), and the protocol task must not wait with it.
void hvpif_rfc_connect_ind_ack(int h, hvp::ByteReader& r) {
  const int32_t hdl = static_cast<int32_t>(r.u32le());
  uint32_t uid, sess;
  int owner, sp;
  {
    Lock lock(bts_mutex);
    tBTAPP_BTS_CHAN* p = find_owned(BTS_KEY_BTA_HDL, hdl, h);
    // One try per connection: acknowledgements repeated by a client that
    // never accepts cannot keep the bridge waiting.
    if (p == nullptr || !p->server || (p->phdl == BTS_NO_PORT_HDL && !p->disc_held) || p->dhdl != -1 ||
        p->connecting || p->acked_sess == p->sess) {
      BTS_ASSERT("chan not found", hdl);
      return;
    }
    p->connecting = true;
    p->acked_sess = p->sess;
    uid = p->uid;
    sess = p->sess;
    owner = p->owner;
    sp = sub_port(p);
  }
  int fd = -1;
  const bool ok = HVP_IF_ConnectDatapath(owner, &fd, SUB_BTS, sp) == 0;
  Lock lock(bts_mutex);
  tBTAPP_BTS_CHAN* p = chan_by_uid(uid);
  if (p != nullptr) p->connecting = false;
  if (!ok) {
    BTS_ASSERT("no acceptor setup", hdl);
    return;
  }
  if (p == nullptr || p->zombie || p->sess != sess || (p->phdl == BTS_NO_PORT_HDL && !p->disc_held) ||
      p->dhdl != -1) {
    // The connection or the socket went meanwhile.
    HVP_IF_DisconnectDatapath(fd);
    return;
  }
  p->dhdl = fd;
  p->dhdl_ended = false;
  p->rx_flow_on = true;  // a new channel reads until told otherwise
  data_path_start(p);
}

void hvpif_rfc_connect_req(int h, hvp::ByteReader& r) {
  const uint8_t scn = r.u8();
  BD_ADDR bda;
  for (int i = BD_ADDR_LEN - 1; i >= 0; --i) bda[i] = r.u8();
  const uint32_t auth = r.u32le(), enc = r.u32le(), master = r.u32le();
  const int32_t sock = static_cast<int32_t>(r.u32le());
  tBTAPP_BTS_CHAN* p = bts_chan_alloc_add(h);
  if (p == nullptr) {
    BTS_ASSERT("bts chan alloc failed", 0);
    tBTAPP_BTS_CHAN tmp{};
    tmp.owner = h;
    tmp.port = 0xFFFF;
    tmp.scn = scn;
    tmp.D = sock;
    send_con_rsp(&tmp, 1, -1, nullptr);
    return;
  }
  p->type = BTS_TYPE_RFCOMM;
  p->scn = p->rc_chan = scn;
  p->D = sock;
  const int port = wrp_alloc_dynamicport(SUB_BTS, sock);
  if (port < 0) {
    BTS_ERROR("no ports available");
    send_con_rsp(p, 1, -1, nullptr);
    bts_chan_free(p);
    return;
  }
  p->port = static_cast<uint16_t>(port);
  p->bta_hdl = BTS_BTA_HDL_PENDING;
  p->pend_seq = ++pend_counter;
  tBTA_SEC mask = 0;
  if (auth != 0) mask |= kSecOutAuthenticate;
  if (enc != 0) mask |= kSecOutEncrypt;
  const tBTA_JV_ROLE role = master == 0 ? 1 : 0;
  BTS_PRINT("bts_rfcomm_connect_req : bd %02x:%02x:%02x:%02x:%02x:%02x, sec_mask %x, role %d, scn %d, hvpifport %d",
            bda[0], bda[1], bda[2], bda[3], bda[4], bda[5], mask, role, scn, port);
  if (BTA_JvRfcommConnect(mask, role, scn, bda, bts_rfcomm_cl_cback) != BTA_JV_SUCCESS) {
    p->bta_hdl = -1;
    p->pend_seq = 0;
    send_con_rsp(p, 1, -1, nullptr);
    bts_chan_free(p);
  }
}

void finish_close(tBTAPP_BTS_CHAN* p, bool jv_close);

// The framework connected to a client socket's data port and the bridge
// has not accepted yet: its bytes wait in that connection.
bool data_connection_waiting(const tBTAPP_BTS_CHAN* p) {
  return p->listening && p->dhdl == -1 && HVP_IF_ListenerHasPending(SUB_BTS, sub_port(p));
}

// An open connection whose socket still has bytes for the peer: unread in
// the data connection (or in one not yet accepted), lent, in flight or refused.
bool bytes_on_their_way(const tBTAPP_BTS_CHAN* p) {
  return p->bta_hdl >= 0 && p->bta_hdl != BTS_BTA_HDL_PENDING && p->phdl != BTS_NO_PORT_HDL &&
         (queued(p) > 0 || hvp_fd_readable(p->dhdl) > 0 || data_connection_waiting(p));
}

void start_closing(tBTAPP_BTS_CHAN* p) {
  BTS_PRINT("close waits for %d buffers and the data connection (dhdl %d)", queued(p), p->dhdl);
  p->closing = true;
  p->close_deadline = GKI_get_tick_count() + GKI_SECS_TO_TICKS(kCloseDrainSecs);
  p->close_quiet = false;
  p->close_reads = p->reads;
  BTA_JvRfcommRead(static_cast<uint32_t>(p->bta_hdl), kDrainReq, &flow_dummy, 0);
  if (p->dhdl != -1 && p->p_tx_buf == nullptr) rfc_setup_rx_buf(p);
}

void hvpif_rfc_close(int h, hvp::ByteReader& r) {
  const int32_t scn = static_cast<int32_t>(r.u32le());
  const int32_t sock = static_cast<int32_t>(r.u32le());
  BTS_PRINT("scn %d, sock %d", scn, sock);
  tBTAPP_BTS_CHAN* p = find_owned(BTS_KEY_SOCK, sock, h);
  if (p == nullptr) {
    BTS_PRINT("channel not found scn %d, sock %d", scn, sock);
    return;
  }
  bts_chan_dump_all();
  if (p->disc_held && p->server) {
    // The peer left first: its bytes and the end are the framework's no more.
    drop_rx(p);
    p->disc_held = false;
    if (p->dhdl != -1) {
      HVP_IF_DisconnectDatapath(p->dhdl);
      p->dhdl = -1;
    }
    ++p->sess;
    if (p->n_next > 0) activate_next(p);
    return;
  }
  if (p->bta_hdl == -1) {
    BTS_PRINT("rfcomm connection already closed");
    // A client socket whose peer left has nothing more to wait for.
    if (!p->server) bts_chan_free(p);
    return;
  }
  if (p->closing) {
    BTS_PRINT("close already waiting for the data to go");
    return;
  }
  if (bytes_on_their_way(p)) {
    // What the framework wrote before closing still goes to the peer: the
    // data connection is read empty and every write taken by RFCOMM before
    // the connection closes.
    start_closing(p);
    return;
  }
  finish_close(p, true);
}

// The framework's close, once nothing of the socket's bytes waits in the bridge.
void finish_close(tBTAPP_BTS_CHAN* p, bool jv_close) {
  p->closing = false;
  drop_rx(p);
  if (jv_close && p->bta_hdl != -1 && p->bta_hdl != BTS_BTA_HDL_PENDING) {
    BTS_PRINT("close rfcomm connection");
    BTA_JvRfcommClose(static_cast<uint32_t>(p->bta_hdl));
  }
  if (p->lstpnd) {
    BTS_PRINT("connection down, pending listener cancel found");
    stop_server(p);
    p->lstpnd = 0;
  }
  if (p->L == -1) {
    bts_chan_free(p);
  } else if (p->dhdl != -1) {
    take_back_rx_buf(p);
    HVP_IF_DisconnectDatapath(p->dhdl);
    forget_rx_pend(p);
    p->dhdl = -1;
    p->D = -1;
  } else {
    p->D = -1;
  }
}

void try_finish_close(tBTAPP_BTS_CHAN* p, tCLOSE_CHECK from) {
  if (!p->closing) return;
  bool drained = false;
  if (p->dhdl == -1) {
    drained = p->tx_q == 0 && !data_connection_waiting(p);
  } else {
    const bool quiet = queued(p) == 0 && hvp_fd_readable(p->dhdl) == 0;
    // Only the reading thread knows that no read sits between the socket and
    // its delivery; elsewhere the quiet must have held since the last tick.
    if (from == tCLOSE_CHECK::kReader) drained = quiet;
    if (from == tCLOSE_CHECK::kTick) {
      drained = quiet && p->close_quiet && p->close_reads == p->reads;
      p->close_quiet = quiet;
      p->close_reads = p->reads;
    }
  }
  const bool late = static_cast<int32_t>(GKI_get_tick_count() - p->close_deadline) >= 0;
  if (!drained && !late) return;
  if (!drained) BTS_ERROR("close: %d buffers still waiting after %u s, dropped", p->tx_q, kCloseDrainSecs);
  finish_close(p, true);
}

void hvpif_rfc_disc_ind_ack(int h, hvp::ByteReader& r) {
  r.u8();
  const int32_t scn = static_cast<int32_t>(r.u32le());
  const int32_t sock = static_cast<int32_t>(r.u32le());
  BTS_PRINT("scn remote %d", scn);
  tBTAPP_BTS_CHAN* p = find_owned(BTS_KEY_SOCK, sock, h);
  if (p == nullptr) {
    BTS_PRINT("bts channel already closed");
    return;
  }
  // Only the data connection of the connection told ends here: the port
  // handle and what is received now belong to the next one.
  if (p->dhdl != -1 && p->dhdl_ended) {
    HVP_IF_DisconnectDatapath(p->dhdl);
    p->dhdl = -1;
  }
  if (p->lstpnd) {
    BTS_PRINT("connection down, pending listener cancel found");
    stop_server(p);
    bts_chan_free(p);
  } else if (p->L == -1) {
    bts_chan_free(p);
  } else {
    // The server channel waits for the next connection.
    p->D = -1;
  }
}

void hvpif_rfc_lst_notify_dsock(int h, hvp::ByteReader& r) {
  const int32_t L = static_cast<int32_t>(r.u32le());
  const int32_t D = static_cast<int32_t>(r.u32le());
  tBTAPP_BTS_CHAN* p = find_owned(BTS_KEY_SOCK, L, h);
  if (p == nullptr || p->L != L) {
    BTS_ASSERT("chan not found", L);
    return;
  }
  p->D = D;
}

void hvpif_rfc_data_chan_ind(int h, hvp::ByteReader& r) {
  const uint16_t sp = r.u16le();
  const int32_t fd = static_cast<int32_t>(r.u32le());
  tBTAPP_BTS_CHAN* p = find_owned(BTS_KEY_PORT, wrp_getport(SUB_BTS, sp), h);
  // A socket closed while this connection waited to be accepted still sends
  // what came in it.
  if (p == nullptr) p = find_closing_listener(wrp_getport(SUB_BTS, sp), h);
  // Only the connection the daemon listened for is taken; any other is
  // closed, not left open with nobody to read it.
  if (p == nullptr || p->dhdl != -1 || !p->listening) {
    BTS_PRINT("bts channel already closed");
    if (p == nullptr || p->dhdl != fd) HVP_IF_DisconnectDatapath(fd);
    return;
  }
  p->dhdl = fd;
  p->dhdl_ended = false;
  p->listening = false;
  p->rx_flow_on = true;
  BTS_PRINT("connected, set dhdl %d", fd);
  data_path_start(p);  // after a close of the peer: its last bytes
}

void hvpif_rfc_data_chan_disc_ind(int h, hvp::ByteReader& r) {
  r.u16le();
  const int32_t fd = static_cast<int32_t>(r.u32le());
  BTS_PRINT("disconnected hdl %d", fd);
  tBTAPP_BTS_CHAN* p = find_owned(BTS_KEY_DHDL, fd, h);
  if (p == nullptr) return;
  // The bridge has closed the channel: it reads into nothing any more.
  if (p->p_tx_buf != nullptr) {
    free_buf(p->p_tx_buf);
    p->p_tx_buf = nullptr;
    --p->tx_q;
  }
  forget_rx_pend(p);
  p->dhdl = -1;
  p->rx_flow_on = false;
  try_finish_close(p, tCLOSE_CHECK::kReader);
}

void hvpif_rfc_rx_buf_pending(int h, hvp::ByteReader& r) {
  const int32_t fd = static_cast<int32_t>(r.u32le());
  uintptr_t addr = 0;
  uint8_t raw[sizeof addr];
  r.bytes(raw, sizeof raw);
  std::memcpy(&addr, raw, sizeof addr);
  tBTAPP_BTS_CHAN* p = find_owned(BTS_KEY_DHDL, fd, h);
  // Only the buffer this channel lent is taken back; the address is compared, never used.
  if (p == nullptr || p->p_tx_buf == nullptr || reinterpret_cast<uintptr_t>(bt_hdr_data(p->p_tx_buf)) != addr) return;
  BTS_PRINT("free rx buf %p, GKI_free:%p", reinterpret_cast<void*>(addr), static_cast<void*>(p->p_tx_buf));
  free_buf(p->p_tx_buf);
  p->p_tx_buf = nullptr;
  --p->tx_q;
}

void bts_chan_free_all(int h) {
  BTS_PRINT("bts_chan_free_all hdl %d", h);
  tBTAPP_BTS_CHAN* p = bts_main.head.p_next;
  while (in_list(p)) {
    tBTAPP_BTS_CHAN* next = p->p_next;
    if (!p->zombie && p->owner == h && p->closing) {
      // Closed before its client went: it ends by itself once the bytes
      // written before the close are out (or at the drain bound), listener
      // and all.
      if (p->L != -1) {
        p->L = -1;
        p->lstpnd = 1;
      }
    } else if (!p->zombie && p->owner == h) {
      // A pending request is undone when its event comes (bts_chan_free).
      if (p->bta_hdl != BTS_BTA_HDL_PENDING) {
        if (p->server)
          stop_server(p);  // its sessions go with it
        else if (p->bta_hdl >= 0)
          BTA_JvRfcommClose(static_cast<uint32_t>(p->bta_hdl));
      }
      BTS_PRINT("free bts chan resources (bta hdl %d, dhdl %d)", p->bta_hdl, p->dhdl);
      if (p->dhdl != -1) {
        take_back_rx_buf(p);
        HVP_IF_DisconnectDatapath(p->dhdl);
        p->dhdl = -1;
      }
      bts_chan_free(p);
    }
    p = next;
  }
  BTS_PRINT("done");
}

struct tREQ_ROW {
  uint16_t id;
  uint16_t len;
  void (*handler)(int h, hvp::ByteReader& r);
};
constexpr tREQ_ROW kRequests[] = {
    {HVPIF_BTS_RFC_BIND_REQ, BTS_BIND_REQ_LEN, hvpif_rfc_bind_req},
    {HVPIF_BTS_RFC_LISTEN_REQ, BTS_LISTEN_REQ_LEN, hvpif_rfc_listen_req},
    {HVPIF_BTS_RFC_LISTEN_CANCEL, BTS_LISTEN_CANCEL_LEN, hvpif_rfc_listen_cancel},
    {HVPIF_BTS_RFC_CON_REQ, BTS_CON_REQ_LEN, hvpif_rfc_connect_req},
    {HVPIF_BTS_RFC_CLOSE, BTS_CLOSE_LEN, hvpif_rfc_close},
    {HVPIF_BTS_RFC_DISC_IND_ACK, BTS_DISC_IND_ACK_LEN, hvpif_rfc_disc_ind_ack},
    {HVPIF_BTS_RFC_LST_NOTIFY_DSOCK, BTS_LST_NOTIFY_LEN, hvpif_rfc_lst_notify_dsock},
    {HVPIF_DATA_CHAN_IND, 6, hvpif_rfc_data_chan_ind},
};

}  // namespace

// ---- Public ---------------------------------------------------------------------------

tBTAPP_BTS_CHAN* bts_chan_find_by_key(int key, int32_t value) {
  if (key < BTS_KEY_RC_CHAN_LISTEN || key > BTS_KEY_PORT) {
    BTS_ASSERT("invalid key", key);
    return nullptr;
  }
  tBTAPP_BTS_CHAN* found = nullptr;
  int n = 0;
  for (tBTAPP_BTS_CHAN* p = bts_main.head.p_next; in_list(p); p = p->p_next) {
    if (p->zombie || !matches(p, key, value)) continue;
    if (found == nullptr) found = p;
    ++n;
  }
  if (n > 1) {
    BTS_PRINT("### WARNING : Found duplicates for key %d, val %d ! ###", key, value);
    bts_chan_dump_all();
  }
  return found;
}

void bts_chan_dump_all() {
  static hvp_log_limit lim;
  uint32_t rep;
  if (!hvp_log_limit_pass(&lim, &rep)) return;
  std::fprintf(stdout, "### channel list ###\n");
  for (tBTAPP_BTS_CHAN* p = bts_main.head.p_next; in_list(p); p = p->p_next)
    std::fprintf(stdout, "%s: %s type %d, dhdl %d, bta_hdl %d, scn %d, phdl %d, lstpnd %d, %d:%d (L:D)\n",
                 "bts_chan_dump_all", p->zombie ? "zombie" : "chan", p->type, p->dhdl, p->bta_hdl, p->scn, p->phdl,
                 p->lstpnd, p->L, p->D);
  std::fflush(stdout);
}

void hvpif_bts_api_ctrl_cb(int handle, uint16_t msg_id, const uint8_t* p_params, uint16_t len) {
  BTS_PRINT("hvpif_bts_api_ctrl_cb : id %s (%d) on hdl %d", dump_msg_id(msg_id), msg_id, handle);
  {
    Lock lock(bts_mutex);
    if (btapp_bts_l2c_ctrl(handle, msg_id, p_params, len)) return;
  }
  hvp::ByteReader r(p_params, p_params != nullptr ? len : 0);
  if (msg_id == HVPIF_BTS_RFC_CON_IND_ACK) {
    if (!r.has(BTS_CON_IND_ACK_LEN)) {
      BTS_ERROR("%s: %zu bytes, %d needed", dump_msg_id(msg_id), r.remaining(), BTS_CON_IND_ACK_LEN);
      return;
    }
    hvpif_rfc_connect_ind_ack(handle, r);
    return;
  }
  Lock lock(bts_mutex);
  for (const tREQ_ROW& row : kRequests) {
    if (row.id != msg_id) continue;
    if (!r.has(row.len)) {
      // Nothing of a short message is read.
      BTS_ERROR("%s: %zu bytes, %d needed", dump_msg_id(msg_id), r.remaining(), row.len);
      return;
    }
    row.handler(handle, r);
    return;
  }
  switch (msg_id) {
    case HVPIF_DATA_CH_DISC_IND:
      if (r.has(6)) hvpif_rfc_data_chan_disc_ind(handle, r);
      return;
    case HVPIF_SUBSYSTEM_ATTACHED:
      BTS_PRINT("client attached ctrl handle %d", handle);
      return;
    case HVPIF_SUBSYSTEM_DETACHED:
      BTS_PRINT("client detached ctrl handle %d", handle);
      bts_chan_free_all(handle);
      btapp_bts_l2c_free_all(handle);
      return;
    case HVPIF_DISC_RX_BUF_PENDING:
      if (r.has(4 + sizeof(uintptr_t))) hvpif_rfc_rx_buf_pending(handle, r);
      return;
    default:
      BTS_PRINT("%s: not implemented", dump_msg_id(msg_id));
      return;
  }
}

// Framework to peer: the bytes lie in the buffer lent for this read.
void hvpif_bts_api_data_cb(int dhdl, const uint8_t* p_data, int len) {
  BTS_PRINT("hvpif_bts_api_data_cb : hdl %d, len %d", dhdl, len);
  Lock lock(bts_mutex);
  if (btapp_bts_l2c_data(dhdl, p_data, len)) return;
  tBTAPP_BTS_CHAN* p = bts_chan_find_by_key(BTS_KEY_DHDL, dhdl);
  if (p == nullptr) {
    BTS_ASSERT("chan not found", dhdl);
    return;
  }
  BT_HDR* b = p->p_tx_buf;
  if (b == nullptr || p_data != bt_hdr_data(b) || len < 0 || len > p->peer_mtu) {
    // Not read into our buffer: nothing of it is trusted.
    BTS_ASSERT("rx not in lent buffer", len);
    HVP_IF_SetupRxFlow(dhdl, 0);
    p->rx_flow_on = false;
    return;
  }
  p->p_tx_buf = nullptr;
  ++p->reads;
  b->event = 0;
  b->len = static_cast<uint16_t>(len);
  b->layer_specific = 0;
  if (len == 0) {
    free_buf(b);
    --p->tx_q;
  } else {
    BTAPP_DEBUG("<-- bts-tx %d bytes on bta hdl %d [nocopy]", len, p->bta_hdl);
    const uint32_t id = tx_slot_put(b, p->uid, p->sess);
    if (id == 0 || BTA_JvRfcommWrite(static_cast<uint32_t>(p->bta_hdl), id, bt_hdr_data(b), b->len) != BTA_JV_SUCCESS) {
      // Kept in order for when RFCOMM takes data again.
      if (id != 0) tx_slot_take(id);
      GKI_enqueue(&p->cong_q, b);
    }
  }
  rfc_setup_rx_buf(p);
  try_finish_close(p, tCLOSE_CHECK::kReader);
}

int btapp_bts_convert_rc_chan_to_scn(int rc_chan) {
  Lock lock(bts_mutex);
  tBTAPP_BTS_CHAN* p = bts_chan_find_by_key(BTS_KEY_RC_CHAN_LISTEN, rc_chan);
  if (p == nullptr || p->scn <= 0) {
    BTS_ERROR("rc chan %d not found", rc_chan);
    return -1;
  }
  BTS_PRINT("found scn %d", p->scn);
  return p->scn;
}

namespace {
uint8_t dm_convert(uint16_t rc_chan) {
  const int scn = btapp_bts_convert_rc_chan_to_scn(rc_chan);
  return scn > 0 ? static_cast<uint8_t>(scn) : 0;
}
tBTAPP_DM_PEER_HOOKS dm_hooks;
}  // namespace

void btapp_bts_init() {
  {
    Lock lock(bts_mutex);
    if (HVP_IF_RegisterSubSystemMultiClnt(SUB_BTS, hvpif_bts_api_data_cb, hvpif_bts_api_ctrl_cb) != 0) {
      // Enabled again (the profiles restarted, the bridge did not): the
      // sockets of its clients and their sessions are still there.
      BTS_ERROR("sub-system BTS already registered");
      if (bts_main.head.p_next == nullptr) list_init();
    } else {
      // A new bridge: no client of before is attached.
      if (bts_main.head.p_next != nullptr)
        while (in_list(bts_main.head.p_next)) bts_chan_unlink_free(bts_main.head.p_next);
      list_init();
      pend_counter = 0;
      pool_share_used = 0;
      for (tTX_SLOT& t : tx_slots) t = {};
      btapp_bts_l2c_init();
      BTS_PRINT("sub-system BTS registered");
    }
  }
  const tBTAPP_DM_PEER_HOOKS* cur = btapp_dm_get_peer_hooks();
  if (cur != &dm_hooks) {
    dm_hooks = cur != nullptr ? *cur : tBTAPP_DM_PEER_HOOKS{};
    dm_hooks.bts_convert_rc_chan_to_scn = dm_convert;
    dm_hooks.bts_register_sdp_pbs = bts_register_sdp_pbs;
    dm_hooks.bts_register_sdp_ftp = bts_register_sdp_ftp;
    dm_hooks.bts_register_sdp_ops = bts_register_sdp_ops;
    btapp_dm_register_peer_hooks(&dm_hooks);
  }
  bta_jv_co_install(&bta_jv_co_if_tbl);
  BTA_JvEnable(jvapi_if_dm_cback);
}
