// The bring-up chain against btvirt, which answers every vendor command with
// 0x01: the baud change, the patch download and the local address each take
// their failure branch, the host line stays at its rate, and the chain still
// ends in the device manager's next step, which btvirt answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "devmgr/btm_api.h"
#include "runtime/hci/hci_vsc.h"
#include "adaptation/btapp/ksn_appl_cfg.h"
#include "runtime/main/ksn_bringup.h"
#include "runtime/main/ksn_main.h"
#include "tests/support/fake_vendor_rig.h"
#include "tests/support/sandbox.h"
#include "tests/support/tshark_check.h"

namespace {

using hvp::test::FakePacket;
using hvp::test::milliseconds;
using hvp::test::Sandbox;
using hvp::test::VendorRig;

// The answer (Command Complete or Status) btvirt gave to opcode, as its status.
int answer_status(const std::vector<FakePacket>& all, uint16_t opcode) {
  for (const auto& p : all) {
    if (p.to_controller || p.type != hvp::test::h4::kEvent) continue;
    auto pl = p.payload();
    if (p.event_code() == 0x0E && pl.size() >= 4 && (pl[1] | (pl[2] << 8)) == opcode) return pl[3];
    if (p.event_code() == 0x0F && pl.size() >= 4 && (pl[2] | (pl[3] << 8)) == opcode) return pl[0];
  }
  return -1;
}

TEST(BringupBtvirt, VendorStepsFailAndTheChainGoesOn) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  Sandbox sbx("bringup-btvirt");
  ASSERT_TRUE(sbx.ok()) << sbx.error();

  hvp::test::FakeControllerOptions opt;
  opt.btvirt = sbx.inner("/tmp/bt-server-bredr");
  opt.btsnoop = sbx.dir() + "/bringup.cfa";
  VendorRig rig(opt, /*with_vendor=*/false);  // every vendor command goes to btvirt
  ASSERT_TRUE(rig.fc().ok()) << rig.fc().error();
  ASSERT_TRUE(rig.write_file("/system/bin/patchfile.hcd", {0x4C, 0xFC, 0x05, 0x00, 0x5D, 0x08, 0x00, 0xAA}));

  ksn_appl_cfg = tKSN_APPL_CFG{};
  ksn_appl_cfg.baudrate = 3000000;
  const BD_ADDR addr = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::copy(std::begin(addr), std::end(addr), ksn_appl_cfg.local_addr);
  ksn_appl_cb.state = KSN_APPL_STATE_OFF;

  ASSERT_TRUE(rig.start());
  ASSERT_TRUE(rig.in_btu([] {
    ksn_bringup_register();
    BTM_DeviceReset(nullptr);
  }));
  auto done = rig.fc().wait_command(0x1005, milliseconds(20000));
  ASSERT_TRUE(done.has_value()) << rig.fc().describe();
  rig.fc().wait_idle(milliseconds(1000));
  const auto all = rig.fc().packets();

  std::vector<uint16_t> ops;
  for (const auto& p : all)
    if (p.to_controller && p.type == hvp::test::h4::kCommand) ops.push_back(p.opcode());
  auto count = [&](uint16_t op) { return std::count(ops.begin(), ops.end(), op); };

  // Rate change refused: tried once, the host stays at 115200.
  EXPECT_EQ(count(HCI_VSC_UPDATE_BAUDRATE), 1);
  EXPECT_EQ(answer_status(all, HCI_VSC_UPDATE_BAUDRATE), 0x01);
  EXPECT_EQ(rig.fc().host_speed(), 115200u);
  EXPECT_EQ(rig.fc().speed_mismatches(), 0u);
  // Download refused at the minidriver: nothing written, no launch, no second rate change.
  EXPECT_EQ(count(HCI_VSC_DOWNLOAD_MINIDRV), 1);
  EXPECT_EQ(answer_status(all, HCI_VSC_DOWNLOAD_MINIDRV), 0x01);
  EXPECT_EQ(count(HCI_VSC_WRITE_RAM), 0);
  EXPECT_EQ(count(HCI_VSC_LAUNCH_RAM), 0);
  // The address is still sent, and refused.
  EXPECT_EQ(count(HCI_VSC_WRITE_BD_ADDR), 1);
  EXPECT_EQ(answer_status(all, HCI_VSC_WRITE_BD_ADDR), 0x01);
  // btvirt answered the name read and the device manager's next step.
  EXPECT_EQ(answer_status(all, 0x0C14), 0x00);
  EXPECT_TRUE(hvp::test::eventually([&] { return answer_status(rig.fc().packets(), 0x1005) == 0x00; }));

  rig.stop();
  auto report = hvp::test::check_capture(opt.btsnoop);
  EXPECT_TRUE(report.ran) << report.error;
  for (const auto& p : report.problems) ADD_FAILURE() << p;
}

}  // namespace
