// The hardware tunnel's port as the real daemon uses it: the "hwtport" option
// takes effect, and a set tunnel-port property wins over it. The daemon
// connects to a listener of ours and first sends the line rate.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/runtime/main/daemon_child.h"
#include "tests/support/sandbox.h"

namespace {

using hvpd_test::DaemonChild;
using hvpd_test::TempRoot;
using namespace std::chrono_literals;

struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) close(fd);
  }
  // The first 4 bytes of the next connection, or -1 when none came in time.
  int64_t accept_rate(int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return -1;
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) return -1;
    uint8_t b[4];
    size_t got = 0;
    while (got < sizeof(b)) {
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 3000) != 1) break;
      ssize_t n = read(c, b + got, sizeof(b) - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    close(c);
    if (got != sizeof(b)) return -1;
    return static_cast<int64_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24));
  }
};

void stop(DaemonChild& d) {
  ASSERT_TRUE(d.signal(SIGTERM));
  auto rc = d.wait(6s);
  ASSERT_TRUE(rc.has_value()) << d.log();
  EXPECT_EQ(*rc, 0) << d.log();
}

TEST(HvpdHwTunnel, OptionPortThenPropertyPort) {
  // The daemons share our loopback for the tunnel, so this test and its
  // daemons take a namespace of their own: another test's daemon holding
  // the bridge's names would make ours end.
  HVPD_SKIP_WITHOUT_SANDBOX();
  ASSERT_EQ(hvp::test::own_network(), "");
  Listener by_option, by_property;
  ASSERT_NE(by_option.port, 0);
  ASSERT_NE(by_property.port, 0);
  const std::vector<std::string> args = {"-hwtun", "127.0.0.1", "-hwtport", std::to_string(by_option.port)};
  {
    TempRoot root;
    DaemonChild d(root, args, 0, /*own_net=*/false);
    const int64_t rate = by_option.accept_rate(10000);
    EXPECT_GT(rate, 0) << "no tunnel connection on the option's port\n" << d.log();
    stop(d);
  }
  {
    TempRoot root;
    root.set_prop("service.qlmr.bt.hwtun_port", std::to_string(by_property.port));
    DaemonChild d(root, args, 0, /*own_net=*/false);
    EXPECT_GT(by_property.accept_rate(10000), 0) << "no tunnel connection on the property's port\n" << d.log();
    EXPECT_EQ(by_option.accept_rate(200), -1) << "the option's port was used despite the property";
    stop(d);
  }
}

}  // namespace
