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
  const std::vector<std::string> sent = Sent();
  ASSERT_EQ(sent.size(), 2u) << "the confirmation's answer, then the waiting SDU as soon as the channel is open";
  EXPECT_EQ(sent[0].substr(24), "11 06 02 00 50 00") << "confirmation answered";
  EXPECT_EQ(sent[1].substr(18, 5), "50 00") << "the SDU, to the peer's CID";
  EXPECT_EQ(g_amp.back(), "move_cfm 0040 0");
  EXPECT_EQ(Ccb()->chnl_state, CST_OPEN);
  EXPECT_EQ(btu_remaining_time(&Ccb()->timer_entry), 0u);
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

// --- data blocks of the AMP controller ----------------------------------------------

namespace l2ctest {
namespace {

BOOLEAN BestEffort(uint8_t, uint16_t, tL2CAP_EXT_FLOW_SPEC* p) {
  *p = {1, 1, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  return TRUE;
}
const tL2CAP_AMP_HOOKS kBlockHooks = {nullptr, nullptr, nullptr, nullptr, nullptr, BestEffort};

// What reaches the AMP controller's transport.
size_t g_amp_frames = 0;
uint8_t CountAmp(uint8_t ctrl_id, BT_HDR* p) {
  if (ctrl_id == 1) ++g_amp_frames;
  GKI_freebuf(p);
  return 1;
}

// A frame of n bytes after its 4-byte HCI ACL header.
BT_HDR* Frame(uint16_t n, uint16_t handle) {
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  p->offset = 0;
  p->len = static_cast<uint16_t>(4 + n);
  p->layer_specific = 0;
  p->event = 0;
  uint8_t* d = bt_hdr_data(p);
  d[0] = static_cast<uint8_t>(handle);
  d[1] = static_cast<uint8_t>(handle >> 8);
  d[2] = static_cast<uint8_t>(n);
  d[3] = static_cast<uint8_t>(n >> 8);
  return p;
}

class AmpBlocks : public L2capTest {
 protected:
  void SetUp() override {
    L2capTest::SetUp();
    g_amp_frames = 0;
    hcisu_register_amp_send(CountAmp);
    Link();
    ASSERT_TRUE(L2CA_AmpRegister(&kBlockHooks, FixedConn, FixedData));
    ASSERT_TRUE(L2CA_AmpAddLc(1));
    // 1000-byte blocks, 4 of them.
    const uint8_t size[] = {0x00, 0xDC, 0x05, 0xE8, 0x03, 0x04, 0x00};
    l2c_amp_process_read_data_block_size_complete(1, size, sizeof size);
    ASSERT_EQ(Register(0x1001, ServerInfo()), 0x1001);
    Sig("02 01 04 00 01 10 50 00");
    ASSERT_TRUE(L2CA_ConnectRsp(kPeer, 1, 0x40, 0, 0));
    ASSERT_TRUE(L2CA_AmpAssignment(0x40, 1, 0x0011));
    Sent();
  }
  void TearDown() override {
    L2CA_AmpRemoveChannel(1, 0x0011);
    hcisu_register_amp_send(nullptr);
    L2capTest::TearDown();
  }
  // ACL packets sent to the AMP controller (class 0x21, controller 1).
  size_t AmpSent() {
    const size_t n = g_amp_frames;
    g_amp_frames = 0;
    return n;
  }
  void Completed(uint16_t total, uint16_t handle, uint16_t blocks) {
    const uint8_t ev[] = {static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8), 1,
                          static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8), 1, 0,
                          static_cast<uint8_t>(blocks), static_cast<uint8_t>(blocks >> 8)};
    l2c_amp_process_num_compl_data_blocks_evt(1, ev, sizeof ev);
  }
};

TEST_F(AmpBlocks, FramesWaitForBlocksAndGoAsTheyComeBack) {
  // Each frame of 1500 bytes costs two blocks; the one link may have all four.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(l2c_amp_send_on_ll(0x0011, Frame(1500, 0x0011)));
  EXPECT_EQ(AmpSent(), 2u);
  Completed(4, 0x0011, 2);
  EXPECT_EQ(AmpSent(), 1u) << "the third frame took the returned blocks";
}

TEST_F(AmpBlocks, ATotalOfZeroHoldsSendingUntilTheNextBlockSize) {
  Completed(0, 0x0011, 0);
  ASSERT_TRUE(l2c_amp_send_on_ll(0x0011, Frame(100, 0x0011)));
  EXPECT_EQ(AmpSent(), 0u);
  const uint8_t size[] = {0x00, 0xDC, 0x05, 0xE8, 0x03, 0x04, 0x00};
  l2c_amp_process_read_data_block_size_complete(1, size, sizeof size);
  EXPECT_EQ(AmpSent(), 1u);
}

// Completions for a handle no logical link has are the controller's only:
// they never return blocks to another link.
TEST_F(AmpBlocks, CompletionsForAnUnknownHandleCountOnTheControllerOnly) {
  // The channel's logical link has handle 0 this time.
  ASSERT_TRUE(L2CA_AmpAssignment(0x40, 0, 0x0011));
  ASSERT_TRUE(L2CA_AmpAssignment(0x40, 1, 0x0000));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(l2c_amp_send_on_ll(0x0000, Frame(1500, 0x0000)));
  ASSERT_EQ(AmpSent(), 2u);
  Completed(8, 0x0055, 2);  // nobody's handle
  EXPECT_EQ(AmpSent(), 0u) << "link 0's own blocks are still out";
  Completed(8, 0x0000, 2);
  EXPECT_EQ(AmpSent(), 1u);
  L2CA_AmpRemoveChannel(1, 0x0000);
}

// The channels of the AMP controller's frames, in the order they went.
std::vector<uint16_t> g_amp_cids;
uint8_t RecordAmp(uint8_t ctrl_id, BT_HDR* p) {
  const uint8_t* d = bt_hdr_data(p);
  if (ctrl_id == 1 && p->len >= 8) g_amp_cids.push_back(static_cast<uint16_t>(d[6] | (d[7] << 8)));
  GKI_freebuf(p);
  return 1;
}

// Two channels share one logical link: when blocks come back, the channel of
// higher priority is served first, whichever came first; channels of one
// priority take turns in the order they came.
TEST_F(AmpBlocks, ChannelsOfALogicalLinkAreServedByPriority) {
  hcisu_register_amp_send(RecordAmp);
  g_amp_cids.clear();
  // 0x0040 (from SetUp) and 0x0041 open and configured, both on link 0x0011.
  Sig("02 03 04 00 01 10 51 00");
  ASSERT_TRUE(L2CA_ConnectRsp(kPeer, 3, 0x41, 0, 0));
  for (uint16_t cid : {0x40, 0x41}) {
    Sig(Fmt("04 %02x 04 00 %02x 00 00 00", 0x10 + cid, cid));
    tL2CAP_CFG_INFO rsp{};
    ASSERT_TRUE(L2CA_ConfigRsp(cid, &rsp));
    tL2CAP_CFG_INFO req{};
    ASSERT_TRUE(L2CA_ConfigReq(cid, &req));
    tL2C_CCB* c = l2cu_find_ccb_by_cid(nullptr, cid);
    Sig(Fmt("05 %02x 06 00 %02x 00 00 00 00 00", c->local_id, cid));
    ASSERT_EQ(c->chnl_state, CST_OPEN);
  }
  ASSERT_TRUE(L2CA_AmpAssignment(0x41, 1, 0x0011));
  Sent();
  struct Step {
    const char* name;
    uint8_t pri40, pri41;
    std::vector<uint16_t> order;  // peer channels of the frames sent as blocks come back
  };
  const Step steps[] = {
      {"the later channel of higher priority first", L2CAP_CHNL_PRIORITY_LOW, L2CAP_CHNL_PRIORITY_HIGH,
       {0x51, 0x51, 0x50, 0x50}},
      {"the earlier channel of higher priority first", L2CAP_CHNL_PRIORITY_HIGH, L2CAP_CHNL_PRIORITY_MEDIUM,
       {0x50, 0x50, 0x51, 0x51}},
      {"one priority: in the order they came", L2CAP_CHNL_PRIORITY_LOW, L2CAP_CHNL_PRIORITY_LOW,
       {0x50, 0x50, 0x51, 0x51}},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    ASSERT_TRUE(L2CA_SetTxPriority(0x40, st.pri40));
    ASSERT_TRUE(L2CA_SetTxPriority(0x41, st.pri41));
    // Four frames of one block each take all the blocks; the rest waits.
    for (int i = 0; i < 4; ++i) ASSERT_NE(L2CA_DataWrite(0x40, Sdu(600)), L2CAP_DW_FAILED);
    ASSERT_EQ(g_amp_cids.size(), 4u);
    g_amp_cids.clear();
    for (int i = 0; i < 2; ++i) ASSERT_NE(L2CA_DataWrite(0x40, Sdu(600)), L2CAP_DW_FAILED);
    for (int i = 0; i < 2; ++i) ASSERT_NE(L2CA_DataWrite(0x41, Sdu(600)), L2CAP_DW_FAILED);
    EXPECT_TRUE(g_amp_cids.empty());
    // Blocks come back one at a time: one frame each time.
    for (int i = 0; i < 8; ++i) Completed(4, 0x0011, 1);
    EXPECT_EQ(g_amp_cids, st.order);
    g_amp_cids.clear();
  }
}

TEST_F(AmpBlocks, ReturningTheLastChannelFreesTheLogicalLink) {
  EXPECT_TRUE(L2CA_AmpAssignment(0x40, 0, 0x0011));
  EXPECT_FALSE(L2CA_AmpRemoveChannel(1, 0x0011)) << "already freed";
  EXPECT_FALSE(l2c_amp_send_on_ll(0x0011, Frame(10, 0x0011)));
}

}  // namespace
}  // namespace l2ctest
