// The profile framework in the real protocol task on a pty to the fake
// controller: every row of the hardware on/off machine, enable and disable
// through the framework with the controller reset on the wire, routing and
// the millisecond timers.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "profiles/dm/bta_api.h"
#include "profiles/dm/bta_gps.h"
#include "profiles/sys/bta_sys.h"
#include "tests/support/fake_vendor_rig.h"

namespace {

using hvp::test::eventually;
using hvp::test::milliseconds;
using hvp::test::VendorRig;

// The HCI Reset opcode: group 0x03 shifted left by ten bits, plus command 0x003, gives 0x0C03.
constexpr uint16_t kHciReset = 0x0C03;

// What one row did; written in the protocol task, read after the job.
std::mutex g_mu;
std::vector<std::string> g_calls;
// Takes g_mu itself, and std::mutex is not recursive, so a caller that already holds the lock
// would deadlock here.
void note(std::string s) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_calls.push_back(std::move(s));
}
// Empties the record while handing it out, so each call returns what was noted since the last one.
// The clear() matters because a moved-from vector is valid but has no specified content.
std::vector<std::string> take_calls() {
  std::lock_guard<std::mutex> lk(g_mu);
  auto v = std::move(g_calls);
  g_calls.clear();
  return v;
}

// The status number goes into the string, so "bt1" is Bluetooth told on and "bt0" told off. The
// order of the strings then shows the order in which the modules were called.
void bt_hw_cb(uint8_t st) { note("bt" + std::to_string(st)); }
void gps_hw_cb(uint8_t st) { note("gps" + std::to_string(st)); }
constexpr tBTA_SYS_HW_RECOVERY kBtRec = {[] { note("bt-disable"); }, [] { note("bt-enable"); }};
constexpr tBTA_SYS_HW_RECOVERY kGpsRec = {[] { note("gps-disable"); }, [] { note("gps-enable"); }};

// Starts and stops a rig around each test. If start() fails, the ASSERT skips the test body, but
// gtest still runs TearDown, so stop() is also called on a rig that did not come up.
class Framework : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig_.start()) << rig_.fc().error();
    take_calls();
  }
  void TearDown() override { rig_.stop(); }
  // Counts the resets on the wire since the fake controller began recording, those of start-up
  // included. Tests therefore take a number first and compare the difference, not the total.
  size_t resets() { return rig_.fc().commands(kHciReset).size(); }
  VendorRig rig_;
};

// ---- the 24 transition rows -------------------------------------------------

struct Row {
  // Also becomes the suffix of the gtest name, so it must be unique and hold nothing but letters,
  // digits and underscores.
  const char* name;
  uint8_t state;
  // One bit for each active module, at the position of its module number: Bluetooth gives 0x02 and
  // GPS 0x10, so both together are 0x12. State and mask are forced before the event is executed.
  uint32_t mask;
  uint16_t event;
  uint16_t module;
  uint8_t next;
  uint32_t mask_after;
  std::vector<std::string> calls;  // hardware callbacks and recovery, in order
  std::vector<uint16_t> posted;    // what the row posted to the framework
  bool reset;                      // the controller is reset
};
// gtest finds this by argument-dependent lookup and prints the row's name when a row fails;
// without it the parameter would be dumped as raw bytes.
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

constexpr uint8_t OFF = BTA_SYS_HW_OFF, STARTING = BTA_SYS_HW_STARTING, ON = BTA_SYS_HW_ON,
                  STOPPING = BTA_SYS_HW_STOPPING;
constexpr uint16_t BT = BTA_SYS_HW_BLUETOOTH, GPS = BTA_SYS_HW_GPS;
const std::vector<std::string> kAllOn{"bt1", "gps1"}, kAllOff{"bt0", "gps0"}, kRecover{"bt-disable", "bt-enable"};

