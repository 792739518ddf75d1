// The L2CAP side of AMP channel moves, on the wire: move commands reach a
// channel only once the AMP manager has registered, each side's move runs
// through AMP_MOVING back to OPEN with the manager's hooks called on the way,
// data written while moving waits, and a move that times out ends the channel.
#include <algorithm>

#include "tests/l2cap/l2c_test_env.h"

namespace l2ctest {
namespace {

std::vector<std::string> g_amp;
const tL2CAP_AMP_HOOKS kHooks = {
    [](const BD_ADDR, uint16_t lcid, uint16_t psm, uint8_t id, uint8_t ctrl) {
      g_amp.push_back(Fmt("create_ind %04x %04x %d %d", lcid, psm, id, ctrl));
    },
    [](uint16_t lcid, uint16_t result) { g_amp.push_back(Fmt("create_cfm %04x %d", lcid, result)); },
    [](uint16_t lcid, uint8_t ctrl) { g_amp.push_back(Fmt("move_ind %04x %d", lcid, ctrl)); },
    [](uint16_t lcid, uint16_t result, uint8_t is_rsp) {
      g_amp.push_back(Fmt("move_%s %04x %d", is_rsp ? "rsp" : "cfm", lcid, result));
    },
    [](uint16_t lcid) { g_amp.push_back(Fmt("move_cfm_rsp %04x", lcid)); },
    nullptr,
};
void FixedConn(const BD_ADDR, BOOLEAN) {}
void FixedData(const BD_ADDR, BT_HDR* p) { GKI_freebuf(p); }

class AmpMove : public L2capTest {
 protected:
  void SetUp() override {
    L2capTest::SetUp();
    g_amp.clear();
    Link();
    ASSERT_EQ(Register(0x1001, ServerInfo()), 0x1001);
    // The peer opens our 0x0040 from its 0x0050; both configurations pass.
    Sig("02 01 04 00 01 10 50 00");
    ASSERT_TRUE(L2CA_ConnectRsp(kPeer, 1, 0x40, 0, 0));
    Sig("04 02 04 00 40 00 00 00");
    tL2CAP_CFG_INFO rsp{};
    ASSERT_TRUE(L2CA_ConfigRsp(0x40, &rsp));
    tL2CAP_CFG_INFO req{};
    ASSERT_TRUE(L2CA_ConfigReq(0x40, &req));
    Sig(Fmt("05 %02x 06 00 40 00 00 00 00 00", Ccb()->local_id));
    ASSERT_EQ(Ccb()->chnl_state, CST_OPEN);
    SigSent();
    g_ev.clear();
  }
  static tL2C_CCB* Ccb() { return l2cu_find_ccb_by_cid(nullptr, 0x40); }
  void RegisterAmp() { ASSERT_TRUE(L2CA_AmpRegister(&kHooks, FixedConn, FixedData)); }
};

TEST_F(AmpMove, WithoutTheAmpManagerMoveCommandsAreIgnored) {
  Sig("0e 05 03 00 50 00 01");
  Sig("10 06 04 00 50 00 00 00");
  EXPECT_TRUE(SigSent().empty()) << "no answer, not even a reject";
  EXPECT_EQ(Ccb()->chnl_state, CST_OPEN);
  EXPECT_FALSE(L2CA_AmpMoveChanRsp(0x40, 0)) << "not moving";
}

TEST_F(AmpMove, PeerMovesTheChannel) {
  RegisterAmp();
  EXPECT_EQ(l2cb.fixed_reg[0].fixed_chnl_opts.mode, L2CAP_FCR_ERTM_MODE) << "CID 3 is the AMP manager's";
  EXPECT_EQ(l2cb.fixed_reg[0].fixed_chnl_opts.mps, 670);
  Sig("0e 05 03 00 99 00 01");  // names no channel of ours
  EXPECT_TRUE(g_amp.empty());
  Sig("0e 05 03 00 50 00 01");
  EXPECT_EQ(g_amp, (std::vector<std::string>{"move_ind 0040 1"}));
  EXPECT_EQ(Ccb()->chnl_state, CST_AMP_MOVING);
  EXPECT_EQ(btu_remaining_time(&Ccb()->timer_entry), 60u);
  ASSERT_TRUE(L2CA_AmpMoveChanRsp(0x40, 0));
  EXPECT_EQ(SigSent(), (std::vector<std::string>{"0f 05 04 00 50 00 00 00"})) << "the peer's identifier and CID";
  // Data written meanwhile waits for the move to end.
  ASSERT_NE(L2CA_DataWrite(0x40, Sdu(8)), L2CAP_DW_FAILED);
  EXPECT_TRUE(Sent().empty());
  Sig("10 06 04 00 50 00 00 00");
  EXPECT_EQ(SigSent(), (std::vector<std::string>{"11 06 02 00 50 00"})) << "confirmation answered";
  EXPECT_EQ(g_amp.back(), "move_cfm 0040 0");
  EXPECT_EQ(Ccb()->chnl_state, CST_OPEN);
  EXPECT_EQ(btu_remaining_time(&Ccb()->timer_entry), 0u);
  l2c_link_check_send_pkts(Ccb()->p_lcb, nullptr, nullptr);
  EXPECT_EQ(Sent().size(), 1u) << "the waiting SDU goes once open";
}

TEST_F(AmpMove, WeMoveTheChannel) {
  RegisterAmp();
  EXPECT_FALSE(L2CA_AmpMoveChannel(0x41, 1)) << "unknown CID";
  ASSERT_TRUE(L2CA_AmpMoveChannel(0x40, 1));
  const uint8_t req_id = Ccb()->local_id;
  EXPECT_EQ(SigSent(), (std::vector<std::string>{Fmt("0e %02x 03 00 40 00 01", req_id)}));
  EXPECT_EQ(Ccb()->chnl_state, CST_AMP_MOVING);
  Sig(Fmt("0f %02x 04 00 40 00 00 00", req_id));
  EXPECT_EQ(g_amp, (std::vector<std::string>{"move_rsp 0040 0"}));
  ASSERT_TRUE(L2CA_AmpMoveChanCfm(0x40, 0));
  const uint8_t cfm_id = Ccb()->local_id;
  EXPECT_NE(cfm_id, req_id) << "a new identifier";
  EXPECT_EQ(SigSent(), (std::vector<std::string>{Fmt("10 %02x 04 00 40 00 00 00", cfm_id)}));
  Sig(Fmt("11 %02x 02 00 40 00", cfm_id));
  EXPECT_EQ(g_amp.back(), "move_cfm_rsp 0040");
  EXPECT_EQ(Ccb()->chnl_state, CST_OPEN);
  EXPECT_FALSE(L2CA_AmpMoveChanCfm(0x40, 0)) << "no longer moving";
}

TEST_F(AmpMove, MoveThatTimesOutEndsTheChannel) {
  RegisterAmp();
  ASSERT_TRUE(L2CA_AmpMoveChannel(0x40, 1));
  SigSent();
  l2c_csm_execute(Ccb(), L2CEVT_TIMEOUT, nullptr);
  EXPECT_EQ(SigSent(), (std::vector<std::string>{Fmt("06 %02x 04 00 50 00 40 00", l2cb.lcb_pool[0].id)}));
  EXPECT_EQ(g_ev, (std::vector<std::string>{"disc_ind 0040 0"}));
  EXPECT_EQ(Ccb(), nullptr);
}

TEST_F(AmpMove, CreateChannelRequestGoesToTheAmpManager) {
  RegisterAmp();
  Sig("0c 07 05 00 01 10 51 00 02");
  EXPECT_EQ(g_amp, (std::vector<std::string>{"create_ind 0041 1001 7 2"}));
  EXPECT_EQ(std::count(g_ev.begin(), g_ev.end(), "conn_ind 0041 1001 7"), 0) << "not the user's indication";
}

}  // namespace
}  // namespace l2ctest
