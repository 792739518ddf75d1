// The AMP controller's transport on a real veth pair in the test's own
// network namespace: frames the "driver" puts on the far end reach the
// protocol task's mailbox or are dropped, packets to the driver reach its
// node whole or not at all, the interface is chosen by driver name, the
// receive threads end on close, a flood cannot take the BR/EDR controller's
// event buffers, and a lost driver is reported absent and, once back,
// present with fresh sockets.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "platform/properties.h"
#include "platform/root.h"
#include "platform/wifi_drv.h"
#include "runtime/gki/gki_int.h"
#include "runtime/hci/hcisu.h"
#include "runtime/hci/hcisu_amp.h"
#include "runtime/hci/hcisu_trace.h"
#include "runtime/hci/uamp_linux.h"
#include "tests/support/fake_amp_ctrl.h"
#include "tests/support/hci_test_util.h"
#include "tests/support/temp_root.h"

using hvp::test::amp_acl_frame;
using hvp::test::amp_event_frame;
using hvp::test::AmpDrvNode;
using hvp::test::AmpWire;
using hvp::test::BtuCollector;
using hvp::test::Bytes;
using hvp::test::Mac;
using hvp::test::Msg;
using hvp::test::wait_for;

namespace {

constexpr int kWaitMs = 20000;
constexpr Mac kMacA = {0x02, 0, 0, 0, 0, 0x0A};
constexpr Mac kMacB = {0x02, 0, 0, 0, 0, 0x0B};
constexpr Mac kStranger = {0x02, 9, 9, 9, 9, 9};

std::string g_netns_error;

std::string sh(const std::string& cmd) { return hvp::test::run_cmd(cmd + " 2>&1; echo rc=$?"); }

Mac mac_of(const std::string& ifname) {
  Mac m{};
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
  if (s >= 0 && ::ioctl(s, SIOCGIFHWADDR, &ifr) == 0) std::memcpy(m.data(), ifr.ifr_hwaddr.sa_data, 6);
  if (s >= 0) ::close(s);
  return m;
}

bool iface_up(const std::string& ifname) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
  const bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP) != 0;
  if (s >= 0) ::close(s);
  return up;
}

Bytes cmd_of_len(size_t total) {
  Bytes c(total, 0x5A);
  c[0] = 0x09;
  c[1] = 0x14;
  c[2] = static_cast<uint8_t>(total - 3);
  return c;
}

Bytes acl_of_len(size_t total, uint16_t handle = 0x0100) {
  Bytes a(total, 0xA5);
  a[0] = static_cast<uint8_t>(handle);
  a[1] = static_cast<uint8_t>(handle >> 8);
  a[2] = static_cast<uint8_t>(total - 4);
  a[3] = static_cast<uint8_t>((total - 4) >> 8);
  return a;
}

Bytes evt_of_len(size_t total) {
  Bytes e(total, 0x11);
  e[0] = 0x48;
  e[1] = static_cast<uint8_t>(total - 2);
  return e;
}

// The protocol task, stopped: nothing is ever taken from its mailbox.
void stuck_task(void*) {
  for (;;) {
    if (GKI_wait(GKI_SHUTDOWN_EVT, 0) & GKI_SHUTDOWN_EVT) return;
  }
}

class AmpTransport : public hvp::test::TempRootTest {
 protected:
  AmpTransport() : TempRootTest("hvpd-amptr") {}

  // One namespace per test process, with lo and a veth pair.
  static void SetUpTestSuite() {
    if (::unshare(CLONE_NEWNET) != 0) {
      g_netns_error = std::string("no network namespace: ") + std::strerror(errno);
      return;
    }
    const std::string out = sh("ip link set lo up && ip link add air0 address " + hvp::test::format_mac(kMacB) +
                               " mtu 4000 type veth peer name wlan0 address " + hvp::test::format_mac(kMacA) +
                               " mtu 4000 && ip link set air0 up && ip link set wlan0 up");
    if (out.find("rc=0") == std::string::npos) g_netns_error = "veth: " + out;
  }

  void SetUp() override {
    if (!g_netns_error.empty()) GTEST_SKIP() << g_netns_error;
    TempRootTest::SetUp();
    ASSERT_EQ(system(("mkdir -p " + root_ + "/dev " + root_ + "/data/property").c_str()), 0);
    ASSERT_EQ(property_set(UAMP_PROP_DRV_PREFIXES, "ve"), 0);
    hcisu_set_hci_trace_level(5);
    GKI_init();
    tick_ = std::thread([] { GKI_run(nullptr); });
    BtuCollector::get().take();  // what an earlier test in this process left
  }
  void TearDown() override {
    if (!g_netns_error.empty()) return;
    HCISU_AmpShutdown(0);
    EXPECT_TRUE(wait_for([] { return uamp_running_threads() == 0; }, kWaitMs));
    hcisu_register_amp_send(nullptr);
    wifi_drv_set_ops(nullptr);
    GKI_shutdown();
    tick_.join();
    BtuCollector::get().forget();
    TempRootTest::TearDown();
  }

