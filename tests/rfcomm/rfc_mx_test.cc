// The multiplexer and DLC machines over real L2CAP: a peer played with
// signalling and RFCOMM bytes, the real port layer above.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/rfcomm/rfc_test_env.h"

namespace rfctest {
namespace {

using Strs = std::vector<std::string>;

bool HasPrefix(const Strs& v, const std::string& p) {
  return std::any_of(v.begin(), v.end(), [&](const std::string& s) { return s.rfind(p, 0) == 0; });
}

class RfcMux : public RfcTest {
 protected:
  // A client port to the peer's channel scn; the stack opens L2CAP, the peer
  // accepts and both configure; SABM on DLCI 0 goes out.
  uint16_t ClientToSabm(uint8_t scn) {
    uint16_t h = 0;
    EXPECT_EQ(RFCOMM_CreateConnection(0x1101, scn, FALSE, 0, kPeer, &h, MgmtCb), PORT_SUCCESS);
    PORT_SetEventCallback(h, EvCb);
    PORT_SetEventMask(h, 0x3FFFF);
    Strs sig = SigSent();
    EXPECT_EQ(sig.size(), 1u);
    if (sig.empty()) return h;
    EXPECT_EQ(sig[0].substr(0, 2), "02");
    EXPECT_EQ(sig[0].substr(12), "03 00 40 00");  // PSM 3, our CID 0x40
    const std::string id = sig[0].substr(3, 2);
    Sig("03 " + id + " 08 00 41 00 40 00 00 00 00 00");  // accepted
    sig = SigSent();
    EXPECT_TRUE(HasPrefix(sig, "04")) << (sig.empty() ? "" : sig[0]);  // our configuration
    Sig("04 07 08 00 40 00 00 00 01 02 e8 03");             // the peer's, MTU 1000
    ConfirmOurConfig();
    EXPECT_EQ(RfcSent(), Strs{"03 3f 01 1c"});
    EXPECT_EQ(TimerSecs(Mcb()->tle), 20);
    return h;
  }
  // ... then the peer's UA; the stack sends its PN for the DLC.
  uint16_t ClientToPn(uint8_t scn) {
    const uint16_t h = ClientToSabm(scn);
    RxFrame(Hex("03 73 01 d7"));
    const Strs s = RfcSent();
    EXPECT_EQ(s.size(), 1u);
    const uint8_t dlci = static_cast<uint8_t>(scn * 2);
    if (!s.empty()) {
      EXPECT_EQ(s[0].substr(0, 5), "03 ef");
      EXPECT_EQ(s[0].substr(9, 11), Fmt("83 11 %02x f0", dlci));
    }
    return h;
  }
};

TEST_F(RfcMux, ResponderAcceptsMuxPnSabmAndData) {
  OpenChannelSecurity(1);
  const uint16_t h = Server(1);
  MuxUpAsResponder();
  EXPECT_EQ(Mcb()->is_initiator, 0);
  EXPECT_EQ(Mcb()->peer_l2cap_mtu, 994);  // the peer's L2CAP MTU less 6
  RxFrame(Frame(0, 1, 0xEF, Mx(0x80, true, {2, 0xF0, 0, 0, 0x7F, 0x00, 0, 3})));
  // Credit flow accepted with 7 credits for the peer; the priority of the command repeated.
  EXPECT_EQ(RfcSent(), Strs{ToHex(Frame(0, 0, 0xEF, Mx(0x80, false, {2, 0xE0, 0, 0, 0x7F, 0x00, 0, 7})))});
  RxFrame(Frame(2, 1, 0x3F));
  EXPECT_EQ(RfcSent(), Strs{ToHex(Frame(2, 1, 0x73))});
  EXPECT_EQ(g_mgmt, Strs{Fmt("mgmt 0 h%u", h)});
  // The peer's MSC is answered first; then ours goes out.
  RxFrame(Frame(0, 1, 0xEF, Mx(0xE0, true, {0x0B, 0x8D})));
  const Strs s = RfcSent();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], ToHex(Frame(0, 0, 0xEF, Mx(0xE0, false, {0x0B, 0x8D}))));
  EXPECT_EQ(s[1].substr(0, 5), "01 ef");
  EXPECT_EQ(s[1].substr(9, 8), "e3 05 0b");
  tPORT* p = &rfc_cb.port[h - 1];
  EXPECT_EQ(p->rfc.state, RFC_DLC_STATE_OPENED);
  EXPECT_EQ(Mcb()->flow, PORT_FC_CREDIT);
  // Data with 2 more credits.
  RxFrame(Frame(2, 1, 0xFF, Hex("68 65 6c 6c 6f"), 2));
  BT_HDR* b = nullptr;
  EXPECT_EQ(PORT_Read(h, &b), PORT_SUCCESS);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(ToHex(std::span<const uint8_t>(bt_hdr_data(b), b->len)), "68 65 6c 6c 6f");
  GKI_freebuf(b);
  EXPECT_EQ(p->credit_tx, 5);
}

