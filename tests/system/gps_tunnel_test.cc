// The whole daemon carries a GPS daemon's data: a TCP client on
// 127.0.0.1:27015 in the daemon's network namespace writes GPS packets, the
// scripted controller (between the daemon's serial line and btvirt) receives
// them as vendor command 0xFC89 in whole packets, and the controller's GPS
// vendor event comes back to the client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/runtime/main/daemon_child.h"
#include "tests/support/fake_controller.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"
#include "tests/support/tshark_check.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::FakeController;
using hvp::test::Node;
using hvp::test::Process;
using hvp::test::chown_tree;
namespace fs = std::filesystem;

// Stops every thread of the daemon (SIGSTOP) and waits until the kernel
// shows them all stopped, so that nothing of it runs until SIGCONT.
bool freeze(Process* d, std::chrono::milliseconds limit) {
  if (!d->signal(SIGSTOP)) return false;
  return hvpd_test::wait_until(
      [&] {
        std::error_code ec;
        bool all = true;
        for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(d->pid()) + "/task", ec)) {
          std::ifstream f(t.path() / "stat");
          std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
          const size_t paren = stat.rfind(')');
          if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'T') all = false;
        }
        return all && !ec;
      },
      limit);
}

// One connection attempt inside the node's namespace that does not wait for
// a full accept queue: -1 unless the kernel completed it within `limit`.
int try_connect_gps(Node* node, std::chrono::milliseconds limit) {
  int fd = -1;
  node->in_net([&] {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(27015);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return;
    int err = errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      socklen_t len = sizeof(err);
      err = poll(&p, 1, static_cast<int>(limit.count())) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0
                ? err
                : ETIMEDOUT;
    }
    if (err != 0) {
      close(fd);
      fd = -1;
    }
  });
  if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// A TCP connection to the tunnel, retried until the daemon has opened the
// tunnel (or takes a client again).
int connect_gps(Node* node, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const int fd = try_connect_gps(node, 5000ms);
    if (fd >= 0) return fd;
    std::this_thread::sleep_for(50ms);
  }
  return -1;
}

// The GPS data of every 0xFC89 command the controller got, in order.
std::vector<uint8_t> gps_data_sent(FakeController& fc) {
  std::vector<uint8_t> out;
  for (const auto& c : fc.commands(0xFC89)) {
    const auto p = c.payload();
    if (p.size() > 1) out.insert(out.end(), p.begin() + 1, p.end());
  }
  return out;
}

std::vector<uint8_t> read_n(int fd, size_t n, std::chrono::milliseconds limit) {
  std::vector<uint8_t> out;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (out.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    uint8_t b[64];
    const ssize_t r = recv(fd, b, std::min(sizeof(b), n - out.size()), 0);
    if (r <= 0) break;
    out.insert(out.end(), b, b + r);
  }
  return out;
}

// A daemon on a node of its own, its line the fake controller, which takes
// the GPS data command; with `capture`, the daemon writes a btsnoop file.
class GpsTunnelSystem : public ::testing::Test {
 protected:
  void SetUp() override { HVPD_SKIP_WITHOUT_SANDBOX(); }
  void Start(const std::string& label, bool capture) {
    auto dn = hvp::test::daemon_node(label, {.controller = false});
    ASSERT_EQ(dn.error, "");
    sbx_ = std::move(dn.sbx);
    node_ = dn.node;
    if (capture) {
      fs::create_directories(node_->path("/mnt/sdcard"));
      std::ofstream(node_->path("/etc/bluetooth/qmx_cust.conf")) << "bt.btsnoop=enable\n";
    }
    chown_tree(node_->root());
    fc_ = std::make_unique<FakeController>(hvp::test::fake_line(*sbx_, node_));
    ASSERT_TRUE(fc_->ok()) << fc_->error();
    fc_->on(0xFC89, {hvp::test::complete({0x00})});
    d_ = hvp::test::spawn_hvpd(node_, dn.bin);
    ASSERT_NE(d_, nullptr) << node_->error();
  }
  std::unique_ptr<hvp::test::Sandbox> sbx_;
  Node* node_ = nullptr;
  std::unique_ptr<FakeController> fc_;
  Process* d_ = nullptr;
};

