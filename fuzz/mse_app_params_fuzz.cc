// The application-parameter reader on a received request of any bytes:
// byte 0 picks the OBEX event, the rest is the packet. Every value found
// must lie inside the packet's Application Parameters header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "obex/obx_api.h"
#include "profiles/mse/bta_mse_api.h"
#include "runtime/gki/gki.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool inited = [] {
    GKI_init();
    return true;
  }();
  (void)inited;
  if (size < 1 || size > 4000) return 0;
  const uint16_t len = static_cast<uint16_t>(size - 1);
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + len + 1)));
  if (p == nullptr) return 0;
  p->event = static_cast<uint16_t>(data[0] % 16);
  p->offset = 0;
  p->len = len;
  p->layer_specific = 0;
  memcpy(bt_hdr_data(p), data + 1, len);
  const uint8_t* begin = bt_hdr_data(p);
  for (unsigned tag = 0; tag <= 0x1A; ++tag) {
    uint16_t n = 0xFFFF;
    const uint8_t* v = bta_mse_read_app_params(p, static_cast<uint8_t>(tag), &n);
    if (v == nullptr) {
      if (n != 0) std::abort();
      continue;
    }
    if (v < begin || v + n > begin + len) std::abort();
  }
  GKI_freebuf(p);
  return 0;
}