// Six events (0 to 5) in four states, plus one extra case. Rows chain through what they post:
// Off_Enable moves to STARTING, sets 0x02 and posts 0x0001, and that event in STARTING is the row
// that sends the reset. In On_Error both modules are disabled before either is enabled again, so
// the order of the strings matters.
std::vector<Row> rows() {
  return {
      {"Off_Enable", OFF, 0, 0, BT, STARTING, 0x02, {}, {0x0001}, false},
      {"Off_HwEnabled", OFF, 0, 1, BT, STARTING, 0, {}, {}, false},
      {"Off_StackEnabled", OFF, 0, 2, 0, ON, 0, {}, {}, false},
      {"Off_Disable", OFF, 0, 3, BT, OFF, 0, kAllOff, {}, false},
      {"Off_HwDisabled", OFF, 0, 4, BT, OFF, 0, {}, {}, false},
      {"Off_Error", OFF, 0, 5, 0, OFF, 0, {}, {}, false},
      {"Starting_Enable", STARTING, 0x02, 0, BT, STARTING, 0x02, {}, {}, false},
      {"Starting_HwEnabled", STARTING, 0x02, 1, BT, STARTING, 0x02, {}, {}, true},
      {"Starting_StackEnabled", STARTING, 0x02, 2, 0, ON, 0x02, kAllOn, {}, false},
      {"Starting_Disable", STARTING, 0x02, 3, BT, STOPPING, 0x02, {}, {}, false},
      {"Starting_HwDisabled", STARTING, 0x02, 4, BT, STARTING, 0x02, kAllOff, {0x0001}, false},
      {"Starting_Error", STARTING, 0x02, 5, 0, ON, 0x02, kRecover, {}, false},
      // A further module enabled while on joins the mask and hears "on" at once.
      {"On_Enable", ON, 0x02, 0, GPS, ON, 0x12, kAllOn, {}, false},
      {"On_HwEnabled", ON, 0x02, 1, BT, ON, 0x02, {}, {}, false},
      // The reset of a recovery finished: the callbacks installed hear it.
      {"On_StackEnabled", ON, 0x02, 2, 0, ON, 0x02, kAllOn, {}, false},
      {"On_DisableLast", ON, 0x02, 3, BT, STOPPING, 0, {}, {0x0004}, false},
      {"On_HwDisabled", ON, 0x02, 4, BT, ON, 0x02, kRecover, {}, false},
      {"On_Error", ON, 0x12, 5, 0, ON, 0x12, {"bt-disable", "gps-disable", "bt-enable", "gps-enable"}, {}, false},
      {"Stopping_Enable", STOPPING, 0, 0, BT, STARTING, 0, {}, {}, false},
      {"Stopping_HwEnabled", STOPPING, 0, 1, BT, STOPPING, 0, {}, {}, true},
      {"Stopping_StackEnabled", STOPPING, 0, 2, 0, STOPPING, 0, kAllOn, {0x0004}, false},
      {"Stopping_Disable", STOPPING, 0, 3, BT, STOPPING, 0, {}, {}, false},
      {"Stopping_HwDisabled", STOPPING, 0, 4, BT, OFF, 0, kAllOff, {}, false},
      {"Stopping_Error", STOPPING, 0, 5, 0, STOPPING, 0, {}, {0x0004}, false},
      // Not a row of its own: disable while another module keeps the hardware.
      {"On_DisableOneOfTwo", ON, 0x12, 3, BT, ON, 0x10, {"bt0"}, {}, false},
  };
}

class HwRow : public Framework, public ::testing::WithParamInterface<Row> {};

