// BNEP's receive path from a peer: byte 0 picks the channel's state (bits
// 0-1: waiting for set-up, set-up indicated, connected, connected after a
// role change), bit 2 whether L2CAP is congested and bit 3 whether the user
// is told of connections; the rest is a chain of frames, each a length byte
// then that many bytes. The user answers set-ups at once and echoes every
// frame back, so the filters and the send path run too.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bnep/bnep_api.h"
#include "bnep/bnep_int.h"
#include "fuzz/l2c_fuzz_sink.h"

namespace {

constexpr BD_ADDR kPeer = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr uint16_t kCid = 0x0040;

void ConnInd(uint16_t h, const uint8_t*, const tSDP_UUID*, const tSDP_UUID* loc, BOOLEAN) {
  BNEP_ConnectResp(h, bnep_uuid16(*loc) == 0x1116 ? BNEP_SUCCESS : BNEP_CONN_FAILED_DST_UUID);
}
void State(uint16_t, const uint8_t*, tBNEP_RESULT, BOOLEAN) {}
void DataBuf(uint16_t h, const uint8_t*, const uint8_t* dst, uint16_t proto, BT_HDR* p, BOOLEAN ext) {
  BNEP_WriteBuf(h, dst, p, proto, nullptr, ext);
}
void Filt(uint16_t, BOOLEAN, tBNEP_RESULT, uint16_t n, const uint8_t* p) {
  volatile uint8_t sink = 0;
  for (uint16_t i = 0; p != nullptr && i < n; ++i) sink = static_cast<uint8_t>(sink + p[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    l2cfuzz::init_lower();
    const struct {
      uint8_t id;
      uint32_t uuid;
    } svcs[] = {{25, 0x1115}, {26, 0x1117}, {27, 0x1116}};
    for (const auto& s : svcs) {
      BTM_SetSecurityLevel(TRUE, "pan", s.id, 0, BNEP_PSM, BTM_SEC_PROTO_BNEP, s.uuid);
      BTM_SetSecurityLevel(FALSE, "pan", s.id, 0, BNEP_PSM, BTM_SEC_PROTO_BNEP, s.uuid);
    }
    return true;
  }();
  (void)init;
  if (size < 1) return 0;
  l2cfuzz::reset_l2cap();
  BNEP_Init();
  BNEP_SetTraceLevel(0);
  const uint8_t mode = data[0];
  tBNEP_REGISTER reg{(mode & 0x08) ? ConnInd : nullptr, State, nullptr, DataBuf, nullptr, Filt, Filt};
  BNEP_Register(&reg);
  static const BD_ADDR me = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
  std::memcpy(bnep_cb.my_bda, me, BD_ADDR_LEN);
  bnep_cb.got_my_bd_addr = TRUE;

  tBNEP_CONN* b = bnepu_allocate_bcb(kPeer);
  b->l2cap_cid = kCid;
  b->rem_mtu_size = BNEP_MTU_SIZE;
  b->src_uuid = {2, {0x1116}};
  b->dst_uuid = {2, {0x1115}};
  switch (mode & 0x03) {
    case 0:
      b->con_state = BNEP_STATE_SEC_CHECKING;
      break;
    case 1:
      b->con_state = BNEP_STATE_CONN_SETUP;
      b->con_flags = BNEP_FLAGS_SETUP_RCVD;
      break;
    case 2:
      b->con_state = BNEP_STATE_CONNECTED;
      b->con_flags = BNEP_FLAGS_CONN_COMPLETED;
      break;
    default:
      b->con_state = BNEP_STATE_SEC_CHECKING;
      b->con_flags = BNEP_FLAGS_CONN_COMPLETED;
      break;
  }
  if (mode & 0x04) b->con_flags |= BNEP_FLAGS_L2CAP_CONGESTED;

  size_t pos = 1;
  while (pos < size) {
    const size_t n = data[pos++];
    const size_t take = n < size - pos ? n : size - pos;
    auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
    if (p == nullptr) break;
    p->event = 0;
    p->layer_specific = 0;
    p->offset = L2CAP_MIN_OFFSET;
    p->len = static_cast<uint16_t>(take);
    std::memcpy(bt_hdr_data(p), data + pos, take);
    pos += take;
    bnep_cb.reg_info.pL2CA_DataInd_Cb(kCid, p);
  }
  if (bnep_cb.bcb[0].con_state != BNEP_STATE_IDLE && (mode & 0x04))
    bnep_cb.reg_info.pL2CA_CongestionStatus_Cb(kCid, FALSE);
  for (uint16_t h = 1; h <= BNEP_MAX_CONNECTIONS; ++h) BNEP_Disconnect(h);
  BNEP_Deregister();
  return 0;
}
