// One daemon with an AMP controller: the fake controller answers behind the
// Wi-Fi driver's node and frames on a veth pair whose near end is the only
// interface of the daemon's namespace with the configured driver name. The
// daemon finds it, resets the controller, sets it up and reads its
// information, and the AMP manager adds it; when the driver is lost it is
// removed and, once the interface is back, added again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fake_amp_ctrl.h"
#include "tests/support/system_util.h"

using namespace hvp::test;
using std::chrono::milliseconds;

namespace {

constexpr const char* kNearMac = "02:00:00:00:a0:01";

class AmpCtrlDaemon : public PeerSandboxTest {};

TEST_F(AmpCtrlDaemon, TheDaemonAddsTheLocalAmpControllerBehindTheDriver) {
  ASSERT_NO_FATAL_FAILURE(open_sandbox("fake_amp_air"));
  const std::string hvpd = built_program("runtime/main/hvpd");
  const std::string ctl = built_program("tools/hvpctl");
  ASSERT_FALSE(hvpd.empty() || ctl.empty()) << "hvpd or hvpctl not built";
  Node* n = node();
  ASSERT_NE(n, nullptr);
  // The near end in the daemon's namespace, the far end in the sandbox's,
  // where the fake air runs.
  HostRun ip;
  ASSERT_TRUE(n->in_net([&] {
    ip = run_host({"ip", "link", "add", "wlan0", "address", kNearMac, "mtu", "4000", "type", "veth", "peer", "name",
                   "air0", "netns", std::to_string(sbx_->init_pid())});
  }));
  ASSERT_EQ(ip.status, 0) << ip.err;
  std::filesystem::create_directories(n->path("/dev"));
  SpawnOptions so;
  so.name = "air";
  Process* air = sbx_->spawn({bin_, "--ctrl", n->path("/dev/wl_drv"), "air0", kNearMac}, so);
  ASSERT_NE(air, nullptr) << sbx_->error();
  ASSERT_TRUE(wait_log(air, "ready", milliseconds(20000))) << air->log();

  CtlDaemon d;
  ASSERT_NO_FATAL_FAILURE(start_ctl_daemon(n, hvpd, ctl, "amp", &d,
                                           {{"service.qlmr.bt.amp_drv", "ve"}, {"service.qlmr.bt.TRC_AMP", "5"}},
                                           "new AMP controller is detected"));
  const std::string log = d.d->log();
  EXPECT_NE(log.find("wl_interface_name: wlan0"), std::string::npos) << log;
  EXPECT_NE(log.find("uamp port opened"), std::string::npos) << log;
  EXPECT_NE(log.find("AMP available."), std::string::npos) << log;
  EXPECT_NE(log.find("Its Type is 0x01, LC_ID 0x01"), std::string::npos) << log;
  // The bring-up as the controller saw it, one command at a time.
  const std::vector<std::string> expected = {"0 cmd 0x0c03", "0 cmd 0x0c63", "0 cmd 0x100a",
                                             "0 cmd 0x0c67", "0 cmd 0x0c61", "0 cmd 0x1409"};
  const std::string air_log = air->log();
  size_t at = 0;
  for (const std::string& line : expected) {
    at = air_log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << air_log;
  }
  // The driver lost (its interface taken down): the controller is removed,
  // the interface brought back, and the controller reset and added anew.
  ASSERT_TRUE(n->in_net([&] { ip = run_host({"ip", "link", "set", "wlan0", "down"}); }));
  ASSERT_EQ(ip.status, 0) << ip.err;
  EXPECT_TRUE(hvpd_test::wait_until([&] { return count_of(d.d->log(), "new AMP controller is detected") >= 2; },
                                    std::chrono::seconds(30)))
      << d.d->log();
  const std::string after = d.d->log();
  EXPECT_NE(after.find("AMP controller with LC_ID 0x01 is removed"), std::string::npos) << after;
  EXPECT_NE(after.find("handle_event: Re-enable wifi interface for BT AMP"), std::string::npos) << after;
  EXPECT_GE(count_of(air->log(), "0 cmd 0x1409"), 2u) << air->log();
  std::string cap;
  ASSERT_NO_FATAL_FAILURE(stop_and_check_capture(d.d, n, &cap));
}

}  // namespace