TEST_P(HwRow, Transition) {
  const Row& r = GetParam();
  // Taken before the job, because the row's own reset may reach the controller before the job has
  // returned.
  const size_t resets_before = resets();
  // Preset to values that no row expects. The ASSERT inside the lambda leaves just the lambda, so
  // a job that stops early still fails in the comparisons below.
  uint8_t next = 0xFF;
  uint32_t mask = 0xFFFFFFFF;
  std::vector<uint16_t> posted;
  std::vector<std::string> calls;
  // The whole row is one job in the protocol task. The task cannot fetch from its mailbox
  // meanwhile, so messages the row posts stay there until the loop further down collects them.
  ASSERT_TRUE(rig_.in_btu([&] {
    // Whatever start-up left in the framework's mailbox is not this row's.
    while (auto* p = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_2))) GKI_freebuf(p);
    bta_sys_hw_register(BT, bt_hw_cb);
    bta_sys_hw_register(GPS, gps_hw_cb);
    bta_sys_hw_recovery_register(BT, &kBtRec);
    bta_sys_hw_recovery_register(GPS, &kGpsRec);
    // Comes after the registrations, and the record is emptied after it, so calls caused by the
    // preparation are not counted as the row's.
    bta_sys_hw_force(r.state, r.mask);
    take_calls();
    auto* p_msg = static_cast<tBTA_SYS_HW_MSG*>(GKI_getbuf(sizeof(tBTA_SYS_HW_MSG)));
    ASSERT_NE(p_msg, nullptr);
    *p_msg = tBTA_SYS_HW_MSG{};
    p_msg->hdr.event = r.event;
    p_msg->hw_module = r.module;
    // TRUE means the handler is done with the message and the caller frees it, which the next line
    // does.
    EXPECT_TRUE(bta_sys_sm_execute(&p_msg->hdr));
    GKI_freebuf(p_msg);
    // State and mask are read before the modules are unregistered, so that the clean-up cannot
    // influence the result.
    next = bta_sys_hw_state();
    mask = bta_sys_hw_active_modules();
    calls = take_calls();
    // Collects what the row posted and also keeps it from being executed later. The 0x0001 of
    // Off_Enable, left in the mailbox, would meet STARTING and send a reset that the row says must
    // not happen.
    while (auto* p = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_2))) {
      posted.push_back(p->event);
      GKI_freebuf(p);
    }
    // Leave the machine where nothing follows from this row.
    bta_sys_hw_unregister(BT);
    bta_sys_hw_unregister(GPS);
    bta_sys_hw_recovery_register(BT, nullptr);
    bta_sys_hw_recovery_register(GPS, nullptr);
  }));
  EXPECT_EQ(next, r.next);
  EXPECT_EQ(mask, r.mask_after);
  EXPECT_EQ(calls, r.calls);
  EXPECT_EQ(posted, r.posted);
  if (r.reset) {
    // The command crosses the pty to the controller on its own time, so its arrival is polled for.
    // Absence can't be polled, so the other branch waits for a quiet wire before it compares.
    EXPECT_TRUE(eventually([&] { return resets() == resets_before + 1; }));
  } else {
    rig_.fc().wait_idle(milliseconds(100));
    EXPECT_EQ(resets(), resets_before);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, HwRow, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

// ---- enable and disable through the framework --------------------------------

struct Step {
  uint8_t before;
  uint16_t event;
  uint8_t after;
  // Needed by EXPECT_EQ, which compares whole vectors of steps.
  bool operator==(const Step&) const = default;
};
// Has no lock: it is cleared, filled and copied inside the protocol task, and the test thread
// works on its own copy.
std::vector<Step> g_steps;  // protocol task; read after a job
// Stands in for the framework's handler under BTA_ID_SYS and records the state on both sides of
// the real machine. It passes the machine's result on unchanged, because that result decides who
// frees the message.
BOOLEAN tracing_sm(BT_HDR* p_msg) {
  const uint8_t before = bta_sys_hw_state();
  const BOOLEAN r = bta_sys_sm_execute(p_msg);
  g_steps.push_back({before, p_msg->event, bta_sys_hw_state()});
  return r;
}
constexpr tBTA_SYS_REG kTracingReg = {tracing_sm, nullptr};

std::vector<int> g_dm_events;
void dm_cb(tBTA_DM_SEC_EVT event, tBTA_DM_SEC_CBACK_DATA*) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_dm_events.push_back(event);
}
// Returns a copy made under the lock, since the callback may append from the protocol task while
// the test is polling.
std::vector<int> dm_events() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_dm_events;
}

