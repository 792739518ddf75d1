// What a peer's signalling can make this side hold: answers per C-frame and
// per link are bounded and come from a share of pool 2 that leaves the rest
// to the other paths and the controller's events; the controller's window
// survives links that end without a clean disconnect, and never grows past
// the controller's buffers.
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/log.h"
#include "sdp/sdp_api.h"
#include "tests/l2cap/l2c_test_env.h"

namespace l2ctest {
namespace {

constexpr BD_ADDR kPeer2 = {0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x02};

class FloodTest : public L2capTest {
 protected:
  void SetUp() override {
    L2capTest::SetUp();
    ASSERT_EQ(Register(0x1001, ServerInfo()), 0x1001);
    for (uint8_t id = 0; id < GKI_NUM_FIXED_BUF_POOLS; ++id) free_[id] = GKI_poolfreecount(id);
  }
  // n commands of 4 bytes each (code, identifier, no data) in one C-frame.
  static std::string Frame(uint8_t code, int n) {
    std::string f;
    for (int i = 0; i < n; ++i) f += Fmt("%02x %02x 00 00 ", code, (i % 255) + 1);
    return f;
  }
  // Completed packets for the handle, as the controller reports them.
  static void Completed(uint16_t handle, uint16_t n) {
    const Bytes b = Hex(Fmt("01 %02x %02x %02x %02x", handle & 0xFF, handle >> 8, n & 0xFF, n >> 8));
    l2c_link_process_num_completed_pkts(b.data(), static_cast<uint16_t>(b.size()));
  }
  // Sends and acknowledges until nothing more leaves; what left.
  std::vector<std::string> DrainAll(uint16_t handle = kHandle) {
    std::vector<std::string> all;
    for (int round = 0; round < 100; ++round) {
      std::vector<std::string> got = SigSent();
      if (got.empty() && round > 0) break;
      all.insert(all.end(), got.begin(), got.end());
      Completed(handle, static_cast<uint16_t>(got.size()));
    }
    return all;
  }
  uint16_t free_[GKI_NUM_FIXED_BUF_POOLS] = {};
};

// One C-frame full of Echo Requests: at most the per-frame bound of answers,
// the rest counted as dropped; every answer goes out once the controller
// takes it, and every buffer comes back.
TEST_F(FloodTest, OneFrameOfEchoRequestsGetsBoundedAnswers) {
  Link();
  Sig(Frame(L2CAP_CMD_ECHO_REQ, L2CAP_SIG_MTU / 4));
  const std::vector<std::string> sent = DrainAll();
  ASSERT_EQ(sent.size(), L2CAP_MAX_ANSWERS_PER_PKT);
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], Fmt("09 %02x 00 00", static_cast<unsigned>(i + 1)));
  EXPECT_EQ(L2CA_DroppedAnswers(), static_cast<uint32_t>(L2CAP_SIG_MTU / 4 - L2CAP_MAX_ANSWERS_PER_PKT));
  for (uint8_t id = 0; id < GKI_NUM_FIXED_BUF_POOLS; ++id) EXPECT_EQ(GKI_poolfreecount(id), free_[id]) << "pool " << +id;
}

struct FloodCase {
  const char* name;
  uint8_t code;
  const char* cmd;  // one command's data after its header
};

// Every request a peer can send without a channel of its own.
const FloodCase kFloodCases[] = {
    {"echo", L2CAP_CMD_ECHO_REQ, "01 02 03 04"},
    {"info", L2CAP_CMD_INFO_REQ, "02 00"},
    {"conn_req_unknown_psm", L2CAP_CMD_CONN_REQ, "05 00 40 00"},
    {"conn_req_reserved_cid", L2CAP_CMD_CONN_REQ, "01 10 20 00"},
    {"create_chan_unknown_psm", L2CAP_CMD_AMP_CONN_REQ, "05 00 40 00 01"},
    {"config_req_unknown_cid_continued", L2CAP_CMD_CONFIG_REQ, "49 00 01 00"},
    {"disc_req_unknown_cid", L2CAP_CMD_DISC_REQ, "49 00 40 00"},
    {"unknown_code", 0x30, ""},
    {"short_request", L2CAP_CMD_CONN_REQ, "01"},
};

