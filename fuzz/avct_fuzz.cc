// Arbitrary AVCTP packets from a peer on an open control channel and an open
// browsing channel, with an AVRCP connection that is both target and
// controller behind them. Byte 0 sets the peer's control-channel MTU
// (48 + byte 0 * 4). The rest is a run of chunks {length u8, bytes}: bit 7 of
// the length sends the chunk on the browsing channel, the low 7 bits give its
// length; a length byte of 0 makes this side send a message whose length is
// the next byte times 3, so the cutting runs too. What AVCTP sends goes to
// channel ids that have no L2CAP channel, so L2CAP frees it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "avctp/avct_int.h"
#include "avctp/avrc_api.h"
#include "fuzz/l2c_fuzz_sink.h"
#include "runtime/gki/gki.h"

namespace {

constexpr BD_ADDR kPeer = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr uint16_t kLcid = 0x0040;
constexpr uint16_t kBrLcid = 0x0041;

void Ctrl(uint8_t, uint8_t, uint16_t, const BD_ADDR) {}
void Msg(uint8_t, uint8_t, uint8_t, tAVRC_MSG* m) {
  // Touch what the parser hands on, so a wrong pointer or length shows.
  volatile uint8_t sink = 0;
  if (m->hdr.opcode == AVRC_OP_VENDOR)
    for (uint16_t i = 0; i < m->vendor.vendor_len; ++i) sink = sink ^ m->vendor.p_vendor_data[i];
  if (m->hdr.opcode == AVRC_OP_PASS_THRU)
    for (uint8_t i = 0; i < m->pass.pass_len; ++i) sink = sink ^ m->pass.p_pass_data[i];
}

BT_HDR* Buf(const uint8_t* p, size_t n) {
  auto* b = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  if (b == nullptr) return nullptr;
  b->event = 0;
  b->offset = L2CAP_MIN_OFFSET + 4;
  b->len = static_cast<uint16_t>(n);
  b->layer_specific = 0;
  std::memcpy(bt_hdr_data(b), p, n);
  return b;
}

void Cleanup() {
  for (tAVCT_LCB& l : avct_cb.lcb) {
    if (l.p_rx_msg != nullptr) GKI_freebuf(l.p_rx_msg);
    l.p_rx_msg = nullptr;
    while (void* q = GKI_dequeue(&l.tx_q)) GKI_freebuf(q);
  }
  for (tAVCT_BCB& b : avct_cb.bcb) {
    if (b.p_tx_msg != nullptr) GKI_freebuf(b.p_tx_msg);
    b.p_tx_msg = nullptr;
  }
  AVCT_Deregister();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    l2cfuzz::init_lower();
    return true;
  }();
  (void)init;
  if (size < 1) return 0;
  l2cfuzz::reset_l2cap();
  AVCT_Register(672, 672, 0);
  avct_cb.trace_level = 0;
  AVRC_Init();
  AVRC_SetTraceLevel(0);
  const tAVRC_CONN_CB cc = {Ctrl, Msg, 0x001958, AVCT_ACP, AVRC_CT_TARGET | AVRC_CT_CONTROL};
  uint8_t h = 0;
  AVRC_Open(&h, &cc, nullptr);

  tAVCT_LCB* p_lcb = avct_lcb_alloc(kPeer);
  p_lcb->ch_lcid = kLcid;
  p_lcb->ch_state = AVCT_CH_OPEN;
  p_lcb->peer_mtu = static_cast<uint16_t>(48 + data[0] * 4);
  avct_lcb_event(p_lcb, AVCT_LCB_LL_OPEN_EVT, nullptr);
  tAVCT_BCB* p_bcb = avct_bcb_by_lcb(p_lcb);
  p_bcb->allocated = p_lcb->allocated;
  p_bcb->ch_lcid = kBrLcid;
  p_bcb->ch_state = AVCT_CH_OPEN;
  p_bcb->peer_mtu = AVCT_MIN_BROWSE_MTU;
  avct_bcb_event(p_bcb, AVCT_LCB_LL_OPEN_EVT, nullptr);

  size_t pos = 1;
  while (pos < size) {
    const uint8_t lb = data[pos++];
    if (lb == 0) {
      const size_t n = pos < size ? data[pos++] * 3u : 0;
      auto* b = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
      if (b == nullptr) break;
      b->event = 0;
      b->offset = AVRC_MSG_OFFSET;
      b->len = static_cast<uint16_t>(n);
      b->layer_specific = AVCT_DATA_CTRL;
      std::memset(bt_hdr_data(b), 0x5A, n);
      AVCT_MsgReq(h, 1, AVCT_RSP, b);
      continue;
    }
    const size_t n = lb & 0x7F;
    const size_t take = n < size - pos ? n : size - pos;
    BT_HDR* b = Buf(data + pos, take);
    pos += take;
    if (b == nullptr) break;
    tAVCT_LCB_EVT d;
    d.p_buf = b;
    if ((lb & 0x80) != 0)
      avct_bcb_event(p_bcb, AVCT_LCB_LL_MSG_EVT, &d);
    else
      avct_lcb_event(p_lcb, AVCT_LCB_LL_MSG_EVT, &d);
  }
  Cleanup();
  return 0;
}
