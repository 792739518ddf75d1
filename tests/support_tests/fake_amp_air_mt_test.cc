// The fake AMP air with two controllers, each behind its own driver node and
// veth pair in the test's network namespace, driven as two daemons would
// drive them: a physical link comes up only when both sides hold the same
// key, a logical link gets one handle on both sides and carries ACL data
// across, and disconnections reach both sides.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "runtime/hci/hci_events.h"
#include "runtime/hci/hcimsgs.h"
#include "runtime/hci/uamp_linux.h"
#include "tests/support/fake_amp_ctrl.h"
#include "tests/support/hci_test_util.h"

using hvp::test::Bytes;
using hvp::test::FakeAmpAir;
using hvp::test::FakeAmpCtrlOptions;
using hvp::test::Mac;

namespace {

constexpr int kWaitMs = 20000;
std::string g_error;
std::string g_dir;

std::string sh(const std::string& cmd) { return hvp::test::run_cmd(cmd + " 2>&1; echo rc=$?"); }

// The daemon's side of one controller: its requests into the node, the
// driver's frames off the near end.
class Side {
 public:
  Side(const std::string& node, const std::string& ifname) : node_(node) {
    evt_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(UAMP_ETH_P_EVENT));
    acl_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_802_2));
    for (auto [fd, proto] : {std::pair<int, uint16_t>{evt_, UAMP_ETH_P_EVENT}, std::pair<int, uint16_t>{acl_, ETH_P_802_2}}) {
      sockaddr_ll sll{};
      sll.sll_family = AF_PACKET;
      sll.sll_protocol = htons(proto);
      sll.sll_ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
      ::bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll);
    }
  }
  ~Side() {
    ::close(evt_);
    ::close(acl_);
  }
  void cmd(uint16_t opcode, const Bytes& params) {
    Bytes p = {static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8), static_cast<uint8_t>(params.size())};
    p.insert(p.end(), params.begin(), params.end());
    request("HCI_cmd", p);
  }
  void acl(const Bytes& pkt) { request("HCI_ACL_data", pkt); }
  // The next HCI event, or empty.
  Bytes event() {
    uint8_t buf[512];
    if (!readable(evt_)) return {};
    const ssize_t n = ::recv(evt_, buf, sizeof buf, 0);
    uint16_t len = 0;
    const uint8_t* e = n > 0 ? uamp_parse_event_frame(buf, static_cast<size_t>(n), &len) : nullptr;
    return e != nullptr ? Bytes(e, e + len) : Bytes{};
  }
  // Whether an event arrives within ms.
  bool event_within(int ms) {
    pollfd p{evt_, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }
  // The next event with this code, skipping others.
  Bytes event(uint8_t code) {
    for (int i = 0; i < 16; ++i) {
      Bytes e = event();
      if (e.empty() || e[0] == code) return e;
    }
    return {};
  }
  Bytes acl_in() {
    uint8_t buf[4096];
    if (!readable(acl_)) return {};
    const ssize_t n = ::recv(acl_, buf, sizeof buf, 0);
    const int len = n > 0 ? uamp_parse_acl_frame(buf, static_cast<size_t>(n)) : -1;
    return len >= 0 ? Bytes(buf + UAMP_SNAP_HDR_LEN, buf + UAMP_SNAP_HDR_LEN + len) : Bytes{};
  }

 private:
  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, kWaitMs) == 1;
  }
  void request(const std::string& var, const Bytes& pkt) {
    std::string d(16, '\0');
    d += var;
    d.push_back('\0');
    d.append(reinterpret_cast<const char*>(pkt.data()), pkt.size());
    int s = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, node_.c_str(), sizeof sa.sun_path - 1);
    ::sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::close(s);
  }
  std::string node_;
  int evt_ = -1;
  int acl_ = -1;
};

Bytes key(uint8_t fill) {
  Bytes k(2 + 32, fill);  // sized at once: GCC 12 at -O3 warns wrongly on growing a short vector
  k[0] = 0x20;             // length 32
  k[1] = 0x03;             // key type
  return k;
}

class FakeAmpAirTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::unshare(CLONE_NEWNET) != 0) {
      g_error = std::string("no network namespace: ") + std::strerror(errno);
      return;
    }
    const std::string out = sh(
        "ip link add air0 type veth peer name wlan0 address 02:00:00:00:00:a0 && "
        "ip link add air1 type veth peer name wlan1 address 02:00:00:00:00:a1 && "
        "ip link set wlan0 up && ip link set wlan1 up");
    if (out.find("rc=0") == std::string::npos) g_error = "veth: " + out;
    char tmpl[] = "/tmp/hvpd-air-XXXXXX";
    if (g_error.empty() && mkdtemp(tmpl) != nullptr) g_dir = tmpl;
  }
  static void TearDownTestSuite() {
    if (!g_dir.empty()) hvp::test::run_cmd("rm -rf '" + g_dir + "'");
  }
  void SetUp() override {
    if (!g_error.empty()) GTEST_SKIP() << g_error;
    air_.hold_until_both_create(hold_);
    for (int i = 0; i < 2; ++i) {
      FakeAmpCtrlOptions o;
      o.node_path = g_dir + "/wl_drv" + std::to_string(i);
      o.wire_if = "air" + std::to_string(i);
      o.drv_mac = {0x02, 0, 0, 0, 0, static_cast<uint8_t>(0xa0 + i)};
      ASSERT_EQ(air_.add(o), i) << air_.error();
    }
    ASSERT_TRUE(air_.start());
    a_ = std::make_unique<Side>(g_dir + "/wl_drv0", "wlan0");
    b_ = std::make_unique<Side>(g_dir + "/wl_drv1", "wlan1");
  }
  void TearDown() override { air_.stop(); }

  // Creator on a, acceptor on b, each writing the other's ASSOC; the
  // Physical Link Complete status each side gets.
  std::pair<int, int> bring_up(const Bytes& key_a, const Bytes& key_b) {
    Bytes create = {0x11};
    create.insert(create.end(), key_a.begin(), key_a.end());
    a_->cmd(HCI_CREATE_PHYSICAL_LINK, create);
    EXPECT_EQ(a_->event(HCI_COMMAND_STATUS_EVT).at(2), 0);
    a_->cmd(HCI_WRITE_REMOTE_AMP_ASSOC, {0x11, 0, 0, 3, 0, 1, 2, 3});
    EXPECT_EQ(a_->event(HCI_COMMAND_COMPLETE_EVT).size(), 7u);
    EXPECT_EQ(a_->event(HCI_CHANNEL_SELECTED_EVT), (Bytes{HCI_CHANNEL_SELECTED_EVT, 1, 0x11}));
    Bytes accept = {0x22};
    accept.insert(accept.end(), key_b.begin(), key_b.end());
    b_->cmd(HCI_ACCEPT_PHYSICAL_LINK, accept);
    EXPECT_EQ(b_->event(HCI_COMMAND_STATUS_EVT).at(2), 0);
    b_->cmd(HCI_WRITE_REMOTE_AMP_ASSOC, {0x22, 0, 0, 2, 0, 9, 9});
    EXPECT_EQ(b_->event(HCI_COMMAND_COMPLETE_EVT).size(), 7u);
    const Bytes pa = a_->event(HCI_PHYSICAL_LINK_COMP_EVT);
    const Bytes pb = b_->event(HCI_PHYSICAL_LINK_COMP_EVT);
    if (pa.size() != 4 || pb.size() != 4) return {-1, -1};
    EXPECT_EQ(pa[3], 0x11);
    EXPECT_EQ(pb[3], 0x22);
    return {pa[2], pb[2]};
  }

  FakeAmpAir air_;
  bool hold_ = false;
  std::unique_ptr<Side> a_, b_;
};

class FakeAmpAirCrossTest : public FakeAmpAirTest {
 protected:
  FakeAmpAirCrossTest() { hold_ = true; }
};

