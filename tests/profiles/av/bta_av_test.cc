// The A/V module on the real AVDTP, AVCTP, L2CAP and HCI edge: the peer's
// AVDTP signals go in as ACL bytes, the module's answers and commands come
// back as the bytes on the wire, and its events as the application sees
// them. The framework's messages are pumped in the test thread, which plays
// the protocol task.
#include <cstring>
#include <string>
#include <vector>

#include "avctp/avct_api.h"
#include "avctp/avrc_api.h"
#include "profiles/av/bta_av_co.h"
#include "profiles/av/bta_av_int.h"
#include "profiles/sys/bta_ar.h"
#include "profiles/sys/bta_sys_int.h"
#include "runtime/gki/gki_int.h"
#include "sdp/sdp_api.h"
#include "tests/avdtp/avdt_test_env.h"

namespace avtest {
namespace {

using avdttest::kMediaPeer;
using avdttest::kSigLcid;
using avdttest::kSigPeer;
using hvp::test::Fmt;
using l2ctest::kPeer;

constexpr uint16_t kMediaLcid = 0x0041;

std::vector<std::string> g_av;  // the application's events, as text
tBTA_AV g_last{};

void AvCb(tBTA_AV_EVT event, tBTA_AV* p) {
  g_last = *p;
  switch (event) {
    case BTA_AV_REGISTER_EVT:
      g_av.push_back(Fmt("register h%02x st%u", p->registr.hndl, p->registr.status));
      break;
    case BTA_AV_OPEN_EVT:
      g_av.push_back(Fmt("open h%02x st%u starting%u", p->open.hndl, p->open.status, p->open.starting));
      break;
    case BTA_AV_START_EVT:
      g_av.push_back(Fmt("start h%02x st%u init%u susp%u", p->start.hndl, p->start.status, p->start.initiator,
                         p->start.suspending));
      break;
    case BTA_AV_SUSPEND_EVT:
      g_av.push_back(Fmt("suspend h%02x init%u st%u", p->suspend.hndl, p->suspend.initiator, p->suspend.status));
      break;
    case BTA_AV_CLOSE_EVT:
      g_av.push_back(Fmt("close h%02x", p->close.hndl));
      break;
    case BTA_AV_STOP_EVT:
      g_av.push_back(Fmt("stop h%02x", p->suspend.hndl));
      EXPECT_EQ(p->suspend.initiator, 0) << "the record is zeroed before it is filled";
      EXPECT_EQ(p->suspend.status, 0);
      break;
    case BTA_AV_REJECT_EVT:
      g_av.push_back(Fmt("reject h%02x", p->reject.hndl));
      break;
    case BTA_AV_PENDING_EVT:
      g_av.push_back("pending");
      break;
    default:
      g_av.push_back(Fmt("ev%u", event));
      break;
  }
}

class AvTest : public avdttest::AvdtTest {
 protected:
  void SetUp() override {
    AvdtTest::SetUp();
    // The test thread is the protocol task, whose mailbox the module posts to.
    saved_task_ = gki_t_task_id;
    gki_t_task_id = BTU_TASK;
    was_ready_ = gki_cb.task[BTU_TASK].state.load();
    gki_cb.task[BTU_TASK].state.store(TASK_READY);
    sdp_init();
    AVRC_Init();
    bta_sys_init();
    appl_trace_level.store(0);
    g_av.clear();
    bta_av_co_cb = tBTA_AV_CO_CB{};
    BTA_AvEnable(BTM_SEC_NONE, features_, AvCb);
    Pump();
    BTA_AvRegister(BTA_AV_CHNL_AUDIO, "hvpd audio", 0);
    Pump();
    ASSERT_EQ(g_av, (std::vector<std::string>{"ev0", "register h41 st0"}));
    g_av.clear();
  }
  void TearDown() override {
    BTA_AvDisable();
    Pump();
    AVCT_Deregister();
    while (auto* p = static_cast<BT_HDR*>(GKI_read_mbox(p_bta_sys_cfg->mbox))) GKI_freebuf(p);
    gki_cb.task[BTU_TASK].state.store(was_ready_);
    gki_t_task_id = saved_task_;
    AvdtTest::TearDown();
  }
  // Runs every message the module posted, and what they post in turn.
  static void Pump() {
    for (int i = 0; i < 1000; ++i) {
      auto* p = static_cast<BT_HDR*>(GKI_read_mbox(p_bta_sys_cfg->mbox));
      if (p == nullptr) return;
      bta_sys_event(p);
    }
    ADD_FAILURE() << "the module keeps posting";
  }
  // The peer opens the signalling channel: the module reports it pending
  // (no stream yet) and waits as acceptor.
  void PeerSigOpens() {
    PeerOpens(kSigPeer, kSigLcid);
    Pump();
    EXPECT_EQ(g_av, std::vector<std::string>{"pending"});
    EXPECT_TRUE(bta_av_cb.sig_tmr.in_use) << "reminded again later";
    g_av.clear();
    Out();
  }
  void PeerSig(const std::string& hex) {
    Cmd(hex);
    Pump();
  }
  static tBTA_AV_SCB* Scb() { return bta_av_cb.p_scb[0]; }
  // The peer opens signalling, configures our source (its sink SEID 1) and
  // answers the capability question the module then asks.
  void PeerConfigures() {
    PeerSigOpens();
    ASSERT_EQ(Scb()->state, BTA_AV_INCOMING_SST);
    PeerSig("10 03 04 04 01 00 07 06 00 00 21 15 02 35");
    const std::vector<std::string> out = Out();
    ASSERT_EQ(out.size(), 2u) << testing::PrintToString(out);
    EXPECT_EQ(out[0], "12 03") << "configuration accepted";
    ASSERT_EQ(out[1].substr(1), "0 02 04") << "capabilities of the peer's end point asked";
    const uint8_t label = hvp::test::Hex(out[1])[0] >> 4;
    PeerSig(Fmt("%x2 02 01 00 07 06 00 00 ff ff 02 35", label));
    EXPECT_EQ(Scb()->wait, 0) << "the acceptor has read the peer's capabilities";
  }

