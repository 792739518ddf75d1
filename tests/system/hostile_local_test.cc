// Hostile local programs against the daemon's listening sockets (found with
// ss in its network namespace): the GPS tunnel on 127.0.0.1:27015 taking
// garbage, half packets and hundreds of short connections, and a client that
// never reads while the controller sends GPS data. The daemon keeps serving
// (a marked packet still reaches the controller, a hardware error still
// brings a reset and the device up), its memory and its log stay bounded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/runtime/main/daemon_child.h"
#include "tests/support/fake_controller.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::FakeController;
using hvp::test::raw;
using hvp::test::FakeControllerOptions;
using hvp::test::count_of;
using hvp::test::rss_kib;
using hvp::test::Node;
using hvp::test::Process;
using hvp::test::Sandbox;
using hvpd_test::read_file;
using hvpd_test::wait_until;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;



class HostileLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Sandbox::unavailable_reason().empty()) GTEST_SKIP() << Sandbox::unavailable_reason();
    bin_ = hvpd_test::hvpd_binary();
    ASSERT_FALSE(bin_.empty()) << "hvpd not built";
    sbx_ = std::make_unique<Sandbox>("hostile_local");
    ASSERT_TRUE(sbx_->ok()) << sbx_->error();
    hvp::test::NodeOptions no;
    no.controller = false;
    node_ = sbx_->add_node(no);
    ASSERT_NE(node_, nullptr) << sbx_->error();
    for (const char* t : {"TRC_BTM", "TRC_BTAPP", "TRC_HCI"}) {
      std::ofstream(node_->path(std::string("/data/property/service.qlmr.bt.") + t)) << "5";
    }
    hvp::test::chown_tree(node_->root());
    FakeControllerOptions fo;
    fo.link = node_->path(Node::kPtyDevice);
    fo.max_record = 50000;
    fc_ = std::make_unique<FakeController>(fo);
    ASSERT_TRUE(fc_->ok()) << fc_->error();
    fc_->on(0xFC89, {hvp::test::complete({0x00})});
    hvp::test::SpawnOptions o;
    o.name = "hvpd";
    d_ = node_->spawn({bin_, "-hp", Node::kPtyDevice}, o);
    ASSERT_NE(d_, nullptr) << node_->error();
    ASSERT_TRUE(wait_until([&] { return d_->log().find("btm: device status 0") != std::string::npos; }, 30s))
        << d_->log();
  }
  void TearDown() override {
    fc_.reset();
    sbx_.reset();
  }
  int connect_gps() {
    int fd = -1;
    node_->in_net([&] {
      fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(27015);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        fd = -1;
      }
    });
    return fd;
  }
  int connect_gps_within(std::chrono::milliseconds limit) {
    int fd = -1;
    wait_until([&] { return (fd = connect_gps()) >= 0; }, limit);
    return fd;
  }
  // The marked packet reaches the controller.
  bool marked_gets_through(std::chrono::milliseconds limit) {
    const Bytes marked = {0xFF, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x99, 0xFC};
    const int fd = connect_gps_within(limit);
    if (fd < 0) return false;
    const bool sent = send(fd, marked.data(), marked.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(marked.size());
    const bool seen = sent && wait_until(
                                  [&] {
                                    for (const auto& c : fc_->commands(0xFC89)) {
                                      const auto p = c.payload();
                                      if (std::search(p.begin(), p.end(), marked.begin(), marked.end()) != p.end())
                                        return true;
                                    }
                                    return false;
                                  },
                                  limit);
    close(fd);
    return seen;
  }
  // A hardware error still brings the reset out and the device up again.
  void still_serving() {
    const size_t resets = fc_->commands(0x0C03).size();
    const size_t ups = count_of(d_->log(), "btm: device status 0");
    fc_->inject({hvp::test::hardware_error(0x01)});
    EXPECT_TRUE(fc_->wait_command(0x0C03, 15000ms, resets + 1).has_value()) << fc_->describe();
    EXPECT_TRUE(wait_until([&] { return count_of(d_->log(), "btm: device status 0") > ups; }, 30s));
  }
  void ends_cleanly() {
    ASSERT_TRUE(d_->signal(SIGTERM));
    ASSERT_TRUE(d_->wait(hvp::test::kExitLimit).has_value()) << "still running after SIGTERM";
    EXPECT_EQ(read_file(node_->path("/data/property/service.qlmr.bt.hvpd")), "0");
    for (const char* bad : {"AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
      const std::string log = d_->log();
      const size_t at = log.find(bad);
      EXPECT_EQ(at, std::string::npos) << log.substr(at == std::string::npos ? 0 : at, 6000);
    }
  }

  std::string bin_;
  std::unique_ptr<Sandbox> sbx_;
  Node* node_ = nullptr;
  std::unique_ptr<FakeController> fc_;
  Process* d_ = nullptr;
};

// Every TCP or UDP socket the daemon listens on is bound to loopback only.
TEST_F(HostileLocal, ListensOnLoopbackOnly) {
  Process* ss = node_->spawn({"ss", "-H", "-lntu"});
  Process* ssx = node_->spawn({"ss", "-H", "-lx"});
  if (ssx != nullptr && ssx->wait(5000ms).has_value()) std::cout << read_file(ssx->log_path());
  ASSERT_NE(ss, nullptr) << node_->error();
  ASSERT_EQ(ss->wait(5000ms).value_or(-1), 0) << ss->log();
  const std::string out = read_file(ss->log_path());
  std::cout << out;
  EXPECT_NE(out.find("127.0.0.1:27015"), std::string::npos) << out;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    EXPECT_TRUE(line.find("127.0.0.1:") != std::string::npos || line.find("[::1]:") != std::string::npos) << line;
  }
  ends_cleanly();
}

