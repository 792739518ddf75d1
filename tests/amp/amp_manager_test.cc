// The AMP manager's channel API over the real HCI edge: registrations reach
// L2CAP, a channel's callbacks reach the record of the PSM that owns it,
// and with no AMP controller powered every channel is set up on BR/EDR or,
// when it must have AMP, waits and is refused.
#include <gtest/gtest.h>

#include <algorithm>

#include "amp/amp_int.h"
#include "tests/l2cap/l2c_test_env.h"

namespace l2ctest {
namespace {

using Strs = std::vector<std::string>;

std::vector<std::string> g_amp;
void AConnInd(const BD_ADDR, uint16_t lcid, uint16_t psm, uint8_t id) { g_amp.push_back(Fmt("A conn_ind %04x %04x %d", lcid, psm, id)); }
void AConnCfm(uint16_t lcid, uint16_t r) { g_amp.push_back(Fmt("A conn_cfm %04x %d", lcid, r)); }
void ACfgInd(uint16_t lcid, tL2CAP_CFG_INFO* c) {
  g_amp.push_back(Fmt("A cfg_ind %04x %d", lcid, c->mtu));
  c->result = 0;
  AMP_ConfigRsp(lcid, c);
}
void ACfgCfm(uint16_t lcid, tL2CAP_CFG_INFO* c) { g_amp.push_back(Fmt("A cfg_cfm %04x %d", lcid, c->result)); }
void ADiscInd(uint16_t lcid, BOOLEAN ack) {
  g_amp.push_back(Fmt("A disc_ind %04x %d", lcid, ack));
  if (ack) AMP_DisconnectRsp(lcid);
}
void AData(uint16_t lcid, BT_HDR* p) {
  g_amp.push_back(Fmt("A data %04x %d", lcid, p->len));
  GKI_freebuf(p);
}
void BData(uint16_t lcid, BT_HDR* p) {
  g_amp.push_back(Fmt("B data %04x %d", lcid, p->len));
  GKI_freebuf(p);
}
void BConnCfm(uint16_t lcid, uint16_t r) { g_amp.push_back(Fmt("B conn_cfm %04x %d", lcid, r)); }

tAMP_APPL_INFO ServerA() {
  tAMP_APPL_INFO a{};
  a.pAMP_ConnectInd_Cb = AConnInd;
  a.pAMP_ConnectCfm_Cb = AConnCfm;
  a.pAMP_ConfigInd_Cb = ACfgInd;
  a.pAMP_ConfigCfm_Cb = ACfgCfm;
  a.pAMP_DisconnectInd_Cb = ADiscInd;
  a.pAMP_DataInd_Cb = AData;
  return a;
}

class AmpPassThrough : public L2capTest {
 protected:
  void SetUp() override {
    L2capTest::SetUp();
    Link();
    amp_init();
    g_amp.clear();
    for (uint16_t psm : {0x1001, 0x1003, 0x1005}) {
      BTM_SetSecurityLevel(FALSE, "amp", 51, BTM_SEC_NONE, psm, 0, 0);
      BTM_SetSecurityLevel(TRUE, "amp", 51, BTM_SEC_NONE, psm, 0, 0);
    }
  }
};

TEST_F(AmpPassThrough, MandatorySlotsAndClientOnlyRegistration) {
  tAMP_APPL_INFO none = ServerA();
  none.pAMP_DataInd_Cb = nullptr;
  EXPECT_EQ(AMP_Register(0x1001, &none, 5), 0);
  EXPECT_EQ(AMP_Register(0x1001, nullptr, 5), 0);
  tAMP_APPL_INFO client = ServerA();
  client.pAMP_ConnectInd_Cb = nullptr;
  // A client-only registration of a dynamic PSM gets a virtual PSM from L2CAP.
  EXPECT_EQ(AMP_Register(0x1003, &client, AMP_AUTOSWITCH_ALLOWED | 5), 0x1002);
  tAMP_APPL_INFO a = ServerA();
  EXPECT_EQ(AMP_Register(0x1001, &a, 1), 0x1001);
}

TEST_F(AmpPassThrough, IncomingChannelCallbacksReachTheOwnersRecord) {
  tAMP_APPL_INFO a = ServerA();
  tAMP_APPL_INFO b = ServerA();
  b.pAMP_ConnectInd_Cb = nullptr;
  b.pAMP_DataInd_Cb = BData;
  b.pAMP_ConnectCfm_Cb = BConnCfm;
  ASSERT_EQ(AMP_Register(0x1001, &a, 1), 0x1001);
  const uint16_t vpsm = AMP_Register(0x1005, &b, 1);
  ASSERT_NE(vpsm, 0);
  BTM_SetSecurityLevel(TRUE, "amp", 52, BTM_SEC_NONE, vpsm, 0, 0);

  Sig("02 01 04 00 01 10 41 00");  // the peer opens PSM 0x1001
  EXPECT_EQ(g_amp, Strs{"A conn_ind 0040 1001 1"});
  EXPECT_TRUE(AMP_ConnectRsp(kPeer, 1, 0x40, 0, 0, nullptr, nullptr));
  Strs sig = SigSent();
  ASSERT_FALSE(sig.empty());
  EXPECT_EQ(sig[0], "03 01 08 00 40 00 41 00 00 00 00 00");
  tL2CAP_CFG_INFO cfg{};
  EXPECT_TRUE(AMP_ConfigReq(0x40, &cfg));
  Sig("04 02 08 00 40 00 00 00 01 02 00 02");
  Sig(Fmt("05 %02x 06 00 40 00 00 00 00 00", l2cu_find_ccb_by_cid(nullptr, 0x40)->local_id));
  SigSent();
  Rx(0x40, "01 02 03");
  // Our own client channel on the other registration.
  const uint16_t lcid = AMP_ConnectReq(vpsm, kPeer, nullptr, nullptr);
  EXPECT_EQ(lcid, 0x41);
  sig = SigSent();
  ASSERT_EQ(sig.size(), 1u);
  Sig("03 " + sig[0].substr(3, 2) + " 08 00 42 00 41 00 00 00 00 00");
  auto* out = Sdu(5);
  EXPECT_EQ(AMP_DataWrite(0x40, out), L2CAP_DW_SUCCESS);
  Rx(0x41, "09 09");
  Sig("06 03 04 00 40 00 41 00");  // the peer closes the first channel
  EXPECT_EQ(g_amp, (Strs{"A conn_ind 0040 1001 1", "A cfg_ind 0040 512", "A cfg_cfm 0040 0", "A data 0040 3",
                         "B conn_cfm 0041 0", "B data 0041 2", "A disc_ind 0040 1"}));
  // Data for the closed channel reaches nobody.
  g_amp.clear();
  Rx(0x40, "01");
  EXPECT_TRUE(g_amp.empty());
  EXPECT_TRUE(AMP_DisconnectReq(0x41));
  AMP_Deregister(vpsm);
  Rx(0x41, "01");
  EXPECT_TRUE(g_amp.empty());
}

TEST_F(AmpPassThrough, AnUnregisteredPsmIsDeregisteredFromL2capDirectly) {
  const tL2CAP_APPL_INFO info = ServerInfo();
  ASSERT_EQ(Register(0x1001, info), 0x1001);
  AMP_Deregister(0x1001);
  Sig("02 01 04 00 01 10 41 00");
  const Strs sig = SigSent();
  ASSERT_EQ(sig.size(), 1u);
  EXPECT_EQ(sig[0], "03 01 08 00 00 00 41 00 02 00 00 00");  // PSM not supported
}

// A user that refuses an incoming channel straight to L2CAP (as RFCOMM does
// for a collision it gives up) leaves no owner behind: when L2CAP hands the
// same channel id to another user's channel, that user gets its callbacks.
TEST_F(AmpPassThrough, ARefusalSentStraightToL2capLeavesNoOwnerBehind) {
  tAMP_APPL_INFO a = ServerA();
  tAMP_APPL_INFO b = ServerA();
  b.pAMP_ConnectInd_Cb = nullptr;
  b.pAMP_DataInd_Cb = BData;
  b.pAMP_ConnectCfm_Cb = BConnCfm;
  ASSERT_EQ(AMP_Register(0x1001, &a, 1), 0x1001);
  const uint16_t vpsm = AMP_Register(0x1005, &b, 1);
  ASSERT_NE(vpsm, 0);
  BTM_SetSecurityLevel(TRUE, "amp", 52, BTM_SEC_NONE, vpsm, 0, 0);
  Sig("02 01 04 00 01 10 41 00");
  ASSERT_EQ(g_amp, Strs{"A conn_ind 0040 1001 1"});
  EXPECT_TRUE(L2CA_ConnectRsp(kPeer, 1, 0x40, L2CAP_CONN_NO_RESOURCES, 0));
  SigSent();
  g_amp.clear();
  // B's channels, refused by the peer, until L2CAP gives 0x40 again.
  uint16_t lcid = 0;
  for (int i = 0; i <= MAX_L2CAP_CHANNELS && lcid != 0x40; ++i) {
    lcid = AMP_ConnectReq(vpsm, kPeer, nullptr, nullptr);
    ASSERT_NE(lcid, 0);
    const Strs sig = SigSent();
    ASSERT_EQ(sig.size(), 1u);
    // The controller reports the packet sent, so the next one may go.
    const uint8_t done[] = {0x01, static_cast<uint8_t>(kHandle), 0x00, 0x01, 0x00};
    l2c_link_process_num_completed_pkts(done, sizeof done);
    if (lcid == 0x40) {
      Sig("03 " + sig[0].substr(3, 2) + " 08 00 42 00 40 00 00 00 00 00");  // accepted
    } else {
      Sig(Fmt("03 %s 08 00 00 00 %02x 00 04 00 00 00", sig[0].substr(3, 2).c_str(), lcid));  // refused
    }
  }
  ASSERT_EQ(lcid, 0x40);
  ASSERT_FALSE(g_amp.empty());
  EXPECT_EQ(g_amp.back(), "B conn_cfm 0040 0") << "the channel's own user";
  EXPECT_TRUE(std::none_of(g_amp.begin(), g_amp.end(), [](const std::string& e) { return e[0] == 'A'; }));
}

TEST_F(AmpPassThrough, CriteriaAreKeptOnBrEdr) {
  tAMP_APPL_INFO a = ServerA();
  ASSERT_EQ(AMP_Register(0x1001, &a, 1), 0x1001);
  tSDP_UUID u{};
  AMP_ChangeConnCriteria(kPeer, &u, 6);
  EXPECT_EQ(AMP_GetCtrlrUsedForConn(kPeer, &u), 0);
}

}  // namespace
}  // namespace l2ctest