TEST_F(RfcMux, PeerClosingTheLastDlcClosesTheMuxAfterTheIdleTimer) {
  PeerOpensDlc(1);
  RxFrame(Frame(2, 1, 0x53));
  EXPECT_EQ(RfcSent(), Strs{ToHex(Frame(2, 1, 0x73))});
  EXPECT_TRUE(HasPrefix(g_mgmt, "mgmt 19"));
  tRFC_MCB* m = Mcb();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->state, RFC_MX_STATE_CONNECTED);
  EXPECT_EQ(TimerSecs(m->tle), 2);
  Expire(&m->tle);
  EXPECT_EQ(RfcSent(), Strs{ToHex(Frame(0, 0, 0x53))});
  EXPECT_EQ(TimerSecs(m->tle), 3);
  RxFrame(Frame(0, 0, 0x73));  // the initiator's UA: C/R 0
  EXPECT_TRUE(HasPrefix(SigSent(), "06"));  // the channel is closed
  EXPECT_EQ(Mcb(), nullptr);
}

TEST_F(RfcMux, LocalCloseOfTheLastDlcClosesTheMuxAtOnce) {
  const uint16_t h = PeerOpensDlc(1);
  EXPECT_EQ(RFCOMM_RemoveServer(h), PORT_SUCCESS);
  EXPECT_EQ(RfcSent(), Strs{ToHex(Frame(2, 0, 0x53))});
  EXPECT_EQ(TimerSecs(rfc_cb.port[h - 1].rfc.tle), 3);
  RxFrame(Frame(2, 0, 0x73));
  EXPECT_EQ(RfcSent(), Strs{ToHex(Frame(0, 0, 0x53))});
  EXPECT_EQ(Mcb()->state, RFC_MX_STATE_DISC_WAIT_UA);
  // A PN arriving now is refused.
  RxFrame(Frame(0, 1, 0xEF, Mx(0x80, true, {4, 0xF0, 0, 0, 0x7F, 0x00, 0, 3})));
  EXPECT_EQ(RfcSent(), Strs{ToHex(Frame(4, 1, 0x0F))});
}

TEST_F(RfcMux, InitiatorOpensMuxAndDlcAndExchangesMsc) {
  OpenChannelSecurity(3);
  const uint16_t h = ClientToPn(3);
  EXPECT_EQ(Mcb()->is_initiator, 1);
  EXPECT_EQ(TimerSecs(rfc_cb.port[h - 1].rfc.tle), 20);
  RxFrame(Frame(0, 1, 0xEF, Mx(0x80, false, {6, 0xE0, 0, 0, 0x7F, 0x00, 0, 4})));
  EXPECT_EQ(RfcSent(), Strs{ToHex(Frame(6, 1, 0x3F))});
  EXPECT_EQ(TimerSecs(rfc_cb.port[h - 1].rfc.tle), 60);
  RxFrame(Frame(6, 1, 0x73));
  EXPECT_EQ(g_mgmt, Strs{Fmt("mgmt 0 h%u", h)});
  const Strs s = RfcSent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].substr(0, 5), "03 ef");
  EXPECT_EQ(s[0].substr(9, 8), "e3 05 1b");
  EXPECT_EQ(rfc_cb.port[h - 1].credit_tx, 4);
  // An MSC response without an MSC outstanding changes nothing; the real one stops the timer.
  RxFrame(Frame(0, 1, 0xEF, Mx(0xE0, false, {0x1B, 0x8D})));
  EXPECT_FALSE(rfc_cb.port[h - 1].rfc.tle.in_use);
  EXPECT_EQ(rfc_cb.port[h - 1].rfc.expected_rsp, 0);
}

TEST_F(RfcMux, OutgoingDlcRefusedBySecurityFailsWith12) {
  const uint16_t h = ClientToPn(3);  // no security record for channel 3
  RxFrame(Frame(0, 1, 0xEF, Mx(0x80, false, {6, 0xE0, 0, 0, 0x7F, 0x00, 0, 4})));
  EXPECT_EQ(g_mgmt, Strs{Fmt("mgmt 12 h%u", h)});
  // No SABM; the idle multiplexer closes at once.
  EXPECT_EQ(RfcSent(), Strs{"03 53 01 fd"});
}

TEST_F(RfcMux, IncomingDlcRefusedBySecurityLeavesTheServerListening) {
  const uint16_t h = Server(1);  // no security record for channel 1
  MuxUpAsResponder();
  RxFrame(Frame(0, 1, 0xEF, Mx(0x80, true, {2, 0xF0, 0, 0, 0x7F, 0x00, 0, 3})));
  RfcSent();
  RxFrame(Frame(2, 1, 0x3F));
  // DM, and the multiplexer left without DLCs closes at once.
  EXPECT_EQ(RfcSent(), (Strs{ToHex(Frame(2, 1, 0x1F)), ToHex(Frame(0, 0, 0x53))}));
  EXPECT_TRUE(g_mgmt.empty());
  tPORT* p = &rfc_cb.port[h - 1];
  EXPECT_TRUE(p->in_use);
  EXPECT_EQ(p->state, PORT_STATE_OPENING);
  EXPECT_EQ(p->rfc.p_mcb, nullptr);
  EXPECT_EQ(p->dlci, 2);
}

TEST_F(RfcMux, UnansweredSabmOnDlci0FailsThePortWith12) {
  const uint16_t h = ClientToSabm(3);
  Expire(&Mcb()->tle);
  EXPECT_TRUE(HasPrefix(SigSent(), "06"));
  EXPECT_EQ(g_mgmt, Strs{Fmt("mgmt 12 h%u", h)});
}

