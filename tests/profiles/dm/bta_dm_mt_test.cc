// The device-management module's switch and local settings in the real
// protocol task on a pty to the fake controller.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <cstring>

#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "profiles/dm/bta_api.h"
#include "profiles/dm/bta_dm_int.h"
#include "profiles/sys/bta_sys.h"
#include "runtime/btu/dispatch/btu_task.h"
#include "tests/profiles/dm/dm_test_sync.h"
#include "tests/support/fake_links.h"
#include "tests/support/fake_vendor_rig.h"
#include "tests/support/hci_bytes.h"

namespace {

using hvp::test::eventually;
using hvp::test::milliseconds;
using hvp::test::VendorRig;

struct Got {
  int who;
  int event;
  int status;
  std::chrono::steady_clock::time_point at;
  std::vector<uint8_t> addr;  // enable: the local address
};
std::mutex g_mu;
std::vector<Got> g_got;
void record(int who, tBTA_DM_SEC_EVT event, tBTA_DM_SEC_CBACK_DATA* p_data) {
  std::lock_guard<std::mutex> lk(g_mu);
  const bool en = p_data != nullptr && event == BTA_DM_ENABLE_EVT;
  const int status = en ? p_data->enable.status : -1;
  std::vector<uint8_t> addr;
  if (en) addr.assign(p_data->enable.bd_addr, p_data->enable.bd_addr + 6);
  g_got.push_back({who, event, status, std::chrono::steady_clock::now(), addr});
}
void cb_a(tBTA_DM_SEC_EVT e, tBTA_DM_SEC_CBACK_DATA* p) { record(1, e, p); }
void cb_b(tBTA_DM_SEC_EVT e, tBTA_DM_SEC_CBACK_DATA* p) { record(2, e, p); }
std::vector<Got> got() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_got;
}

class Dm : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lk(g_mu);
      g_got.clear();
    }
    // The module's block outlives the previous test's tasks, which may have ended with it on.
    std::memset(&bta_dm_cb, 0, sizeof(bta_dm_cb));
    bta_dm_disabling.store(0);
    ASSERT_TRUE(rig_.start()) << rig_.fc().error();
  }
  // Waits until what was posted to the module has run (the protocol task reads
  // the module's mailbox after its own, so only a second job is sure to follow it).
  void Sync() { ASSERT_TRUE(hvp::test::BtaFence::wait()); }
  void EnableAndSettle() {
    ASSERT_EQ(BTA_EnableBluetooth(cb_a), 0);
    ASSERT_TRUE(eventually([] { return !got().empty(); })) << rig_.fc().describe();
    ASSERT_EQ(got()[0].status, 0);
    // Until the controller has been quiet for a while.
    rig_.settle(milliseconds(150));
    Sync();
  }
  void TearDown() override { rig_.stop(); }
  VendorRig rig_;
};

TEST_F(Dm, SecondEnableIsRefusedAndDisableReleasesAfterASecond) {
  ASSERT_EQ(BTA_EnableBluetooth(cb_a), 0);
  ASSERT_EQ(BTA_EnableBluetooth(cb_b), 0);
  ASSERT_TRUE(eventually([] { return got().size() >= 2; })) << rig_.fc().describe();
  rig_.fc().wait_idle(milliseconds(200));
  auto g = got();
  ASSERT_EQ(g.size(), 2u);
  // The refusal is posted at once, but the first enable may complete before
  // it on a fast controller: one answer each, in either order.
  if (g[0].who != 2) std::swap(g[0], g[1]);
  EXPECT_EQ(g[0].who, 2);  // refused
  EXPECT_EQ(g[0].status, 1);
  EXPECT_EQ(g[1].who, 1);
  EXPECT_EQ(g[1].status, 0);

  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(BTA_DisableBluetooth(), 0);
  // While the disable runs a new enable is refused.
  Sync();
  EXPECT_EQ(BTA_EnableBluetooth(cb_b), 1);
  ASSERT_TRUE(eventually([] { return got().size() >= 3; }));
  g = got();
  EXPECT_EQ(g[2].who, 1);
  EXPECT_EQ(g[2].event, BTA_DM_DISABLE_EVT);
  EXPECT_GE(g[2].at - t0, milliseconds(900));  // no links: the hardware goes a second later
  uint8_t state = 0xFF;
  ASSERT_TRUE(rig_.in_btu([&] { state = bta_sys_hw_state(); }));
  EXPECT_EQ(state, BTA_SYS_HW_OFF);
  // And on again.
  ASSERT_EQ(BTA_EnableBluetooth(cb_b), 0);
  ASSERT_TRUE(eventually([] { return got().size() >= 4; }));
  EXPECT_EQ(got()[3].who, 2);
  EXPECT_EQ(got()[3].status, 0);
}

