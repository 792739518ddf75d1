// Two PAN users over the emulated controller, each bridged to a TAP device
// in its node's own network namespace (the 172.16.0.x addresses exist only
// there): the PAN user connects to the access point, and ping and a 1 MB TCP
// transfer run between the namespaces through BNEP; a hostile third peer
// leaves the access point serving.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "tests/runtime/main/daemon_child.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"
#include "tests/support/tshark_check.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::Node;
using hvp::test::Sandbox;
using hvp::test::ScriptedPeer;
using hvpd_test::wait_until;
using Clock = std::chrono::steady_clock;

constexpr const char* kNapIp = "172.16.0.1";
constexpr const char* kPanuIp = "172.16.0.2";

// "00aa01000042" as "00:aa:01:00:00:42".
std::string Mac(const std::string& hex12) {
  std::string m;
  for (size_t i = 0; i + 1 < hex12.size(); i += 2) m += (i ? ":" : "") + hex12.substr(i, 2);
  return m;
}

uint16_t InetSum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) s += static_cast<uint32_t>(p[n - 1] << 8);
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

// A raw ICMP socket of the node's namespace (-1 when it cannot be made).
int IcmpSocket(Node* n) {
  int fd = -1;
  n->in_net([&] { fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP); });
  return fd;
}

// One echo request to `dst`; true when its reply comes within `limit`.
bool Ping(int fd, const char* dst, uint16_t seq, std::chrono::milliseconds limit) {
  uint8_t req[64] = {ICMP_ECHO, 0, 0, 0, 0x12, 0x34, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
  for (size_t i = 8; i < sizeof req; ++i) req[i] = static_cast<uint8_t>(i);
  const uint16_t sum = InetSum(req, sizeof req);
  req[2] = static_cast<uint8_t>(sum >> 8);
  req[3] = static_cast<uint8_t>(sum);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  inet_pton(AF_INET, dst, &to.sin_addr);
  if (sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != sizeof req) return false;
  const Clock::time_point end = Clock::now() + limit;
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    uint8_t got[1500];
    const ssize_t n = recv(fd, got, sizeof got, 0);
    if (n < 28) continue;
    const size_t ihl = static_cast<size_t>(got[0] & 0x0F) * 4;
    if (static_cast<size_t>(n) < ihl + 8) continue;
    const uint8_t* icmp = got + ihl;
    if (icmp[0] == ICMP_ECHOREPLY && icmp[4] == 0x12 && icmp[5] == 0x34 && (icmp[6] << 8 | icmp[7]) == seq) return true;
  }
  return false;
}

// Moves `total` bytes from a client in `from`'s namespace to a listener on
// `ip`:5001 in `to`'s, every byte checked. "" when all arrived in order.
std::string TcpTransfer(Node* from, Node* to, const char* ip, size_t total, std::chrono::seconds limit) {
  int ls = -1, cs = -1;
  to->in_net([&] {
    ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5001);
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 1) != 0) {
      close(ls);
      ls = -1;
    }
  });
  if (ls < 0) return "no listener";
  from->in_net([&] { cs = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); });
  if (cs < 0) {
    close(ls);
    return "no client socket";
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5001);
  inet_pton(AF_INET, ip, &a.sin_addr);
  (void)connect(cs, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::string err;
  int as = -1;
  size_t sent = 0, got = 0;
  const Clock::time_point end = Clock::now() + limit;
  auto byte = [](size_t i) { return static_cast<uint8_t>((i * 7 + (i >> 9)) & 0xFF); };
  while (err.empty() && got < total && Clock::now() < end) {
    std::vector<pollfd> fds = {{ls, static_cast<short>(as < 0 ? POLLIN : 0), 0},
                               {cs, static_cast<short>(sent < total ? POLLOUT : 0), 0},
                               {as, POLLIN, 0}};
    if (poll(fds.data(), as < 0 ? 2 : 3, 200) <= 0) continue;
    if (as < 0 && (fds[0].revents & POLLIN)) as = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (sent < total && (fds[1].revents & POLLOUT)) {
      uint8_t buf[8192];
      const size_t n = std::min(sizeof buf, total - sent);
      for (size_t i = 0; i < n; ++i) buf[i] = byte(sent + i);
      const ssize_t w = send(cs, buf, n, MSG_NOSIGNAL);
      if (w > 0) sent += static_cast<size_t>(w);
      if (w < 0 && errno != EAGAIN) err = std::string("send: ") + std::strerror(errno);
    }
    if (as >= 0 && (fds[2].revents & (POLLIN | POLLHUP))) {
      uint8_t buf[8192];
      const ssize_t r = recv(as, buf, sizeof buf, 0);
      for (ssize_t i = 0; i < r && err.empty(); ++i) {
        if (buf[i] != byte(got + static_cast<size_t>(i))) err = "byte " + std::to_string(got + static_cast<size_t>(i)) + " wrong";
      }
      if (r > 0) got += static_cast<size_t>(r);
      if (r == 0) err = "closed early";
    }
  }
  for (int fd : {ls, cs, as}) {
    if (fd >= 0) close(fd);
  }
  if (err.empty() && got < total) err = "only " + std::to_string(got) + " of " + std::to_string(total) + " arrived";
  return err;
}