// Both sides create at once: neither hears its channel selected (and so
// reads its ASSOC) before both are creating, while a read for no link is
// answered meanwhile; the side that gives way disconnects its half (which
// ends with no connection), accepts the other's and the one link comes up
// on both sides.
TEST_F(FakeAmpAirCrossTest, CrossedCreationsGoOnTogetherAndTheLoserAcceptsTheOther) {
  Bytes create_a = {0x11};
  const Bytes k = key(7);
  create_a.insert(create_a.end(), k.begin(), k.end());
  Bytes create_b = create_a;
  create_b[0] = 0x22;
  a_->cmd(HCI_CREATE_PHYSICAL_LINK, create_a);
  ASSERT_EQ(a_->event(HCI_COMMAND_STATUS_EVT).at(2), 0);
  a_->cmd(HCI_WRITE_REMOTE_AMP_ASSOC, {0x11, 0, 0, 3, 0, 1, 2, 3});
  ASSERT_EQ(a_->event(HCI_COMMAND_COMPLETE_EVT).size(), 7u);
  EXPECT_FALSE(a_->event_within(500)) << "channel selected before the other side creates";
  // A read for no link (a peer's Get AMP ASSOC) is answered meanwhile.
  a_->cmd(HCI_READ_LOCAL_AMP_ASSOC, {0x00, 0, 0, 0xA0, 0x02});
  const Bytes for_peer = a_->event(HCI_COMMAND_COMPLETE_EVT);
  ASSERT_GT(for_peer.size(), 9u);
  EXPECT_EQ(for_peer[6], 0x00);
  b_->cmd(HCI_CREATE_PHYSICAL_LINK, create_b);
  ASSERT_EQ(b_->event(HCI_COMMAND_STATUS_EVT).at(2), 0);
  b_->cmd(HCI_WRITE_REMOTE_AMP_ASSOC, {0x22, 0, 0, 3, 0, 4, 5, 6});
  ASSERT_EQ(b_->event(HCI_COMMAND_COMPLETE_EVT).size(), 7u);
  EXPECT_EQ(a_->event(HCI_CHANNEL_SELECTED_EVT), (Bytes{HCI_CHANNEL_SELECTED_EVT, 1, 0x11}));
  EXPECT_EQ(b_->event(HCI_CHANNEL_SELECTED_EVT), (Bytes{HCI_CHANNEL_SELECTED_EVT, 1, 0x22}));
  // b gives way: its half ends, then it accepts a's link.
  b_->cmd(HCI_DISCONNECT_PHYSICAL_LINK, {0x22, 0x13});
  EXPECT_EQ(b_->event(HCI_DISC_PHYSICAL_LINK_COMP_EVT), (Bytes{HCI_DISC_PHYSICAL_LINK_COMP_EVT, 3, 0, 0x22, 0x13}));
  EXPECT_EQ(b_->event(HCI_PHYSICAL_LINK_COMP_EVT), (Bytes{HCI_PHYSICAL_LINK_COMP_EVT, 2, 0x02, 0x22}));
  Bytes accept = {0x33};
  accept.insert(accept.end(), k.begin(), k.end());
  b_->cmd(HCI_ACCEPT_PHYSICAL_LINK, accept);
  EXPECT_EQ(b_->event(HCI_COMMAND_STATUS_EVT).at(2), 0);
  b_->cmd(HCI_WRITE_REMOTE_AMP_ASSOC, {0x33, 0, 0, 3, 0, 1, 2, 3});
  EXPECT_EQ(b_->event(HCI_COMMAND_COMPLETE_EVT).size(), 7u);
  EXPECT_EQ(a_->event(HCI_PHYSICAL_LINK_COMP_EVT), (Bytes{HCI_PHYSICAL_LINK_COMP_EVT, 2, 0, 0x11}));
  EXPECT_EQ(b_->event(HCI_PHYSICAL_LINK_COMP_EVT), (Bytes{HCI_PHYSICAL_LINK_COMP_EVT, 2, 0, 0x33}));
  // The air notes the change after it has sent the events.
  int sides = -1;
  for (int waited = 0; sides < 0 && waited < kWaitMs; waited += 10) {
    for (const std::string& l : air_.log())
      if (l.rfind("pl sides up ", 0) == 0) sides = std::stoi(l.substr(12));
    if (sides < 0) ::usleep(10000);
  }
  EXPECT_EQ(sides, 2) << "one link, up on both sides";
}

