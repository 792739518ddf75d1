// The signalling parser on the wire: several commands per packet, answers
// to requests for unknown PSMs and CIDs, identifier checks and option
// parsing.
#include "tests/l2cap/l2c_test_env.h"

namespace l2ctest {
namespace {

class SigTest : public L2capTest {
 protected:
  void SetUp() override {
    L2capTest::SetUp();
    Link();
  }
  // A peer-opened channel 0x0040 (peer CID 0x0041) waiting in CONFIG.
  void OpenResponder() {
    ASSERT_EQ(Register(0x1001, ServerInfo()), 0x1001);
    Sig("02 01 04 00 01 10 41 00");
    ASSERT_EQ(g_ev, (std::vector<std::string>{"conn_ind 0040 1001 1"}));
    ASSERT_TRUE(L2CA_ConnectRsp(kPeer, 1, 0x40, 0, 0));
    ASSERT_EQ(SigSent(), (std::vector<std::string>{"03 01 08 00 40 00 41 00 00 00 00 00"}));
    g_ev.clear();
  }
};

struct SigCase {
  const char* name;
  const char* in;
  std::vector<std::string> out;
};

const SigCase kSigCases[] = {
    {"echo_with_data_answered_empty", "08 05 0a 00 00 01 02 03 04 05 06 07 08 09", {"09 05 00 00"}},
    {"two_commands_in_one_packet", "08 12 00 00 08 13 00 00", {"09 12 00 00", "09 13 00 00"}},
    {"info_connectionless_mtu", "0a 09 02 00 01 00", {"0b 09 06 00 01 00 00 00 9b 06"}},
    {"info_extended_features", "0a 06 02 00 02 00", {"0b 06 08 00 02 00 00 00 b8 00 00 00"}},
    {"info_fixed_channels", "0a 07 02 00 03 00", {"0b 07 0c 00 03 00 00 00 02 00 00 00 00 00 00 00"}},
    {"info_unknown_type", "0a 08 02 00 07 00", {"0b 08 04 00 07 00 01 00"}},
    {"conn_req_unknown_psm", "02 0a 04 00 05 00 50 00", {"03 0a 08 00 00 00 50 00 02 00 00 00"}},
    {"create_chan_unknown_psm", "0c 0b 05 00 05 00 50 00 01", {"0d 0b 08 00 00 00 50 00 02 00 00 00"}},
    {"conn_req_client_only", "02 0c 04 00 19 00 50 00", {"03 0c 08 00 00 00 50 00 02 00 00 00"}},
    {"create_chan_client_only", "0c 0c 05 00 19 00 50 00 01", {"0d 0c 08 00 00 00 50 00 02 00 00 00"}},
    // Invalid CID in request: our endpoint (the CID the peer named) first,
    // the peer's second, 0 for one the command does not carry.
    {"config_req_unknown_cid", "04 0d 04 00 77 00 00 00", {"01 0d 06 00 02 00 77 00 00 00"}},
    {"disc_req_unknown_cid", "06 14 04 00 45 00 51 00", {"01 14 06 00 02 00 45 00 51 00"}},
    {"disc_req_fixed_cid", "06 17 04 00 03 00 51 00", {"01 17 06 00 02 00 03 00 51 00"}},
    {"move_req_without_amp_ignored", "0e 0e 03 00 40 00 01", {}},
    // Every command of a C-frame is answered, in order, an unknown one too.
    {"unknown_code_rejected_rest_answered", "20 0f 00 00 08 10 00 00", {"01 0f 02 00 00 00", "09 10 00 00"}},
    {"unknown_code_among_valid_ones", "08 01 00 00 20 02 01 00 aa 0a 03 02 00 02 00 ff 04 00 00",
     {"09 01 00 00", "01 02 02 00 00 00", "0b 03 08 00 02 00 00 00 b8 00 00 00", "01 04 02 00 00 00"}},
    {"command_overrunning_packet_dropped", "08 11 05 00 01", {}},
    {"conn_rsp_for_unknown_cid_ignored", "03 15 08 00 51 00 49 00 00 00 00 00", {}},
    {"short_header_ignored", "08 16 00", {}},
    // Requests too short for their fields are not understood; responses are dropped.
    {"short_conn_req_rejected", "02 21 02 00 01 10", {"01 21 02 00 00 00"}},
    {"short_info_req_rejected", "0a 22 00 00", {"01 22 02 00 00 00"}},
    {"short_disc_req_rejected", "06 23 02 00 40 00", {"01 23 02 00 00 00"}},
    {"short_conn_rsp_dropped", "03 24 02 00 40 00", {}},
    {"unasked_echo_rsp_and_reject_silent", "09 25 00 00 01 26 02 00 00 00", {}},
    // The requester's endpoint must be a dynamic CID.
    {"conn_req_reserved_source_cid", "02 30 04 00 01 10 3f 00", {"03 30 08 00 00 00 3f 00 06 00 00 00"}},
    {"conn_req_signalling_source_cid", "02 31 04 00 01 10 01 00", {"03 31 08 00 00 00 01 00 06 00 00 00"}},
    {"create_chan_reserved_source_cid", "0c 32 05 00 01 10 00 00 01", {"0d 32 08 00 00 00 00 00 06 00 00 00"}},
};

class SigTable : public SigTest, public ::testing::WithParamInterface<SigCase> {};

TEST_P(SigTable, AnsweredOnTheWire) {
  // A client-only registration of a fixed PSM keeps its PSM.
  ASSERT_EQ(Register(0x0019, ClientInfo()), 0x0019);
  ASSERT_EQ(Register(0x1001, ServerInfo()), 0x1001);
  Sig(GetParam().in);
  EXPECT_EQ(SigSent(), GetParam().out);
  EXPECT_TRUE(g_ev.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, SigTable, ::testing::ValuesIn(kSigCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SigTest, FixedChannelMaskNamesRegisteredChannels) {
  tL2CAP_FIXED_CHNL_REG reg{};
  reg.pL2CA_FixedConn_Cb = [](const BD_ADDR, BOOLEAN) {};
  reg.pL2CA_FixedData_Cb = [](const BD_ADDR, BT_HDR* p) { GKI_freebuf(p); };
  ASSERT_TRUE(L2CA_RegisterFixedChannel(3, &reg));
  EXPECT_FALSE(L2CA_RegisterFixedChannel(7, &reg));
  Sig("0a 07 02 00 03 00");
  EXPECT_EQ(SigSent(), (std::vector<std::string>{"0b 07 0c 00 03 00 00 00 0a 00 00 00 00 00 00 00"}));
}

TEST_F(SigTest, ConfigRequestThenEchoInOnePacketInThatOrder) {
  OpenResponder();
  Sig("04 02 08 00 40 00 00 00 01 02 a0 02 08 03 00 00");
  EXPECT_EQ(g_ev, (std::vector<std::string>{"cfg_ind 0040 mtu 1/672"}));
  EXPECT_EQ(SigSent(), (std::vector<std::string>{"09 03 00 00"}));
}

TEST_F(SigTest, ResponsesWithAnotherIdentifierAreIgnored) {
  OpenResponder();
  tL2CAP_CFG_INFO cfg{};
  ASSERT_TRUE(L2CA_ConfigReq(0x40, &cfg));
  const std::vector<std::string> sent = SigSent();
  ASSERT_EQ(sent.size(), 1u);
  const std::string id = sent[0].substr(3, 2);  // our request's identifier
  EXPECT_EQ(id, "02");
  Sig("05 07 06 00 40 00 00 00 00 00");  // wrong identifier
  EXPECT_TRUE(g_ev.empty());
  Sig("05 02 06 00 40 00 00 00 00 00");
  EXPECT_EQ(g_ev, (std::vector<std::string>{"cfg_cfm 0040 0"}));
}

struct OptCase {
  const char* name;
  const char* opts;  // options of a Configuration Request for CID 0x0040
  const char* event;  // the user's configuration event, or null
  const char* rsp;    // the answer (after the command header), or null
};

const OptCase kOptCases[] = {
    {"unknown_option_listed", "01 02 a0 02 10 03 aa bb cc", nullptr, "41 00 00 00 03 00 10 03 aa bb cc"},
    {"unknown_hint_skipped", "01 02 a0 02 90 03 aa bb cc", "cfg_ind 0040 mtu 1/672", nullptr},
    {"mtu_too_small", "01 02 17 00", nullptr, "41 00 00 00 01 00 01 02 30 00"},
    {"mtu_above_limit_without_fcr", "01 02 d0 07", "cfg_ind 0040 mtu 1/1691", nullptr},
    {"flush_timeout_zero", "02 02 00 00", nullptr, "41 00 00 00 01 00 02 02 ff ff"},
    {"qos_service_type_3", "03 16 00 03 00 00 00 00 00 00 00 00 00 00 00 00 ff ff ff ff ff ff ff ff", nullptr,
     "41 00 00 00 01 00 03 16 00 01 00 00 00 00 00 00 00 00 00 00 00 00 ff ff ff ff ff ff ff ff"},
    {"mtu_and_qos_both_adjusted", "01 02 28 00 03 16 00 03 00 00 00 00 00 00 00 00 00 00 00 00 ff ff ff ff ff ff ff ff",
     nullptr, "41 00 00 00 01 00 01 02 30 00 03 16 00 01 00 00 00 00 00 00 00 00 00 00 00 00 ff ff ff ff ff ff ff ff"},
    {"mtu_with_wrong_length", "01 03 a0 02 00", nullptr, "41 00 00 00 03 00"},
    {"fcs_with_wrong_length", "05 02 00 00", nullptr, "41 00 00 00 03 00"},
    {"ertm_asked_basic_offered", "04 09 03 05 03 00 00 00 00 a0 02", nullptr, "41 00 00 00 01 00 04 09 00 00 00 00 00 00 00 00 00"},
};

class OptTable : public SigTest, public ::testing::WithParamInterface<OptCase> {};

TEST_P(OptTable, JudgedAsTheRulesSay) {
  OpenResponder();
  const Bytes opts = Hex(GetParam().opts);
  std::string cmd = Fmt("04 05 %02x 00 40 00 00 00 ", static_cast<unsigned>(opts.size() + 4)) + GetParam().opts;
  Sig(cmd);
  const std::vector<std::string> want_ev = GetParam().event ? std::vector<std::string>{GetParam().event}
                                                            : std::vector<std::string>{};
  EXPECT_EQ(g_ev, want_ev);
  std::vector<std::string> want;
  if (GetParam().rsp != nullptr) {
    const size_t n = Hex(GetParam().rsp).size();
    want.push_back(Fmt("05 05 %02x 00 ", static_cast<unsigned>(n)) + GetParam().rsp);
  }
  EXPECT_EQ(SigSent(), want);
}

INSTANTIATE_TEST_SUITE_P(Cases, OptTable, ::testing::ValuesIn(kOptCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SigTest, UnknownOptionIsBoundedByItsCommandNotThePacket) {
  OpenResponder();
  // The unknown option claims 10 bytes; its command holds 1 more, the
  // packet (with the Echo Request after it) more than 10.
  Sig("04 06 07 00 40 00 00 00 10 0a aa 08 07 06 00 01 02 03 04 05 06");
  EXPECT_TRUE(g_ev.empty());
  EXPECT_EQ(SigSent(), (std::vector<std::string>{"05 06 06 00 41 00 00 00 03 00", "09 07 00 00"}));
}

TEST_F(SigTest, CommandRejectInvalidCidEndsTheChannel) {
  OpenResponder();
  Sig("01 09 06 00 02 00 41 00 40 00");
  EXPECT_EQ(g_ev, (std::vector<std::string>{"disc_ind 0040 0"}));
  EXPECT_EQ(l2cu_find_ccb_by_cid(nullptr, 0x40), nullptr);
}

TEST_F(SigTest, FixedChannelBitDelaysTheInformationEvent) {
  tL2C_LCB* p_lcb = l2cu_find_lcb_by_handle(kHandle);
  l2cu_send_peer_info_req(p_lcb, L2CAP_EXTENDED_FEATURES_INFO_TYPE);
  EXPECT_EQ(SigSent(), (std::vector<std::string>{"0a 02 02 00 02 00"}));
  Sig("0b 02 08 00 02 00 00 00 80 00 00 00");
  EXPECT_EQ(p_lcb->peer_ext_fea, 0x80u);
  EXPECT_EQ(SigSent(), (std::vector<std::string>{"0a 03 02 00 03 00"})) << "asks for the fixed channels";
  EXPECT_TRUE(p_lcb->w4_info_rsp);
  Sig("0b 03 0c 00 03 00 00 00 0a 00 00 00 00 00 00 00");
  EXPECT_FALSE(p_lcb->w4_info_rsp);
  EXPECT_EQ(p_lcb->peer_chnl_mask[0], 0x0a);
}

// C-frames above the signalling MTU (672) get one Command Reject with the
// MTU under the identifier of their first request; responses alone, none.
TEST_F(SigTest, CFrameAboveTheSignallingMtuIsRejectedOnce) {
  std::string frame = "09 01 00 00 ";  // a response first
  for (int i = 0; i < 168; ++i) frame += Fmt("08 %02x 00 00 ", (i + 2) & 0xFF);
  Sig(frame);
  EXPECT_EQ(SigSent(), (std::vector<std::string>{"01 02 04 00 01 00 a0 02"}));
  std::string rsps;
  for (int i = 0; i < 169; ++i) rsps += "09 01 00 00 ";
  Sig(rsps);
  EXPECT_TRUE(SigSent().empty());
  // A response whose length runs past the frame ends the walk (it spun for
  // ever, the protocol task with it).
  std::string lying = "09 01 ff ff ";
  for (int i = 0; i < 169; ++i) lying += "00 00 00 00 ";
  Sig(lying);
  EXPECT_TRUE(SigSent().empty());
  EXPECT_TRUE(g_ev.empty());
}

// Every request that would open a channel is answered: a source CID the
// peer already uses (0x0007), and one beyond the free channel blocks (0x0004).
TEST_F(SigTest, ChannelRequestsAreAnsweredWhenRefused) {
  OpenResponder();
  Sig("02 40 04 00 01 10 41 00");
  EXPECT_EQ(SigSent(), (std::vector<std::string>{"03 40 08 00 00 00 41 00 07 00 00 00"}));
  EXPECT_TRUE(g_ev.empty());
  for (int i = 1; i < MAX_L2CAP_CHANNELS; ++i) Sig(Fmt("02 %02x 04 00 01 10 %02x 00", 0x40 + i, 0x41 + i));
  EXPECT_EQ(g_ev.size(), static_cast<size_t>(MAX_L2CAP_CHANNELS - 1));
  SigSent();
  Sig("02 60 04 00 01 10 70 00");
  EXPECT_EQ(SigSent(), (std::vector<std::string>{"03 60 08 00 00 00 70 00 04 00 00 00"}));
}

// A Disconnection Request naming our channel but not the peer's endpoint of
// it is dropped; the channel stays.
TEST_F(SigTest, DisconnectionRequestWithAnotherSourceCidIsDropped) {
  OpenResponder();
  Sig("06 41 04 00 40 00 42 00");
  EXPECT_TRUE(SigSent().empty());
  EXPECT_TRUE(g_ev.empty());
  EXPECT_NE(l2cu_find_ccb_by_cid(nullptr, 0x40), nullptr);
}

// An Information Response nobody asked for: no second Connection Request
// from a channel that waits for its answer, no second connect indication.
TEST_F(SigTest, UnaskedInformationResponseChangesNothing) {
  ASSERT_EQ(Register(0x1001, ServerInfo()), 0x1001);
  Sig("02 01 04 00 01 10 41 00");
  ASSERT_EQ(g_ev, (std::vector<std::string>{"conn_ind 0040 1001 1"}));
  g_ev.clear();
  const uint16_t lcid = L2CA_ConnectReq(0x1001, kPeer);
  ASSERT_EQ(lcid, 0x41);
  const std::vector<std::string> req = SigSent();
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].substr(0, 2), "02");
  Sig("0b 09 08 00 02 00 00 00 b8 00 00 00");
  Sig("0b 0a 0c 00 03 00 00 00 02 00 00 00 00 00 00 00");
  EXPECT_TRUE(SigSent().empty()) << "no second Connection Request";
  EXPECT_TRUE(g_ev.empty()) << "no second connect indication";
  EXPECT_EQ(l2cu_find_lcb_by_handle(kHandle)->peer_ext_fea, 0u);
}

// A fixed channel's block sits in the channel pool, in its last free slot
// (dynamic channels keep the first CIDs): the dynamic CID of its slot names
// no channel.
TEST_F(SigTest, FixedChannelBlockIsNoDynamicChannel) {
  tL2CAP_FIXED_CHNL_REG reg{};
  reg.pL2CA_FixedConn_Cb = [](const BD_ADDR, BOOLEAN) {};
  reg.pL2CA_FixedData_Cb = [](const BD_ADDR, BT_HDR* p) { GKI_freebuf(p); };
  ASSERT_TRUE(L2CA_RegisterFixedChannel(3, &reg));
  tL2C_LCB* p_lcb = l2cu_find_lcb_by_handle(kHandle);
  ASSERT_TRUE(l2cu_initialize_fixed_ccb(p_lcb, 3, nullptr));
  ASSERT_EQ(p_lcb->p_fixed_ccbs[0], &l2cb.ccb_pool[MAX_L2CAP_CHANNELS - 1]);
  EXPECT_EQ(l2cu_find_ccb_by_cid(nullptr, 0x49), nullptr);
  EXPECT_EQ(l2cu_find_ccb_by_cid(p_lcb, 0x49), nullptr);
  Sig("06 50 04 00 49 00 03 00");
  Sig("04 51 04 00 49 00 00 00");
  EXPECT_EQ(SigSent(), (std::vector<std::string>{"01 50 06 00 02 00 49 00 03 00", "01 51 06 00 02 00 49 00 00 00"}));
  EXPECT_EQ(p_lcb->p_fixed_ccbs[0], &l2cb.ccb_pool[MAX_L2CAP_CHANNELS - 1]);
  EXPECT_TRUE(l2cb.ccb_pool[MAX_L2CAP_CHANNELS - 1].in_use);
}

// The peer reconfigures an open channel: it is answered at once and the
// channel carries data on, before and after our answer.
TEST_F(SigTest, PeerReconfigurationIsAnsweredAndTheChannelCarriesOn) {
  OpenResponder();
  tL2CAP_CFG_INFO ours{};
  ASSERT_TRUE(L2CA_ConfigReq(0x40, &ours));
  ASSERT_EQ(SigSent().size(), 1u);
  Sig("05 02 06 00 40 00 00 00 00 00");  // our request accepted
  Sig("04 03 04 00 40 00 00 00");        // the peer's
  tL2CAP_CFG_INFO rsp{};
  ASSERT_TRUE(L2CA_ConfigRsp(0x40, &rsp));
  ASSERT_EQ(l2cu_find_ccb_by_cid(nullptr, 0x40)->chnl_state, CST_OPEN);
  SigSent();
  g_ev.clear();
  Sig("04 04 08 00 40 00 00 00 01 02 00 02");  // the peer asks again, MTU 512
  EXPECT_EQ(g_ev, (std::vector<std::string>{"cfg_ind 0040 mtu 1/512"}));
  EXPECT_EQ(L2CA_DataWrite(0x40, Sdu(10)), L2CAP_DW_SUCCESS) << "kept for after the answer";
  ASSERT_TRUE(L2CA_ConfigRsp(0x40, &rsp));
  const std::vector<std::string> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].substr(24, 11), "05 04 06 00") << sent[0];
  EXPECT_EQ(sent[1].substr(0, 35), "01 20 0e 00 0a 00 41 00 5a 5a 5a 5a") << sent[1];
  tL2C_CCB* p = l2cu_find_ccb_by_cid(nullptr, 0x40);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->chnl_state, CST_OPEN);
  EXPECT_EQ(p->peer_cfg.mtu, 512);
  EXPECT_EQ(L2CA_DataWrite(0x40, Sdu(10)), L2CAP_DW_SUCCESS);
  EXPECT_EQ(Sent().size(), 1u);
}

}  // namespace
}  // namespace l2ctest
