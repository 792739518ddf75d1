// Serial-port connections between two daemons on emulated controllers,
// driven with hvpctl spp as the framework would: B finds A's serial-port
// record by SDP and connects; a megabyte goes each way through the data
// sockets byte for byte while B's reader stalls, so the bridge stops reading
// A's socket (flow control) and nothing is lost; then a transfer cut in the
// middle ends both sides cleanly and A listens again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/runtime/main/daemon_child.h"
#include "tests/support/peer_daemon.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::Node;
using hvp::test::Process;
using hvp::test::run_ctl;
using hvp::test::wait_log;
using hvpd_test::wait_until;
namespace fs = std::filesystem;
using Daemon = hvp::test::CtlDaemon;

constexpr size_t kBytes = 1 << 20;

void write_stream(const std::string& path, int c) {
  std::string s(kBytes, '\0');
  for (size_t i = 0; i < kBytes; ++i) s[i] = static_cast<char>(hvp::test::stream_byte(static_cast<uint32_t>(i), c));
  std::ofstream(path, std::ios::binary) << s;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Where the first difference lies ("same" when none).
std::string compare(const std::string& got, const std::string& want) {
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i)
    if (got[i] != want[i]) return "first difference at byte " + std::to_string(i);
  if (got.size() != want.size()) return "got " + std::to_string(got.size()) + " of " + std::to_string(want.size());
  return "same";
}

Process* spawn_sh(Node* n, const std::string& cmd, const std::string& name) {
  hvp::test::SpawnOptions o;
  o.name = name;
  return n->spawn({"sh", "-c", cmd}, o);
}

class DgSppBtvirt : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = hvpd_test::hvpd_binary();
    ctl_ = hvp::test::built_program("tools/hvpctl");
    ASSERT_FALSE(bin_.empty()) << "hvpd not built";
    ASSERT_FALSE(ctl_.empty()) << "hvpctl not built";
    sbx_ = std::make_unique<hvp::test::Sandbox>("dg-spp");
    ASSERT_TRUE(sbx_->ok()) << sbx_->error();
    // Both on the hardware tunnel on loopback: the bulk data runs lossless
    // under load (a loaded pty drops bursts of ACL packets).
    na_ = sbx_->add_node(hvp::test::node_on(hvp::test::Line::kTunnel));
    nb_ = sbx_->add_node(hvp::test::node_on(hvp::test::Line::kTunnel));
    ASSERT_NE(na_, nullptr) << sbx_->error();
    ASSERT_NE(nb_, nullptr) << sbx_->error();
    const std::vector<std::pair<std::string, std::string>> on = {{"service.qlmr.bt.activation", "1"},
                                                                 {"service.qlmr.bt.TRC_BTAPP", "5"}};
    const std::string ready = "DG-DUN [BTA_DG_ENABLE_EVT]";
    ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(na_, bin_, ctl_, "a", &a_, on, ready, hvp::test::Line::kTunnel));
    ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(nb_, bin_, ctl_, "b", &b_, on, ready, hvp::test::Line::kTunnel));
    auto r = run_ctl(na_, {ctl_, "discoverable", "on"}, "disc-a");
    ASSERT_EQ(r.first, 0) << r.second;
    // Each side answers pairing as a person would say yes: the server asks for
    // authentication and encryption.
    ASSERT_NO_FATAL_FAILURE(hvp::test::start_yes_agents(ctl_, {na_, nb_}));
  }
  void TearDown() override {
    for (Daemon* d : {&a_, &b_}) {
      if (d->d == nullptr) continue;
      d->d->signal(SIGTERM);
      EXPECT_TRUE(d->d->wait(30000ms).has_value()) << "SIGTERM did not end the daemon";
    }
  }

  std::string bin_, ctl_;
  std::unique_ptr<hvp::test::Sandbox> sbx_;
  Node* na_ = nullptr;
  Node* nb_ = nullptr;
  Daemon a_, b_;
};

