// Link management on the HCI edge: ACL priority through the maker's vendor
// command, the role switch a slave asks for before it pages, the page
// parameters the inquiry found, and each pool's buffers shared among the
// channels that take from it.
#include "tests/l2cap/l2c_test_env.h"

namespace l2ctest {
namespace {

constexpr BD_ADDR kPeer2 = {0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x02};
constexpr BD_ADDR kNobody = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

class MgmtTest : public L2capTest {
 protected:
  void SetUp() override {
    L2capTest::SetUp();
    ASSERT_EQ(Register(0x1001, ServerInfo()), 0x1001);
    btm_cb.devcb.local_version.manufacturer = 0x0123;
  }
  void TearDown() override {
    btm_sco_own_manufacturer = 0xFFFF;
    L2capTest::TearDown();
  }
  // The HCI commands sent since the last call, each answered with a Command
  // Status so that the next may go.
  static std::vector<std::string> Cmds() {
    std::vector<std::string> out;
    for (int round = 0; round < 10; ++round) {
      bool any = false;
      for (const hvp::test::Packet& p : HciSink::Get().Drain()) {
        if (p.event != BT_EVT_TO_LM_HCI_CMD) continue;
        any = true;
        out.push_back(ToHex(p.bytes));
        hvp::test::DeliverEvent(HCI_COMMAND_STATUS_EVT, Fmt("00 01 %02x %02x", p.bytes[0], p.bytes[1]), 0, -1);
      }
      if (!any) break;
    }
    return out;
  }
};

struct PrioCase {
  const char* name;
  bool own_maker;
  uint8_t hci_version;
  bool known;
  uint8_t priority;
  const char* cmd;  // the vendor command, "" none
  bool result;
  uint8_t stored;
};

const PrioCase kPrioCases[] = {
    {"v3_high_names_the_handle", true, 3, true, 1, "57 fc 02 01 00", true, 1},
    {"v4_high_with_flag", true, 4, true, 1, "57 fc 03 01 00 ff", true, 1},
    {"v4_normal_unchanged_sends_nothing", true, 4, true, 0, "", true, 0},
    {"other_maker_sends_nothing", false, 3, true, 1, "", true, 0},
    {"v3_unknown_device_clears", true, 3, false, 1, "57 fc 02 ff ff", false, 0},
    {"v4_unknown_device", true, 4, false, 1, "", false, 0},
};

class PrioTable : public MgmtTest, public ::testing::WithParamInterface<PrioCase> {};

TEST_P(PrioTable, VendorCommandAsTheControllerTakesIt) {
  const PrioCase& c = GetParam();
  btm_sco_own_manufacturer = c.own_maker ? 0x0123 : 0x0456;
  btm_cb.devcb.local_version.hci_version = c.hci_version;
  tL2C_LCB* a = Link();
  Link(2, kPeer2);
  Cmds();
  EXPECT_EQ(L2CA_SetAclPriority(c.known ? kPeer : kNobody, c.priority), c.result ? TRUE : FALSE);
  EXPECT_EQ(Cmds(), std::string(c.cmd).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.cmd});
  EXPECT_EQ(a->acl_priority, c.stored);
  EXPECT_EQ(l2cu_get_num_hi_priority(), c.stored);
}

INSTANTIATE_TEST_SUITE_P(Cases, PrioTable, ::testing::ValuesIn(kPrioCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A high-priority link gets its own quota of the controller's buffers; back
// to normal it shares again; after a role switch only a high link is
// announced again.
TEST_F(MgmtTest, PriorityChangesTheQuotasAndSurvivesARoleSwitch) {
  btm_sco_own_manufacturer = 0x0123;
  btm_cb.devcb.local_version.hci_version = 3;
  l2c_link_processs_num_bufs(3);
  tL2C_LCB* a = Link();
  tL2C_LCB* b = Link(2, kPeer2);
  tL2C_LCB* c = Link(3, kNobody);
  EXPECT_EQ(a->link_xmit_quota, 1);
  ASSERT_TRUE(L2CA_SetAclPriority(kPeer, 1));
  EXPECT_EQ(a->link_xmit_quota, 2);
  EXPECT_EQ(b->link_xmit_quota, 0) << "the normal links share by round robin";
  EXPECT_EQ(c->link_xmit_quota, 0);
  EXPECT_EQ(l2cb.round_robin_quota, 1);
  Cmds();
  l2c_link_role_changed(kPeer, L2C_HCI_ROLE_MASTER, 0);
  EXPECT_EQ(Cmds(), (std::vector<std::string>{"57 fc 02 01 00"}));
  l2c_link_role_changed(kPeer2, L2C_HCI_ROLE_MASTER, 0);
  EXPECT_TRUE(Cmds().empty());
  ASSERT_TRUE(L2CA_SetAclPriority(kPeer, 0));
  EXPECT_EQ(Cmds(), (std::vector<std::string>{"57 fc 02 ff ff"}));
  EXPECT_EQ(a->link_xmit_quota, 1);
}

// Slave on one link, this side first asks to become its master and pages
// the new device only when the role has changed (or failed to).
TEST_F(MgmtTest, SlaveSwitchesItsLinkToMasterBeforePaging) {
  btm_cb.devcb.local_features[0] |= 0x20;  // role switch
  tL2C_LCB* a = Link();
  a->link_role = L2C_HCI_ROLE_SLAVE;
  btm_acl_created(kPeer, nullptr, nullptr, kHandle, L2C_HCI_ROLE_SLAVE);
  Cmds();
  ASSERT_NE(L2CA_ConnectReq(0x1001, kPeer2), 0);
  tL2C_LCB* b = l2cu_find_lcb_by_bd_addr(kPeer2);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->link_state, LINK_WAIT_SWITCH);
  EXPECT_EQ(btu_remaining_time(&b->timer_entry), 10u);
  const std::vector<std::string> sw = Cmds();
  ASSERT_EQ(sw.size(), 1u);
  EXPECT_EQ(sw[0], "0b 08 07 01 dd cc bb aa 00 00") << "Switch Role to master for the old link";
  l2c_link_role_changed(kPeer, L2C_HCI_ROLE_MASTER, 0);
  EXPECT_EQ(b->link_state, LINK_CONNECTING);
  const std::vector<std::string> page = Cmds();
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].substr(0, 8), "05 04 0d") << page[0];
}