TEST_F(RfcMux, UnansweredPnClosesThePortsWith18) {
  const uint16_t h = ClientToPn(3);
  Expire(&rfc_cb.port[h - 1].rfc.tle);
  EXPECT_EQ(g_mgmt, Strs{Fmt("mgmt 18 h%u", h)});
}

// The port stays readable while its data is unread; once read, the next
// expiry ends that port alone (not the multiplexer's others).
TEST_F(RfcMux, PeerDiscWithDataQueuedKeepsThePortReadableThenTimesOut) {
  const uint16_t h = PeerOpensDlc(1);
  RxFrame(Frame(2, 1, 0xEF, Hex("41 42")));
  RxFrame(Frame(2, 1, 0x53));
  EXPECT_EQ(RfcSent(), Strs{ToHex(Frame(2, 1, 0x73))});
  EXPECT_TRUE(g_mgmt.empty());
  uint16_t n = 0;
  EXPECT_EQ(PORT_GetRxQueueCnt(h, &n), PORT_SUCCESS);
  EXPECT_EQ(n, 2);
  Expire(&rfc_cb.port[h - 1].rfc.tle);
  EXPECT_TRUE(g_mgmt.empty()) << "ended with its data unread";
  uint8_t buf[4];
  ASSERT_EQ(PORT_ReadData(h, buf, sizeof buf, &n), PORT_SUCCESS);
  EXPECT_EQ(n, 2);
  Expire(&rfc_cb.port[h - 1].rfc.tle);
  EXPECT_EQ(g_mgmt, Strs{Fmt("mgmt 19 h%u", h)});
}

TEST_F(RfcMux, SabmForAnOpenDlcIsAnsweredAgain) {
  const uint16_t h = PeerOpensDlc(1);
  RxFrame(Frame(2, 1, 0x3F));
  EXPECT_EQ(RfcSent(), Strs{ToHex(Frame(2, 1, 0x73))});
  EXPECT_EQ(rfc_cb.port[h - 1].rfc.state, RFC_DLC_STATE_OPENED);
  EXPECT_TRUE(g_mgmt.empty() || g_mgmt.size() == 1u);
}

TEST_F(RfcMux, CreditsRideOnShortDataOnly) {
  const uint16_t h = PeerOpensDlc(1);  // 7 credits given in the PN, 9 at most (MTU 1685 chosen)
  tPORT* p = &rfc_cb.port[h - 1];
  ASSERT_EQ(p->credit_rx, 7);
  ASSERT_EQ(p->credit_rx_max, 9);
  ASSERT_EQ(p->peer_mtu, 127);
  // Data as long as the peer MTU carries no credits; a shorter frame tops up.
  uint16_t w = 0;
  const Bytes full(127, 0x61);
  EXPECT_EQ(PORT_WriteData(h, full.data(), 127, &w), PORT_SUCCESS);
  const Bytes small(5, 0x62);
  EXPECT_EQ(PORT_WriteData(h, small.data(), 5, &w), PORT_SUCCESS);
  EXPECT_EQ(RfcSent(), (Strs{ToHex(Frame(2, 0, 0xEF, full)), ToHex(Frame(2, 0, 0xFF, small, 2))}));
  EXPECT_EQ(p->credit_rx, 9);
  EXPECT_EQ(p->credit_tx, 1);
}

TEST_F(RfcMux, PeerRefusingBothFlowControlsEndsWithNone) {
  PeerOpensDlc(1);
  tRFC_MCB* m = Mcb();
  RFCOMM_PortNegReq(m, 2, nullptr);
  EXPECT_EQ(RfcSent(), Strs{ToHex(Frame(0, 0, 0xEF, Mx(0x90, true, {0x0B})))});
  const Bytes none = {0x0B, 0x03, 0x03, 0x00, 0x11, 0x13, 0x00, 0x00};  // no flow control, mask 0
  RxFrame(Frame(0, 1, 0xEF, Mx(0x90, false, none)));
  EXPECT_EQ(RfcSent(), Strs{ToHex(Frame(0, 0, 0xEF, Mx(0x90, true, {0x0B, 0x03, 0x03, 0x0C, 0x11, 0x13, 0x00, 0x0C})))});
  RxFrame(Frame(0, 1, 0xEF, Mx(0x90, false, none)));
  EXPECT_EQ(RfcSent(), Strs{ToHex(Frame(0, 0, 0xEF, Mx(0x90, true, {0x0B, 0x03, 0x03, 0x30, 0x11, 0x13, 0x00, 0x30})))});
  RxFrame(Frame(0, 1, 0xEF, Mx(0x90, false, none)));
  tPORT* p = port_find_mcb_dlci_port(m, 2);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->peer_port_pars.fc_type, 0);
  EXPECT_EQ(p->rfc.state, RFC_DLC_STATE_OPENED);
  EXPECT_FALSE(p->rfc.tle.in_use);
  // A request for our settings is answered with the stored peer settings and mask 0.
  RfcSent();
  RxFrame(Frame(0, 1, 0xEF, Mx(0x90, true, {0x0B})));
  EXPECT_EQ(RfcSent(), Strs{ToHex(Frame(0, 0, 0xEF, Mx(0x90, false, {0x0B, 0x03, 0x03, 0x00, 0x11, 0x13, 0x00, 0x00})))});
}

