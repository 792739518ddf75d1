// The power policy against the fake controller: profile reports through the
// framework's hooks move a link into sniff or park by the policy table, with
// the table's parameters on the wire, and back to active.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "profiles/dm/bta_dm_co.h"
#include "tests/profiles/dm/dm_link_rig.h"

namespace {

using namespace dmtest;

constexpr uint16_t kSniff = 0x0803, kExitSniff = 0x0804, kPark = 0x0805, kWriteLinkPolicy = 0x080D;

// Park and sniff parameter rows of the table, in slots.
struct Md {
  uint16_t max, min, attempt, timeout;
};
constexpr Md kMd[6] = {{800, 400, 4, 1}, {400, 200, 4, 1}, {180, 150, 4, 1},
                       {150, 50, 4, 1},  {54, 30, 4, 1},   {800, 400, 0, 0}};

class DmPm : public DmLinkRig {
 protected:
  void SetUp() override {
    DmLinkRig::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Connect(kA));
    rig_->fc().wait_idle(milliseconds(100));
  }
  // Reports a status through the framework's hook the way a profile does;
  // the mode timer it started, in ms (-1 none).
  int Report(uint8_t status, uint8_t id, uint8_t app_id, const BD_ADDR peer = kA) {
    int ms = -1;
    InBtu([&] {
      switch (status) {
        case BTA_SYS_CONN_OPEN: bta_sys_conn_open(id, app_id, peer); break;
        case BTA_SYS_CONN_CLOSE: bta_sys_conn_close(id, app_id, peer); break;
        case BTA_SYS_APP_OPEN: bta_sys_app_open(id, app_id, peer); break;
        case BTA_SYS_SCO_OPEN: bta_sys_sco_open(id, app_id, peer); break;
        case BTA_SYS_SCO_CLOSE: bta_sys_sco_close(id, app_id, peer); break;
        case BTA_SYS_CONN_IDLE: bta_sys_idle(id, app_id, peer); break;
        case BTA_SYS_CONN_BUSY: bta_sys_busy(id, app_id, peer); break;
        case BTA_SYS_CONN_AMP: bta_sys_amp(id, app_id, peer); break;
        default: break;
      }
      ms = TimerOf(peer);
    });
    return ms;
  }
  // Protocol task: the remaining time of the peer's mode timer, -1 none.
  static int TimerOf(const BD_ADDR peer) {
    for (auto& slot : bta_dm_cb.pm_timer) {
      if (!slot.in_use || std::memcmp(slot.peer_bdaddr, peer, 6) != 0) continue;
      int ms = 0;
      for (const tGKI_TIMER_LIST_ENTRY* p = &slot.timer; p != nullptr; p = p->p_prev) ms += p->ticks;
      return ms;
    }
    return -1;
  }
  // The peer's mode timer expires now: the slot is freed and the expiry's
  // action runs in the same job (the real timer's road is the first test's).
  void Expire(const BD_ADDR peer = kA) {
    InBtu([peer] {
      for (auto& slot : bta_dm_cb.pm_timer) {
        if (!slot.in_use || std::memcmp(slot.peer_bdaddr, peer, 6) != 0) continue;
        bta_sys_stop_timer(&slot.timer);
        slot.in_use = FALSE;
        tBTA_DM_MSG m{};
        std::memcpy(m.pm_timer.bd_addr, peer, 6);
        bta_dm_pm_timer(&m);
        return;
      }
      ADD_FAILURE() << "no mode timer";
    });
  }
  // Waits until no mode command of the link is out any more.
  void Settle(const BD_ADDR peer = kA) {
    EXPECT_TRUE(hvp::test::eventually([&] {
      uint8_t m = 0xFF;
      bool pend = true;
      InBtu([&] {
        BTM_ReadPowerMode(peer, &m);
        pend = btm_cb.pm_pend_link != BTM_PM_MAX_LINKS_NONE;
      });
      return !pend && m != BTM_PM_STS_PENDING && (m & BTM_PM_STORED_MASK) == 0;
    }));
    rig_->fc().wait_idle(milliseconds(50));
  }
  // The next sniff or park command, checked against its parameter row.
  void ExpectMode(uint16_t op, int row, size_t nth) {
    auto cmd = WaitCommand(op, nth);
    ASSERT_TRUE(cmd.has_value()) << rig_->fc().describe();
    auto p = cmd->payload();
    EXPECT_EQ(U16(p, 0), Handle(kA));
    EXPECT_EQ(U16(p, 2), kMd[row].max);
    EXPECT_EQ(U16(p, 4), kMd[row].min);
    if (op == kSniff) {
      EXPECT_EQ(U16(p, 6), kMd[row].attempt);
      EXPECT_EQ(U16(p, 8), kMd[row].timeout);
    }
  }
  uint8_t Mode(const BD_ADDR peer = kA) {
    uint8_t m = 0xFF;
    InBtu([&] { BTM_ReadPowerMode(peer, &m); });
    return m;
  }
};