TEST_F(GpsTunnelSystem, DaemonCarriesGpsDataBothWays) {
  ASSERT_NO_FATAL_FAILURE(Start("gps_tunnel", true));
  FakeController& fc = *fc_;
  Node* node = node_;
  Process* d = d_;

  const int fd = connect_gps(node, 20s);
  ASSERT_GE(fd, 0) << "no GPS tunnel: " << d->log();

  // Three packets in one write, then a packet cut over two writes.
  const std::vector<uint8_t> three = {0xFF, 1, 0, 0, 0, 0, 0, 0xFC, 0xFF, 2, 0, 0, 0, 0, 0, 0xFC,
                                      0xFF, 3, 0, 0, 0, 0, 0, 0xFC};
  std::vector<uint8_t> var(20, 0x44);
  var[0] = 0xFE;
  var[1] = 2;
  var[19] = 0xFC;
  ASSERT_EQ(send(fd, three.data(), three.size(), MSG_NOSIGNAL), static_cast<ssize_t>(three.size()));
  const auto first = fc.wait_command(0xFC89, 10s);
  ASSERT_TRUE(first.has_value()) << fc.describe() << d->log();
  std::vector<uint8_t> want = {24};
  want.insert(want.end(), three.begin(), three.end());
  EXPECT_EQ(std::vector<uint8_t>(first->payload().begin(), first->payload().end()), want);

  ASSERT_EQ(send(fd, var.data(), 10, MSG_NOSIGNAL), 10);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fc.commands(0xFC89).size(), 1u) << "half a packet was sent";
  ASSERT_EQ(send(fd, var.data() + 10, 10, MSG_NOSIGNAL), 10);
  const auto second = fc.wait_command(0xFC89, 10s, 2);
  ASSERT_TRUE(second.has_value()) << fc.describe();
  want = {20};
  want.insert(want.end(), var.begin(), var.end());
  EXPECT_EQ(std::vector<uint8_t>(second->payload().begin(), second->payload().end()), want);

  // The controller's GPS data back to the client; a one-byte event is not.
  fc.inject({hvp::test::event(0xFF, {0x10, 0x77})});
  fc.inject({hvp::test::event(0xFF, {0x10, 0xA1, 0xB2, 0xC3}).after(50ms)});
  const auto back = read_n(fd, 3, 5s);
  EXPECT_EQ(back, (std::vector<uint8_t>{0xA1, 0xB2, 0xC3}));
  close(fd);

  std::string cap;
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_and_check_capture(d, node, &cap));
}

// A flood of valid packets in one write must neither starve the daemon's
// other buffers nor be lost: the tunnel reads only while it has buffers to
// spare, and a packet written after the flood still reaches the controller.
TEST_F(GpsTunnelSystem, FloodIsCarriedAndAMarkedPacketFollows) {
  ASSERT_NO_FATAL_FAILURE(Start("gps_flood", false));
  FakeController& fc = *fc_;
  Node* node = node_;
  Process* d = d_;

  const std::vector<uint8_t> pkt = {0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xFC};
  std::vector<uint8_t> flood;
  while (flood.size() < 320 * 1024) flood.insert(flood.end(), pkt.begin(), pkt.end());
  int fd = connect_gps(node, 20s);
  ASSERT_GE(fd, 0) << "no GPS tunnel: " << d->log();
  std::thread writer([fd, &flood] {
    size_t off = 0;
    while (off < flood.size()) {
      const ssize_t r = send(fd, flood.data() + off, flood.size() - off, MSG_NOSIGNAL);
      if (r <= 0) break;
      off += static_cast<size_t>(r);
    }
  });
  writer.join();
  // The whole flood can fit the socket buffers before the daemon accepts; a
  // client already gone when accepted cannot show its user and is refused,
  // so this one stays until its data reaches the controller.
  const bool taken = fc.wait_command(0xFC89, 60s).has_value();
  close(fd);
  ASSERT_TRUE(taken) << fc.describe() << d->log().substr(0, 8000);

  const std::vector<uint8_t> marked = {0xFF, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x99, 0xFC};
  fd = connect_gps(node, 60s);  // the next client is taken once the flood is read
  ASSERT_GE(fd, 0) << d->log().substr(0, 4000);
  ASSERT_EQ(send(fd, marked.data(), marked.size(), MSG_NOSIGNAL), static_cast<ssize_t>(marked.size()));
  bool seen = false;
  size_t carried = 0;
  const auto until = std::chrono::steady_clock::now() + 90s;
  while (!seen && std::chrono::steady_clock::now() < until) {
    carried = 0;
    for (const auto& c : fc.commands(0xFC89)) {
      const auto p = c.payload();
      if (p.size() < 1) continue;
      carried += p.size() - 1;
      for (size_t i = 1; i + marked.size() <= p.size(); i += 8) {
        if (std::equal(marked.begin(), marked.end(), p.begin() + static_cast<std::ptrdiff_t>(i))) seen = true;
      }
    }
    if (!seen) std::this_thread::sleep_for(200ms);
  }
  close(fd);
  EXPECT_TRUE(seen) << "marked packet not sent; " << carried << " bytes of GPS data carried";
  EXPECT_EQ(carried, flood.size() + marked.size()) << "flood data lost";

  ASSERT_TRUE(d->signal(SIGTERM));
  ASSERT_TRUE(d->wait(6000ms).has_value()) << d->log();
  // Read once the daemon has ended: every line it logged is in the file.
  const std::string log = d->log();
  EXPECT_EQ(log.find("Unable to allocate buffer for incoming HCI message"), std::string::npos);
  EXPECT_EQ(log.find("command timeout"), std::string::npos);
  // One line per posted command would be hundreds: repeats are summarised.
  size_t lines = 0;
  for (size_t at = log.find("btu_uipc_rx_cback"); at != std::string::npos; at = log.find("btu_uipc_rx_cback", at + 1))
    lines++;
  EXPECT_GT(lines, 0u);
  EXPECT_LT(lines, 30u) << "per-command trace not rate-limited";
}