TEST_F(FakeAmpAirTest, APhysicalLinkComesUpOnlyWithTheSameKey) {
  struct Case {
    const char* what;
    Bytes key_a, key_b;
    int status;
  };
  const Case cases[] = {
      {"same key", key(0x5A), key(0x5A), 0},
      {"keys differ", key(0x5A), key(0x5B), 0x05},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    a_->cmd(HCI_RESET, {});
    b_->cmd(HCI_RESET, {});
    ASSERT_FALSE(a_->event(HCI_COMMAND_COMPLETE_EVT).empty());
    ASSERT_FALSE(b_->event(HCI_COMMAND_COMPLETE_EVT).empty());
    EXPECT_EQ(bring_up(c.key_a, c.key_b), std::make_pair(c.status, c.status));
  }
}

TEST_F(FakeAmpAirTest, ALogicalLinkCarriesDataAcrossAndEndsOnBothSides) {
  ASSERT_EQ(bring_up(key(1), key(1)), std::make_pair(0, 0));
  Bytes ll_a = {0x11};
  ll_a.insert(ll_a.end(), 32, 0x01);
  Bytes ll_b = {0x22};
  ll_b.insert(ll_b.end(), 32, 0x02);
  a_->cmd(HCI_CREATE_LOGICAL_LINK, ll_a);
  b_->cmd(HCI_ACCEPT_LOGICAL_LINK, ll_b);
  const Bytes ca = a_->event(HCI_LOGICAL_LINK_COMP_EVT);
  const Bytes cb = b_->event(HCI_LOGICAL_LINK_COMP_EVT);
  ASSERT_EQ(ca.size(), 7u);
  ASSERT_EQ(cb.size(), 7u);
  EXPECT_EQ(ca[2], 0);
  EXPECT_EQ(Bytes(ca.begin() + 3, ca.begin() + 5), Bytes(cb.begin() + 3, cb.begin() + 5));  // one handle
  EXPECT_EQ(ca[5], 0x11);
  EXPECT_EQ(cb[5], 0x22);
  const uint16_t h = static_cast<uint16_t>(ca[3] | (ca[4] << 8));
  const Bytes pkt = {static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), 3, 0, 'a', 'm', 'p'};
  a_->acl(pkt);
  EXPECT_EQ(b_->acl_in(), pkt);
  const Bytes done = a_->event(HCI_NUM_COMPL_DATA_BLOCKS_EVT);
  ASSERT_EQ(done.size(), 11u);
  EXPECT_EQ(done[4], 1);  // one handle
  EXPECT_EQ(Bytes(done.begin() + 5, done.begin() + 7), Bytes(ca.begin() + 3, ca.begin() + 5));
  a_->cmd(HCI_DISCONNECT_LOGICAL_LINK, {ca[3], ca[4]});
  EXPECT_EQ(a_->event(HCI_DISC_LOGICAL_LINK_COMP_EVT).at(5), 0x16);
  EXPECT_EQ(b_->event(HCI_DISC_LOGICAL_LINK_COMP_EVT).at(5), 0x13);
  // The handle is gone on both sides: disconnecting it again is refused
  // (unknown connection), with no completion.
  for (Side* s : {a_.get(), b_.get()}) {
    s->cmd(HCI_DISCONNECT_LOGICAL_LINK, {ca[3], ca[4]});
    const Bytes st = s->event(HCI_COMMAND_STATUS_EVT);
    ASSERT_EQ(st.size(), 6u);
    EXPECT_EQ(st[2], 0x02);
    EXPECT_FALSE(s->event_within(300)) << "a completion for a handle that is gone";
  }
  b_->cmd(HCI_DISCONNECT_PHYSICAL_LINK, {0x22, 0x13});
  EXPECT_EQ(b_->event(HCI_DISC_PHYSICAL_LINK_COMP_EVT), (Bytes{HCI_DISC_PHYSICAL_LINK_COMP_EVT, 3, 0, 0x22, 0x13}));
  EXPECT_EQ(a_->event(HCI_DISC_PHYSICAL_LINK_COMP_EVT), (Bytes{HCI_DISC_PHYSICAL_LINK_COMP_EVT, 3, 0, 0x11, 0x13}));
}

}  // namespace
