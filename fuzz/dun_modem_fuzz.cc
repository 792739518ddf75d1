// The dial-up modem emulator on arbitrary first packets of a DUN peer: no
// read past the data, an answer of 0 or 1, and every reply it queues is one
// of its three texts (or none for a PPP frame).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "adaptation/btapp/btapp_dg.h"
#include "fuzz/fuzz_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    fuzz_root::make({"/data/property"});
    GKI_init();
    return true;
  }();
  (void)once;
  if (size > 4096) return 0;
  // A copy of exactly the input, so that any read past it is caught.
  uint8_t* p = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
  if (size != 0) std::memcpy(p, data, size);
  const int r = fake_modem(0, p, static_cast<int>(size));
  std::free(p);
  if (r != 0 && r != 1) std::abort();
  tBTUI_DG_APP_CB& a = btui_dg_cb.app[BTAPP_DUN_FIRST_APP];
  int replies = 0;
  while (auto* b = static_cast<BT_HDR*>(GKI_dequeue(&a.tx_q))) {
    const std::string t(reinterpret_cast<const char*>(bt_hdr_data(b)), b->len);
    if (t != "\r\nOK\r\n" && t != "\r\nCONNECT\r\n" && t != "\r\nBUSY\r\n" && t != "CLIENTSERVER\r") std::abort();
    GKI_freebuf(b);
    ++replies;
  }
  if (replies > 1) std::abort();
  btui_dg_cb.dport[0].buf_in_use = 0;
  btui_dg_cb.dun_buf_total_cnt = 0;
  return 0;
}
