// BNEP on the real L2CAP and HCI edge: the test is the peer, sending L2CAP
// signalling and BNEP frames as ACL bytes and reading back what BNEP sends.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bnep/bnep_api.h"
#include "bnep/bnep_int.h"
#include "tests/l2cap/l2c_test_env.h"

namespace bneptest {

using hvp::test::Bytes;
using hvp::test::Fmt;
using hvp::test::Hex;
using hvp::test::ToHex;
using l2ctest::kHandle;
using l2ctest::kPeer;

constexpr BD_ADDR kMe = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// What BNEP told its user, in order.
inline std::vector<std::string> g_user;
inline bool g_answer_setup = true;  // answer connection indications at once
inline tBNEP_RESULT g_setup_answer = BNEP_SUCCESS;

inline void UserConnInd(uint16_t h, const uint8_t*, const tSDP_UUID* rem, const tSDP_UUID* loc, BOOLEAN rc) {
  g_user.push_back(Fmt("ind h%u rem %04x loc %04x rc %d", h, bnep_uuid16(*rem), bnep_uuid16(*loc), rc));
  if (g_answer_setup) BNEP_ConnectResp(h, g_setup_answer);
}
inline void UserState(uint16_t h, const uint8_t*, tBNEP_RESULT res, BOOLEAN rc) {
  g_user.push_back(Fmt("state h%u %d rc %d", h, res, rc));
}
inline void UserDataBuf(uint16_t h, const uint8_t* src, const uint8_t* dst, uint16_t proto, BT_HDR* p, BOOLEAN ext) {
  g_user.push_back(Fmt("data h%u src %s dst %s proto %04x ext %d [%s]", h, ToHex(src, 6).c_str(),
                       ToHex(dst, 6).c_str(), proto, ext, ToHex(bt_hdr_data(p), p->len).c_str()));
  GKI_freebuf(p);
}
inline void UserFlow(uint16_t h, tBNEP_RESULT ev) { g_user.push_back(Fmt("flow h%u %d", h, ev)); }
inline void UserFilt(uint16_t h, BOOLEAN ind, tBNEP_RESULT res, uint16_t n, const uint8_t* p) {
  g_user.push_back(Fmt("pfilt h%u ind %d res %d n %u [%s]", h, ind, res, n, p ? ToHex(p, n).c_str() : ""));
}
inline void UserMFilt(uint16_t h, BOOLEAN ind, tBNEP_RESULT res, uint16_t n, const uint8_t* p) {
  g_user.push_back(Fmt("mfilt h%u ind %d res %d n %u", h, ind, res, n));
  (void)p;
}

class BnepTest : public l2ctest::L2capTest {
 protected:
  void SetUp() override {
    L2capTest::SetUp();
    Link();
    const struct {
      uint8_t id;
      uint32_t uuid;
    } svcs[] = {{25, 0x1115}, {26, 0x1117}, {27, 0x1116}};
    for (const auto& s : svcs) {
      BTM_SetSecurityLevel(TRUE, "pan", s.id, BTM_SEC_NONE, BNEP_PSM, BTM_SEC_PROTO_BNEP, s.uuid);
      BTM_SetSecurityLevel(FALSE, "pan", s.id, BTM_SEC_NONE, BNEP_PSM, BTM_SEC_PROTO_BNEP, s.uuid);
    }
    BNEP_Init();
    BNEP_SetTraceLevel(0);
    std::memcpy(bnep_cb.my_bda, kMe, 6);
    bnep_cb.got_my_bd_addr = TRUE;
    g_user.clear();
    g_answer_setup = true;
    g_setup_answer = BNEP_SUCCESS;
    tBNEP_REGISTER reg{UserConnInd, UserState, nullptr, UserDataBuf, UserFlow, UserFilt, UserMFilt};
    ASSERT_EQ(BNEP_Register(&reg), BNEP_SUCCESS);
  }
  void TearDown() override {
    for (uint16_t h = 1; h <= BNEP_MAX_CONNECTIONS; ++h) BNEP_Disconnect(h);
    BNEP_Deregister();
    L2capTest::TearDown();
  }

