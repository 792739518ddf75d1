// Security and bonding through the device-management module, as the daemon
// runs them: the real protocol and transport tasks on a pty to the scripted
// fake controller, which plays the peer. The tests assert the commands on
// the wire and the events the application's security callback gets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "profiles/dm/bta_api.h"
#include "profiles/dm/bta_dm_co.h"
#include "profiles/dm/bta_dm_int.h"
#include "tests/support/fake_controller.h"
#include "tests/profiles/dm/dm_test_sync.h"
#include "tests/support/fake_links.h"
#include "tests/support/fake_vendor_rig.h"
#include "tests/support/hci_bytes.h"
#include "tests/support/sync_log.h"

namespace {

using hvp::test::FakeLinks;
using hvp::test::milliseconds;
using hvp::test::VendorRig;
using Bytes = std::vector<uint8_t>;

// One event of the security callback, with its data copied.
struct SecEvt {
  tBTA_DM_SEC_EVT event;
  tBTA_DM_SEC_CBACK_DATA data;
};

class SecLog : public hvp::test::SyncLog<SecEvt> {
 public:
  void add(tBTA_DM_SEC_EVT e, const tBTA_DM_SEC_CBACK_DATA* p) {
    SecEvt s{e, {}};
    if (p != nullptr) s.data = *p;
    SyncLog::add(s);
  }
  // The first event of that kind, waiting for it.
  std::optional<SecEvt> wait(tBTA_DM_SEC_EVT e, milliseconds timeout = milliseconds(5000)) {
    return wait_first([e](const SecEvt& s) { return s.event == e; }, timeout);
  }
  size_t count(tBTA_DM_SEC_EVT e) {
    return count_if([e](const SecEvt& s) { return s.event == e; });
  }
};
SecLog g_log;
void sec_cb(tBTA_DM_SEC_EVT e, tBTA_DM_SEC_CBACK_DATA* p) { g_log.add(e, p); }

const uint8_t kPeer[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const Bytes kPeerWire = {0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
const uint8_t kOther[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};
const Bytes kOtherWire = {0x66, 0x44, 0x33, 0x22, 0x11, 0x00};

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Remote Name Request Complete parameters: status, address, 248 name bytes.
[[maybe_unused]] Bytes NameComplete(const Bytes& wire, const std::string& name) {
  Bytes b = Cat({0x00}, wire);
  Bytes n(248, 0);
  std::memcpy(n.data(), name.data(), name.size());
  return Cat(b, n);
}
[[maybe_unused]] std::string NameOf(const BD_NAME n) { return std::string(reinterpret_cast<const char*>(n)); }

class DmSec : public ::testing::Test {
 protected:
  DmSec() : links_(rig_.fc()) {}
  void SetUp() override {
    g_log.clear();
    // The module's block outlives the previous test's tasks, which ended with it on.
    std::memset(&bta_dm_cb, 0, sizeof(bta_dm_cb));
    bta_dm_disabling.store(0);
    ASSERT_TRUE(rig_.start()) << rig_.fc().error();
    ASSERT_EQ(BTA_EnableBluetooth(sec_cb), 0);
    const auto on = g_log.wait(BTA_DM_ENABLE_EVT, milliseconds(10000));
    ASSERT_TRUE(on.has_value()) << rig_.fc().describe();
    ASSERT_EQ(on->data.enable.status, BTA_SUCCESS);
    Settle();
    // The device manager's pairing state outlives a controller reset.
    ASSERT_TRUE(rig_.in_btu([] { btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE); }));
    g_log.clear();
  }
  void TearDown() override {
    rig_.stop();
    bta_dm_co_install(nullptr);
    // No rule may reach the links once they are gone; their lock orders the
    // fake thread's last use before their destruction.
    rig_.fc().clear_rules();
    (void)links_.handle_of({});
  }

  void Settle() { rig_.settle(milliseconds(100)); }
  void Inject(uint8_t code, const Bytes& params) { rig_.fc().inject({hvp::test::event(code, params)}); }
  // The parameters of the nth command with this opcode counted from `from` (empty when none came).
  Bytes Command(uint16_t opcode, size_t nth = 1, milliseconds timeout = milliseconds(5000)) {
    return rig_.command_params(opcode, nth, timeout);
  }
  size_t Count(uint16_t opcode) { return rig_.fc().commands(opcode).size(); }
  // Waits until what was posted to the module has run: the protocol task
  // reads the module's mailbox after its own in one wake-up, so only a
  // second job is sure to come after it.
  void Sync() { ASSERT_TRUE(hvp::test::BtaFence::wait()); }

  VendorRig rig_;
  FakeLinks links_;
};

TEST_F(DmSec, BondWithNumericComparisonGivesOneAuthCompleteWithTheKey) {
  BTA_DmBond(kPeer);
  // The device manager asks the name first, then pages and authenticates.
  ASSERT_EQ(Command(0x0419), Cat(kPeerWire, {0x01, 0x00, 0x00, 0x00})) << rig_.fc().describe();
  Inject(0x3D, Cat(kPeerWire, {0x01, 0, 0, 0, 0, 0, 0, 0}));  // the peer's host does simple pairing
  Inject(0x07, NameComplete(kPeerWire, "headset"));
  ASSERT_FALSE(Command(0x0405).empty()) << rig_.fc().describe();
  const Bytes auth = Command(0x0411);
  ASSERT_EQ(auth.size(), 2u) << rig_.fc().describe();
  const auto handle = links_.handle_of({0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
  ASSERT_TRUE(handle.has_value());
  Inject(0x31, kPeerWire);  // IO Capability Request
  const Bytes io = Command(0x042B);
  ASSERT_EQ(io.size(), 9u) << rig_.fc().describe();
  EXPECT_EQ(Bytes(io.begin(), io.begin() + 6), kPeerWire);
  Inject(0x32, Cat(kPeerWire, {0x01, 0x00, 0x03}));  // display yes/no, MITM with dedicated bonding
  Inject(0x33, Cat(kPeerWire, {0x40, 0xE2, 0x01, 0x00}));  // 123456
  const auto cfm = g_log.wait(BTA_DM_SP_CFM_REQ_EVT);
  ASSERT_TRUE(cfm.has_value()) << rig_.fc().describe();
  EXPECT_EQ(0, std::memcmp(cfm->data.cfm_req.bd_addr, kPeer, 6));
  EXPECT_EQ(cfm->data.cfm_req.num_val, 123456u);
  EXPECT_EQ(NameOf(cfm->data.cfm_req.bd_name), "headset");
  BTA_DmConfirm(kPeer, TRUE);
  EXPECT_EQ(Command(0x042C), kPeerWire) << rig_.fc().describe();

  const Bytes key = hvp::test::Hex("00112233445566778899aabbccddeeff");
  Inject(0x36, Cat({0x00}, kPeerWire));                   // Simple Pairing Complete
  Inject(0x18, Cat(Cat(kPeerWire, key), {0x05}));         // Link Key Notification, authenticated
  Inject(0x06, {0x00, static_cast<uint8_t>(*handle), static_cast<uint8_t>(*handle >> 8)});
  const auto done = g_log.wait(BTA_DM_AUTH_CMPL_EVT);
  ASSERT_TRUE(done.has_value()) << rig_.fc().describe();
  Settle();
  EXPECT_EQ(g_log.count(BTA_DM_AUTH_CMPL_EVT), 1u);
  const tBTA_DM_AUTH_CMPL& a = done->data.auth_cmpl;
  EXPECT_EQ(0, std::memcmp(a.bd_addr, kPeer, 6));
  EXPECT_EQ(a.success, 1);
  EXPECT_EQ(a.key_present, 1);
  EXPECT_EQ(a.key_type, 0x05);
  // The key travels most significant byte first in memory, reversed on the wire.
  Bytes got(a.key, a.key + 16);
  Bytes want(key.rbegin(), key.rend());
  EXPECT_EQ(got, want) << hvp::test::ToHex(got);
  EXPECT_EQ(NameOf(a.bd_name), "headset");
}

TEST_F(DmSec, PinRequestForAPeerWithoutANameWaitsForTheName) {
  Inject(0x16, kOtherWire);  // PIN Code Request from a peer the device manager knows nothing of
  ASSERT_EQ(Command(0x0419), Cat(kOtherWire, {0x01, 0x00, 0x00, 0x00})) << rig_.fc().describe();
  Settle();
  EXPECT_EQ(g_log.count(BTA_DM_PIN_REQ_EVT), 0u) << "the PIN is asked only once the name is known";
  // The device manager's own name request fails: it asks the module with
  // no name, and the module asks for the name once more before the user.
  Bytes failed = NameComplete(kOtherWire, "");
  failed[0] = 0x04;  // page timeout
  Inject(0x07, failed);
  ASSERT_EQ(Command(0x0419, 2), Cat(kOtherWire, {0x01, 0x00, 0x00, 0x00})) << rig_.fc().describe();
  Settle();
  EXPECT_EQ(g_log.count(BTA_DM_PIN_REQ_EVT), 0u);
  Inject(0x07, NameComplete(kOtherWire, "carkit"));
  const auto pin = g_log.wait(BTA_DM_PIN_REQ_EVT);
  ASSERT_TRUE(pin.has_value()) << rig_.fc().describe();
  EXPECT_EQ(0, std::memcmp(pin->data.pin_req.bd_addr, kOther, 6));
  EXPECT_EQ(NameOf(pin->data.pin_req.bd_name), "carkit");
  EXPECT_EQ(g_log.count(BTA_DM_PIN_REQ_EVT), 1u);

  // A PIN longer than 16 bytes from the framework goes out cut to 16.
  const std::string long_pin = "12345678901234567890";
  BTA_DmPinReply(kOther, TRUE, static_cast<uint8_t>(long_pin.size()), reinterpret_cast<const uint8_t*>(long_pin.data()));
  const Bytes reply = Command(0x040D);
  ASSERT_EQ(reply.size(), 23u) << rig_.fc().describe();
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 6), kOtherWire);
  EXPECT_EQ(reply[6], 16);
  EXPECT_EQ(std::string(reply.begin() + 7, reply.end()), long_pin.substr(0, 16));
}

// An accepted reply without a PIN is a refusal; a refused one is refused.
TEST_F(DmSec, PinRepliesWithoutAPinAreNegative) {
  ASSERT_TRUE(rig_.in_btu([] {
    const uint32_t none[3] = {};
    const uint8_t name[] = "kbd";
    BTM_SecAddDevice(kPeer, nullptr, name, nullptr, none, nullptr, 0, 0);
  }));
  struct Case {
    BOOLEAN accept;
    uint8_t len;
  };
  const Case cases[] = {{TRUE, 0}, {FALSE, 4}};
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.accept) * 100 + c.len);
    ASSERT_TRUE(rig_.in_btu([] { btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE); }));
    g_log.clear();
    Inject(0x16, kPeerWire);
    ASSERT_TRUE(g_log.wait(BTA_DM_PIN_REQ_EVT).has_value()) << rig_.fc().describe();
    const uint8_t pin[4] = {'0', '0', '0', '0'};
    BTA_DmPinReply(kPeer, c.accept, c.len, pin);
    EXPECT_EQ(Command(0x040E, ++n), kPeerWire) << rig_.fc().describe();
  }
  EXPECT_EQ(Count(0x040D), 0u);
}