class PanBtvirt : public hvp::test::PeerSandboxTest {
 protected:
  void SetUp() override {
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    ASSERT_NO_FATAL_FAILURE(open_sandbox("pan_peer"));
  }
  ScriptedPeer start(Node* n, const std::string& role, const std::string& peer = "") {
    std::vector<std::pair<std::string, std::string>> env = {{"PAN_PEER_ROLE", role}};
    if (!peer.empty()) env.push_back({"PAN_PEER_ADDR", peer});
    return hvp::test::start_scripted_peer(n, bin_, "pan_peer_" + role, "PAN_PEER_OUT", env, "PAN_PEER_CMD");
  }
  // Until the peer has no ACL link left (the emulated controller numbers
  // each side's links on its own, so the test keeps one link at a time).
  static bool links_gone(const ScriptedPeer& p) {
    return wait_until(
        [&] {
          p.cmd("links");
          usleep(300 * 1000);
          const std::vector<std::string> l = p.lines("links ");
          return !l.empty() && l.back() == "links 0";
        },
        60s);
  }
  // The peer's TAP device gets its Bluetooth address and `ip`, and goes up.
  void tap_up(const ScriptedPeer& p, const char* ip) {
    ASSERT_TRUE(p.wait_for("tap pan0", 30s)) << p.text() << p.proc->log();
    ASSERT_TRUE(p.wait_for("addr ", 30s)) << p.text() << p.proc->log();
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "set", "dev", "pan0", "address", Mac(p.after("addr "))},
        {"ip", "addr", "add", std::string(ip) + "/24", "dev", "pan0"},
        {"ip", "link", "set", "dev", "pan0", "up"}};
    for (const auto& argv : steps) {
      const auto [code, out] = hvp::test::run_ctl(p.node, argv, "ip", 20s);
      ASSERT_EQ(code, 0) << out;
    }
  }
};

