// The whole daemon when its controller line goes wrong: an ACL length no
// host buffer takes (framing lost) and a line that ends mid-packet both go
// the hardware-error way (device down, the controller reset and up again
// where it can be); a listening tunnel takes its next peer after the first
// leaves; and SIGTERM ends the daemon in every tunnel mode with the status
// marks cleared, however far the tunnel got.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/runtime/main/daemon_child.h"
#include "tests/support/fake_controller.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::FakeController;
using hvp::test::FakeControllerOptions;
using hvp::test::count_of;
using hvp::test::Node;
using hvp::test::Process;
using hvp::test::Sandbox;
using hvpd_test::read_file;
using hvpd_test::wait_until;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;


class TransportRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    HVPD_SKIP_WITHOUT_SANDBOX();
    auto w = hvp::test::daemon_node("transport_recovery", {.controller = false});
    ASSERT_EQ(w.error, "");
    bin_ = w.bin;
    sbx_ = std::move(w.sbx);
    node_ = w.node;
    std::ofstream(node_->path("/etc/bluetooth/qmx_cust.conf")) << "bt.trace=TRC_BTM:5\n";
    hvp::test::chown_tree(node_->root());
  }
  void TearDown() override {
    fc_.reset();
    sbx_.reset();
  }
  void start_fake() {
    FakeControllerOptions fo;
    fo.link = node_->path(Node::kPtyDevice);
    fc_ = std::make_unique<FakeController>(fo);
    ASSERT_TRUE(fc_->ok()) << fc_->error();
  }
  Process* start(std::vector<std::string> args) {
    args.insert(args.begin(), bin_);
    hvp::test::SpawnOptions o;
    o.name = "hvpd";
    return node_->spawn(args, o);
  }
  std::string prop(const std::string& key) { return read_file(node_->path("/data/property/" + key)); }
  bool logged(Process* d, const std::string& what, size_t times = 1, std::chrono::milliseconds within = 20s) {
    return wait_until([&] { return count_of(d->log(), what) >= times; }, within);
  }
  // SIGTERM ends it, the marks cleared.
  void terminate(Process* d) {
    ASSERT_TRUE(d->signal(SIGTERM));
    auto rc = d->wait(hvp::test::kExitLimit);
    ASSERT_TRUE(rc.has_value()) << "still running after SIGTERM\n" << d->log();
    EXPECT_EQ(*rc, 0) << d->log();
    EXPECT_EQ(prop("service.qlmr.bt.hvpd"), "0");
    EXPECT_EQ(prop("service.qlmr.bt.hvpd_pid"), "0");
    EXPECT_NE(d->log().find("### shutdown done ###"), std::string::npos) << d->log();
  }
  // A TCP socket in the node's network namespace connected to its loopback port.
  int connect_in_node(uint16_t port) {
    int fd = -1;
    node_->in_net([&] {
      fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        fd = -1;
      }
    });
    return fd;
  }

  std::string bin_;
  std::unique_ptr<Sandbox> sbx_;
  Node* node_ = nullptr;
  std::unique_ptr<FakeController> fc_;
};

Bytes recv_n(int fd, size_t n, std::chrono::milliseconds timeout = 5000ms) {
  Bytes out;
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (out.size() < n && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    uint8_t b[256];
    const ssize_t r = recv(fd, b, std::min(sizeof b, n - out.size()), 0);
    if (r <= 0) break;
    out.insert(out.end(), b, b + r);
  }
  return out;
}

// One bad ACL length (65535) from the controller: logged, the line flushed,
// the device reported down and reset, and it comes up again.
TEST_F(TransportRecovery, BadAclLengthResetsTheControllerAndItComesBack) {
  start_fake();
  Process* d = start({"-hp", Node::kPtyDevice});
  ASSERT_NE(d, nullptr) << node_->error();
  ASSERT_TRUE(logged(d, "btm: device status 0")) << d->log() << fc_->describe();
  ASSERT_EQ(fc_->commands(0x0C03).size(), 1u);
  // The header, then bytes that would have been eaten as its payload.
  fc_->inject({hvp::test::raw({0x02, 0x01, 0x20, 0xFF, 0xFF, 0x04, 0x0E, 0x04, 0x01})});
  EXPECT_TRUE(logged(d, "framing error")) << d->log();
  EXPECT_TRUE(logged(d, "btm: device status 1")) << d->log();
  EXPECT_TRUE(fc_->wait_command(0x0C03, 10000ms, 2).has_value()) << "no reset after the framing error\n"
                                                                   << fc_->describe();
  EXPECT_TRUE(logged(d, "btm: device status 0", 2)) << d->log() << fc_->describe();
  terminate(d);
  // Counted once the daemon has ended, when every line it logged is in the file.
  EXPECT_EQ(count_of(d->log(), "framing error"), 1u) << "logged once";
}

