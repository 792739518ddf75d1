// Links and the transmit path: the controller's buffers shared among links,
// the window across a dropped link, segmentation, channel priorities and
// congestion; the receive path's checks, held packets, and the reassembly
// hooks the H4 reader calls.
#include "runtime/main/ksn_bringup.h"
#include "tests/support/hci_test_util.h"
#include "tests/l2cap/l2c_test_env.h"

namespace l2ctest {
namespace {

constexpr BD_ADDR kPeer2 = {0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x02};
constexpr BD_ADDR kPeer3 = {0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x03};

struct AllocCase {
  uint16_t bufs;
  int high, normal;
  std::vector<uint16_t> quotas;  // high links first, then normal, in pool order
  uint16_t rr_quota;
};

class AllocTable : public L2capTest, public ::testing::WithParamInterface<AllocCase> {};

TEST_P(AllocTable, SharesTheControllersBuffers) {
  const AllocCase& c = GetParam();
  l2c_link_processs_num_bufs(c.bufs);
  const uint8_t* addrs[] = {kPeer, kPeer2, kPeer3};
  std::vector<tL2C_LCB*> links;
  for (int i = 0; i < c.high + c.normal; ++i) {
    links.push_back(Link(static_cast<uint16_t>(i + 1), addrs[i]));
    if (i < c.high) links.back()->acl_priority = 1;
  }
  l2c_link_adjust_allocation();
  std::vector<uint16_t> got;
  for (tL2C_LCB* l : links) got.push_back(l->link_xmit_quota);
  EXPECT_EQ(got, c.quotas);
  EXPECT_EQ(l2cb.round_robin_quota, c.rr_quota);
}

INSTANTIATE_TEST_SUITE_P(Cases, AllocTable,
                         ::testing::Values(AllocCase{8, 0, 2, {4, 4}, 0}, AllocCase{8, 0, 3, {3, 3, 2}, 0},
                                           AllocCase{8, 1, 2, {4, 2, 2}, 0}, AllocCase{3, 1, 2, {2, 0, 0}, 1},
                                           AllocCase{1, 0, 3, {0, 0, 0}, 1}));

class LinkTest : public L2capTest {
 protected:
  void SetUp() override {
    L2capTest::SetUp();
    ASSERT_EQ(Register(0x1001, ServerInfo()), 0x1001);
  }
  // An OPEN channel on the link, made by hand.
  tL2C_CCB* Channel(tL2C_LCB* p_lcb, uint16_t rcid, uint8_t pri = L2CAP_CHNL_PRIORITY_LOW) {
    tL2C_CCB* p = l2cu_allocate_ccb(p_lcb, 0);
    p->p_rcb = l2cu_find_rcb_by_psm(0x1001);
    p->remote_cid = rcid;
    p->chnl_state = CST_OPEN;
    p->config_done = IB_CFG_DONE | OB_CFG_DONE | RECONFIG_FLAG;
    l2cu_change_pri_ccb(p, pri);
    return p;
  }
  static int Acl(const std::vector<std::string>& sent) { return static_cast<int>(sent.size()); }
};

TEST_F(LinkTest, DroppedLinkReturnsItsUnacknowledgedPacketsToTheWindow) {
  l2c_link_processs_num_bufs(4);
  tL2C_LCB* a = Link(1, kPeer);
  tL2C_LCB* b = Link(2, kPeer2);
  tL2C_CCB* ca = Channel(a, 0x50);
  Channel(b, 0x51);
  for (int i = 0; i < 2; ++i) ASSERT_NE(L2CA_DataWrite(ca->local_cid, Sdu(20)), L2CAP_DW_FAILED);
  EXPECT_EQ(Acl(Sent()), 2);
  EXPECT_EQ(l2cb.controller_xmit_window, 2);
  EXPECT_EQ(a->sent_not_acked, 2);
  ASSERT_TRUE(l2c_link_hci_disc_comp(1, 0x08));
  EXPECT_EQ(l2cb.controller_xmit_window, 4) << "the controller frees what the dropped link held";
  // A later completion for the gone handle adds nothing.
  l2c_link_process_num_completed_pkts(Hex("01 01 00 02 00").data(), 5);
  EXPECT_EQ(l2cb.controller_xmit_window, 4);
}

TEST_F(LinkTest, OutstandingPacketsNeverExceedTheWindow) {
  l2c_link_processs_num_bufs(2);
  tL2C_LCB* a = Link();
  tL2C_CCB* c = Channel(a, 0x50);
  c->buff_quota = 100;
  for (int i = 0; i < 5; ++i) ASSERT_NE(L2CA_DataWrite(c->local_cid, Sdu(20)), L2CAP_DW_FAILED);
  EXPECT_EQ(Acl(Sent()), 2);
  l2c_link_process_num_completed_pkts(Hex("01 01 00 01 00").data(), 5);
  EXPECT_EQ(Acl(Sent()), 1);
  l2c_link_process_num_completed_pkts(Hex("01 01 00 02 00").data(), 5);
  EXPECT_EQ(Acl(Sent()), 2);
  EXPECT_EQ(l2cb.controller_xmit_window, 0);
}

TEST_F(LinkTest, SegmentsAreCountedAgainstWindowAndQuota) {
  btu_set_acl_buf_size(339, 8);
  l2c_link_processs_num_bufs(8);
  tL2C_LCB* a = Link();
  Link(2, kPeer2);  // quota 4 each
  ASSERT_EQ(a->link_xmit_quota, 4);
  a->sent_not_acked = 1;
  l2cb.controller_xmit_window = 7;
  tL2C_CCB* c = Channel(a, 0x50);
  c->peer_cfg.mtu = 1000;
  // 996 bytes of L2CAP frame: 3 segments of 339.
  ASSERT_NE(L2CA_DataWrite(c->local_cid, Sdu(992)), L2CAP_DW_FAILED);
  EXPECT_EQ(a->sent_not_acked, 4);
  EXPECT_EQ(l2cb.controller_xmit_window, 4);
  const std::vector<hvp::test::Packet> got = HciSink::Get().Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(ToHex(std::span<const uint8_t>(got[0].bytes).first(4)), "01 20 53 01") << "first length is the data size";
}

TEST_F(LinkTest, PrioritiesAreServedByTheirQuotas) {
  l2c_link_processs_num_bufs(100);
  tL2C_LCB* a = Link();
  tL2C_CCB* c0 = Channel(a, 0x50, 0);
  tL2C_CCB* c1 = Channel(a, 0x51, 1);
  tL2C_CCB* c2 = Channel(a, 0x52, 2);
  for (tL2C_CCB* c : {c0, c1, c2}) {
    c->buff_quota = 100;
    for (int i = 0; i < 20; ++i) l2c_enqueue_peer_data(c, Sdu(1));
  }
  a->rr_pri = 0;
  a->rr_serv[0].quota = 15;
  std::string order;
  for (int i = 0; i < 35; ++i) {
    BT_HDR* p = l2cu_get_next_buffer_to_send(a);
    ASSERT_NE(p, nullptr);
    order += static_cast<char>('0' + (bt_hdr_data(p)[6] - 0x50));
    GKI_freebuf(p);
  }
  EXPECT_EQ(order, std::string(15, '0') + std::string(10, '1') + std::string(5, '2') + std::string(5, '0'));
}

TEST_F(LinkTest, PriorityListKeepsArrivalOrderWithinAPriority) {
  tL2C_LCB* a = Link();
  std::vector<tL2C_CCB*> cs;
  for (uint8_t pri : {2, 0, 1, 0}) {
    tL2C_CCB* p = l2cu_allocate_ccb(nullptr, 0);
    p->ccb_priority = pri;
    p->p_lcb = a;
    l2cu_enqueue_ccb(p);
    cs.push_back(p);
  }
  std::vector<tL2C_CCB*> got;
  for (tL2C_CCB* p = a->p_first_ccb; p != nullptr; p = p->p_next_ccb) got.push_back(p);
  EXPECT_EQ(got, (std::vector<tL2C_CCB*>{cs[1], cs[3], cs[2], cs[0]}));
}

TEST_F(LinkTest, CongestionAboveTheQuotaAndClearedAtHalf) {
  l2c_link_processs_num_bufs(1);
  tL2C_LCB* a = Link();
  tL2C_CCB* c = Channel(a, 0x50);
  c->buff_quota = 5;
  l2cb.controller_xmit_window = 0;  // nothing leaves
  for (int i = 0; i < 5; ++i) EXPECT_EQ(L2CA_DataWrite(c->local_cid, Sdu(4)), L2CAP_DW_SUCCESS);
  EXPECT_EQ(L2CA_DataWrite(c->local_cid, Sdu(4)), L2CAP_DW_CONGESTED);
  EXPECT_EQ(g_ev, (std::vector<std::string>{"cong 0040 1"}));
  EXPECT_EQ(L2CA_DataWrite(c->local_cid, Sdu(4)), L2CAP_DW_FAILED) << "already congested";
  EXPECT_EQ(L2CA_FlushChannel(c->local_cid, 0), 6);
  EXPECT_EQ(L2CA_FlushChannel(c->local_cid, 3), 3);
  EXPECT_EQ(g_ev.size(), 1u);
  EXPECT_EQ(L2CA_FlushChannel(c->local_cid, 1), 2);
  EXPECT_EQ(g_ev.back(), "cong 0040 0");
}

struct RxCase {
  const char* name;
  uint8_t ctrl_id;
  bool known_handle;
  uint16_t cid;
  int l2cap_len_delta;
  const char* expect_event;  // or null: dropped
};

class RxTable : public LinkTest, public ::testing::WithParamInterface<RxCase> {};

TEST_P(RxTable, DeliversOrDrops) {
  const RxCase& c = GetParam();
  tL2C_LCB* a = Link();
  Channel(a, 0x50);
  BT_HDR* p = AclBuf(c.known_handle ? kHandle : 0x0077, c.cid, Hex("08 01 00 00"), 4 + c.l2cap_len_delta);
  p->event = static_cast<uint16_t>(BT_EVT_TO_BTU_HCI_ACL | c.ctrl_id);
  l2c_rcv_acl_data(p);
  const std::vector<std::string> want = c.expect_event ? std::vector<std::string>{c.expect_event} : std::vector<std::string>{};
  EXPECT_EQ(g_ev, want);
  const std::vector<std::string> sent = SigSent();
  if (std::string(c.name) == "signalling") {
    EXPECT_EQ(sent, (std::vector<std::string>{"09 01 00 00"}));
  } else {
    EXPECT_TRUE(sent.empty());
  }
  EXPECT_EQ(l2cb.rcv_hold_q.count, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RxTable,
    ::testing::Values(RxCase{"dynamic", 0, true, 0x40, 0, "data 0040 4"}, RxCase{"signalling", 0, true, 1, 0, nullptr},
                      RxCase{"connectionless", 0, true, 2, 0, nullptr},
                      RxCase{"unregistered_fixed", 0, true, 4, 0, nullptr},
                      RxCase{"unknown_cid", 0, true, 0x45, 0, nullptr},
                      RxCase{"length_one_short", 0, true, 0x40, -1, nullptr},
                      RxCase{"length_one_long", 0, true, 0x40, 1, nullptr},
                      RxCase{"unknown_handle_data", 0, false, 0x40, 0, nullptr},
                      RxCase{"amp_dynamic", 1, false, 0x40, 0, "data 0040 4"},
                      RxCase{"amp_signalling_no_link", 1, false, 1, 0, nullptr},
                      RxCase{"amp_fixed_no_link", 1, false, 3, 0, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkTest, ConnectionRequestBeforeConnectionCompleteIsHeldThenProcessed) {
  // The link is being made: its handle is not known yet.
  tL2C_LCB* a = l2cu_allocate_lcb(kPeer, FALSE);
  a->link_state = LINK_CONNECTING;
  l2c_rcv_acl_data(AclBuf(5, 1, Hex("02 01 04 00 01 10 41 00")));
  EXPECT_EQ(l2cb.rcv_hold_q.count, 1);
  Sent();
  ASSERT_TRUE(l2c_link_hci_conn_comp(0, 5, kPeer));
  EXPECT_EQ(l2cb.rcv_hold_q.count, 0);
  // The information exchange comes first: the peer hears "pending".
  const std::vector<std::string> sent = SigSent();
  EXPECT_EQ(sent, (std::vector<std::string>{"0a 02 02 00 02 00", "03 01 08 00 40 00 41 00 01 00 00 00"}));
  EXPECT_TRUE(g_ev.empty());
  l2c_rcv_acl_data(AclBuf(5, 1, Hex("0b 02 08 00 02 00 00 00 00 00 00 00")));
  EXPECT_EQ(g_ev, (std::vector<std::string>{"conn_ind 0040 1001 1"}));
}

// A peer's Connection Request, admitted by the security manager, is accepted
// by L2CAP with the role it picks: master beside another link, else the
// desired role when both sides can switch, else slave; always master for a
// device of the slave-exception list start-up registers.
struct RoleCase {
  const char* name;
  uint8_t desire;
  bool peer_switch;  // peer's features allow a role switch
  bool other_link;
  bool exception_peer;  // address prefix 00:1D:82, on the list
  uint8_t role;         // in Accept Connection Request
};
class IncomingRole : public L2capTest, public ::testing::WithParamInterface<RoleCase> {
 protected:
  void TearDown() override {
    L2CA_RegisterSlaveException(nullptr);
    L2capTest::TearDown();
  }
};
TEST_P(IncomingRole, AcceptedWithTheRoleL2capPicks) {
  const RoleCase& c = GetParam();
  constexpr BD_ADDR kOther = {0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x02};
  constexpr BD_ADDR kListed = {0x00, 0x1D, 0x82, 0x10, 0x20, 0x30};
  const uint8_t* peer = c.exception_peer ? kListed : kPeer;
  L2CA_RegisterSlaveException(ksn_main_slave_exception);
  if (c.other_link) Link(0x0050, kOther);
  btm_cb.devcb.local_features[0] |= 0x20;
  tBTM_SEC_DEV_REC* d = btm_find_or_alloc_dev(peer);
  ASSERT_NE(d, nullptr);
  d->features[0] = c.peer_switch ? 0x20 : 0x00;
  L2CA_SetDesireRole(c.desire);
  Sent();
  const uint8_t dc[3] = {0x5A, 0x02, 0x0C};
  btm_sec_conn_req(peer, dc);
  EXPECT_EQ(Sent(), (std::vector<std::string>{Fmt("09 04 07 %02x %02x %02x %02x %02x %02x %02x", peer[5], peer[4],
                                                  peer[3], peer[2], peer[1], peer[0], c.role)}));
  tL2C_LCB* p = l2cu_find_lcb_by_bd_addr(peer);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->link_state, LINK_CONNECTING);
  EXPECT_EQ(p->link_role, c.role);
  EXPECT_NE(d->sm4 & BTM_SM4_CONN_PEND, 0);
}
INSTANTIATE_TEST_SUITE_P(Cases, IncomingRole,
                         ::testing::Values(RoleCase{"slave_by_default", 1, true, false, false, 1},
                                           RoleCase{"desired_master", 0, true, false, false, 0},
                                           RoleCase{"desired_master_peer_cannot_switch", 0, false, false, false, 1},
                                           RoleCase{"master_beside_another_link", 1, false, true, false, 0},
                                           RoleCase{"listed_device_alone_is_master", 1, false, false, true, 0},
                                           RoleCase{"listed_device_desired_slave", 1, true, false, true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Paging shows in the busy level: up when L2CAP pages, back when the
// Connection Complete comes (also a failed one).
std::vector<int> g_levels;
void RecLevel(tBTM_BL_EVENT_DATA* p) {
  if (p->event == BTM_BL_UPDATE_EVT) g_levels.push_back(p->update.busy_level);
}

TEST_F(LinkTest, PagingRaisesTheBusyLevelUntilConnectionComplete) {
  g_levels.clear();
  ASSERT_EQ(BTM_RegBusyLevelNotif(RecLevel, nullptr, BTM_BL_UPDATE_MASK), BTM_SUCCESS);
  ASSERT_NE(L2CA_ConnectReq(0x1001, kPeer), 0);
  ASSERT_EQ(Sent().size(), 1u) << "Create Connection";
  EXPECT_EQ(g_levels, (std::vector<int>{10}));
  ASSERT_TRUE(l2c_link_hci_conn_comp(0, kHandle, kPeer));
  EXPECT_EQ(g_levels, (std::vector<int>{10, 0})) << "the link counts once its features are known";
  // A failed page brings the level back as well.
  ASSERT_NE(L2CA_ConnectReq(0x1001, kPeer2), 0);
  EXPECT_EQ(g_levels, (std::vector<int>{10, 0, 10}));
  l2c_link_hci_conn_comp(0x04, 0, kPeer2);
  EXPECT_EQ(g_levels, (std::vector<int>{10, 0, 10, 0}));
  BTM_RegBusyLevelNotif(nullptr, nullptr, 0);
}

// A parked link holds its data and asks to go active; a mode change under
// way holds it too; once active the data goes.
struct PmCase {
  const char* name;
  uint8_t mode;       // as the Mode Change left it (5: a mode command accepted)
  bool held;
  const char* cmd;    // HCI command sent instead of the data, "" for none
};
class PowerHold : public LinkTest, public ::testing::WithParamInterface<PmCase> {};
TEST_P(PowerHold, DataWaitsWhileTheLinkIsNotActive) {
  const PmCase& c = GetParam();
  tL2C_LCB* a = Link();
  btm_pm_reset();  // as the controller reset leaves it: no mode command in flight
  btm_acl_created(kPeer, nullptr, nullptr, kHandle, BTM_ROLE_MASTER);
  // The reads the new link starts are answered, so the command window is open.
  for (int round = 0; round < 10; ++round) {
    const std::vector<hvp::test::Packet> cmds = HciSink::Get().Drain();
    if (cmds.empty()) break;
    for (const auto& p : cmds) {
      if (p.event != BT_EVT_TO_LM_HCI_CMD) continue;
      hvp::test::DeliverEvent(HCI_COMMAND_STATUS_EVT, Fmt("00 01 %02x %02x", p.bytes[0], p.bytes[1]), 0, -1);
    }
  }
  btm_cb.devcb.local_features[1] |= 0x01;  // park
  if (c.mode == BTM_PM_STS_PENDING) {
    btm_cb.pm_mode_db[0].state = BTM_PM_STS_PENDING;
  } else {
    btm_pm_proc_mode_change(0, kHandle, c.mode, 0x100);
  }
  tL2C_CCB* ch = Channel(a, 0x50);
  Sent();
  ASSERT_NE(L2CA_DataWrite(ch->local_cid, Sdu(20)), L2CAP_DW_FAILED);
  const std::vector<hvp::test::Packet> got = HciSink::Get().Drain();
  int acl = 0;
  std::vector<std::string> cmds;
  for (const auto& p : got) {
    if ((p.event & 0xFF00) == BT_EVT_TO_LM_HCI_ACL) ++acl;
    else cmds.push_back(ToHex(p.bytes));
  }
  EXPECT_EQ(acl, c.held ? 0 : 1);
  EXPECT_EQ(cmds, std::string(c.cmd).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.cmd});
  if (!c.held) return;
  EXPECT_EQ(btu_remaining_time(&a->timer_entry), 2u) << "looked at again in 2 s";
  // Active again: the next look sends it.
  btm_pm_proc_mode_change(0, kHandle, BTM_PM_MD_ACTIVE, 0);
  Sent();
  l2c_link_check_send_pkts(a, nullptr, nullptr);
  EXPECT_EQ(Sent().size(), 1u);
}
INSTANTIATE_TEST_SUITE_P(Cases, PowerHold,
                         ::testing::Values(PmCase{"active", BTM_PM_MD_ACTIVE, false, ""},
                                           PmCase{"sniff_sends", BTM_PM_MD_SNIFF, false, ""},
                                           PmCase{"park_asks_for_active", BTM_PM_MD_PARK, true, "06 08 02 01 00"},
                                           PmCase{"mode_change_under_way", BTM_PM_STS_PENDING, true, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// A link paged for a bonding goes to the post-bond timer at Connection
// Complete: no channel hears of it, and it drops 3 s after the bonding.
TEST_F(LinkTest, BondingLinkHandsOverToThePostBondTimer) {
  ASSERT_EQ(l2cu_create_bonding_conn(kPeer), 0);
  tL2C_LCB* a = l2cu_find_lcb_by_bd_addr(kPeer);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->is_bonding);
  ASSERT_TRUE(l2c_link_hci_conn_comp(0, kHandle, kPeer));
  EXPECT_FALSE(a->is_bonding);
  EXPECT_EQ(a->link_state, LINK_CONNECTED);
  EXPECT_EQ(btu_remaining_time(&a->timer_entry), 3u);
  EXPECT_TRUE(g_ev.empty());
}

TEST_F(LinkTest, HeldPacketIsDroppedAfterTwoHoldPeriods) {
  l2c_rcv_acl_data(AclBuf(5, 1, Hex("0a 01 02 00 02 00")));
  EXPECT_EQ(l2cb.rcv_hold_q.count, 1);
  l2c_process_held_packets(TRUE);
  EXPECT_EQ(l2cb.rcv_hold_q.count, 1);
  l2c_process_held_packets(TRUE);
  EXPECT_EQ(l2cb.rcv_hold_q.count, 0);
}

TEST_F(LinkTest, PingSendsAnEchoAndCallsBackOnTheResponse) {
  Link();
  static int result;
  result = -1;
  ASSERT_TRUE(L2CA_Ping(kPeer, [](uint16_t r) { result = r; }));
  EXPECT_FALSE(L2CA_Ping(kPeer, [](uint16_t) {})) << "one at a time";
  EXPECT_EQ(SigSent(), (std::vector<std::string>{"08 02 00 00"}));
  Sig("09 02 00 00");
  EXPECT_EQ(result, 0);
}

TEST_F(LinkTest, FlushTimeoutSettings) {
  Link();
  EXPECT_FALSE(L2CA_SetFlushTimeout(kPeer, 1280));
  EXPECT_TRUE(L2CA_SetFlushTimeout(kPeer, 1279));
  EXPECT_EQ(Sent(), (std::vector<std::string>{"28 0c 04 01 00 ff 07"}));
  EXPECT_TRUE(L2CA_SetFlushTimeout(kPeer, 0));
  EXPECT_EQ(l2cu_find_lcb_by_bd_addr(kPeer)->link_flush_tout, 0xFFFF);
  EXPECT_EQ(L2CA_SetDesireRole(0x80), 1);
  EXPECT_EQ(L2CA_SetDesireRole(0), 0);
}

TEST_F(LinkTest, RegistrationAndDynamicPsms) {
  EXPECT_EQ(L2CA_Register(0x1001, &infos_.emplace_back(ClientInfo())), 0x1002);
  EXPECT_EQ(L2CA_Register(0x1001, &infos_.emplace_back(ClientInfo())), 0x1004);
  EXPECT_EQ(L2CA_Register(0x0100, &infos_.emplace_back(ServerInfo())), 0);
  EXPECT_EQ(L2CA_Register(0x0002, &infos_.emplace_back(ServerInfo())), 0);
  EXPECT_EQ(L2CA_Register(0x0201, &infos_.emplace_back(ServerInfo())), 0x0201);
  uint16_t last = 0;
  for (int i = 0; i < 300; ++i) {
    const uint16_t psm = L2CA_AllocatePSM();
    EXPECT_EQ(psm & 0x0101, 0x0001);
    EXPECT_FALSE(psm >= 0x5AE1 && psm <= 0x5AFF);
    EXPECT_EQ(l2cu_find_rcb_by_psm(psm), nullptr);
    if (i == 0) {
      EXPECT_EQ(psm, 0x1003) << "0x1001 is registered";
    }
    last = psm;
  }
  EXPECT_NE(last, 0);
  EXPECT_EQ(l2cu_find_ccb_by_cid(nullptr, 0x3F), nullptr);
  EXPECT_EQ(l2cu_find_ccb_by_cid(nullptr, 0x4A), nullptr);
}

// ---------------------------------------------------------------------------
// Reassembly hooks
// ---------------------------------------------------------------------------

// A fragment buffer as the H4 reader has it when it calls the start hook:
// the 4-byte ACL header read, nothing else.
BT_HDR* Fragment(uint16_t handle, uint16_t pbf, uint16_t len) {
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(HCISU_ACL_POOL));
  p->event = BT_EVT_TO_BTU_HCI_ACL;
  p->offset = 0;
  p->len = 4;
  p->layer_specific = 0;
  uint8_t* d = bt_hdr_data(p);
  d[0] = static_cast<uint8_t>(handle);
  d[1] = static_cast<uint8_t>((handle >> 8) | (pbf << 4));
  d[2] = static_cast<uint8_t>(len);
  d[3] = static_cast<uint8_t>(len >> 8);
  return p;
}
// What the reader does next: append the fragment's data.
void Fill(BT_HDR* p, const Bytes& data) {
  std::memcpy(bt_hdr_data(p) + p->len, data.data(), data.size());
  p->len = static_cast<uint16_t>(p->len + data.size());
}

TEST_F(LinkTest, ReassemblesStartAndContinuation) {
  Link();
  BT_HDR* s = l2cap_link_chk_pkt_start(Fragment(kHandle, 2, 6));
  ASSERT_NE(s, nullptr);
  Fill(s, Hex("06 00 40 00 01 02"));
  EXPECT_FALSE(l2cap_link_chk_pkt_end());
  BT_HDR* c = l2cap_link_chk_pkt_start(Fragment(kHandle, 1, 4));
  EXPECT_EQ(c, s) << "the continuation fills the held packet";
  Fill(c, Hex("03 04 05 06"));
  ASSERT_TRUE(l2cap_link_chk_pkt_end());
  EXPECT_EQ(ToHex(bt_hdr_data(c), c->len), "01 20 0a 00 06 00 40 00 01 02 03 04 05 06");
  GKI_freebuf(c);
}

TEST_F(LinkTest, ContinuationWithoutStartIsDropped) {
  Link();
  EXPECT_EQ(l2cap_link_chk_pkt_start(Fragment(kHandle, 1, 4)), nullptr);
  EXPECT_TRUE(l2cap_link_chk_pkt_end());
}

TEST_F(LinkTest, ContinuationOverrunningTheHeldFrameIsRefusedByLength) {
  tL2C_LCB* a = Link();
  BT_HDR* s = l2cap_link_chk_pkt_start(Fragment(kHandle, 2, 1));
  Fill(s, Hex("ff"));
  EXPECT_FALSE(l2cap_link_chk_pkt_end());
  // 1 + 4100 bytes cannot be held: both go, in L2CAP, and nothing is left
  // for the reader to free.
  EXPECT_EQ(l2cap_link_chk_pkt_start(Fragment(kHandle, 1, 4100)), nullptr);
  EXPECT_EQ(a->p_hcit_rcv_acl, nullptr);
  EXPECT_TRUE(l2cap_link_chk_pkt_end());
}

TEST_F(LinkTest, FragmentsUpToTheLimitAreAcceptedAndOneMoreIsNot) {
  tL2C_LCB* a = Link();
  BT_HDR* s = l2cap_link_chk_pkt_start(Fragment(kHandle, 2, 1000));
  Fill(s, Bytes(1000, 0));
  BT_HDR* c = l2cap_link_chk_pkt_start(Fragment(kHandle, 1, 695));
  ASSERT_EQ(c, s);  // 1695 bytes
  Fill(c, Bytes(695, 0));
  GKI_freebuf(c);
  a->p_hcit_rcv_acl = nullptr;
  s = l2cap_link_chk_pkt_start(Fragment(kHandle, 2, 1000));
  Fill(s, Bytes(1000, 0));
  EXPECT_EQ(l2cap_link_chk_pkt_start(Fragment(kHandle, 1, 696)), nullptr);
  EXPECT_EQ(a->p_hcit_rcv_acl, nullptr);
}

// A C-frame above the signalling MTU is rejected once, with the MTU, under
// its first request's identifier, whether reassembly can hold it (700
// bytes) or not (65,535): the fragments go through the hooks as the reader
// gives them, what they deliver to L2CAP.
TEST_F(LinkTest, CFrameAboveTheSignallingMtuIsRejectedWhateverItsLength) {
  tL2C_LCB* a = Link();
  for (const uint32_t l2cap_len : {700u, 65535u}) {
    SCOPED_TRACE(l2cap_len);
    const uint16_t pool = GKI_poolfreecount(HCISU_ACL_POOL);
    // Echo requests, identifiers 7, 8, ...: 188 bytes a fragment, as a
    // controller with 192-byte buffers sends them.
    Bytes frame = {static_cast<uint8_t>(l2cap_len), static_cast<uint8_t>(l2cap_len >> 8), 0x01, 0x00};
    for (uint32_t i = 0; frame.size() < l2cap_len + 4; ++i) {
      for (uint8_t b : {uint8_t{0x08}, static_cast<uint8_t>(7 + i), uint8_t{0x00}, uint8_t{0x00}}) frame.push_back(b);
    }
    frame.resize(l2cap_len + 4);
    int delivered = 0;
    for (size_t at = 0; at < frame.size(); at += 188) {
      const size_t n = std::min<size_t>(188, frame.size() - at);
      BT_HDR* f = l2cap_link_chk_pkt_start(Fragment(kHandle, at == 0 ? 2 : 1, static_cast<uint16_t>(n)));
      if (f == nullptr) continue;  // the reader discards the fragment's bytes
      Fill(f, Bytes(frame.begin() + static_cast<long>(at), frame.begin() + static_cast<long>(at + n)));
      if (!l2cap_link_chk_pkt_end()) continue;
      ++delivered;
      l2c_rcv_acl_data(f);
    }
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(SigSent(), (std::vector<std::string>{"01 07 04 00 01 00 a0 02"}));
    EXPECT_EQ(a->p_hcit_rcv_acl, nullptr);
    EXPECT_EQ(GKI_poolfreecount(HCISU_ACL_POOL), pool);
  }
}

}  // namespace
}  // namespace l2ctest