TEST_F(Framework, EnableResetsTheControllerAndDisableGoesBackToOff) {
  ASSERT_TRUE(rig_.in_btu([] {
    g_steps.clear();
    bta_sys_register(BTA_ID_SYS, &kTracingReg);
  }));
  {
    std::lock_guard<std::mutex> lk(g_mu);
    g_dm_events.clear();
  }
  const size_t resets_before = resets();
  // 0 only says that the request was accepted; the outcome arrives later through dm_cb.
  ASSERT_EQ(BTA_EnableBluetooth(dm_cb), 0);
  ASSERT_TRUE(eventually([] { return !dm_events().empty(); }, milliseconds(5000))) << rig_.fc().describe();
  // Waits on after the first event so that a second event or a second reset would have time to
  // show up in the exact comparisons below.
  rig_.fc().wait_idle(milliseconds(300));
  EXPECT_EQ(dm_events(), std::vector<int>{BTA_DM_ENABLE_EVT});
  EXPECT_EQ(resets(), resets_before + 1);
  std::vector<Step> steps;
  ASSERT_TRUE(rig_.in_btu([&] { steps = g_steps; }));
  const std::vector<Step> on{{OFF, 0x0000, STARTING}, {STARTING, 0x0001, STARTING}, {STARTING, 0x0002, ON}};
  EXPECT_EQ(steps, on);

  ASSERT_EQ(BTA_DisableBluetooth(), 0);
  ASSERT_TRUE(eventually([] { return dm_events().size() >= 2; }, milliseconds(5000)));
  EXPECT_EQ(dm_events(), (std::vector<int>{BTA_DM_ENABLE_EVT, BTA_DM_DISABLE_EVT}));
  ASSERT_TRUE(rig_.in_btu([&] { steps = g_steps; }));
  // g_steps is not cleared between enable and disable, so the expected list is the three enable
  // steps followed by the two for disable. Going off sends no reset, hence the same count as
  // before.
  std::vector<Step> all = on;
  all.push_back({ON, 0x0003, STOPPING});
  all.push_back({STOPPING, 0x0004, OFF});
  EXPECT_EQ(steps, all);
  EXPECT_EQ(resets(), resets_before + 1);
}

// ---- routing ----------------------------------------------------------------

std::vector<uint16_t> g_routed;
BOOLEAN keep_handler(BT_HDR* p_msg) {
  g_routed.push_back(p_msg->event);
  return FALSE;  // kept: freed by the test
}
constexpr tBTA_SYS_REG kKeepReg = {keep_handler, nullptr};

TEST_F(Framework, RoutingByModuleId) {
  std::vector<uint16_t> routed;
  bool still = false;
  ASSERT_TRUE(rig_.in_btu([&] {
    g_routed.clear();
    bta_sys_register(30, &kKeepReg);
    bta_sys_deregister(30);  // the record stays: its messages still arrive
    still = bta_sys_is_register(30) == FALSE;
    // The high byte of an event is the module id: 0x1E07 gives 0x1E = 30, the id registered above.
    // The others give 39, 29 and 255 and must not reach keep_handler.
    for (uint16_t ev : {0x1E07, 0x2700, 0x1D00, 0xFF01}) {
      auto* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
      *p = BT_HDR{};
      p->event = ev;
      bta_sys_event(p);
      if (ev == 0x1E07) GKI_freebuf(p);  // the handler kept it
    }
    // Copied in the same job, so it holds just what bta_sys_event delivered before it returned.
    // Freeing the kept message right after the call relies on the same direct delivery.
    routed = g_routed;
  }));
  EXPECT_TRUE(still);
  EXPECT_EQ(routed, std::vector<uint16_t>{0x1E07});
}

// ---- millisecond timers -------------------------------------------------------

std::vector<uint16_t> g_expired;
BOOLEAN timer_handler(BT_HDR* p_msg) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_expired.push_back(p_msg->event);
  return TRUE;
}
constexpr tBTA_SYS_REG kTimerReg = {timer_handler, nullptr};
// Static because a started timer stays in use after the job that started it has ended.
tGKI_TIMER_LIST_ENTRY g_t1, g_t2, g_t3, g_t4;
// The callback is given the address of the timer entry itself, which is how t3 is told from the
// rest.
void entry_cback(void* p) { note(p == &g_t3 ? "t3" : "other"); }

