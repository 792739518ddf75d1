// The first enable on the whole daemon: once the device is up the profile
// layer reports Bluetooth enabled, the adaptation turns on controller sleep
// (with -lpm 1) and posts the first enable, so the application task leaves
// its off state; a later reset (after a hardware error) then skips the
// bring-up chain. The scripted controller answers the vendor commands.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/runtime/main/daemon_child.h"
#include "tests/support/fake_controller.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"
#include "tests/support/tshark_check.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::FakeController;
using hvp::test::Node;
using hvp::test::Process;
namespace fs = std::filesystem;

int index_of(const std::vector<uint16_t>& ops, uint16_t op, int nth = 0) {
  for (size_t i = 0; i < ops.size(); ++i)
    if (ops[i] == op && nth-- == 0) return static_cast<int>(i);
  return -1;
}

int count_of(const std::vector<uint16_t>& ops, uint16_t op) {
  int n = 0;
  for (uint16_t o : ops) n += o == op ? 1 : 0;
  return n;
}

TEST(FirstEnableDaemon, SleepModeAfterDeviceUpAndNoChainOnLaterResets) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  auto [bin, sbx, node, error] = hvp::test::daemon_node("first_enable", {.controller = false});
  ASSERT_EQ(error, "");
  fs::create_directories(node->path("/mnt/sdcard"));
  std::ofstream(node->path("/etc/bluetooth/qmx_cust.conf")) << "bt.btsnoop=enable\nbt.trace=TRC_BTM:5\n";
  hvp::test::chown_tree(node->root());

  FakeController fc(hvp::test::fake_line(*sbx, node));
  ASSERT_TRUE(fc.ok()) << fc.error();
  hvp::test::FakeVendor vendor(fc);

  Process* d = hvp::test::spawn_hvpd(node, bin, {"-hb", "0", "-lpm", "1"});
  ASSERT_NE(d, nullptr) << node->error();
  ASSERT_TRUE(hvp::test::wait_log(d, "btm: device status 0", 30s))
      << d->log() << fc.describe();
  const auto sleep_cmd = fc.wait_command(0xFC27, 5000ms);
  ASSERT_TRUE(sleep_cmd.has_value()) << "no Sleep Mode command\n" << fc.describe(60) << d->log();
  ASSERT_FALSE(sleep_cmd->payload().empty());
  EXPECT_EQ(sleep_cmd->payload()[0], 1) << "sleep mode on";
  const std::string srv_active = node->path("/data/property/service.qlmr.bt.srv_active");
  EXPECT_TRUE(hvpd_test::wait_until([&] { return hvpd_test::read_file(srv_active) == "1"; }, 5s))
      << "the application task never left its off state\n" << d->log();

  // A hardware error while up resets the controller again; the chain (whose
  // first command here is the name read) runs only from the off state.
  fc.inject({hvp::test::hardware_error(0x01)});
  ASSERT_TRUE(fc.wait_command(0x1005, 10000ms, 2).has_value()) << fc.describe(60) << d->log();
  auto count_in_log = [&](const std::string& text) {
    const std::string l = d->log();
    int n = 0;
    for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(hvpd_test::wait_until([&] { return count_in_log("btm: device status 0") >= 2; }, 10s)) << d->log();
  // Time for a second start of sleep mode and AMP to show; counted once the
  // daemon has ended, when every line it logged is in the file.
  std::this_thread::sleep_for(300ms);
  std::vector<uint16_t> ops;
  for (const auto& p : fc.packets()) {
    if (p.to_controller && p.type == hvp::test::h4::kCommand) ops.push_back(p.opcode());
  }
  const int features = index_of(ops, 0x1003), sleep = index_of(ops, 0xFC27);
  EXPECT_TRUE(features >= 0 && features < sleep) << "sleep mode before the device was up\n" << fc.describe(60);
  EXPECT_GE(index_of(ops, 0x0C03, 1), 0);
  EXPECT_EQ(count_of(ops, 0x0C14), 1) << "the bring-up chain ran again\n" << fc.describe(80);

  std::string cap;
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_and_check_capture(d, node, &cap));
  // Bluetooth was switched on once: sleep mode and AMP are started once.
  EXPECT_EQ(count_in_log("hvp_cfg_get_amp_usage"), 1) << d->log();
  std::string err;
  const auto frames = [&](const std::string& filter) {
    const auto rows = hvp::test::capture_fields(cap, {"frame.number"}, filter, &err);
    return rows.empty() || rows.front().empty() ? -1 : std::stoi(rows.front().front());
  };
  const int up = frames("bthci_evt.opcode == 0x1003 && bthci_evt.status == 0x00");
  // tshark decodes no status for vendor completions: byte 6 after the H4 type.
  const int enabled = frames("bthci_evt.opcode == 0xfc27 && frame[6] == 00");
  EXPECT_TRUE(err.empty()) << err;
  EXPECT_GT(up, 0);
  EXPECT_GT(enabled, up) << "Sleep Mode enabled after device up, in the capture";
}

}  // namespace
