// The DM control sub-system end to end: the framework's client on a real
// bridge socket (private network namespace), the real protocol and transport
// tasks, and the fake controller on a pty that sees the vendor memory command.
#include "adaptation/btapp/btapp_dm_ctrl.h"

#include <sched.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "adaptation/hvp-if/client/hvpif_client.h"
#include "adaptation/hvp-if/server/hvp_if.h"
#include "devmgr/btm_int.h"
#include "runtime/btu/btu.h"
#include "runtime/hci/hcimsgs.h"
#include "platform/log.h"
#include "tests/runtime/main/daemon_child.h"
#include "tests/support/fake_vendor_rig.h"

namespace {

using hvp::test::eventually;
using hvp::test::FakeController;
using hvp::test::VendorRig;
using std::chrono::milliseconds;
using Bytes = std::vector<uint8_t>;

const bool g_netns = [] { return unshare(CLONE_NEWNET) == 0; }();

Bytes u32le(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// {length, command, sub-command} then the rest.
Bytes dm_cmd(uint32_t len_field, uint16_t cmd, uint16_t sub, const Bytes& rest) {
  Bytes m = u32le(len_field);
  m.insert(m.end(), {uint8_t(cmd), uint8_t(cmd >> 8), uint8_t(sub), uint8_t(sub >> 8)});
  m.insert(m.end(), rest.begin(), rest.end());
  return m;
}

class DmCtrl : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_netns) GTEST_SKIP() << "no private network namespace (needs root)";
    log_ = rig_.root() + "/hvpd.log";
    setenv("HVPD_LOG_FILE", log_.c_str(), 1);
    hvp_log_reopen();
    // The memory command answers with its status and four bytes read.
    rig_.fc().on(HCI_CMD_PEEK_MEM, {hvp::test::complete({0x00, 0xDE, 0xAD, 0xBE, 0xEF})});
    ASSERT_TRUE(rig_.start()) << rig_.fc().error();
    ASSERT_EQ(HVP_IF_ServerInit(), 0);
    btapp_dm_cmd_init();
    ASSERT_TRUE(eventually([&] { return client_.connect(); }));
    ASSERT_EQ(client_.attach(SUB_DM), 0);
  }
  void TearDown() override {
    if (!g_netns) return;
    client_.close();
    HVP_IF_UnregisterSubSystem(SUB_DM);
    HVP_IF_ServerShutdown();
    rig_.stop();
    unsetenv("HVPD_LOG_FILE");
    hvp_log_reopen();
  }
  void send(const Bytes& params, uint16_t id = HVPIF_DM_CMD) { ASSERT_TRUE(client_.send(id, SUB_DM, params)); }
  // Waits until the protocol task has handled everything posted so far.
  void sync() {
    ASSERT_TRUE(eventually([&] { return rig_.fc().wait_idle(milliseconds(50)); }));
    ASSERT_TRUE(rig_.in_btu([] {}));
  }
  std::vector<Bytes> peeks() {
    std::vector<Bytes> out;
    for (const auto& p : rig_.fc().commands(HCI_CMD_PEEK_MEM)) out.emplace_back(p.payload().begin(), p.payload().end());
    return out;
  }
  std::string log() const { return hvpd_test::read_file(log_); }

  VendorRig rig_{{}, false};  // the memory command is answered by the rule below
  hvpif::Client client_;
  std::string log_;
};

struct PeekCase {
  const char* what;
  Bytes msg;
  bool sent;
  Bytes vsc;  // parameters of the vendor command
};
void PrintTo(const PeekCase& c, std::ostream* os) { *os << c.what; }

class DmCtrlPeek : public DmCtrl, public ::testing::WithParamInterface<PeekCase> {};