  uint16_t features_ = BTA_AV_FEAT_RCTG;
  uint8_t saved_task_ = 0;
  uint8_t was_ready_ = 0;
};

// The peer as initiator: it configures, opens and starts; the module
// answers as acceptor and reports open and start. The configuration asked
// to be reconfigured, so the start suspends at once.
TEST_F(AvTest, PeerConfiguresOpensAndStartsTheModuleAnswers) {
  ASSERT_NO_FATAL_FAILURE(PeerConfigures());
  PeerSig("20 06 04");
  EXPECT_EQ(Out(), std::vector<std::string>{"22 06"});
  PeerOpens(kMediaPeer, kMediaLcid);
  Pump();
  EXPECT_EQ(g_av, std::vector<std::string>{"open h41 st0 starting0"});
  EXPECT_EQ(Scb()->state, BTA_AV_OPEN_SST);
  EXPECT_EQ(bta_av_cb.audio_open_cnt, 1);
  Out();
  g_av.clear();
  PeerSig("30 07 04");
  const std::vector<std::string> out = Out();
  ASSERT_EQ(out.size(), 2u) << testing::PrintToString(out);
  EXPECT_EQ(out[0], "32 07");
  EXPECT_EQ(out[1].substr(1), "0 09 04") << "suspended at once";
  EXPECT_EQ(g_av, std::vector<std::string>{"start h41 st0 init0 susp1"});
  g_av.clear();
  PeerSig(Fmt("%x2 09", hvp::test::Hex(out[1])[0] >> 4));
  EXPECT_EQ(g_av, std::vector<std::string>{"suspend h41 init1 st0"});
  // The peer starts again: a plain start now.
  g_av.clear();
  PeerSig("40 07 04");
  EXPECT_EQ(Out(), std::vector<std::string>{"42 07"});
  EXPECT_EQ(g_av, std::vector<std::string>{"start h41 st0 init0 susp0"});
  EXPECT_EQ(bta_av_cb.audio_streams, 1);
  g_av.clear();
  // The peer closes: closed and cleaned up, the acceptor is listening again.
  PeerSig("50 08 04");
  EXPECT_EQ(Out(), std::vector<std::string>{"52 08"});
  Sig(Fmt("06 0b 04 00 %02x 00 %02x 00", kMediaLcid, kMediaPeer));
  Pump();
  EXPECT_EQ(g_av, (std::vector<std::string>{"stop h41", "close h41"})) << "the stream stops before it closes";
  EXPECT_EQ(Scb()->state, BTA_AV_INIT_SST);
  EXPECT_EQ(bta_av_cb.audio_open_cnt, 0);
  EXPECT_EQ(bta_av_cb.audio_streams, 0);
}

// The peer aborts an open stream: answered, and once the peer takes the
// media channel down the module reports the stream closed.
TEST_F(AvTest, PeerAbortClosesTheStream) {
  ASSERT_NO_FATAL_FAILURE(PeerConfigures());
  PeerSig("20 06 04");
  PeerOpens(kMediaPeer, kMediaLcid);
  Pump();
  Out();
  g_av.clear();
  PeerSig("30 0a 04");
  EXPECT_EQ(Out(), std::vector<std::string>{"32 0a"});
  Sig(Fmt("06 0c 04 00 %02x 00 %02x 00", kMediaLcid, kMediaPeer));
  Pump();
  EXPECT_EQ(g_av, std::vector<std::string>{"close h41"});
  EXPECT_EQ(Scb()->state, BTA_AV_INIT_SST);
  EXPECT_EQ(bta_av_cb.audio_open_cnt, 0);
}

// Peer configurations the call-outs refuse: the error and category on the wire.
struct RefuseRow {
  const char* name;
  const char* cmd;
  const char* answer;
  uint8_t state;  // the stream's after the refusal
  const char* events;
};
class AvRefuse : public AvTest, public testing::WithParamInterface<RefuseRow> {};
TEST_P(AvRefuse, ConfigurationIsRefusedWithTheCallOutsCode) {
  PeerSigOpens();
  PeerSig(GetParam().cmd);
  EXPECT_EQ(Out(), std::vector<std::string>{GetParam().answer});
  EXPECT_EQ(Scb()->state, GetParam().state);
  EXPECT_EQ(testing::PrintToString(g_av), GetParam().events);
  EXPECT_EQ(Scb()->p_cap, nullptr);
}
INSTANTIATE_TEST_SUITE_P(
    Rows, AvRefuse,
    testing::Values(
        RefuseRow{"Samp48k", "10 03 04 04 01 00 07 06 00 00 11 15 02 35", "13 03 07 c4", BTA_AV_INIT_SST, "{}"},
        RefuseRow{"Stereo", "10 03 04 04 01 00 07 06 00 00 22 15 02 35", "13 03 07 c6", BTA_AV_INIT_SST, "{}"},
        RefuseRow{"Blocks8", "10 03 04 04 01 00 07 06 00 00 21 45 02 35", "13 03 07 dd", BTA_AV_INIT_SST, "{}"},
        RefuseRow{"MaxBitpool60", "10 03 04 04 01 00 07 06 00 00 21 15 02 3c", "13 03 07 ce", BTA_AV_INIT_SST,
                  "{}"},
        // Another codec than our end point's: AVDTP refuses it before the module hears of it.
        RefuseRow{"Mpeg", "10 03 04 04 01 00 07 06 00 01 20 11 00 00", "13 03 00 29", BTA_AV_INCOMING_SST, "{}"}),
    [](const testing::TestParamInfo<RefuseRow>& i) { return std::string(i.param.name); });

// Out-of-state signals from a hostile peer: a second configuration while
// open, a start before any configuration, a flood of discovers; the module
// stays where it is and every command is answered.
TEST_F(AvTest, OutOfStateSignalsLeaveTheStreamAlone) {
  PeerSigOpens();
  PeerSig("10 07 04");
  EXPECT_EQ(Out(), std::vector<std::string>{"13 07 04 31"}) << "start before configuration";
  ASSERT_NO_FATAL_FAILURE(PeerSig("20 03 04 04 01 00 07 06 00 00 21 15 02 35"));
  Out();
  const uint8_t state = Scb()->state;
  for (int i = 0; i < 50; ++i) Cmd(Fmt("%x0 01", i & 0xF));
  Pump();
  EXPECT_FALSE(Out().empty());
  EXPECT_EQ(Scb()->state, state);
  PeerSig("30 03 04 04 01 00 07 06 00 00 21 15 02 35");
  EXPECT_EQ(Out(), std::vector<std::string>{"33 03 00 13"}) << "in use";
  // A lying length: the codec element says 9 bytes but the packet ends.
  PeerSig("40 03 04 04 01 00 07 09 00 00 21");
  const std::vector<std::string> out = Out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].substr(0, 5), "43 03");
}