TEST_F(Dm, LongNameIsCutTo247) {
  ASSERT_EQ(BTA_EnableBluetooth(cb_a), 0);
  ASSERT_TRUE(eventually([] { return !got().empty(); }));
  rig_.fc().wait_idle(milliseconds(200));
  const std::string name(300, 'n');
  const size_t before = rig_.fc().commands(0x0C13).size();  // the reset writes the name too
  BTA_DmSetDeviceName(name.c_str());
  auto cmd = rig_.fc().wait_command(0x0C13, milliseconds(3000), before + 1);
  ASSERT_TRUE(cmd.has_value());
  const auto p = cmd->payload();
  ASSERT_EQ(p.size(), 248u);
  EXPECT_EQ(std::string(p.begin(), p.begin() + 247), name.substr(0, 247));
  EXPECT_EQ(p[247], 0);
}

using hvp::test::FakeLinks;
using Bytes = std::vector<uint8_t>;

Bytes payload_of(const hvp::test::FakePacket& p) {
  auto pl = p.payload();
  return Bytes(pl.begin(), pl.end());
}
Bytes payload_of(const std::optional<hvp::test::FakePacket>& p) { return p.has_value() ? payload_of(*p) : Bytes{}; }

TEST_F(Dm, EnableResetsTheControllerAppliesTheSettingsAndReportsTheLocalAddressOnce) {
  ASSERT_EQ(BTA_EnableBluetooth(cb_a), 0);
  ASSERT_TRUE(eventually([] { return !got().empty(); }, milliseconds(10000))) << rig_.fc().describe();
  rig_.fc().wait_idle(milliseconds(300));
  Sync();
  const auto g = got();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].event, BTA_DM_ENABLE_EVT);
  EXPECT_EQ(g[0].status, 0);
  EXPECT_EQ(g[0].addr, (Bytes{0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x01}));  // the fake's address
  const auto cmds = rig_.fc().received();
  ASSERT_FALSE(cmds.empty());
  EXPECT_EQ(cmds[0].opcode(), 0x0C03) << "the chain starts with a reset";
  // After the reset chain: the configured class of device and page time-out.
  auto cod = rig_.fc().wait_received(
      [](const hvp::test::FakePacket& p) {
        return p.opcode() == 0x0C24 && payload_of(p) == Bytes{0x0C, 0x02, 0x40};
      },
      milliseconds(3000));
  ASSERT_TRUE(cod.has_value()) << rig_.fc().describe();
  auto page = rig_.fc().wait_command(0x0C18, milliseconds(3000));
  ASSERT_TRUE(page.has_value()) << rig_.fc().describe();
  EXPECT_EQ(payload_of(page), (Bytes{0x00, 0x20}));
  EXPECT_GT(page->at, rig_.fc().commands(0x0C03).front().at);
  uint8_t state = 0;
  ASSERT_TRUE(rig_.in_btu([&] { state = bta_sys_hw_state(); }));
  EXPECT_EQ(state, BTA_SYS_HW_ON);
}

