// BNEP against a scripted peer over L2CAP bytes: set-up and its answers,
// control messages, filters both ways, header choice, congestion and timers.
#include "tests/bnep/bnep_test_env.h"

namespace bneptest {
namespace {

using Strs = std::vector<std::string>;

// The peer's L2CAP MTU: 1691 or more is taken, less or none is answered
// with 1691 proposed and the channel stays unconfigured.
TEST_F(BnepTest, ConfigurationAsksForTheFullMtu) {
  const struct {
    uint16_t mtu;
    bool accepted;
  } rows[] = {{1691, true}, {2000, true}, {672, false}, {0, false}};
  for (const auto& r : rows) {
    const uint16_t lcid = PeerOpens(r.mtu);
    ASSERT_NE(lcid, 0) << r.mtu;
    ASSERT_EQ(cfg_rsp_.size(), 1u) << r.mtu;
    const Bytes rsp = Hex(cfg_rsp_[0]);
    EXPECT_EQ(rsp[0], 0x05);
    EXPECT_EQ(rsp[8], r.accepted ? 0 : 1) << r.mtu << ": " << cfg_rsp_[0];
    if (!r.accepted) {
      EXPECT_NE(cfg_rsp_[0].find("01 02 9b 06"), std::string::npos) << cfg_rsp_[0];
    }
    tBNEP_CONN* b = bnepu_find_bcb_by_cid(lcid);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->con_state, r.accepted ? BNEP_STATE_SEC_CHECKING : BNEP_STATE_CFG_SETUP) << r.mtu;
    BNEP_Disconnect(b->handle);
    Frames();
  }
}

// The peer's setup request and what it is answered, with the user's answer
// where the request reaches the user.
TEST_F(BnepTest, SetupRequestsAreAnsweredPerTheirContentAndTheUsersAnswer) {
  const struct {
    const char* what;
    const char* req;
    tBNEP_RESULT user;
    Strs sent;
    Strs user_saw;
  } rows[] = {
      {"accepted, 16-bit", "01 01 02 11 16 11 15", BNEP_SUCCESS, {"01 02 00 00"},
       {"ind h1 rem 1115 loc 1116 rc 0", "state h1 0 rc 0"}},
      {"accepted, 32-bit", "01 01 04 00 00 11 16 00 00 11 15", BNEP_SUCCESS, {"01 02 00 00"},
       {"ind h1 rem 1115 loc 1116 rc 0", "state h1 0 rc 0"}},
      {"accepted, 128-bit",
       "01 01 10 00 00 11 17 00 00 10 00 80 00 00 80 5f 9b 34 fb 00 00 11 15 00 00 10 00 80 00 00 80 5f 9b 34 fb",
       BNEP_SUCCESS, {"01 02 00 00"}, {"ind h1 rem 1115 loc 1117 rc 0", "state h1 0 rc 0"}},
      {"user refuses the destination", "01 01 02 11 16 11 15", BNEP_CONN_FAILED_DST_UUID, {"01 02 00 01"},
       {"ind h1 rem 1115 loc 1116 rc 0"}},
      {"user refuses the source", "01 01 02 11 16 11 15", BNEP_CONN_FAILED_SRC_UUID, {"01 02 00 02"},
       {"ind h1 rem 1115 loc 1116 rc 0"}},
      {"user refuses otherwise", "01 01 02 11 16 11 15", BNEP_NO_RESOURCES, {"01 02 00 04"},
       {"ind h1 rem 1115 loc 1116 rc 0"}},
      {"bad UUID size", "01 01 03 00 11 16 00 11 15", BNEP_SUCCESS, {"01 02 00 03"}, {}},
      {"UUID size 8, its bytes all there", "01 01 08 00 00 11 16 00 00 00 00 00 00 11 15 00 00 00 00", BNEP_SUCCESS,
       {"01 02 00 03"}, {}},
      {"truncated UUIDs end the frame", "01 01 02 11 16 11", BNEP_SUCCESS, {}, {}},
  };
  for (const auto& r : rows) {
    g_user.clear();
    g_setup_answer = r.user;
    const uint16_t lcid = PeerOpens();
    ASSERT_NE(lcid, 0) << r.what;
    Peer(lcid, r.req);
    EXPECT_EQ(Frames(), r.sent) << r.what;
    EXPECT_EQ(g_user, r.user_saw) << r.what;
    BNEP_Disconnect(1);
    Frames();
  }
}

TEST_F(BnepTest, SetupRequestOnAnOriginatedChannelIsRefused) {
  const tSDP_UUID panu{2, {0x1115}}, nap{2, {0x1116}};
  uint16_t h = 0;
  ASSERT_EQ(BNEP_Connect(kPeer, &panu, &nap, &h), BNEP_SUCCESS);
  EXPECT_EQ(h, 1);
  const Strs s = SigOut();
  ASSERT_EQ(s.size(), 1u);
  ASSERT_EQ(s[0].substr(0, 2), "02") << s[0];
  const Bytes req = Hex(s[0]);
  const uint16_t lcid = static_cast<uint16_t>(req[6] | (req[7] << 8));
  // Peer accepts on CID 0x0070 and both configure.
  Sig(Fmt("03 %02x 08 00 70 00 %02x %02x 00 00 00 00", req[1], lcid & 0xFF, lcid >> 8));
  const Strs s2 = SigOut();
  ASSERT_EQ(s2.size(), 1u);
  const Bytes cfg = Hex(s2[0]);
  Sig(Fmt("05 %02x 06 00 %02x %02x 00 00 00 00", cfg[1], lcid & 0xFF, lcid >> 8));
  Sig(Fmt("04 09 08 00 %02x %02x 00 00 01 02 9b 06", lcid & 0xFF, lcid >> 8));
  SigOut();
  EXPECT_EQ(Frames(), Strs{"01 01 02 11 16 11 15"}) << "our setup request: destination then source";
  Peer(lcid, "01 01 02 11 15 11 16");
  EXPECT_EQ(Frames(), Strs{"01 02 00 04"});
  Peer(lcid, "01 02 00 00");
  EXPECT_EQ(g_user, Strs{"state h1 0 rc 0"});
}

// Unknown control types are answered "not understood"; what does not fit
// its frame ends the frame; the channel keeps serving afterwards.
TEST_F(BnepTest, MalformedControlMessagesAreAnsweredOrEndTheFrame) {
  const uint16_t lcid = Connected();
  const struct {
    const char* what;
    const char* frame;
    Strs sent;
  } rows[] = {
      {"unknown control type", "01 07", {"01 00 07"}},
      {"unknown control type with bytes", "01 7f 00 01 02", {"01 00 7f"}},
      {"unknown type in a control extension of a data frame", "82 08 00 00 02 09 aa 45 00", {"01 00 09"}},
      {"two unknown extensions in one control frame", "81 04 00 00 80 01 0a 00 01 0b", {"01 00 0a", "01 00 0b"}},
      {"filter set longer than the frame", "01 03 00 40 08 00 08 00", {}},
      {"multicast set longer than the frame", "01 05 00 0c 00 00 00", {}},
      {"extension length beyond the frame", "81 04 00 00 30 03 00 00", {}},
      {"filter response truncated", "01 04 00", {}},
      {"empty control frame", "01", {}},
      {"not understood from the peer is only logged", "01 00 05", {}},
      {"frame type above 4 is dropped", "05 00 00 00", {}},
  };
  for (const auto& r : rows) {
    Peer(lcid, r.frame);
    EXPECT_EQ(Frames(), r.sent) << r.what;
  }
  Peer(lcid, "01 03 00 04 08 00 08 00");
  EXPECT_EQ(Frames(), Strs{"01 04 00 00"}) << "still serving";
}

// Before the connection is up data frames are dropped, but their control
// extensions of unknown types are still answered.
TEST_F(BnepTest, DataBeforeSetupIsDroppedButUnknownControlExtensionsAnswered) {
  const uint16_t lcid = PeerOpens();
  Peer(lcid, "82 08 00 00 02 0c 00 45");
  EXPECT_EQ(Frames(), Strs{"01 00 0c"});
  EXPECT_TRUE(g_user.empty());
}

TEST_F(BnepTest, PeerFilterSetsAreCheckedAndAnswered) {
  const uint16_t lcid = Connected();
  const struct {
    const char* what;
    const char* frame;
    const char* answer;
  } rows[] = {
      {"one range", "01 03 00 04 08 00 08 00", "01 04 00 00"},
      {"length not a multiple of 4", "01 03 00 03 08 00 08", "01 04 00 02"},
      {"start above end", "01 03 00 04 08 06 08 00", "01 04 00 02"},
      {"six ranges", "01 03 00 18 00 01 00 01 00 02 00 02 00 03 00 03 00 04 00 04 00 05 00 05 00 06 00 06",
       "01 04 00 03"},
      {"clears", "01 03 00 00", "01 04 00 00"},
      {"multicast: one range", "01 05 00 0c 01 00 5e 00 00 00 01 00 5e 7f ff ff", "01 06 00 00"},
      {"multicast: length not a multiple of 12", "01 05 00 06 01 00 5e 00 00 00", "01 06 00 02"},
      {"multicast: start above end", "01 05 00 0c 01 00 5e 7f ff ff 01 00 5e 00 00 00", "01 06 00 02"},
      {"multicast: six ranges", nullptr, "01 06 00 03"},
  };
  for (const auto& r : rows) {
    std::string f = r.frame != nullptr ? r.frame : "01 05 00 48";
    if (r.frame == nullptr)
      for (int i = 0; i < 6; ++i) f += " 01 00 5e 00 00 00 01 00 5e 00 00 01";
    Peer(lcid, f);
    EXPECT_EQ(Frames(), Strs{r.answer}) << r.what;
  }
}

struct Write {
  const char* what;
  BD_ADDR dst;
  uint16_t proto;
  const char* payload;
  tBNEP_RESULT res;
  bool sent;
};

// Filters the peer set decide what we send: a protocol range refuses ARP
// but passes 802.1Q-tagged IPv4; an all-zero multicast range blocks every
// multicast frame but no unicast one.
TEST_F(BnepTest, PeerFiltersDecideWhatWeSend) {
  const uint16_t lcid = Connected();
  Peer(lcid, "01 03 00 04 08 00 08 00");
  EXPECT_EQ(Frames(), Strs{"01 04 00 00"});
  EXPECT_EQ(g_user, Strs{"pfilt h1 ind 1 res 0 n 4 [08 00 08 00]"});
  const Write proto_rows[] = {
      {"IPv4", {0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x01}, 0x0800, "45 00", BNEP_SUCCESS, true},
      {"ARP", {0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x01}, 0x0806, "00 01", BNEP_IGNORE_CMD, false},
      {"802.1Q carrying IPv4", {0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x01}, 0x8100, "00 05 08 00 45", BNEP_SUCCESS, true},
      {"802.1Q carrying ARP", {0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x01}, 0x8100, "00 05 08 06 00", BNEP_IGNORE_CMD, false},
  };
  for (const auto& r : proto_rows) {
    const Bytes p = Hex(r.payload);
    EXPECT_EQ(BNEP_Write(1, r.dst, p.data(), static_cast<uint16_t>(p.size()), r.proto, nullptr, FALSE), r.res)
        << r.what;
    EXPECT_EQ(Frames().size(), r.sent ? 1u : 0u) << r.what;
  }
  Peer(lcid, "01 03 00 00");
  Peer(lcid, "01 05 00 0c 00 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(Frames(), (Strs{"01 04 00 00", "01 06 00 00"}));
  const Write mcast_rows[] = {
      {"broadcast", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x0806, "00 01", BNEP_IGNORE_CMD, false},
      {"IPv4 multicast", {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, 0x0800, "45", BNEP_IGNORE_CMD, false},
      {"unicast", {0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x01}, 0x0806, "00 01", BNEP_SUCCESS, true},
  };
  for (const auto& r : mcast_rows) {
    const Bytes p = Hex(r.payload);
    EXPECT_EQ(BNEP_Write(1, r.dst, p.data(), static_cast<uint16_t>(p.size()), r.proto, nullptr, FALSE), r.res)
        << r.what;
    EXPECT_EQ(Frames().size(), r.sent ? 1u : 0u) << r.what;
  }
}

// The header follows who sends to whom: compressed when it is us to the
// peer, source-only or destination-only when one side is another host.
TEST_F(BnepTest, HeaderChoiceFollowsSourceAndDestination) {
  Connected();
  const BD_ADDR other = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
  const BD_ADDR bcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const struct {
    const char* what;
    const uint8_t* dst;
    const uint8_t* src;
    const char* frame;
  } rows[] = {
      {"no source, to the peer", kPeer, nullptr, "02 08 00 45"},
      {"our source, to the peer", kPeer, kMe, "02 08 00 45"},
      {"other source, to the peer", kPeer, other, "03 02 00 00 00 00 09 08 00 45"},
      {"our source, broadcast", bcast, kMe, "04 ff ff ff ff ff ff 08 00 45"},
      {"other source, other destination", other, kPeer, "00 02 00 00 00 00 09 00 aa bb cc dd 01 08 00 45"},
  };
  const uint8_t p = 0x45;
  for (const auto& r : rows) {
    ASSERT_EQ(BNEP_Write(1, r.dst, &p, 1, 0x0800, r.src, FALSE), BNEP_SUCCESS) << r.what;
    EXPECT_EQ(Frames(), Strs{r.frame}) << r.what;
  }
  Bytes big(1692, 0x11);
  EXPECT_EQ(BNEP_Write(1, kPeer, big.data(), 1692, 0x0800, nullptr, FALSE), BNEP_MTU_EXCEDED);
}

TEST_F(BnepTest, ReceivedFramesReachTheUserWithTheirAddresses) {
  const uint16_t lcid = Connected();
  const struct {
    const char* what;
    const char* frame;
    const char* user;
  } rows[] = {
      {"compressed", "02 08 00 45 01",
       "data h1 src 00 aa bb cc dd 01 dst 00 11 22 33 44 55 proto 0800 ext 0 [45 01]"},
      {"general", "00 ff ff ff ff ff ff 02 00 00 00 00 09 08 06 00 01",
       "data h1 src 02 00 00 00 00 09 dst ff ff ff ff ff ff proto 0806 ext 0 [00 01]"},
      {"source only", "03 02 00 00 00 00 09 08 00 45",
       "data h1 src 02 00 00 00 00 09 dst 00 11 22 33 44 55 proto 0800 ext 0 [45]"},
      {"destination only", "04 01 00 5e 00 00 01 08 00 45",
       "data h1 src 00 aa bb cc dd 01 dst 01 00 5e 00 00 01 proto 0800 ext 0 [45]"},
      {"a data extension is forwarded", "82 08 00 01 02 aa bb 45",
       "data h1 src 00 aa bb cc dd 01 dst 00 11 22 33 44 55 proto 0800 ext 1 [01 02 aa bb 45]"},
  };
  for (const auto& r : rows) {
    g_user.clear();
    Peer(lcid, r.frame);
    EXPECT_EQ(g_user, Strs{r.user}) << r.what;
  }
  g_user.clear();
  Peer(lcid, "02 08");
  EXPECT_TRUE(g_user.empty()) << "not longer than its header";
}

// With L2CAP congested 20 frames wait; the 21st is refused and dropped;
// when congestion clears the 20 go out in order.
TEST_F(BnepTest, CongestionQueuesTwentyFramesAndDropsTheNext) {
  const uint16_t lcid = Connected();
  bnep_cb.reg_info.pL2CA_CongestionStatus_Cb(lcid, TRUE);
  EXPECT_EQ(g_user, Strs{"flow h1 18"});
  for (int i = 0; i < 20; ++i) {
    const uint8_t b = static_cast<uint8_t>(i);
    EXPECT_EQ(BNEP_Write(1, kPeer, &b, 1, 0x0800, nullptr, FALSE), BNEP_SUCCESS) << i;
  }
  const uint8_t b = 0xEE;
  EXPECT_EQ(BNEP_Write(1, kPeer, &b, 1, 0x0800, nullptr, FALSE), BNEP_Q_SIZE_EXCEEDED) << "the 21st";
  EXPECT_TRUE(Frames().empty());
  bnep_cb.reg_info.pL2CA_CongestionStatus_Cb(lcid, FALSE);
  const Strs f = Frames();
  ASSERT_EQ(f.size(), 20u);
  EXPECT_EQ(f.front(), "02 08 00 00");
  EXPECT_EQ(f.back(), "02 08 00 13");
}

// Our filters go to the peer and are resent on no answer, 3 times, then the
// connection closes with 12; an answer stops the resends.
TEST_F(BnepTest, OurFilterRequestsAreResentThenTheConnectionFails) {
  const uint16_t lcid = Connected();
  const uint16_t s[] = {0x0800}, e[] = {0x0806};
  ASSERT_EQ(BNEP_SetProtocolFilters(1, 1, s, e), BNEP_SUCCESS);
  EXPECT_EQ(Frames(), Strs{"01 03 00 04 08 00 08 06"});
  for (int i = 0; i < 3; ++i) {
    Seconds(10);
    EXPECT_EQ(Frames(), Strs{"01 03 00 04 08 00 08 06"}) << "resend " << i;
  }
  Seconds(10);
  EXPECT_EQ(g_user, Strs{"state h1 12 rc 0"});
  EXPECT_EQ(bnepu_find_bcb_by_cid(lcid), nullptr);

  g_user.clear();
  const uint16_t lcid2 = Connected();
  const uint8_t ms[] = {0x01, 0x00, 0x5E, 0, 0, 0}, me[] = {0x01, 0x00, 0x5E, 0x7F, 0xFF, 0xFF};
  ASSERT_EQ(BNEP_SetMulticastFilters(1, 1, ms, me), BNEP_SUCCESS);
  EXPECT_EQ(Frames(), Strs{"01 05 00 0c 01 00 5e 00 00 00 01 00 5e 7f ff ff"});
  Peer(lcid2, "01 06 00 00");
  EXPECT_EQ(g_user, Strs{"mfilt h1 ind 0 res 0 n 0"});
  Seconds(40);
  EXPECT_TRUE(Frames().empty()) << "answered: no resend";
  Peer(lcid2, "01 06 00 00");
  EXPECT_EQ(g_user.size(), 1u) << "an unexpected response is ignored";
  const uint16_t too_many[6] = {};
  EXPECT_EQ(BNEP_SetProtocolFilters(1, 6, too_many, too_many), BNEP_TOO_MANY_FILTERS);
  EXPECT_EQ(BNEP_SetProtocolFilters(1, 1, nullptr, nullptr), BNEP_SET_FILTER_FAIL);
}

// Our setup request is sent 4 times in all, 20 s apart, then the connection
// fails with 5.
TEST_F(BnepTest, OurSetupRequestIsResentThenFails) {
  const tSDP_UUID panu{2, {0x1115}}, nap{2, {0x1116}};
  uint16_t h = 0;
  ASSERT_EQ(BNEP_Connect(kPeer, &panu, &nap, &h), BNEP_SUCCESS);
  const Bytes req = Hex(SigOut().at(0));
  const uint16_t lcid = static_cast<uint16_t>(req[6] | (req[7] << 8));
  Sig(Fmt("03 %02x 08 00 70 00 %02x %02x 00 00 00 00", req[1], lcid & 0xFF, lcid >> 8));
  const Bytes cfg = Hex(SigOut().at(0));
  Sig(Fmt("05 %02x 06 00 %02x %02x 00 00 00 00", cfg[1], lcid & 0xFF, lcid >> 8));
  Sig(Fmt("04 09 08 00 %02x %02x 00 00 01 02 9b 06", lcid & 0xFF, lcid >> 8));
  SigOut();
  EXPECT_EQ(Frames().size(), 1u);
  for (int i = 0; i < 3; ++i) {
    Seconds(20);
    EXPECT_EQ(Frames(), Strs{"01 01 02 11 16 11 15"}) << "resend " << i;
  }
  EXPECT_TRUE(g_user.empty());
  Seconds(20);
  EXPECT_EQ(g_user, Strs{"state h1 5 rc 0"});
}

// A configured channel whose peer never asks for set-up is closed after
// 200 seconds, without a word to the user (nothing was indicated).
TEST_F(BnepTest, ChannelWithoutSetupRequestIsClosedAfterTwoHundredSeconds) {
  const uint16_t lcid = PeerOpens();
  Seconds(199);
  ASSERT_NE(bnepu_find_bcb_by_cid(lcid), nullptr);
  Frames();
  sig_.clear();
  Seconds(1);
  EXPECT_EQ(bnepu_find_bcb_by_cid(lcid), nullptr);
  Frames();
  ASSERT_EQ(sig_.size(), 1u);
  EXPECT_EQ(sig_[0].substr(0, 2), "06") << "L2CAP disconnect request";
  EXPECT_TRUE(g_user.empty());
}

// A role change naming the roles in use is answered at once; new roles go
// through the user as a role change and keep the connection.
TEST_F(BnepTest, RoleChangeRequests) {
  const uint16_t lcid = Connected();
  Peer(lcid, "01 01 02 11 16 11 15");
  EXPECT_EQ(Frames(), Strs{"01 02 00 00"});
  EXPECT_TRUE(g_user.empty()) << "same roles: no security check, no indication";
  Peer(lcid, "01 01 02 11 17 11 15");
  EXPECT_EQ(Frames(), Strs{"01 02 00 00"});
  EXPECT_EQ(g_user, (Strs{"ind h1 rem 1115 loc 1117 rc 1", "state h1 0 rc 1"}));
  g_user.clear();
  g_setup_answer = BNEP_CONN_FAILED_DST_UUID;
  Peer(lcid, "01 01 02 11 15 11 15");
  EXPECT_EQ(Frames(), Strs{"01 02 00 01"});
  tBNEP_STATUS st{};
  ASSERT_EQ(BNEP_GetStatus(1, &st), BNEP_SUCCESS) << "a refused role change keeps the connection";
  EXPECT_EQ(st.src_uuid.uu.uuid16, 0x1117) << "with its previous roles";
}

// Extensions sent with a setup request wait for the user's answer and are
// then processed on the new connection.
TEST_F(BnepTest, ExtensionsOfASetupRequestAreProcessedAfterTheAnswer) {
  const uint16_t lcid2 = PeerOpens();
  Peer(lcid2, "81 01 02 11 16 11 15 00 07 03 00 04 08 00 08 00");
  EXPECT_EQ(Frames(), (Strs{"01 02 00 00", "01 04 00 00"}));
  tBNEP_STATUS st{};
  ASSERT_EQ(BNEP_GetStatus(1, &st), BNEP_SUCCESS);
  EXPECT_EQ(st.rcvd_num_filters, 1);
}

// A second channel from the same address is refused at L2CAP level, and a
// lost channel reports 1 to the user.
TEST_F(BnepTest, SecondChannelFromTheSameAddressIsRefusedAndLossReported) {
  const uint16_t lcid = Connected();
  Sig("02 09 04 00 0f 00 80 00");
  const Strs s = SigOut();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(Hex(s[0])[8], 2) << s[0];
  Sig(Fmt("06 0a 04 00 %02x %02x 60 00", lcid & 0xFF, lcid >> 8));
  SigOut();
  EXPECT_EQ(g_user, Strs{"state h1 1 rc 0"});
}

Strs g_gate;
void Gate(BT_HDR* p, uint8_t is_recv) { g_gate.push_back(Fmt("%s %s", is_recv ? "rx" : "tx", ToHex(bt_hdr_data(p), p->len).c_str())); }

// Every frame both ways passes the trace gate as it is on the wire.
TEST_F(BnepTest, FramesBothWaysPassTheTraceGate) {
  g_gate.clear();
  BNEP_SetTraceGate(Gate);
  Connected();
  BNEP_SetTraceGate(nullptr);
  EXPECT_EQ(g_gate, (Strs{"rx 01 01 02 11 16 11 15", "tx 01 02 00 00"}));
}

// A peer that floods commands needing answers while never taking what we
// send: what BNEP holds for it is bounded and it is served once it reads.
TEST_F(BnepTest, FloodOfCommandsFromAPeerThatDoesNotReadIsBounded) {
  const uint16_t lcid = Connected();
  const uint16_t free_before = GKI_poolfreecount(GKI_POOL_ID_3);
  for (int i = 0; i < 2000; ++i) {
    Peer(lcid, i % 3 == 0 ? "01 07" : (i % 3 == 1 ? "01 01 02 11 16 11 15" : "01 03 00 04 08 00 08 00"));
    ASSERT_GT(GKI_poolfreecount(GKI_POOL_ID_3), 10) << "after " << i;
  }
  tBNEP_CONN* b = bnepu_find_bcb_by_cid(lcid);
  ASSERT_NE(b, nullptr);
  EXPECT_LE(b->xmit_q.count, BNEP_MAX_XMITQ_DEPTH);
  Frames();
  EXPECT_EQ(GKI_poolfreecount(GKI_POOL_ID_3), free_before) << "nothing held once the peer reads";
  Peer(lcid, "01 07");
  EXPECT_EQ(Frames(), Strs{"01 00 07"}) << "still serving";
}

}  // namespace
}  // namespace bneptest