// The link drops mid-stream: the stream ends closed, every queued buffer
// returned, the counters back at their start.
TEST_F(AvTest, LinkDroppedMidStreamEndsClosedWithTheBuffersBack) {
  ASSERT_NO_FATAL_FAILURE(PeerConfigures());
  PeerSig("20 06 04");
  PeerOpens(kMediaPeer, kMediaLcid);
  Pump();
  Out();
  PeerSig("30 07 04");
  const std::vector<std::string> out = Out();
  ASSERT_EQ(out.size(), 2u) << testing::PrintToString(out);
  PeerSig(Fmt("%x2 09", hvp::test::Hex(out[1])[0] >> 4));
  PeerSig("40 07 04");
  Out();
  ASSERT_TRUE(Scb()->co_started);
  // Media waiting in the stream's queue.
  for (int i = 0; i < 3; ++i) {
    auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
    ASSERT_NE(p, nullptr);
    GKI_enqueue(&Scb()->a2d_q, p);
  }
  const uint16_t free_before = GKI_poolfreecount(GKI_POOL_ID_3);
  g_av.clear();
  // Disconnection Complete for the link.
  l2c_link_hci_disc_comp(l2ctest::kHandle, 0x08);
  Pump();
  EXPECT_EQ(g_av, (std::vector<std::string>{"stop h41", "close h41"}));
  EXPECT_EQ(Scb()->state, BTA_AV_INIT_SST);
  EXPECT_EQ(Scb()->a2d_q.count, 0);
  EXPECT_EQ(GKI_poolfreecount(GKI_POOL_ID_3), free_before + 3);
  EXPECT_EQ(bta_av_cb.conn_lcb, 0);
  EXPECT_EQ(bta_av_cb.audio_open_cnt, 0);
}