TEST_F(RfcMux, MscWithBreakReachesThePortAfterTheAnswer) {
  const uint16_t h = PeerOpensDlc(1);
  g_events.clear();
  RxFrame(Frame(0, 1, 0xEF, Mx(0xE0, true, {0x0B, 0x8D, 0x53})));  // break of length 5
  EXPECT_EQ(RfcSent(), Strs{ToHex(Frame(0, 0, 0xEF, Mx(0xE0, false, {0x0B, 0x8D, 0x53})))});
  EXPECT_EQ(rfc_cb.port[h - 1].peer_ctrl.break_signal, 5);
  EXPECT_TRUE(std::any_of(g_events.begin(), g_events.end(), [](const std::string& e) {
    return (std::stoul(e.substr(3), nullptr, 16) & PORT_EVT_BREAK) != 0;
  }));
}

// --- what a hostile peer can do ----------------------------------------------------

TEST_F(RfcMux, FramesForUnknownDlcisAndChannels) {
  MuxUpAsResponder();
  RxFrame(Frame(8, 1, 0x3F));  // no server on channel 4
  RxFrame(Frame(8, 1, 0xEF, Hex("41")));
  RxFrame(Frame(8, 1, 0x53));
  RxFrame(Frame(8, 0, 0x73));  // a response: dropped
  EXPECT_EQ(RfcSent(), (Strs{ToHex(Frame(8, 1, 0x1F)), ToHex(Frame(8, 1, 0x0F)), ToHex(Frame(8, 1, 0x1F))}));
  const uint16_t free2 = GKI_poolfreecount(GKI_POOL_ID_2);
  const uint16_t free3 = GKI_poolfreecount(GKI_POOL_ID_3);
  RFCOMM_BufDataInd(0x0049, l2ctest::L2capTest::AclBuf(1, 0x49, Hex("03 3f 01 1c")));  // no multiplexer
  RFCOMM_BufDataInd(0x0100, l2ctest::L2capTest::AclBuf(1, 0x100, Hex("03 3f 01 1c")));
  Bytes bad = Frame(0, 1, 0xEF, Mx(0x80, true, {2, 0xF0, 0, 0, 0x7F, 0x00, 0, 3}));
  bad.back() ^= 0xFF;
  RxFrame(bad);
  EXPECT_TRUE(RfcSent().empty());
  EXPECT_EQ(GKI_poolfreecount(GKI_POOL_ID_2), free2);
  EXPECT_EQ(GKI_poolfreecount(GKI_POOL_ID_3), free3);
}

TEST_F(RfcMux, CommandFloodOnACongestedChannelIsBounded) {
  MuxUpAsResponder();
  tRFC_MCB* m = Mcb();
  RFCOMM_CongestionStatusInd(kLcid, TRUE);
  const uint16_t free2 = GKI_poolfreecount(GKI_POOL_ID_2);
  for (int i = 0; i < 200; ++i) {
    RxFrame(Frame(0, 1, 0xEF, Mx(0x20, true, Bytes(40, static_cast<uint8_t>(i)))));
    RxFrame(Frame(10, 1, 0x3F));
  }
  EXPECT_EQ(m->cmd_q.count, RFC_MAX_CMD_Q);
  EXPECT_TRUE(RfcSent().empty());
  EXPECT_GE(GKI_poolfreecount(GKI_POOL_ID_2) + RFC_MAX_CMD_Q, free2);
  RFCOMM_CongestionStatusInd(kLcid, FALSE);
  EXPECT_EQ(RfcSent().size(), static_cast<size_t>(RFC_MAX_CMD_Q));
  EXPECT_EQ(m->cmd_q.count, 0);
}

TEST_F(RfcMux, CreditFloodSaturates) {
  const uint16_t h = PeerOpensDlc(1);
  for (int i = 0; i < 400; ++i) RxFrame(Frame(2, 1, 0xFF, {}, 255));
  EXPECT_EQ(rfc_cb.port[h - 1].credit_tx, 0xFFFF);
}

// --- connection collision ------------------------------------------------------------

class RfcCollision : public RfcMux {
 protected:
  // Our connect to the peer is out; the peer's own connect request arrives.
  uint16_t BothConnect() {
    uint16_t h = 0;
    EXPECT_EQ(RFCOMM_CreateConnection(0x1101, 3, FALSE, 0, kPeer, &h, MgmtCb), PORT_SUCCESS);
    Strs sig = SigSent();
    EXPECT_EQ(sig.size(), 1u);
    our_id_ = sig.empty() ? "00" : sig[0].substr(3, 2);
    Sig("02 05 04 00 03 00 42 00");  // the peer's channel, source CID 0x42, our CID 0x41
    EXPECT_TRUE(SigSent().empty());   // held
    tRFC_MCB* m = Mcb();
    EXPECT_EQ(m->pending_lcid, 0x41);
    const int t = TimerSecs(m->tle);
    EXPECT_GE(t, 2);
    EXPECT_LE(t, 11);
    return h;
  }
  std::string our_id_;
};

