// L2CAP on the real HCI edge: links made by hand or by HCI events, ACL data
// injected as bytes, and what L2CAP hands the transport read back as bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "l2cap/l2c_int.h"
#include "runtime/btu/btu.h"
#include "runtime/hci/hcisu.h"
#include "tests/support/hci_bytes.h"
#include "tests/support/hci_sink.h"

namespace l2ctest {

using hvp::test::Bytes;
using hvp::test::Fmt;
using hvp::test::HciSink;
using hvp::test::Hex;
using hvp::test::ToHex;


// An SDU of n bytes for L2CA_DataWrite.
inline BT_HDR* Sdu(uint16_t n, uint8_t fill = 0x5A) {
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  p->offset = L2CAP_MIN_OFFSET;
  p->len = n;
  p->layer_specific = 0;
  p->event = 0;
  std::memset(bt_hdr_data(p), fill, n);
  return p;
}

// What L2CAP told its users, in order.
inline std::vector<std::string> g_ev;
inline std::vector<std::vector<uint8_t>> g_data;  // payloads delivered
inline BOOLEAN g_auto_accept = FALSE;               // answer connect indications at once

inline void RecConnInd(const BD_ADDR, uint16_t lcid, uint16_t psm, uint8_t id) {
  g_ev.push_back(Fmt("conn_ind %04x %04x %d", lcid, psm, id));
}
inline void RecConnCfm(uint16_t lcid, uint16_t result) { g_ev.push_back(Fmt("conn_cfm %04x %d", lcid, result)); }
inline void RecConnPnd(uint16_t lcid) { g_ev.push_back(Fmt("conn_pnd %04x", lcid)); }
inline void RecCfgInd(uint16_t lcid, tL2CAP_CFG_INFO* c) {
  g_ev.push_back(Fmt("cfg_ind %04x mtu %d/%d", lcid, c->mtu_present, c->mtu));
}
inline void RecCfgCfm(uint16_t lcid, tL2CAP_CFG_INFO* c) { g_ev.push_back(Fmt("cfg_cfm %04x %d", lcid, c->result)); }
inline void RecDiscInd(uint16_t lcid, BOOLEAN ack) { g_ev.push_back(Fmt("disc_ind %04x %d", lcid, ack)); }
inline void RecDiscCfm(uint16_t lcid, uint16_t result) { g_ev.push_back(Fmt("disc_cfm %04x %d", lcid, result)); }
inline void RecData(uint16_t lcid, BT_HDR* p) {
  g_ev.push_back(Fmt("data %04x %d", lcid, p->len));
  g_data.emplace_back(bt_hdr_data(p), bt_hdr_data(p) + p->len);
  GKI_freebuf(p);
}
inline void RecCong(uint16_t lcid, BOOLEAN c) { g_ev.push_back(Fmt("cong %04x %d", lcid, c)); }

inline tL2CAP_APPL_INFO ServerInfo() {
  tL2CAP_APPL_INFO a{};
  a.pL2CA_ConnectInd_Cb = RecConnInd;
  a.pL2CA_ConnectCfm_Cb = RecConnCfm;
  a.pL2CA_ConnectPnd_Cb = RecConnPnd;
  a.pL2CA_ConfigInd_Cb = RecCfgInd;
  a.pL2CA_ConfigCfm_Cb = RecCfgCfm;
  a.pL2CA_DisconnectInd_Cb = RecDiscInd;
  a.pL2CA_DisconnectCfm_Cb = RecDiscCfm;
  a.pL2CA_DataInd_Cb = RecData;
  a.pL2CA_CongestionStatus_Cb = RecCong;
  return a;
}
inline tL2CAP_APPL_INFO ClientInfo() {
  tL2CAP_APPL_INFO a = ServerInfo();
  a.pL2CA_ConnectInd_Cb = nullptr;
  return a;
}

constexpr BD_ADDR kPeer = {0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
constexpr uint16_t kHandle = 0x0001;

class L2capTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HciSink::Get().Start();
    btm_init();
    btm_cb.devcb.state = BTM_DEV_STATE_READY;
    btm_cb.security_mode = BTM_SEC_MODE_SERVICE;
    l2c_init();
    l2cb.l2cap_trace_level = 0;
    btu_set_acl_buf_size(1021, 8);
    l2c_link_processs_num_bufs(8);
    g_ev.clear();
    g_data.clear();
  }
  void TearDown() override {
    hcisu_register_acl_hooks(nullptr);
    HciSink::Get().Stop();
  }

