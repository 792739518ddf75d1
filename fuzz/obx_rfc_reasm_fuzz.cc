// OBEX packets rebuilt from an RFCOMM byte stream: byte 0 picks the side
// (bit 0: server, verifying requests) and the receive MTU, byte 1 the size of
// the pieces the port hands out; the rest is the stream. Every packet that
// comes out is whole (its length field is its length, at least 3, within the
// MTU) and starts with a code its side accepts; a broken stream stops.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "obex/obx_api.h"
#include "obex/obx_int.h"
#include "runtime/gki/gki.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Init {
  Init() {
    GKI_init();
    OBX_Init();
  }
};

struct Src {
  const uint8_t* p;
  size_t n;
  size_t at;
  uint16_t piece;
};

int read_piece(void* ctx, uint8_t* out, uint16_t max, uint16_t* got) {
  auto* s = static_cast<Src*>(ctx);
  size_t k = s->n - s->at;
  if (k > max) k = max;
  if (k > s->piece) k = s->piece;
  for (size_t i = 0; i < k; ++i) out[i] = s->p[s->at + i];
  s->at += k;
  *got = static_cast<uint16_t>(k);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Init init;
  if (size < 2) return 0;
  const bool server = (data[0] & 1) != 0;
  tOBX_COMM_CB lcb = {};
  GKI_init_q(&lcb.rx_q);
  lcb.handle = server ? 0x0001 : 0x0081;
  lcb.rx_mtu = static_cast<uint16_t>(255 + (data[0] >> 1) * 60);
  if (lcb.rx_mtu > OBX_MAX_MTU) lcb.rx_mtu = OBX_MAX_MTU;
  Src src = {data + 2, size - 2, 0, static_cast<uint16_t>(1 + data[1] * 7)};
  auto* verify = server ? obx_verify_request : obx_verify_response;
  for (int guard = 0; guard < 100000; ++guard) {
    BOOLEAN bad = FALSE;
    BT_HDR* p = obx_reassemble(&lcb, verify, read_piece, &src, &bad);
    if (bad) break;
    if (p == nullptr) {
      if (src.at >= src.n) break;
      continue;
    }
    const uint8_t* b = bt_hdr_data(p);
    check(p->len >= 3 && p->len <= lcb.rx_mtu && p->len != 4);
    check(((b[1] << 8) | b[2]) == p->len);
    tOBX_RX_HDR rx = {};
    check(verify(b[0], &rx) != OBX_BAD_SM_EVT);
    check(obx_rx_hdr(p)->pkt_len == p->len && obx_rx_hdr(p)->code == b[0]);
    GKI_freebuf(p);
  }
  obx_free_buf(&lcb);
  return 0;
}
