// A peer's A2MP messages into the AMP manager's receive path, with the
// answers going out through L2CAP's fixed channel. Byte 0 bit 0: the A2MP
// channel came up first (the host is known and our Discover is out). The
// rest is a run of messages, each a length byte and that many bytes, each
// handed over in a buffer of exactly its size.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "amp/amp_int.h"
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
  // Every host and its timers go with the link.
  amp_remove_rh(kPeer);
  l2cfuzz::reset_l2cap();
  return 0;
}
