// Pairing as the daemon runs it: the real protocol and transport tasks on a
// pty to the scripted fake controller, which plays the peers that btvirt
// cannot (a second device's PIN request, passkey entry, remote OOB data,
// transaction collisions) and the silence that lets the 35-second guard run
// out. The test asserts the commands on the wire and their times.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devmgr/btm_api.h"
#include "devmgr/btm_entry.h"
#include "devmgr/btm_int.h"
#include "tests/support/fake_controller.h"
#include "tests/support/fake_vendor_rig.h"
#include "tests/support/hci_bytes.h"
#include "tests/support/sync_log.h"

namespace {

using hvp::test::FakeController;
using hvp::test::FakeControllerOptions;
using hvp::test::FakePacket;
using hvp::test::milliseconds;
using hvp::test::VendorRig;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// What the application was told (from the protocol task), in order.
class Calls : public hvp::test::SyncLog<std::string> {
 public:
  bool wait(const std::string& s, milliseconds timeout) {
    return wait_first([&](const std::string& e) { return e == s; }, timeout).has_value();
  }
};
Calls g_calls;

const uint8_t kPeer[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x09};
const Bytes kPeerWire = {0x09, 0x44, 0x33, 0x22, 0x11, 0x00};
const Bytes kOtherWire = {0x0a, 0x44, 0x33, 0x22, 0x11, 0x00};

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

uint8_t PinCb(const uint8_t*, const uint8_t*, const uint8_t*) {
  g_calls.add("pin");
  return 0;
}
uint8_t AuthCb(const uint8_t*, const uint8_t*, const uint8_t*, int result) {
  g_calls.add("auth " + std::to_string(result));
  return 0;
}
uint8_t SpCb(uint8_t event, void*) {
  g_calls.add("sp " + std::to_string(event));
  return 0;
}
void SecDone(const uint8_t*, void*, tBTM_STATUS result) { g_calls.add("done " + std::to_string(result)); }
void ResetDone(void* p) { g_calls.add(p == nullptr ? "reset done" : "reset failed"); }

class PairFake : public ::testing::Test {
 protected:
  PairFake() : rig_(FakeControllerOptions{}, /*with_vendor=*/false) {}
  void SetUp() override {
    // Each test waits only on what its own run reported.
    g_calls.clear();
    ASSERT_TRUE(rig_.start()) << rig_.fc().error();
    ASSERT_TRUE(rig_.in_btu([] { BTM_DeviceReset(ResetDone); }));
    ASSERT_TRUE(g_calls.wait("reset done", milliseconds(10000))) << rig_.fc().describe();
    Settle();
    ASSERT_TRUE(rig_.in_btu([] {
      btm_cb.trace_level = BT_TRACE_LEVEL_DEBUG;
      btm_cb.api = tBTM_APPL_INFO{};
      btm_cb.api.p_pin_callback = PinCb;
      btm_cb.api.p_auth_complete_callback = AuthCb;
      btm_cb.api.p_sp_callback = SpCb;
      const uint32_t trusted[3] = {0, 0, 0};
      const uint8_t name[] = "phone";
      BTM_SecAddDevice(kPeer, nullptr, name, nullptr, trusted, nullptr, 0, 0);
    }));
  }
  void TearDown() override { rig_.stop(); }

  void Settle() { rig_.settle(milliseconds(200)); }
  void Inject(uint8_t code, const Bytes& params) { rig_.fc().inject({hvp::test::event(code, params)}); }
  // The parameters of the nth command with this opcode (empty when none came).
  Bytes Command(uint16_t opcode, size_t nth = 1, milliseconds timeout = milliseconds(5000)) {
    return rig_.command_params(opcode, nth, timeout);
  }
  uint8_t State() {
    uint8_t s = 0xEE;
    EXPECT_TRUE(rig_.in_btu([&] { s = btm_cb.pairing_state; }));
    return s;
  }

  VendorRig rig_;
};

TEST_F(PairFake, SecondDevicesPinRequestDuringAPairingGetsTheNegativeReply) {
  Inject(0x16, kPeerWire);
  ASSERT_TRUE(g_calls.wait("pin", milliseconds(5000)));
  ASSERT_TRUE(rig_.in_btu([] {
    const uint8_t pin[4] = {'1', '2', '3', '4'};
    BTM_PINCodeReply(kPeer, BTM_SUCCESS, 4, pin, nullptr);
  }));
  const Bytes reply = Command(0x040D);
  ASSERT_EQ(reply.size(), 23u) << rig_.fc().describe();
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 6), kPeerWire);
  Inject(0x16, kOtherWire);
  EXPECT_EQ(Command(0x040E), kOtherWire) << rig_.fc().describe();
  EXPECT_EQ(rig_.fc().commands(0x040D).size(), 1u) << "the PIN went to the pairing peer only";
  EXPECT_EQ(State(), BTM_PAIR_STATE_WAIT_AUTH_COMPLETE);
}

