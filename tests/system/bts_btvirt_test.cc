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
#include <thread>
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

  // B: a server socket on channel 6 announced as an object push service.
  Process* srv = spawn_fed(nb, ctl, "in-b.txt", "rfcomm listen 6 --name 'hvpd chat' --uuid 0x1105", "listen-b");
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

// hvpctl as the framework application: its standard input from `in` (a node
// file the test appends to) and its exit code its own, so that how each
// connection ended can be read from it.
Process* spawn_exec(Node* n, const std::string& ctl, const std::string& args, const std::string& in,
                    const std::string& name, const std::string& out = "") {
  std::ofstream(n->path("/" + in)).flush();
  hvp::test::chown_tree(n->root());
  hvp::test::SpawnOptions o;
  o.name = name;
  return n->spawn({"bash", "-c", "exec " + ctl + " " + args + " < <(tail -f " + in + ")" + out}, o);
}

// How hvpctl's sockets end, each end as its own case on one pair: a channel
// asked for that is taken is refused; standard output that takes no more
// (a full disk) ends the connection with exit 1; a peer that closes while
// this side's writes wait on its flow control is heard; a link that goes
// under a connection ("link lost") and this side's daemon dying ("daemon
// gone") are said, with exit 1.
TEST(BtsBtvirt, HvpctlSaysHowEachConnectionEnded) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  hvp::test::CtlPair w;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_pair("bts-ends-btvirt", &w));
  const std::string& ctl = w.ctl;
  Node* na = w.na;
  Node* nb = w.nb;
  Daemon& a = w.a;
  Daemon& b = w.b;
  std::vector<Process*> agents;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_yes_agents(ctl, {na, nb}, &agents));
  Process* srv = spawn_exec(nb, ctl, "rfcomm listen 6", "in-b.txt", "listen-b");
  ASSERT_NE(srv, nullptr) << nb->error();
  ASSERT_TRUE(wait_log(srv, "listening on channel 6\n", 10000ms)) << srv->log() << b.d->log();

  // Channel 6 again: refused, not another channel.
  auto r = run_ctl(nb, {ctl, "rfcomm", "listen", "6"}, "listen-again-b", 20000ms);
  EXPECT_EQ(r.first, 1) << r.second;
  EXPECT_NE(r.second.find("channel 6 is taken"), std::string::npos) << r.second;

  // A full disk: what B sends cannot be kept.
  Process* full = spawn_exec(na, ctl, "rfcomm connect " + b.addr + " 6", "in-full.txt", "connect-full", " > /dev/full");
  ASSERT_NE(full, nullptr) << na->error();
  ASSERT_TRUE(wait_log(srv, "connection from " + a.addr, 30000ms)) << srv->log() << full->log() << a.d->log();
  type(nb, "in-b.txt", "for a full disk\n");
  EXPECT_EQ(full->wait(30000ms).value_or(-1), 1) << full->log();
  EXPECT_NE(full->log().find("writing standard output failed (No space left on device)"), std::string::npos)
      << full->log();
  ASSERT_TRUE(wait_log(srv, "disconnected " + a.addr, 20000ms)) << srv->log();

  // B's side takes nothing (its output is a pipe nobody reads): A's writes
  // wait on flow control until B's application goes, which A then hears.
  hvp::test::SpawnOptions so;
  so.name = "stalled-b";
  Process* stalled = nb->spawn({"sh", "-c", "sleep 600 | " + ctl + " rfcomm listen 5 | sleep 600"}, so);
  ASSERT_NE(stalled, nullptr) << nb->error();
  ASSERT_TRUE(wait_log(stalled, "listening on channel 5", 10000ms)) << stalled->log();
  hvp::test::SpawnOptions wo;
  wo.name = "writer-a";
  Process* writer = na->spawn({"bash", "-c", "exec " + ctl + " rfcomm connect " + b.addr +
                                                 " 5 < <(head -c 16000000 /dev/zero; sleep 600)"}, wo);
  ASSERT_NE(writer, nullptr) << na->error();
  ASSERT_TRUE(wait_log(writer, "connected to " + b.addr, 30000ms)) << writer->log() << a.d->log();
  // Long enough for every buffer on the way to fill.
  std::this_thread::sleep_for(8s);
  ASSERT_FALSE(writer->wait(0ms).has_value()) << writer->log();
  ASSERT_TRUE(stalled->signal(SIGKILL));
  EXPECT_EQ(writer->wait(30000ms).value_or(-1), 0) << "the close was not seen\n" << writer->log() << a.d->log();
  EXPECT_TRUE(wait_log(writer, "disconnected " + b.addr, 1000ms)) << writer->log();

  // The link goes under a connection (B drops it as it forgets A): both
  // sides hear that the link is lost.
  Process* cli = spawn_exec(na, ctl, "rfcomm connect " + b.addr + " 6", "in-a.txt", "connect-a");
  ASSERT_NE(cli, nullptr) << na->error();
  ASSERT_TRUE(wait_log(srv, "connection from " + a.addr, 30000ms)) << srv->log() << cli->log();
  type(na, "in-a.txt", "before the link goes\n");
  ASSERT_TRUE(wait_log(srv, "before the link goes", 20000ms)) << srv->log();
  // The tunnel is the agent's: it steps aside for the unbond and comes back.
  agents[1]->stop();
  r = run_ctl(nb, {ctl, "unbond", a.addr}, "unbond-b");
  ASSERT_EQ(r.first, 0) << r.second;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_yes_agents(ctl, {nb}));
  EXPECT_EQ(cli->wait(60000ms).value_or(-1), 1) << cli->log() << a.d->log();
  EXPECT_NE(cli->log().find("link lost to " + b.addr), std::string::npos) << cli->log();
  EXPECT_EQ(srv->wait(30000ms).value_or(-1), 1) << srv->log();
  EXPECT_NE(srv->log().find("link lost to " + a.addr), std::string::npos) << srv->log();

  // B's daemon dies in the middle of a connection: B's application says so.
  Process* srv2 = spawn_exec(nb, ctl, "rfcomm listen 6", "in-b2.txt", "listen-b2");
  ASSERT_NE(srv2, nullptr) << nb->error();
  ASSERT_TRUE(wait_log(srv2, "listening on channel 6\n", 10000ms)) << srv2->log() << b.d->log();
  Process* cli2 = spawn_exec(na, ctl, "rfcomm connect " + b.addr + " 6", "in-a2.txt", "connect-a2");
  ASSERT_NE(cli2, nullptr) << na->error();
  ASSERT_TRUE(wait_log(srv2, "connection from " + a.addr, 60000ms)) << srv2->log() << cli2->log() << b.d->log();
  type(na, "in-a2.txt", "before the daemon goes\n");
  ASSERT_TRUE(wait_log(srv2, "before the daemon goes", 20000ms)) << srv2->log();
  ASSERT_TRUE(b.d->signal(SIGKILL));
  EXPECT_EQ(srv2->wait(30000ms).value_or(-1), 1) << srv2->log();
  EXPECT_NE(srv2->log().find("daemon gone"), std::string::npos) << srv2->log();
}

}  // namespace