TEST_F(DmSec, ConfirmRequestForAPeerWithoutANameCarriesTheValueAfterTheName) {
  // The peer starts simple pairing.
  Inject(0x31, kOtherWire);
  ASSERT_EQ(Command(0x042B).size(), 9u) << rig_.fc().describe();
  Inject(0x32, Cat(kOtherWire, {0x01, 0x00, 0x01}));
  Inject(0x33, Cat(kOtherWire, {0x15, 0xCD, 0x5B, 0x07}));  // 123456789
  ASSERT_EQ(Command(0x0419), Cat(kOtherWire, {0x01, 0x00, 0x00, 0x00})) << rig_.fc().describe();
  Settle();
  EXPECT_EQ(g_log.count(BTA_DM_SP_CFM_REQ_EVT), 0u);
  Inject(0x07, NameComplete(kOtherWire, "watch"));
  const auto cfm = g_log.wait(BTA_DM_SP_CFM_REQ_EVT);
  ASSERT_TRUE(cfm.has_value()) << rig_.fc().describe();
  EXPECT_EQ(0, std::memcmp(cfm->data.cfm_req.bd_addr, kOther, 6));
  EXPECT_EQ(cfm->data.cfm_req.num_val, 123456789u);
  EXPECT_EQ(NameOf(cfm->data.cfm_req.bd_name), "watch");
  BTA_DmConfirm(kOther, FALSE);
  EXPECT_EQ(Command(0x042D), kOtherWire) << "refused: negative reply";
}

