// Power modes: the combiner's precedence table, and on the wire one mode
// command outstanding for the controller, stored requests sent in turn, and
// the users' notices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/devmgr/btm_link_env.h"

namespace btmtest {
namespace {

std::vector<std::string> g_notices;
void RecordNotice(const BD_ADDR bda, uint8_t status, uint16_t value, uint8_t hci_status) {
  g_notices.push_back(Fmt("%02x st %d v %d hci %02x", bda[5], status, value, hci_status));
}

tBTM_PM_PWR_MD Md(uint8_t mode, uint16_t max = 0, uint16_t min = 0, uint16_t attempt = 4, uint16_t timeout = 1) {
  return tBTM_PM_PWR_MD{max, min, attempt, timeout, mode};
}

class PmTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    g_notices.clear();
    Connect(kPeerAWire, 0x0040);
    Connect(kPeerBWire, 0x0041);
    ASSERT_EQ(BTM_PmRegister(BTM_PM_REG_SET | BTM_PM_REG_NOTIF, &user_, RecordNotice), BTM_SUCCESS);
    ASSERT_EQ(user_, 0);
  }
  uint8_t user_ = 0xFF;
};

struct CombineCase {
  const char* name;
  uint8_t mask0, mask1;
  tBTM_PM_PWR_MD req0, req1;
  bool given;  // a stack request is given
  tBTM_PM_PWR_MD stack;
  tBTM_PM_PWR_MD want;
};

class Combine : public PmTest, public ::testing::WithParamInterface<CombineCase> {};

TEST_P(Combine, FollowsThePrecedenceRules) {
  const CombineCase& c = GetParam();
  btm_cb.pm_reg_db[0].mask = c.mask0;
  btm_cb.pm_reg_db[1].mask = c.mask1;
  btm_cb.pm_mode_db[0].req_mode[0] = c.req0;
  btm_cb.pm_mode_db[0].req_mode[1] = c.req1;
  tBTM_PM_PWR_MD out{};
  btm_pm_compute_mode(BTM_PM_SET_ONLY_ID, 0, c.given ? &c.stack : nullptr, &out);
  EXPECT_EQ(out.mode, c.want.mode);
  if (c.want.mode != BTM_PM_MD_ACTIVE) {
    EXPECT_EQ(out.max, c.want.max);
    EXPECT_EQ(out.min, c.want.min);
  }
}

constexpr uint8_t S = BTM_PM_REG_SET;
constexpr uint8_t F = BTM_PM_MD_FORCE;
INSTANTIATE_TEST_SUITE_P(
    Table, Combine,
    ::testing::Values(
        CombineCase{"SniffBeatsPark", S, S, Md(2, 800, 400), Md(3, 800, 400), false, {}, Md(2, 800, 400)},
        CombineCase{"SniffBeatsHold", S, S, Md(2, 800, 400), Md(1, 500, 100), false, {}, Md(2, 800, 400)},
        CombineCase{"ParkBeatsHold", S, S, Md(1, 500, 100), Md(3, 800, 400), false, {}, Md(3, 800, 400)},
        CombineCase{"SniffsMerge", S, S, Md(2, 800, 400), Md(2, 600, 200), false, {}, Md(2, 600, 400)},
        CombineCase{"MergeWithoutRoomIsActive", S, S, Md(2, 300, 200), Md(2, 150, 100), false, {}, Md(0)},
        CombineCase{"ActiveBeatsForced", S, S, Md(0), Md(2 | F, 800, 400), false, {}, Md(0)},
        CombineCase{"ForcedSlotWins", S, S, Md(1 | F, 500, 100), Md(2, 800, 400), false, {}, Md(1, 500, 100)},
        CombineCase{"GivenForcedIsSentUnchanged", S, S, Md(2, 800, 400), Md(2, 600, 200), true, Md(3 | F, 90, 80),
                    Md(3, 90, 80)},
        // A registered user that has made no request counts as active.
        CombineCase{"UnwrittenSlotIsActive", S, 0, Md(0), Md(2, 800, 400), true, Md(2, 800, 400), Md(0)},
        CombineCase{"UnregisteredSlotsDoNotCount", 0, 0, Md(1, 9, 9), Md(1, 9, 9), true, Md(2, 800, 400),
                    Md(2, 800, 400)},
        CombineCase{"StackRequestAgainstSlots", S, 0, Md(2, 800, 400), {}, true, Md(2, 500, 300), Md(2, 500, 400)}),
    [](const ::testing::TestParamInfo<CombineCase>& i) { return std::string(i.param.name); });

