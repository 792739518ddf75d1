// Signals at awkward moments: SIGTERM (or SIGUSR2) while start-up is still
// reading its files, SIGTERM while the controller never answers its reset,
// and SIGUSR2 in bursts. The daemon always ends on SIGTERM within a few
// seconds, cleanly, with its status marks cleared.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "tests/runtime/main/daemon_child.h"
#include "tests/support/fake_controller.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::FakeController;
using hvp::test::FakeControllerOptions;
using hvp::test::Node;
using hvp::test::Process;
using hvp::test::Sandbox;
using hvpd_test::read_file;
using hvpd_test::wait_until;
namespace fs = std::filesystem;

// Runs the daemon in a sandbox node against a scripted controller and sends it signals at chosen
// points. A test first starts the fake controller and writes its files, then calls start(), then
// waits for a log line or a controller command that shows how far the daemon has come, and only
// then signals. ends_cleanly() closes the tests with the same exit checks.
class HostileSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Sandbox::unavailable_reason().empty()) GTEST_SKIP() << Sandbox::unavailable_reason();
    bin_ = hvpd_test::hvpd_binary();
    ASSERT_FALSE(bin_.empty()) << "hvpd not built";
    sbx_ = std::make_unique<Sandbox>("hostile_signals");
    ASSERT_TRUE(sbx_->ok()) << sbx_->error();
    hvp::test::NodeOptions no;
    // The node brings no controller of its own; start_fake() supplies one at the same device path.
    no.controller = false;
    node_ = sbx_->add_node(no);
    ASSERT_NE(node_, nullptr) << sbx_->error();
    fs::create_directories(node_->path("/etc/bluetooth"));
    for (const char* t : {"TRC_BTM", "TRC_BTAPP"}) {
      std::ofstream(node_->path(std::string("/data/property/service.qlmr.bt.") + t)) << "5";
    }
  }
  void TearDown() override {
    // The fake controller goes first because its link lies inside the node's tree. Both resets do
    // nothing when SetUp skipped early.
    fc_.reset();
    sbx_.reset();
  }
  void start_fake() {
    FakeControllerOptions fo;
    fo.link = node_->path(Node::kPtyDevice);
    fc_ = std::make_unique<FakeController>(fo);
    ASSERT_TRUE(fc_->ok()) << fc_->error();
  }
  Process* start() {
    // Only files that exist by now change owner, so a test writes its start-up files before
    // calling this.
    hvp::test::chown_tree(node_->root());
    hvp::test::SpawnOptions o;
    o.name = "hvpd";
    return node_->spawn({bin_, "-hp", Node::kPtyDevice}, o);
  }
  bool logged(Process* d, const std::string& what, std::chrono::milliseconds within = 20s) {
    // Searches the whole log on each poll, so a line written before the call counts too.
    return wait_until([&] { return d->log().find(what) != std::string::npos; }, within);
  }
  std::string prop(const std::string& key) { return read_file(node_->path("/data/property/" + key)); }
  void ends_cleanly(Process* d) {
    ASSERT_TRUE(d->signal(SIGTERM));
    const auto rc = d->wait(hvp::test::kExitLimit);
    ASSERT_TRUE(rc.has_value()) << "still running after SIGTERM\n" << d->log();
    EXPECT_EQ(*rc, 0) << d->log();
    EXPECT_EQ(prop("service.qlmr.bt.hvpd"), "0") << d->log();
    EXPECT_EQ(prop("service.qlmr.bt.hvpd_pid"), "0");
    // A sanitizer can report undefined behaviour and let the program run on to exit status 0, so
    // the log is searched as well.
    for (const char* bad : {"AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
      EXPECT_EQ(d->log().find(bad), std::string::npos) << d->log();
    }
  }
  // A customisation file whose many empty lines keep start-up busy (each is
  // warned about) after the marks are set and before the signal thread runs.
  void slow_start_up() {
    std::ofstream(node_->path("/etc/bluetooth/qmx_cust.conf")) << std::string(60000, '\n');
  }

  std::string bin_;
  std::unique_ptr<Sandbox> sbx_;
  Node* node_ = nullptr;
  std::unique_ptr<FakeController> fc_;
};

TEST_F(HostileSignals, SigtermDuringStartUpClearsTheMarks) {
  start_fake();
  slow_start_up();
  Process* d = start();
  ASSERT_NE(d, nullptr) << node_->error();
  ASSERT_TRUE(logged(d, "NO assignement")) << d->log();
  // Without this, the "0" that ends_cleanly() expects could not be told from a mark that was never
  // set.
  ASSERT_EQ(prop("service.qlmr.bt.hvpd"), "1") << "marked before the signal";
  ends_cleanly(d);
}

// SIGUSR2 is the framework's switch: during start-up it must not kill the
// daemon (its default action would).
TEST_F(HostileSignals, SigusrDuringStartUpIsNoKill) {
  start_fake();
  slow_start_up();
  Process* d = start();
  ASSERT_NE(d, nullptr) << node_->error();
  ASSERT_TRUE(logged(d, "NO assignement")) << d->log();
  ASSERT_TRUE(d->signal(SIGUSR2));
  // This line comes only after the long file has been read, hence the longer limit. The log is cut
  // because it may hold a warning for each of the 60000 lines.
  EXPECT_TRUE(logged(d, "btm: device status 0", 30s)) << d->log().substr(0, 3000);
  EXPECT_TRUE(d->running());
  ends_cleanly(d);
}

TEST_F(HostileSignals, SigtermWhileTheResetIsUnanswered) {
  start_fake();
  // Set before the daemon starts, so that even its first reset goes unanswered.
  fc_->silent(0x0C03);
  Process* d = start();
  ASSERT_NE(d, nullptr) << node_->error();
  ASSERT_TRUE(fc_->wait_command(0x0C03, 20000ms).has_value()) << d->log();
  std::this_thread::sleep_for(300ms);
  ends_cleanly(d);
}

TEST_F(HostileSignals, SigusrBurstsThenSigterm) {
  start_fake();
  std::ofstream(node_->path("/data/property/service.qlmr.bt.soft_onoff")) << "1";
  Process* d = start();
  ASSERT_NE(d, nullptr) << node_->error();
  ASSERT_TRUE(logged(d, "btm: device status 0")) << d->log();
  for (int i = 0; i < 40; ++i) {
    // The temporary stream closes at the end of the statement, so the value is in the file before
    // the signal goes out. Values alternate and end at 1 (i = 39).
    std::ofstream(node_->path("/data/property/service.qlmr.bt.activation")) << (i % 2);
    ASSERT_TRUE(d->signal(SIGUSR2));
    // Pauses run from 0 to 6 ms, about 115 ms in all. Signals of one kind do not queue, so the
    // daemon may see fewer than 40.
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 7));
  }
  // Leaves time for the last signals to take effect before the daemon is checked.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(d->running()) << d->log();
  ends_cleanly(d);
}

}  // namespace