// Authorisation: the device manager's service id is mapped back to the
// module's (entries 1..26, first match); the run-time ids 52..64 pass as they
// are; anything else is refused.
TEST_F(DmSec, AuthorizeMapsServiceIdsAndRefusesUnknownOnes) {
  struct Case {
    uint8_t btm_id;
    uint8_t result;
    int service;  // -1: no event
  };
  const Case cases[] = {
      {3, BTM_CMD_STARTED, BTA_DUN_SERVICE_ID},  {37, BTM_CMD_STARTED, BTA_A2DP_SERVICE_ID},
      {48, BTM_CMD_STARTED, BTA_HDP_SERVICE_ID}, {52, BTM_CMD_STARTED, 52},
      {64, BTM_CMD_STARTED, 64},                 {51, BTM_NOT_AUTHORIZED, -1},
      {65, BTM_NOT_AUTHORIZED, -1},              {0, BTM_NOT_AUTHORIZED, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.btm_id);
    g_log.clear();
    uint8_t result = 0xEE;
    ASSERT_TRUE(rig_.in_btu([&] {
      const uint8_t dc[3] = {0x20, 0x04, 0x04};
      const uint8_t name[] = "phone";
      result = bta_security.p_authorize_callback(kPeer, dc, name, nullptr, c.btm_id, FALSE);
    }));
    EXPECT_EQ(result, c.result);
    if (c.service < 0) {
      EXPECT_EQ(g_log.count(BTA_DM_AUTHORIZE_EVT), 0u);
      continue;
    }
    const auto a = g_log.wait(BTA_DM_AUTHORIZE_EVT, milliseconds(10000));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->data.authorize.service, c.service);
    EXPECT_EQ(NameOf(a->data.authorize.bd_name), "phone");
    EXPECT_EQ(a->data.authorize.dev_class[0], 0x20);
  }
  // Without an application callback every question is refused.
  uint8_t result = 0;
  ASSERT_TRUE(rig_.in_btu([&] {
    tBTA_DM_SEC_CBACK* kept = bta_dm_cb.p_sec_cback;
    bta_dm_cb.p_sec_cback = nullptr;
    result = bta_security.p_authorize_callback(kPeer, nullptr, nullptr, nullptr, 3, FALSE);
    result |= static_cast<uint8_t>(bta_security.p_pin_callback(kPeer, nullptr, nullptr) << 4);
    bta_dm_cb.p_sec_cback = kept;
  }));
  EXPECT_EQ(result, BTM_NOT_AUTHORIZED | BTM_NOT_AUTHORIZED << 4);
}