TEST_F(PairFake, PasskeyEntryAndRemoteOobData) {
  Inject(0x32, Cat(kPeerWire, {0x02, 0x00, 0x01}));  // keyboard only, MITM
  Inject(0x31, kPeerWire);
  const Bytes io = Command(0x042B);
  ASSERT_EQ(io.size(), 9u) << rig_.fc().describe();
  EXPECT_EQ(io[6], BTM_IO_CAP_IO);
  Inject(0x34, kPeerWire);
  ASSERT_TRUE(g_calls.wait("sp 4", milliseconds(5000)));
  ASSERT_TRUE(rig_.in_btu([] { BTM_PasskeyReqReply(BTM_SUCCESS, kPeer, 123456); }));
  EXPECT_EQ(Command(0x042E), Cat(kPeerWire, {0x40, 0xe2, 0x01, 0x00})) << rig_.fc().describe();
  Inject(0x36, Cat({0x00}, kPeerWire));
  ASSERT_TRUE(g_calls.wait("sp 8", milliseconds(5000)));

  // A later pairing with out-of-band data from the peer.
  ASSERT_TRUE(rig_.in_btu([] { btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE); }));
  Inject(0x35, kPeerWire);
  ASSERT_TRUE(g_calls.wait("sp 7", milliseconds(5000)));
  ASSERT_TRUE(rig_.in_btu([] {
    BT_OCTET16 c, r;
    for (int i = 0; i < 16; ++i) {
      c[i] = static_cast<uint8_t>(i);
      r[i] = static_cast<uint8_t>(0x10 + i);
    }
    BTM_RemoteOobDataReply(BTM_SUCCESS, kPeer, c, r);
  }));
  const Bytes oob = Command(0x0430);
  ASSERT_EQ(oob.size(), 38u) << rig_.fc().describe();
  EXPECT_EQ(oob[6], 0x0f) << "C least significant byte first";
  EXPECT_EQ(oob[37], 0x10);
}

TEST_F(PairFake, CollisionRetriesAuthenticationTwoSecondsLater) {
  Inject(0x03, Cat(Cat({0x00, 0x0b, 0x00}, kPeerWire), {0x01, 0x00}));
  Settle();
  // The first Authentication Requested collides with the peer's transaction.
  rig_.fc().on(0x0411, {hvp::test::status(0x00), hvp::test::event(0x06, {0x23, 0x0b, 0x00})}, 1);
  ASSERT_TRUE(rig_.in_btu([] {
    tBTM_SEC_DEV_REC* p = btm_find_dev(kPeer);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->hci_handle, 0x0b);
    p->security_required = BTM_SEC_OUT_AUTHENTICATE;
    p->is_originator = TRUE;
    p->p_callback = SecDone;
    EXPECT_EQ(btm_sec_execute_procedure(p), BTM_CMD_STARTED);
  }));
  auto first = rig_.fc().wait_command(0x0411, milliseconds(5000), 1);
  auto second = rig_.fc().wait_command(0x0411, milliseconds(6000), 2);
  ASSERT_TRUE(first.has_value() && second.has_value()) << rig_.fc().describe();
  const auto gap = std::chrono::duration_cast<milliseconds>(second->at - first->at).count();
  EXPECT_GE(gap, 900);
  EXPECT_LE(gap, 3100);
  Inject(0x06, {0x00, 0x0b, 0x00});
  EXPECT_TRUE(g_calls.wait("done 0", milliseconds(5000)));
}

// The device a local bonding is with pages us meanwhile: its request is
// refused with 0x0F, and once that request's completion is in, the bonding
// makes its own link through L2CAP.
TEST_F(PairFake, BondingDevicesConnectionRequestIsRefusedAndTheBondingPagesAfter) {
  ASSERT_TRUE(rig_.in_btu([] { EXPECT_EQ(BTM_SecBond(kPeer, 0, nullptr, nullptr), BTM_CMD_STARTED); }));
  ASSERT_EQ(Command(0x0419).size(), 10u) << "the bonding reads the name first; " << rig_.fc().describe();
  EXPECT_EQ(State(), BTM_PAIR_STATE_GET_REM_NAME);
  Inject(0x04, Cat(kPeerWire, {0x0c, 0x02, 0x5a, 0x01}));
  EXPECT_EQ(Command(0x040A), Cat(kPeerWire, {0x0f})) << rig_.fc().describe();
  Inject(0x3D, Cat(kPeerWire, {0x01, 0, 0, 0, 0, 0, 0, 0}));  // the peer does simple pairing
  Inject(0x07, Cat(Cat({0x00}, kPeerWire), {'p', 'h', 'o', 'n', 'e', 0x00}));
  Settle();
  EXPECT_TRUE(rig_.fc().commands(0x0405).empty()) << "paged before the refused request's completion";
  Inject(0x03, Cat(Cat({0x0f, 0xff, 0x0f}, kPeerWire), {0x01, 0x00}));
  const Bytes page = Command(0x0405);
  ASSERT_GE(page.size(), 6u) << rig_.fc().describe();
  EXPECT_EQ(Bytes(page.begin(), page.begin() + 6), kPeerWire);
  EXPECT_EQ(State(), BTM_PAIR_STATE_WAIT_PIN_REQ);
}

TEST_F(PairFake, UnansweredPinEndsAfter35SecondsWithTheNegativeReply) {
  Inject(0x16, kPeerWire);
  ASSERT_TRUE(g_calls.wait("pin", milliseconds(5000)));
  auto req = rig_.fc().packets();
  Clock::time_point asked{};
  for (const FakePacket& p : req) {
    if (!p.to_controller && p.event_code() == 0x16) asked = p.at;
  }
  ASSERT_NE(asked, Clock::time_point{}) << rig_.fc().describe();
  auto neg = rig_.fc().wait_command(0x040E, milliseconds(90000));
  ASSERT_TRUE(neg.has_value()) << rig_.fc().describe();
  const auto secs = std::chrono::duration_cast<milliseconds>(neg->at - asked).count() / 1000.0;
  // Not before the guard's 35 seconds (one tick of the one-second list
  // early at most); a loaded machine may run the timer late.
  EXPECT_GE(secs, 34.0);
  EXPECT_LE(secs, 45.0);
  EXPECT_TRUE(g_calls.wait("auth 8", milliseconds(20000)));
  EXPECT_EQ(State(), BTM_PAIR_STATE_IDLE);
}

}  // namespace
