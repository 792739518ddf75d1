// Framework L2CAP sockets between two daemons on emulated controllers, driven
// with hvpctl as a framework application would: B listens on a PSM, A
// connects, and 256 KB go each way through the socket API's L2CAP channels,
// intact and in order; A leaves and B hears it. Both captures stay clean and
// no SDU on the channel is larger than the MTU its receiver announced. The
// daemons run on the hardware tunnel: a loaded pty drops bursts of ACL
// packets, which basic mode cannot recover. And a link lost under a channel
// is told apart from the peer's close.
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

constexpr size_t kTotal = 256 * 1024;

// Bytes that differ within and across 512-byte blocks and per side.
std::string stream(int side) {
  std::string s(kTotal, '\0');
  for (size_t i = 0; i < kTotal; ++i) s[i] = static_cast<char>((i * 7 + (i >> 9) + side * 0x55) & 0xFF);
  return s;
}

// hvpctl with its standard input the file `in` (and whatever is appended),
// its standard output the file `out`.
Process* spawn_relay(Node* node, const std::string& ctl, const std::string& in, const std::string& out,
                     const std::string& args, const std::string& name) {
  hvp::test::chown_tree(node->root());
  hvp::test::SpawnOptions o;
  o.name = name;
  return node->spawn({"sh", "-c", "tail -c +1 -f " + in + " | exec " + ctl + " " + args + " > " + out}, o);
}

size_t size_of(const std::string& path) {
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  return ec ? 0 : static_cast<size_t>(n);
}

TEST(BtsL2capBtvirt, SocketsCarry256KbEachWayIntact) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  hvp::test::CtlPair w;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_pair("bts-l2cap", &w, hvp::test::Line::kTunnel));
  const std::string& ctl = w.ctl;
  Node* na = w.na;
  Node* nb = w.nb;
  Daemon& a = w.a;
  Daemon& b = w.b;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_yes_agents(ctl, {na, nb}));
  const std::string from_a = stream(1), from_b = stream(0);
  std::ofstream(na->path("/in-a.bin"), std::ios::binary) << from_a;
  std::ofstream(nb->path("/in-b.bin"), std::ios::binary) << from_b;

  // A PSM nobody listens on: the connect is answered as failed, soon.
  auto r = run_ctl(na, {ctl, "l2cap", "connect", b.addr, "0x1007"}, "connect-nobody", 60000ms);
  EXPECT_EQ(r.first, 1) << r.second;
  EXPECT_NE(r.second.find("connection to " + b.addr + " psm 0x1007 failed"), std::string::npos) << r.second;

  Process* srv = spawn_relay(nb, ctl, "in-b.bin", "out-b.bin", "l2cap listen 0x1005", "listen-b");
  ASSERT_NE(srv, nullptr) << nb->error();
  ASSERT_TRUE(wait_log(srv, "listening on psm 0x1005", 10000ms)) << srv->log() << b.d->log();
  Process* cli = spawn_relay(na, ctl, "in-a.bin", "out-a.bin", "l2cap connect " + b.addr + " 0x1005", "connect-a");
  ASSERT_NE(cli, nullptr) << na->error();
  ASSERT_TRUE(wait_log(cli, "connected to " + b.addr + " psm 0x1005", 30000ms))
      << cli->log() << srv->log() << a.d->log() << b.d->log();
  ASSERT_TRUE(wait_log(srv, "connection from " + a.addr, 10000ms)) << srv->log();
  const bool all = wait_until(
      [&] { return size_of(na->path("/out-a.bin")) >= kTotal && size_of(nb->path("/out-b.bin")) >= kTotal; }, 120s);
  const auto read = [](const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  };
  const std::string got_a = read(na->path("/out-a.bin")), got_b = read(nb->path("/out-b.bin"));
  ASSERT_TRUE(all) << "A got " << got_a.size() << ", B got " << got_b.size() << "\n"
                   << cli->log() << srv->log();
  EXPECT_TRUE(got_b == from_a) << "A's bytes at B, whole and in order";
  EXPECT_TRUE(got_a == from_b) << "B's bytes at A, whole and in order";
  // A leaves; B hears it and listens again.
  cli->signal(SIGTERM);
  cli->wait(5000ms);
  EXPECT_TRUE(wait_log(srv, "disconnected " + a.addr, 15000ms)) << srv->log();
  srv->signal(SIGTERM);
  srv->wait(5000ms);

  for (Daemon* d : {&a, &b}) {
    std::string cap;
    ASSERT_NO_FATAL_FAILURE(hvp::test::stop_and_check_capture(d->d, d->node, &cap));
  }
  for (Node* n : {na, nb}) {
    for (const auto& e : fs::directory_iterator(n->path("/mnt/sdcard"))) {
      if (e.path().extension() != ".cfa") continue;
      std::string err;
      long largest = 0, frames = 0;
      for (const auto& row : hvp::test::capture_fields(e.path().string(), {"btl2cap.length"}, "btl2cap.cid >= 0x40",
                                                       &err)) {
        if (row.empty() || row[0].empty()) continue;
        ++frames;
        largest = std::max(largest, std::stol(row[0]));
      }
      EXPECT_TRUE(err.empty()) << err;
      EXPECT_GT(frames, 2 * static_cast<long>(kTotal) / 1691) << "the channel's SDUs";
      EXPECT_LE(largest, 1691) << "an SDU over the receive MTU";
    }
  }
}

// The link goes under an open channel (B drops it as it forgets A): both
// sides say the link is lost and exit 1, where the peer's own close is
// "disconnected" and 0 (above).
TEST(BtsL2capBtvirt, ALinkLostUnderAChannelIsSaidAndExitsOne) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  hvp::test::CtlPair w;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_pair("bts-l2cap-lost", &w));
  const std::string& ctl = w.ctl;
  std::vector<Process*> agents;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_yes_agents(ctl, {w.na, w.nb}, &agents));
  Process* srv = hvp::test::spawn_fed(w.nb, ctl, "in-b.txt", "l2cap listen 0x1005", "listen-b");
  ASSERT_NE(srv, nullptr) << w.nb->error();
  ASSERT_TRUE(wait_log(srv, "listening on psm 0x1005", 10000ms)) << srv->log() << w.b.d->log();
  Process* cli = hvp::test::spawn_fed(w.na, ctl, "in-a.txt", "l2cap connect " + w.b.addr + " 0x1005", "connect-a");
  ASSERT_NE(cli, nullptr) << w.na->error();
  ASSERT_TRUE(wait_log(srv, "connection from " + w.a.addr, 60000ms)) << srv->log() << cli->log() << w.a.d->log();
  hvp::test::type(w.na, "in-a.txt", "before the link goes\n");
  ASSERT_TRUE(wait_log(srv, "before the link goes", 20000ms)) << srv->log() << cli->log();
  // The tunnel is the agent's: it steps aside for the unbond.
  agents[1]->stop();
  const auto r = run_ctl(w.nb, {ctl, "unbond", w.a.addr}, "unbond-b");
  ASSERT_EQ(r.first, 0) << r.second;
  EXPECT_EQ(cli->wait(60000ms).value_or(-1), 1) << cli->log() << w.a.d->log();
  EXPECT_NE(cli->log().find("link lost to " + w.b.addr), std::string::npos) << cli->log();
  EXPECT_EQ(srv->wait(30000ms).value_or(-1), 1) << srv->log();
  EXPECT_NE(srv->log().find("link lost to " + w.a.addr), std::string::npos) << srv->log();
}

}  // namespace