TEST_F(PmTest, OneModeCommandOutstandingForTheController) {
  const tBTM_PM_PWR_MD sniff = Md(BTM_PM_MD_SNIFF, 800, 400);
  EXPECT_EQ(BTM_SetPowerMode(user_, kPeerA, &sniff), BTM_CMD_STARTED);
  EXPECT_EQ(Drive({HCI_SNIFF_MODE}), std::vector<std::string>{"03 08 0a 40 00 20 03 90 01 04 00 01 00"});
  // The other link's request waits for the Command Status.
  EXPECT_EQ(BTM_SetPowerMode(user_, kPeerB, &sniff), BTM_CMD_STORED);
  uint8_t state = 0;
  ASSERT_EQ(BTM_ReadPowerMode(kPeerB, &state), BTM_SUCCESS);
  EXPECT_EQ(state, 0x80);  // active, a request stored
  EXPECT_TRUE(Drive({HCI_SNIFF_MODE}).empty());
  Status(HCI_SNIFF_MODE, 0);
  EXPECT_EQ(Drive({HCI_SNIFF_MODE}), std::vector<std::string>{"03 08 0a 41 00 20 03 90 01 04 00 01 00"});
  EXPECT_EQ(g_notices, std::vector<std::string>{"03 st 5 v 0 hci 00"});
  ASSERT_EQ(BTM_ReadPowerMode(kPeerA, &state), BTM_SUCCESS);
  EXPECT_EQ(state, BTM_PM_STS_PENDING);
  Status(HCI_SNIFF_MODE, 0);
  Event(HCI_MODE_CHANGE_EVT, "00 40 00 02 20 03");
  EXPECT_EQ(g_notices.back(), "03 st 2 v 800 hci 00");
  // A request the current interval satisfies: nothing to send.
  EXPECT_EQ(BTM_SetPowerMode(user_, kPeerA, &sniff), BTM_SUCCESS);
  EXPECT_TRUE(Drive().empty());
}

// The re-look after a Mode Change waits while another link's command is in
// flight, so that only one is ever outstanding.
TEST_F(PmTest, RecheckAfterModeChangeWaitsForTheCommandInFlight) {
  Event(HCI_MODE_CHANGE_EVT, "00 40 00 02 90 01");  // A in sniff, interval 400
  const tBTM_PM_PWR_MD shorter = Md(BTM_PM_MD_SNIFF, 300, 200);
  EXPECT_EQ(BTM_SetPowerMode(user_, kPeerA, &shorter), BTM_CMD_STARTED);
  EXPECT_EQ(Drive({HCI_EXIT_SNIFF_MODE}), std::vector<std::string>{"04 08 02 40 00"});  // out first
  Status(HCI_EXIT_SNIFF_MODE, 0);
  const tBTM_PM_PWR_MD sniff = Md(BTM_PM_MD_SNIFF, 800, 400);
  EXPECT_EQ(BTM_SetPowerMode(user_, kPeerB, &sniff), BTM_CMD_STARTED);
  EXPECT_EQ(Drive({HCI_SNIFF_MODE}).size(), 1u);
  Event(HCI_COMMAND_STATUS_EVT, "00 05 00 00");     // credits to spare: the queue would send at once
  Event(HCI_MODE_CHANGE_EVT, "00 40 00 00 00 00");  // A active while B's command is out
  EXPECT_TRUE(Drive({HCI_SNIFF_MODE}).empty());
  Status(HCI_SNIFF_MODE, 0);
  EXPECT_EQ(Drive({HCI_SNIFF_MODE}), std::vector<std::string>{"03 08 0a 40 00 2c 01 c8 00 04 00 01 00"});
}

// A link whose stored request turned out to need nothing keeps no re-look
// flag: the next Mode Change looks at the link that does need it, here B
// on its way from sniff to park.
TEST_F(PmTest, LinkThatNeedsNothingDoesNotHoldAnotherLinksTurn) {
  Event(HCI_MODE_CHANGE_EVT, "00 40 00 02 20 03");  // A in sniff, interval 800
  Event(HCI_MODE_CHANGE_EVT, "00 41 00 02 20 03");  // B too
  const tBTM_PM_PWR_MD park = Md(BTM_PM_MD_PARK, 800, 400);
  EXPECT_EQ(BTM_SetPowerMode(user_, kPeerB, &park), BTM_CMD_STARTED);
  EXPECT_EQ(Drive({HCI_EXIT_SNIFF_MODE}), std::vector<std::string>{"04 08 02 41 00"});  // out of sniff first
  // A's requests while B's command is out: stored; the last one its
  // interval already meets.
  const tBTM_PM_PWR_MD shorter = Md(BTM_PM_MD_SNIFF, 600, 400);
  const tBTM_PM_PWR_MD met = Md(BTM_PM_MD_SNIFF, 800, 400);
  EXPECT_EQ(BTM_SetPowerMode(user_, kPeerA, &shorter), BTM_CMD_STORED);
  EXPECT_EQ(BTM_SetPowerMode(user_, kPeerA, &met), BTM_CMD_STORED);
  Status(HCI_EXIT_SNIFF_MODE, 0);
  EXPECT_TRUE(Drive().empty()) << "A needs nothing";
  Event(HCI_MODE_CHANGE_EVT, "00 41 00 00 00 00");  // B active
  EXPECT_EQ(Drive({HCI_PARK_MODE}), std::vector<std::string>{"05 08 06 41 00 20 03 90 01"});
}