TEST_P(DmCtrlPeek, VendorCommandOnTheWire) {
  const PeekCase& c = GetParam();
  send(c.msg);
  if (!c.sent) {
    // A command after it still goes out, so the refused one was seen and dropped.
    send(dm_cmd(9, 0x003F, 10, {0x07, 1, 2, 3, 4}));
    ASSERT_TRUE(rig_.fc().wait_command(HCI_CMD_PEEK_MEM, milliseconds(3000)).has_value());
    sync();
    EXPECT_EQ(peeks(), (std::vector<Bytes>{{0x07, 1, 2, 3, 4}})) << c.what;
    return;
  }
  ASSERT_TRUE(rig_.fc().wait_command(HCI_CMD_PEEK_MEM, milliseconds(3000)).has_value()) << c.what;
  sync();
  EXPECT_EQ(peeks(), std::vector<Bytes>{c.vsc}) << c.what;

  // The completion goes back as HVPIF_DM_EVT: {n + 6, 0x003F, 10, n, status and data}.
  hvpif::Message m;
  ASSERT_EQ(client_.recv(&m, 3000), 1);
  EXPECT_EQ(m.id, HVPIF_DM_EVT);
  EXPECT_EQ(m.sub, SUB_DM);
  EXPECT_EQ(m.params, (Bytes{11, 0, 0, 0, 0x3F, 0, 10, 0, 5, 0, 0x00, 0xDE, 0xAD, 0xBE, 0xEF}));
}

const Bytes kHdr = {0x02, 0x78, 0x56, 0x34, 0x12};  // access type 2, address 0x12345678

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DmCtrlPeek,
    ::testing::Values(
        PeekCase{"length 13: 9 bytes with 4 data bytes", dm_cmd(13, 0x003F, 10, cat(kHdr, {0xA1, 0xA2, 0xA3, 0xA4})),
                 true, cat(kHdr, {0xA1, 0xA2, 0xA3, 0xA4})},
        PeekCase{"length 9: header only", dm_cmd(9, 0x003F, 10, kHdr), true, kHdr},
        PeekCase{"only the low byte of the length counts",
                 dm_cmd(0x7700000A, 0x003F, 10, cat(kHdr, {0xB1, 0xB2})), true, cat(kHdr, {0xB1})},
        PeekCase{"bytes past the length are not sent", dm_cmd(10, 0x003F, 10, cat(kHdr, {0xC1, 0xC2, 0xC3})), true,
                 cat(kHdr, {0xC1})},
        PeekCase{"length 8 leaves no room for the address", dm_cmd(8, 0x003F, 10, kHdr), false, {}},
        PeekCase{"length 0", dm_cmd(0, 0x003F, 10, kHdr), false, {}},
        PeekCase{"length beyond the message", dm_cmd(20, 0x003F, 10, cat(kHdr, {1, 2, 3, 4})), false, {}},
        PeekCase{"no header at all", dm_cmd(13, 0x003F, 10, {}), false, {}},
        PeekCase{"message shorter than its command", Bytes{13, 0, 0, 0, 0x3F}, false, {}},
        PeekCase{"unknown sub-command", dm_cmd(13, 0x003F, 11, cat(kHdr, {1, 2, 3, 4})), false, {}},
        PeekCase{"unknown command", dm_cmd(13, 0x0040, 10, cat(kHdr, {1, 2, 3, 4})), false, {}}));

TEST_F(DmCtrl, UnknownMessageIdIsLoggedAndDropped) {
  send(dm_cmd(13, 0x003F, 10, cat(kHdr, {1, 2, 3, 4})), 0x11A7);
  send(dm_cmd(9, 0x003F, 10, {0x07, 1, 2, 3, 4}));
  ASSERT_TRUE(rig_.fc().wait_command(HCI_CMD_PEEK_MEM, milliseconds(3000)).has_value());
  sync();
  EXPECT_EQ(peeks().size(), 1u);
  EXPECT_NE(log().find("btapp_dm_on_rx_ctrl: Oops, unknown id 4519"), std::string::npos);
}