// Module events whose low byte has no action are dropped (the table has 27).
TEST_F(Dm, EventsBeyondTheActionTableDoNothing) {
  EnableAndSettle();
  const size_t before = rig_.fc().received_count();
  for (uint16_t ev : {0x011B, 0x0120, 0x01FF}) {
    auto* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR) + 32));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0, sizeof(BT_HDR) + 32);
    p->event = ev;
    bta_sys_sendmsg(p);
  }
  Sync();
  rig_.fc().wait_idle(milliseconds(100));
  EXPECT_EQ(rig_.fc().received_count(), before);
  EXPECT_EQ(got().size(), 1u);
}

TEST_F(Dm, VisibilityAndTestModeReachTheController) {
  EnableAndSettle();
  const size_t scans = rig_.fc().commands(0x0C1A).size();
  BTA_DmSetVisibility(BTM_GENERAL_DISCOVERABLE, BTM_CONNECTABLE);
  // Discoverability, then connectability: each writes the scan mode.
  auto scan = rig_.fc().wait_command(0x0C1A, milliseconds(3000), scans + 2);
  ASSERT_TRUE(scan.has_value()) << rig_.fc().describe();
  EXPECT_EQ(payload_of(scan), Bytes{0x03}) << "inquiry and page scan";

  ASSERT_EQ(BTA_EnableTestMode(), 0);
  auto dut = rig_.fc().wait_command(0x1803, milliseconds(3000));
  ASSERT_TRUE(dut.has_value()) << rig_.fc().describe();
  auto filt = rig_.fc().commands(0x0C05);
  ASSERT_FALSE(filt.empty());
  EXPECT_EQ(payload_of(filt.back()), (Bytes{0x02, 0x00, 0x02})) << "auto-accept every connection";
  auto mask = rig_.fc().commands(0x0C01);
  ASSERT_FALSE(mask.empty());
  EXPECT_EQ(payload_of(mask.back()), Bytes(8, 0));
  EXPECT_LT(mask.back().at, dut->at);
  // Leaving test mode resets the controller.
  const size_t resets = rig_.fc().commands(0x0C03).size();
  BTA_DisableTestMode();
  EXPECT_TRUE(rig_.fc().wait_command(0x0C03, milliseconds(3000), resets + 1).has_value());
}

// A Hardware Error: the device manager resets the controller, which forgets
// what the module wrote, and clears the power-management registrations. Once
// the controller is up again the module's settings are written again, power
// management is registered again, and the application is not told of a
// switch off and on (Bluetooth stayed on for it). The error comes from the
// controller, or is handled while the reset's answer already waits ahead of
// the profiles' message about it (a busy protocol task), so the default
// class is written before the module hears of the error.
class DmHwError : public Dm, public ::testing::WithParamInterface<bool> {};