TEST_F(PmTest, HoldIsUsedOnceAndStackRequestsNeedTheLink) {
  const tBTM_PM_PWR_MD hold = Md(BTM_PM_MD_HOLD, 500, 100);
  EXPECT_EQ(BTM_SetPowerMode(user_, kPeerA, &hold), BTM_CMD_STARTED);
  EXPECT_EQ(Drive(), std::vector<std::string>{"01 08 06 40 00 f4 01 64 00"});
  Event(HCI_MODE_CHANGE_EVT, "00 40 00 01 f4 01");
  // Leaving hold is not possible by command: stored until it ends.
  const tBTM_PM_PWR_MD active = Md(BTM_PM_MD_ACTIVE);
  EXPECT_EQ(BTM_SetPowerMode(BTM_PM_SET_ONLY_ID, kPeerA, &active), BTM_CMD_STORED);
  Event(HCI_MODE_CHANGE_EVT, "00 40 00 00 00 00");
  EXPECT_TRUE(Drive().empty());  // the hold request became active
  EXPECT_EQ(btm_cb.pm_mode_db[0].req_mode[0].mode, BTM_PM_MD_ACTIVE);
  EXPECT_EQ(BTM_SetPowerMode(user_, kPeerC, &hold), BTM_UNKNOWN_ADDR);
  EXPECT_EQ(BTM_SetPowerMode(user_, kPeerA, nullptr), BTM_ILLEGAL_VALUE);
  btm_cb.devcb.local_features[0] &= static_cast<uint8_t>(~0x40);
  EXPECT_EQ(BTM_SetPowerMode(user_, kPeerA, &hold), BTM_MODE_UNSUPPORTED);
}

TEST_F(PmTest, RegistrationAndReset) {
  uint8_t id = 0;
  EXPECT_EQ(BTM_PmRegister(BTM_PM_REG_NOTIF, &id, nullptr), BTM_ILLEGAL_VALUE);
  EXPECT_EQ(BTM_PmRegister(BTM_PM_REG_SET, &id, nullptr), BTM_SUCCESS);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(BTM_PmRegister(BTM_PM_REG_SET, &id, nullptr), BTM_NO_RESOURCES);
  id = 2;
  EXPECT_EQ(BTM_PmRegister(BTM_PM_DEREG, &id, nullptr), BTM_ILLEGAL_VALUE);
  id = 1;
  EXPECT_EQ(BTM_PmRegister(BTM_PM_DEREG, &id, nullptr), BTM_SUCCESS);

  const tBTM_PM_PWR_MD sniff = Md(BTM_PM_MD_SNIFF, 800, 400);
  EXPECT_EQ(BTM_SetPowerMode(user_, kPeerA, &sniff), BTM_CMD_STARTED);
  btm_pm_reset();
  EXPECT_EQ(g_notices, std::vector<std::string>{"03 st 6 v 12 hci 00"});
  EXPECT_EQ(btm_cb.pm_reg_db[0].mask, 0);
  EXPECT_EQ(btm_cb.pm_pend_link, BTM_PM_MAX_LINKS_NONE);
}

TEST_F(PmTest, FailedCommandStatusReportsErrorAndKeepsTheState) {
  const tBTM_PM_PWR_MD park = Md(BTM_PM_MD_PARK, 800, 400);
  EXPECT_EQ(BTM_SetPowerMode(user_, kPeerA, &park), BTM_CMD_STARTED);
  EXPECT_EQ(Drive({HCI_PARK_MODE}), std::vector<std::string>{"05 08 06 40 00 20 03 90 01"});
  Status(HCI_PARK_MODE, 0x0C);
  EXPECT_EQ(g_notices, std::vector<std::string>{"03 st 6 v 0 hci 0c"});
  uint8_t state = 0xFF;
  BTM_ReadPowerMode(kPeerA, &state);
  EXPECT_EQ(state, BTM_PM_MD_ACTIVE);
}

TEST_F(PmTest, SniffSubrating) {
  EXPECT_EQ(BTM_SetSsrParams(kPeerA, 0x10, 0x20, 0x30), BTM_SUCCESS);
  EXPECT_EQ(Drive(), std::vector<std::string>{"11 08 08 40 00 10 00 20 00 30 00"});
  EXPECT_EQ(BTM_SetSsrParams(kPeerC, 1, 2, 3), BTM_UNKNOWN_ADDR);
  Event(HCI_MODE_CHANGE_EVT, "00 40 00 02 20 03");
  Event(HCI_SNIFF_SUB_RATE_EVT, "00 40 00 20 03 40 06 00 00 00 00");
  EXPECT_EQ(g_notices.back(), "03 st 4 v 1 hci 00");
}

}  // namespace
}  // namespace btmtest
