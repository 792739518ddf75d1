// Framework RFCOMM sockets between two daemons on emulated controllers,
// driven with hvpctl as a framework application would: on B a listening
// socket whose service record is asked for through method 18; A finds the
// record with its channel, B's extended inquiry response announces it, and
// bytes typed on each side of a connection arrive at the other.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/runtime/main/daemon_child.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"
#include "tests/support/tshark_check.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::Node;
using hvp::test::Process;
using hvp::test::wait_log;
using hvpd_test::wait_until;
namespace fs = std::filesystem;
using Daemon = hvp::test::CtlDaemon;
using hvp::test::run_ctl;

using hvp::test::spawn_fed;
using hvp::test::type;

// A connects to B's socket; each side's typing arrives at the other, then A
// leaves and B hears it.
void exchange(Node* na, Node* nb, const std::string& ctl, const Daemon& a, const Daemon& b, const std::string& channel,
              Process* srv) {
  Process* cli = spawn_fed(na, ctl, "in-a.txt", "rfcomm connect " + b.addr + " " + channel, "connect-a");
  ASSERT_NE(cli, nullptr) << na->error();
  ASSERT_TRUE(wait_log(cli, "connected to " + b.addr, 30000ms)) << cli->log() << srv->log() << a.d->log() << b.d->log();
  ASSERT_TRUE(wait_log(srv, "connection from " + a.addr, 10000ms)) << srv->log();
  type(na, "in-a.txt", "hello from A\n");
  EXPECT_TRUE(wait_log(srv, "hello from A", 10000ms)) << srv->log() << cli->log();
  type(nb, "in-b.txt", "hello from B\n");
  EXPECT_TRUE(wait_log(cli, "hello from B", 10000ms)) << cli->log() << srv->log();
  // A larger block, in order, across many RFCOMM frames.
  std::string block;
  for (int i = 0; i < 300; ++i) block += "line " + std::to_string(i) + " of the block from A\n";
  type(na, "in-a.txt", block);
  EXPECT_TRUE(wait_log(srv, "line 299 of the block from A", 20000ms)) << srv->log();
  EXPECT_NE(srv->log().find(block), std::string::npos) << "the block arrived whole and in order";
  cli->signal(SIGTERM);
  cli->wait(5000ms);
  EXPECT_TRUE(wait_log(srv, "disconnected " + a.addr, 15000ms)) << srv->log();
}

TEST(BtsBtvirt, SocketRecordAndDataBetweenTwoDaemons) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  hvp::test::CtlPair w;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_pair("bts-btvirt", &w));
  const std::string& ctl = w.ctl;
  Node* na = w.na;
  Node* nb = w.nb;
  Daemon& a = w.a;
  Daemon& b = w.b;

  // B: a server socket on channel 3 announced as an object push service.
  Process* srv = spawn_fed(nb, ctl, "in-b.txt", "rfcomm listen 3 --name 'hvpd chat' --uuid 0x1105", "listen-b");
  ASSERT_NE(srv, nullptr) << nb->error();
  ASSERT_TRUE(wait_log(srv, "listening on channel ", 10000ms)) << srv->log() << b.d->log();
  ASSERT_TRUE(wait_log(srv, "service record 0x", 10000ms)) << srv->log() << b.d->log();
  const size_t at = srv->log().find("listening on channel ");
  const std::string channel = srv->log().substr(at + 21, srv->log().find('\n', at) - at - 21);

  // A: B's records list it with its channel.
  auto r = run_ctl(na, {ctl, "services", b.addr}, "services-a", 60000ms);
  ASSERT_EQ(r.first, 0) << r.second << a.d->log();
  EXPECT_NE(r.second.find(" 0x1105 \"hvpd chat\" channel " + channel), std::string::npos) << r.second;

  // Each side answers pairing as a person would say yes; A connects and each
  // side's typing arrives at the other.
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_yes_agents(ctl, {na, nb}));
  exchange(na, nb, ctl, a, b, channel, srv);
  srv->signal(SIGTERM);
  srv->wait(5000ms);

  std::string cap;
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_and_check_capture(a.d, na, &cap));
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_and_check_capture(b.d, nb, &cap));
  bool announced = false;
  for (const auto& e : fs::directory_iterator(nb->path("/mnt/sdcard"))) {
    if (e.path().extension() != ".cfa") continue;
    std::string err;
    for (const auto& row : hvp::test::capture_fields(e.path().string(), {"btcommon.eir_ad.entry.uuid_16"},
                                                     "bthci_cmd.opcode == 0x0c52", &err))
      for (const std::string& f : row) announced = announced || f.find("0x1105") != std::string::npos;
    EXPECT_TRUE(err.empty()) << err;
  }
  EXPECT_TRUE(announced) << "no Write Extended Inquiry Response with 0x1105 in B's captures";
}

}  // namespace
