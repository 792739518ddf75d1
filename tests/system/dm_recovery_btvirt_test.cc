// A controller Hardware Error on a running daemon: its device manager resets
// the controller, which forgets everything the host wrote to it. The daemon
// on node A runs behind the scripted controller (passing everything through
// to btvirt); node B is a second daemon on btvirt. After the error A's host
// writes its class of device, page time-out, extended inquiry response and
// scan enable again; A's framework hears the lost link go down, and a third
// daemon C finds A and reaches it as before.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/runtime/main/daemon_child.h"
#include "tests/support/fake_controller.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::CtlDaemon;
using hvp::test::FakeController;
using hvp::test::FakePacket;
using hvp::test::Node;
using hvp::test::Process;
using hvp::test::wait_log;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// The commands the host sent after the nth HCI_Reset (1 = the first).
std::vector<FakePacket> commands_after_reset(const FakeController& fc, int nth) {
  std::vector<FakePacket> out;
  int resets = 0;
  for (const FakePacket& p : fc.packets()) {
    if (!p.to_controller || p.type != hvp::test::h4::kCommand) continue;
    if (p.opcode() == 0x0C03) {
      ++resets;
      continue;
    }
    if (resets == nth) out.push_back(p);
  }
  return out;
}

// The parameters of the last command of that opcode, or none.
std::optional<Bytes> last_params(const std::vector<FakePacket>& cmds, uint16_t op) {
  std::optional<Bytes> got;
  for (const FakePacket& p : cmds) {
    if (p.opcode() == op) got = Bytes(p.payload().begin(), p.payload().end());
  }
  return got;
}

int count_in(const std::string& log, const std::string& what) {
  int n = 0;
  for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
  return n;
}

constexpr const char* kReady = "btapp_bts_init: sub-system BTS registered";

// A framework program in the node, fed from nothing until it is stopped.
Process* spawn_held(Node* n, const std::string& ctl, const std::string& args, const std::string& name) {
  hvp::test::SpawnOptions o;
  o.name = name;
  return n->spawn({"sh", "-c", "tail -f /dev/null | exec " + ctl + " " + args}, o);
}

Process* spawn_agent(Node* n, const std::string& ctl, const std::string& name) {
  hvp::test::SpawnOptions o;
  o.name = name;
  return n->spawn({ctl, "agent", "--yes"}, o);
}