TEST_F(DmPm, IdleAudioGoesToSniffAfterFiveSecondsAndBusyBringsItBack) {
  const auto t0 = Clock::now();
  EXPECT_EQ(Report(BTA_SYS_CONN_OPEN, 18, 1), 5000);
  auto cmd = WaitCommand(kSniff, 1, milliseconds(8000));
  ASSERT_TRUE(cmd.has_value()) << rig_->fc().describe();
  EXPECT_GE(cmd->at - t0, milliseconds(4900));
  ExpectMode(kSniff, 0, 1);
  ASSERT_TRUE(hvp::test::eventually([&] { return Mode() == BTM_PM_MD_SNIFF; }));

  EXPECT_EQ(Report(BTA_SYS_CONN_BUSY, 18, 1), -1);
  ASSERT_TRUE(WaitCommand(kExitSniff, 1).has_value()) << rig_->fc().describe();
  ASSERT_TRUE(hvp::test::eventually([&] { return Mode() == BTM_PM_MD_ACTIVE; }));
  // The link came back active while busy: no new timer either.
  rig_->fc().wait_idle(milliseconds(100));
  int ms = 0;
  InBtu([&] { ms = TimerOf(kA); });
  EXPECT_EQ(ms, -1);

  EXPECT_EQ(Report(BTA_SYS_CONN_IDLE, 18, 1), 5000);
  Expire();
  ExpectMode(kSniff, 0, 2);
}

// One row of the policy table: the statuses reported before (each one's
// mode applied at once), then the status under test and what it must cause.
enum class Want { kNothing, kSniff, kPark, kActive };
struct Row {
  const char* name;
  uint8_t id;
  std::vector<uint8_t> before;
  uint8_t status;
  Want want;
  int row;         // sniff/park parameter row
  int timeout_ms;  // -1: applied at once
};
class DmPmTable : public DmPm, public ::testing::WithParamInterface<Row> {};

TEST_P(DmPmTable, StatusGivesTheTablesMode) {
  const Row& r = GetParam();
  for (uint8_t st : r.before) {
    if (Report(st, r.id, 1) >= 0) Expire();
    Settle();
  }
  const size_t sniffs = Count(kSniff), parks = Count(kPark), exits = Count(kExitSniff);
  EXPECT_EQ(Report(r.status, r.id, 1), r.timeout_ms);
  if (r.timeout_ms >= 0) Expire();
  switch (r.want) {
    case Want::kSniff:
      ExpectMode(kSniff, r.row, sniffs + 1);
      break;
    case Want::kPark:
      ExpectMode(kPark, r.row, parks + 1);
      break;
    case Want::kActive:
      EXPECT_TRUE(WaitCommand(kExitSniff, exits + 1).has_value()) << rig_->fc().describe();
      break;
    case Want::kNothing:
      rig_->fc().wait_idle(milliseconds(200));
      EXPECT_EQ(Count(kSniff), sniffs);
      EXPECT_EQ(Count(kPark), parks);
      EXPECT_EQ(Count(kExitSniff), exits);
      break;
  }
}

constexpr uint8_t O = BTA_SYS_CONN_OPEN, SO = BTA_SYS_SCO_OPEN, SC = BTA_SYS_SCO_CLOSE, I = BTA_SYS_CONN_IDLE,
                  Bu = BTA_SYS_CONN_BUSY, AMP = BTA_SYS_CONN_AMP, AO = BTA_SYS_APP_OPEN;