// Keys: an AMP key gives the AMP-key event, not an authentication
// complete; a failed authentication gives one with its reason; a
// successful one reports nothing more (the key event did).
TEST_F(DmSec, KeysAndCompletionsReachTheApplicationOnce) {
  uint8_t amp_key[32];
  for (int i = 0; i < 32; ++i) amp_key[i] = static_cast<uint8_t>(0xA0 + i);
  ASSERT_TRUE(rig_.in_btu([&] {
    bta_security.p_link_key_callback(kPeer, nullptr, nullptr, amp_key, BTM_AMP_KEY_TYPE_80211);
    bta_security.p_auth_complete_callback(kPeer, nullptr, nullptr, BTM_SUCCESS);
    bta_security.p_auth_complete_callback(kPeer, nullptr, reinterpret_cast<const uint8_t*>("tv"), 5);
  }));
  const auto amp = g_log.wait(BTA_DM_AMP_KEY_EVT, milliseconds(10000));
  ASSERT_TRUE(amp.has_value());
  EXPECT_EQ(0, std::memcmp(amp->data.amp_key.amp_key, amp_key, 32));
  EXPECT_EQ(amp->data.amp_key.key_type, BTM_AMP_KEY_TYPE_80211);
  ASSERT_EQ(g_log.count(BTA_DM_AUTH_CMPL_EVT), 1u);
  const auto fail = g_log.wait(BTA_DM_AUTH_CMPL_EVT, milliseconds(10000));
  EXPECT_EQ(fail->data.auth_cmpl.success, 0);
  EXPECT_EQ(fail->data.auth_cmpl.fail_reason, 5);
  EXPECT_EQ(fail->data.auth_cmpl.key_present, 0);
  EXPECT_EQ(NameOf(fail->data.auth_cmpl.bd_name), "tv");
  uint8_t req = 0;
  ASSERT_TRUE(rig_.in_btu([&] {
    uint8_t key[16];
    req = bta_security.p_link_key_req_callback(kPeer, key);
  }));
  EXPECT_EQ(req, BTM_NOT_AUTHORIZED) << "the module supplies no keys";
}