  // A connected link made without HCI traffic.
  tL2C_LCB* Link(uint16_t handle = kHandle, const uint8_t* addr = kPeer) {
    tL2C_LCB* p = l2cu_allocate_lcb(addr, FALSE);
    EXPECT_NE(p, nullptr);
    p->handle = handle;
    p->link_state = LINK_CONNECTED;
    return p;
  }

  // A registered service on psm with no security, both directions.
  uint16_t Register(uint16_t psm, const tL2CAP_APPL_INFO& info) {
    BTM_SetSecurityLevel(FALSE, "test", 50, BTM_SEC_NONE, psm, 0, 0);
    BTM_SetSecurityLevel(TRUE, "test", 50, BTM_SEC_NONE, psm, 0, 0);
    infos_.push_back(info);
    return L2CA_Register(psm, &infos_.back());
  }

  // One ACL packet as the transport posts it: header with the handle and
  // start bits, then the L2CAP frame (length, cid, payload).
  static BT_HDR* AclBuf(uint16_t handle, uint16_t cid, const Bytes& payload, int l2cap_len = -1, uint16_t pbf = 0x2000) {
    auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
    const uint16_t n = static_cast<uint16_t>(8 + payload.size());
    p->event = BT_EVT_TO_BTU_HCI_ACL;
    p->offset = 0;
    p->len = n;
    p->layer_specific = 0;
    uint8_t* d = bt_hdr_data(p);
    d[0] = static_cast<uint8_t>(handle);
    d[1] = static_cast<uint8_t>((handle >> 8) | (pbf >> 8));
    d[2] = static_cast<uint8_t>(n - 4);
    d[3] = static_cast<uint8_t>((n - 4) >> 8);
    const uint16_t ll = static_cast<uint16_t>(l2cap_len >= 0 ? l2cap_len : static_cast<int>(payload.size()));
    d[4] = static_cast<uint8_t>(ll);
    d[5] = static_cast<uint8_t>(ll >> 8);
    d[6] = static_cast<uint8_t>(cid);
    d[7] = static_cast<uint8_t>(cid >> 8);
    if (!payload.empty()) std::memcpy(d + 8, payload.data(), payload.size());
    return p;
  }
  void Rx(uint16_t cid, const std::string& hex, uint16_t handle = kHandle) { l2c_rcv_acl_data(AclBuf(handle, cid, Hex(hex))); }
  void Sig(const std::string& hex) { Rx(L2CAP_SIGNALLING_CID, hex); }

  // Everything L2CAP handed the transport since the last call, as hex.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (const hvp::test::Packet& p : HciSink::Get().Drain()) out.push_back(ToHex(p.bytes));
    return out;
  }
  // The signalling commands sent, without ACL and L2CAP headers.
  std::vector<std::string> SigSent() {
    std::vector<std::string> out;
    for (const hvp::test::Packet& p : HciSink::Get().Drain()) {
      if ((p.event & 0xFF00) == BT_EVT_TO_LM_HCI_ACL && p.bytes.size() >= 8 && p.bytes[6] == 1 && p.bytes[7] == 0) {
        out.push_back(ToHex(std::span<const uint8_t>(p.bytes).subspan(8)));
      }
    }
    return out;
  }

  std::vector<tL2CAP_APPL_INFO> infos_ = [] {
    std::vector<tL2CAP_APPL_INFO> v;
    v.reserve(16);  // registrations keep pointers into it
    return v;
  }();
};

}  // namespace l2ctest