TEST_F(RfcCollision, OurChannelWinsAndThePeersIsRefused) {
  BothConnect();
  Sig("03 " + our_id_ + " 08 00 41 00 40 00 00 00 00 00");
  const Strs sig = SigSent();
  EXPECT_TRUE(std::find(sig.begin(), sig.end(), "03 05 08 00 41 00 42 00 04 00 00 00") != sig.end());
  EXPECT_TRUE(HasPrefix(sig, "04"));  // our configuration on our channel
  tRFC_MCB* m = Mcb();
  EXPECT_EQ(m->is_initiator, 1);
  EXPECT_EQ(m->pending_lcid, 0);
  EXPECT_EQ(m->lcid, kLcid);
  EXPECT_EQ(m->state, RFC_MX_STATE_CONFIGURE);
}

TEST_F(RfcCollision, OurChannelRefusedContinuesAsResponderWithOddDlcis) {
  const uint16_t h = BothConnect();
  Sig("03 " + our_id_ + " 08 00 00 00 40 00 04 00 00 00");
  const Strs sig = SigSent();
  EXPECT_TRUE(std::find(sig.begin(), sig.end(), "03 05 08 00 41 00 42 00 00 00 00 00") != sig.end());
  tRFC_MCB* m = Mcb();
  EXPECT_EQ(m->is_initiator, 0);
  EXPECT_EQ(m->lcid, 0x41);
  EXPECT_EQ(m->state, RFC_MX_STATE_CONFIGURE);
  EXPECT_EQ(rfc_cb.port[h - 1].dlci, 7);
  EXPECT_EQ(m->port_inx[7], h);
  EXPECT_EQ(m->port_inx[6], 0);
  EXPECT_EQ(rfc_find_lcid_mcb(0x41), m);
  EXPECT_EQ(rfc_find_lcid_mcb(0x40), nullptr);
}

TEST_F(RfcCollision, TimerFirstAlsoRetriesAsResponder) {
  const uint16_t h = BothConnect();
  Expire(&Mcb()->tle);
  const Strs sig = SigSent();
  EXPECT_TRUE(std::find(sig.begin(), sig.end(), "03 05 08 00 41 00 42 00 00 00 00 00") != sig.end());
  EXPECT_EQ(Mcb()->is_initiator, 0);
  EXPECT_EQ(rfc_cb.port[h - 1].dlci, 7);
}

TEST_F(RfcCollision, ASecondHeldRequestIsRefused) {
  BothConnect();
  Sig("02 06 04 00 03 00 43 00");  // another channel from the same peer while one is held
  const Strs sig = SigSent();
  ASSERT_EQ(sig.size(), 1u);
  EXPECT_EQ(sig[0], "03 06 08 00 42 00 43 00 04 00 00 00");
  EXPECT_EQ(Mcb()->pending_lcid, 0x41);
}

TEST_F(RfcMux, AThirdPeerIsRefused) {
  const BD_ADDR p2 = {0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x02};
  const BD_ADDR p3 = {0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x03};
  Link(2, p2);
  Link(3, p3);
  uint16_t h = 0;
  EXPECT_EQ(RFCOMM_CreateConnection(0x1101, 3, FALSE, 0, kPeer, &h, MgmtCb), PORT_SUCCESS);
  EXPECT_EQ(RFCOMM_CreateConnection(0x1101, 3, FALSE, 0, p2, &h, MgmtCb), PORT_SUCCESS);
  SigSent();
  Rx(L2CAP_SIGNALLING_CID, "02 09 04 00 03 00 50 00", 3);
  const Strs sig = SigSent();
  ASSERT_EQ(sig.size(), 1u);
  EXPECT_EQ(sig[0].substr(0, 5), "03 09");
  EXPECT_EQ(sig[0].substr(24), "04 00 00 00");  // no resources
}

TEST_F(RfcMux, APortStartingWhileTheOldMuxClosesGetsANewChannel) {
  const uint16_t h = PeerOpensDlc(1);
  EXPECT_EQ(RFCOMM_RemoveServer(h), PORT_SUCCESS);
  RfcSent();
  RxFrame(Frame(2, 0, 0x73));
  EXPECT_EQ(RfcSent(), Strs{ToHex(Frame(0, 0, 0x53))});  // DISC on DLCI 0
  uint16_t c = 0;
  EXPECT_EQ(RFCOMM_CreateConnection(0x1101, 5, FALSE, 0, kPeer, &c, MgmtCb), PORT_SUCCESS);
  EXPECT_EQ(Mcb()->restart_required, 1);
  EXPECT_TRUE(SigSent().empty());
  RxFrame(Frame(0, 0, 0x73));  // UA: the old channel goes, a new one opens as initiator
  const Strs sig = SigSent();
  EXPECT_TRUE(HasPrefix(sig, "06"));
  EXPECT_TRUE(std::any_of(sig.begin(), sig.end(), [](const std::string& x) { return x.rfind("02", 0) == 0 && x.substr(12) == "03 00 41 00"; }));
  tRFC_MCB* m = Mcb();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->state, RFC_MX_STATE_WAIT_CONN_CNF);
  EXPECT_EQ(m->is_initiator, 1);
  EXPECT_EQ(m->flow, PORT_FC_UNDEFINED);
  EXPECT_EQ(TimerSecs(m->tle), 60);
}