TEST_F(Framework, TimersPostTheirEventOrCallTheirCallback) {
  ASSERT_TRUE(rig_.in_btu([] {
    // Id 29 is 0x1D, so the timer events 0x1D01 to 0x1D03 would all be routed to timer_handler if
    // they were posted.
    bta_sys_register(29, &kTimerReg);
    for (auto* t : {&g_t1, &g_t2, &g_t3, &g_t4}) *t = tGKI_TIMER_LIST_ENTRY{};
    g_t3.p_cback = entry_cback;
    bta_sys_start_timer(&g_t1, 0x1D01, 300);
    bta_sys_start_timer(&g_t1, 0x1D01, 1200);  // moved, not listed twice
    bta_sys_start_timer(&g_t2, 0x1D02, 100);
    bta_sys_stop_timer(&g_t2);
    bta_sys_start_timer(&g_t3, 0x1D03, 100);  // has a callback: never a message
    bta_sys_start_timer(&g_t4, 0, 100);       // neither: vanishes
  }));
  // The restarted t1 is due last, at 1200 ms against 100 ms for the rest. Once its event is there,
  // a wrongly fired t2 or t4 would have shown up too, so the exact comparisons can follow at once.
  ASSERT_TRUE(eventually(
      [] {
        std::lock_guard<std::mutex> lk(g_mu);
        return !g_expired.empty();
      },
      milliseconds(5000)));
  // With the lock held, g_calls must be read directly; take_calls() would lock g_mu a second time.
  std::lock_guard<std::mutex> lk(g_mu);
  EXPECT_EQ(g_expired, std::vector<uint16_t>{0x1D01});
  EXPECT_EQ(g_calls, std::vector<std::string>{"t3"});
}

}  // namespace

// ---- GPS power beside Bluetooth ------------------------------------------------

namespace {

std::vector<std::pair<int, int>> g_gps;  // (event, status or -1)
// Keeps the first byte of the data as the status and writes -1 when the pointer is null, so a
// missing status cannot be mistaken for status 0.
void gps_cb(uint8_t event, void* p_data) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_gps.emplace_back(event, p_data != nullptr ? *static_cast<uint8_t*>(p_data) : -1);
}
std::vector<std::pair<int, int>> gps_events() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_gps;
}

TEST_F(Framework, GpsWhileBluetoothIsOnIsToldAtOnceAndKeepsTheHardware) {
  {
    std::lock_guard<std::mutex> lk(g_mu);
    g_gps.clear();
    g_dm_events.clear();
  }
  ASSERT_EQ(BTA_EnableBluetooth(dm_cb), 0);
  ASSERT_TRUE(eventually([] { return !dm_events().empty(); }));
  // Taken after Bluetooth is on, so the last check proves that neither adding GPS nor switching
  // everything off resets the controller.
  const size_t resets_on = resets();
  ASSERT_EQ(BTA_GpsEnable(gps_cb), 0);
  ASSERT_TRUE(eventually([] { return !gps_events().empty(); }));
  EXPECT_EQ(gps_events(), (std::vector<std::pair<int, int>>{{BTA_GPS_ENABLED_EVT, 0}}));
  EXPECT_EQ(dm_events().size(), 1u) << "the device manager heard 'on' once only";
  // Bluetooth off: GPS still holds the hardware, so it stays on.
  ASSERT_EQ(BTA_DisableBluetooth(), 0);
  ASSERT_TRUE(eventually([] { return dm_events().size() >= 2; }));
  uint8_t state = 0xFF;
  uint32_t mask = 0;
  ASSERT_TRUE(rig_.in_btu([&] {
    state = bta_sys_hw_state();
    mask = bta_sys_hw_active_modules();
  }));
  EXPECT_EQ(state, BTA_SYS_HW_ON);
  // Both modules gave 0x12; Bluetooth leaving clears 0x02 and 0x10 remains. GPS is then the last
  // user, and its disable is what brings the machine to OFF.
  EXPECT_EQ(mask, 1u << BTA_SYS_HW_GPS);
  BTA_GpsDisable();
  ASSERT_TRUE(eventually([] { return gps_events().size() >= 2; }));
  EXPECT_EQ(gps_events().back(), (std::pair<int, int>{BTA_GPS_DISABLED_EVT, -1}));
  ASSERT_TRUE(rig_.in_btu([&] { state = bta_sys_hw_state(); }));
  EXPECT_EQ(state, BTA_SYS_HW_OFF);
  EXPECT_EQ(resets(), resets_on);
}

