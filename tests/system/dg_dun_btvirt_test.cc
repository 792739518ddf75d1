// Dial-up networking between two daemons on emulated controllers: A switches
// DUN on with hvpctl; B dials A's DUN channel over its RFCOMM connection as a
// modem user would. A busy line answers BUSY; otherwise A answers CONNECT,
// raises its carrier line (DCD) toward B, starts the PPP helper with the DUN
// port's arguments, and LCP and IPCP come up with B's PPP peer; when B hangs
// up the helper is ended within its bound.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/runtime/main/daemon_child.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::Node;
using hvp::test::Process;
using hvp::test::run_ctl;
using hvp::test::wait_log;
namespace fs = std::filesystem;
using Daemon = hvp::test::CtlDaemon;

TEST(DgDunBtvirt, DialBusyThenConnectAndPppComesUp) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  const std::string bin = hvpd_test::hvpd_binary();
  const std::string ctl = hvp::test::built_program("tools/hvpctl");
  const std::string helper = hvp::test::built_program("tests/support/qlmr_bt_helper");
  const std::string peer = hvp::test::built_program("tests/support/dun_ppp_peer");
  ASSERT_FALSE(bin.empty() || ctl.empty() || helper.empty() || peer.empty()) << "programs not built";
  // The daemon finds its helper through the search path.
  const std::string path = fs::path(helper).parent_path().string() + ":" + std::getenv("PATH");
  setenv("PATH", path.c_str(), 1);

  hvp::test::Sandbox sbx("dg-dun");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Node* na = sbx.add_node();
  Node* nb = sbx.add_node();
  ASSERT_NE(na, nullptr) << sbx.error();
  ASSERT_NE(nb, nullptr) << sbx.error();
  const std::vector<std::pair<std::string, std::string>> on = {{"service.qlmr.bt.activation", "1"},
                                                               {"service.qlmr.bt.TRC_BTAPP", "5"},
                                                               {"service.qlmr.bt.call_active", "1"},
                                                               {"service.qlmr.bt.TRC_RFCOMM", "4"}};
  Daemon a, b;
  const std::string ready = "DG-DUN [BTA_DG_ENABLE_EVT]";
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(na, bin, ctl, "a", &a, on, ready));
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(nb, bin, ctl, "b", &b, on, ready));
  ASSERT_EQ(run_ctl(na, {ctl, "discoverable", "on"}, "disc-a").first, 0);

  hvp::test::SpawnOptions o;
  o.name = "dun-a";
  Process* dun = na->spawn({ctl, "dun", "on"}, o);
  ASSERT_NE(dun, nullptr);
  ASSERT_TRUE(wait_log(dun, "dial-up networking on", 20000ms)) << dun->log() << a.d->log();
  EXPECT_TRUE(wait_log(a.d, "bta_dg_dun_ports_have_state() returning TRUE", 20000ms));

  auto r = run_ctl(nb, {ctl, "services", a.addr}, "services-b", 60000ms);
  ASSERT_EQ(r.first, 0) << r.second;
  const std::string rec = "0x1103 \"Dial-up Networking\" channel ";
  const size_t at = r.second.find(rec);
  ASSERT_NE(at, std::string::npos) << r.second;
  const size_t from = at + rec.size();
  const std::string channel = r.second.substr(from, r.second.find('\n', from) - from);

  for (Node* n : {na, nb}) {
    hvp::test::SpawnOptions ao;
    ao.name = "agent";
    Process* agent = n->spawn({ctl, "agent", "--yes"}, ao);
    ASSERT_NE(agent, nullptr);
    ASSERT_TRUE(wait_log(agent, "agent: answering", 30000ms)) << agent->log();
  }
  std::ofstream(nb->path("/dial.sh")) << "#!/bin/sh\nexec " << ctl << " rfcomm connect " << a.addr << " " << channel
                                      << "\n";
  fs::permissions(nb->path("/dial.sh"), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                                            fs::perms::group_exec | fs::perms::others_exec);
  auto dial = [&](const std::string& name) {
    hvp::test::SpawnOptions so;
    so.name = name;
    return nb->spawn({"socat", "EXEC:./dial.sh", "EXEC:" + peer}, so);
  };

  // A hostile peer floods the modem with commands and takes no answers: A
  // keeps a bounded few and goes on serving.
  std::ofstream(nb->path("/flood.sh")) << "#!/bin/sh\n(yes AT | head -n 20000; sleep 600) | " << ctl << " rfcomm connect " << a.addr
                                       << " " << channel << " | sleep 600\n";
  fs::permissions(nb->path("/flood.sh"), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                                             fs::perms::group_exec | fs::perms::others_exec);
  hvp::test::SpawnOptions fo;
  fo.name = "flood";
  Process* flood = nb->spawn({"sh", "./flood.sh"}, fo);
  ASSERT_NE(flood, nullptr);
  ASSERT_TRUE(wait_log(flood, "connected to " + a.addr, 60000ms)) << flood->log() << a.d->log();
  ASSERT_TRUE(hvpd_test::wait_until([&] { return hvp::test::count_of(a.d->log(), "Modem emulator replies OK") > 50; }, 60s))
      << a.d->log();
  const long rss = hvp::test::rss_kib(a.d->pid());
  std::this_thread::sleep_for(3s);
  EXPECT_LT(hvp::test::rss_kib(a.d->pid()), rss + 20 * 1024) << "A's memory grew with the flood";
  flood->signal(SIGTERM);
  flood->wait(10000ms);
  ASSERT_TRUE(hvpd_test::wait_until([&] { return hvp::test::count_of(a.d->log(), "DG-DUN [BTA_DG_CLOSE_EVT]") == 1; }, 30s))
      << a.d->log();

  // A voice call is active: the dial is refused.
  Process* busy = dial("dial-busy");
  ASSERT_NE(busy, nullptr);
  ASSERT_TRUE(wait_log(busy, "modem: BUSY", 60000ms)) << busy->log() << a.d->log();
  EXPECT_TRUE(wait_log(a.d, "Call currently active - do not allow DUN connection", 20000ms));
  EXPECT_EQ(a.d->log().find("start_pppd"), std::string::npos);
  EXPECT_TRUE(busy->wait(20000ms).has_value()) << busy->log();
  ASSERT_TRUE(hvpd_test::wait_until([&] { return hvp::test::count_of(a.d->log(), "DG-DUN [BTA_DG_CLOSE_EVT]") == 2; }, 30s))
      << a.d->log();

  constexpr const char* kDcdOn = "PORT_ControlInd DTR_DSR : 1, RTS_CTS : 1, RI : 0, DCD : 1";
  const size_t count_before_connect_dcd = hvp::test::count_of(b.d->log(), "DCD : 1");
  // The call ended: the dial connects and PPP comes up with the helper.
  std::ofstream(na->path("/data/property/service.qlmr.bt.call_active")) << "0";
  Process* call = dial("dial");
  ASSERT_NE(call, nullptr);
  ASSERT_TRUE(wait_log(call, "modem: CONNECT", 60000ms)) << call->log() << a.d->log();
  // The modem raised its carrier line: B's port hears DCD set (and did not
  // before, not even on the busy line).
  EXPECT_EQ(count_before_connect_dcd, 0u) << b.d->log();
  EXPECT_TRUE(wait_log(b.d, kDcdOn, 20000ms)) << b.d->log();
  ASSERT_TRUE(wait_log(call, "IPCP up local 172.16.0.10 peer 172.16.0.1", 60000ms)) << call->log() << a.d->log();
  const std::string la = a.d->log();
  EXPECT_NE(la.find("Modem connected!"), std::string::npos);
  EXPECT_NE(la.find("Starting pppd on dun port 0 (172.16.0.1:172.16.0.10)"), std::string::npos);
  EXPECT_NE(la.find("pppd arg[0] qlmr_bt_helper"), std::string::npos);
  EXPECT_NE(la.find("pppd arg[1] pppd"), std::string::npos);
  EXPECT_NE(la.find("pppd arg[3] qlmr.bt.hvpif.9043"), std::string::npos);
  EXPECT_NE(la.find("qlmr_bt_helper: IPCP up local 172.16.0.1 peer 172.16.0.10"), std::string::npos) << la;

  // B hangs up: A's helper is stopped within its bound.
  call->signal(SIGTERM);
  call->wait(10000ms);
  EXPECT_TRUE(wait_log(a.d, "### stop_pppd : dun port 0", 30000ms)) << a.d->log();
  EXPECT_TRUE(wait_log(a.d, "terminated pppd on dun port 0", 10000ms)) << a.d->log();

  dun->signal(SIGTERM);
  EXPECT_TRUE(dun->wait(10000ms).has_value());
  for (Daemon* d : {&a, &b}) {
    d->d->signal(SIGTERM);
    EXPECT_TRUE(d->d->wait(30000ms).has_value()) << "SIGTERM did not end the daemon";
  }
}

}  // namespace