TEST_F(RfcMux, APeerConfigurationWithoutMtuGivesTheDefaultFrameLimit) {
  PeerOpensChannel(0);
  EXPECT_EQ(Mcb()->peer_l2cap_mtu, 666);
  EXPECT_EQ(Mcb()->state, RFC_MX_STATE_WAIT_SABME);
  EXPECT_EQ(TimerSecs(Mcb()->tle), 20);
}

TEST_F(RfcMux, CongestionDuringAPeersFcoffLeavesTheFlowStopped) {
  PeerOpensDlc(1);
  tRFC_MCB* m = Mcb();
  ASSERT_EQ(m->peer_ready, 1);
  RxFrame(Frame(0, 1, 0xEF, Mx(0x60, true, {})));
  EXPECT_EQ(RfcSent(), Strs{ToHex(Frame(0, 0, 0xEF, Mx(0x60, false, {})))});
  EXPECT_EQ(m->peer_ready, 0);
  RFCOMM_CongestionStatusInd(kLcid, TRUE);
  rfc_send_ua(m, 4);  // waits for the end of congestion
  RFCOMM_CongestionStatusInd(kLcid, FALSE);
  EXPECT_EQ(m->peer_ready, 0);
  EXPECT_EQ(RfcSent(), Strs{ToHex(Frame(4, 1, 0x73))});
  RxFrame(Frame(0, 1, 0xEF, Mx(0xA0, true, {})));
  EXPECT_EQ(RfcSent(), Strs{ToHex(Frame(0, 0, 0xEF, Mx(0xA0, false, {})))});
  EXPECT_EQ(m->peer_ready, 1);
}

// A peer's FCoff holds back its own multiplexer only, and only while it is
// in force: a peer that leaves without FCon leaves the next multiplexer's
// congestion flow control working.
TEST_F(RfcMux, AnFcoffEndsWithItsMultiplexer) {
  const uint16_t h = PeerOpensDlc(1);
  RxFrame(Frame(0, 1, 0xEF, Mx(0x60, true, {})));  // FCoff, never lifted
  RfcSent();
  EXPECT_EQ(Mcb()->peer_ready, 0);
  Sig("06 09 04 00 40 00 41 00");  // the peer closes the channel
  SigSent();
  ASSERT_EQ(Mcb(), nullptr);
  EXPECT_EQ(rfc_cb.port[h - 1].in_use, 1) << "the server listens again";
  // The next multiplexer, with that peer or another.
  tRFC_MCB* m = rfc_alloc_multiplexer_channel(kPeer, FALSE);
  ASSERT_NE(m, nullptr);
  m->state = RFC_MX_STATE_CONNECTED;
  m->peer_ready = TRUE;
  rfc_process_l2cap_congestion(m, TRUE);
  EXPECT_EQ(m->peer_ready, 0) << "congestion stops the data";
  rfc_process_l2cap_congestion(m, FALSE);
  EXPECT_EQ(m->peer_ready, 1);
  rfc_release_multiplexer_channel(m);
}

// While both hold, the flow stays off until both end, in either order.
TEST_F(RfcMux, FcoffAndCongestionBothEndBeforeTheFlowResumes) {
  PeerOpensDlc(1);
  tRFC_MCB* m = Mcb();
  RFCOMM_CongestionStatusInd(kLcid, TRUE);
  RxFrame(Frame(0, 1, 0xEF, Mx(0x60, true, {})));  // FCoff while congested
  EXPECT_EQ(m->peer_ready, 0);
  RxFrame(Frame(0, 1, 0xEF, Mx(0xA0, true, {})));  // FCon, still congested
  EXPECT_EQ(m->peer_ready, 0);
  RFCOMM_CongestionStatusInd(kLcid, FALSE);
  EXPECT_EQ(m->peer_ready, 1);
  RfcSent();
}

// A peer that sends its MSC before it opens the DLC still gets ours once
// the DLC is open, so both sides can send.
TEST_F(RfcMux, APeersMscBeforeTheDlcOpensIsAnsweredWithOursAfterIt) {
  OpenChannelSecurity(1);
  const uint16_t h = Server(1);
  MuxUpAsResponder();
  RxFrame(Frame(0, 1, 0xEF, Mx(0x80, true, {2, 0xF0, 0, 0, 0x7F, 0x00, 0, 3})));
  RfcSent();
  RxFrame(Frame(0, 1, 0xEF, Mx(0xE0, true, {0x0B, 0x8D})));  // MSC first
  RfcSent();
  RxFrame(Frame(2, 1, 0x3F));  // then SABM
  const Strs s = RfcSent();
  ASSERT_GE(s.size(), 1u);
  EXPECT_EQ(s[0], ToHex(Frame(2, 1, 0x73)));
  bool ours = false;
  for (const std::string& f : s) ours = ours || (f.substr(0, 5) == "01 ef" && f.substr(9, 8) == "e3 05 0b");
  EXPECT_TRUE(ours) << "our MSC went out once the DLC opened";
  RxFrame(Frame(0, 1, 0xEF, Mx(0xE0, false, {0x0B, 0x8D})));  // the peer answers it
  RfcSent();
  const Bytes d = {7, 8, 9};
  uint16_t w = 0;
  ASSERT_EQ(PORT_WriteData(h, d.data(), 3, &w), PORT_SUCCESS);
  EXPECT_EQ(w, 3);
  const Strs data = RfcSent();
  ASSERT_EQ(data.size(), 1u) << "the server can send";
  EXPECT_EQ(data[0].substr(0, 2), "09");
}