// Registration: a second audio stream takes slot 1, a third finds no slot;
// a service name is cut to 34 characters in the message.
TEST_F(AvTest, ThirdRegistrationFailsAndNamesAreCut) {
  BTA_AvRegister(BTA_AV_CHNL_AUDIO, "0123456789012345678901234567890123456789", 1);
  auto* p = static_cast<tBTA_AV_API_REG*>(GKI_read_mbox(p_bta_sys_cfg->mbox));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p->p_service_name), "0123456789012345678901234567890123");
  bta_sys_event(&p->hdr);
  Pump();
  BTA_AvRegister(BTA_AV_CHNL_AUDIO, "third", 2);
  BTA_AvRegister(BTA_AV_CHNL_VIDEO, "video", 3);
  BTA_AvRegister(0x20, "bad", 4);
  Pump();
  EXPECT_EQ(g_av, (std::vector<std::string>{"register h42 st0", "register h00 st4", "register h00 st4",
                                            "register h00 st4"}));
  EXPECT_EQ(bta_av_cb.reg_audio, 3);
  EXPECT_NE(bta_av_cb.p_scb[1], nullptr);
}

// Enabled again while the pending-peer timer runs: the framework's timer
// list stays whole.
TEST_F(AvTest, EnableAgainWithATimerRunningKeepsTheTimerListWhole) {
  PeerSigOpens();
  ASSERT_TRUE(bta_av_cb.sig_tmr.in_use);
  tGKI_TIMER_LIST_ENTRY other{};
  bta_sys_start_timer(&other, 0x7F00, 60000);
  BTA_AvEnable(BTM_SEC_NONE, features_, AvCb);
  Pump();
  EXPECT_FALSE(bta_av_cb.sig_tmr.in_use);
  bta_sys_stop_timer(&other);
  EXPECT_EQ(bta_sys_cb.ptim_cb.timer_queue.p_first, nullptr) << "no entry left behind";
}