// The line ends in the middle of a packet: the device manager hears of it.
TEST_F(TransportRecovery, LineLostMidPacketReportsTheDeviceDown) {
  start_fake();
  Process* d = start({"-hp", Node::kPtyDevice});
  ASSERT_NE(d, nullptr) << node_->error();
  ASSERT_TRUE(logged(d, "btm: device status 0")) << d->log() << fc_->describe();
  fc_->inject({hvp::test::raw({0x04, 0x0E, 0x04})});
  ASSERT_TRUE(fc_->wait_idle(2000ms));
  fc_.reset();  // the controller's side of the line closes
  EXPECT_TRUE(logged(d, "serial line lost")) << d->log();
  EXPECT_TRUE(logged(d, "btm: device status 1")) << d->log();
  EXPECT_TRUE(d->running());
  terminate(d);
}

// A listening tunnel: while its peer is connected a second client is
// refused; the peer leaves mid-packet, the device is reported down, and the
// next peer is taken and sent the controller reset.
TEST_F(TransportRecovery, ListeningTunnelTakesTheNextPeerAfterTheFirstLeaves) {
  const uint16_t port = 10077;
  Process* d = start({"-hwtun", "0.0.0.0", "-hwtport", std::to_string(port)});
  ASSERT_NE(d, nullptr) << node_->error();
  int peer = -1;
  ASSERT_TRUE(wait_until([&] { return (peer = connect_in_node(port)) >= 0; }, 10s)) << d->log();
  EXPECT_EQ(recv_n(peer, 4), (Bytes{0x00, 0xC2, 0x01, 0x00})) << "the rate first";
  EXPECT_EQ(recv_n(peer, 4), (Bytes{0x01, 0x03, 0x0C, 0x00})) << "then HCI Reset\n" << d->log();
  EXPECT_EQ(connect_in_node(port), -1) << "a second client got in";
  const Bytes part = {0x04, 0x0E, 0x04, 0x01};
  ASSERT_EQ(send(peer, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
  close(peer);
  EXPECT_TRUE(logged(d, "serial line lost")) << d->log();
  int next = -1;
  ASSERT_TRUE(wait_until([&] { return (next = connect_in_node(port)) >= 0; }, 10s)) << d->log();
  EXPECT_EQ(recv_n(next, 4), (Bytes{0x00, 0xC2, 0x01, 0x00}));
  // The reset of the new bring-up (it may take its command timeout to go out).
  const Bytes reset = {0x01, 0x03, 0x0C, 0x00};
  EXPECT_EQ(recv_n(next, 4, 12000ms), reset) << d->log();
  close(next);
  terminate(d);
}

// SIGTERM while the tunnel is still being opened, in each mode; a host that
// is no address is refused at start-up. Everything stays on the node's own
// loopback: "never answers" is a listener whose backlog is full, so the
// handshake is dropped.
struct TermCase {
  const char* name;
  std::vector<std::string> args;
  bool full_listener;  // a listener on 127.0.0.1:10078 with its backlog filled
  bool start_error;
};

void PrintTo(const TermCase& c, std::ostream* os) { *os << c.name; }

class TunnelTerm : public TransportRecovery, public ::testing::WithParamInterface<TermCase> {};

TEST_P(TunnelTerm, SigtermAlwaysEndsTheDaemon) {
  const TermCase& c = GetParam();
  int full = -1;
  std::vector<int> fillers;
  if (c.full_listener) {
    ASSERT_TRUE(node_->in_net([&] {
      full = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(10078);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(full, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(full, 0) != 0) return;
      for (int i = 0; i < 4; ++i) {
        int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        (void)connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
      }
    }));
  }
  Process* d = start(c.args);
  ASSERT_NE(d, nullptr) << node_->error();
  if (c.start_error) {
    auto rc = d->wait(5000ms);
    ASSERT_TRUE(rc.has_value()) << "a bad tunnel address must end start-up\n" << d->log();
    EXPECT_NE(d->log().find("error parsing command line option"), std::string::npos) << d->log();
    EXPECT_EQ(prop("service.qlmr.bt.hvpd"), "0");
    EXPECT_EQ(prop("service.qlmr.bt.hvpd_pid"), "0");
    return;
  }
  ASSERT_TRUE(logged(d, "Connecting BT HW tunnel", 1, 10s)) << d->log();
  std::this_thread::sleep_for(1500ms);  // well inside the wait (accept, connect, or its retries)
  EXPECT_TRUE(d->running()) << d->log();
  terminate(d);
  for (int f : fillers) close(f);
  if (full >= 0) close(full);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, TunnelTerm,
    ::testing::Values(TermCase{"ListenerWithNoPeer", {"-hwtun", "0.0.0.0"}, false, false},
                      TermCase{"NothingListening", {"-hwtun", "127.0.0.1", "-hwtport", "1"}, false, false},
                      TermCase{"AddressThatNeverAnswers", {"-hwtun", "127.0.0.1", "-hwtport", "10078"}, true, false},
                      TermCase{"NotAnAddress", {"-hwtun", "not-an-ip"}, false, true}),
    [](const ::testing::TestParamInfo<TermCase>& i) { return std::string(i.param.name); });

}  // namespace
