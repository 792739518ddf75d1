// The imaging responder fed a peer's requests: each record of the input is
// [kind][length u16][bytes]; kind bits 0-1 pick PUT, GET or ABORT, bit 4 the
// final flag; the bytes follow the request's opcode and length. The user
// answers every PUT with a file name and every GET with a record, the file
// call-backs answer at once, and each message is run to the end before the
// next request, as the protocol task would.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <type_traits>

#include "bip/bip_int.h"
#include "obex/obx_int.h"
#include "runtime/gki/gki.h"

namespace {

std::deque<BT_HDR*> g_q;
void Post(BT_HDR* p) { g_q.push_back(p); }
template <class T>
void Answer(uint16_t event, uint16_t status, uint32_t a, uint16_t b) {
  auto* m = static_cast<T*>(GKI_getbuf(sizeof(T)));
  if (m == nullptr) return;
  std::memset(m, 0, sizeof(T));
  m->hdr.event = event;
  m->fd = 7;
  m->status = status;
  if constexpr (std::is_same_v<T, tGOEP_OPEN_RSP>) m->file_size = a;
  if constexpr (std::is_same_v<T, tGOEP_READ_RSP>) m->bytes_read = b;
  Post(&m->hdr);
}
void FsOpen(const char*, uint16_t, uint32_t, uint16_t ev, uint8_t) { Answer<tGOEP_OPEN_RSP>(ev, 0, 3000, 0); }
void FsClose(int, uint8_t) {}
void FsRead(int, uint8_t* p, uint16_t n, uint16_t ev, uint8_t) {
  const uint16_t k = n > 500 ? 500 : n;
  std::memset(p, 0x5A, k);
  Answer<tGOEP_READ_RSP>(ev, k < n ? 4 : 0, 0, k);
}
void FsWrite(int, const uint8_t*, uint16_t, uint16_t ev, uint8_t) { Answer<tGOEP_WRITE_RSP>(ev, 0, 0, 0); }
void FsSeek(int, int32_t, int16_t, uint8_t) {}

void User(uint8_t event, void*, uint8_t) {
  static const tBIP_HDL_RSP put{"1000001", 0x20};
  static const tBIP_FILE_RSP file{"/nonexistent/x", 0x20};
  static const uint8_t ok = 0x20;
  switch (event) {
    case BIP_SR_PUT_IMG_EVT:
    case BIP_SR_PUT_THM_EVT:
    case BIP_SR_PUT_ATT_EVT:
      BIP_PutResponse(BIP_HANDLE_RP, BIP_OP_PUT_FILE, "/nonexistent/in");
      break;
    case BIP_SR_PUT_DONE_EVT:
      BIP_PutResponse(BIP_HANDLE_RP, bip_cb.rp.b_op, &put);
      break;
    case BIP_SR_DELETE_EVT:
    case BIP_SR_DISPLAY_EVT:
      BIP_PutResponse(BIP_HANDLE_RP, bip_cb.rp.b_op, &put);
      break;
    case BIP_SR_GET_IMG_EVT:
    case BIP_SR_GET_THM_EVT:
    case BIP_SR_GET_ATT_EVT:
      BIP_GetResponse(BIP_HANDLE_RP, bip_cb.rp.b_op, &file);
      break;
    case BIP_SR_GET_STATUS_EVT:
      BIP_GetResponse(BIP_HANDLE_RP, BIP_OP_GET_STATUS, &ok);
      break;
    default:
      break;
  }
}

void Drain() {
  for (int n = 0; n < 10000 && !g_q.empty(); ++n) {
    BT_HDR* p = g_q.front();
    g_q.pop_front();
    bip_proc_btu_event(p);
    GKI_freebuf(p);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    GKI_init();
    OBX_Init();
    return true;
  }();
  (void)once;
  BIP_Init();
  bip_set_post_hook(Post);
  BIP_SetFsCbacks(FsOpen, FsClose, FsRead, FsWrite, FsSeek);
  tBIP_SR_CB& rp = bip_cb.rp;
  rp.p_cback = User;
  rp.state = BIP_SS_CONN;
  rp.bip_handle = BIP_HANDLE_RP;
  rp.obx_handle = 0x41;
  rp.service = BIP_SERVICE_PUSH;
  rp.sup_fns = 0xFFFFFFFF;
  bip_cb.sup_fns = 0xFFFFFFFF;
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t kind = data[at];
    size_t n = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    if (n > size - at) n = size - at;
    static const uint8_t kEvt[4] = {OBX_PUT_REQ_EVT, OBX_GET_REQ_EVT, OBX_ABORT_REQ_EVT, OBX_DISCONNECT_REQ_EVT};
    static const uint8_t kOp[4] = {0x02, 0x03, 0x7F, 0x01};
    const uint8_t e = kEvt[kind & 3];
    auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(n + 3 + 64)));
    if (p == nullptr) break;
    p->offset = OBX_HDR_OFFSET;
    p->len = static_cast<uint16_t>(n + 3);
    p->event = e;
    p->layer_specific = 0;
    std::memset(obx_rx_hdr(p), 0, sizeof(tOBX_RX_HDR));
    uint8_t* d = bt_hdr_data(p);
    d[0] = static_cast<uint8_t>(kOp[kind & 3] | ((kind & 0x10) ? 0x80 : 0));
    d[1] = static_cast<uint8_t>((n + 3) >> 8);
    d[2] = static_cast<uint8_t>(n + 3);
    if (n != 0) std::memcpy(d + 3, data + at, n);
    at += n;
    tOBX_EVT_PARAM param{};
    param.put.final = (kind & 0x10) ? 1 : 0;
    param.put.type = (kind & 0x20) ? OBX_PT_DELETE : OBX_PT_PUT;
    bip_obx_sr_cback(0x41, e, param, p);
    Drain();
  }
  // Whatever the peer left running is cleared with the block.
  bip_cb.rp.obx_handle = 0;
  bip_obx_sr_cback(0x41, OBX_CLOSE_IND_EVT, tOBX_EVT_PARAM{}, nullptr);
  Drain();
  bip_free_obx_pkt(&bip_cb.rp.obx);
  GOEP_FreeBuf(&bip_cb.rp.p_xml);
  GOEP_FreeBuf(reinterpret_cast<void**>(&bip_cb.rp.p_name));
  bip_set_post_hook(nullptr);
  return 0;
}