// The role-change hook re-posts an open request that waited for a switch:
// done when the switch succeeded (status 0) or the link is gone (2, unknown
// connection), failed for any other status.
TEST_F(AvTest, RoleSwitchIsDoneWithStatusZeroOrTwo) {
  for (const uint8_t status : {uint8_t{0}, uint8_t{2}, uint8_t{0x23}}) {
    SCOPED_TRACE(status);
    tBTA_AV_SCB* p_scb = Scb();
    bdcpy(p_scb->peer_addr, kPeer);
    p_scb->q_tag = BTA_AV_Q_TAG_OPEN;
    p_scb->q_open = tBTA_AV_API_OPEN{};
    p_scb->q_open.hdr.event = BTA_AV_API_OPEN_EVT;
    p_scb->q_open.hdr.layer_specific = p_scb->hndl;
    bta_av_cb.rs_idx = 1;
    bta_sys_notify_role_chg(kPeer, BTM_ROLE_MASTER, status);
    uint8_t res = 0xFF;
    while (auto* p = static_cast<BT_HDR*>(GKI_read_mbox(p_bta_sys_cfg->mbox))) {
      if (p->event == BTA_AV_API_OPEN_EVT) res = reinterpret_cast<tBTA_AV_API_OPEN*>(p)->switch_res;
      GKI_freebuf(p);
    }
    EXPECT_EQ(res, status == 0 || status == 2 ? BTA_AV_RS_OK : BTA_AV_RS_FAIL);
    EXPECT_EQ(bta_av_cb.rs_idx, 0);
    p_scb->q_tag = BTA_AV_Q_TAG_NONE;
  }
}

// The stream tables themselves, with actions that only record their number:
// (state, event) gives the actions and the next state of the Parts' tables.
std::vector<int> g_acts;
template <int N>
void Rec(tBTA_AV_SCB*, tBTA_AV_DATA*) {
  g_acts.push_back(N);
}
template <int... I>
constexpr std::array<tBTA_AV_ACT, sizeof...(I)> RecTable(std::integer_sequence<int, I...>) {
  return {Rec<I>...};
}
const auto kRecTbl = RecTable(std::make_integer_sequence<int, BTA_AV_ACTION_NONE>{});