// --- the real manager's choices with no AMP controller powered ---------------------

namespace l2ctest {
namespace {

constexpr tL2CAP_ERTM_INFO kErtm = {L2CAP_FCR_ERTM_MODE, 0x19, 0xFF, 0xFF, 0xFF, 0xFF};
const BD_ADDR kOther = {0x00, 0x1B, 0xDC, 0x0F, 0x99, 0x02};

std::vector<std::string> g_mgr;
void MConnCfm(uint16_t lcid, uint16_t r) { g_mgr.push_back(Fmt("conn_cfm %04x %d", lcid, r)); }

class AmpManager : public AmpPassThrough {
 protected:
  void SetUp() override {
    AmpPassThrough::SetUp();
    g_mgr.clear();
    tAMP_APPL_INFO a = ServerA();
    a.pAMP_ConnectCfm_Cb = MConnCfm;
    info_ = a;
    ASSERT_EQ(AMP_Register(0x1001, &info_, 1), 0x1001);
    uuid_.len = 2;
    uuid_.uu.uuid16 = 0x1101;
    // The peer's information response named the AMP manager's channel.
    l2cu_find_lcb_by_bd_addr(kPeer)->peer_chnl_mask[0] = 0x0A;
  }
  tAMP_APPL_INFO info_{};
  tSDP_UUID uuid_{};
};

TEST_F(AmpManager, CriteriaAreNormalisedAsTheyEnter) {
  struct C {
    uint32_t in, out;
  };
  for (const C& c : {C{0x7FFFFFFF, 2}, C{0x80000007, 2}, C{0x80000000, 0}, C{0x80000006, 6}, C{0x80000003, 0x80000003},
                     C{5, 5}}) {
    ASSERT_TRUE(AMP_SetNextConnCriteria(kPeer, &uuid_, c.in));
    const uint16_t cid = AMP_ConnectReq(0x1001, kPeer, &kErtm, &uuid_);
    if (c.out == 6) {
      // AMP only to a peer without an AMP manager: the channel waits.
      ASSERT_NE(cid, 0);
      EXPECT_EQ(amp_find_llcb_by_cid(cid)->state, AMP_LOG_LINK_WAITING);
    } else {
      ASSERT_NE(cid, 0) << std::hex << c.in;
      EXPECT_EQ(amp_find_llcb_by_cid(cid)->state, AMP_BR_EDR_CONFIG);
    }
    EXPECT_EQ(amp_find_llcb_by_cid(cid)->criteria, c.out) << std::hex << c.in;
    amp_deallocate_llcb(cid);
    if (tL2C_CCB* p = l2cu_find_ccb_by_cid(nullptr, cid)) l2cu_release_ccb(p);
  }
  // The one-shot entry was used: the next request takes the default 1.
  const uint16_t cid = AMP_ConnectReq(0x1001, kPeer, &kErtm, &uuid_);
  ASSERT_NE(cid, 0);
  EXPECT_EQ(amp_find_llcb_by_cid(cid)->criteria, 1u);
}

TEST_F(AmpManager, BasicModeAlwaysUsesBrEdrOnly) {
  const tL2CAP_ERTM_INFO basic = {L2CAP_FCR_BASIC_MODE, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_TRUE(AMP_SetNextConnCriteria(kPeer, &uuid_, 6));
  const uint16_t cid = AMP_ConnectReq(0x1001, kPeer, &basic, &uuid_);
  ASSERT_NE(cid, 0);
  EXPECT_EQ(amp_find_llcb_by_cid(cid)->criteria, 0u);
  EXPECT_EQ(amp_find_llcb_by_cid(cid)->state, AMP_BR_EDR_CONFIG);
  EXPECT_NE(l2cu_find_ccb_by_cid(l2cu_find_lcb_by_bd_addr(kPeer), cid), nullptr) << "L2CAP opens it on the link";
}

TEST_F(AmpManager, AnAmpOnlyChannelWaitsAndIsNeverStartedOnBrEdr) {
  ASSERT_TRUE(AMP_SetNextConnCriteria(kPeer, &uuid_, 6));
  const uint16_t cid = AMP_ConnectReq(0x1001, kPeer, &kErtm, &uuid_);
  ASSERT_NE(cid, 0);
  tL2C_CCB* p_ccb = l2cu_find_ccb_by_cid(nullptr, cid);
  ASSERT_NE(p_ccb, nullptr);
  EXPECT_EQ(p_ccb->p_lcb, nullptr) << "reserved, tied to no link";
  amp_ll_sm_exec(amp_find_llcb_by_cid(cid), LOG_LINK_TIMEOUT, nullptr);
  EXPECT_EQ(g_mgr, std::vector<std::string>{Fmt("conn_cfm %04x 254", cid)});
  EXPECT_EQ(amp_find_llcb_by_cid(cid), nullptr);
  EXPECT_EQ(l2cu_find_ccb_by_cid(nullptr, cid), nullptr) << "the reservation went back to L2CAP";
}

TEST_F(AmpManager, AWaitingChannelFallsBackToBrEdrOnItsReservedCid) {
  ASSERT_TRUE(AMP_SetNextConnCriteria(kPeer, &uuid_, 6));
  const uint16_t cid = AMP_ConnectReq(0x1001, kPeer, &kErtm, &uuid_);
  ASSERT_NE(cid, 0);
  SigSent();
  EXPECT_TRUE(AMP_ChangeConnCriteria(kPeer, &uuid_, 1));
  tAMP_LLCB* p = amp_find_llcb_by_cid(cid);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->state, AMP_BR_EDR_CONFIG);
  tL2C_CCB* p_ccb = l2cu_find_ccb_by_cid(l2cu_find_lcb_by_bd_addr(kPeer), cid);
  ASSERT_NE(p_ccb, nullptr) << "the same CID, now on the peer's link";
  EXPECT_EQ(p_ccb->ertm_info.preferred_mode, L2CAP_FCR_ERTM_MODE) << "the ERTM record kept with the reservation";
  EXPECT_TRUE(g_mgr.empty());
}

// The fallback of one host reaches only that host's channels: a channel
// waiting for another peer's paging names no host index yet.
TEST_F(AmpManager, AnAbsentAmpManagerFailsOnlyThatPeersWaitingChannels) {
  // kOther's channel waits for its paging (the link is being made).
  ASSERT_TRUE(AMP_SetNextConnCriteria(kOther, &uuid_, 6));
  const uint16_t other = AMP_ConnectReq(0x1001, kOther, &kErtm, &uuid_);
  ASSERT_NE(other, 0);
  // kPeer, unknown to the manager, turns out to have no AMP manager: the
  // host named for the moment takes table slot 0.
  l2cu_find_lcb_by_bd_addr(kPeer)->peer_chnl_mask[0] = 0x02;
  amp_sign_connect_ind(kPeer, FALSE);
  EXPECT_TRUE(g_mgr.empty());
  ASSERT_NE(amp_find_llcb_by_cid(other), nullptr) << "kOther's channel still waits";
  EXPECT_EQ(amp_find_llcb_by_cid(other)->state, AMP_LOG_LINK_WAITING);
  // Its own host's absence ends it.
  amp_sign_connect_ind(kOther, FALSE);
  EXPECT_EQ(g_mgr, std::vector<std::string>{Fmt("conn_cfm %04x 254", other)});
}

TEST_F(AmpManager, ConfigReqReportsTheRefusalOfAGuaranteedFlowSpecOnBrEdr) {
  const uint16_t cid = AMP_ConnectReq(0x1001, kPeer, &kErtm, &uuid_);
  ASSERT_NE(cid, 0);
  tL2CAP_CFG_INFO cfg{};
  cfg.ext_flow_spec_present = TRUE;
  cfg.ext_flow_spec.stype = 2;
  EXPECT_FALSE(AMP_ConfigReq(cid, &cfg));
  EXPECT_EQ(cfg.result, L2CAP_CFG_UNACCEPTABLE_PARAMS);
}

TEST_F(AmpManager, TheBrEdrRingCountsAndDecides) {
  amp_sign_connect_ind(kPeer, TRUE);
  tAMP_RH* p_rh = amp_find_p_rh_by_bd_addr(kPeer);
  ASSERT_NE(p_rh, nullptr);
  AMP_SetAsThreshold(700, 1000);
  ASSERT_TRUE(AMP_SetNextConnCriteria(kPeer, &uuid_, AMP_AUTOSWITCH_ALLOWED | 2));
  const uint16_t cid = AMP_ConnectReq(0x1001, kPeer, &kErtm, &uuid_);
  tAMP_LLCB* p = amp_find_llcb_by_cid(cid);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(amp_incr_br_edr_auto_sw_cnt(p, 0));
  EXPECT_TRUE(amp_incr_br_edr_auto_sw_cnt(p, 100));
  EXPECT_TRUE(p_rh->as_run);
  for (int s = 0; s < 6; ++s) {
    amp_rh_auto_sw_tout(p_rh);
    EXPECT_FALSE(p_rh->as_switching) << "second " << s;
    amp_incr_br_edr_auto_sw_cnt(p, 100);
  }
  amp_rh_auto_sw_tout(p_rh);  // seven slots hold 700
  EXPECT_TRUE(p_rh->as_switching);
  // A window that sums to nothing stops the ring.
  for (int s = 0; s < 7; ++s) amp_rh_auto_sw_tout(p_rh);
  EXPECT_FALSE(p_rh->as_run);
  btu_stop_timer(&p_rh->as_timer);
}

TEST(AmpTables, TimerNamesAndLookupsOutOfRange) {
  EXPECT_STREQ(amp_get_btu_ttype_name(85), "????_UNKNOWN_BTU_TTYPE");
  EXPECT_STREQ(amp_get_btu_ttype_name(97), "????_UNKNOWN_BTU_TTYPE");
  EXPECT_STREQ(amp_get_btu_ttype_name(86), "AMP Manager Protocol Remote Host Request Timeout");
  EXPECT_EQ(amp_find_llcb_by_cid(0x4A), nullptr);
  EXPECT_EQ(amp_find_llcb_by_cid(0x3F), nullptr);
  // 255 reads the level; any other value sets it.
  const uint8_t before = AMP_SetTraceLevel(255);
  for (auto [ask, want] : std::vector<std::pair<uint8_t, uint8_t>>{{3, 3}, {255, 3}, {5, 5}, {255, 5}, {0, 0}}) {
    EXPECT_EQ(AMP_SetTraceLevel(ask), want) << int(ask);
    EXPECT_EQ(amp_trace_level.load(), want) << int(ask);
  }
  AMP_SetTraceLevel(before);
}

}  // namespace
}  // namespace l2ctest