TEST_F(DgSppBtvirt, MegabyteEachWayWithStalledReaderThenCutMidTransfer) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  write_stream(na_->path("/a-in.bin"), 0);
  write_stream(nb_->path("/b-in.bin"), 1);
  hvp::test::chown_tree(na_->root());
  hvp::test::chown_tree(nb_->root());

  Process* srv = spawn_sh(na_, "exec " + ctl_ + " spp listen --name 'hvpd serial' < a-in.bin > a-out.bin", "listen-a");
  ASSERT_NE(srv, nullptr) << na_->error();
  ASSERT_TRUE(wait_log(srv, "listening as application 0", 15000ms)) << srv->log() << a_.d->log();

  // B's reader takes nothing for the first seconds.
  Process* cli = spawn_sh(nb_,
                          ctl_ + " spp connect " + a_.addr + " --name 'hvpd serial' < b-in.bin | (sleep 8; exec cat > b-out.bin)",
                          "connect-b");
  ASSERT_NE(cli, nullptr) << nb_->error();
  ASSERT_TRUE(wait_log(cli, "connected to " + a_.addr, 60000ms)) << cli->log() << b_.d->log() << a_.d->log();
  ASSERT_TRUE(wait_log(srv, "connection from " + b_.addr, 15000ms)) << srv->log();

  const std::string a_want = slurp(na_->path("/a-in.bin"));
  const std::string b_want = slurp(nb_->path("/b-in.bin"));
  const bool both = wait_until(
      [&] {
        return fs::exists(nb_->path("/b-out.bin")) && fs::file_size(nb_->path("/b-out.bin")) >= kBytes &&
               fs::exists(na_->path("/a-out.bin")) && fs::file_size(na_->path("/a-out.bin")) >= kBytes;
      },
      200s);
  EXPECT_TRUE(both) << cli->log() << srv->log();
  EXPECT_EQ(compare(slurp(nb_->path("/b-out.bin")), a_want), "same") << "A to B";
  EXPECT_EQ(compare(slurp(na_->path("/a-out.bin")), b_want), "same") << "B to A";
  // While B's reader stalled, A's bridge stopped reading A's data socket.
  EXPECT_TRUE(wait_log(a_.d, "Turn the receiving socket off", 20000ms));
  EXPECT_TRUE(wait_log(a_.d, "wrp_setup_rxflow : 0", 20000ms));

  // B leaves: A hears it and listens again.
  cli->signal(SIGTERM);
  cli->wait(10000ms);
  ASSERT_TRUE(wait_log(srv, "disconnected " + b_.addr, 30000ms)) << srv->log() << a_.d->log();

  // A second connection, cut while B's bytes are still flowing.
  Process* cut = spawn_sh(nb_, "exec " + ctl_ + " spp connect " + a_.addr + " < b-in.bin > /dev/null", "cut-b");
  ASSERT_NE(cut, nullptr);
  ASSERT_TRUE(wait_log(cut, "connected to " + a_.addr, 60000ms)) << cut->log() << b_.d->log();
  const std::string out = na_->path("/a-out.bin");
  ASSERT_TRUE(wait_until([&] { return fs::file_size(out) > kBytes + 4096; }, 60s)) << srv->log();
  cut->signal(SIGTERM);
  EXPECT_TRUE(cut->wait(15000ms).has_value()) << cut->log();
  // The first connection's line is already there: the second's is the second.
  EXPECT_TRUE(wait_until([&] { return hvp::test::count_of(srv->log(), "connection from " + b_.addr) == 2; }, 30s))
      << srv->log();
  ASSERT_TRUE(wait_until([&] { return hvp::test::count_of(srv->log(), "disconnected " + b_.addr) == 2; }, 30s))
      << srv->log();
  // What arrived before the cut is the stream's beginning, byte for byte.
  const std::string part = slurp(out).substr(kBytes);
  EXPECT_LT(part.size(), kBytes);
  EXPECT_EQ(compare(part, b_want.substr(0, part.size())), "same");

  srv->signal(SIGTERM);
  EXPECT_TRUE(srv->wait(15000ms).has_value()) << srv->log();
  // Both daemons are still up.
  EXPECT_FALSE(a_.d->wait(0ms).has_value()) << a_.d->log();
  EXPECT_FALSE(b_.d->wait(0ms).has_value()) << b_.d->log();
}

}  // namespace