struct SstRow {
  uint8_t state;
  uint16_t event;
  std::vector<int> acts;
  uint8_t next;
};
TEST(AvStreamTable, RowsGiveTheirActionsAndNextState) {
  const std::vector<SstRow> rows = {
      {BTA_AV_INIT_SST, BTA_AV_API_OPEN_EVT, {0}, BTA_AV_OPENING_SST},
      {BTA_AV_INIT_SST, BTA_AV_STR_CONFIG_IND_EVT, {19}, BTA_AV_INIT_SST},
      {BTA_AV_INIT_SST, BTA_AV_ACP_CONNECT_EVT, {}, BTA_AV_INCOMING_SST},
      {BTA_AV_INIT_SST, BTA_AV_AP_START_EVT, {}, BTA_AV_INIT_SST},
      {BTA_AV_INCOMING_SST, BTA_AV_API_CLOSE_EVT, {43, 4}, BTA_AV_CLOSING_SST},
      {BTA_AV_INCOMING_SST, BTA_AV_CI_SETCONFIG_OK_EVT, {7, 8}, BTA_AV_INCOMING_SST},
      {BTA_AV_INCOMING_SST, BTA_AV_CI_SETCONFIG_FAIL_EVT, {7, 1}, BTA_AV_INIT_SST},
      {BTA_AV_INCOMING_SST, BTA_AV_STR_OPEN_OK_EVT, {9}, BTA_AV_OPEN_SST},
      {BTA_AV_INCOMING_SST, BTA_AV_AVDT_DISCONNECT_EVT, {43, 1}, BTA_AV_INIT_SST},
      {BTA_AV_OPENING_SST, BTA_AV_SDP_DISC_OK_EVT, {13}, BTA_AV_OPENING_SST},
      {BTA_AV_OPENING_SST, BTA_AV_SDP_DISC_FAIL_EVT, {14}, BTA_AV_INIT_SST},
      {BTA_AV_OPENING_SST, BTA_AV_STR_OPEN_OK_EVT, {8, 9}, BTA_AV_OPEN_SST},
      {BTA_AV_OPENING_SST, BTA_AV_STR_GETCAP_FAIL_EVT, {17}, BTA_AV_CLOSING_SST},
      {BTA_AV_OPENING_SST, BTA_AV_STR_CONFIG_IND_EVT, {3}, BTA_AV_INCOMING_SST},
      {BTA_AV_OPENING_SST, BTA_AV_AVRC_TIMER_EVT, {44}, BTA_AV_OPENING_SST},
      {BTA_AV_OPENING_SST, BTA_AV_AVDT_DISCONNECT_EVT, {21}, BTA_AV_INIT_SST},
      {BTA_AV_OPEN_SST, BTA_AV_AP_START_EVT, {22}, BTA_AV_OPEN_SST},
      {BTA_AV_OPEN_SST, BTA_AV_API_RECONFIG_EVT, {24}, BTA_AV_RCFG_SST},
      {BTA_AV_OPEN_SST, BTA_AV_API_RC_OPEN_EVT, {42, 39}, BTA_AV_OPEN_SST},
      {BTA_AV_OPEN_SST, BTA_AV_STR_WRITE_CFM_EVT, {29, 25}, BTA_AV_OPEN_SST},
      {BTA_AV_OPEN_SST, BTA_AV_AVRC_TIMER_EVT, {39, 40}, BTA_AV_OPEN_SST},
      {BTA_AV_OPEN_SST, BTA_AV_AVDT_DISCONNECT_EVT, {28}, BTA_AV_INIT_SST},
      {BTA_AV_OPEN_SST, BTA_AV_ACP_CONNECT_EVT, {}, BTA_AV_OPEN_SST},
      {BTA_AV_RCFG_SST, BTA_AV_STR_CLOSE_EVT, {33}, BTA_AV_RCFG_SST},
      {BTA_AV_RCFG_SST, BTA_AV_STR_OPEN_OK_EVT, {31}, BTA_AV_OPEN_SST},
      {BTA_AV_RCFG_SST, BTA_AV_STR_SUSPEND_CFM_EVT, {35}, BTA_AV_RCFG_SST},
      {BTA_AV_RCFG_SST, BTA_AV_AVDT_CONNECT_EVT, {37}, BTA_AV_RCFG_SST},
      {BTA_AV_RCFG_SST, BTA_AV_AVDT_DISCONNECT_EVT, {34}, BTA_AV_RCFG_SST},
      {BTA_AV_CLOSING_SST, BTA_AV_STR_SECURITY_IND_EVT, {38}, BTA_AV_CLOSING_SST},
      {BTA_AV_CLOSING_SST, BTA_AV_SDP_DISC_OK_EVT, {14}, BTA_AV_INIT_SST},
      {BTA_AV_CLOSING_SST, BTA_AV_AVDT_DISCONNECT_EVT, {28}, BTA_AV_INIT_SST},
      {BTA_AV_CLOSING_SST, BTA_AV_AP_START_EVT, {}, BTA_AV_CLOSING_SST},
  };
  tBTA_AV_SCB scb{};
  scb.p_act_tbl = kRecTbl.data();
  for (const SstRow& r : rows) {
    scb.state = r.state;
    g_acts.clear();
    tBTA_AV_DATA d{};
    bta_av_ssm_execute(&scb, r.event, &d);
    EXPECT_EQ(g_acts, r.acts) << "state " << int(r.state) << " event " << std::hex << r.event;
    EXPECT_EQ(scb.state, r.next) << "state " << int(r.state) << " event " << std::hex << r.event;
  }
}