// Garbage, half packets and a packet too long for any command, each on its
// own short connection, hundreds of times.
TEST_F(HostileLocal, GpsTunnelTakesGarbageAndManyConnections) {
  std::mt19937 g(7);
  const long rss0 = rss_kib(d_->pid());
  const size_t log0 = fs::file_size(d_->log_path());
  const auto t0 = std::chrono::steady_clock::now();
  int made = 0;
  for (int i = 0; i < 300 && std::chrono::steady_clock::now() - t0 < 20s; ++i) {
    const int fd = connect_gps_within(3s);
    if (fd < 0) continue;
    ++made;
    Bytes b;
    switch (i % 4) {
      case 0:  // noise
        b.resize(g() % 600);
        for (auto& x : b) x = static_cast<uint8_t>(g());
        break;
      case 1:  // half a fixed packet
        b = {0xFF, 0x01, 0x02};
        break;
      case 2:  // a variable packet claiming 255 words, cut
        b = {0xFE, 0xFF, 0x00, 0x01};
        break;
      case 3:  // a wrong end byte
        b = {0xFF, 1, 2, 3, 4, 5, 6, 0x00};
        break;
    }
    (void)!send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (i % 3 == 0) shutdown(fd, SHUT_WR);
    close(fd);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GT(made, 100) << "connections refused";
  EXPECT_TRUE(marked_gets_through(20s)) << fc_->describe();
  const long rss = rss_kib(d_->pid());
  EXPECT_LT(rss - rss0, 64 * 1024);
  still_serving();
  ends_cleanly();
  // Measured once the daemon has ended, when every line it logged is in the
  // file (the reset of still_serving and the shutdown add a few lines).
  const size_t grown = fs::file_size(d_->log_path()) - log0;
  std::cout << made << " connections in " << secs << " s, log +" << grown << " bytes, RSS " << rss0 << " -> " << rss
            << " KiB\n";
  EXPECT_LT(grown, 2u * 1024 * 1024) << "log not rate-limited";
}

// A client that never reads while the controller sends GPS data: the
// protocol task does not wait for it, memory stays bounded, and the next
// client after it leaves is served.
TEST_F(HostileLocal, GpsClientThatNeverReads) {
  const int fd = connect_gps_within(10s);
  ASSERT_GE(fd, 0);
  int small = 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const long rss0 = rss_kib(d_->pid());
  Bytes ev = {0x10};
  ev.resize(250, 0x5A);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 4000; ++i) {
    fc_->inject({hvp::test::event(0xFF, ev)});
    if (i % 200 == 199) {
      ASSERT_TRUE(fc_->wait_idle(5000ms)) << "the daemon stopped reading the controller";
    }
  }
  ASSERT_TRUE(fc_->wait_idle(10000ms)) << "the daemon stopped reading the controller";
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::cout << "4000 events of 250 bytes in " << secs << " s, RSS " << rss0 << " -> " << rss_kib(d_->pid())
            << " KiB\n";
  EXPECT_LT(secs, 20.0);
  EXPECT_LT(rss_kib(d_->pid()) - rss0, 64 * 1024);
  still_serving();
  close(fd);
  EXPECT_TRUE(marked_gets_through(20s)) << fc_->describe();
  ends_cleanly();
}

}  // namespace

namespace {

// An event for a command never sent (or a no-operation one) closes the
// command window (zero credits) and nothing reopens it: a later command must
// still get out, not wait for ever.
struct ClosingEvent {
  const char* name;
  Bytes h4;
};
void PrintTo(const ClosingEvent& c, std::ostream* os) { *os << c.name; }

class ClosedWindow : public HostileLocal, public ::testing::WithParamInterface<ClosingEvent> {};

TEST_P(ClosedWindow, LaterCommandStillGetsOut) {
  ASSERT_TRUE(fc_->wait_idle(2000ms));
  std::this_thread::sleep_for(300ms);
  fc_->inject({raw(GetParam().h4)});
  ASSERT_TRUE(fc_->wait_idle(2000ms));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(marked_gets_through(30s)) << fc_->describe();
  ends_cleanly();
}

INSTANTIATE_TEST_SUITE_P(
    Events, ClosedWindow,
    ::testing::Values(ClosingEvent{"CompleteForAnUnsentCommand", {0x04, 0x0E, 0x03, 0x00, 0x34, 0x12}},
                      ClosingEvent{"CompleteNoOperation", {0x04, 0x0E, 0x03, 0x00, 0x00, 0x00}},
                      ClosingEvent{"StatusNoOperation", {0x04, 0x0F, 0x04, 0x00, 0x00, 0x00, 0x00}},
                      ClosingEvent{"StatusForAnUnsentCommand", {0x04, 0x0F, 0x04, 0x00, 0x00, 0x01, 0x04}}),
    [](const ::testing::TestParamInfo<ClosingEvent>& i) { return std::string(i.param.name); });

}  // namespace