  struct AclOut {
    uint16_t cid;
    Bytes payload;
    uint16_t handle;
  };
  // Every ACL packet since the last call, the controller taking each at once.
  std::vector<AclOut> Out() {
    std::vector<AclOut> out;
    for (;;) {
      std::vector<hvp::test::Packet> pk = hvp::test::HciSink::Get().Drain();
      int n = 0;
      for (const hvp::test::Packet& p : pk) {
        if ((p.event & 0xFF00) != BT_EVT_TO_LM_HCI_ACL || p.bytes.size() < 8) continue;
        ++n;
        const uint16_t h = static_cast<uint16_t>((p.bytes[0] | (p.bytes[1] << 8)) & 0x0FFF);
        out.push_back({static_cast<uint16_t>(p.bytes[6] | (p.bytes[7] << 8)), Bytes(p.bytes.begin() + 8, p.bytes.end()), h});
        const uint8_t nc[] = {1, static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), 1, 0};
        l2c_link_process_num_completed_pkts(nc, sizeof nc);
      }
      if (n == 0) break;
    }
    return out;
  }
  std::vector<std::string> SigOut() {
    std::vector<std::string> s;
    for (const AclOut& a : Out()) (a.cid == L2CAP_SIGNALLING_CID ? s : bnep_out_).push_back(ToHex(a.payload));
    return s;
  }
  // BNEP frames we sent to the peer since the last call.
  std::vector<std::string> Frames() {
    for (const AclOut& a : Out()) {
      (a.cid == L2CAP_SIGNALLING_CID ? sig_ : bnep_out_).push_back(ToHex(a.payload));
      if (a.cid != L2CAP_SIGNALLING_CID) frame_links_.push_back(a.handle);
    }
    std::vector<std::string> f;
    f.swap(bnep_out_);
    return f;
  }

  // The peer opens an L2CAP channel to PSM 0x0F offering peer_mtu (0: no
  // option) and confirms ours. Returns our CID, 0 when refused.
  uint16_t PeerOpens(uint16_t peer_mtu = BNEP_MTU_SIZE, uint16_t link = kHandle) {
    link_ = link;
    const uint16_t pc = next_peer_cid_++;
    Sig(Fmt("02 07 04 00 0f 00 %02x %02x", pc & 0xFF, pc >> 8));
    Bytes rsp;
    for (const std::string& x : SigOut())
      if (x.substr(0, 2) == "03") rsp = Hex(x);
    if (rsp.size() < 12 || rsp[8] != 0) return 0;
    const uint16_t lcid = static_cast<uint16_t>(rsp[4] | (rsp[5] << 8));
    std::string opts;
    if (peer_mtu != 0) opts = Fmt(" 01 02 %02x %02x", peer_mtu & 0xFF, peer_mtu >> 8);
    Sig(Fmt("04 08 %02x 00 %02x %02x 00 00", static_cast<unsigned>(4 + Hex(opts).size()), lcid & 0xFF, lcid >> 8) +
        opts);
    cfg_rsp_ = SigOut();
    tL2C_CCB* c = l2cu_find_ccb_by_cid(nullptr, lcid);
    if (c == nullptr) return 0;
    Sig(Fmt("05 %02x 06 00 %02x %02x 00 00 00 00", c->local_id, lcid & 0xFF, lcid >> 8));
    SigOut();
    link_ = kHandle;
    return lcid;
  }
  // A BNEP frame from the peer on our channel.
  void Peer(uint16_t lcid, const std::string& hex, uint16_t link = kHandle) { Rx(lcid, hex, link); }
  void Sig(const std::string& hex) { Rx(L2CAP_SIGNALLING_CID, hex, link_); }
  // A channel up to a completed connection: peer PANU asking for our NAP.
  uint16_t Connected() {
    const uint16_t lcid = PeerOpens();
    EXPECT_NE(lcid, 0);
    Peer(lcid, "01 01 02 11 16 11 15");
    EXPECT_EQ(Frames(), std::vector<std::string>{"01 02 00 00"});
    g_user.clear();
    return lcid;
  }
  // Runs the protocol task's timer list for n seconds.
  void Seconds(int n) {
    for (int i = 0; i < n; ++i) {
      GKI_update_timer_list(&btu_cb.timer_queue, 1);
      while (tGKI_TIMER_LIST_ENTRY* t = btu_cb.timer_queue.p_first) {
        if (t->ticks > 0) break;
        GKI_remove_from_timer_list(&btu_cb.timer_queue, t);
        if (t->event == BTU_TTYPE_BNEP) bnep_process_timeout(t);
      }
    }
  }

  uint16_t next_peer_cid_ = 0x0060;
  uint16_t link_ = kHandle;
  std::vector<uint16_t> frame_links_;  // the link of each frame Frames() saw
  std::vector<std::string> cfg_rsp_;
  std::vector<std::string> sig_;
  std::vector<std::string> bnep_out_;
};

}  // namespace bneptest
