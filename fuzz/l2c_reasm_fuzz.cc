// ACL fragments through L2CAP's reassembly hooks as the H4 reader drives
// them, and whole packets on to the receive path. Input: a run of fragments,
// each {flags u8 (bits 4-5 packet boundary, bit 0 which of two links),
// length u16le, data}; the length is the ACL header's and may disagree with
// the data that follows (cut at the input's end). The reader's own checks
// are kept: a fragment too long for its buffer never reaches the hooks, and
// the buffer a hook hands back must take the fragment's data.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "fuzz/l2c_fuzz_sink.h"
#include "l2cap/l2c_int.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/gki.h"
#include "runtime/hci/hcisu.h"

namespace {

constexpr BD_ADDR kPeers[2] = {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, {0x00, 0x11, 0x22, 0x33, 0x44, 0x56}};

uint32_t Room(BT_HDR* p) { return GKI_get_buf_size(p) - p->offset; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tL2CAP_APPL_INFO info{};
  static const bool init = [] {
    GKI_init();
    btu_cb = tBTU_CB{};
    GKI_init_timer_list(&btu_cb.timer_queue);
    btm_init();
    btm_cb.trace_level = 0;
    info = l2cfuzz::sink_info();
    return true;
  }();
  (void)init;
  l2cfuzz::reset_l2cap();
  for (int i = 0; i < 2; ++i) {
    tL2C_LCB* p_lcb = l2cu_allocate_lcb(kPeers[i], FALSE);
    p_lcb->handle = static_cast<uint16_t>(i + 1);
    p_lcb->link_state = LINK_CONNECTED;
    tL2C_CCB* p_ccb = l2cu_allocate_ccb(p_lcb, 0);
    p_ccb->chnl_state = CST_OPEN;
    p_ccb->remote_cid = 0x50;
  }
  L2CA_Register(0x1001, &info);
  for (tL2C_CCB& c : l2cb.ccb_pool) {
    if (c.in_use) c.p_rcb = l2cu_find_rcb_by_psm(0x1001);
  }

  size_t pos = 0;
  while (pos + 3 <= size) {
    const uint8_t flags = data[pos];
    const uint16_t plen = static_cast<uint16_t>(data[pos + 1] | (data[pos + 2] << 8));
    pos += 3;
    const size_t avail = size - pos < plen ? size - pos : plen;
    auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(HCISU_ACL_POOL));
    if (p == nullptr) break;
    p->event = 0x1100;
    p->offset = 0;
    p->len = 4;
    p->layer_specific = 0;
    uint8_t* d = bt_hdr_data(p);
    const uint16_t handle = static_cast<uint16_t>(1 + (flags & 1));
    d[0] = static_cast<uint8_t>(handle);
    d[1] = static_cast<uint8_t>((handle >> 8) | (flags & 0x30));
    d[2] = static_cast<uint8_t>(plen);
    d[3] = static_cast<uint8_t>(plen >> 8);
    if (static_cast<uint32_t>(p->len) + plen > Room(p)) {
      GKI_freebuf(p);
      pos += avail;
      continue;
    }
    p = l2cap_link_chk_pkt_start(p);
    if (p == nullptr) {
      pos += avail;
      continue;
    }
    // The hook promised room for the whole fragment.
    if (static_cast<uint32_t>(p->len) + plen > Room(p)) __builtin_trap();
    std::memcpy(bt_hdr_data(p) + p->len, data + pos, avail);
    std::memset(bt_hdr_data(p) + p->len + avail, 0, plen - avail);
    p->len = static_cast<uint16_t>(p->len + plen);
    pos += avail;
    if (l2cap_link_chk_pkt_end()) l2c_rcv_acl_data(p);
  }
  l2cfuzz::reset_l2cap();
  return 0;
}