// ---- connection hooks -----------------------------------------------------------

std::vector<std::string> g_hooks;
// The hooks append without a lock because ConnHooks starts no rig and calls the reporting
// functions directly on the test thread.
void rm_hook(uint8_t st, uint8_t id, uint8_t app, const uint8_t*) {
  g_hooks.push_back("rm" + std::to_string(st) + "/" + std::to_string(id) + "/" + std::to_string(app));
}
void pm_hook(uint8_t st, uint8_t id, uint8_t app, const uint8_t*) {
  g_hooks.push_back("pm" + std::to_string(st) + "/" + std::to_string(id) + "/" + std::to_string(app));
}
void sco_hook(uint8_t st, uint8_t n, uint8_t app, const uint8_t*) {
  g_hooks.push_back("sco" + std::to_string(st) + "/" + std::to_string(n) + "/" + std::to_string(app));
}
// Records whether a peer was given, because clearing a default policy concerns no single peer and
// passes null.
void policy_hook(uint8_t st, uint8_t id, uint16_t bits, const uint8_t* peer) {
  g_hooks.push_back("pol" + std::to_string(st) + "/" + std::to_string(id) + "/" + std::to_string(bits) +
                    (peer != nullptr ? "/peer" : "/none"));
}
void role_hook(uint8_t st, uint8_t role, uint8_t hci, const uint8_t*) {
  g_hooks.push_back("role" + std::to_string(st) + "/" + std::to_string(role) + "/" + std::to_string(hci));
}
void eir_hook(uint16_t uuid, uint8_t add) { g_hooks.push_back("eir" + std::to_string(uuid) + "/" + std::to_string(add)); }

TEST(ConnHooks, EachReportReachesItsHooks) {
  const BD_ADDR peer = {1, 2, 3, 4, 5, 6};
  g_hooks.clear();
  // Nothing installed: every report is dropped.
  bta_sys_conn_open(18, 1, peer);
  bta_sys_add_uuid(0x110A);
  EXPECT_TRUE(g_hooks.empty());
  bta_sys_rm_register(rm_hook);
  bta_sys_pm_register(pm_hook);
  bta_sys_sco_register(sco_hook);
  bta_sys_policy_register(policy_hook);
  bta_sys_role_chg_register(role_hook);
  bta_sys_eir_register(eir_hook);
  bta_sys_conn_open(18, 1, peer);
  bta_sys_app_open(18, 1, peer);
  bta_sys_sco_open(BTA_ID_AG, 2, peer);  // the gateway: power management only
  bta_sys_sco_use(BTA_ID_AG, 2, peer);   // ... and its own use: the SCO hook only
  bta_sys_sco_open(4, 3, peer);
  bta_sys_busy(18, 1, peer);
  bta_sys_set_policy(18, 0x0004, peer);
  bta_sys_clear_default_policy(18, 0x0001);
  bta_sys_notify_role_chg(peer, 1, 0);
  bta_sys_remove_uuid(0x110A);
  // One conn_open reaches the resource hook and then power management, while app_open reaches
  // power management alone. In "sco4/1/2" the middle number is not the module id, as it is in
  // "pm4/5/2". The UUID 0x110A prints as decimal 4362.
  const std::vector<std::string> want{"rm0/18/1", "pm0/18/1", "pm2/18/1", "pm4/5/2",    "sco4/1/2",
                                      "sco4/1/3", "pm4/4/3",  "rm7/18/1", "pm7/18/1",   "pol16/18/4/peer",
                                      "pol19/18/1/none", "role20/1/0", "eir4362/0"};
  EXPECT_EQ(g_hooks, want);
  // The hooks are process-wide, so they are removed for the tests that follow. These four share
  // one registration signature and fit in a loop; the policy and EIR hooks have types of their
  // own.
  for (auto* f : {bta_sys_rm_register, bta_sys_pm_register, bta_sys_sco_register, bta_sys_role_chg_register}) f(nullptr);
  bta_sys_policy_register(nullptr);
  bta_sys_eir_register(nullptr);
}

}  // namespace
