// The device-management module's switch and local settings in the real
// protocol task on a pty to the fake controller.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "profiles/dm/bta_api.h"
#include "profiles/sys/bta_sys.h"
#include "tests/support/fake_vendor_rig.h"

namespace {

using hvp::test::eventually;
using hvp::test::milliseconds;
using hvp::test::VendorRig;

struct Got {
  int who;
  int event;
  int status;
  std::chrono::steady_clock::time_point at;
};
std::mutex g_mu;
std::vector<Got> g_got;
void record(int who, tBTA_DM_SEC_EVT event, tBTA_DM_SEC_CBACK_DATA* p_data) {
  std::lock_guard<std::mutex> lk(g_mu);
  const int status = p_data != nullptr && event == BTA_DM_ENABLE_EVT ? p_data->enable.status : -1;
  g_got.push_back({who, event, status, std::chrono::steady_clock::now()});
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
    ASSERT_TRUE(rig_.start()) << rig_.fc().error();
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
  EXPECT_EQ(g[0].who, 2);  // refused at once
  EXPECT_EQ(g[0].status, 1);
  EXPECT_EQ(g[1].who, 1);
  EXPECT_EQ(g[1].status, 0);

  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(BTA_DisableBluetooth(), 0);
  // While the disable runs a new enable is refused. The protocol task reads
  // the profile mailbox after its own in the same wake-up, so only a second
  // job is sure to run after the disable message.
  ASSERT_TRUE(rig_.in_btu([] {}));
  ASSERT_TRUE(rig_.in_btu([] {}));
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

}  // namespace