  // The transport open on whichever veth end it chose; the far end becomes
  // the driver's wire. Use with ASSERT_NO_FATAL_FAILURE.
  void open_transport() {
    ASSERT_EQ(HCISU_AmpInit(), 1);
    char name[WIFI_DRV_IFNAMSIZ + 1] = {};
    uamp_get_ifname(name);
    near_ = name;
    ASSERT_TRUE(near_ == "wlan0" || near_ == "air0") << near_;
    far_ = near_ == "wlan0" ? "air0" : "wlan0";
    drv_mac_ = mac_of(near_);
    wire_ = std::make_unique<AmpWire>(far_);
    ASSERT_TRUE(wire_->ok()) << wire_->error();
    ASSERT_TRUE(wait_for([] { return uamp_running_threads() == 2; }, kWaitMs));
  }

  std::thread tick_;
  std::string near_, far_;
  Mac drv_mac_{};
  std::unique_ptr<AmpWire> wire_;
};

// --- what reaches the driver ------------------------------------------------

TEST_F(AmpTransport, PacketsToTheDriverGoWholeOrNotAtAll) {
  BtuCollector::get().start();
  ASSERT_NO_FATAL_FAILURE(open_transport());
  AmpDrvNode node(hvp::root_path(WIFI_DRV_NODE), getuid());
  ASSERT_TRUE(node.ok()) << node.error();
  struct Case {
    const char* what;
    uint16_t cls;
    Bytes packet;
    bool sent;
    const char* var;
  };
  const Case cases[] = {
      {"command of 2088 bytes fits", BT_EVT_TO_LM_HCI_CMD, cmd_of_len(2088), true, "HCI_cmd"},
      {"command of 2089 bytes does not", BT_EVT_TO_LM_HCI_CMD, cmd_of_len(2089), false, nullptr},
      {"ACL of 2083 bytes fits", BT_EVT_TO_LM_HCI_ACL, acl_of_len(2083), true, "HCI_ACL_data"},
      {"ACL of 2084 bytes does not", BT_EVT_TO_LM_HCI_ACL, acl_of_len(2084), false, nullptr},
      {"SCO is not the driver's", BT_EVT_TO_LM_HCI_SCO, Bytes{1, 0, 1, 9}, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BT_HDR* p = hvp::test::make_buf(static_cast<uint16_t>(c.cls | AMP_CONTROLLER_ID), c.packet);
    EXPECT_EQ(ksn_hcisu_send(p, static_cast<uint16_t>(c.cls | AMP_CONTROLLER_ID)), c.sent ? 1 : 0);
    auto r = node.recv(c.sent ? kWaitMs : 300);
    ASSERT_EQ(r.has_value(), c.sent);
    if (!c.sent) continue;
    EXPECT_EQ(r->ifname, near_);
    EXPECT_EQ(r->var, c.var);
    EXPECT_EQ(r->packet, c.packet);
  }
}

// A driver that takes less than the packet, or refuses it, fails the send:
// the rest never goes out as a packet of its own.
int g_priv_err = 0;
tWIFI_DRV_NAME_RESULT real_name(const char* i, char* n, size_t k) { return wifi_drv_linux_ops.get_driver_name(i, n, k); }
int failing_priv(const char*, uint8_t*, uint32_t) { return g_priv_err; }
int no_up(const char*) { return 0; }
const tWIFI_DRV_OPS kFailingDriver = {real_name, failing_priv, no_up};

TEST_F(AmpTransport, AFailedDriverRequestIsAFailedSend) {
  BtuCollector::get().start();
  ASSERT_NO_FATAL_FAILURE(open_transport());
  wifi_drv_set_ops(&kFailingDriver);
  for (int err : {EIO, EOPNOTSUPP, 0}) {
    SCOPED_TRACE(err);
    g_priv_err = err;
    BT_HDR* p = hvp::test::make_buf(BT_EVT_TO_LM_HCI_CMD | AMP_CONTROLLER_ID, cmd_of_len(3));
    EXPECT_EQ(hcisu_amp_write_msg(AMP_CONTROLLER_ID, p), err == 0 ? 1 : 0);
  }
}

// A driver that stops taking requests never holds the sender: the protocol
// task sends from its own loop.
TEST_F(AmpTransport, ADriverThatStopsReadingFailsSendsWithoutHoldingTheSender) {
  BtuCollector::get().start();
  ASSERT_NO_FATAL_FAILURE(open_transport());
  auto node = std::make_unique<AmpDrvNode>(hvp::root_path(WIFI_DRV_NODE), getuid());  // never read
  ASSERT_TRUE(node->ok()) << node->error();
  std::atomic<int> failed{0};
  std::atomic<bool> done{false};
  std::thread sender([&] {
    for (int i = 0; i < 4000 && failed == 0; ++i) {
      BT_HDR* p = hvp::test::make_buf(BT_EVT_TO_LM_HCI_CMD | AMP_CONTROLLER_ID, cmd_of_len(2000));
      if (hcisu_amp_write_msg(AMP_CONTROLLER_ID, p) == 0) ++failed;
    }
    done = true;
  });
  const bool ended = wait_for([&] { return done.load(); }, kWaitMs);
  node.reset();  // a blocked sender is let go
  sender.join();
  EXPECT_TRUE(ended) << "a send blocked on a driver that stopped reading";
  EXPECT_GT(failed.load(), 0);
}

// A driver slow to take requests loses none: far more packets than the
// node's queue holds, sent while it is not reading, all reach it whole and
// in order once it reads again (the data blocks a controller grants can be
// more than that queue).
TEST_F(AmpTransport, ADriverSlowToTakeRequestsLosesNone) {
  BtuCollector::get().start();
  ASSERT_NO_FATAL_FAILURE(open_transport());
  AmpDrvNode node(hvp::root_path(WIFI_DRV_NODE), getuid());
  ASSERT_TRUE(node.ok()) << node.error();
  constexpr int kPackets = 64;
  std::atomic<int> tried{0};
  std::vector<hvp::test::AmpRequest> got;
  std::thread reader([&] {
    // Not reading until the sender is past what the queue holds (all sent
    // or failed) or waits for room: no progress for a while.
    int last = -1;
    for (int waited = 0; waited < kWaitMs && tried.load() < kPackets; waited += 300) {
      const int now = tried.load();
      if (now == last && now > 1) break;
      last = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    while (got.size() < static_cast<size_t>(kPackets)) {
      auto r = node.recv(kWaitMs);
      if (!r) break;
      got.push_back(*r);
    }
  });
  int sent = 0;
  for (int i = 0; i < kPackets; ++i) {
    Bytes pkt = acl_of_len(1000);
    pkt[4] = static_cast<uint8_t>(i);
    ++tried;
    sent += hcisu_amp_write_msg(AMP_CONTROLLER_ID, hvp::test::make_buf(BT_EVT_TO_LM_HCI_ACL | AMP_CONTROLLER_ID, pkt));
  }
  reader.join();
  EXPECT_EQ(sent, kPackets);
  ASSERT_EQ(got.size(), static_cast<size_t>(kPackets));
  for (int i = 0; i < kPackets; ++i) {
    EXPECT_EQ(got[i].var, "HCI_ACL_data");
    ASSERT_EQ(got[i].packet.size(), 1000u);
    EXPECT_EQ(got[i].packet[4], i) << "in order";
  }
}

// --- what comes from the driver ----------------------------------------------

TEST_F(AmpTransport, FramesFromTheDriverReachTheProtocolTaskOrAreDropped) {
  BtuCollector::get().start();
  ASSERT_NO_FATAL_FAILURE(open_transport());
  const Bytes evt10 = evt_of_len(10);
  const Bytes acl = acl_of_len(40);
  Bytes padded = acl;
  padded.resize(60, 0);  // link-level padding after the packet
  Bytes lying_acl = acl;
  lying_acl[2] = 200;  // claims more than the frame holds
  Bytes lying_evt = evt10;
  lying_evt[1] = 30;  // the event claims more than the frame's length
  struct Case {
    const char* what;
    std::function<Bytes(const Mac&)> frame;
    uint16_t event;  // 0: dropped
    Bytes data;
  };
  const Case cases[] = {
      {"event type 53, length 10", [&](const Mac& m) { return amp_event_frame(m, evt10); }, 0x1001, evt10},
      {"event type 52 ignored", [&](const Mac& m) { return amp_event_frame(m, evt10, 52); }, 0, {}},
      {"event length past the bytes read", [&](const Mac& m) { return amp_event_frame(m, evt10, 53, 11); }, 0, {}},
      {"event length far past the area", [&](const Mac& m) { return amp_event_frame(m, evt10, 53, 0xFFFFFFF0u); }, 0, {}},
      {"event claiming more than its length", [&](const Mac& m) { return amp_event_frame(m, lying_evt); }, 0, {}},
      {"largest event", [&](const Mac& m) { return amp_event_frame(m, evt_of_len(257)); }, 0x1001, evt_of_len(257)},
      {"event from another station", [&](const Mac& m) { return amp_event_frame(kStranger, evt10, 53, std::nullopt, m); }, 0, {}},
      {"ACL data", [&](const Mac& m) { return amp_acl_frame(m, acl); }, 0x1101, acl},
      {"ACL data with padding", [&](const Mac& m) { return amp_acl_frame(m, padded); }, 0x1101, acl},
      {"ACL with another organisation", [&](const Mac& m) { return amp_acl_frame(m, acl, 1, {0x00, 0x19, 0x59}); }, 0, {}},
      {"ACL with protocol 2", [&](const Mac& m) { return amp_acl_frame(m, acl, 2); }, 0, {}},
      {"ACL longer than its frame", [&](const Mac& m) { return amp_acl_frame(m, lying_acl); }, 0, {}},
      {"ACL from another station", [&](const Mac& m) { return amp_acl_frame(kStranger, acl, 1, hvp::test::kAmpSnapOui, m); }, 0, {}},
  };
  // A marker on the same socket after each case shows the case itself was
  // taken or dropped.
  const Bytes evt_marker = evt_of_len(3);
  const Bytes acl_marker = acl_of_len(5, 0x0123);
  ASSERT_EQ(BtuCollector::get().wait(1, kWaitMs).size(), 1u);  // present
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BtuCollector::get().take();
    const Bytes frame = c.frame(drv_mac_);
    const bool is_acl = frame[12] != 0x88;
    const Bytes& marker = is_acl ? acl_marker : evt_marker;
    ASSERT_TRUE(wire_->send(frame));
    ASSERT_TRUE(wire_->send(is_acl ? amp_acl_frame(drv_mac_, marker) : amp_event_frame(drv_mac_, marker)));
    const std::vector<Msg> got = BtuCollector::get().wait(c.event != 0 ? 2 : 1, kWaitMs);
    ASSERT_EQ(got.size(), c.event != 0 ? 2u : 1u);
    if (c.event != 0) {
      EXPECT_EQ(got[0].event, c.event);
      EXPECT_EQ(got[0].data, c.data);
    }
    EXPECT_EQ(got.back().data, marker);
  }
}

// A flood from the driver stops at the share it may take: the BR/EDR
// controller's events still find their buffers.
TEST_F(AmpTransport, AFloodOfEventsLeavesTheReserve) {
  ASSERT_EQ(GKI_create_task(stuck_task, BTU_TASK, "BTU", nullptr, 0), 0);
  ASSERT_NO_FATAL_FAILURE(open_transport());
  const Bytes frame = amp_event_frame(drv_mac_, evt_of_len(200));
  for (int i = 0; i < 3 * GKI_BUF2_MAX; ++i) ASSERT_TRUE(wire_->send(frame));
  EXPECT_TRUE(wait_for([] { return GKI_poolfreecount(HCISU_EVT_POOL) <= HCISU_AMP_EVT_RESERVE; }, kWaitMs));
  for (int i = 0; i < 5 * GKI_BUF2_MAX; ++i) ASSERT_TRUE(wire_->send(frame));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(GKI_poolfreecount(HCISU_EVT_POOL), HCISU_AMP_EVT_RESERVE);
  // And ACL data the same with its pool.
  const Bytes acl = amp_acl_frame(drv_mac_, acl_of_len(1000));
  for (int i = 0; i < 2 * GKI_BUF3_MAX; ++i) ASSERT_TRUE(wire_->send(acl));
  EXPECT_TRUE(wait_for([] { return GKI_poolfreecount(HCISU_ACL_POOL) <= HCISU_AMP_ACL_RESERVE; }, kWaitMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(GKI_poolfreecount(HCISU_ACL_POOL), HCISU_AMP_ACL_RESERVE);
  // The threads keep taking frames off the sockets and stay up.
  EXPECT_EQ(uamp_running_threads(), 2);
}

// --- the interface and the threads ------------------------------------------

std::map<std::string, tWIFI_DRV_NAME_RESULT> g_results;
std::map<std::string, std::string> g_names;
tWIFI_DRV_NAME_RESULT scripted_name(const char* ifname, char* name, size_t n) {
  name[0] = '\0';
  auto r = g_results.find(ifname);
  if (r != g_results.end()) return r->second;
  auto it = g_names.find(ifname);
  if (it == g_names.end()) return {EOPNOTSUPP, false};
  std::snprintf(name, n, "%s", it->second.c_str());
  return {};
}
int real_priv(const char* i, uint8_t* b, uint32_t l) { return wifi_drv_linux_ops.priv_request(i, b, l); }
const tWIFI_DRV_OPS kScriptedDriver = {scripted_name, real_priv, no_up};

TEST_F(AmpTransport, TheInterfaceIsTheFirstWithAConfiguredDriverName) {
  wifi_drv_set_ops(&kScriptedDriver);
  struct Case {
    const char* what;
    const char* prefixes;
    std::map<std::string, std::string> names;
    std::map<std::string, tWIFI_DRV_NAME_RESULT> results;
    bool ok;
    const char* chosen;
  };
  const Case cases[] = {
      {"lo and a prefixed interface: the second", "wl", {{"wlan0", "wl_amp"}}, {}, true, "wlan0"},
      {"only the first three characters count", "wl_a", {{"wlan0", "wl_amp"}}, {}, true, ""},
      {"one of several prefixes", "bc,wl", {{"wlan0", "wlx"}}, {}, true, "wlan0"},
      {"no driver matches", "zz", {{"wlan0", "wl"}}, {}, true, ""},
      {"an empty prefix matches nothing", ",", {{"wlan0", "wl"}}, {}, true, ""},
      {"another request error skips the interface", "wl", {{"wlan0", "wl"}}, {{"air0", {ENODEV, false}}}, true, "wlan0"},
      {"a refused request fails the search", "wl", {{"wlan0", "wl"}}, {{"lo", {EPERM, false}}}, false, ""},
      {"no socket fails the search", "wl", {{"wlan0", "wl"}}, {{"lo", {EMFILE, true}}}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(property_set(UAMP_PROP_DRV_PREFIXES, c.prefixes), 0);
    g_names = c.names;
    g_results = c.results;
    char name[WIFI_DRV_IFNAMSIZ + 1] = {'x'};
    EXPECT_EQ(wl_get_interface_name(name), c.ok);
    EXPECT_STREQ(name, c.chosen);
    // A failed search fails the open, and the process goes on.
    if (!c.ok || c.chosen[0] == '\0') {
      EXPECT_EQ(HCISU_AmpInit(), 0);
    }
  }
}

TEST_F(AmpTransport, CloseEndsBothReceiveThreads) {
  BtuCollector::get().start();
  ASSERT_NO_FATAL_FAILURE(open_transport());
  UAMP_Close(AMP_CONTROLLER_ID);
  EXPECT_TRUE(wait_for([] { return uamp_running_threads() == 0; }, kWaitMs));
  // Nothing is read after the close.
  BtuCollector::get().take();
  ASSERT_TRUE(wire_->send(amp_event_frame(drv_mac_, evt_of_len(4))));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(BtuCollector::get().count(), 0u);
}

// The interface going down ends the sockets: the controller is reported
// absent, the interface brought up again, the sockets opened anew and the
// controller reported present; frames flow again.
TEST_F(AmpTransport, ALostDriverIsAbsentThenPresentWithNewSockets) {
  BtuCollector::get().start();
  ASSERT_NO_FATAL_FAILURE(open_transport());
  std::vector<Msg> got = BtuCollector::get().wait(1, kWaitMs);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event, BT_EVT_TO_BTU_AMP_DEV | HCISU_AMP_DEV_PRESENT);
  ASSERT_NE(sh("ip link set " + near_ + " down").find("rc=0"), std::string::npos);
  got = BtuCollector::get().wait(2, kWaitMs);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].event, BT_EVT_TO_BTU_AMP_DEV | HCISU_AMP_DEV_ABSENT);
  EXPECT_EQ(got[1].event, BT_EVT_TO_BTU_AMP_DEV | HCISU_AMP_DEV_PRESENT);
  EXPECT_TRUE(iface_up(near_));
  EXPECT_EQ(hcisu_amp_state(), HCISU_AMP_OPEN);
  EXPECT_TRUE(wait_for([] { return uamp_running_threads() == 2; }, kWaitMs));
  // No second report from the other thread of the lost open.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(BtuCollector::get().count(), 0u);
  ASSERT_TRUE(wait_for([&] { return iface_up(far_); }, kWaitMs));
  const Bytes evt = evt_of_len(6);
  ASSERT_TRUE(wait_for(
      [&] {
        wire_->send(amp_event_frame(drv_mac_, evt));
        return BtuCollector::get().count() > 0;
      },
      kWaitMs));
  got = BtuCollector::get().take();
  EXPECT_EQ(got[0].event, 0x1001);
  EXPECT_EQ(got[0].data, evt);
}

}  // namespace
