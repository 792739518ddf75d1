// Channels through the state machine on the wire: opening both ways,
// configuration, data, disconnection (crossing too), link loss, and the
// registration's end.
#include "tests/l2cap/l2c_test_env.h"

namespace l2ctest {
namespace {

// Every test starts with one link and PSM 0x1001 registered. PeerOpens has to run before
// Configure, and both end by emptying the sent signalling and g_ev, so a test compares only what
// its own steps cause. The fixed 0x40 works because the first channel allocated gets that CID.
class CsmTest : public L2capTest {
 protected:
  void SetUp() override {
    L2capTest::SetUp();
    p_lcb_ = Link();
    ASSERT_EQ(Register(0x1001, ServerInfo()), 0x1001);
  }
  // Peer opens 0x0040 (its CID 0x0041); we accept.
  void PeerOpens() {
    // Signalling bytes are code, identifier, two length bytes, then fields with the low byte
    // first: 02 is a connection request, 01 its identifier, 01 10 is PSM 0x1001 and 41 00 the
    // peer's CID. The 1 passed to L2CA_ConnectRsp is that identifier.
    Sig("02 01 04 00 01 10 41 00");
    ASSERT_TRUE(L2CA_ConnectRsp(kPeer, 1, 0x40, 0, 0));
    SigSent();
    g_ev.clear();
  }
  // Both configurations accepted: the channel is OPEN.
  void Configure() {
    Sig("04 02 04 00 40 00 00 00");
    tL2CAP_CFG_INFO rsp{};
    ASSERT_TRUE(L2CA_ConfigRsp(0x40, &rsp));
    tL2CAP_CFG_INFO req{};
    ASSERT_TRUE(L2CA_ConfigReq(0x40, &req));
    // The response has to carry the identifier of our own request, which depends on how many
    // commands went before it, so it is read from the channel.
    Sig(Fmt("05 %02x 06 00 40 00 00 00 00 00", l2cu_find_ccb_by_cid(nullptr, 0x40)->local_id));
    ASSERT_EQ(l2cu_find_ccb_by_cid(nullptr, 0x40)->chnl_state, CST_OPEN);
    SigSent();
    g_ev.clear();
  }
  tL2C_LCB* p_lcb_ = nullptr;
};

TEST_F(CsmTest, ResponderOpensConfiguresAndCarriesDataBothWays) {
  Sig("02 01 04 00 01 10 41 00");
  EXPECT_TRUE(SigSent().empty()) << "answered only after the user's response";
  ASSERT_TRUE(L2CA_ConnectRsp(kPeer, 1, 0x40, 0, 0));
  EXPECT_EQ(SigSent(), (std::vector<std::string>{"03 01 08 00 40 00 41 00 00 00 00 00"}));
  g_ev.clear();
  Configure();
  ASSERT_EQ(L2CA_DataWrite(0x40, Sdu(10)), L2CAP_DW_SUCCESS);
  const std::vector<std::string> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  // 01 20 is handle 1 with the packet flags in the top bits. The ACL length 0x0e is 14: the 4-byte
  // L2CAP header plus 10 bytes of data. The L2CAP length 0x0a counts the data alone, and the frame
  // is addressed to the peer's CID 0x41.
  EXPECT_EQ(sent[0], "01 20 0e 00 0a 00 41 00 5a 5a 5a 5a 5a 5a 5a 5a 5a 5a");
  Rx(0x40, "01 02 03");
  EXPECT_EQ(g_ev, (std::vector<std::string>{"data 0040 3"}));
  EXPECT_EQ(ToHex(g_data.at(0)), "01 02 03");
}

TEST_F(CsmTest, OriginatorOpensWithPendingAnswerAndTimers) {
  const uint16_t cid = L2CA_ConnectReq(0x1001, kPeer);
  ASSERT_EQ(cid, 0x40);
  EXPECT_EQ(SigSent(), (std::vector<std::string>{"02 02 04 00 01 10 40 00"}));
  tL2C_CCB* p = l2cu_find_ccb_by_cid(nullptr, cid);
  // Result 1 means pending: the user is told and the wait is extended to 120. The second response,
  // with result 0, moves the channel on to configuration and its timer of 30.
  Sig("03 02 08 00 51 00 40 00 01 00 00 00");
  EXPECT_EQ(g_ev, (std::vector<std::string>{"conn_pnd 0040"}));
  EXPECT_EQ(p->timer_entry.ticks, 120);
  Sig("03 02 08 00 51 00 40 00 00 00 00 00");
  EXPECT_EQ(g_ev.back(), "conn_cfm 0040 0");
  EXPECT_EQ(p->chnl_state, CST_CONFIG);
  EXPECT_EQ(p->remote_cid, 0x51);
  EXPECT_EQ(p->timer_entry.ticks, 30);
}

TEST_F(CsmTest, CrossingDisconnectsAnswerAndConfirm) {
  PeerOpens();
  Configure();
  ASSERT_TRUE(L2CA_DisconnectReq(0x40));
  EXPECT_EQ(SigSent(), (std::vector<std::string>{"06 03 04 00 41 00 40 00"}));
  // The peer's request crosses ours. It is answered under its own identifier 09 and also completes
  // our disconnect, so the user gets disc_cfm, not disc_ind, without waiting for a 07 to our 06.
  Sig("06 09 04 00 40 00 41 00");
  EXPECT_EQ(SigSent(), (std::vector<std::string>{"07 09 04 00 40 00 41 00"}));
  EXPECT_EQ(g_ev, (std::vector<std::string>{"disc_cfm 0040 0"}));
  EXPECT_EQ(l2cu_find_ccb_by_cid(nullptr, 0x40), nullptr);
}

TEST_F(CsmTest, PeerDisconnectIsIndicatedAndAnsweredOnTheUsersResponse) {
  PeerOpens();
  Configure();
  Sig("06 09 04 00 40 00 41 00");
  EXPECT_EQ(g_ev, (std::vector<std::string>{"disc_ind 0040 1"}));
  EXPECT_TRUE(SigSent().empty());
  ASSERT_TRUE(L2CA_DisconnectRsp(0x40));
  EXPECT_EQ(SigSent(), (std::vector<std::string>{"07 09 04 00 40 00 41 00"}));
}

TEST_F(CsmTest, WriteTheStateMachineFreesReturnsZero) {
  PeerOpens();
  // Configuring, ours not yet accepted: dropped, and said so.
  EXPECT_EQ(L2CA_DataWrite(0x40, Sdu(10)), L2CAP_DW_FAILED);
  EXPECT_TRUE(Sent().empty());
  // Accepted but not open yet: queued, sent on opening.
  tL2CAP_CFG_INFO req{};
  // Only our direction is settled here. The peer's request comes later, which leaves the channel
  // half configured for the write in between.
  ASSERT_TRUE(L2CA_ConfigReq(0x40, &req));
  Sig(Fmt("05 %02x 06 00 40 00 00 00 00 00", l2cu_find_ccb_by_cid(nullptr, 0x40)->local_id));
  SigSent();
  EXPECT_EQ(L2CA_DataWrite(0x40, Sdu(5)), L2CAP_DW_SUCCESS);
  EXPECT_TRUE(Sent().empty());
  Sig("04 02 04 00 40 00 00 00");
  tL2CAP_CFG_INFO rsp{};
  ASSERT_TRUE(L2CA_ConfigRsp(0x40, &rsp));
  const std::vector<std::string> sent = Sent();
  // The first packet is the configuration response, the second the SDU that was waiting.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], "01 20 09 00 05 00 41 00 5a 5a 5a 5a 5a");
  // Larger than the peer's MTU: refused.
  EXPECT_EQ(L2CA_DataWrite(0x40, Sdu(673)), L2CAP_DW_FAILED);
}

TEST_F(CsmTest, DifferentModesAtTheEndDisconnectWithoutConfigCallback) {
  PeerOpens();
  tL2C_CCB* p = l2cu_find_ccb_by_cid(nullptr, 0x40);
  Sig("04 02 04 00 40 00 00 00");
  p->our_cfg.fcr.mode = L2CAP_FCR_ERTM_MODE;  // as if we had asked for it
  g_ev.clear();
  // Marking our direction done by hand makes the next L2CA_ConfigRsp complete the configuration,
  // which is when our ERTM meets the peer's basic mode.
  p->config_done |= OB_CFG_DONE;
  tL2CAP_CFG_INFO rsp{};
  ASSERT_TRUE(L2CA_ConfigRsp(0x40, &rsp));
  EXPECT_EQ(g_ev, (std::vector<std::string>{"disc_ind 0040 0"}));
  EXPECT_EQ(SigSent(), (std::vector<std::string>{"06 02 04 00 41 00 40 00"}));
}

TEST_F(CsmTest, ReconfigurationRejectedKeepsTheChannelOpen) {
  PeerOpens();
  Configure();
  Sig("04 05 08 00 40 00 00 00 01 02 10 00");  // MTU 16
  // Result 1 refuses the 16 and offers 0x0030, the minimum MTU of 48. The stack answers by itself
  // and the user hears nothing.
  EXPECT_EQ(SigSent(), (std::vector<std::string>{"05 05 0a 00 41 00 00 00 01 00 01 02 30 00"}));
  EXPECT_EQ(l2cu_find_ccb_by_cid(nullptr, 0x40)->chnl_state, CST_OPEN);
  EXPECT_TRUE(g_ev.empty());
}

TEST_F(CsmTest, ConfigRspRefusingMtuClearsThePeersMark) {
  PeerOpens();
  Sig("04 02 08 00 40 00 00 00 01 02 00 01");
  tL2CAP_CFG_INFO rsp{};
  rsp.result = L2CAP_CFG_UNACCEPTABLE_PARAMS;
  rsp.mtu_present = TRUE;
  rsp.mtu = 0x80;
  ASSERT_TRUE(L2CA_ConfigRsp(0x40, &rsp));
  SigSent();
  g_ev.clear();
  // This request has no options, so the 256 (00 01) refused above would show up in the indication
  // if it were still remembered.
  Sig("04 03 04 00 40 00 00 00");
  EXPECT_EQ(g_ev, (std::vector<std::string>{"cfg_ind 0040 mtu 0/0"})) << "the refused value is not put back";
}

TEST_F(CsmTest, OurRequestCutsTheMtuAndDropsFcsInBasicMode) {
  PeerOpens();
  tL2CAP_CFG_INFO req{};
  req.mtu_present = TRUE;
  req.mtu = 4000;
  req.fcs_present = TRUE;
  req.fcs = 0;
  ASSERT_TRUE(L2CA_ConfigReq(0x40, &req));
  // 4000 is cut to 0x069b, or 1691. The length of 8 leaves room for the CID, the flags and the MTU
  // option only, so no FCS option went out.
  EXPECT_EQ(SigSent(), (std::vector<std::string>{"04 02 08 00 41 00 00 00 01 02 9b 06"}));
}

TEST_F(CsmTest, FlushTimeoutInOurRequestSetsTheLinkOnce) {
  PeerOpens();
  tL2CAP_CFG_INFO req{};
  req.flush_to_present = TRUE;
  req.flush_to = 100;
  ASSERT_TRUE(L2CA_ConfigReq(0x40, &req));
  const std::vector<std::string> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  // A slot lasts 0.625 ms, so 100 ms is 160 slots, or 0xa0.
  EXPECT_EQ(sent[0], "28 0c 04 01 00 a0 00") << "Write Automatic Flush Timeout, 160 slots";
  EXPECT_EQ(p_lcb_->link_flush_tout, 100);
}

TEST_F(CsmTest, LinkLossWithRemoteUserTerminatedKeepsAConnectingChannelOnce) {
  const uint16_t cid = L2CA_ConnectReq(0x1001, kPeer);
  SigSent();
  uint8_t reason = 0x13;
  tL2C_CCB* p = l2cu_find_ccb_by_cid(nullptr, cid);
  l2c_csm_execute(p, L2CEVT_LP_DISCONNECT_IND, &reason);
  EXPECT_TRUE(p->in_use) << "kept the first time";
  EXPECT_TRUE(g_ev.empty());
  // The state is set by hand so that the second loss also finds the channel connecting. This time
  // it is released and the user is told.
  p->chnl_state = CST_W4_L2CAP_CONNECT_RSP;
  l2c_csm_execute(p, L2CEVT_LP_DISCONNECT_IND, &reason);
  EXPECT_FALSE(p->in_use);
  EXPECT_EQ(g_ev, (std::vector<std::string>{Fmt("disc_ind %04x 0", cid)}));
}

TEST_F(CsmTest, DeregisterDisconnectsEveryChannelOfTheRegistration) {
  PeerOpens();
  Configure();
  Sig("02 04 04 00 01 10 42 00");
  ASSERT_TRUE(L2CA_ConnectRsp(kPeer, 4, 0x41, 0, 0));
  SigSent();
  g_ev.clear();
  L2CA_Deregister(0x1001);
  EXPECT_EQ(SigSent(), (std::vector<std::string>{"06 03 04 00 41 00 40 00", "06 04 04 00 42 00 41 00"}));
  for (uint16_t cid : {0x40, 0x41}) {
    tL2C_CCB* p = l2cu_find_ccb_by_cid(nullptr, cid);
    ASSERT_NE(p, nullptr);
    // The channels outlive the registration until the peer answers. A pointer left here would send
    // their events to whoever registers next in that block.
    EXPECT_EQ(p->p_rcb, nullptr) << "no channel keeps the released registration";
  }
  // A later registration in the same block hears nothing of them.
  ASSERT_EQ(Register(0x1003, ServerInfo()), 0x1003);
  Sig("07 03 04 00 41 00 40 00");
  Sig("07 04 04 00 42 00 41 00");
  EXPECT_TRUE(g_ev.empty());
  EXPECT_EQ(l2cu_find_ccb_by_cid(nullptr, 0x40), nullptr);
}

TEST_F(CsmTest, UnusedEventsChangeNothingInAnyState) {
  PeerOpens();
  tL2C_CCB* p = l2cu_find_ccb_by_cid(nullptr, 0x40);
  for (uint8_t st = 0; st < 10; ++st) {
    for (uint16_t ev : {2, 4, 5, 9, 29, 31}) {
      // The state is forced before each event, so every pair is checked on its own. The null data
      // pointer also means that none of these events may read its data.
      p->chnl_state = st;
      l2c_csm_execute(p, ev, nullptr);
      EXPECT_TRUE(p->in_use);
      EXPECT_EQ(p->chnl_state, st);
    }
  }
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(g_ev.empty());
}

}  // namespace
}  // namespace l2ctest