// The page goes with the repetition mode, scan mode and clock offset the
// inquiry found; without an inquiry entry, with the defaults and the clock
// offset the device record holds.
struct PageCase {
  const char* name;
  bool inquired;
  bool dev_rec;
  const char* cmd;
};
class PageTable : public MgmtTest, public ::testing::WithParamInterface<PageCase> {};

TEST_P(PageTable, PageParameters) {
  if (GetParam().inquired) {
    tINQ_DB_ENT* e = btm_inq_db_new(kPeer2);
    ASSERT_NE(e, nullptr);
    e->inq_info.results.page_scan_rep_mode = 2;
    e->inq_info.results.page_scan_mode = 1;
    e->inq_info.results.clock_offset = 0x8123;
  }
  if (GetParam().dev_rec) {
    tBTM_SEC_DEV_REC* d = btm_find_or_alloc_dev(kPeer2);
    ASSERT_NE(d, nullptr);
    d->clock_offset = 0x8456;
  }
  Cmds();
  ASSERT_NE(L2CA_ConnectReq(0x1001, kPeer2), 0);
  EXPECT_EQ(Cmds(), (std::vector<std::string>{GetParam().cmd}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PageTable,
    ::testing::Values(PageCase{"inquired", true, true, "05 04 0d 02 dd cc bb aa 00 18 00 02 01 23 81 00"},
                      PageCase{"device_record", false, true, "05 04 0d 02 dd cc bb aa 00 18 00 01 00 56 84 00"},
                      PageCase{"nothing_known", false, false, "05 04 0d 02 dd cc bb aa 00 18 00 01 00 00 00 00"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each pool's buffers go to the channels that take from it: a basic
// channel's quota comes from pool 3 less what the enhanced channels' windows
// hold there; an enhanced channel's from its own transmit pool.
TEST_F(MgmtTest, ChannelQuotasArePerPool) {
  tL2C_LCB* a = Link();
  tL2C_CCB* basic = l2cu_allocate_ccb(a, 0);
  basic->p_rcb = l2cu_find_rcb_by_psm(0x1001);
  tL2C_CCB* ertm = l2cu_allocate_ccb(a, 0);
  ertm->p_rcb = basic->p_rcb;
  ertm->peer_cfg.fcr.mode = L2CAP_FCR_ERTM_MODE;
  ertm->peer_cfg.fcr.tx_win_sz = 10;
  ertm->ertm_info = {L2CAP_FCR_ERTM_MODE, L2CAP_FCR_CHAN_OPT_ERTM, GKI_POOL_ID_4, GKI_POOL_ID_4, GKI_POOL_ID_3,
                     GKI_POOL_ID_3};
  l2c_link_adjust_chnl_allocation();
  // Pool 3: 100 buffers, 20 held by the window twice, weight 2 (basic).
  EXPECT_EQ(basic->buff_quota, (GKI_poolcount(GKI_POOL_ID_3) - 20) / 2 + 1);
  // Pool 4: weight 2 (the enhanced channel's transmit and receive rates).
  EXPECT_EQ(ertm->buff_quota, GKI_poolcount(GKI_POOL_ID_4) / 2 + 1);
}

}  // namespace
}  // namespace l2ctest