INSTANTIATE_TEST_SUITE_P(
    Rows, DmPmTable,
    ::testing::Values(
        Row{"AgOpen", 5, {}, O, Want::kSniff, 0, 5000}, Row{"AgScoOpen", 5, {O}, SO, Want::kActive, 0, -1},
        Row{"AgScoClose", 5, {O, SO}, SC, Want::kSniff, 0, 5000}, Row{"AgBusy", 5, {O}, Bu, Want::kActive, 0, -1},
        Row{"AgIdleNoAction", 5, {O}, I, Want::kNothing, 0, -1}, Row{"DgOpenActive", 4, {}, O, Want::kNothing, 0, -1},
        Row{"DgAppOpen", 4, {O}, AO, Want::kNothing, 0, -1}, Row{"AvOpen", 18, {}, O, Want::kSniff, 0, 5000},
        Row{"AvIdle", 18, {O, Bu}, I, Want::kSniff, 0, 5000}, Row{"AvBusy", 18, {O}, Bu, Want::kActive, 0, -1},
        Row{"HidOpen", 23, {}, O, Want::kSniff, 2, 7000}, Row{"HidBusy", 23, {}, Bu, Want::kSniff, 2, 7000},
        Row{"FtcIdle", 10, {O}, I, Want::kSniff, 0, 5000}, Row{"FtcAmp", 10, {O}, AMP, Want::kSniff, 0, 1000},
        Row{"FtcBusy", 10, {O, I}, Bu, Want::kActive, 0, -1}, Row{"FtsIdle", 8, {O}, I, Want::kSniff, 0, 7000},
        Row{"FtsAmp", 8, {O}, AMP, Want::kSniff, 0, 2000}, Row{"OpcIdle", 6, {O}, I, Want::kSniff, 0, 5000},
        Row{"OpsAmp", 7, {O}, AMP, Want::kSniff, 0, 2000}, Row{"MasIdle", 28, {O}, I, Want::kSniff, 0, 7000},
        Row{"PbsOpen", 24, {}, O, Want::kNothing, 0, -1}, Row{"Spec3Open", 20, {}, O, Want::kSniff, 4, 5000},
        Row{"Spec3BusyAtOnce", 20, {}, Bu, Want::kSniff, 4, -1}, Row{"Spec1Park", 21, {}, O, Want::kPark, 5, 5000},
        Row{"UnlistedModule", 3, {}, O, Want::kNothing, 0, -1}),
    [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

TEST_F(DmPm, BusyWhileTheSniffCommandIsOutStillEndsActive) {
  EXPECT_EQ(Report(BTA_SYS_CONN_OPEN, 18, 1), 5000);
  // The timer's mode and the busy report in one go: the sniff command has
  // not been answered when the link is wanted active again.
  InBtu([] {
    bta_dm_pm_stop_timer(kA);
    tBTA_DM_MSG m{};
    std::memcpy(m.pm_timer.bd_addr, kA, 6);
    bta_dm_pm_timer(&m);
    bta_sys_busy(18, 1, kA);
  });
  ASSERT_TRUE(WaitCommand(kSniff, 1).has_value());
  ASSERT_TRUE(WaitCommand(kExitSniff, 1).has_value()) << rig_->fc().describe();
  EXPECT_TRUE(hvp::test::eventually([&] { return Mode() == BTM_PM_MD_ACTIVE; }));
}

TEST_F(DmPm, HigherModeWinsOnAPeerWithTwoServices) {
  EXPECT_EQ(Report(BTA_SYS_CONN_OPEN, 18, 1), 5000);  // audio: sniff later
  EXPECT_EQ(Report(BTA_SYS_CONN_OPEN, 4, 1), -1);     // data gateway: active wins, no timer
  EXPECT_EQ(Report(BTA_SYS_CONN_CLOSE, 4, 1), 5000);  // gone: the audio's sniff again
  Expire();
  ExpectMode(kSniff, 0, 1);
}

TEST_F(DmPm, HidOpeningDuringACallLosesSniffAndStaysActive) {
  ASSERT_TRUE(Connect(kB));
  Report(BTA_SYS_CONN_OPEN, 5, 1, kB);  // the call's audio gateway on B
  Report(BTA_SYS_SCO_OPEN, 5, 1, kB);
  const size_t lp = Count(kWriteLinkPolicy);
  EXPECT_EQ(Report(BTA_SYS_CONN_OPEN, 23, 1, kA), 7000);
  // A's policy without sniff, on the wire and in the module's copy.
  std::optional<FakePacket> cmd;
  for (size_t n = lp + 1; (cmd = WaitCommand(kWriteLinkPolicy, n)); ++n) {
    if (U16(cmd->payload(), 0) == Handle(kA)) break;
  }
  ASSERT_TRUE(cmd.has_value()) << rig_->fc().describe();
  EXPECT_EQ(U16(cmd->payload(), 2), 0x000B);
  const size_t sniffs = Count(kSniff);
  Expire(kA);
  rig_->fc().wait_idle(milliseconds(200));
  EXPECT_EQ(Count(kSniff), sniffs);  // the policy forbids it
  EXPECT_EQ(Mode(kA), BTM_PM_MD_ACTIVE);
  // The call ends: A's policy comes back and it sniffs by the HID row.
  Report(BTA_SYS_SCO_CLOSE, 5, 1, kB);
  int ms = 0;
  InBtu([&] { ms = TimerOf(kA); });
  EXPECT_EQ(ms, 7000);
  Expire(kA);
  ExpectMode(kSniff, 2, sniffs + 1);
}

TEST_F(DmPm, AModeTheLinkRefusedIsNotAskedAgain) {
  EXPECT_EQ(Report(BTA_SYS_CONN_OPEN, 18, 1), 5000);
  // The sniff attempt ends with the link active and an error.
  InBtu([] {
    bta_dm_find_peer_device(kA)->pm_mode_attempted = BTA_DM_PM_SNIFF;
    bta_dm_pm_btm_cback(kA, BTM_PM_STS_ACTIVE, 0, 0x0C);
  });
  // The notice reaches the module as a posted message.
  EXPECT_TRUE(hvp::test::eventually([&] {
    uint8_t failed = 0;
    rig_->in_btu([&] { failed = bta_dm_find_peer_device(kA)->pm_mode_failed; });
    return failed == BTA_DM_PM_SNIFF;
  }));
  const size_t sniffs = Count(kSniff);
  // The second action of the row is no action: no timer, no sniff.
  EXPECT_EQ(Report(BTA_SYS_CONN_IDLE, 18, 1), -1);
  rig_->fc().wait_idle(milliseconds(200));
  EXPECT_EQ(Count(kSniff), sniffs);
}

// What the adaptation hears of a service entering and leaving the AMP state.
std::mutex g_amp_mu;
std::vector<std::pair<int, int>> g_amp;  // (module id, state)
void AmpState(uint8_t id, const BD_ADDR, uint8_t state) {
  std::lock_guard<std::mutex> lk(g_amp_mu);
  g_amp.emplace_back(id, state);
}

TEST_F(DmPm, AServiceEnteringAndLeavingAmpIsToldToTheAdaptation) {
  static tBTA_DM_CO_IF co = *bta_dm_co_if();
  co.amp_state_changed = AmpState;
  {
    std::lock_guard<std::mutex> lk(g_amp_mu);
    g_amp.clear();
  }
  bta_dm_co_install(&co);
  Report(BTA_SYS_CONN_OPEN, 10, 1);
  Report(BTA_SYS_CONN_AMP, 10, 1);
  Report(BTA_SYS_CONN_IDLE, 10, 1);  // leaves AMP
  Report(BTA_SYS_CONN_BUSY, 10, 1);  // was not in AMP: nothing
  bta_dm_co_install(nullptr);
  std::lock_guard<std::mutex> lk(g_amp_mu);
  EXPECT_EQ(g_amp, (std::vector<std::pair<int, int>>{{10, 1}, {10, 0}}));
}

TEST_F(DmPm, DisableStopsTheModeTimers) {
  EXPECT_EQ(Report(BTA_SYS_CONN_OPEN, 18, 1), 5000);
  bool any = true;
  InBtu([&] {
    bta_dm_disable_pm();
    any = false;
    for (auto& slot : bta_dm_cb.pm_timer) any = any || slot.in_use || slot.timer.in_use;
  });
  EXPECT_FALSE(any);
}

}  // namespace
