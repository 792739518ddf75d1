// The printing sender's referenced-object server fed a printer's requests:
// each record of the input is [kind][length u16][bytes]; kind bits 0-1 pick
// GET, ABORT, DISCONNECT or PUT, bit 4 the final flag; the bytes follow the
// request's opcode and length. The user names a file for every object asked
// for, the file call-outs answer at once with a 3000-byte object, and each
// message is run to the end before the next request.
#include <cstddef>
#include <cstdint>

#include "bpp/bpp_int.h"
#include "fuzz/obx_server_fuzz.h"

namespace {

void User(uint8_t, uint8_t, tBPP_SND_EVT event, void*) {
  if (event == BPP_SND_GET_REF_OBJ_EVT) BPP_GetRefObjRsp("/nonexistent/obj");
}

void Proc(BT_HDR* p) {
  if ((p->event >> 8) == 0x62) {
    bpp_snd_proc_event(p);
  } else {
    bpp_pr_proc_event(p);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  obxfuzz::init_once();
  BPP_Init();
  bpp_set_post_hook(obxfuzz::post);
  bpp_snd_cb.p_open = obxfuzz::fs_open<int>;
  bpp_snd_cb.p_close = obxfuzz::fs_close;
  bpp_snd_cb.p_read = obxfuzz::fs_read;
  bpp_snd_cb.p_seek = obxfuzz::fs_seek;
  tBPP_SR_CB& o = bpp_snd_cb.obj;
  o.fd = -1;
  o.p_cback = User;
  o.state = BPP_SS_CONN;
  o.channel = BPP_OBJECT_CHANNEL;
  o.handle = 1;
  o.obx_handle = 0x41;
  o.p_role = &bpp_snd_cb;
  o.p_app_id = &bpp_snd_cb.app_id;
  static const uint8_t kEvt[4] = {OBX_GET_REQ_EVT, OBX_ABORT_REQ_EVT, OBX_DISCONNECT_REQ_EVT, OBX_PUT_REQ_EVT};
  static const uint8_t kOp[4] = {0x03, 0x7F, 0x01, 0x02};
  obxfuzz::for_each_request(data, size, kEvt, kOp, [](uint8_t kind, uint8_t e, BT_HDR* p) {
    tOBX_EVT_PARAM param{};
    param.get.final = (kind & 0x10) ? 1 : 0;
    bpp_obx_sr_cback(0x41, e, param, p);
    obxfuzz::drain(Proc);
    return bpp_snd_cb.obj.state == BPP_SS_CONN;  // disconnected: the server is gone
  });
  bpp_obx_sr_cback(0x41, OBX_CLOSE_IND_EVT, tOBX_EVT_PARAM{}, nullptr);
  obxfuzz::drain(Proc);
  bpp_sr_cleanup_op(&bpp_snd_cb.obj);
  bpp_set_post_hook(nullptr);
  return 0;
}