TEST_P(DmHwError, HardwareErrorSetsTheModuleUpAgain) {
  const bool answer_first = GetParam();
  EnableAndSettle();
  BTA_DmSetVisibility(BTM_LIMITED_DISCOVERABLE, BTM_CONNECTABLE);
  Sync();
  rig_.settle(milliseconds(150));
  auto pm_registered = [&] {
    bool on = false;
    rig_.in_btu([&] {
      on = bta_dm_cb.pm_id < BTM_MAX_PM_RECORDS && (btm_cb.pm_reg_db[bta_dm_cb.pm_id].mask & BTM_PM_REG_SET);
    });
    return on;
  };
  ASSERT_TRUE(pm_registered());
  // The module's first extended inquiry response is out (a loaded machine
  // may not have got there by now), so there is one to compare against.
  ASSERT_TRUE(rig_.fc().wait_command(0x0C52, milliseconds(10000)).has_value()) << rig_.fc().describe();
  Sync();
  const size_t resets = rig_.fc().commands(0x0C03).size();
  const size_t events = got().size();
  if (answer_first) {
    ASSERT_TRUE(rig_.in_btu([&] {
      // The event handled in this task's job, which then waits for the
      // reset's answer to be read into the same mailbox.
      auto* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR) + 3));
      ASSERT_NE(p, nullptr);
      *p = BT_HDR{};
      p->len = 3;
      const uint8_t ev[] = {0x10, 0x01, 0x01};
      std::memcpy(bt_hdr_data(p), ev, sizeof ev);
      btu_hcif_process_event(0, p);
      GKI_freebuf(p);
      ASSERT_TRUE(rig_.fc().wait_command(0x0C03, milliseconds(5000), resets + 1).has_value());
      std::this_thread::sleep_for(milliseconds(200));
    }, milliseconds(10000)));
  } else {
    rig_.fc().inject({hvp::test::hardware_error(0x01)});
  }
  ASSERT_TRUE(rig_.fc().wait_command(0x0C03, milliseconds(5000), resets + 1).has_value()) << rig_.fc().describe();
  ASSERT_TRUE(eventually([&] {
    BOOLEAN up = FALSE;
    rig_.in_btu([&] { up = BTM_IsDeviceUp(); });
    return up;
  }, milliseconds(10000)));
  rig_.settle(milliseconds(150));
  Sync();
  // The last of each written after the reset.
  auto last_after_reset = [&](uint16_t op) {
    std::optional<Bytes> v;
    size_t seen = 0;
    for (const auto& p : rig_.fc().packets()) {
      if (!p.to_controller || p.type != hvp::test::h4::kCommand) continue;
      if (p.opcode() == 0x0C03) ++seen;
      if (seen > resets && p.opcode() == op) v = Bytes(p.payload().begin(), p.payload().end());
    }
    return v;
  };
  // Limited discoverable: the class carries its bit, both scans on.
  EXPECT_EQ(last_after_reset(0x0C24), (Bytes{0x0C, 0x22, 0x40})) << rig_.fc().describe(60);
  EXPECT_EQ(last_after_reset(0x0C18), (Bytes{0x00, 0x20})) << rig_.fc().describe(60);
  EXPECT_EQ(last_after_reset(0x0C1A), Bytes{0x03}) << rig_.fc().describe(60);
  // The extended inquiry response as before, where the controller has one.
  size_t seen = 0;
  std::optional<Bytes> eir_before;
  for (const auto& p : rig_.fc().packets()) {
    if (!p.to_controller || p.type != hvp::test::h4::kCommand) continue;
    if (p.opcode() == 0x0C03) ++seen;
    if (seen <= resets && p.opcode() == 0x0C52) eir_before = Bytes(p.payload().begin(), p.payload().end());
  }
  EXPECT_EQ(last_after_reset(0x0C52), eir_before) << "extended inquiry response\n" << rig_.fc().describe(60);
  EXPECT_TRUE(pm_registered());
  EXPECT_EQ(got().size(), events) << "no disable or enable reported";
  EXPECT_EQ(bta_sys_hw_state(), BTA_SYS_HW_ON);
}