// The just-works override forces authentication requirement 0 for the
// peer it was set for, and for no other.
// What the adaptation's IO-capability call-out answers: MITM with general bonding.
void io_req_mitm(const BD_ADDR, uint8_t* p_io_cap, uint8_t* p_oob, uint8_t* p_auth_req, BOOLEAN) {
  *p_io_cap = BTM_IO_CAP_IO;
  *p_oob = 0;
  *p_auth_req = BTM_AUTH_SPGB_YES;
}

TEST_F(DmSec, JustWorksOverrideAppliesToItsPeerOnly) {
  static tBTA_DM_CO_IF co;
  co = *bta_dm_co_if();
  co.io_req = io_req_mitm;
  bta_dm_co_install(&co);
  ASSERT_TRUE(rig_.in_btu([] { bta_dm_set_just_works(kPeer); }));
  struct Case {
    const Bytes& wire;
    bool forced;
  };
  const Case cases[] = {{kOtherWire, false}, {kPeerWire, true}};
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.forced);
    ASSERT_TRUE(rig_.in_btu([] { btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE); }));
    Inject(0x31, c.wire);
    const Bytes io = Command(0x042B, ++n);
    ASSERT_EQ(io.size(), 9u) << rig_.fc().describe();
    EXPECT_EQ(Bytes(io.begin(), io.begin() + 6), c.wire);
    EXPECT_EQ(io[6], BTM_IO_CAP_IO);
    EXPECT_EQ(io[8], c.forced ? 0 : BTM_AUTH_SPGB_YES);
  }
  ASSERT_TRUE(rig_.in_btu([] {
    bta_dm_reset_just_works();
    btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
  }));
  Inject(0x31, kPeerWire);
  const Bytes io = Command(0x042B, ++n);
  ASSERT_EQ(io.size(), 9u) << rig_.fc().describe();
  EXPECT_EQ(io[8], BTM_AUTH_SPGB_YES) << "reset: no override";
}

// Trusted services: module ids become the device manager's service bits.
TEST_F(DmSec, TrustedMasksUseTheDeviceManagersServiceBits) {
  BTA_DmAddDevice(kPeer, nullptr, nullptr, BTA_SERVICE_MASK(BTA_HFP_SERVICE_ID) | BTA_SERVICE_MASK(BTA_A2DP_SERVICE_ID),
                  TRUE, 0, 0);
  BTA_DmAddDevice(kOther, nullptr, nullptr, BTA_SERVICE_MASK(BTA_HFP_SERVICE_ID), FALSE, 0, 0);
  auto mask = [&](const uint8_t* bda) {
    std::vector<uint32_t> m;
    EXPECT_TRUE(rig_.in_btu([&] {
      const uint32_t* p = BTM_ReadTrustedMask(bda);
      if (p != nullptr) m.assign(p, p + 3);
    }));
    return m;
  };
  Sync();
  EXPECT_EQ(mask(kPeer), (std::vector<uint32_t>{1u << 29, 1u << 5, 0}));  // 29 hands-free, 37 audio sink
  EXPECT_EQ(mask(kOther), (std::vector<uint32_t>{0, 0, 0})) << "not trusted: no bits";

  // Authorisation answers: 1 accepts this time, 0 also trusts the service.
  BTA_DmAuthorizeReply(kOther, BTA_DUN_SERVICE_ID, BTA_DM_AUTH_TEMP);
  Sync();
  EXPECT_EQ(mask(kOther), (std::vector<uint32_t>{0, 0, 0}));
  BTA_DmAuthorizeReply(kOther, BTA_DUN_SERVICE_ID, BTA_DM_AUTH_PERM);
  Sync();
  EXPECT_EQ(mask(kOther), (std::vector<uint32_t>{1u << 3, 0, 0}));
  BTA_DmAuthorizeReply(kOther, BTA_OPP_SERVICE_ID, BTA_DM_NOT_AUTH);
  Sync();
  EXPECT_EQ(mask(kOther), (std::vector<uint32_t>{1u << 3, 0, 0})) << "a refusal changes nothing";
}

