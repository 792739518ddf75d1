// The printing sender's referenced-object server fed a printer's requests:
// each record of the input is [kind][length u16][bytes]; kind bits 0-1 pick
// GET, ABORT, DISCONNECT or PUT, bit 4 the final flag; the bytes follow the
// request's opcode and length. The user names a file for every object asked
// for, the file call-outs answer at once with a 3000-byte object, and each
// message is run to the end before the next request.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <type_traits>

#include "bpp/bpp_int.h"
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
void FsOpen(const char*, int, uint32_t, uint16_t ev, uint8_t) { Answer<tGOEP_OPEN_RSP>(ev, 0, 3000, 0); }
void FsClose(int, uint8_t) {}
void FsRead(int, uint8_t* p, uint16_t n, uint16_t ev, uint8_t) {
  const uint16_t k = n > 500 ? 500 : n;
  std::memset(p, 0x5A, k);
  Answer<tGOEP_READ_RSP>(ev, k < n ? 4 : 0, 0, k);
}
void FsSeek(int, int32_t, int16_t, uint8_t) {}

void User(uint8_t, uint8_t, tBPP_SND_EVT event, void*) {
  if (event == BPP_SND_GET_REF_OBJ_EVT) BPP_GetRefObjRsp("/nonexistent/obj");
}

void Drain() {
  for (int n = 0; n < 10000 && !g_q.empty(); ++n) {
    BT_HDR* p = g_q.front();
    g_q.pop_front();
    if ((p->event >> 8) == 0x62) {
      bpp_snd_proc_event(p);
    } else {
      bpp_pr_proc_event(p);
    }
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
  BPP_Init();
  bpp_set_post_hook(Post);
  bpp_snd_cb.p_open = FsOpen;
  bpp_snd_cb.p_close = FsClose;
  bpp_snd_cb.p_read = FsRead;
  bpp_snd_cb.p_seek = FsSeek;
  tBPP_SR_CB& o = bpp_snd_cb.obj;
  o.fd = -1;
  o.p_cback = User;
  o.state = BPP_SS_CONN;
  o.channel = BPP_OBJECT_CHANNEL;
  o.handle = 1;
  o.obx_handle = 0x41;
  o.p_role = &bpp_snd_cb;
  o.p_app_id = &bpp_snd_cb.app_id;
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t kind = data[at];
    size_t n = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    if (n > size - at) n = size - at;
    static const uint8_t kEvt[4] = {OBX_GET_REQ_EVT, OBX_ABORT_REQ_EVT, OBX_DISCONNECT_REQ_EVT, OBX_PUT_REQ_EVT};
    static const uint8_t kOp[4] = {0x03, 0x7F, 0x01, 0x02};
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
    param.get.final = (kind & 0x10) ? 1 : 0;
    bpp_obx_sr_cback(0x41, e, param, p);
    Drain();
    if (bpp_snd_cb.obj.state != BPP_SS_CONN) break;  // disconnected: the server is gone
  }
  bpp_obx_sr_cback(0x41, OBX_CLOSE_IND_EVT, tOBX_EVT_PARAM{}, nullptr);
  Drain();
  bpp_sr_cleanup_op(&bpp_snd_cb.obj);
  bpp_set_post_hook(nullptr);
  return 0;
}