TEST(DmRecovery, HardwareErrorLeavesTheDeviceDiscoverableAndConnectable) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  const std::string bin = hvpd_test::hvpd_binary();
  const std::string ctl = hvp::test::built_program("tools/hvpctl");
  ASSERT_FALSE(bin.empty()) << "hvpd not built";
  ASSERT_FALSE(ctl.empty()) << "hvpctl not built";
  hvp::test::Sandbox sbx("dm-recovery");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Node* na = sbx.add_node({.controller = false});
  Node* nb = sbx.add_node();
  Node* nc = sbx.add_node();
  ASSERT_NE(na, nullptr) << sbx.error();
  ASSERT_NE(nb, nullptr) << sbx.error();
  ASSERT_NE(nc, nullptr) << sbx.error();

  FakeController fc(hvp::test::fake_line(sbx, na));
  ASSERT_TRUE(fc.ok()) << fc.error();
  CtlDaemon a, b;
  // A's line is the scripted controller's pty: prepared as for any daemon,
  // without the node's own controller line.
  fs::create_directories(na->path("/mnt/sdcard"));
  fs::create_directories(na->path("/data/misc/bluetoothd"));
  std::ofstream(na->path("/etc/bluetooth/qmx_cust.conf")) << "bt.btsnoop=enable\n";
  std::ofstream(na->path("/data/property/service.qlmr.bt.TRC_BTAPP")) << "4";
  std::ofstream(na->path("/data/property/service.qlmr.bt.TRC_BTM")) << "5";
  std::ofstream(na->path("/data/property/service.qlmr.bt.activation")) << "1";
  hvp::test::chown_tree(na->root());
  a.node = na;
  a.d = hvp::test::spawn_hvpd(na, bin);
  ASSERT_NE(a.d, nullptr) << na->error();
  ASSERT_TRUE(hvp::test::wait_log(a.d, "btm: device status 0", 30000ms)) << a.d->log() << fc.describe();
  ASSERT_TRUE(hvp::test::wait_log(a.d, kReady, 30000ms)) << a.d->log();
  std::pair<int, std::string> info_a;
  ASSERT_TRUE(hvpd_test::wait_until(
      [&] {
        info_a = hvp::test::run_ctl(na, {ctl, "info"}, "a-info-0", 10000ms);
        return info_a.first == 0;
      },
      15s))
      << info_a.second << a.d->log();
  const size_t at = info_a.second.find("address ");
  ASSERT_NE(at, std::string::npos) << info_a.second;
  a.addr = info_a.second.substr(at + 8, 17);
  ASSERT_NO_FATAL_FAILURE(
      hvp::test::start_ctl_daemon(nb, bin, ctl, "b", &b, {{"service.qlmr.bt.activation", "1"}}, kReady));

  auto scan_enable_is = [&](int nth, uint8_t want) {
    return hvpd_test::wait_until(
        [&] {
          const auto p = last_params(commands_after_reset(fc, nth), 0x0C1A);
          return p.has_value() && *p == Bytes{want};
        },
        20s);
  };
  auto ctl_ok = [&](Node* n, const std::vector<std::string>& args, const std::string& tag) {
    std::vector<std::string> argv = {ctl};
    argv.insert(argv.end(), args.begin(), args.end());
    return hvp::test::run_ctl(n, argv, tag);
  };

  // The bring-up may reset more than once: what counts is what followed the last reset.
  int resets = 0;
  for (const FakePacket& p : fc.packets()) resets += p.to_controller && p.opcode() == 0x0C03 ? 1 : 0;
  ASSERT_GE(resets, 1);
  const auto on = ctl_ok(na, {"discoverable", "on"}, "a-discoverable");
  ASSERT_EQ(on.first, 0) << on.second;
  ASSERT_TRUE(scan_enable_is(resets, 0x03)) << fc.describe(60);
  const auto first = ctl_ok(nb, {"discover", "15"}, "b-discover-1");
  ASSERT_EQ(first.first, 0) << first.second;
  ASSERT_NE(first.second.find("found " + a.addr), std::string::npos) << first.second;
  const std::vector<FakePacket> before = commands_after_reset(fc, resets);

  // A link from B to A's socket, both framework agents answering pairing.
  Process* agent_a = spawn_agent(na, ctl, "agent-a");
  Process* agent_b = spawn_agent(nb, ctl, "agent-b");
  ASSERT_NE(agent_a, nullptr) << na->error();
  ASSERT_NE(agent_b, nullptr) << nb->error();
  ASSERT_TRUE(wait_log(agent_a, "agent: answering", 10000ms)) << agent_a->log();
  ASSERT_TRUE(wait_log(agent_b, "agent: answering", 10000ms)) << agent_b->log();
  Process* srv = spawn_held(na, ctl, "rfcomm listen 6", "listen-a");
  ASSERT_NE(srv, nullptr) << na->error();
  ASSERT_TRUE(wait_log(srv, "listening on channel ", 10000ms)) << srv->log() << a.d->log();
  Process* cli = spawn_held(nb, ctl, "rfcomm connect " + a.addr + " 6", "connect-b");
  ASSERT_NE(cli, nullptr) << nb->error();
  ASSERT_TRUE(wait_log(cli, "connected to " + a.addr, 30000ms)) << cli->log() << b.d->log() << a.d->log();
  ASSERT_TRUE(wait_log(agent_a, "DTUN_SIG_DM_LINK_UP " + b.addr, 10000ms)) << agent_a->log();

  fc.inject({hvp::test::hardware_error(0x01)});
  // A's framework hears the link go with the controller's state (B's
  // emulated controller is never told: C is the peer from now on).
  EXPECT_TRUE(wait_log(agent_a, "DTUN_SIG_DM_LINK_DOWN " + b.addr, 20000ms)) << agent_a->log() << a.d->log();
  ASSERT_TRUE(fc.wait_command(0x0C03, 10000ms, resets + 1).has_value()) << fc.describe(60) << a.d->log();
  ASSERT_TRUE(hvpd_test::wait_until([&] { return count_in(a.d->log(), "btm: device status 0") >= 2; }, 20s))
      << a.d->log();
  ASSERT_TRUE(scan_enable_is(resets + 1, 0x03)) << "not discoverable and connectable again\n" << fc.describe(80);

  // What the module wrote after the first reset, it wrote again after the
  // second: the same class of device (not the controller's default), page
  // time-out and an extended inquiry response.
  const std::vector<FakePacket> after = commands_after_reset(fc, resets + 1);
  struct Setting {
    const char* what;
    uint16_t op;
  };
  for (const Setting& s : {Setting{"class of device", 0x0C24}, Setting{"page time-out", 0x0C18},
                           Setting{"extended inquiry response", 0x0C52}}) {
    SCOPED_TRACE(s.what);
    const auto was = last_params(before, s.op);
    ASSERT_TRUE(was.has_value()) << fc.describe(120);
    EXPECT_EQ(last_params(after, s.op), was) << fc.describe(120);
  }
  // Smartphone with the bits the profiles add: telephony and networking (the
  // data gateway), capturing (the A/V source), object transfer (the object
  // push server); not the controller's default.
  EXPECT_EQ(last_params(after, 0x0C24), (Bytes{0x0C, 0x02, 0x5A}));
  // Bluetooth stayed on for the application: it was not switched on twice.
  EXPECT_EQ(count_in(a.d->log(), "local bdaddr"), 1) << a.d->log();

  for (Process* p : {cli, srv, agent_a, agent_b}) {
    p->signal(SIGTERM);
    p->wait(5000ms);
  }
  CtlDaemon c;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(nc, bin, ctl, "c", &c));
  const auto again = ctl_ok(nc, {"discover", "15"}, "c-discover");
  ASSERT_EQ(again.first, 0) << again.second;
  EXPECT_NE(again.second.find("found " + a.addr), std::string::npos) << again.second;
  const auto svc = ctl_ok(nc, {"services", a.addr}, "c-services");
  EXPECT_EQ(svc.first, 0) << svc.second << a.d->log();
  EXPECT_NE(svc.second.find("services "), std::string::npos) << svc.second;
  // A's framework still reaches its daemon.
  const auto info = ctl_ok(na, {"info"}, "a-info");
  EXPECT_EQ(info.first, 0) << info.second;
}

}  // namespace
