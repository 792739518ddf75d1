// A peer's A2MP messages into the AMP manager's receive path, with the
// answers going out through L2CAP's fixed channel. Byte 0 bit 0: the A2MP
// channel came up first (the host is known and our Discover is out); bit 1:
// the local AMP controller is powered and the peer paired by simple pairing
// on an encrypted link, so that physical-link requests reach the link's
// state machine. The rest is a run of messages, each a length byte and that many bytes, each
// handed over in a buffer of exactly its size.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "amp/amp_int.h"
#include "devmgr/btm_int.h"
#include "fuzz/l2c_fuzz_sink.h"

namespace {

constexpr BD_ADDR kPeer = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    l2cfuzz::init_lower();
    return true;
  }();
  (void)init;
  if (size < 1) return 0;
  l2cfuzz::reset_l2cap();
  l2c_link_processs_num_bufs(4);
  amp_init();
  amp_trace_level.store(0);
  tL2C_LCB* p_lcb = l2cu_allocate_lcb(kPeer, FALSE);
  p_lcb->handle = 1;
  p_lcb->link_state = LINK_CONNECTED;
  p_lcb->peer_chnl_mask[0] = 0x0A;
  if (data[0] & 1) l2cu_process_fixed_chnl_resp(p_lcb);
  if (data[0] & 2) {
    // Read Local AMP Info: powered 802.11, ASSOC up to 672 bytes.
    static const uint8_t kInfo[] = {0,    1,    0x40, 0x42, 0x0f, 0x00, 0x10, 0x27, 0x00, 0x00, 0x64,
                                    0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x01, 0x00, 0x00, 0xa0,
                                    0x02, 0xff, 0xff, 0xff, 0xff, 0x20, 0x4e, 0x00, 0x00};
    AMP_Add_LC(0, kInfo, sizeof(kInfo));
    static const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const uint32_t trusted[BTM_SEC_SERVICE_ARRAY_SIZE] = {};
    BTM_SecAddDevice(kPeer, nullptr, nullptr, nullptr, trusted, kKey, 4, 0);
    if (tBTM_SEC_DEV_REC* d = btm_find_dev(kPeer)) d->sec_flags |= BTM_SEC_ENCRYPTED;
  }
  size_t i = 1;
  while (i < size) {
    const size_t n = std::min<size_t>(data[i], size - i - 1);
    ++i;
    auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(BT_HDR_SIZE + n + 1)));
    if (p == nullptr) break;
    p->event = 0;
    p->offset = 0;
    p->len = static_cast<uint16_t>(n);
    p->layer_specific = 0;
    if (n != 0) std::memcpy(bt_hdr_data(p), data + i, n);
    amp_sig_data_ind(kPeer, p);
    i += n;
  }
  // Every host and its timers go with the link, and the physical link's
  // buffers with its block.
  amp_remove_rh(kPeer);
  amp_deallocate_plcb(&amp_cb.lc.pl, FALSE);
  l2cfuzz::reset_l2cap();
  return 0;
}