TEST_F(DmCtrl, SecurityModeFromTheSubCommandsLowByte) {
  struct Case {
    uint16_t sub;
    uint8_t want_logged;
  };
  // 0x0103: low byte 3 (link level): authentication enable goes on the wire.
  send(dm_cmd(4, 0x1000, 0x0103, {}));
  auto auth = rig_.fc().wait_command(0x0C20, milliseconds(3000));
  ASSERT_TRUE(auth.has_value());
  EXPECT_EQ(Bytes(auth->payload().begin(), auth->payload().end()), Bytes{0x01});
  sync();
  uint8_t mode = 0xFF;
  ASSERT_TRUE(rig_.in_btu([&] { mode = btm_cb.security_mode; }));
  EXPECT_EQ(mode, 3);
  // Sub-command 7 (not below 6) asks for mode 0, which the device manager refuses.
  send(dm_cmd(4, 0x1000, 7, {}));
  ASSERT_TRUE(eventually([&] { return log().find("set_security_mode: sec_mode = 0") != std::string::npos; }));
  sync();
  ASSERT_TRUE(rig_.in_btu([&] { mode = btm_cb.security_mode; }));
  EXPECT_EQ(mode, 3);
  EXPECT_NE(log().find("set_security_mode: sec_mode = 3"), std::string::npos);
}

// A local program that floods memory commands at a controller that does not
// answer them: what it holds stays a small share, so the pools are left to the
// HCI path and the kernel (a job still reaches the protocol task).
TEST_F(DmCtrl, FloodOfMemoryCommandsKeepsTheirShareBounded) {
  rig_.fc().clear_rules();
  rig_.fc().silent(HCI_CMD_PEEK_MEM);
  constexpr int kFlood = 400;
  // While the protocol task is busy, what waits for it stays a small share.
  std::atomic<bool> busy{false}, release{false};
  std::thread holder([&] {
    rig_.in_btu([&] {
      busy = true;
      while (!release) std::this_thread::sleep_for(milliseconds(1));
    }, milliseconds(20000));
  });
  ASSERT_TRUE(eventually([&] { return busy.load(); }));
  for (int i = 0; i < kFlood; ++i) send(dm_cmd(9, 0x003F, 10, kHdr));
  // The server reads them all meanwhile (it waits for nobody).
  std::this_thread::sleep_for(milliseconds(300));
  const uint16_t held_free = GKI_poolfreecount(GKI_POOL_ID_1);
  release = true;
  holder.join();
  EXPECT_GE(held_free, GKI_poolcount(GKI_POOL_ID_1) / 2);
  // Then, with the task free again, a flood at a controller that does not answer.
  for (int i = 0; i < kFlood; ++i) send(dm_cmd(9, 0x003F, 10, kHdr));
  // A message behind the flood gets through once the flood is handled (or
  // dropped); it may itself be dropped while the flood still waits.
  ASSERT_TRUE(eventually([&] {
    send(dm_cmd(4, 0x1000, 0x0103, {}));
    return log().find("set_security_mode: sec_mode = 3") != std::string::npos;
  })) << "the protocol task never got the message behind the flood";
  uint16_t cmd_free = 0, small_free = 0, queued = 0;
  ASSERT_TRUE(rig_.in_btu([&] {
    cmd_free = GKI_poolfreecount(HCI_CMD_POOL_ID);
    small_free = GKI_poolfreecount(GKI_POOL_ID_1);
    queued = btu_cb.hci_cmd_cb[LOCAL_BR_EDR_CONTROLLER_ID].cmd_xmit_q.count;
  }));
  EXPECT_GE(cmd_free, GKI_poolcount(HCI_CMD_POOL_ID) / 2);
  EXPECT_GE(small_free, GKI_poolcount(GKI_POOL_ID_1) / 2);
  EXPECT_LE(queued, 16u);
  EXPECT_LT(peeks().size(), 10u);  // those sent wait for answers that never come
}

}  // namespace
