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
    {"config_req_unknown_cid", "04 0d 04 00 77 00 00 00", {"01 0d 06 00 02 00 00 00 00 00"}},
    {"disc_req_unknown_cid_echoed", "06 14 04 00 45 00 51 00", {"07 14 04 00 45 00 51 00"}},
    {"move_req_without_amp_ignored", "0e 0e 03 00 40 00 01", {}},
    {"unknown_code_rejected_rest_dropped", "20 0f 00 00 08 10 00 00", {"01 0f 02 00 00 00"}},
    {"command_overrunning_packet_dropped", "08 11 05 00 01", {}},
    {"conn_rsp_for_unknown_cid_ignored", "03 15 08 00 51 00 49 00 00 00 00 00", {}},
    {"short_header_ignored", "08 16 00", {}},
};

class SigTable : public SigTest, public ::testing::WithParamInterface<SigCase> {};

TEST_P(SigTable, AnsweredOnTheWire) {
  // A client-only registration of a fixed PSM keeps its PSM.
  ASSERT_EQ(Register(0x0019, ClientInfo()), 0x0019);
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

}  // namespace
}  // namespace l2ctest