// A configuration indication for slot 1 while slot 0 is INCOMING moves the
// incoming role to slot 1.
TEST(AvStreamTable, ConfigurationForTheOtherSlotTakesTheIncomingRole) {
  tBTA_AV_SCB s0{}, s1{};
  s0.p_act_tbl = s1.p_act_tbl = kRecTbl.data();
  s0.state = BTA_AV_INCOMING_SST;
  tBTA_AV_SCB* saved[2] = {bta_av_cb.p_scb[0], bta_av_cb.p_scb[1]};
  bta_av_cb.p_scb[0] = &s0;
  bta_av_cb.p_scb[1] = &s1;
  g_acts.clear();
  tBTA_AV_DATA d{};
  bta_av_ssm_execute(&s1, BTA_AV_STR_CONFIG_IND_EVT, &d);
  EXPECT_EQ(g_acts, std::vector<int>{3}) << "bta_av_config_ind";
  EXPECT_EQ(s0.state, BTA_AV_INIT_SST);
  EXPECT_EQ(s1.state, BTA_AV_INCOMING_SST);
  bta_av_cb.p_scb[0] = saved[0];
  bta_av_cb.p_scb[1] = saved[1];
}

// A peer offering three usable SBC sinks: the call-outs keep two and never
// write past them; the record after stays whole.
TEST(AvCallOuts, ThirdSbcSinkIsIgnored) {
  bta_av_co_cb = tBTA_AV_CO_CB{};
  const BD_ADDR peer = {1, 2, 3, 4, 5, 6};
  bta_av_co_audio_disc_res(0x41, 3, 3, peer);
  bta_av_co_cb.inc = 1;  // the acceptor's record of every sink
  const tBTA_AV_CO_SNK next_before = bta_av_co_cb.snk[1];
  for (uint8_t i = 0; i < 3; ++i) {
    uint8_t caps[AVDT_CODEC_SIZE] = {6, 0x00, 0x00, 0xFF, 0xFF, 0x02, 0x35};
    uint8_t idx = i, np = 0, pi[AVDT_PROTECT_SIZE] = {};
    bta_av_co_audio_getconfig(0x41, 0, caps, &idx, static_cast<uint8_t>(i + 1), &np, pi);
  }
  const tBTA_AV_CO_SNK& s = bta_av_co_cb.snk[0];
  EXPECT_EQ(s.num_good, 2);
  EXPECT_EQ(s.sep[0].seid, 1);
  EXPECT_EQ(s.sep[1].seid, 2);
  EXPECT_EQ(s.num_snks, 3) << "the field after the slots";
  EXPECT_EQ(std::memcmp(&bta_av_co_cb.snk[1], &next_before, sizeof next_before), 0);
}

// The initiator's choice: MPEG first, SBC second; the SBC end point is
// taken with the configuration of the preference.
TEST(AvCallOuts, MpegIsPassedOverForSbc) {
  bta_av_co_cb = tBTA_AV_CO_CB{};
  const BD_ADDR peer = {1, 2, 3, 4, 5, 7};
  bta_av_co_audio_disc_res(0x41, 2, 2, peer);
  uint8_t mpeg[AVDT_CODEC_SIZE] = {6, 0x00, 0x01, 0x20, 0x11, 0x00, 0x00};
  uint8_t idx = 0, np = 0, pi[AVDT_PROTECT_SIZE] = {};
  EXPECT_EQ(bta_av_co_audio_getconfig(0x41, 1, mpeg, &idx, 1, &np, pi), A2D_FAIL);
  uint8_t sbc[AVDT_CODEC_SIZE] = {6, 0x00, 0x00, 0xFF, 0xFF, 0x02, 0x35};
  idx = 1;
  EXPECT_EQ(bta_av_co_audio_getconfig(0x41, 0, sbc, &idx, 2, &np, pi), A2D_SUCCESS);
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(hvp::test::ToHex(std::span<const uint8_t>(sbc, 7)), "06 00 00 21 15 02 35");
}

}  // namespace
}  // namespace avtest