INSTANTIATE_TEST_SUITE_P(Order, DmHwError, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ResetAnsweredFirst" : "FromTheController"; });

// Device ID records: at most three non-primary local ones are held; a
// primary one is added without being counted.
TEST_F(Dm, LocalDeviceIdRecordsAreCountedUpToThree) {
  EnableAndSettle();
  uint8_t held = 0xFF;
  ASSERT_TRUE(rig_.in_btu([&] { held = bta_dm_di_cb.di_num; }));
  ASSERT_LE(held, 3);
  std::vector<int> results;
  ASSERT_TRUE(rig_.in_btu([&] {
    tSDP_DI_RECORD rec{};
    rec.vendor = 0x000F;
    rec.vendor_id_source = 1;
    rec.product = 0x1234;
    rec.version = 0x0312;
    rec.primary_record = TRUE;
    uint32_t handle = 0;
    results.push_back(BTA_DmSetLocalDiRecord(&rec, &handle));
    rec.primary_record = FALSE;
    for (int i = held; i < 4; ++i) results.push_back(BTA_DmSetLocalDiRecord(&rec, &handle));
    rec.primary_record = TRUE;
    results.push_back(BTA_DmSetLocalDiRecord(&rec, &handle));
  }));
  std::vector<int> want{0};
  for (int i = held; i < 3; ++i) want.push_back(0);
  want.push_back(1);  // the fourth non-primary
  want.push_back(1);  // full: even a primary one is refused
  EXPECT_EQ(results, want);
  ASSERT_TRUE(rig_.in_btu([&] { held = bta_dm_di_cb.di_num; }));
  EXPECT_EQ(held, 3);
}

// Disable with a link up: it is dropped after 5 s and the hardware goes 1 s
// after its link-down; a peer that never confirms the disconnection does not
// keep the hardware on for ever.
class DmLinks : public Dm, public ::testing::WithParamInterface<bool> {
 protected:
  DmLinks() : links_(rig_.fc()) {}
  void TearDown() override {
    Dm::TearDown();
    // No rule may reach the links once they are gone; their lock orders the
    // fake thread's last use before their destruction.
    rig_.fc().clear_rules();
    (void)links_.handle_of({});
  }
  FakeLinks links_;
};

TEST_P(DmLinks, DisableWithALinkUpDropsItThenReleasesTheHardware) {
  const bool peer_confirms = GetParam();
  EnableAndSettle();
  const Bytes peer_wire = {0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
  const uint8_t peer[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  Bytes req = peer_wire;
  req.insert(req.end(), {0x0C, 0x02, 0x5A, 0x01});  // class, ACL
  rig_.fc().inject({hvp::test::event(0x04, req)});
  ASSERT_TRUE(rig_.fc().wait_command(0x0409, milliseconds(3000)).has_value()) << rig_.fc().describe();
  ASSERT_TRUE(eventually([] {
    for (const auto& e : got()) {
      if (e.event == BTA_DM_LINK_UP_EVT) return true;
    }
    return false;
  })) << rig_.fc().describe();
  tBTA_STATUS removed = BTA_SUCCESS;
  ASSERT_TRUE(rig_.in_btu([&] { removed = BTA_DmRemoveDevice(peer); }));
  EXPECT_EQ(removed, BTA_FAILURE) << "not while its link is up";
  if (!peer_confirms) rig_.fc().clear_rules();  // Disconnect gets its Command Status only

  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(BTA_DisableBluetooth(), 0);
  auto disc = rig_.fc().wait_command(0x0406, milliseconds(8000));
  ASSERT_TRUE(disc.has_value()) << rig_.fc().describe();
  EXPECT_GE(disc->at - t0, milliseconds(4500));
  EXPECT_LE(disc->at - t0, milliseconds(6500));
  const Bytes dp = payload_of(disc);
  ASSERT_EQ(dp.size(), 3u);
  EXPECT_EQ(dp[2], 0x13) << "remote user terminated";
  ASSERT_TRUE(eventually([] { return got().back().event == BTA_DM_DISABLE_EVT; }, milliseconds(8000)));
  const auto after = got().back().at - disc->at;
  if (peer_confirms) {
    EXPECT_GE(after, milliseconds(900));
    EXPECT_LE(after, milliseconds(2500));
  } else {
    EXPECT_GE(after, milliseconds(4500));
    EXPECT_LE(after, milliseconds(6500));
  }
  uint8_t state = 0xFF;
  ASSERT_TRUE(rig_.in_btu([&] { state = bta_sys_hw_state(); }));
  EXPECT_EQ(state, BTA_SYS_HW_OFF);
}
INSTANTIATE_TEST_SUITE_P(Peers, DmLinks, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Confirms" : "NeverConfirms"; });

}  // namespace