class FloodTable : public FloodTest, public ::testing::WithParamInterface<FloodCase> {};

// A stalled controller (no completed packets) and 300 C-frames of 8
// requests each: the link's queue stays bounded, pool 2 keeps its floor,
// no other pool is touched; once the controller takes packets again the
// queued answers leave and a normal channel opens and carries data.
TEST_P(FloodTable, StalledLinkHoldsABoundedQueueAndRecovers) {
  l2c_link_processs_num_bufs(4);
  tL2C_LCB* p_lcb = Link();
  const Bytes data = Hex(GetParam().cmd);
  std::string one;
  for (int k = 0; k < 8; ++k) {
    one += Fmt("%02x %02x %02x 00 ", GetParam().code, k + 1, static_cast<unsigned>(data.size())) + GetParam().cmd + " ";
  }
  size_t sent = 0;
  for (int i = 0; i < 300; ++i) {
    Sig(one);
    sent += SigSent().size();
    ASSERT_LE(p_lcb->link_xmit_data_q.count, L2CAP_MAX_LINK_SIG_QUEUE);
    ASSERT_GT(GKI_poolfreecount(GKI_POOL_ID_2), L2CA_AnswerFloor(GKI_POOL_ID_2));
  }
  EXPECT_EQ(sent, 4u) << "the controller's window";
  EXPECT_EQ(GKI_poolfreecount(GKI_POOL_ID_3), free_[GKI_POOL_ID_3]);
  EXPECT_EQ(GKI_poolfreecount(GKI_POOL_ID_4), free_[GKI_POOL_ID_4]);
  EXPECT_GT(L2CA_DroppedAnswers(), 2000u);
  EXPECT_TRUE(g_ev.empty());
  Completed(kHandle, 4);
  const std::vector<std::string> rest = DrainAll();
  EXPECT_EQ(rest.size(), L2CAP_MAX_LINK_SIG_QUEUE);
  EXPECT_EQ(GKI_poolfreecount(GKI_POOL_ID_2), free_[GKI_POOL_ID_2]);
  // A normal client on the same link.
  Sig("02 70 04 00 01 10 41 00");
  ASSERT_EQ(g_ev, (std::vector<std::string>{"conn_ind 0040 1001 112"}));
  ASSERT_TRUE(L2CA_ConnectRsp(kPeer, 0x70, 0x40, 0, 0));
  Sig("04 71 04 00 40 00 00 00");
  tL2CAP_CFG_INFO cfg{};
  ASSERT_TRUE(L2CA_ConfigRsp(0x40, &cfg));
  ASSERT_TRUE(L2CA_ConfigReq(0x40, &cfg));
  std::vector<std::string> sig = DrainAll();
  ASSERT_EQ(sig.size(), 3u);
  Sig(Fmt("05 %s 06 00 40 00 00 00 00 00", sig[2].substr(3, 2).c_str()));
  ASSERT_EQ(l2cu_find_ccb_by_cid(nullptr, 0x40)->chnl_state, CST_OPEN);
  EXPECT_EQ(L2CA_DataWrite(0x40, Sdu(10)), L2CAP_DW_SUCCESS);
  EXPECT_EQ(Sent().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FloodTable, ::testing::ValuesIn(kFloodCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Answers never take the last third of pool 2, whoever else holds the rest.
TEST_F(FloodTest, AnswersLeavePoolTwoTheirFloor) {
  Link();
  std::vector<void*> held;
  while (GKI_poolfreecount(GKI_POOL_ID_2) > L2CA_AnswerFloor(GKI_POOL_ID_2) + 1) {
    held.push_back(GKI_getpoolbuf(GKI_POOL_ID_2));
  }
  const uint32_t dropped = L2CA_DroppedAnswers();
  {
    // The transport holds what it was given, as a busy one does: no answer
    // comes back to the pool while the frame is handled.
    auto hold = HciSink::Get().Hold();
    Sig(Frame(L2CAP_CMD_ECHO_REQ, 3));
  }
  // One buffer above the floor: one answer, the other two dropped.
  EXPECT_EQ(SigSent().size(), 1u) << "an answer took the floor";
  EXPECT_EQ(L2CA_DroppedAnswers() - dropped, 2u);
  EXPECT_GE(GKI_poolfreecount(GKI_POOL_ID_2), L2CA_AnswerFloor(GKI_POOL_ID_2) + 1) << "the answers are back";
  for (uint8_t id = 3; id < GKI_NUM_FIXED_BUF_POOLS; ++id) EXPECT_EQ(GKI_poolfreecount(id), free_[id]) << "pool " << +id;
  for (void* p : held) GKI_freebuf(p);
  BT_HDR* p4 = L2CA_AllocAnswerBuf(GKI_POOL_ID_4);
  ASSERT_NE(p4, nullptr) << "another pool's share is its own";
  EXPECT_EQ(GKI_get_buf_size(p4), GKI_get_pool_bufsize(GKI_POOL_ID_4));
  GKI_freebuf(p4);
}

// A link that ends without Disconnection Complete (its timer runs out while
// disconnecting) gives its unacknowledged packets back: the next link sends.
TEST_F(FloodTest, LinkEndingOnItsTimerReturnsItsShareOfTheWindow) {
  l2c_link_processs_num_bufs(2);
  tL2C_LCB* a = Link();
  Sig(Frame(L2CAP_CMD_ECHO_REQ, 4));
  EXPECT_EQ(SigSent().size(), 2u);
  ASSERT_EQ(l2cb.controller_xmit_window, 0);
  a->link_state = LINK_DISCONNECTING;
  l2c_link_timeout(a);
  EXPECT_FALSE(a->in_use);
  EXPECT_EQ(l2cb.controller_xmit_window, 2);
  tL2C_LCB* b = Link(2, kPeer2);
  l2c_rcv_acl_data(AclBuf(2, L2CAP_SIGNALLING_CID, Hex("08 01 00 00 08 02 00 00")));
  EXPECT_EQ(SigSent().size(), 2u) << "the second link is not deaf";
  EXPECT_EQ(b->sent_not_acked, 2);
}

// The controller reporting more completed packets than were sent (or for a
// handle that is gone) never opens the window past its buffers.
TEST_F(FloodTest, CompletedPacketsBeyondWhatWasSentAreNotCredited) {
  l2c_link_processs_num_bufs(3);
  Link();
  Sig(Frame(L2CAP_CMD_ECHO_REQ, 2));
  ASSERT_EQ(SigSent().size(), 2u);
  ASSERT_EQ(l2cb.controller_xmit_window, 1);
  Completed(kHandle, 40);
  EXPECT_EQ(l2cb.controller_xmit_window, 3);
  Completed(0x0777, 40);
  EXPECT_EQ(l2cb.controller_xmit_window, 3);
  Sig(Frame(L2CAP_CMD_ECHO_REQ, 10));
  EXPECT_EQ(SigSent().size(), 3u) << "no more in flight than the controller's buffers";
}

// A failed Connection Complete for a link in the wrong state ends no other
// link still waiting for its handle.
TEST_F(FloodTest, FailedConnectionCompleteInTheWrongStateEndsNoOtherLink) {
  tL2C_LCB* waiting = l2cu_allocate_lcb(kPeer, FALSE);
  waiting->link_state = LINK_CONNECTING;
  tL2C_LCB* holding = l2cu_allocate_lcb(kPeer2, FALSE);
  holding->link_state = LINK_HOLDING;
  ASSERT_EQ(waiting->handle, L2C_INVALID_HANDLE);
  EXPECT_FALSE(l2c_link_hci_conn_comp(0x04, 0x0005, kPeer2));
  EXPECT_TRUE(waiting->in_use);
  EXPECT_EQ(waiting->link_state, LINK_CONNECTING);
  EXPECT_TRUE(l2c_link_hci_conn_comp(0x00, 0x0006, kPeer));
  EXPECT_EQ(waiting->link_state, LINK_CONNECTED);
}

// Configuration Requests with the continuation flag on an SDP channel, each
// answered by the SDP layer: the answers stay within the link's bound while
// the controller takes nothing, and the channel still opens afterwards.
TEST_F(FloodTest, ContinuedConfigurationRequestsOnAnSdpChannelAreBounded) {
  sdp_init();
  BTM_SetSecurityLevel(FALSE, "sdp", 51, BTM_SEC_NONE, 1, 0, 0);
  l2c_link_processs_num_bufs(4);
  tL2C_LCB* p_lcb = Link();
  Sig("02 01 04 00 01 00 41 00");
  const std::vector<std::string> setup = DrainAll();
  ASSERT_EQ(setup.size(), 2u);
  EXPECT_EQ(setup[0], "03 01 08 00 40 00 41 00 00 00 00 00");
  ASSERT_EQ(setup[1].substr(0, 2), "04") << "SDP's own Configuration Request";
  std::string frame;
  for (int k = 0; k < 8; ++k) frame += Fmt("04 %02x 04 00 40 00 01 00 ", 0x10 + k);
  for (int i = 0; i < 300; ++i) {
    Sig(frame);
    ASSERT_LE(p_lcb->link_xmit_data_q.count, L2CAP_MAX_LINK_SIG_QUEUE);
    ASSERT_GT(GKI_poolfreecount(GKI_POOL_ID_2), L2CA_AnswerFloor(GKI_POOL_ID_2));
  }
  EXPECT_GT(L2CA_DroppedAnswers(), 2000u);
  const size_t queued = DrainAll().size();
  EXPECT_EQ(queued, 4u + L2CAP_MAX_LINK_SIG_QUEUE);
  Sig("04 30 04 00 40 00 00 00");
  Sig(Fmt("05 %s 06 00 40 00 00 00 00 00", setup[1].substr(3, 2).c_str()));
  EXPECT_EQ(DrainAll(), (std::vector<std::string>{"05 30 06 00 41 00 00 00 00 00"}));
  tL2C_CCB* p = l2cu_find_ccb_by_cid(p_lcb, 0x40);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->chnl_state, CST_OPEN);
  EXPECT_EQ(GKI_poolfreecount(GKI_POOL_ID_2), free_[GKI_POOL_ID_2]);
}

// Lines a peer's commands cause are rate-limited per site, whatever it sends
// and however often; at the default trace level.
TEST_F(FloodTest, PeerDrivenLinesAreRateLimited) {
  const std::string log = ::testing::TempDir() + "/hvpd-l2c-flood-" + std::to_string(getpid()) + ".log";
  std::remove(log.c_str());
  setenv("HVPD_LOG_FILE", log.c_str(), 1);
  hvp_log_reopen();
  l2cb.l2cap_trace_level = BT_TRACE_LEVEL_WARNING;
  l2c_link_processs_num_bufs(1);  // a stalled controller: answers are dropped
  Link();
  const char* frames[] = {
      "01 01 04 00 01 00 30 00",              // Command Reject, MTU
      "01 02 06 00 02 00 49 00 40 00",        // Command Reject, invalid CID
      "02 03 04 00 05 00 40 00",              // Connection Request, unknown PSM
      "02 04 04 00 01 10 20 00",              // reserved source CID
      "04 05 04 00 49 00 01 00",              // Configuration Request, unknown CID
      "06 06 04 00 49 00 40 00",              // Disconnection Request, unknown CID
      "30 07 00 00",                          // unknown code
      "0b 08 08 00 02 00 00 00 b8 00 00 00",  // Information Response nobody asked for
      "03 09 08 00 49 00 49 00 00 00 00 00",  // Connection Response, unknown CID
      "08 0a 05 00 01",                       // overrunning its packet
  };
  for (int i = 0; i < 500; ++i) {
    for (const char* f : frames) Sig(f);
    SigSent();
  }
  l2cb.l2cap_trace_level = 0;
  unsetenv("HVPD_LOG_FILE");
  hvp_log_reopen();
  std::ifstream in(log);
  int lines = 0;
  for (std::string l; std::getline(in, l);) lines += l.find("L2CAP") != std::string::npos ? 1 : 0;
  std::remove(log.c_str());
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, 40) << "5000 commands, each site at most a few lines";
  EXPECT_GT(L2CA_DroppedAnswers(), 2400u);
}

}  // namespace
}  // namespace l2ctest
