// The imaging responder fed a peer's requests: each record of the input is
// [kind][length u16][bytes]; kind bits 0-1 pick PUT, GET or ABORT, bit 4 the
// final flag; the bytes follow the request's opcode and length. The user
// answers every PUT with a file name and every GET with a record, the file
// call-backs answer at once, and each message is run to the end before the
// next request, as the protocol task would.
#include <cstddef>
#include <cstdint>

#include "bip/bip_int.h"
#include "fuzz/obx_server_fuzz.h"

namespace {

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  obxfuzz::init_once();
  BIP_Init();
  bip_set_post_hook(obxfuzz::post);
  BIP_SetFsCbacks(obxfuzz::fs_open<uint16_t>, obxfuzz::fs_close, obxfuzz::fs_read, obxfuzz::fs_write,
                  obxfuzz::fs_seek);
  tBIP_SR_CB& rp = bip_cb.rp;
  rp.p_cback = User;
  rp.state = BIP_SS_CONN;
  rp.bip_handle = BIP_HANDLE_RP;
  rp.obx_handle = 0x41;
  rp.service = BIP_SERVICE_PUSH;
  rp.sup_fns = 0xFFFFFFFF;
  bip_cb.sup_fns = 0xFFFFFFFF;
  static const uint8_t kEvt[4] = {OBX_PUT_REQ_EVT, OBX_GET_REQ_EVT, OBX_ABORT_REQ_EVT, OBX_DISCONNECT_REQ_EVT};
  static const uint8_t kOp[4] = {0x02, 0x03, 0x7F, 0x01};
  obxfuzz::for_each_request(data, size, kEvt, kOp, [](uint8_t kind, uint8_t e, BT_HDR* p) {
    tOBX_EVT_PARAM param{};
    param.put.final = (kind & 0x10) ? 1 : 0;
    param.put.type = (kind & 0x20) ? OBX_PT_DELETE : OBX_PT_PUT;
    bip_obx_sr_cback(0x41, e, param, p);
    obxfuzz::drain(bip_proc_btu_event);
    return true;
  });
  // Whatever the peer left running is cleared with the block.
  bip_cb.rp.obx_handle = 0;
  bip_obx_sr_cback(0x41, OBX_CLOSE_IND_EVT, tOBX_EVT_PARAM{}, nullptr);
  obxfuzz::drain(bip_proc_btu_event);
  bip_free_obx_pkt(&bip_cb.rp.obx);
  GOEP_FreeBuf(&bip_cb.rp.p_xml);
  GOEP_FreeBuf(reinterpret_cast<void**>(&bip_cb.rp.p_name));
  bip_set_post_hook(nullptr);
  return 0;
}