// The access point and the user each bridge BNEP to their TAP; the user
// connects; ping both ways and 1 MB of TCP cross; the user's capture decodes
// in tshark's BNEP dissector, its unicast frames with compressed headers
// (both addresses are the link's own). Then a hostile peer sends set-up
// floods, lying lengths, filter lists beyond their bounds and broken
// extension headers to the access point, is answered where an answer is due,
// and the access point goes on serving the user.
TEST_F(PanBtvirt, PingAndTcpCrossBnepBetweenNamespacesAndAHostilePeerLeavesTheAccessPointServing) {
  Node* nn = node();
  Node* nu = node();
  Node* nh = node();
  ASSERT_TRUE(nn != nullptr && nu != nullptr && nh != nullptr);
  ScriptedPeer nap = start(nn, "nap");
  ASSERT_NE(nap.proc, nullptr) << nn->error();
  ASSERT_TRUE(nap.wait_for("up", 60s)) << nap.text() << nap.proc->log();
  EXPECT_EQ(nap.after("register "), "0") << nap.text();
  EXPECT_EQ(nap.after("role "), "0") << nap.text();
  ASSERT_NO_FATAL_FAILURE(tap_up(nap, kNapIp));
  const std::string nap_addr = nap.after("addr ");

  ScriptedPeer panu = start(nu, "panu", nap_addr);
  ASSERT_NE(panu.proc, nullptr) << nu->error();
  ASSERT_NO_FATAL_FAILURE(tap_up(panu, kPanuIp));
  ASSERT_TRUE(panu.wait_for("connected ", 60s)) << panu.text() << panu.proc->log() << "\nNAP:\n" << nap.proc->log();
  ASSERT_TRUE(nap.wait_for("connected ", 30s)) << nap.text();

  const int icmp_u = IcmpSocket(nu), icmp_n = IcmpSocket(nn);
  ASSERT_GE(icmp_u, 0);
  ASSERT_GE(icmp_n, 0);
  for (uint16_t seq = 1; seq <= 3; ++seq) {
    EXPECT_TRUE(Ping(icmp_u, kNapIp, seq, 20s)) << "ping " << seq << "\n" << panu.text() << nap.text();
    EXPECT_TRUE(Ping(icmp_n, kPanuIp, static_cast<uint16_t>(100 + seq), 20s)) << "ping back " << seq;
  }
  EXPECT_EQ(TcpTransfer(nu, nn, kNapIp, 1u << 20, 180s), "") << panu.proc->log();

  // The user leaves; the hostile peer comes and goes; the user comes back.
  ASSERT_NO_FATAL_FAILURE(panu.cmd("disconnect"));
  ASSERT_TRUE(links_gone(panu)) << panu.text();
  ASSERT_TRUE(links_gone(nap)) << nap.text();
  ScriptedPeer bad = start(nh, "hostile", nap_addr);
  ASSERT_NE(bad.proc, nullptr) << nh->error();
  ASSERT_TRUE(bad.wait_for("hostile done", 90s)) << bad.text() << bad.proc->log() << "\nNAP:\n" << nap.proc->log();
  EXPECT_NE(bad.text().find("hostile sent "), std::string::npos) << bad.text();
  // The set-up is answered, the unknown control type not understood.
  EXPECT_NE(bad.text().find("hostile got control 02"), std::string::npos) << bad.text();
  EXPECT_NE(bad.text().find("hostile got control 00"), std::string::npos) << bad.text();
  ASSERT_TRUE(links_gone(nap)) << nap.text();
  EXPECT_TRUE(nap.proc->running()) << nap.proc->log();
  ASSERT_NO_FATAL_FAILURE(panu.cmd("connect"));
  ASSERT_TRUE(wait_until([&] { return panu.lines("connected ").size() >= 2; }, 60s)) << panu.text() << nap.text();
  for (uint16_t seq = 10; seq <= 12; ++seq) {
    EXPECT_TRUE(Ping(icmp_u, kNapIp, seq, 20s)) << "ping after the hostile peer " << seq << "\n" << nap.proc->log();
  }
  EXPECT_EQ(TcpTransfer(nu, nn, kNapIp, 64u << 10, 120s), "") << nap.proc->log();
  close(icmp_u);
  close(icmp_n);

  std::string cap;
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_and_check_capture(panu.proc, nu, &cap));
  std::string err;
  const auto types = hvp::test::capture_fields(cap, {"btbnep.bnep_type", "btbnep.dst"}, "btbnep && icmp", &err);
  ASSERT_TRUE(err.empty()) << err;
  ASSERT_FALSE(types.empty()) << "no ICMP over BNEP in the capture";
  size_t compressed = 0;
  for (const auto& row : types) compressed += row.size() > 0 && row[0] == "0x02";
  EXPECT_GT(compressed, 0u) << "no compressed Ethernet frame carries ICMP";
  const auto tcp = hvp::test::capture_fields(cap, {"frame.number"}, "btbnep && tcp", &err);
  EXPECT_GT(tcp.size(), 100u);

  // The access point's capture holds the hostile frames: only BNEP may be
  // called malformed there.
  ASSERT_TRUE(nap.proc->signal(SIGTERM));
  ASSERT_TRUE(nap.proc->wait(6000ms).has_value()) << nap.proc->log();
  const std::string ncap = hvp::test::capture_in(nn->path("/mnt/sdcard"));
  ASSERT_FALSE(ncap.empty());
  const hvp::test::CaptureReport rep = hvp::test::check_capture(ncap);
  ASSERT_TRUE(rep.ran) << rep.error;
  for (const std::string& pr : rep.problems) EXPECT_NE(pr.find("BNEP"), std::string::npos) << pr;
}

}  // namespace