// While the channel is congested the command queue is bounded, but what the
// peer waits for is never what goes: every answer to its commands and every
// credit goes out once the congestion ends (credits for one DLC in one
// frame), even with the queue full of our own commands, which give way.
TEST_F(RfcMux, CongestedCommandQueueKeepsAnswersAndCredits) {
  PeerOpensDlc(1);
  tRFC_MCB* m = Mcb();
  RFCOMM_CongestionStatusInd(kLcid, TRUE);
  for (int i = 0; i < 40; ++i) rfc_send_disc(m, 6);  // our own commands fill the queue
  constexpr int kAnswers = 20, kCredits = 40;
  for (int i = 0; i < kCredits; ++i) {
    if (i < kAnswers) RxFrame(Frame(0, 1, 0xEF, Mx(0xE0, true, {0x0B, 0x8D})));  // the peer's MSCs
    rfc_send_credit(m, 2, 1);  // credits we give back
  }
  EXPECT_LE(m->cmd_q.count, RFC_MAX_CMD_Q);
  ASSERT_TRUE(RfcSent().empty());
  RFCOMM_CongestionStatusInd(kLcid, FALSE);
  const Strs out = RfcSent();
  const std::string msc_rsp = ToHex(Frame(0, 0, 0xEF, Mx(0xE0, false, {0x0B, 0x8D})));
  EXPECT_EQ(std::count(out.begin(), out.end(), msc_rsp), kAnswers) << "every answer";
  int credits = 0, credit_frames = 0, discs = 0;
  for (const std::string& f : out) {
    const Bytes b = Hex(f);
    if (b.size() == 5 && b[0] == 0x09 && b[1] == 0xFF && b[2] == 0x01) {
      credits += b[3];
      credit_frames++;
    }
    if (f == ToHex(Frame(6, 0, 0x53))) discs++;
  }
  EXPECT_EQ(credits, kCredits) << "every credit";
  EXPECT_EQ(credit_frames, 1) << "in one frame";
  EXPECT_EQ(discs, static_cast<int>(RFC_MAX_CMD_Q) - kAnswers - 1) << "our own commands gave way";
}

// Credits the port counts as given reach the peer, or are counted back and
// offered again: a credit frame without a buffer, one the full command queue
// of a congested channel drops, and data carrying credits that the channel
// refuses. Before, the credits were counted as given and lost, and a peer
// without credits never sent again.
enum class CreditLoss { kNoBuffer, kQueueFull, kDataRefused };
struct CreditLossCase {
  const char* name;
  CreditLoss path;
  bool on_data;  // offered again on the next short data frame, else by the retry timer
  uint8_t credits;
};
const CreditLossCase kCreditLoss[] = {
    {"NoBufferForTheCreditFrame", CreditLoss::kNoBuffer, false, 6},
    {"CommandQueueFullOfAnswers", CreditLoss::kQueueFull, false, 6},
    {"DataCarryingCreditsRefusedByTheChannel", CreditLoss::kDataRefused, true, 2},
};

void PrintTo(const CreditLossCase& c, std::ostream* os) { *os << c.name; }

class RfcCreditLoss : public RfcMux, public ::testing::WithParamInterface<CreditLossCase> {
 protected:
  static void WriteShort(uint16_t h) {
    const Bytes d(40, 0x77);
    uint16_t w = 0;
    PORT_WriteData(h, d.data(), static_cast<uint16_t>(d.size()), &w);
  }
  // The frames on DLCI 2 that carry credits.
  static Strs CreditFrames(const Strs& sent) {
    Strs out;
    for (const std::string& f : sent) {
      const Bytes b = Hex(f);
      if (b.size() >= 4 && b[0] == 0x09 && b[1] == 0xFF) out.push_back(f);
    }
    return out;
  }
  std::vector<void*> held_;
};