// Clients whose connections the kernel completed before the reader ran
// (the daemon held stopped, as a loaded machine may hold it) are all served,
// one after the other in the order they came: taking the first must not
// reset the one queued behind it with the data it already wrote.
TEST_F(GpsTunnelSystem, ClientsQueuedBeforeTheReaderRunsAreServedInTurn) {
  ASSERT_NO_FATAL_FAILURE(Start("gps_queued", false));
  FakeController& fc = *fc_;
  Node* node = node_;
  Process* d = d_;

  // Until the server listens, a client is refused: try again each time with
  // the daemon stopped, so that the reader cannot take the one that gets in.
  int first = -1;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (first < 0 && std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(freeze(d, 10s)) << "daemon not stopped";
    first = try_connect_gps(node, 5000ms);
    if (first < 0) {
      ASSERT_TRUE(d->signal(SIGCONT));
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_GE(first, 0) << "no GPS tunnel: " << d->log();
  const int second = try_connect_gps(node, 5000ms);
  if (second < 0) d->signal(SIGCONT);
  ASSERT_GE(second, 0) << "the accept queue took only one client";

  const std::vector<uint8_t> a = {0xFF, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0xFC, 0xFF, 0x12, 0x12, 0x12, 0x12,
                                  0x12, 0x12, 0xFC};
  const std::vector<uint8_t> b = {0xFF, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0xFC};
  ASSERT_EQ(send(first, a.data(), a.size(), MSG_NOSIGNAL), static_cast<ssize_t>(a.size()));
  ASSERT_EQ(send(second, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
  ASSERT_TRUE(d->signal(SIGCONT));

  // The first stays until its data is carried: a client already gone when
  // its turn comes cannot show whose it was, and is refused.
  std::vector<uint8_t> got;
  hvpd_test::wait_until([&] { return (got = gps_data_sent(fc)).size() >= a.size(); }, 30s);
  EXPECT_EQ(got, a) << fc.describe() << d->log().substr(0, 8000);
  close(first);
  std::vector<uint8_t> want = a;
  want.insert(want.end(), b.begin(), b.end());
  hvpd_test::wait_until([&] { return (got = gps_data_sent(fc)).size() >= want.size(); }, 30s);
  EXPECT_EQ(got, want) << fc.describe() << d->log().substr(0, 8000);
  close(second);

  // The queue served, a new server takes the next client.
  const std::vector<uint8_t> c = {0xFF, 0x31, 0x31, 0x31, 0x31, 0x31, 0x31, 0xFC};
  want.insert(want.end(), c.begin(), c.end());
  const int third = connect_gps(node, 30s);
  ASSERT_GE(third, 0) << d->log().substr(0, 8000);
  ASSERT_EQ(send(third, c.data(), c.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.size()));
  hvpd_test::wait_until([&] { return (got = gps_data_sent(fc)).size() >= want.size(); }, 30s);
  EXPECT_EQ(got, want) << fc.describe();
  close(third);

  ASSERT_TRUE(d->signal(SIGTERM));
  ASSERT_TRUE(d->wait(6000ms).has_value()) << d->log();
}

}  // namespace