// A bond that cannot start is reported at once as a failed authentication.
TEST_F(DmSec, BondThatCannotStartIsAFailedAuthentication) {
  ASSERT_TRUE(rig_.in_btu([] { btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_AUTH_COMPLETE); }));
  BTA_DmBond(kPeer);
  const auto a = g_log.wait(BTA_DM_AUTH_CMPL_EVT);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(0, std::memcmp(a->data.auth_cmpl.bd_addr, kPeer, 6));
  EXPECT_EQ(a->data.auth_cmpl.success, 0);
  EXPECT_EQ(a->data.auth_cmpl.fail_reason, 1);
  EXPECT_EQ(Count(0x0419) + Count(0x0405), 0u);
  // And a cancel with no bond in progress reports its failure.
  ASSERT_TRUE(rig_.in_btu([] { btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE); }));
  BTA_DmBondCancel(kOther);
  const auto c = g_log.wait(BTA_DM_BOND_CANCEL_CMPL_EVT);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->data.bond_cancel_cmpl.result, BTA_FAILURE);
}

// A stored peer reaches the device manager with its class and key; its
// cached name is known only once read; removing it forgets it.
TEST_F(DmSec, AddedDeviceKeepsItsKeyAndClassAndItsNameOnceRead) {
  const uint8_t dc[3] = {0x24, 0x04, 0x18};
  uint8_t key[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(0x30 + i);
  BTA_DmAddDevice(kPeer, dc, key, 0, FALSE, 0x05, BTM_IO_CAP_IO);
  Sync();
  uint8_t got_key[16] = {};
  tBTM_STATUS key_st = 0xFF;
  Bytes got_dc;
  tBTA_STATUS name_st = 0;
  uint8_t* p_name = reinterpret_cast<uint8_t*>(1);
  ASSERT_TRUE(rig_.in_btu([&] {
    key_st = BTM_SecGetDeviceLinkKey(kPeer, got_key);
    const tBTM_SEC_DEV_REC* r = btm_find_dev(kPeer);
    if (r != nullptr) got_dc.assign(r->dev_class, r->dev_class + 3);
    name_st = BTA_DmGetCachedRemoteName(kPeer, &p_name);
  }));
  EXPECT_EQ(key_st, BTM_SUCCESS);
  EXPECT_EQ(0, std::memcmp(got_key, key, 16));
  EXPECT_EQ(got_dc, Bytes(dc, dc + 3));
  EXPECT_EQ(name_st, BTA_FAILURE);
  EXPECT_EQ(p_name, nullptr);

  ASSERT_TRUE(rig_.in_btu([] { BTM_ReadRemoteDeviceName(kPeer, nullptr); }));
  ASSERT_FALSE(Command(0x0419).empty());
  Inject(0x07, NameComplete(kPeerWire, "speaker"));
  ASSERT_TRUE(hvp::test::eventually([&] {
    bool known = false;
    rig_.in_btu([&] {
      uint8_t* p = nullptr;
      known = BTA_DmGetCachedRemoteName(kPeer, &p) == BTA_SUCCESS && p != nullptr &&
              std::string(reinterpret_cast<char*>(p)) == "speaker";
    });
    return known;
  })) << rig_.fc().describe();

  tBTA_STATUS removed = BTA_FAILURE;
  ASSERT_TRUE(rig_.in_btu([&] { removed = BTA_DmRemoveDevice(kPeer); }));
  EXPECT_EQ(removed, BTA_SUCCESS) << "no link: removed";
  ASSERT_TRUE(rig_.in_btu([&] { key_st = BTM_SecGetDeviceLinkKey(kPeer, got_key); }));
  EXPECT_NE(key_st, BTM_SUCCESS);
}

// The call-outs that answer later, and the call-ins that carry their answers.
std::atomic<int> g_loc_oob_valid{-1};
void io_req_deferred(const BD_ADDR, uint8_t*, uint8_t* p_oob, uint8_t*, BOOLEAN) { *p_oob = BTM_OOB_UNKNOWN; }
void rmt_oob_known(const BD_ADDR bd_addr) {
  BT_OCTET16 c, r;
  for (int i = 0; i < 16; ++i) {
    c[i] = static_cast<uint8_t>(i);
    r[i] = static_cast<uint8_t>(0x10 + i);
  }
  bta_dm_ci_rmt_oob(TRUE, bd_addr, c, r);
}
void loc_oob_seen(BOOLEAN valid, const BT_OCTET16, const BT_OCTET16) { g_loc_oob_valid = valid; }

TEST_F(DmSec, DeferredIoCapabilitiesAndOobDataGoOutThroughTheCallIns) {
  static tBTA_DM_CO_IF co;
  co = *bta_dm_co_if();
  co.io_req = io_req_deferred;
  co.rmt_oob = rmt_oob_known;
  co.loc_oob = loc_oob_seen;
  bta_dm_co_install(&co);
  ASSERT_TRUE(rig_.in_btu([] {
    const uint32_t none[3] = {};
    const uint8_t name[] = "tablet";
    BTM_SecAddDevice(kPeer, nullptr, name, nullptr, none, nullptr, 0, 0);
  }));

  // IO capabilities: the call-out defers, the call-in answers.
  Inject(0x31, kPeerWire);
  ASSERT_TRUE(hvp::test::eventually([&] {
    uint8_t st = 0;
    rig_.in_btu([&] { st = btm_cb.pairing_state; });
    return st == BTM_PAIR_STATE_WAIT_LOCAL_IOCAPS;
  })) << rig_.fc().describe();
  Sync();
  EXPECT_EQ(Count(0x042B), 0u) << "nothing before the adaptation answers";
  bta_dm_ci_io_req(kPeer, BTM_IO_CAP_IO, 0, TRUE);
  EXPECT_EQ(Command(0x042B), Cat(kPeerWire, {BTM_IO_CAP_IO, 0x00, BTM_AUTH_AP_YES})) << rig_.fc().describe();

  // The peer's OOB data: the application hears of the request, the call-out's answer goes out.
  Inject(0x35, kPeerWire);
  const auto ev = g_log.wait(BTA_DM_SP_RMT_OOB_EVT);
  ASSERT_TRUE(ev.has_value()) << rig_.fc().describe();
  EXPECT_EQ(0, std::memcmp(ev->data.rmt_oob.bd_addr, kPeer, 6));
  EXPECT_EQ(NameOf(ev->data.rmt_oob.bd_name), "tablet");
  const Bytes oob = Command(0x0430);
  ASSERT_EQ(oob.size(), 38u) << rig_.fc().describe();
  EXPECT_EQ(Bytes(oob.begin(), oob.begin() + 6), kPeerWire);

  // Local OOB data: read from the controller, handed to the call-out.
  BTA_DmLocalOob();
  ASSERT_TRUE(rig_.fc().wait_command(0x0C57, milliseconds(3000)).has_value()) << rig_.fc().describe();
  EXPECT_TRUE(hvp::test::eventually([] { return g_loc_oob_valid.load() == 1; })) << rig_.fc().describe();
}

// Without an adaptation the peer's OOB request is refused at once.
TEST_F(DmSec, RemoteOobRequestWithoutAnAdaptationIsRefused) {
  ASSERT_TRUE(rig_.in_btu([] {
    const uint32_t none[3] = {};
    const uint8_t name[] = "tablet";
    BTM_SecAddDevice(kPeer, nullptr, name, nullptr, none, nullptr, 0, 0);
  }));
  Inject(0x35, kPeerWire);
  EXPECT_EQ(Command(0x0433), kPeerWire) << rig_.fc().describe();
  EXPECT_EQ(g_log.count(BTA_DM_SP_RMT_OOB_EVT), 1u);
}

}  // namespace
