// Arbitrary signalling from a peer on a connected link with a server PSM, a
// client-only PSM and a channel being configured. Byte 0 even: the rest is
// the payload of a CID-1 frame (several commands), handed to the parser in a
// buffer of exactly its size; odd: the rest is a whole ACL packet for the
// receive path. Bit 1 of byte 0 registers an AMP manager, so move commands
// reach the channels. Users and the AMP manager answer at once so later
// states are reached.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "fuzz/l2c_fuzz_sink.h"
#include "l2cap/l2c_int.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/gki.h"

namespace {

constexpr BD_ADDR kPeer = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

void ConnInd(const BD_ADDR bda, uint16_t lcid, uint16_t, uint8_t id) { L2CA_ConnectRsp(bda, id, lcid, 0, 0); }
void ConnCfm(uint16_t lcid, uint16_t result) {
  if (result == 0) {
    tL2CAP_CFG_INFO cfg{};
    L2CA_ConfigReq(lcid, &cfg);
  }
}
void CfgInd(uint16_t lcid, tL2CAP_CFG_INFO* p_cfg) {
  p_cfg->result = 0;
  L2CA_ConfigRsp(lcid, p_cfg);
}
void CfgCfm(uint16_t, tL2CAP_CFG_INFO*) {}
void DiscInd(uint16_t lcid, BOOLEAN ack) {
  if (ack) L2CA_DisconnectRsp(lcid);
}
void Data(uint16_t lcid, BT_HDR* p) {
  GKI_freebuf(p);
  if (auto* out = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3))) {
    out->offset = L2CAP_MIN_OFFSET;
    out->len = 4;
    out->layer_specific = 0;
    L2CA_DataWrite(lcid, out);
  }
}

const tL2CAP_AMP_HOOKS kAmp = {
    nullptr,
    nullptr,
    [](uint16_t lcid, uint8_t) { L2CA_AmpMoveChanRsp(lcid, 0); },
    [](uint16_t lcid, uint16_t result, uint8_t is_rsp) {
      if (is_rsp) L2CA_AmpMoveChanCfm(lcid, result);
    },
    nullptr,
    nullptr,
};

void Reset() {
  l2cfuzz::reset_l2cap();
  l2c_link_processs_num_bufs(4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tL2CAP_APPL_INFO server{};
  static const bool init = [] {
    l2cfuzz::init_lower();
    server.pL2CA_ConnectInd_Cb = ConnInd;
    server.pL2CA_ConnectCfm_Cb = ConnCfm;
    server.pL2CA_ConfigInd_Cb = CfgInd;
    server.pL2CA_ConfigCfm_Cb = CfgCfm;
    server.pL2CA_DisconnectInd_Cb = DiscInd;
    server.pL2CA_DataInd_Cb = Data;
    return true;
  }();
  (void)init;
  if (size < 1) return 0;
  Reset();
  btm_cb.security_mode = BTM_SEC_MODE_SERVICE;
  BTM_SetSecurityLevel(FALSE, "fz", 50, 0, 0x1001, 0, 0);
  L2CA_Register(0x1001, &server);
  tL2CAP_APPL_INFO client = server;
  client.pL2CA_ConnectInd_Cb = nullptr;
  static tL2CAP_APPL_INFO s_client;
  s_client = client;
  L2CA_Register(0x0019, &s_client);
  if (data[0] & 2) L2CA_AmpRegister(&kAmp, nullptr, nullptr);
  tL2C_LCB* p_lcb = l2cu_allocate_lcb(kPeer, FALSE);
  p_lcb->handle = 1;
  p_lcb->link_state = LINK_CONNECTED;
  // A channel the peer opened, now in configuration.
  static const uint8_t kConnReq[] = {0x02, 0x01, 0x04, 0x00, 0x01, 0x10, 0x41, 0x00};
  process_l2cap_cmd(p_lcb, kConnReq, sizeof(kConnReq));

  const bool acl = (data[0] & 1) != 0;
  std::vector<uint8_t> copy(data + 1, data + size);
  if (!acl) {
    process_l2cap_cmd(p_lcb, copy.data(), static_cast<uint16_t>(copy.size() > 0xFFFF ? 0xFFFF : copy.size()));
  } else if (copy.size() <= 1500) {
    auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(copy.size())));
    if (p != nullptr) {
      p->event = 0x1100;
      p->offset = 0;
      p->len = static_cast<uint16_t>(copy.size());
      p->layer_specific = 0;
      if (!copy.empty()) std::memcpy(bt_hdr_data(p), copy.data(), copy.size());
      l2c_rcv_acl_data(p);
    }
  }
  Reset();
  return 0;
}