TEST_P(RfcCreditLoss, CreditsAreCountedOnlyWhenTheirFrameGoes) {
  const CreditLossCase& c = GetParam();
  const uint16_t h = PeerOpensDlc(1);  // 7 credits given in the PN, 9 at most
  tPORT* p = &rfc_cb.port[h - 1];
  tRFC_MCB* m = Mcb();
  ASSERT_EQ(p->credit_rx, 7);
  tL2C_CCB* ccb = l2cu_find_ccb_by_cid(nullptr, kLcid);
  ASSERT_NE(ccb, nullptr);
  switch (c.path) {
    case CreditLoss::kNoBuffer:
      while (void* b = GKI_getpoolbuf(GKI_POOL_ID_2)) held_.push_back(b);
      break;
    case CreditLoss::kQueueFull:
      RFCOMM_CongestionStatusInd(kLcid, TRUE);
      for (uint16_t i = 0; i < RFC_MAX_CMD_Q; ++i) RxFrame(Frame(0, 1, 0xEF, Mx(0xE0, true, {0x0B, 0x8D})));
      ASSERT_EQ(m->cmd_q.count, RFC_MAX_CMD_Q);
      break;
    case CreditLoss::kDataRefused:
      ccb->peer_cfg.mtu = 30;
      break;
  }
  uint16_t before = p->credit_rx;
  std::vector<BT_HDR*> taken;  // what the user read and still holds
  if (c.on_data) {
    WriteShort(h);
  } else {
    // The peer spends four credits (its frames reach the port before the
    // pools are drained); the user takes them and still holds them when the
    // port tops the peer up.
    if (c.path == CreditLoss::kNoBuffer) {
      for (void* b : held_) GKI_freebuf(b);
      held_.clear();
    }
    for (int i = 0; i < 4; ++i) RxFrame(Frame(2, 1, 0xEF, Bytes(20, static_cast<uint8_t>(i))));
    if (c.path == CreditLoss::kNoBuffer) {
      while (void* b = GKI_getpoolbuf(GKI_POOL_ID_2)) held_.push_back(b);
    }
    before = static_cast<uint16_t>(before - 4);
    for (BT_HDR* b = nullptr; PORT_Read(h, &b) == PORT_SUCCESS && b != nullptr;) taken.push_back(b);
    EXPECT_EQ(taken.size(), 4u);
  }
  EXPECT_EQ(p->credit_rx, before) << "credits that went nowhere are not counted";
  for (void* b : held_) GKI_freebuf(b);
  held_.clear();
  for (BT_HDR* b : taken) GKI_freebuf(b);
  ccb->peer_cfg.mtu = 1000;
  if (c.path == CreditLoss::kQueueFull) RFCOMM_CongestionStatusInd(kLcid, FALSE);
  Strs sent = RfcSent();
  EXPECT_TRUE(CreditFrames(sent).empty());
  // Offered again by the retry timer, and (with the peer still holding
  // credits) by the next short data frame.
  ASSERT_TRUE(rfc_cb.credit_tle.in_use) << "no retry armed";
  btu_stop_timer(&rfc_cb.credit_tle);
  reinterpret_cast<tBTU_USER_TIMER_FUNC>(rfc_cb.credit_tle.param)(&rfc_cb.credit_tle);
  if (c.on_data) WriteShort(h);
  sent = RfcSent();
  const Strs credited = CreditFrames(sent);
  ASSERT_EQ(credited.size(), 1u);
  const Bytes f = Hex(credited[0]);
  EXPECT_EQ(f[(f[2] & 1) ? 3 : 4], c.credits) << credited[0];
  EXPECT_EQ(p->credit_rx, 9);
  EXPECT_FALSE(rfc_cb.credit_tle.in_use);
}

INSTANTIATE_TEST_SUITE_P(Paths, RfcCreditLoss, ::testing::ValuesIn(kCreditLoss),
                         [](const ::testing::TestParamInfo<CreditLossCase>& i) { return std::string(i.param.name); });

std::vector<std::string> g_gate;
void Gate(BT_HDR* p, uint8_t is_recv) {
  g_gate.push_back(Fmt("%s ", is_recv ? "rx" : "tx") + ToHex(std::span<const uint8_t>(bt_hdr_data(p), p->len)));
}

TEST_F(RfcMux, EveryFrameInAndOutPassesTheTraceGate) {
  OpenChannelSecurity(1);
  const uint16_t h = Server(1);
  RFCOMM_SetTraceGate(Gate);
  g_gate.clear();
  MuxUpAsResponder();
  RxFrame(Frame(0, 1, 0xEF, Mx(0x80, true, {2, 0xF0, 0, 0, 0x7F, 0x00, 0, 3})));
  RxFrame(Frame(2, 1, 0x3F));
  RfcSent();
  uint16_t w = 0;
  const Bytes d = {1, 2, 3};
  PORT_WriteData(h, d.data(), 3, &w);  // not sent before the MSC exchange
  RxFrame(Frame(0, 1, 0xEF, Mx(0xE0, true, {0x0B, 0x8D})));
  RxFrame(Frame(0, 1, 0xEF, Mx(0xE0, false, {0x0B, 0x8D})));
  RfcSent();
  RFCOMM_SetTraceGate(nullptr);
  RxFrame(Frame(2, 1, 0x53));
  const Strs sent = RfcSent();
  ASSERT_GE(g_gate.size(), 8u);
  EXPECT_EQ(g_gate[0], "rx 03 3f 01 1c");
  EXPECT_EQ(g_gate[1], "tx 03 73 01 d7");
  EXPECT_EQ(g_gate[2], "rx " + ToHex(Frame(0, 1, 0xEF, Mx(0x80, true, {2, 0xF0, 0, 0, 0x7F, 0x00, 0, 3}))));
  // The data frame, sent straight to the channel, passes too.
  EXPECT_EQ(g_gate.back(), "tx " + ToHex(Frame(2, 0, 0xFF, d, 2)));
  // Nothing passes once the gate is removed.
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::count_if(g_gate.begin(), g_gate.end(), [](const std::string& g) { return g.find("53 01") != std::string::npos; }), 0);
}

}  // namespace
}  // namespace rfctest
