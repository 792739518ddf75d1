// Enhanced retransmission and streaming frames through the receive path,
// mixed with writes, timer expiries and flow control. Input: one setup byte
// (bit 0 streaming, bit 1 no FCS, bits 2-5 the window less one, bits 6-7 the
// MPS scale), then records {op u8, length u8, bytes}: op 0 a frame from the
// peer (control and payload; the harness appends a good FCS), 1 the same
// raw (any FCS), 2 an SDU of that length to send, 3 the retransmission or
// monitor timer, 4 the acknowledgement timer, 5 flow control off/on.
// Afterwards the engine's queues and reassembly must be within their bounds,
// and releasing the channel must give every buffer back.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "fuzz/l2c_fuzz_sink.h"
#include "l2cap/l2c_int.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/gki.h"

namespace {

constexpr BD_ADDR kPeer = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

uint16_t Crc(const uint8_t* p, size_t n) { return l2c_fcr_updcrc(0, p, static_cast<uint16_t>(n)); }

void Reset() {
  for (tL2C_LCB& l : l2cb.lcb_pool) {
    if (l.in_use) l2cu_release_lcb(&l);
  }
  GKI_init_timer_list(&btu_cb.timer_queue);
  GKI_init_timer_list(&btu_cb.quick_timer_queue);
  l2c_init();
  l2cb.l2cap_trace_level = 0;
}

void Frame(uint16_t cid, const uint8_t* body, size_t n, bool add_fcs) {
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  if (p == nullptr) return;
  const size_t l2len = n + (add_fcs ? 2 : 0);
  p->event = 0x1100;
  p->offset = 0;
  p->len = static_cast<uint16_t>(8 + l2len);
  p->layer_specific = 0;
  uint8_t* d = bt_hdr_data(p);
  d[0] = 1;
  d[1] = 0x20;
  d[2] = static_cast<uint8_t>(4 + l2len);
  d[3] = static_cast<uint8_t>((4 + l2len) >> 8);
  d[4] = static_cast<uint8_t>(l2len);
  d[5] = static_cast<uint8_t>(l2len >> 8);
  d[6] = static_cast<uint8_t>(cid);
  d[7] = static_cast<uint8_t>(cid >> 8);
  std::memcpy(d + 8, body, n);
  if (add_fcs) {
    const uint16_t c = Crc(d + 4, 4 + n);
    d[8 + n] = static_cast<uint8_t>(c);
    d[9 + n] = static_cast<uint8_t>(c >> 8);
  }
  l2c_rcv_acl_data(p);
}

void Fire(tGKI_TIMER_LIST_ENTRY* t, tL2C_CCB* c, uint16_t event) {
  if (!t->in_use) return;
  btu_stop_quick_timer(t);
  l2c_csm_execute(c, event, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tL2CAP_APPL_INFO info{};
  static uint16_t free2 = 0, free3 = 0;
  static const bool init = [] {
    GKI_init();
    btu_cb = tBTU_CB{};
    GKI_init_timer_list(&btu_cb.timer_queue);
    GKI_init_timer_list(&btu_cb.quick_timer_queue);
    btu_set_acl_buf_size(1021, 8);
    btm_init();
    btm_cb.trace_level = 0;
    info = l2cfuzz::sink_info();
    free2 = GKI_poolfreecount(GKI_POOL_ID_2);
    free3 = GKI_poolfreecount(GKI_POOL_ID_3);
    return true;
  }();
  (void)init;
  if (size < 1) return 0;
  Reset();
  L2CA_Register(0x1001, &info);
  tL2C_LCB* p_lcb = l2cu_allocate_lcb(kPeer, FALSE);
  p_lcb->handle = 1;
  p_lcb->link_state = LINK_CONNECTED;
  tL2C_CCB* c = l2cu_allocate_ccb(p_lcb, 0);
  const uint16_t cid = c->local_cid;
  c->p_rcb = l2cu_find_rcb_by_psm(0x1001);
  c->chnl_state = CST_OPEN;
  c->remote_cid = 0x50;
  c->config_done = IB_CFG_DONE | OB_CFG_DONE | RECONFIG_FLAG;
  const uint8_t setup = data[0];
  const uint8_t mode = (setup & 1) ? L2CAP_FCR_STREAM_MODE : L2CAP_FCR_ERTM_MODE;
  const uint8_t win = static_cast<uint8_t>(((setup >> 2) & 0x0F) + 1);
  const uint16_t mps = static_cast<uint16_t>(16 << ((setup >> 6) & 3));
  const tL2CAP_FCR_OPTS o = {mode, win, 3, 2000, 12000, mps};
  c->our_cfg.fcr = o;
  c->peer_cfg.fcr = o;
  c->peer_cfg.mtu = 1000;
  c->out_mps = mps;
  c->max_held_acks = static_cast<uint16_t>(mode == L2CAP_FCR_ERTM_MODE ? win / 3 : 0);
  c->no_fcs_flags = (setup & 2) ? 3 : 0;
  c->ertm_info = {mode, 0x19, 3, 3, 3, 3};
  c->max_rx_sdu = 1000;

  size_t pos = 1;
  while (pos + 2 <= size && c->in_use) {
    const uint8_t op = data[pos];
    const size_t n = size - pos - 2 < data[pos + 1] ? size - pos - 2 : data[pos + 1];
    const uint8_t* body = data + pos + 2;
    pos += 2 + n;
    l2cb.controller_xmit_window = 8;
    p_lcb->sent_not_acked = 0;
    switch (op % 6) {
      case 0:
      case 1:
        Frame(cid, body, n, op % 6 == 0 && c->no_fcs_flags != 3);
        break;
      case 2: {
        if (c->cong_sent) break;
        auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
        if (p == nullptr) break;
        p->offset = L2CAP_MIN_OFFSET;
        p->len = static_cast<uint16_t>(n * 4);
        p->event = 0;
        p->layer_specific = 0;
        std::memset(bt_hdr_data(p), 0x5A, p->len);
        L2CA_DataWrite(cid, p);
        break;
      }
      case 3:
        Fire(&c->fcrb.mon_retrans_timer, c, L2CEVT_TIMEOUT);
        break;
      case 4:
        Fire(&c->fcrb.ack_timer, c, L2CEVT_ACK_TIMEOUT);
        break;
      case 5:
        L2CA_FlowControl(cid, n > 0 && (body[0] & 1));
        break;
    }
  }
  if (c->in_use) {
    const tL2C_ERTM_STATE& f = c->fcrb;
    if (f.wait_ack_q.count > 64 || f.srej_hold_q.count > win) __builtin_trap();
    if (f.p_rx_sdu != nullptr && f.p_rx_sdu->len > f.rx_sdu_len) __builtin_trap();
    if (f.next_tx_seq > 63 || f.next_seq_exp > 63 || f.last_rx_ack > 63) __builtin_trap();
  }
  Reset();
  // Everything the engine held went back to its pools.
  if (GKI_poolfreecount(GKI_POOL_ID_2) != free2 || GKI_poolfreecount(GKI_POOL_ID_3) != free3) __builtin_trap();
  return 0;
}
